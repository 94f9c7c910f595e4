// Head functions: field lookup, ranges, file names, the multipart layout of a
// received request and the server response head.
#include "quendal/http_info_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

using halvik::av::CHttpInfoParser;
namespace qd = halvik::av::qd;

namespace {

// The size is passed along, so NUL bytes inside a head stay part of it.
qd::strutf8 U8(const std::string& s) {
  return qd::strutf8(s.data(), static_cast<uint32_t>(s.size()));
}

// Built from pointer and size for the same reason: a value with a NUL in it is compared whole.
std::string Str(const qd::strutf8& s) {
  return std::string(s.c_str(), s.size());
}

// A copy of `text` that ends exactly where a heap block ends, so that
// AddressSanitizer reports any read past it.
struct ExactBlock {
  // No terminating zero is copied, so code that relies on one also runs past the block.
  explicit ExactBlock(const std::string& text)
      : data(new char[text.size()]), len(static_cast<unsigned>(text.size())) {
    memcpy(data.get(), text.data(), text.size());
  }
  std::unique_ptr<char[]> data;
  unsigned len;
};

}  // namespace

TEST(HttpInfoParser, QueryInfoTable) {
  struct Row {
    const char* name;
    std::string head;
    const char* field;
    bool ok;
    std::string value;
  };
  // The rows fix these rules: the first line is never searched; a value runs to its LF, or without
  // an LF to a ';', and with neither the lookup fails. "name:" is looked for in the whole head
  // before "name :", so in "A : 1", "A: 2" the later line wins. Blanks around the value are
  // dropped.
  const Row rows[] = {
      {"blank before the colon", "GET / HTTP/1.1\r\nContent-Length :  123\r\n\r\n",
       "content-length", true, "123"},
      {"not on the first line", "Host: h\r\nA: b\r\n\r\n", "Host", false, ""},
      {"last line, ';' ends it", "GET / HTTP/1.1\r\nA: b; c", "A", true, "b"},
      {"last line without LF or ';'", "GET / HTTP/1.1\r\nA: b", "A", false, ""},
      {"parameters stay before an LF", "X\r\nA: b; c\r\n", "A", true, "b; c"},
      {"first occurrence", "X\r\nA: 1\r\nA: 2\r\n", "A", true, "1"},
      {"name: before name :", "X\r\nA : 1\r\nA: 2\r\n", "A", true, "2"},
      {"any case", "X\r\nCONTENT-type: \ttext/html \r\n", "Content-Type", true, "text/html"},
      {"empty value", "X\r\nA:\r\n", "A", true, ""},
      {"longer name", "X\r\nContent-Length2: 5\r\n", "Content-Length", false, ""},
      {"empty head", "", "A", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The preset text tells a field that was found empty, which clears it, from one that was not
    // found, which leaves it as it was.
    qd::strutf8 value("untouched");
    EXPECT_EQ(r.ok, CHttpInfoParser::QueryInfo(U8(r.head), r.field, value) == 1);
    EXPECT_EQ(r.ok ? r.value : std::string("untouched"), Str(value));
  }
  qd::strutf8 value;
  // A null field name counts as not found.
  EXPECT_EQ(0, CHttpInfoParser::QueryInfo(U8("X\r\nA: 1\r\n"), nullptr, value));
}

TEST(HttpInfoParser, QueryInfoNumber) {
  struct Row {
    std::string text;
    bool ok;
    unsigned value;
  };
  // The whole value has to be a number that fits into 32 bits; a 0x prefix is accepted here. In
  // the last row the literal is split because "\03" would be read as one octal escape, and the
  // length 4 keeps the NUL: a parser that stops there would wrongly accept 12.
  const Row rows[] = {
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},
      {"0", true, 0},
      {"12abc", false, 0},
      {"0x10", true, 16},
      {"", false, 0},
      {std::string("12\0"
                   "3",
                   4),
       false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    unsigned value = 1;
    bool ok =
        CHttpInfoParser::QueryInfo(U8("HTTP/1.1 200 OK\r\nN: " + r.text + "\r\n"), "N", value) == 1;
    EXPECT_EQ(r.ok, ok);
    if (r.ok) {
      EXPECT_EQ(r.value, value);
    }
  }
  unsigned value = 7;
  // A missing field gives the same result as a malformed number, so a caller cannot tell the two
  // apart by the return value.
  EXPECT_EQ(0, CHttpInfoParser::QueryInfo(U8("X\r\nM: 1\r\n"), "N", value));
}

TEST(HttpInfoParser, GetRange) {
  struct Row {
    std::string line;
    bool ok;
    unsigned long long start;
  };
  // Just the start of the range is returned, but the '-' behind it is required, so "bytes=5"
  // fails. "bytes=-500" asks for the last 500 bytes and has no start to return. 2^64 - 1 is the
  // largest start; one more is refused instead of wrapping to 0. "X-Range" shows that the name has
  // to begin its line.
  const Row rows[] = {
      {"Range: bytes=500-999", true, 500},
      {"Range: bytes=100-", true, 100},
      {"range: BYTES=7-8", true, 7},
      {"Range: bytes=18446744073709551615-", true, 18446744073709551615ull},
      {"Range: bytes=18446744073709551616-", false, 0},
      {"Range: bytes=-500", false, 0},
      {"Range: bytes=5", false, 0},
      {"Range: items=1-2", false, 0},
      {"X-Range: bytes=1-", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    unsigned long long start = 1;
    EXPECT_EQ(r.ok, CHttpInfoParser::GetRange(U8("GET / HTTP/1.1\r\n" + r.line + "\r\n\r\n"),
                                              start) == 1);
    if (r.ok) {
      EXPECT_EQ(r.start, start);
    }
  }
}

TEST(HttpInfoParser, GetDispositionFileName) {
  struct Row {
    std::string value;
    bool ok;
    std::string name;
  };
  // The name counts only between two quotes, so a bare or unclosed one fails. An empty pair of
  // quotes succeeds with an empty name, which callers have to expect.
  const Row rows[] = {
      {"attachment; filename=\"a b.txt\"", true, "a b.txt"},
      {"attachment; FILENAME=\"X.bin\"; size=3", true, "X.bin"},
      {"attachment; filename=\"\"", true, ""},
      {"attachment; filename=a.txt", false, ""},
      {"attachment; filename=\"open", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    qd::strutf8 name;
    EXPECT_EQ(r.ok, CHttpInfoParser::GetDispositionFileName(
                        U8("HTTP/1.1 200 OK\r\nContent-Disposition: " + r.value + "\r\n\r\n"),
                        name) == 1);
    if (r.ok) {
      EXPECT_EQ(r.name, Str(name));
    }
  }
  qd::strutf8 name;
  EXPECT_EQ(0, CHttpInfoParser::GetDispositionFileName(U8("HTTP/1.1 200 OK\r\n\r\n"), name));
}

TEST(HttpInfoParser, GetPureFileName) {
  struct Row {
    const char16_t* path;
    bool ok;
    const char16_t* name;
  };
  // The name starts behind the last separator of either kind: in "a\b/c" that is the slash. A path
  // that ends in a separator succeeds with an empty name, while an empty path fails.
  const Row rows[] = {
      {u"C:\\d\\f.txt", true, u"f.txt"}, {u"d/f.txt", true, u"f.txt"}, {u"d/", true, u""},
      {u"f.txt", true, u"f.txt"},        {u"a\\b/c", true, u"c"},      {u"", false, u""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(qd::strutf8(r.path).c_str()));
    // The old content has to be replaced even where the new name is empty, as for "d/".
    qd::strutf16 name(u"old");
    EXPECT_EQ(r.ok, CHttpInfoParser::GetPureFileName(qd::strutf16(r.path), name) == 1);
    if (r.ok) {
      EXPECT_EQ(std::string(qd::strutf8(r.name).c_str()), qd::strutf8(name).c_str());
    }
  }
}

// The heads are compared whole because order, spacing and the blank before the CR LF of the first
// two lines are part of the result. The arguments after the total are keep-alive, gzip and the
// start offset.
TEST(HttpInfoParser, MakeSvrResHeadByteForByte) {
  const std::string status206 = "HTTP/1.1 206 OK \r\nServer: ZV/1.0.0 (Halvik) \r\n";
  // With a total of 1000 and a start of 100 the last byte is 999 and the length 1000 - 100 = 900.
  EXPECT_EQ(status206 +
                "Content-Range: bytes 100-999/1000\r\nContent-Length: 900\r\n"
                "Connection: keep-alive\r\n\r\n",
            Str(CHttpInfoParser::MakeSvrResHead(206, 1000, 1, 0, 100)));
  // Start 0 with total 0 is allowed, although a start equal to the total is otherwise refused.
  EXPECT_EQ(
      "HTTP/1.1 404 Error \r\nServer: ZV/1.0.0 (Halvik) \r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      Str(CHttpInfoParser::MakeSvrResHead(404, 0, 0, 0, 0)));
  // This overload puts the caller's lines between Content-Length and Connection, unchanged.
  EXPECT_EQ(
      "HTTP/1.1 200 OK \r\nServer: ZV/1.0.0 (Halvik) \r\nContent-Encoding: gzip\r\n"
      "Content-Length: 5\r\nX-A: 1\r\nX-B: 2\r\nConnection: close\r\n\r\n",
      Str(CHttpInfoParser::MakeSvrResHead(200, U8("X-A: 1\r\nX-B: 2\r\n"), 5, 0, 1, 0)));
  // Start 2^32 and total 2^33 leave 2^32 bytes; offsets or lengths cut to 32 bits would show up as
  // 0 here.
  EXPECT_EQ(status206 +
                "Content-Range: bytes 4294967296-8589934591/8589934592\r\n"
                "Content-Length: 4294967296\r\nConnection: close\r\n\r\n",
            Str(CHttpInfoParser::MakeSvrResHead(206, 8589934592ull, 0, 0, 4294967296ll)));
}

TEST(HttpInfoParser, MakeSvrResHeadRefusals) {
  struct Row {
    const char* name;
    std::string extra;
    unsigned long long total;
    long long start;
  };
  // The start has to lie below the total. Extra text has to consist of whole lines ending in CR
  // LF: a blank line would end the head early and turn the rest into body, and a bare CR or LF
  // could be read as a line end by the receiver.
  const Row rows[] = {
      {"negative start", "", 1000, -1},
      {"start at the total", "", 1000, 1000},
      {"start beyond the total", "", 1000, 1001},
      {"start beyond an empty body", "", 0, 5},
      {"extra line without CR LF", "X-A: 1", 10, 0},
      {"extra with a blank line", "X-A: 1\r\n\r\nbody", 10, 0},
      {"extra with a bare LF", "X-A: 1\nX-B: 2\r\n", 10, 0},
      {"extra with a bare CR", "X-A: 1\rX-B: 2\r\n", 10, 0},
      {"extra starting with CR LF", "\r\nX-A: 1\r\n", 10, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty string is the sign of refusal; no partial head comes back.
    EXPECT_EQ(0u, CHttpInfoParser::MakeSvrResHead(200, U8(r.extra), r.total, 1, 0, r.start).size());
  }
}

TEST(HttpInfoParser, GetHttpHeadInfoPlain) {
  const std::string head = "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  ExactBlock b(head + "0123456789");
  // For a plain request begin is a pure output: the 99 is replaced by 0. The multipart case below
  // reads it as an input instead.
  unsigned begin = 99, headLen = 0;
  unsigned long long contentLen = 0;
  qd::strutf8 boundary;
  ASSERT_EQ(1, CHttpInfoParser::GetHttpHeadInfo(b.data.get(), b.len, begin, headLen, contentLen,
                                                boundary));
  EXPECT_EQ(0u, begin);
  // The head length includes the blank line, so it is also the offset of the body.
  EXPECT_EQ(head.size(), headLen);
  EXPECT_EQ(10u, contentLen);

  // NUL bytes in the head are text like any other; no Content-Length is 0.
  ExactBlock nul(std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26));
  // Preset, so that the 0 below shows that the call resets it when the field is missing.
  contentLen = 5;
  ASSERT_EQ(1, CHttpInfoParser::GetHttpHeadInfo(nul.data.get(), nul.len, begin, headLen, contentLen,
                                                boundary));
  EXPECT_EQ(26u, headLen);
  EXPECT_EQ(0u, contentLen);
}

TEST(HttpInfoParser, GetHttpHeadInfoRefusals) {
  struct Row {
    const char* name;
    std::string text;
  };
  // Content-Length takes decimal digits and nothing else, stricter than the QueryInfo number
  // above, which accepts 0x10. 2^64 in the last row is one more than 64 bits hold.
  const Row rows[] = {
      {"no blank line", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"Content-Length with letters", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n"},
      {"Content-Length in hex", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n"},
      {"Content-Length signed", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n"},
      {"Content-Length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"Content-Length above 64 bits",
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExactBlock b(r.text);
    // The odd presets show that a refusal leaves begin and headLen untouched. The content length
    // is not checked, so callers should not count on its value after a failure.
    unsigned begin = 3, headLen = 4;
    unsigned long long contentLen = 5;
    qd::strutf8 boundary;
    EXPECT_EQ(0, CHttpInfoParser::GetHttpHeadInfo(b.data.get(), b.len, begin, headLen, contentLen,
                                                  boundary));
    EXPECT_EQ(3u, begin);
    EXPECT_EQ(4u, headLen);
  }
  unsigned begin = 0, headLen = 0;
  unsigned long long contentLen = 0;
  qd::strutf8 boundary;
  EXPECT_EQ(0, CHttpInfoParser::GetHttpHeadInfo(nullptr, 10, begin, headLen, contentLen, boundary));
  EXPECT_EQ(0,
            CHttpInfoParser::GetHttpHeadInfo("\r\n\r\n", 0, begin, headLen, contentLen, boundary));
}

TEST(HttpInfoParser, GetHttpHeadInfoMultipart) {
  // The head of the first part ends with a blank line of its own. In a multipart request the
  // reported head reaches up to there, so that what follows is file data.
  const std::string part = "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n";
  auto request = [&](const std::string& typeLine, const std::string& length,
                     const std::string& body) {
    return "POST /up HTTP/1.1\r\nHost: h\r\n" + typeLine + "\r\nContent-Length: " + length +
           "\r\n\r\n" + body;
  };
  const std::string type = "Content-Type: multipart/form-data; boundary=XyZ";
  const std::string body = "--XyZ\r\n" + part + "DATA\r\n--XyZ--\r\n";
  struct Row {
    const char* name;
    std::string text;
    unsigned beginIn;
    bool ok;
    std::string boundary;
  };
  // Length 200 is more than the bodies hold: the call works on the first piece received. The part
  // line and part head take 65 bytes of the body, so a Content-Length of 5 cannot be right and is
  // refused. Several failing rows still return "XyZ", because the boundary is read before the
  // later checks fail.
  const Row rows[] = {
      {"boundary=", request(type, "200", body), 0, true, "XyZ"},
      {"boundary =", request("Content-Type: Multipart/Form-Data; boundary =  XyZ", "200", body), 0,
       true, "XyZ"},
      {"head begin passed in", request(type, "200", body), 10, true, "XyZ"},
      {"empty boundary", request("Content-Type: multipart/form-data; boundary=", "200", body), 0,
       false, ""},
      {"missing boundary", request("Content-Type: multipart/form-data", "200", body), 0, false, ""},
      {"no part line", request(type, "200", "--Other\r\n" + part), 0, false, "XyZ"},
      {"part head not ended", request(type, "200", "--XyZ\r\nContent-Disposition: x\r\n"), 0, false,
       "XyZ"},
      {"Content-Length below the part head", request(type, "5", body), 0, false, "XyZ"},
      {"head begin beyond the part head", request(type, "200", body), 100000, false, "XyZ"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExactBlock b(r.text);
    unsigned begin = r.beginIn, headLen = 0;
    unsigned long long contentLen = 0;
    qd::strutf8 boundary;
    bool ok = CHttpInfoParser::GetHttpHeadInfo(b.data.get(), b.len, begin, headLen, contentLen,
                                               boundary) == 1;
    EXPECT_EQ(r.ok, ok);
    EXPECT_EQ(r.boundary, Str(boundary));
    if (!ok) continue;
    // e is the blank line that ends the request head, p the one that ends the part head.
    const size_t e = r.text.find("\r\n\r\n");
    const size_t p = r.text.find("\r\n\r\n", e + 4);
    EXPECT_EQ(r.beginIn, begin);
    // The head length counts from the begin passed in, so 10 makes it 10 shorter. A begin beyond
    // the end would make this unsigned difference wrap, hence the refusal of 100000.
    EXPECT_EQ(p + 4 - r.beginIn, headLen);
    // The body starts at e + 4 and the part head ends at p + 4, so p - e = 65 bytes of the body
    // belong to the head and 200 - 65 = 135 remain. They include the closing boundary line.
    EXPECT_EQ(200 - (p - e), contentLen);
    EXPECT_EQ("DATA", r.text.substr(p + 4, 4));
  }
}
