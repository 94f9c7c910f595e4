/*
 * Moves whole inputs and outputs between memory and files or the standard streams. Errors end in
 * Fail with the text of errno, so that text is taken before a clean-up call can change errno. File
 * output is built under a temporary name and reaches its path only through the final rename.
 */
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "failure.h"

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
  // mkstemp replaces the X's in place, so temp then holds the real name. Being in the same
  // directory keeps rename within one file system.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) Fail(path + ": cannot create a temporary file beside it: " + Reason());
  // mkstemp makes the file private; the result gets the mode of any new file.
  mode_t mask = umask(0);
  // umask can be read only by setting it, so the old mask is put back at once.
  umask(mask);
  // A mask of 022 gives mode 0644.
  bool ok = fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, data.data(), data.size());
  std::string why = ok ? "" : Reason();
  // close can report a late write error; an earlier error keeps its own text.
  if (close(fd) != 0 && ok) {
    ok = false;
    why = Reason();
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = Reason();
  }
  if (!ok) {
    unlink(temp.c_str());
    Fail(path + ": cannot write: " + why);
  }
}

}  // namespace quendal_tool
