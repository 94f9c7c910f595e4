// Text conversions used by the BI values, in their buffer forms: each stores
// a malloc'ed result in *out (freed by the caller, also when 0 is returned)
// and returns the number of units produced.
#ifndef QUENDAL_BI_BI_TEXT_H
#define QUENDAL_BI_BI_TEXT_H

#include "quendal/encoding.h"

namespace halvik {
namespace av {

inline unsigned bi_text_utf8_to_utf16(const char* s, unsigned n, char16_t** out) {
  return qdutf82utf16(s, n, out);
}
inline unsigned bi_text_utf16_to_utf8(const char16_t* w, unsigned n, char** out) {
  return qdutf162utf8(w, n, out);
}
inline unsigned bi_text_gbk_to_utf16(const char* s, unsigned n, char16_t** out) {
  return qdgbk2utf16(s, n, out);
}
inline unsigned bi_text_utf16_to_gbk(const char16_t* w, unsigned n, char** out) {
  return qdutf162gbk(w, n, out);
}

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_TEXT_H
