// Small text helpers of the HTTP parts (internal): trimming blanks and
// comparing tokens without regard to ASCII case. Pure; any thread.
#ifndef QUENDAL_HTTP_HTTP_TEXT_H
#define QUENDAL_HTTP_HTTP_TEXT_H

#include <strings.h>

#include <string_view>

namespace halvik {
namespace av {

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

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_TEXT_H
