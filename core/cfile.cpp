// qd::io::CFile: a buffered file stream with UTF-8 names.
#include "quendal/cfile.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/path_name.h"
#include "quendal/file.h"
#include "quendal/log.h"

namespace halvik {
namespace av {
namespace qd {
namespace io {

namespace {

const char kTag[] = "qdfile";
// Upper limit of a single fread or fwrite request; Read and Write split longer transfers.
const long long kMaxIo = 2147483647;

using path::IsSeparator;
using path::StoredName;

}  // namespace

CFile::CFile() : m_pFile(nullptr) {}

CFile::~CFile() {
  // Whatever stream is still held gets closed, attached ones included; Detach first to keep it
  // open.
  Close();
}

unsigned char CFile::Open(const char* path, const char* mode) {
  FILE* f = path::OpenStream(m_pFile, path, mode, kTag, path::OpenedAs::kFile);
  if (!f) return 0;
  // Stored only on success, together with the name, which GetFolderName reads later.
  m_pFile = f;
  m_strFileName = StoredName(path);
  return 1;
}

unsigned char CFile::Open(const char16_t* path, const char* mode) {
  if (m_pFile) {
    qdsyslog(2, kTag, __LINE__, "CFile object is under used!");
    return 0;
  }
  // The cast selects the narrow overload, so a null path is handled in one place.
  if (!path) return Open(static_cast<const char*>(nullptr), mode);
  qd::strutf8 narrow(path);
  return Open(narrow.c_str(), mode);
}

// The object takes over the stream and will close it. Any stream held before is closed first, so
// the argument must be a different one.
void CFile::Attach(FILE* file) {
  Close();
  m_pFile = file;
}

// Ownership passes to the caller without a flush or close; the object can then be opened again.
FILE* CFile::Detach() {
  FILE* f = m_pFile;
  m_pFile = nullptr;
  return f;
}

void CFile::Close() {
  if (m_pFile) {
    (void)fclose(m_pFile);
    m_pFile = nullptr;
  }
}

unsigned char CFile::Seek(long long offset, eSeekWhence whence) {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return 0;
  }
  // The enum value is passed on unchanged, so eSeekWhence has to match the SEEK_ constants.
  return fseeko(m_pFile, static_cast<off_t>(offset), static_cast<int>(whence)) == 0 ? 1 : 0;
}

long long CFile::GetPos() {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return -1;
  }
  return static_cast<long long>(ftello(m_pFile));
}

long long CFile::GetSize() {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return -1;
  }
  // Measured by seeking to the end and back. The seek writes out buffered data first, so unflushed
  // bytes are counted too. If the old position cannot be restored the result is -1, even though
  // the size was found.
  off_t pos = ftello(m_pFile);
  if (pos < 0 || fseeko(m_pFile, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(m_pFile);
  if (fseeko(m_pFile, pos, SEEK_SET) != 0) return -1;
  return static_cast<long long>(end);
}

unsigned char CFile::SetSize(long long size) {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return 0;
  }
  if (size < 0) return 0;
  // A failed GetSize gives -1, which cannot match here because negative sizes were turned away
  // above.
  if (size == GetSize()) return 1;
  off_t pos = ftello(m_pFile);
  if (pos < 0 || fseeko(m_pFile, static_cast<off_t>(size), SEEK_SET) != 0) return 0;
  // The flush must come before the cut, or buffered bytes could be written afterwards and lengthen
  // the file again.
  bool truncated =
      fflush(m_pFile) == 0 && ftruncate(fileno(m_pFile), static_cast<off_t>(size)) == 0;
  // The position is restored even when the cut failed. It may then lie past the end: at position
  // 100, shrinking to 40 bytes leaves it at 100.
  bool back = fseeko(m_pFile, pos, SEEK_SET) == 0;
  return truncated && back ? 1 : 0;
}

long long CFile::Read(unsigned char* buffer, long long size) {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return -1;
  }
  if (!buffer || size <= 0) return 0;
  long long total = 0;
  // A request for 5000000000 bytes is made as 2147483647 twice and then 705032706. End of file and
  // a read error both end the loop, and the caller sees only a short count.
  while (total < size) {
    long long want = size - total < kMaxIo ? size - total : kMaxIo;
    size_t got = fread(buffer + total, 1, static_cast<size_t>(want), m_pFile);
    if (got == 0) break;
    total += static_cast<long long>(got);
  }
  return total;
}

// Appends to text and keeps what it already holds. The data goes through a small buffer: 2500
// bytes arrive as 1024, 1024 and 452.
long long CFile::Read(qd::strutf8& text, long long size) {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return -1;
  }
  if (size <= 0) return 0;
  char buf[1024];
  long long total = 0;
  while (total < size) {
    size_t want = size - total < static_cast<long long>(sizeof(buf))
                      ? static_cast<size_t>(size - total)
                      : sizeof(buf);
    size_t got = fread(buf, 1, want, m_pFile);
    if (got == 0) break;
    uint32_t before = text.size();
    text.append(buf, static_cast<uint32_t>(got));
    // The growth in size is the only sign of whether the append worked, hence the length noted
    // before it.
    if (text.size() != before + got) {
      // The string could not grow: give back what it did not take.
      fseeko(m_pFile, -static_cast<off_t>(got), SEEK_CUR);
      qdsyslog(1, kTag, __LINE__, "out of memory!");
      break;
    }
    total += static_cast<long long>(got);
  }
  return total;
}

long long CFile::Write(const unsigned char* data, long long size) {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return -1;
  }
  if (!data || size <= 0) return 0;
  long long total = 0;
  while (total < size) {
    long long want = size - total < kMaxIo ? size - total : kMaxIo;
    size_t put = fwrite(data + total, 1, static_cast<size_t>(want), m_pFile);
    // No progress means an error, and the count so far is returned. Counted bytes may still sit in
    // the stream's buffer until Flush or Close.
    if (put == 0) break;
    total += static_cast<long long>(put);
  }
  return total;
}

unsigned char CFile::Flush() {
  if (!m_pFile) {
    qdsyslog(1, kTag, __LINE__, "illegal operating!");
    return 0;
  }
  return fflush(m_pFile) == 0 ? 1 : 0;
}

qd::strutf8 CFile::GetFolderName() const {
  if (m_strFileName.size() == 0) return qd::strutf8();
  qd::strutf8 name(m_strFileName);
  return GetFolderName(name.c_str());
}

// The result points into path and lives only as long as it does. A path ending in a separator
// gives an empty string.
const char* CFile::GetFileName(const char* path) {
  if (!path) return nullptr;
  const char* after = path;
  for (const char* p = path; *p; ++p) {
    if (IsSeparator(*p)) after = p + 1;
  }
  return after;
}

qd::strutf8 CFile::GetFolderName(const char* path) {
  if (!path) return qd::strutf8();
  const char* last = nullptr;
  for (const char* p = path; *p; ++p) {
    if (IsSeparator(*p)) last = p;
  }
  // The separator itself is left out: with the last one at index 5, the first 5 characters are
  // returned. One at index 0 gives an empty result, just like none.
  if (!last || last == path) return qd::strutf8();
  return qd::strutf8(path, static_cast<uint32_t>(last - path));
}

int CFile::Stat(const char* path, struct stat* st) {
  if (!path || !st) {
    // Sets errno as a failing stat would, so callers need only one kind of error handling.
    errno = EINVAL;
    return -1;
  }
  return stat(path, st);
}

unsigned char CFile::IsExisted(const char* path) {
  if (!path || !path[0]) return 0;
  if (access(path, F_OK) == 0) return 1;
  // Only these two errors show that nothing is there. Any other failure, such as a denied
  // directory, counts as existing.
  return (errno == ENOENT || errno == ENOTDIR) ? 0 : 1;
}

unsigned char CFile::IsExisted(const char16_t* path) {
  if (!path) return 0;
  qd::strutf8 narrow(path);
  return IsExisted(narrow.c_str());
}

unsigned char CFile::Move(const char* from, const char* to) {
  return qdio_rename(from, to) == 0 ? 1 : 0;
}

unsigned char CFile::Move(const char16_t* from, const char16_t* to) {
  // Null names go to qdio_rename unconverted, which leaves the outcome to it.
  if (!from || !to) return qdio_rename(nullptr, nullptr) == 0 ? 1 : 0;
  qd::strutf8 a(from);
  qd::strutf8 b(to);
  return Move(a.c_str(), b.c_str());
}

unsigned char CFile::Remove(const char* path) {
  return qdio_remove(path) == 0 ? 1 : 0;
}

unsigned char CFile::Remove(const char16_t* path) {
  if (!path) return qdio_remove(nullptr) == 0 ? 1 : 0;
  qd::strutf8 narrow(path);
  return Remove(narrow.c_str());
}

}  // namespace io
}  // namespace qd
}  // namespace av
}  // namespace halvik
