// Plain file functions on UTF-8 paths (qdio_*).
//
// Paths are UTF-8 and go to the system as they are. A null argument is
// refused with errno 22 and an empty path or mode with errno 12 (the result
// of a failed name conversion); such refusals are logged at error level with
// the tag "qdfile". All functions may be called from any thread.
#ifndef QUENDAL_FILE_H
#define QUENDAL_FILE_H

#include <stdio.h>

#include "quendal/export.h"

QD_BEGIN_EXTERN_C

// Opens a file as the standard fopen does (mode "rb", "wb", "a+"...).
// Returns the stream, owned by the caller (close it with fclose), or null
// with errno set: 22 for a null argument, 12 for an empty path or mode,
// otherwise fopen's errno.
QD_EXPORT FILE* qdio_fopen(const char* path, const char* mode);

// Renames (moves) a file or directory. 0 on success; 22 for a null argument;
// 12 for an empty name; otherwise the system rename's non-zero result (-1,
// errno set).
QD_EXPORT int qdio_rename(const char* oldpath, const char* newpath);

// Removes a file, or an empty directory (a link is removed itself, never its
// target). 0 on success; 22 for a null path; 12 for an empty one; -1 (errno
// set) when the removal fails.
QD_EXPORT int qdio_remove(const char* path);

// The directory of the running executable, UTF-8 with a trailing '/', or
// null when it cannot be found. The text lives in a process-wide buffer
// that is filled once and never changes afterwards; do not free it.
QD_EXPORT const char* qdio_getinstalldir(void);
// The same as qdio_getinstalldir.
QD_EXPORT const char* qdio_getappdir(void);
// The same as qdio_getinstalldir.
QD_EXPORT const char* qdio_getdocdir(void);

// Free bytes of the volume that holds `path` (those available to an
// unprivileged user), or 0 on failure. When `total` is not null it receives
// the volume's size in bytes (untouched on failure).
QD_EXPORT unsigned long long qdio_fsinfo(const char* path, unsigned long long* total);

// Copies the file src to dst (created or emptied; it is opened even when src
// cannot be, so a missing source leaves an empty destination). Returns 1 when
// every byte was copied and written out, 0 on any failure (a partial copy
// may then remain at dst). A dst that is the same file as src (another name
// or link for it) is refused with 0 and left untouched.
QD_EXPORT unsigned char qdio_copyfile(const char* src, const char* dst);

// Size of the file in bytes, or 0 when it cannot be opened or measured.
QD_EXPORT long long qdio_fsize(const char* path);

QD_END_EXTERN_C

#endif  // QUENDAL_FILE_H
