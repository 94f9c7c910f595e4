#include "http/http_response_head.h"

#include <strings.h>

namespace halvik {
namespace av {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view s, const char* blanks) {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return std::string_view();
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// The value of the header line at `line` (without its line end) when its
// name is `name`, the colon directly after it or after one blank.
bool LineValue(std::string_view line, std::string_view name, std::string_view& value) {
  // Asking for more than the name's length guarantees that rest[0] exists below.
  if (line.size() <= name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0)
    return false;
  std::string_view rest = line.substr(name.size());
  if (rest[0] == ':') {
    value = rest.substr(1);
    return true;
  }
  if (rest.size() >= 2 && rest[0] == ' ' && rest[1] == ':') {
    value = rest.substr(2);
    return true;
  }
  return false;
}

// Calls fn(line) for each line after the first, without its CR LF; stops
// when fn returns false.
template <class Fn>
void EachFieldLine(std::string_view head, Fn fn) {
  // Starting at the first LF skips the status line. The walk does not stop at the blank line, so
  // the head must not have body bytes behind it.
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t start = pos + 1;
    size_t eol = head.find('\n', start);
    // A last line without LF may be cut short, so it is not reported.
    if (eol == std::string_view::npos) return;
    std::string_view line = head.substr(start, eol - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    pos = eol;
  }
}

}  // namespace

bool ParseStatusLine(std::string_view head, unsigned int& code) {
  // 12 is the length of "HTTP/1.1 200", the shortest line accepted; testing it first keeps the
  // fixed indexes up to 11 in range.
  if (head.size() < 12 || strncasecmp(head.data(), "HTTP/1.", 7) != 0 || !IsDigit(head[7]) ||
      head[8] != ' ')
    return false;
  if (!IsDigit(head[9]) || !IsDigit(head[10]) || !IsDigit(head[11])) return false;
  // Refuses a longer number, such as "HTTP/1.1 2000".
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r' && head[12] != '\n') return false;
  code =
      static_cast<unsigned int>((head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0'));
  return true;
}

bool FindField(std::string_view head, std::string_view name, std::string& value, bool trim) {
  bool found = false;
  EachFieldLine(head, [&](std::string_view line) {
    std::string_view v;
    if (!LineValue(line, name, v)) return true;
    if (trim) v = Trim(v, " \t\r\n");
    value.assign(v.data(), v.size());
    found = true;
    return false;
  });
  // The first match decides: if it is empty, the result is false and value is cleared, even when a
  // later field of that name has text. A missing field leaves value alone.
  return found && !value.empty();
}

bool FindFieldList(std::string_view head, std::string_view name, std::string& joined) {
  joined.clear();
  bool found = false;
  EachFieldLine(head, [&](std::string_view line) {
    std::string_view v;
    if (!LineValue(line, name, v)) return true;
    v = Trim(v, " \t\r\n");
    if (v.empty()) return true;
    if (found) joined.append(", ");
    joined.append(v);
    found = true;
    return true;
  });
  return found;
}

size_t HeadLength(std::string_view buf) {
  for (size_t at = buf.find('\n'); at != std::string_view::npos; at = buf.find('\n', at + 1)) {
    size_t next = at + 1;
    if (next < buf.size() && buf[next] == '\r') ++next;
    if (next < buf.size() && buf[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

bool ParseDecimal64(std::string_view text, uint64_t& value) {
  text = Trim(text, " \t");
  // The largest 19-digit number, 9999999999999999999, is below 2^64, so the loop needs no overflow
  // test. Leading zeros count as digits.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  value = v;
  return true;
}

eContentLength ReadContentLength(std::string_view head, uint64_t& length) {
  eContentLength result = eContentLengthNone;
  EachFieldLine(head, [&](std::string_view line) {
    std::string_view v;
    if (!LineValue(line, "Content-Length", v)) return true;
    uint64_t n = 0;
    // Equal repeats are accepted: 5 and 5 give 5, while 5 and 6 are bad. In the bad case length
    // may still hold the first number, so look at the result before using it.
    if (!ParseDecimal64(v, n) || (result == eContentLengthOk && n != length)) {
      result = eContentLengthBad;
      return false;
    }
    length = n;
    result = eContentLengthOk;
    return true;
  });
  return result;
}

bool ParseContentRange(std::string_view value, ContentRange& range) {
  value = Trim(value, " \t");
  if (value.size() < 6 || strncasecmp(value.data(), "bytes", 5) != 0) return false;
  value = Trim(value.substr(5), " \t");
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view span = value.substr(0, slash);
  std::string_view total = value.substr(slash + 1);
  // Filled in a local copy, so range stays untouched on failure.
  ContentRange r;
  if (total == "*") {
    r.total_known = false;
  } else if (ParseDecimal64(total, r.total)) {
    r.total_known = true;
  } else {
    return false;
  }
  if (span == "*") {
    if (!r.total_known) return false;
    r.unsatisfied = true;
  } else {
    size_t dash = span.find('-');
    // The end is inclusive and so must lie below the total: "0-499/500" passes, "0-500/500" fails.
    // Equal start and end mean one byte.
    if (dash == std::string_view::npos || !ParseDecimal64(span.substr(0, dash), r.start) ||
        !ParseDecimal64(span.substr(dash + 1), r.end) || r.end < r.start ||
        (r.total_known && r.end >= r.total))
      return false;
  }
  range = r;
  return true;
}

}  // namespace av
}  // namespace halvik
