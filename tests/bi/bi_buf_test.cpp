// BI values, CBIBuffer and the free functions over them.
#include "quendal/bi_buf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "quendal/lockrw.h"

using namespace halvik::av;

namespace {

std::string Str(const tag_bi_str& s) {
  // Null is shown as its own text because these tests tell a null string from an empty one.
  return s.m_pData ? std::string(s.m_pData, size_t(s.m_nLen)) : "<null>";
}

std::u16string U16(const tag_bi_stru16& s) {
  return s.m_pData ? std::u16string(s.m_pData, size_t(s.m_nLen)) : u"<null>";
}

tag_bi_str MakeStr(const char* s) {
  return tag_bi_str(s);
}

}  // namespace

TEST(BiBuffer, AllocBaseRoundsCapacityAndKeepsBlockWithinIt) {
  CBIBuffer b;
  // A base of 0 is refused and the default of 1 stays.
  EXPECT_EQ(0, b.SetAllocBase(0));
  EXPECT_EQ(1u, b.GetAllocBase());
  ASSERT_EQ(1, b.SetAllocBase(16));
  ASSERT_NE(nullptr, b.Resize(1));
  // Capacity is rounded up to the base: with base 16, size 1 takes 16 bytes and size 17 takes 32.
  EXPECT_EQ(16u, b.GetCapacity());
  b.GetNativeBuf()[0] = 'x';
  ASSERT_NE(nullptr, b.Resize(17));
  EXPECT_EQ(32u, b.GetCapacity());
  EXPECT_EQ('x', b.GetNativeBuf()[0]);
  unsigned char* block = b.GetNativeBuf();
  // Shrinking to 16 fits the capacity of 32, so the block must not move.
  ASSERT_NE(nullptr, b.Resize(16));
  EXPECT_EQ(block, b.GetNativeBuf());
  EXPECT_EQ(16u, b.GetSize());
  // Null is the normal result for size 0, which also gives up the capacity.
  EXPECT_EQ(nullptr, b.Resize(0));
  EXPECT_EQ(1, b.IsEmpty());
  EXPECT_EQ(0u, b.GetCapacity());
}

TEST(BiBuffer, CopyFromAttachDetachAppend) {
  CBIBuffer b;
  EXPECT_EQ(0, b.CopyFrom(nullptr, 0));  // null into empty: own pointer
  ASSERT_EQ(1, b.CopyFrom(reinterpret_cast<const unsigned char*>("hello"), 5));
  // The buffer's own start pointer is refused even with a shorter length, so the size stays 5.
  EXPECT_EQ(0, b.CopyFrom(b.GetNativeBuf(), 3));
  EXPECT_EQ(5u, b.GetSize());
  // A source inside the own block is read safely.
  ASSERT_EQ(1, b.CopyFrom(b.GetNativeBuf() + 1, 4));
  EXPECT_EQ(0, memcmp(b.GetNativeBuf(), "ello", 4));
  // Growing from 4 to 8 bytes may move the block that the source points into; the appended half
  // must still be right.
  ASSERT_NE(nullptr, b.Append(b.GetNativeBuf(), 4));
  EXPECT_EQ(8u, b.GetSize());
  EXPECT_EQ(0, memcmp(b.GetNativeBuf(), "elloello", 8));
  EXPECT_EQ(nullptr, b.Append(nullptr, 3));
  EXPECT_EQ(8u, b.GetSize());
  // Null with length 0 empties a filled buffer and returns 1. On the empty buffer above it
  // returned 0, as null was then its own pointer.
  EXPECT_EQ(1, b.CopyFrom(nullptr, 0));
  EXPECT_EQ(1, b.IsEmpty());

  // Attach takes over the block and Detach hands it back, so it comes from malloc and the test
  // frees it after Detach.
  unsigned char* block = static_cast<unsigned char*>(malloc(3));
  memcpy(block, "abc", 3);
  ASSERT_EQ(1, b.Attach(block, 3));
  EXPECT_EQ(block, b.GetNativeBuf());
  EXPECT_EQ(0, b.Attach(block, 3));
  unsigned char* out = b.Detach();
  EXPECT_EQ(block, out);
  EXPECT_EQ(1, b.IsEmpty());
  free(out);

  CBIBuffer c;
  c.CopyFrom(reinterpret_cast<const unsigned char*>("xyz"), 3);
  c.SetAllocBase(8);
  CBIBuffer d(c);
  // A copy takes the bytes but not the base, while Swap below exchanges the base as well.
  EXPECT_EQ(1u, d.GetAllocBase());
  EXPECT_EQ(0, d.Compare(c.GetNativeBuf(), 3));
  d.Swap(c);
  EXPECT_EQ(8u, d.GetAllocBase());
  unsigned char v = 0;
  // Index 2 is the last of three bytes; 3 is out of range for both GetAt and SetAt.
  EXPECT_EQ(1, d.GetAt(2, &v));
  EXPECT_EQ('z', v);
  EXPECT_EQ(0, d.GetAt(3, &v));
  EXPECT_EQ(0, d.SetAt(3, 'q'));
  EXPECT_EQ(1, d.SetAt(0, 'q'));
  tag_bi_buf asBuf = d;
  EXPECT_EQ(3, asBuf.m_nLen);
  EXPECT_EQ(0, memcmp(asBuf.m_pData, "qyz", 3));
}

TEST(BiBuffer, CompareIsLexicographic) {
  struct Row {
    const char* a;
    const char* b;
    int want;
  } rows[] = {
      {"abc", "abd", -1}, {"abc", "ab", 1}, {"ab", "abc", -1}, {"abc", "abc", 0}, {"", "a", -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    CBIBuffer b;
    b.CopyFrom(reinterpret_cast<const unsigned char*>(r.a), unsigned(strlen(r.a)));
    EXPECT_EQ(r.want,
              b.Compare(reinterpret_cast<const unsigned char*>(r.b), unsigned(strlen(r.b))));
  }
  CBIBuffer b;
  // An empty buffer against null gives -1, not 0.
  EXPECT_EQ(-1, b.Compare(nullptr, 0));
}

TEST(BiValues, BufferCopiesAndComparisons) {
  const unsigned char five[] = {1, 2, 3, 4, 5};
  tag_bi_buf a(five, 5), b(five, 3), c(five, 3);
  // Where one value is the start of the other, the result is the difference in length, 5 - 3 = 2,
  // not just a sign.
  EXPECT_EQ(2, bi_buf_cmp(a, b));
  EXPECT_EQ(-2, bi_buf_cmp(b, a));
  EXPECT_EQ(0, bi_buf_cmp(b, c));
  EXPECT_EQ(1, b == c);
  // As a signed char 200 would be -56 and sort before 3; the expected -1 needs unsigned bytes.
  c.m_pData[2] = 200;
  EXPECT_EQ(-1, bi_buf_cmp(b, c));  // unsigned byte order, not the difference
  EXPECT_EQ(1, bi_buf_cmp(c, b));
  tag_bi_buf empty(five, 0);
  EXPECT_EQ(nullptr, empty.m_pData);
  tag_bi_buf& alias = a;
  a = alias;  // self-assignment keeps the bytes
  EXPECT_EQ(0, memcmp(a.m_pData, five, 5));
  // Bytes 2 and 3 move to the front of the block they are read from.
  a.assign(a.m_pData + 1, 2);  // a source inside the own block
  EXPECT_EQ(2, a.m_nLen);
  EXPECT_EQ(2, a.m_pData[0]);

  tag_bi_short_buf s1(five, 5), s2(five, 2);
  EXPECT_EQ(3, bi_buf_cmp(s1, s2));
  tag_bi_short_buf s3(s1);
  EXPECT_EQ(1, s3 == s1);
}

TEST(BiValues, PutAndGetBuf) {
  const unsigned char bytes[] = {9, 8, 7};
  tag_bi_buf dst(bytes, 3);
  tag_bi_buf emptySrc;
  // An empty tag_bi_buf reports success but changes nothing, whereas the empty CBIBuffer below
  // clears the target.
  EXPECT_EQ(1, bi_put_buf(dst, emptySrc));
  EXPECT_EQ(3, dst.m_nLen);  // unchanged
  CBIBuffer emptyBuf;
  EXPECT_EQ(1, bi_put_buf(dst, emptyBuf));
  EXPECT_EQ(0, dst.m_nLen);
  EXPECT_EQ(nullptr, dst.m_pData);
  EXPECT_EQ(1, bi_put_buf(dst, bytes, 2));
  EXPECT_EQ(2, dst.m_nLen);

  unsigned char area[3] = {0, 0, 0};
  // The cast picks the overload: a bare nullptr would fit both unsigned char* and unsigned char**.
  EXPECT_EQ(0, bi_get_buf(static_cast<unsigned char*>(nullptr), dst));
  EXPECT_EQ(1, bi_get_buf(area, dst));
  EXPECT_EQ(8, area[1]);
  unsigned char* copy = nullptr;
  // This form allocates the copy, and the caller must free it.
  EXPECT_EQ(1, bi_get_buf(&copy, dst));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(dst.m_pData, copy);
  free(copy);
  CBIBuffer into;
  EXPECT_EQ(1, bi_get_buf(into, dst));
  EXPECT_EQ(2u, into.GetSize());
  EXPECT_EQ(0, bi_get_buf(into, emptySrc));

  tag_bi_buf moved;
  EXPECT_EQ(1, bi_detach_buf(moved, dst));
  EXPECT_EQ(2, moved.m_nLen);
  EXPECT_EQ(nullptr, dst.m_pData);
}

TEST(BiValues, NarrowStrings) {
  tag_bi_str s("abc");
  EXPECT_EQ(3, s.m_nLen);
  // The terminator lies behind the counted length of 3.
  EXPECT_EQ('\0', s.m_pData[3]);
  tag_bi_str e("");
  EXPECT_EQ(nullptr, e.c_str());
  // Null or a zero length is refused, and the old text stays.
  EXPECT_EQ(0, bi_put_str(s, nullptr, 3));
  EXPECT_EQ(0, bi_put_str(s, "x", 0));
  EXPECT_EQ("abc", Str(s));
  // Length 0xFFFFFFFF means up to the terminator, here 5 characters; a length of 2 cuts the same
  // text to "he".
  EXPECT_EQ(1, bi_put_str(s, "hello", 0xFFFFFFFFu));
  EXPECT_EQ("hello", Str(s));
  EXPECT_EQ(1, bi_put_str(s, "hello", 2));
  EXPECT_EQ("he", Str(s));
  EXPECT_EQ(0, bi_put_str(s, e));
  EXPECT_EQ(-1, bi_str_cmp(MakeStr("ab"), MakeStr("ac")));
  EXPECT_EQ(1, MakeStr("ab") == MakeStr("ab"));

  bi_str_utf8 u("x");
  // Unlike tag_bi_str, this type keeps a zero-length text as an empty string that is not null.
  // Only a null source makes it null.
  u.assign("ignored", 0);
  ASSERT_NE(nullptr, u.c_str());
  EXPECT_STREQ("", u.c_str());
  EXPECT_EQ(0u, u.length());
  u = static_cast<const char*>(nullptr);
  EXPECT_EQ(nullptr, u.c_str());
}

TEST(BiValues, Utf16StringsConvertAndCompare) {
  tag_bi_stru16 w("h\xC3\xA9", 0xFFFFFFFFu);  // "hé"
  EXPECT_EQ(u"h\u00e9", U16(w));
  // The two UTF-8 bytes C3 A9 become one unit, U+00E9, so the length is 2 and index 2 holds the
  // terminator.
  EXPECT_EQ(0, w.m_pData[2]);
  tag_bi_str back(w);
  EXPECT_EQ("h\xC3\xA9", Str(back));
  tag_bi_stru16 fromUnits(u"abc", 0xFFFFFFFFu);
  EXPECT_EQ(3, fromUnits.m_nLen);
  tag_bi_stru16 none(static_cast<const char*>(nullptr), 3);
  EXPECT_EQ(nullptr, none.m_pData);

  // Equal lengths compare the stored little-endian bytes: 0x0100 is 00 01,
  // 0x00FF is FF 00, so U+0100 sorts first.
  tag_bi_stru16 a(u"\u0100", 1), b(u"\u00ff", 1);
  EXPECT_EQ(-1, bi_str_cmp(a, b));
  // The lengths differ here, 3 against 1, and only the sign of the result is checked.
  EXPECT_EQ(1, bi_str_cmp(fromUnits, a) > 0 ? 1 : 0);

  bi_str_utf16 s("abc");
  EXPECT_EQ(3u, s.length());
  // The result is the new length. A null source gives 0 but keeps the old text, while a real
  // pointer with length 0, as further down, empties the string.
  EXPECT_EQ(0u, s.assign(static_cast<const char*>(nullptr)));
  EXPECT_EQ(3u, s.length());  // unchanged
  EXPECT_EQ(2u, s.assign(u"xy", 2));
  EXPECT_EQ(u"xy", U16(s));
  EXPECT_EQ(0u, s.assign("abc", 0));
  EXPECT_EQ(nullptr, s.c_str());

  tag_bi_stru16 dst(u"keep", 4);
  EXPECT_EQ(0, bi_put_str(dst, "", 0xFFFFFFFFu));
  EXPECT_EQ(u"keep", U16(dst));
  EXPECT_EQ(1, bi_put_str(dst, "new", 3));
  EXPECT_EQ(u"new", U16(dst));
  EXPECT_EQ(1, bi_put_str(dst, u"wide", 0xFFFFFFFFu));
  EXPECT_EQ(u"wide", U16(dst));

  bi_str_utf8 narrow(s);
  EXPECT_EQ(nullptr, narrow.c_str());  // s is empty
  bi_str_utf16 t("z\xE4\xB8\xAD");
  narrow = t;
  EXPECT_STREQ("z\xE4\xB8\xAD", narrow.c_str());
  narrow = s;  // an empty source empties the target
  EXPECT_EQ(nullptr, narrow.c_str());
}

TEST(BiValues, CombineStringsAndPaths) {
  struct Row {
    const char* a;
    const char* b;
    const char* path;
  } rows[] = {{"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
              {"", "", "/"},       {"", "x", "/x"},   {"a", "", "a/"},    {"a\\", "b", "a\\/b"}};
  // Exactly one slash joins the parts: it is added when both lack it and dropped once when both
  // have it. A backslash does not count as a separator, so "a\" and "b" give "a\/b".
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " + " + r.b);
    tag_bi_str a(r.a), b(r.b), out;
    bi_combine_path(a, b, out);
    EXPECT_EQ(r.path, Str(out));
    // The same rows must hold for UTF-16, compared after conversion back.
    tag_bi_stru16 wa(r.a, 0xFFFFFFFFu), wb(r.b, 0xFFFFFFFFu), wout;
    bi_combine_path(wa, wb, wout);
    EXPECT_EQ(r.path, Str(tag_bi_str(wout)));
  }
  tag_bi_str a("ab"), b("cd");
  bi_combine_str(a, b, a);  // out may be an input
  EXPECT_EQ("abcd", Str(a));
  tag_bi_str e1, e2, out;
  bi_combine_str(e1, e2, out);
  // Two empty inputs give a string of length 0 that is not null.
  ASSERT_NE(nullptr, out.m_pData);
  EXPECT_EQ(0, out.m_nLen);
  tag_bi_stru16 wa(u"x", 1), wb(u"y", 1);
  // Here the output is the second input, which must be read before it is overwritten.
  bi_combine_str(wa, wb, wb);
  EXPECT_EQ(u"xy", U16(wb));
}

TEST(BiValues, ReviseBackslash) {
  tag_bi_str s("a\\b\\c");
  bi_revise_backslash(s);
  EXPECT_EQ("a/b/c", Str(s));
  // The first unit is not ASCII and must come through unchanged.
  tag_bi_stru16 w(u"\u4e2d\\x", 3);
  bi_revise_backslash(w);
  EXPECT_EQ(u"\u4e2d/x", U16(w));
}

namespace {
// Reports its own deletion through the flag, which must therefore outlive the object.
struct Counted : tag_st_obj {
  explicit Counted(bool* gone) : m_pGone(gone) {}
  ~Counted() override { *m_pGone = true; }
  bool* m_pGone;
};
}  // namespace

TEST(BiObject, CountsAndDeletesItself) {
  bool gone = false;
  Counted* o = new Counted(&gone);
  // A new object starts with one reference, owned by its creator.
  EXPECT_EQ(1, o->m_nRef.load());
  EXPECT_EQ(2, o->AddRef());
  // Release returns 0 while the object lives on and 1 when it has deleted itself, not the
  // remaining count. AddRef does return the count.
  EXPECT_EQ(0, o->Release());
  EXPECT_FALSE(gone);
  EXPECT_EQ(1, o->Release());
  EXPECT_TRUE(gone);
}

TEST(BiObjectConcurrent, ExtraReferencesHoldTheLock) {
  CQDLockRW lock;
  bool gone = false;
  Counted* o = new Counted(&gone);
  o->setrwlock(&lock);
  o->AddRef_w();  // holds the lock for writing
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CQDAutolockReadWrite guard(lock);  // waits for the object's hold
    entered = true;
  });
  // A reader on a third thread is turned away while the reference holds it.
  auto probe = [&lock] {
    unsigned char taken = 0;
    // The attempt is made on a thread of its own, as this one already holds the lock through the
    // object. A read lock that was gained is given back at once.
    std::thread([&] {
      taken = lock.TryLockRD();
      if (taken) lock.Unlock();
    }).join();
    return taken;
  };
  EXPECT_EQ(0, probe());
  // This cannot fail by timing: the flag is set only after the writer has the lock, whether or not
  // that thread has started yet.
  EXPECT_FALSE(entered);  // the other writer waits for the reference's hold
  o->Release();           // gives the hold back
  // Must follow the Release above; joining earlier would wait forever for a writer that cannot get
  // the lock.
  other.join();
  EXPECT_TRUE(entered);
  // With the hold given back and the writer finished, a reader gets in.
  EXPECT_EQ(1, probe());
  o->setrwlock(nullptr);
  // The count went from 2 to 1 with the earlier Release, so this one deletes the object.
  EXPECT_EQ(1, o->Release());
  EXPECT_TRUE(gone);
}
