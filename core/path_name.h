// Path helpers shared by qd::io::CFile and qd::io::CDirectory.
#ifndef QUENDAL_CORE_PATH_NAME_H
#define QUENDAL_CORE_PATH_NAME_H

#include <stdint.h>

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

}  // namespace path
}  // namespace io
}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CORE_PATH_NAME_H
