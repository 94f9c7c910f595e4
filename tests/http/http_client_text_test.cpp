// The HTTP client's wire texts: URL cracking, Location resolution, the
// caller's header lines, the request head, forms and response heads.
#include <gtest/gtest.h>

#include <string>

#include "http/http_disposition.h"
#include "http/http_form.h"
#include "http/http_request_head.h"
#include "http/http_response_head.h"
#include "http/http_url.h"

using namespace halvik::av;

namespace {

// Copies by length instead of stopping at the first NUL, so bytes behind a NUL inside the text
// would still show up in a comparison.
std::string S(const qd::strutf8& s) {
  return std::string(s.c_str(), s.size());
}

}  // namespace

// Runs each URL through CrackUrl and compares the parts only where the result is eCrackUrlOk. The
// empty host, zero port and empty path in the other rows are fillers that nothing reads. A port
// left out, or left empty after the colon, becomes 80 for http and 443 for https.
TEST(HttpClientUrl, CracksHttpUrlsAndRefusesTheRest) {
  struct Row {
    const char* url;
    eCrackUrlResult result;
    const char* host;
    // The range is checked before the value is narrowed to 16 bits: 65616 is 65536 + 80, so a
    // parser that just cut it down would accept it as port 80. 65535 is the highest port taken,
    // and 0 is refused.
    unsigned short port;
    const char* path;
  } rows[] = {
      {"http://h/a?b=1", eCrackUrlOk, "h", 80, "/a?b=1"},
      {"http://h:8080", eCrackUrlOk, "h", 8080, "/"},
      {"HTTP://h:08080/x", eCrackUrlOk, "h", 8080, "/x"},
      {"http://h:/x", eCrackUrlOk, "h", 80, "/x"},
      {"http://[::1]:81/x", eCrackUrlOk, "::1", 81, "/x"},
      {"http://[::1]/x", eCrackUrlOk, "::1", 80, "/x"},
      {"http://h:65535/", eCrackUrlOk, "h", 65535, "/"},
      {"h/x", eCrackUrlMalformed, "", 0, ""},
      {"http:///x", eCrackUrlMalformed, "", 0, ""},
      {"http://:80/x", eCrackUrlMalformed, "", 0, ""},
      {"http://h:65616/", eCrackUrlMalformed, "", 0, ""},
      {"http://h:0/", eCrackUrlMalformed, "", 0, ""},
      {"http://h:8a/", eCrackUrlMalformed, "", 0, ""},
      {"http://h:-1/", eCrackUrlMalformed, "", 0, ""},
      {"http://h]:80/", eCrackUrlMalformed, "", 0, ""},
      {"http://[::1]x/", eCrackUrlMalformed, "", 0, ""},
      {"http://[]/", eCrackUrlMalformed, "", 0, ""},
      {"http://::1/", eCrackUrlMalformed, "", 0, ""},
      {"https://h/x", eCrackUrlOk, "h", 443, "/x"},
      {"HTTPS://h:8443", eCrackUrlOk, "h", 8443, "/"},
      {"https://[::1]/x", eCrackUrlOk, "::1", 443, "/x"},
      {"https:///x", eCrackUrlMalformed, "", 0, ""},
      {"httpx://h/x", eCrackUrlNotHttp, "", 0, ""},
      {"ftp://h/x", eCrackUrlNotHttp, "", 0, ""},
      {"//h/x", eCrackUrlNotHttp, "", 0, ""},
      {"http://h/a b?c d#frag", eCrackUrlOk, "h", 80, "/a b?c d"},
      {"http://h?q#f", eCrackUrlOk, "h", 80, "/?q"},
      {"http://h#f", eCrackUrlOk, "h", 80, "/"},
      {"http://h x/", eCrackUrlBadByte, "", 0, ""},
      {"http://h/a\r\nX: y", eCrackUrlBadByte, "", 0, ""},
      {"http://h/\x7f", eCrackUrlBadByte, "", 0, ""},
      {" http://h/", eCrackUrlBadByte, "", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    CrackedUrl out;
    // A marker that a refused URL must leave in place: CrackUrl may write its output only when it
    // succeeds.
    out.host = "untouched";
    EXPECT_EQ(row.result, CrackUrl(row.url, out));
    if (row.result == eCrackUrlOk) {
      EXPECT_EQ(row.host, S(out.host));
      EXPECT_EQ(row.port, out.port);
      EXPECT_EQ(row.path, S(out.path));
      // The expected flag comes from the first six characters of the row's own text, "https:" or
      // "HTTPS:". A new row in mixed case, such as "Https:", would be expected as not TLS unless
      // it is added to this test.
      EXPECT_EQ(std::string(row.url).substr(0, 6) == "https:" ||
                    std::string(row.url).substr(0, 6) == "HTTPS:",
                out.tls);
    } else {
      EXPECT_EQ("untouched", S(out.host));
    }
  }
  // A NUL inside the text is refused too.
  CrackedUrl out;
  EXPECT_EQ(eCrackUrlBadByte, CrackUrl(qd::strutf8("http://h/\0x", 11), out));
}

// A relative Location is merged with the folder of the base path, and the base's query is dropped.
// For "/a/c?x" the folder is "/a/", so "../d" steps up once to "/d"; further steps up stay at the
// root. "//o/z" takes only the scheme from the base, and "?q=1" keeps the whole base path.
// Fragments are removed.
TEST(HttpClientUrl, ResolvesLocations) {
  struct Row {
    const char* base;
    const char* location;
    const char* expect;  // null: refused
  } rows[] = {
      {"http://h/a/c?x", "/b", "http://h/b"},
      {"http://h/a/c?x", "d", "http://h/a/d"},
      {"http://h/a/c?x", "./d", "http://h/a/d"},
      {"http://h/a/c?x", "../d", "http://h/d"},
      {"http://h/a/c?x", "../../../d", "http://h/d"},
      {"http://h/a/c?x", "?q=1", "http://h/a/c?q=1"},
      {"http://h/a/c?x", "http://o:81/z", "http://o:81/z"},
      {"http://h/a/c?x", "HTTPS://o/z", "HTTPS://o/z"},
      {"http://h/a/c?x", "//o/z", "http://o/z"},
      {"http://h:8080", "d", "http://h:8080/d"},
      {"http://h:8080?x", "/b", "http://h:8080/b"},
      {"http://h/a", "d e#f", "http://h/d e"},
      {"http://h/a", "http://o/z#top", "http://o/z"},
      {"http://h/a", "/d\rX", nullptr},
      {"http://h/a", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " + " + row.location);
    // Filled beforehand so that the refused rows, a Location that is empty or holds a CR, can show
    // that the output was left alone.
    qd::strutf8 out("untouched");
    bool ok = ResolveLocation(row.base, row.location, out);
    EXPECT_EQ(row.expect != nullptr, ok);
    EXPECT_EQ(row.expect ? row.expect : "untouched", S(out));
  }
}

// The set sorts accepted lines into three places: Extra for ordinary ones, Credentials for
// Authorization and Cookie, and Special for names looked up singly. The good lines go in first and
// the refused ones after them, so the exact texts compared at the end also prove that a refused
// line left nothing behind.
TEST(HttpClientHeaders, CheckedLinesAndSpecialNames) {
  HttpHeaderSet h;
  EXPECT_TRUE(h.Add(u"X-A", u" 1 "));
  EXPECT_TRUE(h.Add(u"User-Agent", u"x"));
  EXPECT_TRUE(h.AddRaw(u"  X-B:  two words  "));
  EXPECT_TRUE(h.Add(u"Authorization", u"Basic cWQ6cHc="));
  EXPECT_TRUE(h.AddRaw(u"Cookie: a=1"));
  // A CR or LF in a name or value would end the line early and start another header, so both are
  // refused, alone or as a pair. Names must also be free of blanks, colons, brackets and non-ASCII
  // letters, and neither part may be empty.
  struct Bad {
    const char16_t* name;
    const char16_t* value;
  } bad[] = {{u"", u"v"},        {u"X", u""},    {u"X\r\nY", u"v"}, {u"X", u"v\r\nY: z"},
             {u"X", u"v\nY"},    {u"X Y", u"v"}, {u"X:Y", u"v"},    {u"X(", u"v"},
             {u"X\u00e9", u"v"}, {u"X", u"v\rw"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(qd::strutf8(qd::strutf16(b.name)).c_str());
    EXPECT_FALSE(h.Add(b.name, b.value));
  }
  // The length of 3 carries the NUL into the string; without it the name would be just "X" and be
  // accepted.
  EXPECT_FALSE(h.Add(qd::strutf16(u"X\0Y", 3), u"v"));
  EXPECT_FALSE(h.Add(u"X", qd::strutf16(u"v\0w", 3)));
  EXPECT_FALSE(h.AddRaw(u"no colon here"));
  EXPECT_FALSE(h.AddRaw(u"X: a\r\nY: b"));
  EXPECT_FALSE(h.AddRaw(u": v"));
  // User-Agent is missing here because it is kept as a special name. Blanks around names and
  // values are trimmed, while the one inside "two words" stays.
  EXPECT_EQ("X-A:1\r\nX-B:two words\r\n", h.Extra());
  EXPECT_EQ("Authorization:Basic cWQ6cHc=\r\nCookie:a=1\r\n", h.Credentials());
  // The lookup ignores case. The assertion stops the test on null, since the next line
  // dereferences the result.
  ASSERT_NE(nullptr, h.Special("user-agent"));
  EXPECT_EQ("x", *h.Special("user-agent"));
}

// One set of parts is built twice, changed in between, so the second head shows what each change
// does. The expected texts fix the order of the lines as well as their content.
TEST(HttpClientHeaders, RequestHead) {
  HttpHeaderSet h;
  h.Add(u"X-A", u"1");
  h.Add(u"Cookie", u"c=1");
  RequestHeadParts p;
  p.method = "GET";
  p.path = "/a?b";
  p.host = "h";
  p.port = 80;
  p.headers = &h;
  // This is 5 times 2^30, more than 32 bits hold; cut to 32 bits, the Range line would say
  // 1073741824.
  p.range_from = 5368709120ull;
  // The Cookie added above is absent because credentials has not been switched on yet, and Host
  // carries no port because 80 is the default.
  EXPECT_EQ(
      "GET /a?b HTTP/1.1\r\nAccept: */*\r\nConnection:Keep-Alive\r\nX-A:1\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\nHost: h\r\n"
      "Pragma: no-cache\r\nRange: bytes=5368709120-\r\n\r\n",
      BuildRequestHead(p));
  // The parts hold a pointer to the header set, so this line reaches the next build without being
  // assigned again. A Host from the caller replaces the one from the URL.
  h.Add(u"Host", u"virtual");
  p.credentials = true;
  // An offset of zero means the whole resource, and the second head then has no Range line.
  p.range_from = 0;
  p.method = "POST";
  p.content_length = true;
  // 2^32 + 5: a 32-bit length would be written as 5.
  p.body_length = 4294967301ull;
  p.boundary = "abc123";
  EXPECT_EQ(
      "POST /a?b HTTP/1.1\r\nAccept: */*\r\nConnection:Keep-Alive\r\nX-A:1\r\nCookie:c=1\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\nHost: virtual\r\n"
      "Pragma: no-cache\r\nContent-Length: 4294967301\r\n"
      "Content-Type: multipart/form-data; boundary=abc123\r\n\r\n",
      BuildRequestHead(p));
  RequestHeadParts v6;
  v6.path = "/";
  v6.host = "::1";
  v6.port = 81;
  // The address is held without brackets, as CrackUrl returns it, and gets them back here. The
  // line breaks at both ends of the search text make it match a whole line, so a Host with a port
  // cannot pass for one without.
  EXPECT_NE(std::string::npos, BuildRequestHead(v6).find("\r\nHost: [::1]:81\r\n"));
  // https: 443 is the port a Host field leaves out, 80 one it names.
  v6.default_port = 443;
  v6.port = 443;
  EXPECT_NE(std::string::npos, BuildRequestHead(v6).find("\r\nHost: [::1]\r\n"));
  v6.port = 80;
  EXPECT_NE(std::string::npos, BuildRequestHead(v6).find("\r\nHost: [::1]:80\r\n"));
}

TEST(HttpClientHeaders, IfModifiedSinceAndMasking) {
  // The fields run year, month, day of week, day, hour, minute, second, millisecond. The third
  // value, 0, is therefore Sunday, and the 6 is the day of the month.
  SYSTEMTIME t = {1994, 11, 0, 6, 8, 49, 37, 0};
  EXPECT_EQ("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", IfModifiedSinceLine(t));
  t.wMonth = 13;
  EXPECT_EQ("", IfModifiedSinceLine(t));
  // The month is made valid again so that the day of week, which runs from 0 to 6, is the only
  // reason for the empty result.
  t.wMonth = 1;
  t.wDayOfWeek = 7;
  EXPECT_EQ("", IfModifiedSinceLine(t));
  // Names match in any case and stay as written; the whole value is replaced, attributes such as
  // Path included. Other lines pass unchanged.
  EXPECT_EQ(
      "GET / HTTP/1.1\r\nauthorization: ***\r\nX: 1\r\nCookie: ***\r\nSet-Cookie: ***\r\n\r\n",
      MaskSecrets("GET / HTTP/1.1\r\nauthorization: Basic eA==\r\nX: 1\r\nCookie: a=b\r\n"
                  "Set-Cookie: sid=1; Path=/\r\n\r\n"));
}

TEST(HttpClientForm, FieldsFilePartsAndClosingLine) {
  HttpForm f;
  f.AddField("a", "1");
  f.AddField("b", "2");
  // The test fixes only the boundary's length, so the expected texts are put together from the one
  // the form reports.
  std::string b = f.Boundary();
  ASSERT_EQ(6u, b.size());
  EXPECT_EQ("--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n",
            f.Text());
  std::string name = "x\"y\r\n.txt";
  // A quote would end the quoted name and a CR or LF the header line, so they are written as %22,
  // %0D and %0A, in the field name and the file name alike.
  f.AddFilePart("up\"load", &name);
  EXPECT_NE(std::string::npos,
            f.Text().find("name=\"up%22load\"; filename=\"x%22y%0D%0A.txt\"\r\nContent-Type: "
                          "application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n"));
  EXPECT_EQ("\r\n--" + b + "--\r\n\r\n", f.ClosingLine());
  // Ten characters surround the boundary, four before it and six behind, so the closing line's
  // length follows from the boundary's: 6 + 10 = 16 here.
  EXPECT_EQ(b.size() + HttpForm::kClosingExtra, f.ClosingLine().size());
  f.Clear();
  EXPECT_TRUE(f.Empty());
  EXPECT_TRUE(f.Boundary().empty());
}

// Accepted is HTTP/1 with a numeric minor version, one blank and exactly three digits; the reason
// text may be missing. For refused rows the code is not compared.
TEST(HttpClientResponseHead, StatusLines) {
  struct Row {
    const char* head;
    bool ok;
    unsigned int code;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true, 200}, {"HTTP/1.1 200\r\n\r\n", true, 200},
      {"http/1.0 404 No\r\n\r\n", true, 404}, {"HTTP/1.1 100 Continue\r\n\r\n", true, 100},
      {"HTXP/1.1 200 OK\r\n\r\n", false, 0},  {"HTTP/2.0 200 OK\r\n\r\n", false, 0},
      {"HTTP/1.1 20 OK\r\n\r\n", false, 0},   {"HTTP/1.1 2000 OK\r\n\r\n", false, 0},
      {"HTTP/1.1  200 OK\r\n\r\n", false, 0}, {"xHTTP/1.1 200 OK\r\n\r\n", false, 0},
      {"HTTP/1.x 200 OK\r\n\r\n", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    unsigned int code = 0;
    EXPECT_EQ(row.ok, ParseStatusLine(row.head, code));
    if (row.ok) {
      EXPECT_EQ(row.code, code);
    }
  }
}

TEST(HttpClientResponseHead, FieldsLengthsAndRanges) {
  std::string head =
      "HTTP/1.1 206 P\r\nContent-Length :  123\r\nX-Empty:\r\nX-Two: 1\r\nx-two: 2\r\n"
      "Content-Range: bytes 100-222/1000\r\n\r\n";
  std::string v;
  EXPECT_TRUE(FindField(head, "content-length", v, true));
  EXPECT_EQ("123", v);
  // A field that is present but empty counts as not found.
  EXPECT_FALSE(FindField(head, "X-Empty", v, true));
  EXPECT_TRUE(FindField(head, "X-TWO", v, true));
  // Of two fields with the same name, in whatever case, the first one is returned.
  EXPECT_EQ("1", v);
  EXPECT_FALSE(FindField(head, "HTTP/1.1 206 P", v, true));
  uint64_t n = 0;
  EXPECT_EQ(eContentLengthOk, ReadContentLength(head, n));
  EXPECT_EQ(123u, n);

  // Repeated lengths are fine as long as they agree; with 2 and 3 the end of the body would be
  // unclear. Only digits count, so signs, hex and lists are bad, and so is a number beyond 64
  // bits. A field with an empty value is bad, not absent.
  struct Row {
    const char* fields;
    eContentLength result;
    uint64_t length;
  } rows[] = {
      {"Content-Length: 5368709120\r\n", eContentLengthOk, 5368709120ull},
      {"Content-Length: 4294967301\r\n", eContentLengthOk, 4294967301ull},
      {"Content-Length: 2\r\ncontent-length: 2\r\n", eContentLengthOk, 2},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", eContentLengthBad, 0},
      {"Content-Length: 2x\r\n", eContentLengthBad, 0},
      {"Content-Length: +2\r\n", eContentLengthBad, 0},
      {"Content-Length: 0x10\r\n", eContentLengthBad, 0},
      {"Content-Length: 2, 2\r\n", eContentLengthBad, 0},
      {"Content-Length: \r\n", eContentLengthBad, 0},
      {"Content-Length: 99999999999999999999\r\n", eContentLengthBad, 0},
      {"X: 1\r\n", eContentLengthNone, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields);
    uint64_t len = 0;
    EXPECT_EQ(row.result,
              ReadContentLength(std::string("HTTP/1.1 200 OK\r\n") + row.fields + "\r\n", len));
    if (row.result == eContentLengthOk) {
      EXPECT_EQ(row.length, len);
    }
  }

  ContentRange r;
  // Both ends are inclusive, so the last byte of a resource is its total less one, as here. This
  // range covers 4091 bytes.
  EXPECT_TRUE(ParseContentRange("bytes 4294967301-4294971391/4294971392", r));
  EXPECT_EQ(4294967301ull, r.start);
  EXPECT_EQ(4294971391ull, r.end);
  EXPECT_TRUE(r.total_known);
  EXPECT_TRUE(ParseContentRange("bytes 10-19/*", r));
  // The previous call set this flag in the same object, so each parse has to reset it.
  EXPECT_FALSE(r.total_known);
  EXPECT_TRUE(ParseContentRange("bytes */1000", r));
  EXPECT_TRUE(r.unsatisfied);
  EXPECT_EQ(1000u, r.total);
  // "0-20/20" fails because the last byte of 20 has the number 19.
  for (const char* bad : {"bytes 10-5/20", "bytes 0-20/20", "items 0-1/2", "bytes */*", "bytes 1-2",
                          "bytes -2/3", "bytes 1-/3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseContentRange(bad, r));
  }
}

// The extended filename* value is preferred and converted to UTF-8; if it cannot be decoded, the
// plain one is used. The check for separators, dot names and control characters applies to the
// decoded name, so %2F is caught like a slash.
TEST(HttpClientDisposition, OfferedFileNames) {
  struct Row {
    const char* value;
    eDispositionName result;
    const char* name;
  } rows[] = {
      {"attachment; filename=\"a.txt\"", eDispositionNameOk, "a.txt"},
      {"attachment; filename=a.txt", eDispositionNameOk, "a.txt"},
      {"attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf", eDispositionNameOk,
       "report.pdf"},
      {"attachment; filename=\"report.pdf\"; size=10", eDispositionNameOk, "report.pdf"},
      {"attachment; FileName=\"a;b \\\"q\\\".txt\"", eDispositionNameOk, "a;b \"q\".txt"},
      {"inline; filename*=utf-8'en'%E2%82%AC%20rates.txt", eDispositionNameOk,
       "\xe2\x82\xac rates.txt"},
      {"inline; filename*=iso-8859-1''caf%E9.txt", eDispositionNameOk, "caf\xc3\xa9.txt"},
      // An extended value that does not decode leaves the plain one.
      {"attachment; filename*=UTF-8''bad%zz; filename=\"ok.txt\"", eDispositionNameOk, "ok.txt"},
      {"attachment; filename*=KOI8-R''x.txt; filename=\"ok.txt\"", eDispositionNameOk, "ok.txt"},
      {"attachment", eDispositionNameNone, ""},
      {"attachment; filename=", eDispositionNameNone, ""},
      {"attachment; filename=\"unclosed", eDispositionNameNone, ""},
      {"attachment; filename=\"\"", eDispositionNameNone, ""},
      {"attachment; filename=\"../etc/passwd\"", eDispositionNameUnsafe, ""},
      {"attachment; filename=\"..\"", eDispositionNameUnsafe, ""},
      {"attachment; filename=\"a\\\\b.txt\"", eDispositionNameUnsafe, ""},
      {"attachment; filename*=UTF-8''%2Fetc%2Fpasswd", eDispositionNameUnsafe, ""},
      {"attachment; filename*=UTF-8''a%0Ab", eDispositionNameUnsafe, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // Unlike CrackUrl, this function must empty its output when it offers no name, so the old text
    // may not survive.
    std::string name = "stale";
    EXPECT_EQ(row.result, DispositionFileName(row.value, name));
    EXPECT_EQ(row.name, name);
  }
}

// Existing percent signs are left alone, so "%20" does not turn into "%2520". Blanks, quotes and
// the other characters not allowed in a target are encoded byte by byte.
TEST(HttpClientUrl, RequestTargetsArePercentEncoded) {
  struct Row {
    const char* target;
    bool keep_high;
    const char* sent;
  } rows[] = {
      {"/a b?c=d e", false, "/a%20b?c=d%20e"},
      {"/\xe4\xb8\xad.txt", false, "/%E4%B8%AD.txt"},
      {"/\xe4\xb8\xad.txt", true, "/\xe4\xb8\xad.txt"},
      {"/q?a=\"<x>\"&b={|}^`\\", false, "/q?a=%22%3Cx%3E%22&b=%7B%7C%7D%5E%60%5C"},
      {"/already%20encoded/~!$&'()*+,;=:@", false, "/already%20encoded/~!$&'()*+,;=:@"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(row.sent, EncodeRequestTarget(row.target, row.keep_high));
  }
}
