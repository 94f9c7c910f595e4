// Path helpers shared by qd::io::CFile and qd::io::CDirectory.
#ifndef QUENDAL_CORE_PATH_NAME_H
#define QUENDAL_CORE_PATH_NAME_H

#include <stdint.h>
#include <stdio.h>

#include "quendal/file.h"
#include "quendal/log.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {
namespace qd {
namespace io {
namespace path {

// Both slashes separate path components.
inline bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// The name an open file or folder keeps: the path with every back-slash
// turned into a forward slash, as UTF-16.
inline qd::strutf16 StoredName(const char* path) {
  qd::strutf8 p(path);
  for (uint32_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') p[i] = '/';
  }
  return qd::strutf16(p);
}

// What an open stream belongs to, for the failure line.
enum class OpenedAs { kFile, kFolder };

// Opens path with mode for an object whose stream is `held` (null when it
// holds none). Refuses a null argument or an object that is already open,
// and logs each refusal or failure under `tag`; returns the stream or null.
inline FILE* OpenStream(FILE* held, const char* path, const char* mode, const char* tag,
                        OpenedAs as) {
  if (!path || !mode) {
    qdsyslog(1, tag, __LINE__, "illegal agurment!");
    return nullptr;
  }
  if (held) {
    qdsyslog(2, tag, __LINE__, "CFile object is under used!");
    return nullptr;
  }
  FILE* f = qdio_fopen(path, mode);
  if (!f) {
    if (as == OpenedAs::kFile) {
      qdsyslog(4, tag, __LINE__, "failed to open file[%s]!", path);
    } else {
      qdsyslog(4, tag, __LINE__, "failed to open folder [%s]!", path);
    }
  }
  return f;
}

}  // namespace path
}  // namespace io
}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CORE_PATH_NAME_H
