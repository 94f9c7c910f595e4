/*
 * Cuts fields, ranges, file names and multipart framing out of raw HTTP text, and builds the heads
 * of server responses. FindField does the searching for both QueryInfo forms, on which GetRange
 * and GetDispositionFileName rest, while GetHttpHeadInfo runs it directly on a received buffer.
 * The texts are handled with explicit lengths, since a buffer need not end with a zero byte. No
 * state is kept between calls; failure shows as a return of 0 or, from MakeSvrResHead, as an empty
 * head.
 */
#include "quendal/http_info_parser.h"

#include <string.h>

#include "quendal/numbers.h"

namespace halvik {
namespace av {

namespace {

inline unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The n bytes at a and b are equal without regard to ASCII case.
bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Position of the first occurrence of pat (m bytes, m > 0) in hay[from, n),
// or -1. Case matters when ignoreCase is false.
long long Find(const char* hay, size_t n, size_t from, const char* pat, size_t m, bool ignoreCase) {
  // The order of the two tests matters: n - from is unsigned and would wrap if from were beyond n.
  if (from > n || m > n - from) return -1;
  if (!ignoreCase) {
    const void* hit = memmem(hay + from, n - from, pat, m);
    return hit ? static_cast<const char*>(hit) - hay : -1;
  }
  for (size_t i = from; i + m <= n; ++i) {
    if (EqualNoCase(hay + i, pat, m)) return static_cast<long long>(i);
  }
  return -1;
}

long long Find(const char* hay, size_t n, size_t from, const char* pat, bool ignoreCase) {
  return Find(hay, n, from, pat, strlen(pat), ignoreCase);
}

// End of the first "\n<name>:" (with `spaced`, "\n<name> :") in the head, or
// -1. Only the positions of LF bytes can start a match.
long long FindFieldStart(const char* head, size_t n, const char* name, size_t m, bool spaced) {
  size_t tail = spaced ? 2 : 1;  // " :" or ":"
  const char* p = head;
  const char* end = head + n;
  // The shortest match is the LF, the name and the tail: "\nRange:" takes 7 bytes. Because an LF
  // must come first, the request or status line at the very start is not taken for a field.
  while (static_cast<size_t>(end - p) >= 1 + m + tail) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!lf || static_cast<size_t>(end - lf) < 1 + m + tail) return -1;
    // Reading after[0] and after[1] stays inside the head, because the test above made sure that 1
    // + m + tail bytes are left from the LF on.
    const char* after = lf + 1 + m;
    if (EqualNoCase(lf + 1, name, m) &&
        (spaced ? (after[0] == ' ' && after[1] == ':') : after[0] == ':'))
      return (after - head) + static_cast<long long>(tail);
    // Goes on right behind this LF and not behind the whole line, so the next LF is found even
    // when the line is empty.
    p = lf + 1;
  }
  return -1;
}

// The value of the first field `name` of the head: [begin, end) trimmed.
bool FindField(const char* head, size_t n, const char* name, size_t& begin, size_t& end) {
  if (!name || !head) return false;
  size_t m = strlen(name);
  long long start = FindFieldStart(head, n, name, m, false);
  // The form with a blank before the colon is tried only when the whole text has no plain one, so
  // a later "Name:" wins over an earlier "Name :".
  if (start < 0) start = FindFieldStart(head, n, name, m, true);
  if (start < 0) return false;
  size_t b = static_cast<size_t>(start);
  long long stop = Find(head, n, b, "\n", 1, false);
  // A value normally runs to its LF. Only when no LF follows does the first ';' end it, and with
  // neither the field counts as not found. A value of blanks alone is found, with begin equal to
  // end.
  if (stop < 0) stop = Find(head, n, b, ";", 1, false);
  if (stop < 0) return false;
  size_t e = static_cast<size_t>(stop);
  while (b < e && IsTrimmed(head[b])) ++b;
  while (e > b && IsTrimmed(head[e - 1])) --e;
  begin = b;
  end = e;
  return true;
}

// Reads n bytes of plain decimal digits (at least one) into out; false for
// anything else or a value above 2^64 - 1.
bool ParseDecimal(const char* text, size_t n, unsigned long long& out) {
  if (n == 0) return false;
  unsigned long long v = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') return false;
    unsigned long long d = c - '0';
    // Tests before multiplying, since v * 10 + d would wrap unnoticed. With v =
    // 1844674407370955161, a last digit 5 gives exactly 2^64 - 1 and passes; for 6 the limit drops
    // to 1844674407370955160 and the number is refused.
    if (v > (~0ULL - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// The text holds no zero byte, so the number parsers see all of it.
bool HasNoZero(const qd::strutf8& text) {
  return text.size() == 0 || memchr(text.data(), 0, text.size()) == nullptr;
}

// Each line of `extra` is non-empty and ends with CR LF; no other CR or LF.
bool AreHeaderLines(const qd::strutf8& extra) {
  const char* p = extra.data();
  size_t n = extra.size();
  size_t lineStart = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') return false;
    if (p[i] != '\r') continue;
    // Refuses a CR without its LF, and an empty line, which would end the head before the lines
    // written after it.
    if (i + 1 >= n || p[i + 1] != '\n' || i == lineStart) return false;
    ++i;
    lineStart = i + 1;
  }
  // True only when the last line was closed as well: "A: 1\r\n" has 6 bytes and leaves lineStart
  // at 6, while "A: 1" leaves it at 0. An empty text passes.
  return lineStart == n;
}

}  // namespace

// An empty value still returns 1, so callers that need text must test the size. When the field is
// missing or name is null, value keeps its old content.
unsigned char CHttpInfoParser::QueryInfo(const qd::strutf8& head, const char* name,
                                         qd::strutf8& value) {
  size_t begin = 0;
  size_t end = 0;
  if (!FindField(head.data(), head.size(), name, begin, end)) return 0;
  value.assign(head.data() + begin, static_cast<uint32_t>(end - begin));
  return 1;
}

unsigned char CHttpInfoParser::QueryInfo(const qd::strutf8& head, const char* name,
                                         unsigned int& value) {
  qd::strutf8 text;
  if (!QueryInfo(head, name, text)) return 0;
  unsigned char ok = qd_str2uint32(text.c_str(), &value);
  // The number parser is handed a C string and would see only "12" of a value such as "12", zero
  // byte, "x"; the second test turns such a value down.
  return ok && HasNoZero(text) ? 1 : 0;
}

unsigned char CHttpInfoParser::GetRange(const qd::strutf8& head, unsigned long long& start) {
  qd::strutf8 value;
  if (!QueryInfo(head, "Range", value)) return 0;
  int bytes = value.find("bytes=", 0, true);
  if (bytes < 0) return 0;
  // Skips the 6 characters of "bytes=". From "bytes=500-999" the number is "500"; what follows the
  // dash is not looked at, so a caller learns the first byte but not the last.
  int from = bytes + 6;
  int dash = value.find("-", from);
  if (dash < 0) return 0;
  qd::strutf8 number;
  number.assign(value.data() + from, static_cast<uint32_t>(dash - from));
  unsigned char ok = qd_str2uint64(number.c_str(), &start);
  return ok && HasNoZero(number) ? 1 : 0;
}

unsigned char CHttpInfoParser::GetDispositionFileName(const qd::strutf8& head, qd::strutf8& name) {
  qd::strutf8 value;
  if (!QueryInfo(head, "Content-Disposition", value)) return 0;
  int key = value.find("filename=\"", 0, true);
  if (key < 0) return 0;
  // Skips the 10 characters of the key with its opening quote. The name runs to the next quote and
  // is handed out undecoded, so %22 stays %22; filename="" gives an empty name and still returns
  // 1.
  int from = key + 10;
  int quote = value.find("\"", from);
  if (quote < 0) return 0;
  name.assign(value.data() + from, static_cast<uint32_t>(quote - from));
  return 1;
}

// For a plain message, headBegin and headLen are results. For a multipart one, headBegin is an
// input: the caller sets it to the offset where its head begins, and headLen is counted from there
// to the first data byte of the part.
unsigned char CHttpInfoParser::GetHttpHeadInfo(const char* data, unsigned int len,
                                               unsigned int& headBegin, unsigned int& headLen,
                                               unsigned long long& contentLen,
                                               qd::strutf8& boundary) {
  if (!data || len == 0) return 0;
  const size_t n = len;
  long long blank = Find(data, n, 0, "\r\n\r\n", false);
  if (blank < 0) return 0;
  const unsigned long long e = static_cast<unsigned long long>(blank);

  unsigned long long length = 0;
  size_t vb = 0;
  size_t ve = 0;
  // A missing field leaves the length at 0; one that is present but not a plain number fails the
  // call.
  if (FindField(data, n, "Content-Length", vb, ve) && !ParseDecimal(data + vb, ve - vb, length))
    return 0;
  // Stored before the multipart checks, so contentLen may have changed even when the call goes on
  // to return 0.
  contentLen = length;

  if (Find(data, n, 0, "multipart/form-data", true) < 0) {
    headBegin = 0;
    headLen = static_cast<unsigned int>(e + 4);
    return 1;
  }
  long long key = Find(data, n, 0, "boundary=", true);
  size_t from = 0;
  if (key >= 0) {
    from = static_cast<size_t>(key) + 9;
  } else {
    key = Find(data, n, 0, "boundary =", true);
    if (key < 0) return 0;
    from = static_cast<size_t>(key) + 10;
  }
  long long crlf = Find(data, n, from, "\r\n", false);
  if (crlf < 0) return 0;
  size_t stop = static_cast<size_t>(crlf);
  while (from < stop && IsTrimmed(data[from])) ++from;
  boundary.assign(data + from, static_cast<uint32_t>(stop - from));
  if (boundary.size() == 0) return 0;

  qd::strutf8 partLine("--");
  partLine.append(boundary);
  partLine.append("\r\n");
  // Starts behind the boundary parameter, so the search looks for the delimiter line that opens a
  // part and not at the declaration itself.
  long long part = Find(data, n, stop, partLine.data(), partLine.size(), false);
  if (part < 0) return 0;
  long long partBlank =
      Find(data, n, static_cast<size_t>(part) + partLine.size(), "\r\n\r\n", false);
  if (partBlank < 0) return 0;
  const unsigned long long p = static_cast<unsigned long long>(partBlank);
  // Both would wrap: the part's data cannot start before the body counted by
  // Content-Length, nor before the head the caller says it begins at.
  if (length < p - e || headBegin > p + 4) return 0;
  // The body starts at e + 4 and the part's data at p + 4, so p - e bytes of the body are already
  // used up. With e = 200, p = 350, a length of 1000 and headBegin 0, contentLen is 850 and
  // headLen 354. The 850 still include whatever follows the data, such as the closing boundary
  // line.
  contentLen = length - (p - e);
  headLen = static_cast<unsigned int>(p + 4 - headBegin);
  return 1;
}

// Both slash kinds separate, so "C:\a/b.txt" gives "b.txt", and a path without any is returned
// whole. A path ending in a separator gives an empty name but still returns 1; only an empty path
// returns 0.
unsigned char CHttpInfoParser::GetPureFileName(const qd::strutf16& path, qd::strutf16& name) {
  uint32_t n = path.size();
  if (n == 0) return 0;
  const char16_t* text = path.c_str();
  uint32_t start = n;
  while (start > 0 && text[start - 1] != u'/' && text[start - 1] != u'\\') --start;
  if (start == n) {
    name.clear();
  } else {
    name.assign(text + start, n - start);
  }
  return 1;
}

qd::strutf8 CHttpInfoParser::MakeSvrResHead(unsigned int code, const qd::strutf8& extra,
                                            unsigned long long total, unsigned char keepAlive,
                                            unsigned char gzip, long long rangeStart) {
  qd::strutf8 head;
  if (rangeStart < 0) return head;
  const unsigned long long start = static_cast<unsigned long long>(rangeStart);
  // Keeps total - 1 and total - start below from wrapping. A start of 0 is let through even with
  // total 0, so an empty body can be announced.
  if (start != 0 && start >= total) return head;
  if (extra.size() > 0 && !AreHeaderLines(extra)) return head;

  qd::strutf8 line;
  line.format("HTTP/1.1 %u %s \r\nServer: ZV/1.0.0 (Halvik) \r\n", code,
              code == 200 || code == 206 ? "OK" : "Error");
  head.append(line);
  if (gzip) head.append("Content-Encoding: gzip\r\n");
  // With total 1000 and start 200 this writes "bytes 200-999/1000" and a Content-Length of 800.
  // The status code is not derived from the start: the caller has to pass 206 itself.
  if (start != 0) {
    line.format("Content-Range: bytes %lld-%llu/%llu\r\n", rangeStart, total - 1, total);
    head.append(line);
  }
  line.format("Content-Length: %llu\r\n", total - start);
  head.append(line);
  if (extra.size() > 0) head.append(extra);
  head.append(keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  return head;
}

qd::strutf8 CHttpInfoParser::MakeSvrResHead(unsigned int code, unsigned long long total,
                                            unsigned char keepAlive, unsigned char gzip,
                                            long long rangeStart) {
  return MakeSvrResHead(code, qd::strutf8(), total, keepAlive, gzip, rangeStart);
}

}  // namespace av
}  // namespace halvik
