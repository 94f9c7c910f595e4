// The texts of an HTTP CONNECT exchange with a proxy: the request, the
// Basic credentials and the reading of the proxy's reply head.
#ifndef QUENDAL_NET_HTTP_PROXY_WIRE_H
#define QUENDAL_NET_HTTP_PROXY_WIRE_H

#include <stddef.h>

#include <string>

namespace halvik {
namespace av {
namespace httpproxy {

// Longest request without credentials, and with them.
const size_t kMaxPlainRequest = 255;
const size_t kMaxAuthRequest = 4096;
// Longest "user:password" text.
const size_t kMaxCredentials = 127;
// Longest reply head read before the tunnel starts.
const size_t kMaxReplyHead = 4096;

// True when `host` can stand in a request line and a Host header: not empty,
// no control character and no blank.
bool IsValidTargetHost(const std::string& host);

// The CONNECT request for host:port (an IPv6 address goes in brackets,
// "[::1]:443"), with a Proxy-Authorization line when `basic` (the Base64
// credentials) is not null. False, with *out untouched,
// when the text would be longer than its limit.
bool BuildConnectRequest(const std::string& host, unsigned short port, const std::string* basic,
                         std::string* out);

// Base64 (RFC 4648 alphabet, '=' padding, no line breaks) of
// "user:password"; false when that text is longer than kMaxCredentials.
bool BuildBasicCredentials(const std::string& user, const std::string& password, std::string* out);

// Standard Base64 of `data`.
std::string Base64Encode(const std::string& data);

// Position just past the blank line that ends a reply head in data[0, len),
// 0 when the head is not complete yet. Lines end in CRLF or a bare LF.
size_t FindHeadEnd(const char* data, size_t len);

// The status line of a reply head is complete in data[0, len) when a line
// end has arrived. Then returns its status code (100 to 999), or -1 when
// the line is not "HTTP/<version> <3 digits>" followed by a blank or its
// end. Returns 0 while the line is incomplete.
int ParseStatusLine(const char* data, size_t len);

}  // namespace httpproxy
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_HTTP_PROXY_WIRE_H
