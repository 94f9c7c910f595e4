// qd::io::CFile: a file over the standard buffered stream (FILE*), with UTF-8
// path names, 64-bit sizes and positions, and static path helpers.
//
// Failures are reported by the result (0, -1 or null as each operation says)
// and logged with the tag "qdfile"; nothing throws. One object holds at most
// one stream; it must not be used from two threads at once. Not copyable (a
// copy would close the stream twice).
#ifndef QUENDAL_CFILE_H
#define QUENDAL_CFILE_H

#include <stdio.h>
#include <sys/stat.h>

#include "quendal/export.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {
namespace qd {
namespace io {

class QD_EXPORT CFile {
 public:
  // Seek origins, passed to the stream unchanged.
  enum eSeekWhence { eSeekBegin = 0, eSeekCur = 1, eSeekEnd = 2 };

  // No stream, no name.
  CFile();
  // Closes the stream if one is held.
  virtual ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Opens `path` with qdio_fopen and `mode` (as for fopen). 0 when an
  // argument is null ("illegal agurment!"), when a stream is already held
  // ("CFile object is under used!"; the held stream stays) or when the open
  // fails; 1 otherwise, and the path (back-slashes turned into '/') becomes
  // the stored name.
  unsigned char Open(const char* path, const char* mode);
  // The same for a UTF-16 path.
  unsigned char Open(const char16_t* path, const char* mode);
  // Closes the current stream, if any, and takes over `file` (the name
  // stays).
  void Attach(FILE* file);
  // Hands the stream to the caller, who then closes it; the object holds
  // none afterwards.
  FILE* Detach();
  // 1 while a stream is held.
  unsigned char IsOpened() const { return m_pFile ? 1 : 0; }
  // Closes the stream, if any. The name stays.
  void Close();
  // The stream, or null.
  operator FILE*() const { return m_pFile; }  // NOLINT(google-explicit-constructor)

  // Without a stream, the operations below log "illegal operating!" and
  // return 0 or -1.

  // Moves the position. 1 on success.
  unsigned char Seek(long long offset, eSeekWhence whence);
  // The position, or -1.
  long long GetPos();
  // The size (the position is kept), or -1.
  long long GetSize();
  // Truncates or extends the file to `size` bytes, keeping the position.
  // 1 when the size was already right or when both the change and the
  // return to the position succeeded.
  unsigned char SetSize(long long size);
  // Reads up to `size` bytes into `buffer`; returns the bytes read (fewer at
  // the end of the file, 0 for a negative size), -1 without a stream.
  long long Read(unsigned char* buffer, long long size);
  // Reads up to `size` bytes and appends them to `text` (not cleared first);
  // returns the bytes appended, -1 without a stream.
  long long Read(qd::strutf8& text, long long size);
  // Writes `size` bytes; returns the bytes written (fewer on an error), -1
  // without a stream.
  long long Write(const unsigned char* data, long long size);
  // Flushes the stream's buffer to the system. 1 on success.
  unsigned char Flush();

  // The name given to the last successful Open, or null before it.
  const char16_t* GetFileName() const { return m_strFileName.c_str(); }
  // The folder part of the stored name (as the static form).
  qd::strutf8 GetFolderName() const;

  // Path helpers; both '/' and '\' separate. GetFileName points into `path`
  // after its last separator (the whole path without one; an empty text for
  // a path ending in one; null for null). GetFolderName is the text before
  // the last separator, or empty without one.
  static const char* GetFileName(const char* path);
  static qd::strutf8 GetFolderName(const char* path);
  // stat(2): 0, or -1 with errno set (22 for a null argument).
  static int Stat(const char* path, struct stat* st);
  // 1 unless the path certainly does not exist (no such file or folder, or
  // a non-folder on the way); a path that cannot be checked, for example for
  // want of access rights, counts as existing. 0 for null or empty.
  static unsigned char IsExisted(const char* path);
  static unsigned char IsExisted(const char16_t* path);
  // qdio_rename returned 0.
  static unsigned char Move(const char* from, const char* to);
  static unsigned char Move(const char16_t* from, const char16_t* to);
  // qdio_remove returned 0.
  static unsigned char Remove(const char* path);
  static unsigned char Remove(const char16_t* path);

 private:
  FILE* m_pFile;
  qd::strutf16 m_strFileName;
};

}  // namespace io
}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CFILE_H
