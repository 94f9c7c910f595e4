#include "output_target.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

#include "failure.h"

namespace quendal_tool {

namespace {

const int kMostLinks = 40;

std::string Reason() {
  return strerror(errno);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

OutputTarget ResolveOutput(const std::string& path) {
  OutputTarget t;
  t.path = path;
  for (int hops = 0;; ++hops) {
    if (lstat(t.path.c_str(), &t.st) != 0) {
      if (errno != ENOENT) Fail(path + ": cannot look at it: " + Reason());
      // Nothing there (maybe at the end of a dangling link): a new file.
      t.exists = false;
      t.kind = OutputTarget::kReplace;
      return t;
    }
    if (!S_ISLNK(t.st.st_mode)) break;
    if (hops == kMostLinks) Fail(path + ": too many levels of symbolic links");
    std::vector<char> buf(size_t(t.st.st_size > 0 ? t.st.st_size : 255) + 1);
    const ssize_t n = readlink(t.path.c_str(), buf.data(), buf.size());
    if (n < 0 || size_t(n) >= buf.size()) Fail(path + ": cannot read the link: " + Reason());
    const std::string to(buf.data(), size_t(n));
    t.path = to[0] == '/' ? to : FolderOf(t.path) + to;
  }
  t.exists = true;
  if (S_ISDIR(t.st.st_mode)) Fail(path + ": is a folder; -o takes the name of a file");
  t.kind = S_ISREG(t.st.st_mode) ? OutputTarget::kReplace : OutputTarget::kDirect;
  return t;
}

int MakeTempBeside(const OutputTarget& target, std::string& temp) {
  temp = target.path + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) Fail(target.path + ": cannot create a temporary file beside it: " + Reason());
  // mkstemp makes the file private; a new output gets the mode of any new
  // file. The lock tells a later -C that the file is in use.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const std::string why = Reason();
    close(fd);
    unlink(temp.c_str());
    Fail(target.path + ": cannot prepare a temporary file beside it: " + why);
  }
  return fd;
}

bool TakeOverModeAndOwner(int fd, const OutputTarget& target) {
  if (!target.exists || target.kind != OutputTarget::kReplace) return true;
  struct stat now {};
  if (fstat(fd, &now) == 0 && (now.st_uid != target.st.st_uid || now.st_gid != target.st.st_gid)) {
    // Only root may give a file away; anyone may keep a group they are in.
    if (fchown(fd, target.st.st_uid, target.st.st_gid) != 0 &&
        fchown(fd, uid_t(-1), target.st.st_gid) != 0) {
      // The new file stays the process's own.
    }
  }
  return fchmod(fd, target.st.st_mode & 07777) == 0;
}

int OpenDirect(const OutputTarget& target) {
  const int fd = open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) Fail(target.path + ": cannot open for writing: " + Reason());
  return fd;
}

}  // namespace quendal_tool
