/*
 * Collects a download in a temporary file and moves it to its destination at the end. Prepare has
 * to come first, since it creates the file whose name the other steps work on; then either Commit
 * or Abandon settles what becomes of it. An empty m_temp means there is no temporary file left to
 * look after, and the destructor goes by that.
 */
#include "download_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "failure.h"
#include "io.h"

namespace quendal_tool {

namespace {

std::string Reason() {
  return strerror(errno);
}

// Copies everything from in to out; false (errno set) on an error.
bool CopyAll(int in, int out) {
  // In the kernel first (a clone on file systems that share blocks).
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions, so the read and
    // write loop below can take over midway without losing or repeating bytes.
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EBADF)
      return false;
    break;
  }
  std::vector<char> chunk(size_t(1) << 16);
  for (;;) {
    const ssize_t r = read(in, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    // write may take fewer bytes than offered, so the rest of the chunk is offered again from
    // where it stopped.
    for (ssize_t at = 0; at < r;) {
      const ssize_t w = write(out, chunk.data() + at, size_t(r - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      at += w;
    }
  }
}

std::string TempFolder() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

DownloadFile::~DownloadFile() {
  if (!m_temp.empty()) unlink(m_temp.c_str());
}

bool DownloadFile::ToStdout() const {
  return IsStdStream(m_path);
}

std::string DownloadFile::Name() const {
  return ToStdout() ? "standard output" : m_path;
}

void DownloadFile::Prepare() {
  int existing = -1;
  struct stat st {};
  if (!ToStdout()) {
    if (stat(m_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      Fail(m_path + ": is a folder; -o takes the name of a file");
    if (m_resume) {
      existing = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (existing < 0 && errno != ENOENT) Fail(m_path + ": cannot open to resume: " + Reason());
      if (existing >= 0 && (fstat(existing, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(existing);
        Fail(m_path + ": -C resumes only a regular file");
      }
    }
  }
  std::string temp = ToStdout() ? TempFolder() + "/quendal-get-XXXXXX" : m_path + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    // The reason is fetched before close, which may change errno.
    const std::string why = Reason();
    if (existing >= 0) close(existing);
    Fail(ToStdout() ? "cannot create a temporary file in " + TempFolder() + ": " + why
                    : m_path + ": cannot create a temporary file beside it: " + why);
  }
  // From here on the destructor removes the file if a later step throws.
  m_temp = temp;
  // A resumed file keeps its mode; a new one gets the mode of any new file
  // (mkstemp makes it private).
  mode_t mask = umask(0);
  // The mask can only be read by setting it, so the old value goes back at once.
  umask(mask);
  // With a mask of 022 a new file gets 0666 & ~022 = 0644.
  const mode_t mode = existing >= 0 ? (st.st_mode & 07777) : (0666 & ~mask);
  bool ok = ToStdout() || fchmod(fd, mode) == 0;
  if (ok && existing >= 0) ok = CopyAll(existing, fd);
  std::string why = ok ? "" : Reason();
  if (existing >= 0) close(existing);
  // close can report a write error that came late, so it counts as a failed copy unless an earlier
  // error is already noted.
  if (close(fd) != 0 && ok) {
    ok = false;
    why = Reason();
  }
  if (!ok) Fail(m_path + ": cannot copy it into a temporary file to resume: " + why);
  // Abandon compares against this count to see whether a resumed file grew.
  m_held = Size();
}

unsigned long long DownloadFile::Size() const {
  struct stat st {};
  if (m_temp.empty() || stat(m_temp.c_str(), &st) != 0) return 0;
  return (unsigned long long)st.st_size;
}

void DownloadFile::Commit() {
  if (!ToStdout()) {
    if (rename(m_temp.c_str(), m_path.c_str()) != 0)
      Fail(m_path + ": cannot rename the finished download to it: " + Reason());
    // The temporary name no longer exists, so the destructor must not try to remove it. After a
    // copy to standard output the name stays set and the destructor does remove the file.
    m_temp.clear();
    return;
  }
  const int in = open(m_temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail(m_temp + ": cannot open the finished download: " + Reason());
  const bool ok = CopyAll(in, 1);
  const std::string why = ok ? "" : Reason();
  close(in);
  if (!ok) Fail("standard output: cannot write: " + why);
}

std::string DownloadFile::Abandon() {
  if (m_temp.empty()) return "";
  const unsigned long long now = Size();
  // With 1000 bytes held, 1500 now puts the longer file in place, while 1000 or 0 now leaves the
  // output alone. If the rename fails, the temporary file is removed like any other.
  if (!ToStdout() && m_resume && now > m_held && rename(m_temp.c_str(), m_path.c_str()) == 0) {
    m_temp.clear();
    return Format("; %s now holds %llu bytes (-C continues from there)", m_path.c_str(), now);
  }
  unlink(m_temp.c_str());
  m_temp.clear();
  return "";
}

}  // namespace quendal_tool
