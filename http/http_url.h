// URL cracking and redirect-target resolution for the HTTP client.
//
// Only absolute `http` and `https` URLs are accepted (the scheme in any
// case): every other scheme is refused. A URL holding a control byte (0x00
// to 0x1F or 0x7F) is refused as a whole, and so is a blank before the path,
// so that neither reaches a request line or a Host field. Blanks and other
// bytes a request target may not hold are percent-encoded when the head is
// built (EncodeRequestTarget); the fragment is never sent.
//
// Pure functions: no state, any thread.
#ifndef QUENDAL_HTTP_HTTP_URL_H
#define QUENDAL_HTTP_HTTP_URL_H

#include <string>
#include <string_view>

#include "quendal/strutf8.h"

namespace halvik {
namespace av {

// The parts of a cracked URL.
struct CrackedUrl {
  qd::strutf8 host;  // name or address; an IPv6 address without brackets
  unsigned short port = 80;
  qd::strutf8 path;  // from the first '/' on, query included, fragment cut; "/" at least
  bool tls = false;  // the scheme is https
};

// The port a scheme's URLs name when they name none.
inline unsigned short DefaultPort(bool tls) {
  return tls ? 443 : 80;
}

// Why a URL was refused.
enum eCrackUrlResult {
  eCrackUrlOk = 0,
  eCrackUrlMalformed = 1,  // no "//", empty host, bad brackets or port
  eCrackUrlBadByte = 2,    // a control byte, or a blank before the path
  eCrackUrlNotHttp = 3     // a scheme other than http and https
};

// True for the bytes no URL may hold: 0x00 to 0x1F and 0x7F.
inline bool IsRefusedUrlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Cracks `url` ("http://host[:port][/path]" or "https://...", host a name, a
// dotted address or a bracketed IPv6 address; the port decimal 1 to 65535,
// empty meaning the scheme's default port).
// On eCrackUrlOk `out` holds the parts; otherwise it is left as it was.
eCrackUrlResult CrackUrl(const qd::strutf8& url, CrackedUrl& out);

// Resolves a Location value (already trimmed) against the URL of the request
// that received it: an absolute URL ("scheme://...") is taken unchanged, a
// scheme-relative one ("//host/...") takes the base's scheme, one starting
// with '/' replaces the base's path, one starting with '?' its query, and any
// other replaces the last path segment ('./' and '../' prefixes applied).
// False, leaving `out` as it was, for an empty location or one holding a
// refused byte.
bool ResolveLocation(const qd::strutf8& base, const qd::strutf8& location, qd::strutf8& out);

// A path and query as they go on a request line: every blank, byte above
// 0x7E (unless keep_high, for GBK mode, whose head is converted as a whole)
// and byte a target may not hold ('"', '<', '>', '\\', '^', '`', '{', '|',
// '}') as "%XX"; '%' and everything else as it is, so an encoded target
// stays as it was.
std::string EncodeRequestTarget(std::string_view target, bool keep_high);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_URL_H
