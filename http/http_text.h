// Small text helpers of the HTTP parts (internal): trimming blanks,
// comparing and lowering tokens without regard to ASCII case, and the view
// of a UTF-8 string. Pure; any thread.
#ifndef QUENDAL_HTTP_HTTP_TEXT_H
#define QUENDAL_HTTP_HTTP_TEXT_H

#include <strings.h>

#include <string>
#include <string_view>

#include "quendal/strutf8.h"

namespace halvik {
namespace av {

// The value of a hexadecimal digit, or -1 for any other byte.
inline int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s without the blanks and tabs at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::string_view();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// a and b are the same but for the case of ASCII letters.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// s with its ASCII letters in lower case.
inline std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// The bytes of s.
inline std::string_view View(const qd::strutf8& s) {
  return std::string_view(s.c_str(), s.size());
}

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_TEXT_H
