// CBIPack: wire forms byte for byte, run modes, attached and copied input,
// growth, and reads that must never pass the end of the input.
#include "quendal/bi_pack.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

using namespace halvik::av;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the pack's output without taking it: the pack keeps its bytes, so a test can call this,
// write more and call it again. The vector is sized from GetBufferOutLen first, because
// CopyBufferOut writes into memory the caller provides.
Bytes Out(CBIPack& p) {
  Bytes b(p.GetBufferOutLen());
  unsigned n = 0;
  // An empty vector's data() may be null, so a pack with no output skips the copy and yields an
  // empty result.
  if (!b.empty()) {
    EXPECT_EQ(1, p.CopyBufferOut(b.data(), n));
  }
  return b;
}

// Callers pass temporary vectors that die before the buffer is used, so the tests rely on CopyFrom
// taking its own copy of the bytes.
CBIBuffer Buf(const Bytes& b) {
  CBIBuffer c;
  c.CopyFrom(b.data(), unsigned(b.size()));
  return c;
}

// For the length limit rows, where only the size matters and the repeated byte is arbitrary.
CBIBuffer Filled(unsigned n) {
  return Buf(Bytes(n, 0xAB));
}

}  // namespace

// Each row runs one writer on a fresh pack and compares the whole output. The net rows put the
// high byte first (0x1234 gives 12 34), the host rows the low byte first (34 12).
TEST(BiPack, WireFormsByteForByte) {
  // Two UTF-16 units. The word head in the row below counts bytes, so it reads 0 4, and each unit
  // goes out low byte first even though the head is in network order. Static storage lets the
  // lambda use it without a capture.
  static const tag_bi_stru16 two(u"\u0102\u0304", 2);
  struct Row {
    const char* name;
    std::function<unsigned char(CBIPack&)> build;
    Bytes want;
  } rows[] = {
      {"u8", [](CBIPack& p) { return p.Adduint8(0xFE); }, {0xFE}},
      {"u16 net", [](CBIPack& p) { return p.Adduint16(0x1234, 1); }, {0x12, 0x34}},
      {"u16 host", [](CBIPack& p) { return p.Adduint16(0x1234, 0); }, {0x34, 0x12}},
      {"u32 net", [](CBIPack& p) { return p.Adduint32(0x01020304, 1); }, {1, 2, 3, 4}},
      {"u32 host", [](CBIPack& p) { return p.Adduint32(0x01020304, 0); }, {4, 3, 2, 1}},
      {"u64 net",
       [](CBIPack& p) { return p.Adduint64(0x0102030405060708ULL, 1); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"u64 host",
       [](CBIPack& p) { return p.Adduint64(0x0102030405060708ULL, 0); },
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"raw str", [](CBIPack& p) { return p.AddStr("ab"); }, {'a', 'b'}},
      {"end char", [](CBIPack& p) { return p.AddStrEndChar("ab", 0); }, {'a', 'b', 0}},
      {"byte len", [](CBIPack& p) { return p.AddStrLenByte("abc"); }, {3, 'a', 'b', 'c'}},
      {"word len net", [](CBIPack& p) { return p.AddStrLenWord("ab", 1); }, {0, 2, 'a', 'b'}},
      {"word len host", [](CBIPack& p) { return p.AddStrLenWord("ab", 0); }, {2, 0, 'a', 'b'}},
      {"dword len net", [](CBIPack& p) { return p.AddStrLenDWord("a", 1); }, {0, 0, 0, 1, 'a'}},
      {"dword len host", [](CBIPack& p) { return p.AddStrLenDWord("a", 0); }, {1, 0, 0, 0, 'a'}},
      {"utf16 word len",
       [](CBIPack& p) { return p.AddStrLenWord(two, 1); },
       {0, 4, 0x02, 0x01, 0x04, 0x03}},
      {"buf byte len",
       [](CBIPack& p) {
         CBIBuffer b = Buf({7, 8});
         return p.AddBufLenByte(b);
       },
       {2, 7, 8}},
      {"buf word len",
       [](CBIPack& p) {
         CBIBuffer b = Buf({7});
         return p.AddBufLenWord(b, 1);
       },
       {0, 1, 7}},
      {"buf dword len host",
       [](CBIPack& p) {
         CBIBuffer b = Buf({7});
         return p.AddBufLenDWord(b, 0);
       },
       {1, 0, 0, 0, 7}},
      {"tlv8 type 1",
       [](CBIPack& p) {
         CBIBuffer v = Buf({1, 2, 3});
         // The tag's type picks the overload and so the tag's width on the wire: one byte for
         // unsigned char, two for unsigned short, four for unsigned. A plain int literal would fit
         // all three equally and not compile. The last argument picks the width of the length
         // head.
         return p.AddTLV(static_cast<unsigned char>(9), v, qd::BIPackData_LenByte);
       },
       {9, 3, 1, 2, 3}},
      {"tlv16 type 2",
       [](CBIPack& p) {
         CBIBuffer v = Buf({1, 2, 3});
         // AddTLV takes no byte order flag. Tag and head both go out high byte first: 7 as 0 7,
         // length 3 as 0 3.
         return p.AddTLV(static_cast<unsigned short>(7), v, qd::BIPackData_LenWord);
       },
       {0, 7, 0, 3, 1, 2, 3}},
      {"tlv16 type 0",
       [](CBIPack& p) {
         CBIBuffer v = Buf({1, 2, 3});
         // With BIPackData_None only the tag is written. The three value bytes are dropped, not
         // appended without a head.
         return p.AddTLV(static_cast<unsigned short>(7), v, qd::BIPackData_None);
       },
       {0, 7}},
      {"tlv32 type 3",
       [](CBIPack& p) {
         CBIBuffer v = Buf({5});
         return p.AddTLV(0x01020304u, v, qd::BIPackData_LenDWord);
       },
       {1, 2, 3, 4, 0, 0, 0, 1, 5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CBIPack p;
    ASSERT_EQ(1, r.build(p));
    EXPECT_EQ(r.want, Out(p));
  }
}

// Each row is exactly one byte over what its head can express: 256 for a byte head, 65536 for a
// word head. Cut to the head's width, both lengths would become 0 and the reader would lose its
// place in the stream.
TEST(BiPack, LengthHeadThatCannotHoldTheLengthIsRefused) {
  struct Row {
    const char* name;
    std::function<unsigned char(CBIPack&)> build;
  } rows[] = {
      {"buf byte 256",
       [](CBIPack& p) {
         CBIBuffer b = Filled(256);
         return p.AddBufLenByte(b);
       }},
      {"buf word 65536",
       [](CBIPack& p) {
         CBIBuffer b = Filled(65536);
         return p.AddBufLenWord(b, 1);
       }},
      {"str byte 256", [](CBIPack& p) { return p.AddStrLenByte(std::string(256, 'x').c_str()); }},
      {"str word 65536",
       [](CBIPack& p) { return p.AddStrLenWord(std::string(65536, 'x').c_str(), 1); }},
      {"utf16 word 32768 units",
       [](CBIPack& p) {
         // The limit applies to bytes, not units: 32768 units are 65536 bytes, one more than a
         // word head can hold.
         std::u16string s(32768, u'x');
         tag_bi_stru16 w(s.c_str(), unsigned(s.size()));
         return p.AddStrLenWord(w, 1);
       }},
      {"tlv type 1 of 256",
       [](CBIPack& p) {
         CBIBuffer b = Filled(256);
         return p.AddTLV(static_cast<unsigned char>(1), b, qd::BIPackData_LenByte);
       }},
      {"tlv type 2 of 65536",
       [](CBIPack& p) {
         CBIBuffer b = Filled(65536);
         // The length has to be checked before the tag is written, since the loop below expects a
         // refused call to leave no bytes at all, not even the four of this tag.
         return p.AddTLV(1u, b, qd::BIPackData_LenWord);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CBIPack p;
    EXPECT_EQ(0, r.build(p));
    EXPECT_EQ(0u, p.GetBufferOutLen());
  }
  // The largest lengths that fit are written.
  CBIPack p;
  // Both go into one pack, so the total also counts the heads: 1 + 255 + 2 + 65535 = 65793 bytes.
  CBIBuffer b255 = Filled(255), b65535 = Filled(65535);
  EXPECT_EQ(1, p.AddBufLenByte(b255));
  EXPECT_EQ(1, p.AddBufLenWord(b65535, 1));
  EXPECT_EQ(1u + 255 + 2 + 65535, p.GetBufferOutLen());
}

// A pack either builds or reads. The first operation settles which, calls of the other kind then
// return 0, and Reset brings it back to RunMode_None so that the same object can change direction.
TEST(BiPack, RunModeIsFixedByTheFirstOperation) {
  CBIPack p;
  EXPECT_EQ(CBIPack::RunMode_None, p.GetRunMode());
  ASSERT_EQ(1, p.Adduint8(1));
  EXPECT_EQ(CBIPack::RunMode_Pack, p.GetRunMode());
  unsigned char v = 0;
  EXPECT_EQ(0, p.Getuint8(v, 1));
  const unsigned char in[] = {0x42};
  p.SetBufferIn(in, 1, 1);  // ignored while building
  EXPECT_EQ(0, p.GetBufferByteLeft());
  p.Reset();
  EXPECT_EQ(CBIPack::RunMode_None, p.GetRunMode());
  p.SetBufferIn(in, 1, 0);
  EXPECT_EQ(CBIPack::RunMode_Unpack, p.GetRunMode());
  EXPECT_EQ(1, p.Getuint8(v, 1));
  EXPECT_EQ(0x42, v);
  EXPECT_EQ(0, p.Adduint8(1));
  CBIBuffer out;
  EXPECT_EQ(0, p.GetBufferOut(out));
  // Starts at a non-zero value so that the check for 0 below proves the refused copy clears the
  // length.
  unsigned n = 9;
  unsigned char area[4];
  EXPECT_EQ(0, p.CopyBufferOut(area, n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(1, p.CopyDecodeBufferOut(area, n));  // whole input, whatever the position
  EXPECT_EQ(1u, n);
  EXPECT_EQ(0x42, area[0]);
}

// GetBufferOut moves the written bytes to the caller and leaves the pack empty but still in pack
// mode, so writing can go on at once.
TEST(BiPack, GetBufferOutHandsTheBlockOver) {
  CBIPack p;
  CBIBuffer out;
  EXPECT_EQ(0, p.GetBufferOut(out));  // nothing written yet
  // The refused call was still the first operation, so it has already fixed the mode.
  EXPECT_EQ(CBIPack::RunMode_Pack, p.GetRunMode());
  p.AddStr("abc");
  ASSERT_EQ(1, p.GetBufferOut(out));
  EXPECT_EQ(3u, out.GetSize());
  EXPECT_EQ(0, memcmp(out.GetNativeBuf(), "abc", 3));
  EXPECT_EQ(0u, p.GetBufferOutLen());
  p.AddStr("de");  // a new block from capacity 0
  tag_bi_buf b;
  ASSERT_EQ(1, p.GetBufferOut(b));
  EXPECT_EQ(2, b.m_nLen);
  EXPECT_EQ(0, memcmp(b.m_pData, "de", 2));
  // Back-patching only inside what was written.
  p.AddStr("xyz");
  // The arguments are value, offset and byte order. Offset 1 overwrites bytes 1 and 2 of the three
  // written; offset 2 would need a byte 3, which does not exist, so the next call is refused
  // rather than extending the output.
  EXPECT_EQ(1, p.Setuint16(0x0102, 1, 1));
  EXPECT_EQ(0, p.Setuint16(1, 2, 1));
  EXPECT_EQ((Bytes{'x', 1, 2}), Out(p));
  CBIPack other;
  other.AddStr("q");
  EXPECT_EQ(1, p.AddPack(other));
  EXPECT_EQ((Bytes{'x', 1, 2, 'q'}), Out(p));
  // A null pointer is accepted with length 0, as an empty write, and refused with any bytes to
  // copy.
  EXPECT_EQ(1, p.AddBuf(nullptr, 0));
  EXPECT_EQ(0, p.AddBuf(nullptr, 1));
}

// The first block is larger than the first write even when that write is an exact multiple of the
// grow length: with 512, 1 byte gives 512 and 512 bytes give 1024.
TEST(BiPack, GrowthFollowsGrowLengthThenDoubles) {
  CBIPack p;
  // The temporary vector lives until the end of this statement, long enough for the call to copy
  // from it.
  p.AddBuf(Bytes(1).data(), 1);
  EXPECT_EQ(512u, p.GetBufferOutCapacity());
  CBIPack q;
  Bytes big(512, 1);
  q.AddBuf(big.data(), 512);
  EXPECT_EQ(1024u, q.GetBufferOutCapacity());
  q.AddBuf(big.data(), 512);
  // The second 512 bytes fill the block to its last byte, and a full block does not grow until
  // something more is written.
  EXPECT_EQ(1024u, q.GetBufferOutCapacity());
  Bytes more(1024, 2);
  q.AddBuf(more.data(), 1024);  // overflows 1024 by 1024: doubles
  EXPECT_EQ(2048u, q.GetBufferOutCapacity());
  Bytes all = Out(q);
  EXPECT_EQ(2048u, all.size());
  // Looks at both sides of the seam: byte 1023 was written before the block grew and must survive
  // the move, and byte 1024 is the first one written after it.
  EXPECT_EQ(1, all[1023]);
  EXPECT_EQ(2, all[1024]);
  CBIPack r;
  r.SetGrowLen(0);  // taken as 1
  r.Adduint32(1, 1);
  // Four bytes with a grow length of 1 give capacity 5, again one step beyond the write.
  EXPECT_EQ(5u, r.GetBufferOutCapacity());
}

// Writers with room in the block store their bytes directly; the bytes must
// be those of the general path that a first write takes.
TEST(BiPack, WritesWithRoomMatchTheFirstWrite) {
  // These outlive the table, whose lambdas hold them by reference. The first is the longest string
  // a byte head takes; the other two are one byte too long for a byte and a word head.
  const std::string s255(255, 'b'), s256(256, 'b'), s65536(65536, 'w');
  const unsigned char raw[] = {9, 8, 7};
  struct Row {
    const char* name;
    std::function<unsigned char(CBIPack&)> build;
    // The result expected from both the first write and the write with room; the two paths must
    // also agree on what they refuse.
    unsigned char ok;
  } rows[] = {
      {"u8", [](CBIPack& p) { return p.Adduint8(0xFE); }, 1},
      {"u16 net", [](CBIPack& p) { return p.Adduint16(0x1234, 1); }, 1},
      {"u16 host", [](CBIPack& p) { return p.Adduint16(0x1234, 0); }, 1},
      {"u32 net", [](CBIPack& p) { return p.Adduint32(0x01020304, 1); }, 1},
      {"u32 host", [](CBIPack& p) { return p.Adduint32(0x01020304, 0); }, 1},
      {"u64 net", [](CBIPack& p) { return p.Adduint64(0x0102030405060708ULL, 1); }, 1},
      {"u64 host", [](CBIPack& p) { return p.Adduint64(0x0102030405060708ULL, 0); }, 1},
      {"buf", [&](CBIPack& p) { return p.AddBuf(raw, 3); }, 1},
      {"buf empty", [](CBIPack& p) { return p.AddBuf(nullptr, 0); }, 1},
      {"buf null", [](CBIPack& p) { return p.AddBuf(nullptr, 2); }, 0},
      {"str", [](CBIPack& p) { return p.AddStr("abc"); }, 1},
      {"str empty", [](CBIPack& p) { return p.AddStr(""); }, 1},
      {"str null", [](CBIPack& p) { return p.AddStr(nullptr); }, 0},
      {"byte len 255", [&](CBIPack& p) { return p.AddStrLenByte(s255.c_str()); }, 1},
      {"byte len 256", [&](CBIPack& p) { return p.AddStrLenByte(s256.c_str()); }, 0},
      {"byte len empty", [](CBIPack& p) { return p.AddStrLenByte(""); }, 1},
      {"word len net", [](CBIPack& p) { return p.AddStrLenWord("ab", 1); }, 1},
      {"word len host", [](CBIPack& p) { return p.AddStrLenWord("ab", 0); }, 1},
      {"word len 65536", [&](CBIPack& p) { return p.AddStrLenWord(s65536.c_str(), 1); }, 0},
      {"word len null", [](CBIPack& p) { return p.AddStrLenWord(nullptr, 1); }, 0},
      {"dword len net", [](CBIPack& p) { return p.AddStrLenDWord("a", 1); }, 1},
      {"dword len host", [](CBIPack& p) { return p.AddStrLenDWord("a", 0); }, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CBIPack first;
    ASSERT_EQ(r.ok, r.build(first));
    CBIPack p;
    // One byte beforehand allocates a 512-byte block and leaves 511 free, so the writer under test
    // has room.
    ASSERT_EQ(1, p.Adduint8(0xEE));
    ASSERT_EQ(r.ok, r.build(p));
    // For a refused row the first pack is empty, so the expected output is the prefix alone: a
    // refusal must not leave a head behind.
    Bytes want = {0xEE};
    Bytes written = Out(first);
    want.insert(want.end(), written.begin(), written.end());
    EXPECT_EQ(want, Out(p));
    // The longest accepted row adds 1 + 255 bytes, 257 with the prefix, so no row needs a bigger
    // block. A refused 65536-byte string must not enlarge it either.
    EXPECT_EQ(512u, p.GetBufferOutCapacity());
  }
  // A reading pack refuses every writer.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CBIPack p;
    p.SetBufferIn(raw, 3, 1);
    // The row's own result does not apply here. Even the empty writes, which succeed on a building
    // pack, return 0 once the pack is reading.
    EXPECT_EQ(0, r.build(p));
    EXPECT_EQ(0u, p.GetBufferOutLen());
  }
}

// Checks the edge of the room test: a write that ends on the last byte stays in the block, and one
// byte more doubles it.
TEST(BiPack, WriteThatFillsTheBlockExactlyStaysInIt) {
  CBIPack p;
  Bytes head(510, 3);
  ASSERT_EQ(1, p.AddBuf(head.data(), 510));
  ASSERT_EQ(1, p.Adduint16(0x0102, 1));  // the last two bytes of the block
  EXPECT_EQ(512u, p.GetBufferOutCapacity());
  ASSERT_EQ(1, p.Adduint8(4));  // one byte more: the block doubles
  EXPECT_EQ(1024u, p.GetBufferOutCapacity());
  // 510 + 2 + 1 bytes are in so far, and 507 more make 1020 of 1024.
  Bytes big(507, 5);
  ASSERT_EQ(1, p.AddBuf(big.data(), 507));  // 1020 written: 4 bytes left
  ASSERT_EQ(1, p.AddStrLenWord("ab", 1));   // head and bytes fill them
  EXPECT_EQ(1024u, p.GetBufferOutCapacity());
  // The length head and the string need two bytes together and none are free, so 1024 becomes 2048
  // for a total of 1026.
  ASSERT_EQ(1, p.AddStrLenByte("c"));  // head and byte over the end: grows first
  EXPECT_EQ(2048u, p.GetBufferOutCapacity());
  Bytes want = head;
  want.insert(want.end(), {1, 2, 4});
  want.insert(want.end(), big.begin(), big.end());
  want.insert(want.end(), {0, 2, 'a', 'b', 1, 'c'});
  EXPECT_EQ(want, Out(p));
}

// Nothing in the stream records the byte order, so the reads must repeat the writes' widths and
// order flags in the same sequence. The values are not palindromic by byte, so a wrong order
// shows.
TEST(BiPack, IntegersReadBackInBothOrders) {
  CBIPack w;
  w.Adduint16(0xBEEF, 1);
  w.Adduint16(0xBEEF, 0);
  w.Adduint32(0xDEADBEEF, 1);
  w.Adduint32(0xDEADBEEF, 0);
  w.Adduint64(0x0123456789ABCDEFULL, 1);
  w.Adduint64(0x0123456789ABCDEFULL, 0);
  Bytes bytes = Out(w);
  CBIPack r;
  r.SetBufferIn(bytes.data(), unsigned(bytes.size()), 0);
  unsigned short s = 0;
  unsigned d = 0;
  unsigned long long q = 0;
  EXPECT_EQ(1, r.Getuint16(s, 1, 0));  // peek
  EXPECT_EQ(0u, r.GetReadPos());
  EXPECT_EQ(1, r.Getuint16(s, 1, 1));
  EXPECT_EQ(0xBEEF, s);
  EXPECT_EQ(1, r.Getuint16(s, 0, 1));
  EXPECT_EQ(0xBEEF, s);
  EXPECT_EQ(1, r.Getuint32(d, 1, 1));
  EXPECT_EQ(0xDEADBEEFu, d);
  EXPECT_EQ(1, r.Getuint32(d, 0, 1));
  EXPECT_EQ(0xDEADBEEFu, d);
  EXPECT_EQ(1, r.Getuint64(q, 1, 1));
  EXPECT_EQ(0x0123456789ABCDEFULL, q);
  EXPECT_EQ(1, r.Getuint64(q, 0, 1));
  EXPECT_EQ(0x0123456789ABCDEFULL, q);
  // All 2 + 2 + 4 + 4 + 8 + 8 = 28 bytes are consumed, and the peek counted for nothing.
  EXPECT_EQ(0, r.GetBufferByteLeft());
}

TEST(BiPack, ShortInputFailsWithoutMoving) {
  const unsigned char in[] = {1, 2, 3};
  CBIPack r;
  r.SetBufferIn(in, 3, 1);
  // A non-zero start value shows that a refused read leaves its target alone.
  unsigned d = 7;
  unsigned long long q = 0;
  unsigned char b[4];
  EXPECT_EQ(0, r.Getuint32(d, 1, 1));
  EXPECT_EQ(7u, d);
  EXPECT_EQ(0, r.Getuint64(q, 1, 1));
  EXPECT_EQ(0, r.GetBuf(b, 4, 1));
  // A negative length has to be refused as such; compared as unsigned it would be huge, and as
  // signed it would seem to fit.
  EXPECT_EQ(0, r.GetBuf(b, -1, 1));
  EXPECT_EQ(0, r.JumpDWord());
  EXPECT_EQ(0, r.JumpBuf(-1));
  EXPECT_EQ(0u, r.GetReadPos());
  // From here the three bytes are used up: a word leaves one, a second word does not fit, and a
  // byte takes the last.
  EXPECT_EQ(1, r.JumpWord());
  EXPECT_EQ(0, r.JumpWord());
  EXPECT_EQ(1, r.JumpByte());
  EXPECT_EQ(0, r.JumpByte());
  unsigned char v;
  EXPECT_EQ(0, r.Getuint8(v, 1));
}

TEST(BiPack, PointerFormsNeedAttachedInput) {
  // Three plain bytes, then a word head of 2 and its two bytes.
  const unsigned char in[] = {'h', 'e', 'y', 0x00, 0x02, 'o', 'k'};
  CBIPack copied;
  copied.SetBufferIn(in, sizeof(in), 0);
  unsigned char* p = nullptr;
  // The refusals that follow must not move the position, or the copying read further down would
  // miss its head.
  EXPECT_EQ(0, copied.GetBuf(&p, 3, 1));
  char text[4] = {0};
  EXPECT_EQ(0, copied.GetString(text, 3, 0, 1));
  tag_bi_stru16 w;
  EXPECT_EQ(0, copied.GetStrWordLenHead(w, 1));
  EXPECT_EQ(0u, copied.GetReadPos());
  // The copying forms work on the private copy.
  tag_bi_buf b;
  // Steps over "hey" to the word head.
  copied.JumpBuf(3);
  EXPECT_EQ(1, copied.GetBufWordLenHead(b, 1));
  EXPECT_EQ(2, b.m_nLen);

  CBIPack attached;
  attached.SetBufferIn(in, sizeof(in), 1);
  ASSERT_EQ(1, attached.GetBuf(&p, 3, 1));
  // The result is the caller's own address, so it is valid only as long as the caller's array.
  EXPECT_EQ(in, p);
  attached.Reset();
  attached.SetBufferIn(in, sizeof(in), 1);
  ASSERT_EQ(1, attached.GetString(text, 3, 0, 1));
  EXPECT_STREQ("hey", text);
  ASSERT_EQ(1, attached.GetStrWordLenHead(w, 1));
  // The head's 2 bytes become 2 UTF-16 units, each byte widened to one unit. This is not the
  // inverse of AddStrLenWord for UTF-16, which writes a head of 4 for two units.
  EXPECT_EQ(2, w.m_nLen);
  EXPECT_EQ(u'o', w.m_pData[0]);
  EXPECT_EQ(0, attached.GetBufferByteLeft());

  attached.Reset();
  attached.SetBufferIn(in, sizeof(in), 1);
  qd::strutf16 s;
  ASSERT_EQ(1, attached.GetString(s, 3, 1, 1));
  EXPECT_EQ(3u, s.length());
  EXPECT_EQ(u'y', s.c_str()[2]);
}

TEST(BiPack, WordLengthHeadReads) {
  // Three records: a head of 3 with "abc", a head of 0, and a head of 5 followed by only one byte.
  const unsigned char in[] = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x05, 'x'};
  CBIPack r;
  r.SetBufferIn(in, sizeof(in), 0);
  tag_bi_str s;
  ASSERT_EQ(1, r.GetStrWordLenHead(s, 0));  // peek
  EXPECT_EQ(0u, r.GetReadPos());
  ASSERT_EQ(1, r.GetStrWordLenHead(s, 1));
  EXPECT_STREQ("abc", s.c_str());
  EXPECT_EQ(1, r.GetStrWordLenHead(s, 1));  // head 0: empty
  EXPECT_EQ(nullptr, s.c_str());
  // Set to a non-null pointer first, so the null check below proves the failed read clears the
  // result.
  tag_bi_buf b(in, 2);
  EXPECT_EQ(0, r.GetBufWordLenHead(b, 1));  // promises 5, holds 1
  EXPECT_EQ(nullptr, b.m_pData);
  // 2 + 3 + 2 bytes were read successfully. The failed read goes back to before its head, not to
  // just after it.
  EXPECT_EQ(7u, r.GetReadPos());
}

// Three values with different tag widths go into one pack, so a read that takes a byte too many or
// too few spoils the next tag.
TEST(BiPack, TlvRoundTripsInEveryTagWidthAndType) {
  const qd::BIPackDataType types[] = {qd::BIPackData_None, qd::BIPackData_LenByte,
                                      qd::BIPackData_LenWord, qd::BIPackData_LenDWord};
  for (qd::BIPackDataType t : types) {
    SCOPED_TRACE(int(t));
    CBIBuffer v = Buf({'v', 'a', 'l'});
    CBIPack w;
    ASSERT_EQ(1, w.AddTLV(static_cast<unsigned char>(0x11), v, t));
    ASSERT_EQ(1, w.AddTLV(static_cast<unsigned short>(0x2233), v, t));
    ASSERT_EQ(1, w.AddTLV(0x44556677u, v, t));
    Bytes bytes = Out(w);
    CBIPack r;
    // Attached, because the pointer form of GetTLV used for the third value returns an address
    // inside the input.
    r.SetBufferIn(bytes.data(), unsigned(bytes.size()), 1);
    unsigned char t8 = 0;
    unsigned short t16 = 0;
    unsigned t32 = 0;
    CBIBuffer got;
    ASSERT_EQ(1, r.GetTLV(t8, got, t, 1));
    EXPECT_EQ(0x11, t8);
    // With BIPackData_None the writer dropped the value, so the read finds only a tag and returns
    // an empty buffer.
    EXPECT_EQ(t == qd::BIPackData_None ? 0u : 3u, got.GetSize());
    ASSERT_EQ(1, r.GetTLV(t16, got, t, 1));
    EXPECT_EQ(0x2233, t16);
    unsigned char* p = nullptr;
    unsigned n = 0;
    ASSERT_EQ(1, r.GetTLV(t32, &p, n, t, 1));
    EXPECT_EQ(0x44556677u, t32);
    if (t != qd::BIPackData_None) {
      EXPECT_EQ(3u, n);
      EXPECT_EQ(0, memcmp(p, "val", 3));
    }
    EXPECT_EQ(0, r.GetBufferByteLeft());
  }
}

TEST(BiPack, TlvHeadPromisingMoreThanTheInputIsRefused) {
  // Most rows promise more bytes than follow; the last has one byte where a four-byte head should
  // be. The 4G head is the hard case: position 5 plus 0xFFFFFFFF wraps to 4 in 32 bits, so a check
  // that adds them would pass.
  struct Row {
    const char* name;
    Bytes in;
    qd::BIPackDataType t;
  } rows[] = {
      {"byte head", {1, 200, 'x'}, qd::BIPackData_LenByte},
      {"word head", {1, 0xFF, 0xFF, 'x'}, qd::BIPackData_LenWord},
      {"dword head 4G", {1, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, qd::BIPackData_LenDWord},
      {"missing head", {1, 0}, qd::BIPackData_LenDWord},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CBIPack p;
    p.SetBufferIn(r.in.data(), unsigned(r.in.size()), 1);
    unsigned char tag = 0;
    CBIBuffer v = Buf({1, 2});
    EXPECT_EQ(0, p.GetTLV(tag, v, r.t, 1));
    // The buffer may keep its old two bytes or be emptied, but must not be sized from the promised
    // length. The shortest input here is also two bytes, so keeping them passes in every row.
    EXPECT_LE(v.GetSize(), r.in.size());
    CBIPack q;
    q.SetBufferIn(r.in.data(), unsigned(r.in.size()), 1);
    unsigned char* ptr = nullptr;
    unsigned n = 0;
    EXPECT_EQ(0, q.GetTLV(tag, &ptr, n, r.t, 1));
  }
}

// The result is the number of bytes before the first match, and the search leaves the read
// position alone. With no match it is the full length, 4 here, so a caller must tell that from a
// real offset; -1 means there is nothing to search.
TEST(BiPack, CheckBufEndChar) {
  const unsigned char in[] = {0x41, 0x42, 0x00, 0x43};
  CBIPack r;
  EXPECT_EQ(-1, r.CheckBufEndChar(0));
  r.SetBufferIn(in, 4, 1);
  EXPECT_EQ(2, r.CheckBufEndChar(0x00));
  EXPECT_EQ(4, r.CheckBufEndChar(0x7A));
  EXPECT_EQ(0u, r.GetReadPos());
  r.JumpBuf(4);
  EXPECT_EQ(-1, r.CheckBufEndChar(0x00));
}

TEST(BiPack, AttachedInputIsReadInPlaceAndCopiedInputIsPrivate) {
  unsigned char in[] = {1, 2, 3, 4};
  CBIPack copied, attached;
  copied.SetBufferIn(in, 4, 0);
  attached.SetBufferIn(in, 4, 1);
  // Changed after both packs were set up, so it reaches only the one that reads the caller's
  // memory.
  in[0] = 9;
  unsigned char a = 0, b = 0;
  copied.Getuint8(a, 1);
  attached.Getuint8(b, 1);
  EXPECT_EQ(1, a);
  EXPECT_EQ(9, b);
  CBIBuffer src = Buf({5, 6});
  // A reading pack accepts new input without Reset. One byte of the old input was already
  // consumed, yet both new bytes are left, so the position starts again at 0.
  copied.SetBufferIn(src, 1);  // replaces the private copy (freed)
  EXPECT_EQ(2, copied.GetBufferByteLeft());
}
