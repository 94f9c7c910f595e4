/*
 * Gives a download a place to be written and then delivers or discards the result. Prepare picks
 * one of three modes and sets m_clientFile: a relay for pipes and devices, a temporary file beside
 * the target, or one in the temporary folder for other kinds of standard output. After the
 * transfer, Commit delivers the bytes, or Abandon keeps or removes them and returns a note for the
 * failure message. A non-empty m_temp means that a temporary file still belongs to this object,
 * and the destructor removes it.
 */
#include "download_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "failure.h"
#include "io.h"

namespace quendal_tool {

namespace {

// What a terminal is checked for: a NUL byte in the first bytes.
const size_t kBinaryProbe = size_t(1) << 16;

// Reads errno at the moment of the call, so code that has to close or clear something first saves
// this text beforehand.
std::string Reason() {
  return strerror(errno);
}

[[noreturn]] void FailLocal(const std::string& what) {
  FailWith(kExitLocalFile, what);
}

// Copies everything from in to out; false (errno set) on an error.
bool CopyAll(int in, int out) {
  // In the kernel first (a clone on file systems that share blocks).
  for (;;) {
    // The null offsets make the kernel use and advance both file positions, so the loop below can
    // continue after a partial copy without repeating or losing bytes.
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that this pair of descriptors cannot be copied in the kernel; EBADF is
    // also what an output opened for appending gives. Other errors are real failures.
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
    // A write may take fewer bytes than offered, so the rest of the chunk is offered again.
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

// "name.XXXXXX" as mkstemp makes it from name.
bool IsTempOf(const std::string& entry, const std::string& name) {
  // The 7 is the dot and six characters: for "movie.mp4" (9) only names of 16 characters such as
  // "movie.mp4.a1B2c3" pass. "movie.mp4.part" is too short to match.
  if (entry.size() != name.size() + 7 || entry.compare(0, name.size(), name) != 0 ||
      entry[name.size()] != '.')
    return false;
  for (size_t i = name.size() + 1; i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Opens and locks a file that no running download holds; -1 otherwise.
int LockUnused(const std::string& path) {
  // The lock belongs to the returned descriptor and ends when it is closed. LOCK_NB makes a file
  // held by another run fail at once instead of waiting.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

unsigned long long SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? (unsigned long long)st.st_size : 0;
}

}  // namespace

DownloadFile::~DownloadFile() {
  // Removed before the lock is released, so that another run cannot claim the file in between.
  if (!m_temp.empty()) unlink(m_temp.c_str());
  if (m_lock >= 0) close(m_lock);
}

bool DownloadFile::ToStdout() const {
  return IsStdStream(m_path);
}

std::string DownloadFile::Name() const {
  return ToStdout() ? "standard output" : m_path;
}

void DownloadFile::Prepare() {
  if (ToStdout()) {
    PrepareStdout();
  } else {
    PrepareFile();
  }
  // The size before the transfer adds anything; Abandon compares with it to see whether a copied
  // file grew.
  m_held = Size();
}

void DownloadFile::PrepareStdout() {
  struct stat st {};
  if (fstat(1, &st) != 0) FailLocal("standard output: " + Reason());
  // A pipe or a device takes the bytes as they come, through its own name.
  if ((S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) && !isatty(1)) {
    m_mode = kStream;
    m_relay.reset(new Relay(1));
    m_clientFile = m_relay->inlet();
    return;
  }
  m_mode = kToStdout;
  m_temp = TempFolder() + "/quendal-get-XXXXXX";
  // mkostemp writes the final name into m_temp itself. On failure m_temp is cleared, so that
  // cleanup does not try to remove a file that was not made.
  m_lock = mkostemp(&m_temp[0], O_CLOEXEC);
  if (m_lock < 0) {
    const std::string why = Reason();
    m_temp.clear();
    FailLocal("cannot create a temporary file in " + TempFolder() + ": " + why);
  }
  m_clientFile = m_temp;
}

void DownloadFile::PrepareFile() {
  // The helpers called here report by throwing Failure. Each is caught so that its text goes out
  // with the exit code for local files.
  try {
    m_target = ResolveOutput(m_path);
  } catch (const Failure& e) {
    FailLocal(e.what());
  }
  if (m_target.kind == OutputTarget::kDirect) {
    if (m_resume) BadUsage(m_path + ": -C resumes only a regular file");
    m_mode = kStream;
    int fd = -1;
    try {
      fd = OpenDirect(m_target);
    } catch (const Failure& e) {
      FailLocal(e.what());
    }
    m_relay.reset(new Relay(fd));
    m_clientFile = m_relay->inlet();
    return;
  }
  m_mode = kFile;
  try {
    m_lock = MakeTempBeside(m_target, m_temp);
  } catch (const Failure& e) {
    FailLocal(e.what());
  }
  m_clientFile = m_temp;
  // The order matters: without -C nothing is claimed, an unfinished file from an earlier run is
  // preferred to FILE, and with neither present the download starts empty.
  if (!m_resume || ClaimPart() || !m_target.exists) return;
  // FILE itself is the start: copied, so that it stays as it is.
  const int existing = open(m_target.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (existing < 0) FailLocal(m_path + ": cannot open to resume: " + Reason());
  const bool ok = CopyAll(existing, m_lock);
  m_copied = true;
  const std::string why = ok ? "" : Reason();
  close(existing);
  if (!ok) FailLocal(m_path + ": cannot copy it into a temporary file to resume: " + why);
}

// Needs the temporary file of this run to exist already. Returns true when an earlier run's
// unfinished file has taken its place.
bool DownloadFile::ClaimPart() {
  // "out/a.bin" gives the folder "out", the prefix "out/" and the name "a.bin". A bare "a.bin"
  // gives "." to open but an empty prefix, so that the paths built below compare equal to m_temp.
  const size_t slash = m_target.path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : m_target.path.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : m_target.path.substr(0, slash + 1);
  const std::string name = m_target.path.substr(slash == std::string::npos ? 0 : slash + 1);
  // FILE.part first, else the largest temporary file that no run holds;
  // every other such is removed.
  int best = LockUnused(PartName());
  std::string bestPath = best >= 0 ? PartName() : "";
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string path = prefix + e->d_name;
      if (!IsTempOf(e->d_name, name) || path == m_temp) continue;
      const int fd = LockUnused(path);
      if (fd < 0) continue;
      // Without FILE.part, files of 10, 40 and 25 bytes met in that order leave the 40: it
      // displaces the 10, and the 25 is removed. Once FILE.part is held, no size can displace it.
      if (best < 0 || (bestPath != PartName() && SizeOf(fd) > SizeOf(best))) {
        if (best >= 0) {
          unlink(bestPath.c_str());
          close(best);
        }
        best = fd;
        bestPath = path;
      } else {
        // Unlinked while still locked, so no other run can take it up in between.
        unlink(path.c_str());
        close(fd);
      }
    }
    closedir(dir);
  }
  if (best < 0) return false;
  // The lock moves with the file: it becomes this run's temporary file.
  if (rename(bestPath.c_str(), m_temp.c_str()) != 0) {
    const std::string why = Reason();
    close(best);
    FailLocal(bestPath + ": cannot take it over to resume: " + why);
  }
  close(m_lock);
  m_lock = best;
  return true;
}

unsigned long long DownloadFile::Size() const {
  if (m_relay) return m_relay->written();
  struct stat st {};
  if (m_temp.empty() || stat(m_temp.c_str(), &st) != 0) return 0;
  return (unsigned long long)st.st_size;
}

void DownloadFile::Settle() {
  // The reason for a failed write is dropped here; Commit and Abandon ask the relay again and
  // report it.
  if (m_relay) m_relay->Settle();
}

// Accepts a single path component and keeps the folder of m_path: "out/a" with "b.bin" becomes
// "out/b.bin". False means that nothing has changed.
bool DownloadFile::RenameTo(const std::string& name) {
  if (m_mode != kFile || name.empty() || name == "." || name == "..") return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
  // would be refused as control characters.
  for (char c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  const size_t slash = m_path.rfind('/');
  const std::string path = (slash == std::string::npos ? "" : m_path.substr(0, slash + 1)) + name;
  try {
    m_target = ResolveOutput(path);
  } catch (const Failure& e) {
    FailLocal(e.what());
  }
  // A device stays what it is: the name is refused.
  if (m_target.kind != OutputTarget::kReplace) FailLocal(path + ": is not a regular file");
  m_path = path;
  return true;
}

void DownloadFile::Commit() {
  if (m_mode == kStream) {
    const std::string why = m_relay->Settle();
    if (!why.empty()) FailLocal(Name() + ": cannot write: " + why);
    return;
  }
  if (m_mode == kFile) {
    // What is at the path now decides the mode and owner the result takes.
    OutputTarget now = m_target;
    // Looked up again because the path may have changed during the download. lstat does not follow
    // a symbolic link, so only a regular file at the path itself counts as existing.
    now.exists = lstat(now.path.c_str(), &now.st) == 0 && S_ISREG(now.st.st_mode);
    if (!TakeOverModeAndOwner(m_lock, now))
      FailLocal(m_path + ": cannot give the download the file's mode: " + Reason());
    // Comes after the mode and owner are set, so the file does not appear under its final name
    // with those of the temporary one. The rename replaces the old file in one step.
    if (rename(m_temp.c_str(), m_target.path.c_str()) != 0)
      FailLocal(m_path + ": cannot rename the finished download to it: " + Reason());
    m_temp.clear();
    // A part left by an earlier run is older than this download.
    unlink(PartName().c_str());
    return;
  }
  const int in = open(m_temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) FailLocal(m_temp + ": cannot open the finished download: " + Reason());
  if (isatty(1) && !m_explicitStdout) {
    std::vector<char> head(kBinaryProbe);
    // pread leaves the file position at the start, so CopyAll below still sends the probed bytes.
    const ssize_t n = pread(in, head.data(), head.size(), 0);
    if (n > 0 && memchr(head.data(), '\0', size_t(n)) != nullptr) {
      close(in);
      BadUsage(
          "the download is binary and standard output is a terminal: give -o FILE (or -o - to "
          "write it there all the same)");
    }
  }
  const bool ok = CopyAll(in, 1);
  const std::string why = ok ? "" : Reason();
  close(in);
  if (!ok) FailLocal("standard output: cannot write: " + why);
}

// The text returned continues a failure message, hence its leading semicolon; it is empty when
// there is nothing to tell. With resource false, a temporary file is not kept.
std::string DownloadFile::Abandon(bool resource) {
  if (m_mode == kStream) {
    const std::string why = m_relay->Settle();
    const unsigned long long written = m_relay->written();
    std::string note =
        written > 0 ? Format("; %llu bytes had been written to %s", written, Name().c_str()) : "";
    return why.empty() ? note : note + " (then it took no more: " + why + ")";
  }
  if (m_temp.empty()) return "";
  // If FILE had 1000 bytes and was copied, ending at 1000 removes the copy and ending at 1500
  // keeps it. A claimed part of 1000 bytes is kept even without growth, since m_copied is false.
  // If the rename to FILE.part fails, the temporary file is removed as well.
  const unsigned long long now = Size();
  // What arrived stays as FILE.part, never over FILE; a copy of FILE that
  // did not grow goes.
  if (m_mode == kFile && resource && now > 0 && !(now <= m_held && m_copied) &&
      rename(m_temp.c_str(), PartName().c_str()) == 0) {
    m_temp.clear();
    return Format("; the %llu bytes received so far are kept in %s (-C continues from there)", now,
                  PartName().c_str());
  }
  unlink(m_temp.c_str());
  m_temp.clear();
  return "";
}

}  // namespace quendal_tool
