#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "failure.h"
#include "output_target.h"

namespace quendal_tool {

namespace {

std::string Reason() {
  return strerror(errno);
}

// Writes all of data to fd; false (errno set) on a write error.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    data += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

bool IsStdStream(const std::string& path) {
  return path.empty() || path == "-";
}

std::string InputName(const std::string& path) {
  return IsStdStream(path) ? "standard input" : path;
}

std::string ReadInput(const std::string& path) {
  int fd = IsStdStream(path) ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(path + ": cannot open: " + Reason());
  std::string data;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ssize_t r = read(fd, chunk.data(), chunk.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      std::string why = Reason();
      if (fd != 0) close(fd);
      Fail(InputName(path) + ": cannot read: " + why);
    }
    if (r == 0) break;
    data.append(chunk.data(), size_t(r));
  }
  if (fd != 0) close(fd);
  return data;
}

void WriteOutput(const std::string& path, const std::string& data) {
  if (IsStdStream(path)) {
    if (!WriteAll(1, data.data(), data.size())) Fail("standard output: cannot write: " + Reason());
    return;
  }
  const OutputTarget target = ResolveOutput(path);
  if (target.kind == OutputTarget::kDirect) {
    const int fd = OpenDirect(target);
    bool ok = WriteAll(fd, data.data(), data.size());
    std::string why = ok ? "" : Reason();
    if (close(fd) != 0 && ok) {
      ok = false;
      why = Reason();
    }
    if (!ok) Fail(path + ": cannot write: " + why);
    return;
  }
  std::string temp;
  const int fd = MakeTempBeside(target, temp);
  bool ok = TakeOverModeAndOwner(fd, target) && WriteAll(fd, data.data(), data.size());
  std::string why = ok ? "" : Reason();
  if (close(fd) != 0 && ok) {
    ok = false;
    why = Reason();
  }
  if (ok && rename(temp.c_str(), target.path.c_str()) != 0) {
    ok = false;
    why = Reason();
  }
  if (!ok) {
    unlink(temp.c_str());
    Fail(path + ": cannot write: " + why);
  }
}

}  // namespace quendal_tool
