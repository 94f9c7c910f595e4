// qdio_*: plain file functions on UTF-8 paths.
#include "quendal/file.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>

#include "quendal/cfile.h"
#include "quendal/directory.h"
#include "quendal/log.h"

using halvik::av::qd::io::CDirectory;
using halvik::av::qd::io::CFile;

namespace {

const char kTag[] = "qdfile";
const long long kCopyChunk = 512000;

// The check that guarded the conversion of a name (`what`: "filename" or
// "open-mode") to UTF-16: an empty text could not be converted. Logs the
// failure and sets errno 12; true when the name converts.
bool Converts(const char* s, const char* what) {
  if (s[0] != '\0') return true;
  qdsyslog(1, kTag, __LINE__, "failed to convert encoding of %s '%s' from utf8 to utf16!", what, s);
  errno = ENOMEM;
  return false;
}

}  // namespace

FILE* qdio_fopen(const char* path, const char* mode) {
  if (!path || !mode) {
    qdsyslog(1, kTag, __LINE__, "fopen illegal argument!");
    errno = EINVAL;
    return nullptr;
  }
  if (!Converts(path, "filename") || !Converts(mode, "open-mode")) return nullptr;
  return fopen(path, mode);
}

int qdio_rename(const char* oldpath, const char* newpath) {
  if (!oldpath || !newpath) {
    qdsyslog(1, kTag, __LINE__, "rename illegal argument!");
    errno = EINVAL;
    return EINVAL;
  }
  if (!Converts(oldpath, "filename") || !Converts(newpath, "open-mode")) return ENOMEM;
  return rename(oldpath, newpath);
}

int qdio_remove(const char* path) {
  if (!path) {
    qdsyslog(1, kTag, __LINE__, "remove illegal argument!");
    errno = EINVAL;
    return EINVAL;
  }
  if (!Converts(path, "filename")) return ENOMEM;
  if (CDirectory::IsDir(path)) {
    // A link to a folder is removed as a link, never through its target.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return unlink(path) == 0 ? 0 : -1;
    return rmdir(path) == 0 ? 0 : -1;
  }
  return unlink(path) == 0 ? 0 : -1;
}

const char* qdio_getinstalldir(void) {
  static std::mutex s_lock;
  static char s_dir[1024];
  static bool s_filled = false;
  std::lock_guard<std::mutex> guard(s_lock);
  if (s_filled) return s_dir;
  char exe[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) {
    char reason[128];
    qdsyslog(1, kTag, __LINE__, "failed to read the executable's path: %s",
             strerror_r(errno, reason, sizeof(reason)));
    return nullptr;
  }
  exe[n] = '\0';
  size_t len = static_cast<size_t>(n);
  if (len > sizeof(s_dir) - 1) len = sizeof(s_dir) - 1;
  memcpy(s_dir, exe, len);
  s_dir[len] = '\0';
  char* slash = strrchr(s_dir, '/');
  if (!slash) {
    s_dir[0] = '\0';
    return nullptr;
  }
  slash[1] = '\0';
  s_filled = true;
  return s_dir;
}

const char* qdio_getappdir(void) {
  return qdio_getinstalldir();
}

const char* qdio_getdocdir(void) {
  return qdio_getinstalldir();
}

unsigned long long qdio_fsinfo(const char* path, unsigned long long* total) {
  if (!path) {
    qdsyslog(1, kTag, __LINE__, "fsinfo illegal argument!");
    return 0;
  }
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return 0;
  unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (total) *total = static_cast<unsigned long long>(vfs.f_blocks) * unit;
  return static_cast<unsigned long long>(vfs.f_bavail) * unit;
}

unsigned char qdio_copyfile(const char* src, const char* dst) {
  // Emptying the destination would destroy a source that is the same file
  // (under another name, or through a link): refuse before opening anything.
  struct stat ss, ds;
  if (src && dst && stat(src, &ss) == 0 && stat(dst, &ds) == 0 && ss.st_dev == ds.st_dev &&
      ss.st_ino == ds.st_ino) {
    qdsyslog(1, kTag, __LINE__, "copy of '%s' onto itself ('%s') refused!", src, dst);
    return 0;
  }
  CFile in;
  CFile out;
  bool inOpen = in.Open(src, "rb") != 0;
  bool outOpen = out.Open(dst, "wb") != 0;
  if (!inOpen || !outOpen) return 0;  // the destructors close what was opened

  long long size = in.GetSize();
  if (size < 0) return 0;
  long long bufLen = size < kCopyChunk ? size : kCopyChunk;
  unsigned char* buf =
      static_cast<unsigned char*>(malloc(bufLen > 0 ? static_cast<size_t>(bufLen) : 1));
  if (!buf) {
    qdsyslog(1, kTag, __LINE__, "out of memory!");
    return 0;
  }
  long long done = 0;
  bool ok = true;
  while (done < size) {
    long long chunk = size - done < kCopyChunk ? size - done : kCopyChunk;
    // A short read (the file shrank, or an error) or a short write (disk
    // full) ends the copy as a failure.
    if (in.Read(buf, chunk) != chunk || out.Write(buf, chunk) != chunk) {
      qdsyslog(1, kTag, __LINE__, "copy of '%s' to '%s' failed after %lld of %lld bytes!", src, dst,
               done, size);
      ok = false;
      break;
    }
    done += chunk;
  }
  free(buf);
  if (ok && !out.Flush()) {
    qdsyslog(1, kTag, __LINE__, "copy of '%s' to '%s' failed: cannot write out!", src, dst);
    ok = false;
  }
  FILE* f = out.Detach();
  if (fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}

long long qdio_fsize(const char* path) {
  FILE* f = qdio_fopen(path, "rb");
  if (!f) return 0;
  long long size = 0;
  if (fseeko(f, 0, SEEK_END) == 0) {
    off_t pos = ftello(f);
    if (pos > 0) size = pos;
  }
  (void)fclose(f);
  return size;
}
