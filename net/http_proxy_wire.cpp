#include "net/http_proxy_wire.h"

#include <stdio.h>
#include <string.h>

namespace halvik {
namespace av {
namespace httpproxy {

namespace {

const char kPlainFormat[] =
    "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nAccept: */*\r\nContent-Type: "
    "text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";
const char kAuthFormat[] =
    "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nProxy-Authorization: Basic %s\r\nAccept: "
    "*/*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\nContent-length: "
    "0\r\n\r\n";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool IsValidTargetHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // A CR or LF in the host would split the request into extra header lines. The unsigned cast
    // keeps bytes from 0x80 up from comparing as negative, so they pass.
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool BuildConnectRequest(const std::string& target, unsigned short port, const std::string* basic,
                         std::string* out) {
  // An IPv6 address stands in brackets before the port (RFC 9110 authority).
  std::string host =
      target.find(':') != std::string::npos && target[0] != '[' ? "[" + target + "]" : target;
  size_t limit = basic ? kMaxAuthRequest : kMaxPlainRequest;
  std::string text(limit + 1, '\0');
  int n =
      basic ? snprintf(&text[0], text.size(), kAuthFormat, host.c_str(), port, host.c_str(), port,
                       basic->c_str())
            : snprintf(&text[0], text.size(), kPlainFormat, host.c_str(), port, host.c_str(), port);
  if (n < 0 || static_cast<size_t>(n) > limit) return false;
  text.resize(static_cast<size_t>(n));
  out->swap(text);
  return true;
}

bool BuildBasicCredentials(const std::string& user, const std::string& password, std::string* out) {
  std::string plain = user + ":" + password;
  if (plain.size() > kMaxCredentials) return false;
  *out = Base64Encode(plain);
  return true;
}

std::string Base64Encode(const std::string& data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two digits and "==", two give three digits and "=": "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

size_t FindHeadEnd(const char* data, size_t len) {
  // A line that is empty once its CR is dropped ends the head.
  size_t line_start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (data[i] != '\n') continue;
    size_t line_len = i - line_start;
    if (line_len > 0 && data[i - 1] == '\r') --line_len;
    // An empty first line does not end the head, since line_start is still 0. In "HTTP/1.1 200
    // OK\r\n\r\n" the second LF is at index 18, so the result is 19.
    if (line_len == 0 && line_start > 0) return i + 1;
    line_start = i + 1;
  }
  return 0;
}

int ParseStatusLine(const char* data, size_t len) {
  const char* nl = static_cast<const char*>(memchr(data, '\n', len));
  if (!nl) return 0;
  size_t line_len = static_cast<size_t>(nl - data);
  if (line_len > 0 && data[line_len - 1] == '\r') --line_len;
  std::string line(data, line_len);
  if (line.compare(0, 5, "HTTP/") != 0) return -1;
  size_t blank = line.find(' ');
  if (blank == std::string::npos || blank + 4 > line.size()) return -1;
  const char* code = line.c_str() + blank + 1;
  if (!IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) return -1;
  // The size check above makes code[3] at worst the string's terminator, as in "HTTP/1.1 200". A
  // fourth digit, as in "HTTP/1.1 2000", is refused here.
  if (code[3] != ' ' && code[3] != '\0') return -1;
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return status >= 100 ? status : -1;
}

}  // namespace httpproxy
}  // namespace av
}  // namespace halvik
