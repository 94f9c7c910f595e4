// URLs as quendal get reads them: through the library's own URL parser, so
// that the tool accepts and names exactly what the HTTP client fetches.
#ifndef QUENDAL_TOOLS_QUENDAL_URL_H
#define QUENDAL_TOOLS_QUENDAL_URL_H

#include <string>

namespace quendal_tool {

// The parts of an absolute URL that requests and messages name.
struct UrlParts {
  std::string scheme;  // lower case, without "://"
  std::string host;    // without brackets
  unsigned short port = 0;
  bool hasPort = false;      // the URL names the port
  bool hasUserInfo = false;  // "user[:password]@" before the host
  std::string path;          // from the first '/' on ("/" at least)
};

enum class UrlProblem {
  kNone,
  kNotAbsolute,  // no "scheme://", an empty host, bad brackets or port
  kBadByte,      // a blank or a control byte
  kUserInfo,     // credentials before the host
};

// The lower-case scheme of "scheme://...", "" when the text has none.
std::string SchemeOf(const std::string& url);

// Reads "scheme://host[:port][/path]" with the client's parser, for any
// scheme (the port defaults to 80 for http, 443 for https, else 0). On
// kNone `out` holds the parts; a URL with credentials fills `out` (less the
// credentials) and gives kUserInfo.
UrlProblem ParseUrl(const std::string& url, UrlParts& out);

// "host:port" ("[::1]:81" for an IPv6 address) of an URL, or the URL itself
// when it does not parse.
std::string HostAndPort(const std::string& url);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_URL_H
