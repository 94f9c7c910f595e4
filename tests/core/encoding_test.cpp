#include "quendal/encoding.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quendal/qdstring.h"

namespace {

using halvik::av::qdgbk2utf16;
using halvik::av::qdutf162gbk;
using halvik::av::qdutf162utf8;
using halvik::av::qdutf82utf16;
using halvik::av::qd::strutf16;
using halvik::av::qd::strutf8;

std::string Bytes(const strutf8& s) {
  return std::string(s.c_str(), s.length());
}
// A null c_str() becomes an empty string here, because building a u16string from a null pointer is
// not allowed. The length is passed explicitly so that embedded zero units survive.
std::u16string Units(const strutf16& s) {
  return s.c_str() == nullptr ? std::u16string() : std::u16string(s.c_str(), s.length());
}

std::string Hex(const std::string& s) {
  std::string r;
  char buf[4];
  // The loop variable is unsigned char so that 0xC0 prints as "C0 ". A signed char would be
  // widened to FFFFFFC0 and then cut short by the buffer size.
  for (unsigned char c : s) {
    snprintf(buf, sizeof(buf), "%02X ", c);
    r += buf;
  }
  return r;
}

std::string Hex(const std::u16string& s) {
  std::string r;
  char buf[8];
  for (char16_t c : s) {
    snprintf(buf, sizeof(buf), "%04X ", static_cast<unsigned>(c));
    r += buf;
  }
  return r;
}

// Both forms of UTF-16 -> UTF-8 must give `expect`.
void CheckUtf8(const std::u16string& in, const std::string& expect) {
  SCOPED_TRACE("from " + Hex(in));
  // The output starts out non-empty, so a conversion that appended to it instead of replacing it
  // would fail the comparison.
  strutf8 s("previous");
  ASSERT_EQ(1, qdutf162utf8(in.data(), static_cast<unsigned>(in.size()), s));
  EXPECT_EQ(Hex(expect), Hex(Bytes(s)));
  char* buf = nullptr;
  // The return value is the length without the terminator. This has to be an ASSERT: the lines
  // below read expect.size() bytes and one more from buf, which is only valid once the length
  // matches. A failed ASSERT leaves this helper only, so the caller's loop goes on to its next
  // row.
  ASSERT_EQ(expect.size(), qdutf162utf8(in.data(), static_cast<unsigned>(in.size()), &buf));
  EXPECT_EQ(Hex(expect), Hex(std::string(buf, expect.size())));
  // The buffer form must also write a terminating zero after the counted bytes.
  EXPECT_EQ(0, buf[expect.size()]);
  free(buf);
}

// Both forms of UTF-8 -> UTF-16 must give `expect`.
void CheckUtf16(const std::string& in, const std::u16string& expect) {
  SCOPED_TRACE("from " + Hex(in));
  // As in CheckUtf8, the old content must be gone after the call. The return value of the buffer
  // form counts UTF-16 units, not bytes.
  strutf16 s(u"previous");
  ASSERT_EQ(1, qdutf82utf16(in.data(), static_cast<unsigned>(in.size()), s));
  EXPECT_EQ(Hex(expect), Hex(Units(s)));
  char16_t* buf = nullptr;
  ASSERT_EQ(expect.size(), qdutf82utf16(in.data(), static_cast<unsigned>(in.size()), &buf));
  EXPECT_EQ(Hex(expect), Hex(std::u16string(buf, expect.size())));
  EXPECT_EQ(0, buf[expect.size()]);
  free(buf);
}

TEST(EncodingUtf8Test, EncoderVectors) {
  struct Row {
    std::u16string in;
    std::string out;
  };
  // Two rules go beyond plain UTF-8. A zero unit is written as C0 80, so the output holds no zero
  // byte, and a surrogate without its partner is written as a three-byte sequence, for example
  // DE00 as ED B8 80. Literals are split where the next character is a hex digit, since "\xD83D"
  // followed directly by "A" would be read as one longer escape.
  const Row rows[] = {
      {std::u16string(1, u'\0'), "\xC0\x80"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"\xDE00", "\xED\xB8\x80"},
      {u"\xD83D"
       u"A",
       "\xED\xA0\xBD\x41"},
      {u"\xD83D", "\xED\xA0\xBD"},
      {u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      {u"A\u00E9\u4E2D", "\x41\xC3\xA9\xE4\xB8\xAD"},
      {u"\x7F\x80\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {std::u16string(u"a\0b", 3),
       "a\xC0\x80"
       "b"},
      {std::u16string(20, u'\0'),
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\xC0\x80";
         return s;
       }()},
      {u"0123456789abcdef0123456789\u4E2D", "0123456789abcdef0123456789\xE4\xB8\xAD"},
  };
  for (const Row& row : rows) CheckUtf8(row.in, row.out);
}

TEST(EncodingUtf8Test, DecoderVectors) {
  struct Row {
    std::string in;
    std::u16string out;
  };
  // The decoder is strict where the encoder is lenient: C0 80 and ED A0 80, which the encoder's
  // rules can produce, are invalid here. How many U+FFFD come out depends on where a sequence
  // breaks. E4 B8 is a good start that was cut off and gives one, while in E0 80 80 the second
  // byte is already out of range for E0, so each of the three bytes gives its own.
  const Row rows[] = {
      {"A\xC3\xA9\xE4\xB8\xAD", u"A\u00E9\u4E2D"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"\xC2\x80\xEF\xBF\xBF", u"\u0080\uFFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // Each invalid or truncated sequence becomes one U+FFFD.
      {"\x80", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xE4\xB8", u"\uFFFD"},
      {"\xE4\xB8"
       "A",
       u"\uFFFD"
       u"A"},
      {"\xE4\x41",
       u"\uFFFD"
       u"A"},
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xF0\x9F\x98"
       "0123456789abcdefg",
       u"\uFFFD"
       u"0123456789abcdefg"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF5\xFF\xFE", u"\uFFFD\uFFFD\uFFFD"},
      {"\xBF\xBF\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"0123456789abcdef\x80"
       "0123456789abcdef",
       u"0123456789abcdef\uFFFD"
       u"0123456789abcdef"},
  };
  for (const Row& row : rows) CheckUtf16(row.in, row.out);
}

TEST(EncodingUtf8Test, EmptyOrMissingInputLeavesOutputAlone) {
  strutf8 s8("keep");
  strutf16 s16(u"keep");
  EXPECT_EQ(0, qdutf162utf8(u"x", 0, s8));
  EXPECT_EQ(0, qdutf162utf8(nullptr, 3, s8));
  EXPECT_EQ(0, qdutf82utf16("x", 0, s16));
  EXPECT_EQ(0, qdutf82utf16(nullptr, 3, s16));
  EXPECT_EQ("keep", Bytes(s8));
  EXPECT_EQ(u"keep", Units(s16));

  // The value 1 is a marker that is never dereferenced. If it is still there afterwards, the call
  // returned 0 without writing to the output pointer, so a caller must not free or read that
  // pointer after a 0.
  char* b8 = reinterpret_cast<char*>(1);
  char16_t* b16 = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(0u, qdutf162utf8(u"x", 0, &b8));
  EXPECT_EQ(0u, qdutf82utf16("x", 0, &b16));
  EXPECT_EQ(0u, qdutf82utf16(nullptr, 1, &b16));
  EXPECT_EQ(reinterpret_cast<char*>(1), b8);
  EXPECT_EQ(reinterpret_cast<char16_t*>(1), b16);
  // A null output pointer is refused with 0 even though the input itself is valid.
  EXPECT_EQ(0u, qdutf82utf16("x", 1, static_cast<char16_t**>(nullptr)));
  EXPECT_EQ(0u, qdutf162utf8(u"x", 1, static_cast<char**>(nullptr)));
}

// Straightforward forms of both directions, one code point at a time, to
// hold the vectorised codec against on generated input.
std::string SimpleEncode(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t u = in[i];
    if (u == 0) {
      out += "\xC0\x80";
    } else if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u >= 0xD800 && u < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
               in[i + 1] < 0xE000) {
      // Joins the two halves and steps over the second one. D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600, written below as F0 9F 98 80. The check of i + 1 in the condition keeps
      // in[++i] inside the string.
      uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (in[++i] - 0xDC00);
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Lone surrogates end up here with the ordinary three-byte units. D83D splits into 0xD, 0x20
      // and 0x3D and becomes ED A0 BD.
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Reads a lead byte, sets how many trail bytes it needs and which range the first of them may
// have, then consumes trail bytes until the sequence is complete or broken. Each pass of the outer
// loop moves i forward by at least one, so it ends on any input.
std::u16string SimpleDecode(const std::string& in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    int need;
    uint32_t cp;
    // These bounds apply to the first trail byte only; later ones may be anything from 80 to BF.
    // The narrower limits below reject overlong forms (after E0 and F0), surrogates (after ED) and
    // values above 0x10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray trail bytes, C0, C1 and F5 to FF can't start a sequence, so each one is replaced on
      // its own.
      out += u'\uFFFD';
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      // The zero stands in for a byte past the end, so in[j] is not read there. The test of j
      // below then ends the sequence as truncated.
      unsigned char c = j < in.size() ? static_cast<unsigned char>(in[j]) : 0;
      if (j >= in.size() || c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // On failure j points at the byte that didn't fit, and that byte is looked at again as a
    // possible start. For E4 B8 41 the loop stops at j = 2, one U+FFFD covers E4 B8, and 41 is
    // then decoded as "A".
    i = j;
    if (!ok) {
      out += u'\uFFFD';
    } else if (cp >= 0x10000) {
      // Splits a code point back into two halves: 0x1F600 - 0x10000 = 0xF600, whose upper part
      // 0x3D gives D83D and whose low ten bits 0x200 give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Runs of ASCII, Latin, CJK, zeros, paired and lone surrogates.
std::u16string RandomUnits(std::mt19937& rng, size_t n) {
  std::u16string s;
  while (s.size() < n) {
    size_t run = rng() % 24 + 1;
    unsigned kind = rng() % 7;
    for (size_t k = 0; k < run && s.size() < n; ++k) {
      switch (kind) {
        // Two of the seven kinds are printable ASCII, which makes such runs twice as likely as any
        // other kind.
        case 0:
        case 1:
          s += static_cast<char16_t>(0x20 + rng() % 0x5F);
          break;
        case 2:
          s += static_cast<char16_t>(0x80 + rng() % 0x780);
          break;
        case 3:
          s += static_cast<char16_t>(0x4E00 + rng() % 0x5000);
          break;
        case 4:
          // About one unit in three is zero; the others lie between E000 and FFFF, just above the
          // surrogates.
          s += static_cast<char16_t>(rng() % 3 == 0 ? 0 : 0xE000 + rng() % 0x2000);
          break;
        case 5:
          s += static_cast<char16_t>(0xD800 + rng() % 0x400);
          s += static_cast<char16_t>(0xDC00 + rng() % 0x400);
          break;
        default:
          // Any surrogate, high or low. Most stay unpaired, but a high one followed by a low one
          // forms a pair by chance, and the reference encoder then treats it as one too.
          s += static_cast<char16_t>(0xD800 + rng() % 0x800);
          break;
      }
    }
  }
  return s;
}

TEST(EncodingUtf8Test, GeneratedInputMatchesSimpleCodec) {
  // The fixed seed makes each run produce the same input, so the round number in the trace is
  // enough to reproduce a failure.
  std::mt19937 rng(12345);
  for (int round = 0; round < 600; ++round) {
    // Lengths run from 0 to 149 and then repeat, which covers many block remainders. Rounds after
    // 500 add 2000, for example round 501 asks for 51 + 2000 = 2051 units.
    size_t n = static_cast<size_t>(round % 150) + (round > 500 ? 2000 : 0);
    std::u16string units = RandomUnits(rng, n);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + Hex(units.substr(0, 40)));
    strutf8 u8;
    std::string expect8 = SimpleEncode(units);
    // Round 0 and each later multiple of 150 ask for no units. The converter returns 0 for empty
    // input, so the check for 1 has to be skipped.
    if (!units.empty()) {
      ASSERT_EQ(1, qdutf162utf8(units.data(), static_cast<unsigned>(units.size()), u8));
      ASSERT_EQ(expect8, Bytes(u8));
    }
    // The encoder's output decodes back, except for what it made of zeros and
    // lone surrogates: compare against the simple decoder on that output and
    // on byte soup made from it.
    std::string soup = expect8;
    // Walks on by 1 to 16 bytes at a time and overwrites about a third of the places it visits.
    // Most sequences stay valid, with damage in between.
    for (size_t k = 0; k < soup.size(); k += 1 + rng() % 16) {
      if (rng() % 3 == 0) soup[k] = static_cast<char>(rng() % 256);
    }
    for (const std::string& in : {expect8, soup}) {
      if (in.empty()) continue;
      strutf16 u16;
      ASSERT_EQ(1, qdutf82utf16(in.data(), static_cast<unsigned>(in.size()), u16));
      ASSERT_EQ(Hex(SimpleDecode(in)), Hex(Units(u16))) << Hex(in.substr(0, 60));
    }
  }
}

TEST(EncodingUtf8Test, OddSequenceInsideARunOfThreeByteCharacters) {
  // Runs of CJK are decoded several characters a step; one sequence of
  // another kind at any place in the run must come out as the simple
  // decoder has it, and so must the characters around it.
  struct Row {
    const char* name;
    const char* bytes;
  };
  const Row rows[] = {
      {"overlong form", "\xE0\x9F\xBF"},
      {"surrogate", "\xED\xA0\x80"},
      {"bad trail", "\xE4\xB8\x41"},
      {"lead without trails", "\xE4"},
      {"two-byte character", "\xC3\xA9"},
      {"four-byte character", "\xF0\x9F\x98\x80"},
      {"ASCII", "a"},
      {"lowest three-byte", "\xE0\xA0\x80"},
      {"highest three-byte", "\xEF\xBF\xBF"},
  };
  const std::string cjk = "\xE4\xB8\xAD";  // U+4E2D
  for (const Row& row : rows) {
    for (int run : {3, 9, 30}) {
      for (int at = 0; at <= run; ++at) {
        std::string in;
        for (int k = 0; k < run; ++k) {
          if (k == at) in += row.bytes;
          in += cjk;
        }
        if (at == run) in += row.bytes;
        SCOPED_TRACE(std::string(row.name) + " after " + std::to_string(at) + " of " +
                     std::to_string(run));
        strutf16 out;
        ASSERT_EQ(1, qdutf82utf16(in.data(), static_cast<unsigned>(in.size()), out));
        EXPECT_EQ(Hex(SimpleDecode(in)), Hex(Units(out)));
      }
    }
  }
}

TEST(EncodingUtf8Test, ValidTextRoundTrips) {
  std::u16string all;
  // Starts at 1 and leaves out the surrogates because those units don't survive the trip: zero
  // would be encoded as C0 80, which decodes to two U+FFFD.
  for (uint32_t u = 1; u < 0x10000; ++u) {
    if (u < 0xD800 || u > 0xDFFF) all += static_cast<char16_t>(u);
  }
  // Adds pairs for U+10000, the first code point that needs one, U+10FFFF, the last, and U+1F600
  // between them.
  all += u"\xD800\xDC00\xDBFF\xDFFF\xD83D\xDE00";
  strutf8 u8;
  ASSERT_EQ(1, qdutf162utf8(all.data(), static_cast<unsigned>(all.size()), u8));
  // Building a strutf16 from a strutf8 converts the text, so this covers the decoding direction
  // through the constructor.
  strutf16 back(u8);
  EXPECT_TRUE(Units(back) == all);

  // Long runs of three-byte characters, past every internal count limit.
  std::u16string cjk(300000, u'\u4E2D');
  // One ASCII character at an odd position breaks the run and shifts the bytes after it. The
  // expected length is 299999 * 3 + 1 = 899998, the same as 3 * 300000 - 2.
  cjk[150001] = u'a';
  ASSERT_EQ(1, qdutf162utf8(cjk.data(), static_cast<unsigned>(cjk.size()), u8));
  ASSERT_EQ(3u * 300000 - 2, u8.length());
  EXPECT_EQ(SimpleEncode(cjk), Bytes(u8));
  EXPECT_TRUE(Units(strutf16(u8)) == cjk);
}

TEST(EncodingGbkTest, Cp936Vectors) {
  struct Row {
    const char* name;
    std::string gbk;
    std::u16string utf16;
  };
  // The euro sign at 0x80 and the punctuation where code page 936 differs
  // from plain GB2312 tables.
  const Row rows[] = {
      {"ascii then zhong", "ab\xD6\xD0", u"ab\u4E2D"},
      {"euro", "\x80", u"\u20AC"},
      {"euro in text",
       "x\x80"
       "5",
       u"x\u20AC"
       u"5"},
      {"middle dot", "\xA1\xA4", u"\u00B7"},
      {"em dash", "\xA1\xAA", u"\u2014"},
      {"horizontal bar", "\xA8\x44", u"\u2015"},
      {"fullwidth cent", "\xA1\xE9", u"\uFFE0"},
      {"wave dash", "\xA1\xAB", u"\uFF5E"},
      {"zero kept", std::string("a\0\xD6\xD0", 4), std::u16string(u"a\0\u4E2D", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    strutf16 w;
    ASSERT_EQ(1, qdgbk2utf16(row.gbk.data(), static_cast<unsigned>(row.gbk.size()), w));
    EXPECT_EQ(Hex(row.utf16), Hex(Units(w)));
    strutf8 g;
    ASSERT_EQ(1, qdutf162gbk(row.utf16.data(), static_cast<unsigned>(row.utf16.size()), g));
    EXPECT_EQ(Hex(row.gbk), Hex(Bytes(g)));
  }
}

TEST(EncodingGbkTest, UnmappedCharactersBecomeQuestionMarks) {
  struct DecodeRow {
    const char* name;
    std::string gbk;
    std::u16string utf16;
  };
  // Decoding only, since a '?' can't be turned back into what it replaced. The number of bytes one
  // '?' covers depends on the second byte: in 81 20 the space is no trail byte, so it is kept,
  // while A2 E3 has the shape of a code and is replaced as a whole.
  for (const DecodeRow& row :
       {DecodeRow{"byte FF",
                  "a\xFF"
                  "b",
                  u"a?b"},
        DecodeRow{"lead at end", "a\x81", u"a?"}, DecodeRow{"lead then space", "\x81 x", u"? x"},
        DecodeRow{"unmapped pair", "\xA2\xE3\xD6\xD0", u"?\u4E2D"}}) {
    SCOPED_TRACE(row.name);
    strutf16 w;
    ASSERT_EQ(1, qdgbk2utf16(row.gbk.data(), static_cast<unsigned>(row.gbk.size()), w));
    EXPECT_EQ(Hex(row.utf16), Hex(Units(w)));
  }
  struct EncodeRow {
    const char* name;
    std::u16string utf16;
    std::string gbk;
  };
  // The encoder writes one '?' per UTF-16 unit, so a surrogate pair gives two. That expected
  // string is split because two question marks followed by an exclamation mark in one literal
  // would form a trigraph under language modes that have them.
  for (const EncodeRow& row : {EncodeRow{"cent sign",
                                         u"a\u00A2"
                                         u"b",
                                         "a?b"},
                               EncodeRow{"katakana dot", u"\u30FB\u4E2D", "?\xD6\xD0"},
                               EncodeRow{"pair gives two", u"\xD83D\xDE00!",
                                         "?"
                                         "?!"},
                               EncodeRow{"lone surrogate", u"\u4E2D\xD800x", "\xD6\xD0?x"},
                               EncodeRow{"lone surrogate at end", u"\u4E2D\xDBFF", "\xD6\xD0?"}}) {
    SCOPED_TRACE(row.name);
    strutf8 g;
    ASSERT_EQ(1, qdutf162gbk(row.utf16.data(), static_cast<unsigned>(row.utf16.size()), g));
    EXPECT_EQ(Hex(row.gbk), Hex(Bytes(g)));
  }
}

// "中华人民共和国成立于1949年，欢迎使用！价格：€5" in code page 936.
const std::string kGbkText(
    "\xd6\xd0\xbb\xaa\xc8\xcb\xc3\xf1\xb9\xb2\xba\xcd\xb9\xfa\xb3\xc9\xc1\xa2\xd3\xda\x31\x39\x34"
    "\x39"
    "\xc4\xea\xa3\xac\xbb\xb6\xd3\xad\xca\xb9\xd3\xc3\xa3\xa1\xbc\xdb\xb8\xf1\xa3\xba\x80\x35");
// The same text in UTF-8. "1949" and "5" are separate literals because their digits would
// otherwise extend the hex escape before them.
const char kUtf8Text[] =
    "\xE4\xB8\xAD\xE5\x8D\x8E\xE4\xBA\xBA\xE6\xB0\x91\xE5\x85\xB1\xE5\x92\x8C\xE5\x9B\xBD\xE6\x88"
    "\x90"
    "\xE7\xAB\x8B\xE4\xBA\x8E"
    "1949"
    "\xE5\xB9\xB4\xEF\xBC\x8C\xE6\xAC\xA2\xE8\xBF\x8E\xE4\xBD\xBF\xE7"
    "\x94\xA8\xEF\xBC\x81\xE4\xBB\xB7\xE6\xA0\xBC\xEF\xBC\x9A\xE2\x82\xAC"
    "5";

TEST(EncodingGbkTest, ChineseTextRoundTripsInBothForms) {
  const strutf16 text(kUtf8Text);
  // 20 Chinese characters and fullwidth marks, the five digits and the euro sign make 26 units. In
  // GBK that is 20 * 2 + 5 + 1 = 46 bytes, because the euro sign takes the single byte 0x80.
  ASSERT_EQ(26u, text.length());
  strutf16 w;
  ASSERT_EQ(1, qdgbk2utf16(kGbkText.data(), static_cast<unsigned>(kGbkText.size()), w));
  EXPECT_TRUE(w == text) << Hex(Units(w));
  strutf8 g;
  ASSERT_EQ(1, qdutf162gbk(text.c_str(), text.length(), g));
  EXPECT_EQ(Hex(kGbkText), Hex(Bytes(g)));

  char16_t* wbuf = nullptr;
  ASSERT_EQ(26u, qdgbk2utf16(kGbkText.data(), static_cast<unsigned>(kGbkText.size()), &wbuf));
  EXPECT_TRUE(std::u16string(wbuf, 26) == Units(text));
  free(wbuf);
  char* gbuf = nullptr;
  ASSERT_EQ(kGbkText.size(), qdutf162gbk(text.c_str(), text.length(), &gbuf));
  EXPECT_EQ(Hex(kGbkText), Hex(std::string(gbuf, kGbkText.size())));
  free(gbuf);

  // A pure ASCII input never reaches the converter.
  ASSERT_EQ(1, qdgbk2utf16("plain", 5, w));
  EXPECT_EQ(u"plain", Units(w));
  ASSERT_EQ(1, qdutf162gbk(u"plain", 5, g));
  EXPECT_EQ("plain", Bytes(g));
}

// The reference for the tables: iconv's code page 936 converter over the
// whole input, with one '?' for each piece it refuses (a lead byte and a
// trail byte together, any other byte alone; one per UTF-16 unit the other
// way).
class IconvReference {
 public:
  // iconv_open reports failure with the value -1, not with null. A missing converter therefore
  // shows up in Ready(), which a test has to check before it calls Decode or Encode.
  IconvReference()
      : m_decoder(iconv_open("UTF-16LE", "CP936")), m_encoder(iconv_open("CP936", "UTF-16LE")) {}
  ~IconvReference() {
    if (Ready()) {
      iconv_close(m_decoder);
      iconv_close(m_encoder);
    }
  }
  bool Ready() const { return m_decoder != kNone && m_encoder != kNone; }

  // Lets iconv convert as far as it can, writes a '?' for the piece it stopped at, steps over that
  // piece and resumes. No input byte yields more than one unit, so gbk.size() + 1 units are enough
  // room.
  std::u16string Decode(const std::string& gbk) {
    std::u16string out(gbk.size() + 1, u'\0');
    // A call without input puts the descriptor back into its initial state. It is reused for each
    // call, so nothing from an earlier, broken input may carry over.
    iconv(m_decoder, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(gbk.data());
    size_t left = gbk.size();
    char* o = reinterpret_cast<char*>(&out[0]);
    size_t room = out.size() * 2;
    // When iconv returns -1 it has already moved in, left, o and room past what it converted, so
    // in points at the refused piece.
    while (left > 0 && iconv(m_decoder, &in, &left, &o, &room) == static_cast<size_t>(-1)) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
      bool pair =
          left >= 2 && p[0] >= 0x81 && p[0] <= 0xFE && p[1] >= 0x40 && p[1] <= 0xFE && p[1] != 0x7F;
      const char16_t q = u'?';
      memcpy(o, &q, 2);
      o += 2;
      room -= 2;
      in += pair ? 2 : 1;
      left -= pair ? 2 : 1;
    }
    // room is what was not used, in bytes. For "ab\xD6\xD0" there are 5 units or 10 bytes at the
    // start, three units leave room at 4, and (10 - 4) / 2 = 3 units remain.
    out.resize((out.size() * 2 - room) / 2);
    return out;
  }

  std::string Encode(const std::u16string& utf16) {
    // ASCII up to the first other unit is copied; the converter takes the
    // rest, and an empty result from it counts as its failure: then every
    // unit of the rest from 0x80 is one '?'.
    size_t p = 0;
    while (p < utf16.size() && utf16[p] < 0x80) ++p;
    std::string out(utf16.begin(), utf16.begin() + static_cast<long>(p));
    if (p == utf16.size()) return out;
    // Two bytes for each unit is the most code page 936 needs, and a '?' takes only one, so the
    // output can't run out of room.
    std::string rest(utf16.size() * 2, '\0');
    iconv(m_encoder, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(utf16.data() + p));
    size_t left = (utf16.size() - p) * 2;
    char* o = &rest[0];
    size_t room = rest.size();
    // Each refusal costs exactly one unit, or two input bytes. A refused surrogate pair therefore
    // comes round twice: first its high half, then the low half, now alone, giving two '?'.
    while (left > 0 && iconv(m_encoder, &in, &left, &o, &room) == static_cast<size_t>(-1)) {
      *o++ = '?';
      --room;
      in += 2;
      left -= 2;
    }
    rest.resize(rest.size() - room);
    // Reached when iconv accepts the input but writes nothing, as it does for a language tag on
    // its own. Such a pair then yields two '?', like any other pair.
    if (rest.empty())
      for (size_t i = p; i < utf16.size(); ++i) rest += utf16[i] < 0x80 ? char(utf16[i]) : '?';
    return out + rest;
  }

 private:
  const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  iconv_t m_decoder;
  iconv_t m_encoder;
};

// Turns a failed conversion into a marker text, so that it shows up as a mismatch in the
// comparisons. Empty input counts as a failure too, because the converter returns 0 for it, so
// callers pass at least one byte.
std::u16string DecodeGbk(const std::string& gbk) {
  strutf16 w;
  if (qdgbk2utf16(gbk.data(), static_cast<unsigned>(gbk.size()), w) != 1) return u"<failed>";
  return Units(w);
}

std::string EncodeGbk(const std::u16string& utf16) {
  strutf8 g;
  if (qdutf162gbk(utf16.data(), static_cast<unsigned>(utf16.size()), g) != 1) return "<failed>";
  return Bytes(g);
}

TEST(EncodingGbkTest, DecodingMatchesIconvForEveryCode) {
  IconvReference ref;
  ASSERT_TRUE(ref.Ready()) << "the C library has no code page 936 converter";
  // The counter goes up for each mismatch, but only the first five are printed. This way a wrong
  // table gives a readable report along with the full count at the end.
  int mismatches = 0;
  std::string stream;
  for (unsigned b1 = 0x80; b1 <= 0xFF; ++b1) {
    const std::string alone(1, static_cast<char>(b1));
    if (DecodeGbk(alone) != ref.Decode(alone) && ++mismatches <= 5)
      ADD_FAILURE() << "byte " << Hex(alone);
    // All 256 second bytes are tried, not just valid trail bytes, so broken pairs are covered too.
    // 128 * 256 pairs make a stream of 65536 bytes.
    for (unsigned b2 = 0; b2 <= 0xFF; ++b2) {
      const std::string code = alone + static_cast<char>(b2);
      stream += code;
      if (DecodeGbk(code) != ref.Decode(code) && ++mismatches <= 5)
        ADD_FAILURE() << "bytes " << Hex(code) << ": " << Hex(DecodeGbk(code)) << " against "
                      << Hex(ref.Decode(code));
    }
  }
  EXPECT_EQ(0, mismatches);
  // Every pair one after another: trail bytes that are lead bytes, lone
  // bytes before pairs. The buffer form too.
  const std::u16string expect = ref.Decode(stream);
  EXPECT_TRUE(DecodeGbk(stream) == expect);
  char16_t* buf = nullptr;
  // The length has to match before buf is read, since expect.size() units are copied from it.
  ASSERT_EQ(expect.size(), qdgbk2utf16(stream.data(), static_cast<unsigned>(stream.size()), &buf));
  EXPECT_TRUE(std::u16string(buf, expect.size()) == expect);
  free(buf);
}

TEST(EncodingGbkTest, EncodingMatchesIconvForEveryUnit) {
  IconvReference ref;
  ASSERT_TRUE(ref.Ready()) << "the C library has no code page 936 converter";
  int mismatches = 0;
  std::u16string stream;
  // The counter is wider than 16 bits on purpose: a char16_t would wrap from FFFF to 0 and the
  // loop would never end.
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    const std::u16string unit(1, static_cast<char16_t>(u));
    // The units are joined in ascending order, so DBFF is followed by DC00 and those two form a
    // real pair in the stream. The other surrogates in it stay unpaired.
    stream += unit;
    if (EncodeGbk(unit) != ref.Encode(unit) && ++mismatches <= 5)
      ADD_FAILURE() << "unit " << Hex(unit) << ": " << Hex(EncodeGbk(unit)) << " against "
                    << Hex(ref.Encode(unit));
  }
  // Every surrogate pair: code page 936 represents none of them, and the C
  // library drops a few (language tags) without a trace.
  std::u16string pair(2, u'\0');
  // 1024 * 1024 combinations, about a million pairs. The string is allocated once and only its two
  // units change.
  for (unsigned hi = 0xD800; hi <= 0xDBFF; ++hi) {
    for (unsigned lo = 0xDC00; lo <= 0xDFFF; ++lo) {
      pair[0] = static_cast<char16_t>(hi);
      pair[1] = static_cast<char16_t>(lo);
      if (EncodeGbk(pair) != ref.Encode(pair) && ++mismatches <= 5)
        ADD_FAILURE() << "pair " << Hex(pair) << ": " << Hex(EncodeGbk(pair)) << " against "
                      << Hex(ref.Encode(pair));
    }
  }
  EXPECT_EQ(0, mismatches);
  const std::string expect = ref.Encode(stream);
  EXPECT_EQ(expect, EncodeGbk(stream));
  char* buf = nullptr;
  ASSERT_EQ(expect.size(), qdutf162gbk(stream.data(), static_cast<unsigned>(stream.size()), &buf));
  EXPECT_EQ(expect, std::string(buf, expect.size()));
  free(buf);
}

TEST(EncodingGbkTest, MixedRunsMatchIconv) {
  // ASCII runs of every length around the converters' 8- and 16-unit
  // blocks, between codes, stray bytes and unmappable units, ending at every
  // position of a block.
  IconvReference ref;
  ASSERT_TRUE(ref.Ready()) << "the C library has no code page 936 converter";
  std::mt19937 rng(936);
  const char16_t others[] = {u'\u4E2D', u'\u20AC', u'\u00A2', u'\xD83D', u'\xDE00', u'\uFF5E'};
  // A mix of lead bytes, the euro byte and a byte that starts nothing. What follows decides the
  // meaning: a lead byte before a letter takes it as its trail byte, but before a digit it stands
  // alone.
  const char bytes[] = {'\xD6', '\xD0', '\x80', '\xFF', '\x81', '\xA2', '\xE3'};
  for (int n = 0; n < 3000; ++n) {
    std::u16string wide;
    std::string narrow;
    // Both strings grow by run + 1 in each pass, so they have the same length here and one loop
    // condition serves both.
    while (wide.size() < 80) {
      size_t run = rng() % 40;
      for (size_t i = 0; i < run; ++i) {
        char c = static_cast<char>('!' + rng() % 90);
        wide += static_cast<char16_t>(c);
        narrow += c;
      }
      wide += others[rng() % 6];
      narrow += bytes[rng() % 7];
    }
    // Cuts each string to a length between 1 and its current size, so it is never padded and never
    // empty. The cut may fall between a lead byte and its trail byte or inside a surrogate pair.
    wide.resize(rng() % wide.size() + 1);
    narrow.resize(rng() % narrow.size() + 1);
    ASSERT_EQ(Hex(ref.Encode(wide)), Hex(EncodeGbk(wide))) << "from " << Hex(wide);
    ASSERT_EQ(Hex(ref.Decode(narrow)), Hex(DecodeGbk(narrow))) << "from " << Hex(narrow);
  }
}

// Refused input must leave the string objects as they were and the buffer pointers null, the same
// contract as for the UTF-8 functions.
TEST(EncodingGbkTest, EmptyOrMissingInput) {
  strutf16 w(u"keep");
  strutf8 g("keep");
  EXPECT_EQ(0, qdgbk2utf16("x", 0, w));
  EXPECT_EQ(0, qdgbk2utf16(nullptr, 2, w));
  EXPECT_EQ(0, qdutf162gbk(u"x", 0, g));
  EXPECT_EQ(0, qdutf162gbk(nullptr, 2, g));
  EXPECT_EQ(u"keep", Units(w));
  EXPECT_EQ("keep", Bytes(g));
  char16_t* wb = nullptr;
  char* gb = nullptr;
  EXPECT_EQ(0u, qdgbk2utf16("x", 0, &wb));
  EXPECT_EQ(0u, qdgbk2utf16("x", 1, static_cast<char16_t**>(nullptr)));
  EXPECT_EQ(0u, qdutf162gbk(u"x", 0, &gb));
  EXPECT_EQ(0u, qdutf162gbk(u"x", 1, static_cast<char**>(nullptr)));
  EXPECT_EQ(nullptr, wb);
  EXPECT_EQ(nullptr, gb);
}

TEST(EncodingGbkConcurrent, ManyThreadsConvertAtOnce) {
  const strutf16 text(kUtf8Text);
  std::string longgbk;
  // Each repetition adds 26 + 4 = 30 units from 46 + 4 = 50 bytes, which is where the 64 * 30 in
  // the length check comes from.
  for (int i = 0; i < 64; ++i) longgbk += kGbkText + "abc ";
  std::vector<std::thread> threads;
  // One counter per thread. The vector keeps its size while the threads run and each writes only
  // its own element, so no lock is needed; the main thread reads them after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references to objects that outlive the joins.
    threads.emplace_back([&, t] {
      // Each thread makes its own expected result, so the first conversions of all threads can
      // overlap. The result is not checked here; the length test in the loop catches an empty one.
      strutf16 expect_long;
      qdgbk2utf16(longgbk.data(), static_cast<unsigned>(longgbk.size()), expect_long);
      for (int i = 0; i < 300; ++i) {
        strutf16 w;
        strutf8 g;
        if (qdgbk2utf16(kGbkText.data(), static_cast<unsigned>(kGbkText.size()), w) != 1 ||
            !(w == text))
          ++failures[t];
        if (qdutf162gbk(text.c_str(), text.length(), g) != 1 || Bytes(g) != kGbkText) ++failures[t];
        strutf16 lw;
        if (qdgbk2utf16(longgbk.data(), static_cast<unsigned>(longgbk.size()), lw) != 1 ||
            !(lw == expect_long) || lw.length() != 64 * 30) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

}  // namespace
