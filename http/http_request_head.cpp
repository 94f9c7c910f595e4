#include "http/http_request_head.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "quendal/strutf8.h"

namespace halvik {
namespace av {

namespace {

// Spelled in lower case because AddChecked compares them with the lowered name. BuildRequestHead
// must ask for each of these: a name added here alone would be accepted and then not sent.
const char* const kSpecialNames[] = {"host", "accept", "user-agent", "pragma"};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line break inside a name or value would end the header line early and make the rest a line of
// its own.
bool HasLineBreakOrNul(const qd::strutf16& s) {
  for (uint32_t i = 0; i < s.size(); ++i)
    if (s[i] == u'\r' || s[i] == u'\n' || s[i] == 0) return true;
  return false;
}

std::string ToUtf8(const qd::strutf16& s) {
  qd::strutf8 u(s);
  return std::string(u.c_str(), u.size());
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

bool IsHttpToken(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    // strchr also finds the zero that ends its list, so c is tested against 0 first.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

bool HttpHeaderSet::Add(const qd::strutf16& name, const qd::strutf16& value) {
  if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value)) return false;
  return AddChecked(ToUtf8(name), ToUtf8(value));
}

bool HttpHeaderSet::AddRaw(const qd::strutf16& line) {
  if (HasLineBreakOrNul(line)) return false;
  std::string text = ToUtf8(line);
  std::string_view v = TrimBlanks(text);
  // Splits at the first colon, so the value may hold more of them: "X-Time: 10:30" gives "X-Time"
  // and "10:30".
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  return AddChecked(v.substr(0, colon), v.substr(colon + 1));
}

bool HttpHeaderSet::AddChecked(std::string_view name, std::string_view value) {
  name = TrimBlanks(name);
  value = TrimBlanks(value);
  // Runs after trimming, so a value of blanks alone is refused too.
  if (!IsHttpToken(name) || value.empty()) return false;
  std::string lower = Lower(name);
  for (const char* special : kSpecialNames) {
    if (lower == special) {
      // A repeated special name replaces the earlier value, whereas other lines pile up,
      // duplicates included.
      m_special[lower] = std::string(value);
      return true;
    }
  }
  std::string& text = lower == "authorization" || lower == "cookie" ? m_credentials : m_extra;
  text.append(name).append(":").append(value).append("\r\n");
  return true;
}

void HttpHeaderSet::Clear() {
  m_special.clear();
  m_extra.clear();
  m_credentials.clear();
}

// The pointer leads into the map: it ends with Clear or TakeSpecials, and adding the same name
// again changes the text behind it.
const std::string* HttpHeaderSet::Special(const char* name) const {
  auto it = m_special.find(name);
  return it == m_special.end() ? nullptr : &it->second;
}

std::string BuildRequestHead(const RequestHeadParts& p) {
  const HttpHeaderSet* h = p.headers;
  auto special = [h](const char* name) { return h ? h->Special(name) : nullptr; };
  std::string out;
  out.reserve(512);
  out.append(p.method).append(" ").append(p.path).append(" HTTP/1.1\r\n");
  const std::string* accept = special("accept");
  AppendLine(out, "Accept", accept ? std::string_view(*accept) : "*/*");
  out.append("Connection:Keep-Alive\r\n");
  if (h) out.append(h->Extra());
  if (h && p.credentials) out.append(h->Credentials());
  const std::string* agent = special("user-agent");
  AppendLine(
      out, "User-Agent",
      agent ? std::string_view(*agent) : "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  if (const std::string* host = special("host")) {
    AppendLine(out, "Host", *host);
  } else {
    bool v6 = p.host.find(':') != std::string_view::npos;
    std::string value = v6 ? "[" + std::string(p.host) + "]" : std::string(p.host);
    if (p.port != p.default_port) value += ":" + std::to_string(p.port);
    AppendLine(out, "Host", value);
  }
  const std::string* pragma = special("pragma");
  AppendLine(out, "Pragma", pragma ? std::string_view(*pragma) : "no-cache");
  out.append(p.if_modified_since);
  if (p.range_from != 0) {
    out.append("Range: bytes=" + std::to_string(p.range_from) + "-\r\n");
    if (!p.if_range.empty()) out.append("If-Range: ").append(p.if_range).append("\r\n");
  }
  if (p.content_length) AppendLine(out, "Content-Length", std::to_string(p.body_length));
  if (!p.boundary.empty())
    out.append("Content-Type: multipart/form-data; boundary=").append(p.boundary).append("\r\n");
  out.append("\r\n");
  return out;
}

std::string IfModifiedSinceLine(const SYSTEMTIME& t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Both values index the tables below; month 0 would read in front of kMonths. The time is
  // written unconverted with GMT behind it, so t must already be in UTC.
  if (t.wMonth == 0 || t.wMonth > 12 || t.wDayOfWeek > 6) return std::string();
  char line[96];
  (void)snprintf(line, sizeof(line), "If-Modified-Since: %s, %02d %s %d %02d:%02d:%02d GMT\r\n",
                 kDays[t.wDayOfWeek], t.wDay, kMonths[t.wMonth - 1], t.wYear, t.wHour, t.wMinute,
                 t.wSecond);
  return line;
}

std::string MaskSecrets(std::string_view head) {
  static const char* const kSecret[] = {"authorization", "proxy-authorization", "cookie",
                                        "set-cookie"};
  std::string out;
  out.reserve(head.size());
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    // A last line without LF runs to the end of the text and is masked like the others.
    size_t end = eol == std::string_view::npos ? head.size() : eol + 1;
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string name = Lower(TrimBlanks(line.substr(0, colon)));
      for (const char* s : kSecret) secret = secret || name == s;
    }
    if (secret) {
      // Keeps the name and colon and then rebuilds the line end as it was: "Cookie: a=b\r\n"
      // becomes "Cookie: ***\r\n".
      out.append(line.substr(0, colon + 1)).append(" ***");
      if (line.size() >= 2 && line[line.size() - 2] == '\r') out.append("\r");
      if (line.back() == '\n') out.append("\n");
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

}  // namespace av
}  // namespace halvik
