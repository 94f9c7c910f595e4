// BI codecs: hex, hash text, hash and GUID names, conversions, numbers.
#include "quendal/bi_codec.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

using namespace halvik::av;

namespace {

// Checks the BI codecs with fixed inputs and exact expected results: hexadecimal, 23-character
// hash text, GUID and hash file names, character sets and decimal numbers. The helpers turn
// tag_bi_* values into standard strings and vectors so that gtest can compare and print them. Most
// cases go both ways, encoding a value and decoding it again. Outputs are often reused or filled
// beforehand, so a check on a refused call also depends on what the earlier lines left there.
std::string Str(const tag_bi_str& s) {
  return s.m_pData ? std::string(s.m_pData, size_t(s.m_nLen)) : "<null>";
}

std::string Narrow(const tag_bi_stru16& w) {
  return Str(tag_bi_str(w));
}

std::vector<unsigned char> Bytes(const tag_bi_buf& b) {
  return b.m_pData ? std::vector<unsigned char>(b.m_pData, b.m_pData + b.m_nLen)
                   : std::vector<unsigned char>();
}

// Pads with zeros to the 16 bytes of an identifier, so {1} becomes 01 and fifteen 00 bytes.
// Callers use the result after the vector is gone, so this relies on tag_bi_buf holding its own
// copy.
tag_bi_buf Id(std::vector<unsigned char> bytes) {
  bytes.resize(16, 0);
  return tag_bi_buf(bytes.data(), 16);
}

}  // namespace

TEST(BiCodec, HexEncodeAndDecode) {
  const unsigned char in[] = {0x01, 0xAB};
  tag_bi_stru16 out(u"keep", 4);
  // No input bytes counts as success but leaves the output as it was.
  EXPECT_EQ(1, bi_encode16(in, 0, out));
  EXPECT_EQ("keep", Narrow(out));
  ASSERT_EQ(1, bi_encode16(in, 2, out));
  EXPECT_EQ("01AB", Narrow(out));

  struct Row {
    const char* text;
    int ok;
    std::vector<unsigned char> bytes;
  } rows[] = {{"01ab", 1, {0x01, 0xAB}},
              {"01AB", 1, {0x01, 0xAB}},
              {"fF00", 1, {0xFF, 0x00}},
              {"0g", 0, {}},
              {"123", 0, {}},
              {"", 0, {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Holds one known byte before the call, so a refused row can show that nothing was written.
    tag_bi_buf b(in, 1);
    EXPECT_EQ(r.ok, bi_decode16(tag_bi_str(r.text), b));
    if (r.ok) {
      EXPECT_EQ(r.bytes, Bytes(b));
    } else {
      EXPECT_EQ(std::vector<unsigned char>{0x01}, Bytes(b));  // unchanged
    }
  }
}

TEST(BiCodec, HashTextOfIdentifiers) {
  // The text is a base 48 number with its lowest digit first: 47 is the last digit, "_", and 48
  // carries over to "01". 48^23 is just above 2^128, so 23 digits hold any identifier.
  struct Row {
    const char* name;
    std::vector<unsigned char> id;
    // Left empty where only the length and the way back are checked.
    std::string text;
  } rows[] = {
      {"zero", {}, std::string(23, '0')},
      {"one", {1}, "1" + std::string(22, '0')},
      {"48", {48}, "01" + std::string(21, '0')},
      {"47", {47}, "_" + std::string(22, '0')},
      {"max", std::vector<unsigned char>(16, 0xFF), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    tag_bi_str text;
    ASSERT_EQ(1, bi_encodehash(Id(r.id), text));
    EXPECT_EQ(23, text.m_nLen);
    if (!r.text.empty()) {
      EXPECT_EQ(r.text, Str(text));
    }
    // Decoding gives the identifier back, also from lower case.
    std::string lower = Str(text);
    // tolower is undefined for negative values, so the character goes through unsigned char first.
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    for (const std::string& t : {Str(text), lower}) {
      tag_bi_stru16 w(t.c_str(), 0xFFFFFFFFu);
      tag_bi_buf back;
      ASSERT_EQ(1, bi_decodehash(w, back)) << t;
      EXPECT_EQ(Bytes(Id(r.id)), Bytes(back));
    }
  }
  tag_bi_str text;
  EXPECT_EQ(0, bi_encodehash(tag_bi_buf(reinterpret_cast<const unsigned char*>("short"), 5), text));
}

TEST(BiCodec, HashDecodeRefusesBadInput) {
  const char* rows[] = {"0000000000000000000000",    // 22
                        "000000000000000000000000",  // 24
                        "0000000000000000000000#",   // outside the alphabet
                        "00000000000000000000 00"};
  for (const char* t : rows) {
    SCOPED_TRACE(t);
    tag_bi_buf out;
    EXPECT_EQ(0, bi_decodehash(tag_bi_stru16(t, 0xFFFFFFFFu), out));
    EXPECT_EQ(nullptr, out.m_pData);
  }
  // A unit 0 inside the text is not a digit.
  char16_t withNul[23] = {0};
  // Starts at 1 to leave the 0 in front. The length is given as 23, so the refusal can't come from
  // a wrong length.
  for (int i = 1; i < 23; ++i) withNul[i] = u'0';
  tag_bi_buf out;
  EXPECT_EQ(0, bi_decodehash(tag_bi_stru16(withNul, 23u), out));
}

TEST(BiCodec, GuidNamesAndHashNames) {
  const std::string hex = "0123456789ABCDEF0123456789ABCDEF";
  const std::string dashed = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  tag_bi_str plain((hex + ".jpg").c_str()), hash;
  ASSERT_EQ(1, bi_guidname2hashname(plain, hash));
  // 23 hash characters and the 4 of ".jpg", which is carried over as it stands.
  EXPECT_EQ(27, hash.m_nLen);
  EXPECT_EQ(".jpg", Str(hash).substr(23));
  tag_bi_str lowerPlain((std::string("0123456789abcdef0123456789abcdef") + ".jpg").c_str()), hash2;
  bi_guidname2hashname(lowerPlain, hash2);
  EXPECT_EQ(Str(hash), Str(hash2));
  tag_bi_str braces((dashed + ".jpg").c_str()), hash3;
  // 32 digits, 4 dashes, 2 braces and the extension make 42.
  ASSERT_EQ(42, braces.m_nLen);
  bi_guidname2hashname(braces, hash3);
  EXPECT_EQ(Str(hash), Str(hash3));

  tag_bi_str guid;
  ASSERT_EQ(1, bi_hashname2guidname(tag_bi_stru16(hash.m_pData, 0xFFFFFFFFu), guid));
  EXPECT_EQ(hex + ".jpg", Str(guid));

  // Names not of the GUID form are copied.
  for (const char* other : {"twenty-bytes-name.ab", "0123456789ABCDEF0123456789ABCDEZ.jpg"}) {
    SCOPED_TRACE(other);
    tag_bi_str in(other), out;
    EXPECT_EQ(1, bi_guidname2hashname(in, out));
    EXPECT_EQ(other, Str(out));
  }
  tag_bi_str out;
  // Unlike the other direction, a name without 23 hash characters before the dot is refused, not
  // copied.
  EXPECT_EQ(0, bi_hashname2guidname(tag_bi_stru16(".jpg", 0xFFFFFFFFu), out));
  EXPECT_EQ(0, bi_hashname2guidname(tag_bi_stru16("0000.jpg", 0xFFFFFFFFu), out));
  EXPECT_EQ(nullptr, out.m_pData);
}

TEST(BiCodec, CharacterSetsAndNumbers) {
  tag_bi_stru16 w;
  const char gbk[] = {'a', 'b', char(0xD6), char(0xD0)};
  ASSERT_EQ(1, bi_gbk2utf16(gbk, 4, w));
  // D6 D0 is one character in GBK, so 4 bytes become 3 units.
  EXPECT_EQ(3, w.m_nLen);
  EXPECT_EQ(0x4E2D, w.m_pData[2]);
  tag_bi_str g;
  ASSERT_EQ(1, bi_utf162gbk(w.m_pData, unsigned(w.m_nLen), g));
  EXPECT_EQ(std::string(gbk, 4), Str(g));
  EXPECT_EQ(0, bi_utf82utf16("x", 0, w));
  EXPECT_EQ(3, w.m_nLen);  // unchanged
  ASSERT_EQ(1, bi_utf82utf16("\xE4\xB8\xAD", 3, w));
  tag_bi_str u;
  ASSERT_EQ(1, bi_utf162utf8(w.m_pData, 1, u));
  EXPECT_EQ("\xE4\xB8\xAD", Str(u));

  tag_bi_str n;
  // The value is printed as unsigned, so -1 gives 2^64 - 1.
  ASSERT_EQ(1, bi_int642str(-1, n));
  EXPECT_EQ("18446744073709551615", Str(n));
  ASSERT_EQ(1, bi_uint642str(42, n));
  EXPECT_EQ("42", Str(n));
  unsigned long long v = 5;
  EXPECT_EQ(1, bi_str2uint64("18446744073709551615", v));
  EXPECT_EQ(18446744073709551615ULL, v);
  // One above the largest 64-bit value is refused instead of wrapping to 0.
  EXPECT_EQ(0, bi_str2uint64("18446744073709551616", v));
}

TEST(BiCodec, BrokenCodecDebugLogsFiveErrors) {
  // Drops lines logged by earlier tests, since the count below must be exact.
  qdtest::ResetLog();
  EXPECT_EQ(0, BrokenCodec_debug());
  std::vector<qdtest::CapturedLine> lines = qdtest::CapturedLines();
  ASSERT_EQ(5u, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(1, lines[i].level);
    EXPECT_EQ("bimess", lines[i].tag);
    // The recorded line numbers must run from 420 to 424, so moving the logging statements breaks
    // this test.
    EXPECT_EQ(420 + int(i), lines[i].line);
    EXPECT_EQ("===== -> BrokenCodec Fail! <- =====", lines[i].message());
  }
}
