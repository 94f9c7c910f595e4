/*
 * Checks the UTF-16 string strutf16, whose lengths, capacities and positions count 16-bit units,
 * not bytes. The cases cover storage, search, ordering, trimming, case change, conversion from
 * UTF-8 and appending a string to itself. Results are mostly compared through Units, which turns
 * the null c_str() of an empty string into an empty std::u16string.
 */
#include <gtest/gtest.h>

#include <string>

#include "quendal/qdstring.h"

namespace {

using halvik::av::qd::strutf16;
using halvik::av::qd::strutf8;

// The length is passed on so that zero units inside the text survive the copy.
std::u16string Units(const strutf16& s) {
  return s.c_str() == nullptr ? std::u16string() : std::u16string(s.c_str(), s.length());
}

TEST(Strutf16Test, StorageCountsUnits) {
  strutf16 s(u"abc");
  EXPECT_EQ(3u, s.length());
  EXPECT_EQ(8u, s.capacity());
  EXPECT_EQ(0, s.c_str()[3]);
  // Two units are needed now, less than half of 8, so the block shrinks to 4. The append after it
  // needs 7 + 1 = 8, and the power of two strictly above that is 16.
  s = u"a";
  EXPECT_EQ(4u, s.capacity());
  s.append(u"bcdefg");
  EXPECT_EQ(16u, s.capacity());
  EXPECT_EQ(u"abcdefg", Units(s));

  // Empty means no buffer, and c_str() is then null.
  strutf16 e(u"");
  EXPECT_EQ(nullptr, e.c_str());
  s.assign(nullptr, 0);
  EXPECT_EQ(nullptr, s.c_str());
  s = u"xy";
  s.resize(0);
  EXPECT_EQ(nullptr, s.c_str());
  EXPECT_EQ(nullptr, strutf16(nullptr).c_str());

  const char16_t zero[] = {u'a', 0, u'b'};
  strutf16 z(zero, 3);  // an explicit count keeps the zero unit
  EXPECT_EQ(3u, z.length());
  strutf16 copy(z);
  EXPECT_TRUE(copy == z);
  // Without a count the text ends at the first zero unit, leaving just 'a'.
  EXPECT_EQ(1u, strutf16(zero).length());
}

TEST(Strutf16Test, FindCases) {
  const strutf16 s(u"abcabc");
  struct Row {
    const char16_t* text;
    uint32_t start;
    int expect;
  };
  // Results count from the start of the string, not from the start position: "bc" searched from 2
  // is found at 4. Empty text is not found here, whereas strutf8::find returns the start position
  // for it.
  for (const Row& row : {Row{u"bc", 0, 1}, Row{u"bc", 2, 4}, Row{u"bc", 5, -1}, Row{u"abc", 3, 3},
                         Row{u"abcabc", 0, 0}, Row{u"abcabcd", 0, -1}, Row{u"", 0, -1},
                         Row{nullptr, 0, -1}, Row{u"x", 0, -1}}) {
    SCOPED_TRACE(row.text == nullptr ? std::string("(null)")
                                     : strutf8(row.text).c_str() + std::string(" from ") +
                                           std::to_string(row.start));
    EXPECT_EQ(row.expect, s.find(row.text, row.start));
  }
  EXPECT_EQ(-1, strutf16().find(u"a"));
}

TEST(Strutf16Test, OrderIsByteWiseInMemoryOrder) {
  // 0x0100 sorts before 0x00FF: the low byte (00 against FF) comes first in
  // memory on this platform.
  strutf16 a(u"\u0100"), b(u"\u00FF");
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // A common part that is equal orders neither way.
  strutf16 abc(u"abc"), abcd(u"abcd");
  EXPECT_FALSE(abc < abcd);
  EXPECT_FALSE(abcd < abc);
  EXPECT_FALSE(abc == abcd);
  // An empty string sorts before a non-empty one, although their common part has length zero.
  EXPECT_TRUE(strutf16() < abc);
  EXPECT_FALSE(abc < strutf16());
  EXPECT_TRUE(strutf16() == strutf16());
}

TEST(Strutf16Test, TrimOnlySpacesAndChangeOnlyAsciiLetters) {
  struct Row {
    const char16_t* in;
    bool right, left;
    const char16_t* expect;
  };
  // Only the space is trimmed, so a tab stops the trimming on its side; strutf8 also trims tabs
  // and line ends.
  for (const Row& row : {Row{u"\t x  ", true, true, u"\t x"}, Row{u"  x\t", true, true, u"x\t"},
                         Row{u"  x  ", false, true, u"x  "}, Row{u"  x  ", true, false, u"  x"}}) {
    strutf16 s(row.in);
    s.trim(row.right, row.left);
    EXPECT_EQ(std::u16string(row.expect), Units(s)) << strutf8(row.in).c_str();
  }
  strutf16 spaces(u"   ");
  spaces.trimright();
  EXPECT_EQ(nullptr, spaces.c_str());

  strutf16 mixed(u"Az\u00C9\u0130\u4E2Dq");
  mixed.toupper();
  EXPECT_EQ(u"AZ\u00C9\u0130\u4E2DQ", Units(mixed));
  mixed.tolower();
  EXPECT_EQ(u"az\u00C9\u0130\u4E2Dq", Units(mixed));
}

TEST(Strutf16Test, ConvertsFromUtf8) {
  EXPECT_EQ(u"A\u00E9\u4E2D", Units(strutf16("A\xC3\xA9\xE4\xB8\xAD")));
  // The count is in UTF-8 bytes: 3 covers 'A' and the two bytes of U+00E9.
  EXPECT_EQ(u"A\u00E9", Units(strutf16("A\xC3\xA9\xE4\xB8\xAD", 3)));
  // A code point above U+FFFF becomes a surrogate pair, here D83D DE00, so four bytes turn into
  // two units.
  EXPECT_EQ(u"\U0001F600", Units(strutf16(strutf8("\xF0\x9F\x98\x80"))));
  strutf16 s(u"old");
  s = "new";
  EXPECT_EQ(u"new", Units(s));
  s = "";
  EXPECT_EQ(nullptr, s.c_str());
  s = u"again";
  s = strutf8();
  EXPECT_EQ(nullptr, s.c_str());
  EXPECT_EQ(nullptr, strutf16(static_cast<const char*>(nullptr)).c_str());
}

TEST(Strutf16Test, AppendOwnContent) {
  strutf16 s(u"ab");
  // Each pass doubles the string from its own buffer, so 2 units become 2 * 16 = 32.
  for (int i = 0; i < 4; ++i) s.append(s);
  EXPECT_EQ(32u, s.length());
  std::u16string expect;
  for (int i = 0; i < 16; ++i) expect += u"ab";
  EXPECT_EQ(expect, Units(s));
  // The source points at the last two units of the string's own buffer.
  s.append(s.c_str() + 30, 2);
  EXPECT_EQ(34u, s.length());
  EXPECT_EQ(u"abab", Units(s).substr(30));
}

}  // namespace
