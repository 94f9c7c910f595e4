/*
 * Exercises the byte string strutf8, mostly through tables that pair an input with its exact
 * result; SCOPED_TRACE tells which row failed. The first three tests fix when a buffer is
 * allocated, grown, shrunk or dropped, and the later ones check the text operations on top of
 * that. Searching is also compared with std::string::find over generated text, with fixed seeds so
 * that a failing round comes back on the next run. Tests share no strings, but inside a test the
 * steps often work on one string in turn, so moving a step changes what the following ones expect.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quendal/qdstring.h"

namespace {

using halvik::av::qd::strutf16;
using halvik::av::qd::strutf8;

// Copies by length() and not up to a terminator, so zero bytes inside the text take part in the
// comparison. It reads through c_str(), which gives "" where data() is null.
std::string Bytes(const strutf8& s) {
  return std::string(s.c_str(), s.length());
}

TEST(Strutf8StorageTest, CapacityFollowsPowerOfTwoGrowthAndShrink) {
  struct Row {
    const char* name;
    uint32_t length;
    uint32_t capacity;
  };
  // grow(length + 1) gives the smallest power of two strictly above it.
  for (const Row& row : {Row{"one byte", 1, 4}, Row{"three bytes", 3, 8}, Row{"six bytes", 6, 8},
                         Row{"seven bytes", 7, 16}, Row{"fifteen bytes", 15, 32}}) {
    SCOPED_TRACE(row.name);
    std::string text(row.length, 'x');
    strutf8 s(text.c_str());
    EXPECT_EQ(row.length, s.length());
    EXPECT_EQ(row.capacity, s.capacity());
    // The terminator is not part of length() but needs room in the block. That is why three bytes
    // already take 8: grow(4) has to lie strictly above 4.
    EXPECT_EQ(0, s.data()[s.length()]);
  }

  strutf8 s("abc");
  // The shrink below only means something from a capacity of 8, so the test stops here if that
  // does not hold.
  ASSERT_EQ(8u, s.capacity());
  s = "a";  // needs less than half: shrinks to 4
  EXPECT_EQ(4u, s.capacity());
  EXPECT_EQ("a", Bytes(s));
  s = "ab";  // 3 is not below half of 4: stays
  EXPECT_EQ(4u, s.capacity());

  // Appending never shrinks; assigning a much shorter text does.
  strutf8 big;
  for (int i = 0; i < 100; ++i) big.append('y');
  // 100 bytes and a terminator need 101, which gives 128. resize(10) then needs 11, less than half
  // of 128, and the block drops to 16.
  EXPECT_EQ(128u, big.capacity());
  big.resize(10);
  EXPECT_EQ(16u, big.capacity());
  EXPECT_EQ(std::string(10, 'y'), Bytes(big));
  big.resize(60);  // grows again; the terminator lands at the new length
  EXPECT_EQ(64u, big.capacity());
  EXPECT_EQ(0, big.data()[60]);
}

TEST(Strutf8StorageTest, EmptyStringsOwnNoBuffer) {
  strutf8 empty;
  EXPECT_EQ(nullptr, empty.data());
  EXPECT_STREQ("", empty.c_str());
  EXPECT_EQ(0u, empty.capacity());

  // The string is filled again before each way of emptying it, so a null buffer afterwards comes
  // from that step and not from an earlier one.
  strutf8 s("hello");
  s.resize(0);
  EXPECT_EQ(nullptr, s.data());
  s = "hello";
  s.assign("xyz", 0);
  EXPECT_EQ(nullptr, s.data());
  s = "hello";
  s = static_cast<const char*>(nullptr);
  EXPECT_EQ(nullptr, s.data());
  s = "  \t";
  s.trim();
  EXPECT_EQ(nullptr, s.data());

  // replace that removes everything keeps its buffer.
  s = "hello";
  s.replace(0, 5, "");
  EXPECT_EQ(0u, s.length());
  ASSERT_NE(nullptr, s.data());
  EXPECT_EQ(0, s.data()[0]);

  // A null source gives an empty string even when a length of 4 comes with it; the length must not
  // lead to a read through the null pointer.
  EXPECT_EQ(nullptr, strutf8(nullptr).data());
  EXPECT_EQ(nullptr, strutf8(static_cast<const char*>(nullptr), 4).data());
}

TEST(Strutf8StorageTest, ReserveOnlyGrows) {
  strutf8 s("abc");
  // The result is 0 when the present block is large enough, otherwise the new capacity. 20 bytes
  // and a terminator need 21, hence 32.
  EXPECT_EQ(0u, s.reserve(5));  // capacity 8 already
  EXPECT_EQ(32u, s.reserve(20));
  EXPECT_EQ("abc", Bytes(s));
  strutf8 empty;
  EXPECT_EQ(0u, empty.reserve(0));
  EXPECT_EQ(nullptr, empty.data());
  // Reserving gives an empty string a buffer while its length stays 0, so c_str() has to find a
  // terminator in the new block.
  EXPECT_EQ(4u, empty.reserve(1));
  EXPECT_STREQ("", empty.c_str());
}

TEST(Strutf8Test, AppendKeepsOrDropsEmbeddedZeros) {
  // The length is passed because a bare pointer could not tell that the text goes on after its
  // zero byte.
  const strutf8 withzero("ab\0cd", 5);
  ASSERT_EQ(5u, withzero.length());

  strutf8 a("x");
  a += withzero;  // up to the first zero byte
  EXPECT_EQ("xab", Bytes(a));
  strutf8 b("x");
  b.append(withzero);  // everything
  EXPECT_EQ(std::string("xab\0cd", 6), Bytes(b));
  // Joining with + keeps zero bytes as append(strutf8) does, unlike += above: 5 and 5 bytes give
  // 10.
  EXPECT_EQ(std::string("ab\0cdab\0cd", 10), Bytes(withzero + withzero));
  EXPECT_EQ("ab!", Bytes(strutf8("ab") + "!"));

  // A count of 0 or 0xFFFFFFFF means the rest of the source, and copying stops at a zero byte:
  // from 1 with count 3 the range is b, zero, c, and only "b" arrives. A range that leaves the
  // source adds nothing, as 4 + 2 is beyond 5. Adding 1 and 0xFFFFFFFF in 32 bits would wrap to 0,
  // so the open count needs care in any range check.
  struct Row {
    uint32_t pos, n;
    const char* expect;
  };
  for (const Row& row : {Row{0, 2, "ab"}, Row{3, 2, "cd"}, Row{1, 3, "b"}, Row{3, 0, "cd"},
                         Row{4, 2, ""}, Row{1, 0xFFFFFFFFu, "b"}, Row{6, 0xFFFFFFFFu, ""}}) {
    SCOPED_TRACE(std::to_string(row.pos) + "," + std::to_string(row.n));
    strutf8 c;
    c.append(withzero, row.pos, row.n);
    EXPECT_EQ(row.expect, Bytes(c));
  }

  strutf8 d("q");
  // A single character is appended by value, so a zero counts as a byte of the text here.
  d.append('\0').append('r');
  EXPECT_EQ(std::string("q\0r", 3), Bytes(d));
  // Neither call adds anything. With a plain pointer a count of 0 means no bytes, not the rest as
  // in the form with a position.
  d.append(static_cast<const char*>(nullptr)).append("zz", 0);
  EXPECT_EQ(3u, d.length());
}

TEST(Strutf8Test, OwnContentAsSource) {
  strutf8 s("abcdef");
  s.append(s);  // the buffer moves while it is read
  EXPECT_EQ("abcdefabcdef", Bytes(s));
  // Each pass passes the string's own buffer and doubles the text: 12 bytes become 12 * 32 = 384
  // after five passes.
  for (int i = 0; i < 5; ++i) s.append(s.c_str());
  EXPECT_EQ(12u * 32, s.length());
  EXPECT_EQ(5, s.find("fabc"));
  // The source lies inside the buffer being assigned to, and the short result calls for a smaller
  // block, so the three bytes must be taken before the old one is released.
  s.assign(s.c_str() + 2, 3);
  EXPECT_EQ("cde", Bytes(s));
  // The inserted text is the whole string as it was before the call: "c", then "cde" in place of
  // the "d", then "e".
  s.replace(1, 1, s.c_str());
  EXPECT_EQ("ccdee", Bytes(s));
  const strutf8& same = s;
  s = same;
  EXPECT_EQ("ccdee", Bytes(s));
  // Both arguments point into the string that receives the output. Writing straight into its
  // buffer would change them while they are being read; the second starts at offset 3 and reads
  // "ee".
  s.format("<%s|%s>", s.c_str(), s.c_str() + 3);
  EXPECT_EQ("<ccdee|ee>", Bytes(s));
}

TEST(Strutf8Test, SubstrCases) {
  const strutf8 hello("hello");
  const strutf8 zero("ab\0cd", 5);
  // A count of 0 or 0xFFFFFFFF asks for the rest. A range past the end gives an empty string
  // instead of a shortened one: 3 + 5 is beyond 5. Zero bytes survive in a full copy and in the
  // counted range of 4, while the open range from 1 ends at the next zero.
  struct Row {
    const strutf8* s;
    uint32_t pos, n;
    std::string expect;
  };
  const Row rows[] = {
      {&hello, 0, 0xFFFFFFFFu, "hello"},
      {&hello, 1, 0xFFFFFFFFu, "ello"},
      {&hello, 5, 0xFFFFFFFFu, ""},
      {&hello, 6, 0xFFFFFFFFu, ""},
      {&hello, 1, 0, "ello"},
      {&hello, 1, 3, "ell"},
      {&hello, 3, 5, ""},
      {&hello, 0, 5, "hello"},
      {&zero, 0, 0xFFFFFFFFu, std::string("ab\0cd", 5)},  // full copy
      {&zero, 1, 0xFFFFFFFFu, "b"},                       // up to the next zero
      {&zero, 0, 4, std::string("ab\0c", 4)},
      {&zero, 3, 0, "cd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Bytes(*row.s) + " at " + std::to_string(row.pos) + "," + std::to_string(row.n));
    EXPECT_EQ(row.expect, Bytes(row.s->substr(row.pos, row.n)));
  }
  EXPECT_EQ("", Bytes(strutf8().substr(0, 0)));
}

TEST(Strutf8Test, FindAndReverseFind) {
  const strutf8 hello("hello");
  std::string longpat(60, 'a');
  std::string longhay(200, 'a');
  // From 100 only 50 'a's are left before the 'b', too few for the 60 wanted, so that search has
  // to end at 151.
  longhay[150] = 'b';
  longhay += longpat;  // the first full match of 60 'a's starts after the 'b'
  const strutf8 hay(longhay.c_str());
  const strutf8 zero("x\0ab", 4);
  const strutf8 aaab("aaab");
  const strutf8 empty;
  // From 1 the text matches "ababa" and then has B where the needle wants c. The search must go on
  // with the last three matched bytes as a new start, which leads to 3; dropping all five would
  // miss it.
  const strutf8 borders("xABABABACx");
  // An empty needle is found at the start position, while a null needle, a negative start and a
  // start at the length all give -1.
  struct Row {
    const char* name;
    const strutf8* s;
    const char* text;
    int start;
    bool ignorecase;
    int expect;
  };
  const Row rows[] = {
      {"case folded", &hello, "LO", 0, true, 3},
      {"case kept", &hello, "LO", 0, false, -1},
      {"from 4", &hello, "lo", 4, false, -1},
      {"from 3", &hello, "lo", 3, false, 3},
      {"first of two", &hello, "l", 0, false, 2},
      {"whole", &hello, "hello", 0, false, 0},
      {"longer than rest", &hello, "hellos", 0, false, -1},
      {"start at length", &hello, "o", 5, false, -1},
      {"negative start", &hello, "h", -1, false, -1},
      {"null text", &hello, nullptr, 0, false, -1},
      {"empty text", &hello, "", 2, false, 2},
      {"border fallback", &hello, "ll", 0, false, 2},
      {"self overlap", &aaab, "aab", 0, false, 1},
      {"border restart folded", &borders, "ababac", 0, true, 3},
      {"heap table", &hay, longpat.c_str(), 0, false, 0},
      {"heap table after b", &hay, longpat.c_str(), 100, false, 151},
      {"past embedded zero", &zero, "ab", 0, false, 2},
      {"empty string", &empty, "a", 0, false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expect, row.s->find(row.text, row.start, row.ignorecase));
  }

  // skip leaves out that many bytes at the end before the search: with 2 the text is "hel" and the
  // last "l" is at 2, with 3 it is "he" and there is none. An empty needle gives -1 here, unlike
  // in find.
  struct RevRow {
    const char* text;
    int skip;
    bool ignorecase;
    int expect;
  };
  for (const RevRow& row :
       {RevRow{"l", 0, false, 3}, RevRow{"l", 2, false, 2}, RevRow{"l", 3, false, -1},
        RevRow{"HE", 0, true, 0}, RevRow{"HE", 0, false, -1}, RevRow{"hello", 0, false, 0},
        RevRow{"o", 0, false, 4}, RevRow{"", 0, false, -1}, RevRow{nullptr, 0, false, -1},
        RevRow{"o", -1, false, -1}, RevRow{"hello!", 0, false, -1}}) {
    SCOPED_TRACE(std::string("reversefind ") + (row.text ? row.text : "(null)") + " skip " +
                 std::to_string(row.skip));
    EXPECT_EQ(row.expect, hello.reversefind(row.text, row.skip, row.ignorecase));
  }
}

TEST(Strutf8Test, FindAgreesWithStdStringOnGeneratedText) {
  // A two-letter alphabet gives many partial matches, which is where the
  // failure table is used.
  std::mt19937 rng(7);
  // Draws 'b' about one time in three. With mixcase about half the letters move to upper case,
  // which in ASCII is 32 lower.
  auto text = [&](size_t n, bool mixcase) {
    std::string t;
    for (size_t i = 0; i < n; ++i) {
      char c = rng() % 3 == 0 ? 'b' : 'a';
      t += mixcase && rng() % 2 ? static_cast<char>(c - 32) : c;
    }
    return t;
  };
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    bool ignorecase = round % 2 == 1;
    std::string hay = text(1 + rng() % 80, ignorecase);
    // Needles are mostly up to 8 bytes, so that matches happen often; every hundredth round allows
    // up to 70.
    std::string pat = text(1 + rng() % (round % 100 == 0 ? 70 : 8), ignorecase);
    int start = static_cast<int>(rng() % hay.size());
    // std::string has no search that ignores case, so both sides are lowered first. That keeps
    // lengths, and therefore positions, unchanged.
    size_t want = ignorecase ? lower(hay).find(lower(pat), static_cast<size_t>(start))
                             : hay.find(pat, static_cast<size_t>(start));
    SCOPED_TRACE(hay + " / " + pat + " from " + std::to_string(start) +
                 (ignorecase ? " folded" : ""));
    EXPECT_EQ(want == std::string::npos ? -1 : static_cast<int>(want),
              strutf8(hay.c_str()).find(pat.c_str(), start, ignorecase));
  }
}

TEST(Strutf8Test, FindThroughLongRunsOfNearMisses) {
  // Near misses that share the needle's first byte (and often its last)
  // until the scan gives up comparing candidates and goes on with the
  // failure table: the position found must not depend on where that happens.
  auto repeat = [](const std::string& piece, size_t bytes) {
    // Adds whole pieces, so the result may be longer than asked for but never ends inside a piece.
    std::string t;
    while (t.size() < bytes) t += piece;
    return t;
  };
  const std::string request = "GET /index.html HTTP/1.1";
  // 59 'a's and a 'b': against a run of 59 'a's followed by 'x' the difference shows only at the
  // last of the 60 bytes.
  const std::string run59 = std::string(59, 'a') + "b";
  struct Row {
    const char* name;
    std::string hay;
    std::string needle;
    int start;
  };
  const Row rows[] = {
      {"only the first byte repeats", std::string(3000, 'a') + "b", "aab", 0},
      {"first and last bytes repeat", std::string(3000, 'a'), "aba", 0},
      {"no match in a run", std::string(3000, 'a'), "ab", 0},
      {"near misses, match at the end", repeat("GET /index.html HTTP/1.x ", 4000) + request,
       request, 0},
      {"near misses, match early", "GET /index.html HTTP/1.x " + request + repeat("GET ", 4000),
       request, 0},
      {"long common prefix", repeat(std::string(59, 'a') + "x ", 4000) + run59, run59, 0},
      {"match overlaps the switch", repeat("ab", 1000) + "abac" + repeat("ab", 1000), "ababac", 1},
      {"start inside the run", std::string(500, 'a') + "b" + std::string(500, 'a') + "b", "aab",
       600},
      {"needle as long as the rest", std::string(100, 'a'), std::string(60, 'a'), 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected position is computed and not written in the rows. In the row that overlaps the
    // switch it is 998: the last "ab" of the first thousand bytes and the "abac" after it form the
    // needle.
    size_t want = row.hay.find(row.needle, static_cast<size_t>(row.start));
    EXPECT_EQ(want == std::string::npos ? -1 : static_cast<int>(want),
              strutf8(row.hay.c_str()).find(row.needle.c_str(), row.start));
  }

  // Every start position over a text with dense partial matches.
  std::mt19937 rng(11);
  std::string hay;
  for (int i = 0; i < 1500; ++i) hay += rng() % 5 == 0 ? 'b' : 'a';
  const strutf8 s(hay.c_str());
  // The needles differ in where their repeats lie: at the front, at the back, on both sides of a
  // 'b', or nowhere in the single byte.
  for (const char* needle : {"aaaaab", "baaaa", "aabaaaab", "a"}) {
    for (int start = 0; start < static_cast<int>(hay.size()); ++start) {
      SCOPED_TRACE(std::string(needle) + " from " + std::to_string(start));
      size_t want = hay.find(needle, static_cast<size_t>(start));
      EXPECT_EQ(want == std::string::npos ? -1 : static_cast<int>(want), s.find(needle, start));
    }
  }
}

TEST(Strutf8Test, CompareAndOrdering) {
  // The byte C3 is 195 and so above 'z' at 122. Compared as signed characters it would be negative
  // and the order would turn round.
  struct Row {
    const char* a;
    const char* b;
    int compare;
    bool less;
  };
  // Byte-wise unsigned up to the terminators: a proper prefix is less.
  for (const Row& row :
       {Row{"abc", "abd", -1, true}, Row{"abc", "abcd", -1, true}, Row{"abcd", "abc", 1, false},
        Row{"abc", "abc", 0, false}, Row{"\xC3\xA9", "z", 1, false}, Row{"", "a", -1, true}}) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    strutf8 a(row.a), b(row.b);
    EXPECT_EQ(row.compare, a.compare(row.b));
    // The operators must agree with the sign of compare(), so their expected values are derived
    // from it.
    EXPECT_EQ(row.less, a < b);
    EXPECT_EQ(row.compare > 0, a > b);
    EXPECT_EQ(row.compare >= 0, a >= b);
    EXPECT_EQ(row.compare <= 0, a <= b);
    EXPECT_EQ(row.compare == 0, a == b);
  }
  strutf8 empty, abc("abc");
  EXPECT_LT(empty.compare("abc"), 0);
  EXPECT_GT(abc.compare(nullptr), 0);
  EXPECT_EQ(0, empty.compare(nullptr));
  EXPECT_TRUE(empty < abc);
  EXPECT_FALSE(abc < empty);
  EXPECT_FALSE(empty < strutf8());
  EXPECT_FALSE(abc > abc);
  EXPECT_TRUE(abc >= abc);

  // Equality counts every byte, ordering stops at the first zero.
  strutf8 z1("ab\0x", 4), z2("ab\0y", 4);
  EXPECT_FALSE(z1 == z2);
  EXPECT_FALSE(z1 < z2);
  EXPECT_FALSE(z2 < z1);
  EXPECT_TRUE(z1 == strutf8("ab\0x", 4));
  // The stored length 4 differs from the 2 of the plain text, though both look alike up to the
  // first zero.
  EXPECT_FALSE(z1 == "ab");
  EXPECT_TRUE(strutf8("ab") == "ab");
  EXPECT_TRUE("ab" == strutf8("ab"));
  // A null pointer equals an empty string and nothing longer, matching compare(nullptr) above.
  EXPECT_TRUE(empty == static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty == "");
  EXPECT_FALSE(abc == static_cast<const char*>(nullptr));

  // A count of 0 compares the rest, so 1,0 stands for "ello". The range 3,3 leaves the five bytes
  // and compares like an empty text, which is less than "lo".
  struct PosRow {
    uint32_t pos, n;
    const char* other;
    int expect;
  };
  const strutf8 hello("hello");
  for (const PosRow& row :
       {PosRow{1, 3, "ell", 0}, PosRow{1, 0, "ello", 0}, PosRow{1, 3, "elm", -1},
        PosRow{1, 3, "el", 1}, PosRow{3, 3, "lo", -1}, PosRow{0, 5, "hello", 0}}) {
    SCOPED_TRACE(std::to_string(row.pos) + "," + std::to_string(row.n) + " vs " + row.other);
    EXPECT_EQ(row.expect, hello.compare(row.pos, row.n, strutf8(row.other)));
  }
}

// The results are numbers, 1 for yes and 0 for no. An empty or null argument gives 0 even on an
// empty string, so equals("") and == "" disagree there.
TEST(Strutf8Test, EqualsStartsWithEndsWith) {
  strutf8 empty, hello("hello");
  EXPECT_EQ(0, empty.equals(""));
  EXPECT_EQ(0, empty.equals(nullptr));
  EXPECT_EQ(0, hello.equals(""));
  EXPECT_EQ(1, hello.equals("hello"));
  EXPECT_EQ(0, hello.equals("hell"));
  EXPECT_EQ(1, hello.startswith("he"));
  EXPECT_EQ(0, hello.startswith("hello!"));
  EXPECT_EQ(0, hello.startswith(""));
  EXPECT_EQ(0, empty.startswith("a"));
  EXPECT_EQ(1, hello.endswith("llo"));
  EXPECT_EQ(1, hello.endswith("hello"));
  EXPECT_EQ(0, hello.endswith("hhello"));
  EXPECT_EQ(0, hello.endswith("ll"));
}

TEST(Strutf8Test, ReplaceCases) {
  // Here a count of 0 removes nothing and makes the call an insertion. Position 5, the length, is
  // still valid and appends; position 6, or 3 + 3 bytes, leaves the text as it was, and so does a
  // null text.
  struct Row {
    const char* name;
    uint32_t pos, n;
    const char* text;
    const char* expect;
  };
  for (const Row& row : {Row{"same size", 1, 2, "XY", "hXYlo"}, Row{"shorter", 1, 3, "Z", "hZo"},
                         Row{"longer", 5, 0, " world, a longer tail", "hello world, a longer tail"},
                         Row{"insert front", 0, 0, ">", ">hello"}, Row{"remove", 1, 3, "", "ho"},
                         Row{"pos beyond", 6, 0, "x", "hello"}, Row{"n beyond", 3, 3, "x", "hello"},
                         Row{"null text", 0, 1, nullptr, "hello"}}) {
    SCOPED_TRACE(row.name);
    strutf8 s("hello");
    s.replace(row.pos, row.n, row.text);
    EXPECT_EQ(row.expect, Bytes(s));
    EXPECT_EQ(0, s.data()[s.length()]);
  }
  // A replacement that fits keeps the block.
  strutf8 s("hello");
  // "hello" has a block of 8, and "HHello" with its terminator needs 7, so the address must not
  // change.
  const char* before = s.data();
  s.replace(0, 1, "HH");
  EXPECT_EQ(before, s.data());
  EXPECT_EQ("HHello", Bytes(s));
}

TEST(Strutf8Test, TrimAndCaseChange) {
  // The flags stand in the order of the arguments of trim, right before left.
  struct Row {
    const char* in;
    bool right, left;
    const char* expect;
  };
  for (const Row& row : {Row{"\t x \r\n", true, true, "x"}, Row{"\t x \r\n", true, false, "\t x"},
                         Row{"\t x \r\n", false, true, "x \r\n"}, Row{"x", true, true, "x"},
                         Row{" \t\r\n", false, true, ""}, Row{"a b", true, true, "a b"}}) {
    SCOPED_TRACE(row.in);
    strutf8 s(row.in);
    s.trim(row.right, row.left);
    EXPECT_EQ(row.expect, Bytes(s));
  }
  strutf8 l(" y ");
  // Trimming changes the string itself: the second call starts from "y " and not from " y ".
  EXPECT_EQ("y ", Bytes(l.trimleft()));
  EXPECT_EQ("y", Bytes(l.trimright()));

  // ASCII letters change; the bytes after a lead byte are passed over, so
  // an 'A' right after a stray lead byte stays.
  strutf8 u(
      "Hello \xC3\xA9 \xE4\xB8\xADx\xC3"
      "AbC");
  u.tolower();
  // The literals are split after \xC3 because a hex escape takes in all hex digits that follow,
  // and A, b and C are hex digits.
  EXPECT_EQ(
      "hello \xC3\xA9 \xE4\xB8\xADx\xC3"
      "Abc",
      Bytes(u));
  u.toupper();
  EXPECT_EQ(
      "HELLO \xC3\xA9 \xE4\xB8\xADX\xC3"
      "ABC",
      Bytes(u));
  // E4 announces two more bytes, but only the terminator follows.
  strutf8 tail("ab\xE4");  // a lead byte at the end never reads past it
  tail.toupper();
  EXPECT_EQ("AB\xE4", Bytes(tail));
}

TEST(Strutf8Test, FormatUpToItsLimit) {
  strutf8 s;
  EXPECT_EQ(1, s.format("%d", 5));
  EXPECT_EQ("5", Bytes(s));
  EXPECT_EQ(1u, s.length());

  std::string wide(3000, 'w');
  // The result is the length without the terminator: 3000 + 1 + 4. With it 3006 bytes are needed,
  // hence the block of 4096.
  EXPECT_EQ(3005, s.format("%s-%04d", wide.c_str(), 7));
  EXPECT_EQ(wide + "-0007", Bytes(s));
  EXPECT_EQ(4096u, s.capacity());

  // The output must stay below 524288 bytes.
  EXPECT_EQ(524287, s.format("%*s", 524287, "z"));
  EXPECT_EQ(524287u, s.length());
  // The width pads with blanks on the left, so the letter is the last byte.
  EXPECT_EQ('z', s[524286]);
  strutf8 t("keep");
  // One byte too many fails the call, and the old text "keep" is gone as well, together with its
  // buffer.
  EXPECT_EQ(-1, t.format("%*s", 524288, "z"));
  EXPECT_EQ(0u, t.length());
  EXPECT_EQ(nullptr, t.data());

  // A string already longer than the limit may be reformatted to its length.
  strutf8 big(std::string(600000, 'b').c_str());
  EXPECT_EQ(599999, big.format("%*s", 599999, "q"));

  // Empty output is a success with length 0 and drops the buffer, while a null format is an error.
  EXPECT_EQ(0, s.format("%s", ""));
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(-1, s.format(nullptr));
}

TEST(Strutf8Test, ConvertsFromUtf16) {
  // The three characters take one, two and three bytes in UTF-8, so each of these lengths is
  // converted once.
  const char16_t text[] = {u'A', 0xE9, 0x4E2D, 0};
  EXPECT_EQ("A\xC3\xA9\xE4\xB8\xAD", Bytes(strutf8(text)));
  // The count is in UTF-16 units, not in the bytes produced.
  EXPECT_EQ("A\xC3\xA9", Bytes(strutf8(text, 2)));
  strutf16 w(text);
  EXPECT_EQ("A\xC3\xA9\xE4\xB8\xAD", Bytes(strutf8(w)));
  strutf8 s("old");
  s = w;
  EXPECT_EQ("A\xC3\xA9\xE4\xB8\xAD", Bytes(s));
  s = strutf16();
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(nullptr, strutf8(static_cast<const char16_t*>(nullptr)).data());
}

TEST(Strutf8Test, MoveLeavesSourceEmpty) {
  strutf8 a("moved");
  // The address is kept to show that the move hands over the buffer and does not copy the text.
  const char* p = a.data();
  strutf8 b(std::move(a));
  EXPECT_EQ(p, b.data());
  EXPECT_EQ(nullptr, a.data());  // NOLINT(bugprone-use-after-move)
  strutf8 c;
  c = std::move(b);
  EXPECT_EQ("moved", Bytes(c));
  EXPECT_EQ(0u, b.length());  // NOLINT(bugprone-use-after-move)
  // Moving through a plain release-then-take would lose the text here, as source and target are
  // one string.
  strutf8& same = c;
  c = std::move(same);  // moving onto itself keeps the content
  EXPECT_EQ("moved", Bytes(c));
}

}  // namespace
