// The request side of the HTTP client: the caller's extra header lines, the
// If-Modified-Since line, the request head, and the masking of secrets in
// head texts that go to the log.
//
// Value types without locks; any thread, one object per thread at a time.
#ifndef QUENDAL_HTTP_HTTP_REQUEST_HEAD_H
#define QUENDAL_HTTP_HTTP_REQUEST_HEAD_H

#include <map>
#include <string>
#include <string_view>

#include "quendal/http_client.h"
#include "quendal/strutf16.h"

namespace halvik {
namespace av {

// True when name is a non-empty HTTP token (RFC 9110 tchar).
bool IsHttpToken(std::string_view name);

// The extra header lines of one request. Host, Accept, User-Agent and
// Pragma replace the client's default lines; Authorization and Cookie lines
// are kept apart, for the host of the first URL only; every other line is
// sent as given.
class HttpHeaderSet {
 public:
  // Adds the line name + ":" + value (both trimmed of blanks and tabs).
  // False, adding nothing, for an empty name or value, a name that is not a
  // token, or CR, LF or NUL left in either.
  bool Add(const qd::strutf16& name, const qd::strutf16& value);
  // Adds a whole "Name: value" line, trimmed, with the same checks.
  bool AddRaw(const qd::strutf16& line);
  void Clear();

  // The replacement of the default line for a lower-case special name, or
  // null. TakeSpecials drops them all: replacements serve one head.
  const std::string* Special(const char* name) const;
  void TakeSpecials() { m_special.clear(); }
  // Lines (each ended by CR LF) for every host, and the credential lines.
  const std::string& Extra() const { return m_extra; }
  const std::string& Credentials() const { return m_credentials; }

 private:
  bool AddChecked(std::string_view name, std::string_view value);

  std::map<std::string, std::string> m_special;
  std::string m_extra;
  std::string m_credentials;
};

// What one request head is made of.
struct RequestHeadParts {
  const char* method = "GET";
  std::string_view path;
  std::string_view host;
  unsigned short port = 80;
  unsigned short default_port = 80;  // the scheme's: Host names other ports
  const HttpHeaderSet* headers = nullptr;
  bool credentials = false;            // send the credential lines
  std::string_view if_modified_since;  // a complete line or empty
  unsigned long long range_from = 0;   // a Range line from this byte when not 0
  std::string_view if_range;           // with a Range line: the validator it depends on
  bool content_length = false;         // send a Content-Length line
  unsigned long long body_length = 0;
  std::string_view boundary;  // multipart: the form's boundary
};

// The request head: request line, Accept, Connection, the extra lines, the
// credential lines when wanted, User-Agent, Host (an IPv6 address in
// brackets, the port unless it is the scheme's default), Pragma, If-Modified-Since, Range
// (and If-Range), Content-Length and, for a form, Content-Type, then the blank line.
std::string BuildRequestHead(const RequestHeadParts& parts);

// "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT" CR LF, or empty for a
// month outside 1 to 12 or a day of week above 6.
std::string IfModifiedSinceLine(const SYSTEMTIME& t);

// A copy of a head for the log, with the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie fields replaced by "***".
std::string MaskSecrets(std::string_view head);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_REQUEST_HEAD_H
