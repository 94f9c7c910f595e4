/*
 * Finds one USER:PASSWORD text, splits it at its first colon, and encodes bytes as base64. The
 * first source present decides: if its text is malformed the call ends in bad usage, and the later
 * sources are not tried.
 */
#include "credentials.h"

#include <stdlib.h>

#include "failure.h"
#include "io.h"

namespace quendal_tool {

namespace {

Credentials Split(const std::string& text, const std::string& where) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    BadUsage(where + ": credentials are USER:PASSWORD, and this text has no colon");
  if (colon == 0) BadUsage(where + ": the user name before the colon is empty");
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0')
      BadUsage(where + ": credentials may not hold a line break or a NUL byte");
  }
  Credentials c;
  c.given = true;
  c.user = text.substr(0, colon);
  c.password = text.substr(colon + 1);
  return c;
}

}  // namespace

Credentials LoadCredentials(const CredentialSources& from) {
  if (from.optionGiven) return Split(from.optionText, from.option);
  if (!from.file.empty()) {
    std::string text = ReadInput(from.file);
    // Without a newline find gives npos and the whole text stays. A carriage return left over from
    // a CRLF line end goes next.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return Split(text, from.file + " (" + from.fileOption + ")");
  }
  if (const char* env = getenv(from.variable)) {
    // A variable that is set but empty counts as absent, unlike an empty option text, which Split
    // refuses.
    if (*env != '\0') return Split(env, from.variable);
  }
  return Credentials();
}

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes make 24 bits, cut into four digits of 6 bits: "Man" is 0x4D616E, which gives 19,
  // 22, 5, 46, or "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                       unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       unsigned(static_cast<unsigned char>(bytes[i + 2]));
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes are left. Missing bits count as zero and '=' fills the group: "M" gives
    // "TQ==", "Ma" gives "TWE=".
    const bool two = i + 1 < bytes.size();
    const unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                       (two ? unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 : 0u);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += two ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace quendal_tool
