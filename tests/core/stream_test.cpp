/*
 * Checks the byte buffer stream: building and assigning it, comparing, replacing ranges, taking
 * over and giving up a malloc block, and using it as a bit array. Cases change a stream and then
 * compare its content, through Bytes or tos8(), together with size, capacity and whether data() is
 * null. Zero bytes count as content. A stream that was given nothing has null data, while one
 * emptied by replace keeps its buffer.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quendal/qdstring.h"

namespace {

using halvik::av::qd::stream;
using halvik::av::qd::strutf16;
using halvik::av::qd::strutf8;

// Null data stands for an empty stream and is turned into an empty vector; otherwise size() sets
// the end, so zero bytes are kept.
std::vector<unsigned char> Bytes(const stream& s) {
  return s.data() == nullptr ? std::vector<unsigned char>()
                             : std::vector<unsigned char>(s.data(), s.data() + s.size());
}

stream Of(std::initializer_list<unsigned char> bytes) {
  std::vector<unsigned char> v(bytes);
  return stream(v.data(), static_cast<uint32_t>(v.size()));
}

TEST(StreamTest, ConstructionAndAssignment) {
  // Three bytes plus a terminator make 4, and the capacity is the power of two strictly above
  // that, 8.
  stream s("abc");
  EXPECT_EQ(3u, s.size());
  EXPECT_EQ(8u, s.capacity());
  EXPECT_STREQ("abc", s.tos8());
  EXPECT_EQ(2u, stream("abc", 2).size());
  EXPECT_EQ(nullptr, stream(static_cast<const char*>(nullptr)).data());
  EXPECT_EQ(nullptr, stream().data());

  // UTF-16 text is copied as two bytes per unit in memory order.
  stream w(u"A\u4E2D");
  EXPECT_EQ((std::vector<unsigned char>{0x41, 0x00, 0x2D, 0x4E}), Bytes(w));
  EXPECT_EQ(2u, stream(u"A\u4E2D", 1).size());

  s = strutf8("ab\0c", 4);
  EXPECT_EQ(4u, s.size());
  s = strutf16(u"xy");
  EXPECT_EQ((std::vector<unsigned char>{'x', 0, 'y', 0}), Bytes(s));
  s = "q";
  EXPECT_EQ(1u, s.size());
  // A null source empties the stream even with a count of 4. The refill below lets the zero count
  // prove the same on its own.
  s.assign(nullptr, 4);
  EXPECT_EQ(nullptr, s.data());
  s = "abc";
  s.assign(reinterpret_cast<const unsigned char*>("z"), 0);
  EXPECT_EQ(nullptr, s.data());

  stream a("12"), b("345");
  a += b;
  // The source is the stream's own buffer, which the append may have to move while growing from 5
  // to 10 bytes.
  a += a;
  EXPECT_STREQ("1234512345", a.tos8());
  const stream& same = a;
  a = same;
  EXPECT_EQ(10u, a.size());
}

// Two streams can be neither less nor equal, as "abc" and "abcd" are, so a missing order must not
// be read as equality.
TEST(StreamTest, OrderComparesOnlyTheCommonLength) {
  stream abc("abc"), abcd("abcd"), abd("abd"), high("\xFF");
  EXPECT_FALSE(abc < abcd);
  EXPECT_FALSE(abcd < abc);
  EXPECT_FALSE(abc == abcd);
  EXPECT_TRUE(abc < abd);
  EXPECT_FALSE(abd < abc);
  EXPECT_TRUE(abc < high);  // unsigned bytes
  EXPECT_TRUE(stream() < abc);
  EXPECT_FALSE(abc < stream());
  EXPECT_TRUE(stream("abc") == abc);
  EXPECT_TRUE(stream() == stream());
}

TEST(StreamTest, ReplaceCases) {
  struct Row {
    const char* name;
    uint32_t pos, n;
    const char* src;
    uint32_t m;
    const char* expect;
  };
  // A position equal to the length is valid and appends, as in "grow". A null source removes the
  // range whatever its count says. A range that leaves the five bytes, such as 4 + 2 = 6, changes
  // nothing.
  for (const Row& row :
       {Row{"same size", 1, 2, "XY", 2, "aXYde"},
        Row{"grow", 5, 0, "0123456789", 10, "abcde0123456789"}, Row{"shrink", 0, 4, "Z", 1, "Ze"},
        Row{"remove", 1, 3, nullptr, 5, "ae"}, Row{"remove m 0", 0, 2, "xx", 0, "cde"},
        Row{"pos beyond", 6, 0, "x", 1, "abcde"}, Row{"n beyond", 4, 2, "x", 1, "abcde"}}) {
    SCOPED_TRACE(row.name);
    stream s("abcde");
    s.replace(row.pos, row.n, reinterpret_cast<const unsigned char*>(row.src), row.m);
    EXPECT_EQ(std::string(row.expect), std::string(s.tos8(), s.size()));
    EXPECT_EQ(0, s.data()[s.size()]);
  }
  stream s("ab");
  s.replace(0, 2, nullptr, 0);  // emptied by replace: the buffer stays
  EXPECT_EQ(0u, s.size());
  EXPECT_NE(nullptr, s.data());
}

TEST(StreamTest, AttachAndDetach) {
  stream s("old");
  unsigned char* block = static_cast<unsigned char*>(malloc(4));
  memcpy(block, "wxyz", 4);
  s.attach(block, 4);
  EXPECT_EQ(block, s.data());
  EXPECT_EQ(4u, s.size());
  // An attached block has exactly the capacity it was passed with, so there is no spare byte for a
  // terminator yet.
  EXPECT_EQ(4u, s.capacity());

  // A same-size replace on an attached block must not write a terminator
  // past its four bytes: the block is reallocated first.
  s.replace(0, 4, reinterpret_cast<const unsigned char*>("WXYZ"), 4);
  EXPECT_EQ(std::string("WXYZ"), std::string(s.tos8(), 4));
  EXPECT_EQ(0, s.data()[4]);
  s.append(reinterpret_cast<const unsigned char*>("!"), 1);
  EXPECT_STREQ("WXYZ!", s.tos8());

  // Detaching hands the buffer to the caller, who must free it, and leaves the stream empty. The
  // six bytes compared below include the terminator.
  unsigned char* out = s.detach();
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0u, s.size());
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(0, memcmp(out, "WXYZ!", 6));
  free(out);

  stream r;
  unsigned char* one = static_cast<unsigned char*>(malloc(2));
  one[0] = 1;
  one[1] = 2;
  r.attach(one, 2);
  r.resize(2);  // same length: room for the terminator is made
  EXPECT_EQ(0, r.data()[2]);
  EXPECT_EQ(nullptr, stream().detach());
}

TEST(StreamTest, BitOperations) {
  stream s;
  // Bits count from the top of each byte: bit 9 is in byte 9 / 8 = 1 under the mask 0x80 >> 1 =
  // 0x40. The stream grows to reach it, with zeros before it.
  EXPECT_TRUE(s.bitset(9, true));
  EXPECT_EQ((std::vector<unsigned char>{0x00, 0x40}), Bytes(s));
  EXPECT_TRUE(s.bits(9));
  EXPECT_FALSE(s.bits(8));
  // Reading past the end gives false and does not lengthen the stream, which still has two bytes
  // further down.
  EXPECT_FALSE(s.bits(16));
  EXPECT_TRUE(s.bitset(0, true));
  EXPECT_TRUE(s.bitset(9, false));
  EXPECT_EQ((std::vector<unsigned char>{0x80, 0x00}), Bytes(s));
  EXPECT_TRUE(s.bitset(31, false));  // clearing beyond the end still lengthens
  EXPECT_EQ((std::vector<unsigned char>{0x80, 0x00, 0x00, 0x00}), Bytes(s));

  struct Row {
    const char* name;
    stream a, b, merged, anded;
  };
  // Merging ORs the bytes and takes the longer length. ANDing keeps this stream's length and
  // leaves bytes beyond the other one as they were, so FF FF with 0F gives 0F FF.
  const Row rows[] = {
      {"longer other", Of({0xF0}), Of({0x0F, 0x81}), Of({0xFF, 0x81}), Of({0x00})},
      {"shorter other", Of({0xFF, 0xFF}), Of({0x0F}), Of({0xFF, 0xFF}), Of({0x0F, 0xFF})},
      {"empty this", stream(), Of({0x01, 0x02}), Of({0x01, 0x02}), stream()},
      {"empty other", Of({0x55}), stream(), Of({0x55}), Of({0x55})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stream m(row.a);
    EXPECT_TRUE(m.bitsmerge(row.b));
    EXPECT_EQ(Bytes(row.merged), Bytes(m));
    stream n(row.a);
    n.bitsand(row.b);
    EXPECT_EQ(Bytes(row.anded), Bytes(n));
  }
}

}  // namespace
