// Typed containers: bundles and arrays, their entries, and their serialized
// form, including blocks that lie about their content.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"
#include "quendal/bi_serialize.h"
#include "support/heap_bytes.h"
#include "tests/bi/bi_container_helpers.h"

using namespace halvik::av;

using namespace bi_test;

// Tests the typed containers from single entries up to whole serialized blocks. Bundles find
// entries by key and arrays by index, and both match an entry's type code on reading and removal.
// The serialization tests compare exact bytes, read them back, and feed in blocks with wrong
// magics, counts, lengths or depth. Two tests bound the heap taken by many small nested arrays,
// and the last one runs long random edits against a plain model. Ref gives back the test's
// reference at the end of its scope, while raw pointers from getters are released by hand.
TEST(BiBundler, PutAndGetByCodeAndWidth) {
  Ref<bi_bundler> b = NewBundle();
  ASSERT_EQ(1, b->put_dword7("port", 5060));
  unsigned v = 0;
  EXPECT_EQ(1, b->get_dword7("port", &v));
  EXPECT_EQ(5060u, v);
  // A known value, so the refused read below can show that it leaves its output alone.
  v = 1;
  EXPECT_EQ(0, b->get_dword8("port", &v));  // another code of the same width
  EXPECT_EQ(1u, v);
  // A put can't change the code of an existing key; the entry has to be removed first.
  EXPECT_EQ(0, b->put_dword8("port", 1));  // the key holds code 7
  unsigned short w = 0;
  EXPECT_EQ(0, b->get_word5("port", &w));
  int type = -1;
  EXPECT_EQ(1, b->get_type("port", &type));
  EXPECT_EQ(7, type);
  EXPECT_EQ(0, b->get_type("none", &type));
  // On a missing key get_type writes 0, whereas the typed getters leave their output untouched.
  EXPECT_EQ(0, type);

  unsigned char c = 0;
  unsigned long long q = 0;
  EXPECT_EQ(1, b->put_byte2("b2", 0xA2));
  EXPECT_EQ(1, b->put_byte3("b3", 0xA3));
  EXPECT_EQ(1, b->put_byte4("b4", 0xA4));
  EXPECT_EQ(1, b->put_word5("w5", 0xB5B5));
  EXPECT_EQ(1, b->put_word6("w6", 0xB6B6));
  EXPECT_EQ(1, b->put_dword8("d8", 0xD8D8D8D8));
  EXPECT_EQ(1, b->put_qword9("q9", 0x9999999999ULL));
  EXPECT_EQ(1, b->put_qword10("q10", ~0ULL));
  EXPECT_EQ(1, b->get_byte2("b2", &c));
  EXPECT_EQ(0xA2, c);
  EXPECT_EQ(1, b->get_byte3("b3", &c));
  EXPECT_EQ(0xA3, c);
  EXPECT_EQ(1, b->get_byte4("b4", &c));
  EXPECT_EQ(0xA4, c);
  // Codes 2, 3 and 4 are all one byte wide, but a getter accepts only its own code.
  EXPECT_EQ(0, b->get_byte3("b2", &c));
  EXPECT_EQ(1, b->get_word5("w5", &w));
  EXPECT_EQ(0xB5B5, w);
  EXPECT_EQ(1, b->get_word6("w6", &w));
  EXPECT_EQ(0xB6B6, w);
  EXPECT_EQ(1, b->get_dword8("d8", &v));
  EXPECT_EQ(0xD8D8D8D8u, v);
  EXPECT_EQ(1, b->get_qword9("q9", &q));
  EXPECT_EQ(0x9999999999ULL, q);
  EXPECT_EQ(1, b->get_qword10("q10", &q));
  EXPECT_EQ(~0ULL, q);
  EXPECT_EQ(0, b->get_qword9("q10", &q));
}

TEST(BiBundler, StringsBuffersAndReplacementInPlace) {
  Ref<bi_bundler> b = NewBundle();
  ASSERT_EQ(1, b->put_str("first", "one", 3));
  ASSERT_EQ(1, b->put_str("name", "alpha", 5));
  ASSERT_EQ(1, b->put_str("last", "z", 1));
  // Replacing a value keeps the entry's place, so "name" is still at index 1 between "first" and
  // "last".
  ASSERT_EQ(1, b->put_str("name", "be", 2));
  char key[9];
  int type = 0, len = 0;
  ASSERT_EQ(1, b->get_at(1, key, &type, &len));
  EXPECT_STREQ("name", key);
  EXPECT_EQ(11, type);
  EXPECT_EQ(2, len);
  EXPECT_EQ(0, b->get_at(3, key, &type, &len));
  EXPECT_EQ(0, b->get_at(-1, key, &type, &len));
  const char* text = nullptr;
  ASSERT_EQ(1, b->get_str("name", &text, &len));
  EXPECT_STREQ("be", text);
  // A null text is refused even with length 0, while an empty non-null text is stored. Buffers
  // differ: null with length 0 is accepted further down.
  EXPECT_EQ(0, b->put_str("name", nullptr, 0));
  ASSERT_EQ(1, b->put_str("empty", "", 0));
  ASSERT_EQ(1, b->get_str("empty", &text, &len));
  EXPECT_STREQ("", text);
  EXPECT_EQ(0, len);

  const unsigned char raw[] = {0, 1, 2, 0xFF};
  EXPECT_EQ(0, b->put_buf("buf", nullptr, 2));
  ASSERT_EQ(1, b->put_buf("buf", raw, 4));
  const void* data = nullptr;
  ASSERT_EQ(1, b->get_buf("buf", &data, &len));
  EXPECT_EQ(4, len);
  EXPECT_EQ(0, memcmp(data, raw, 4));
  tag_bi_buf copy;
  ASSERT_EQ(1, b->get_buf("buf", copy));
  EXPECT_EQ(4, copy.m_nLen);
  ASSERT_EQ(1, b->put_buf("nothing", nullptr, 0));
  // Starts with one byte because reading an empty entry into a tag_bi_buf returns 1 and yet leaves
  // the argument as it was. A caller can't take the old content for the entry's.
  tag_bi_buf untouched(raw, 1);
  EXPECT_EQ(1, b->get_buf("nothing", untouched));
  EXPECT_EQ(1, untouched.m_nLen);
  ASSERT_EQ(1, b->put_buf("tb", tag_bi_buf(raw, 2)));

  EXPECT_EQ(0, b->remove_buf("name"));  // wrong code
  EXPECT_EQ(1, b->remove_str("name"));
  EXPECT_EQ(0, b->get_str("name", &text, &len));
  ASSERT_EQ(1, b->get_at(1, key, &type, &len));
  EXPECT_STREQ("last", key);  // later entries moved down
}

TEST(BiBundler, KeyLengthsEightAndNine) {
  Ref<bi_bundler> b = NewBundle();
  const char* nine = "ninechars";
  unsigned v = 0;
  // A key has at most 8 bytes. A longer one is refused by put, get and remove alike and not cut to
  // 8, which could make it meet another key.
  EXPECT_EQ(0, b->put_dword7(nine, 1));
  EXPECT_EQ(0, b->get_dword7(nine, &v));
  EXPECT_EQ(0, b->remove_dword7(nine));
  EXPECT_EQ(0, b->put_str(nine, "x", 1));
  EXPECT_EQ(0, b->put_dword7(nullptr, 1));
  ASSERT_EQ(1, b->put_dword7("eightchr", 8));
  // The empty string is a valid key of its own.
  ASSERT_EQ(1, b->put_dword7("", 0));
  ASSERT_EQ(1, b->put_dword7("Eightchr", 9));  // case-sensitive
  EXPECT_EQ(1, b->get_dword7("eightchr", &v));
  EXPECT_EQ(8u, v);
  char key[9];
  // Filled with 'x' so that the NUL at key[8] can only come from get_at. An 8-byte key takes the
  // whole key field, so the caller's array needs 9 bytes.
  memset(key, 'x', sizeof(key));
  ASSERT_EQ(1, b->get_at(0, key, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(key, "eightchr", 8));
  EXPECT_EQ('\0', key[8]);
}

TEST(BiBundler, ObjectsAndNestedContainersAreCounted) {
  bool gone = false;
  Probe* probe = new Probe(&gone);
  {
    Ref<bi_bundler> b = NewBundle();
    ASSERT_EQ(1, b->put_obj("o", probe));
    probe->Release();  // the bundle holds the last reference
    EXPECT_FALSE(gone);
    bi_object* got = nullptr;
    ASSERT_EQ(1, b->get_obj("o", &got));
    EXPECT_EQ(probe, got);
    // get_obj hands out a counted reference. Without this release the probe would outlive the
    // bundle and the last check would fail.
    got->Release();
    ASSERT_EQ(1, b->put_obj("null", nullptr));
    // Not null beforehand, so the check shows that a stored null object is written to the output.
    // No reference is taken here.
    got = probe;
    EXPECT_EQ(1, b->get_obj("null", &got));
    EXPECT_EQ(nullptr, got);

    // A bundle holding a reference on itself could not reach a count of zero, so it is refused.
    EXPECT_EQ(0, b->put_bundler("self", b.p));
    // Null is allowed for a plain object entry but not for a nested container.
    EXPECT_EQ(0, b->put_bundler("none", nullptr));
    EXPECT_EQ(0, b->put_array("none", nullptr));
    Ref<bi_array> a;
    // The bundle and the caller share the new array, each with its own reference, so what is added
    // through `a` shows up in the bundle's entry.
    ASSERT_EQ(1, b->put_new_array("arr", &a.p));
    a->insert_dword7(-1, 1);
    bi_array* again = nullptr;
    ASSERT_EQ(1, b->get_array("arr", &again));
    EXPECT_EQ(a.p, again);
    EXPECT_EQ(1, again->count());
    again->Release();
    bi_array_read* ro = nullptr;
    ASSERT_EQ(1, b->get_array("arr", &ro));
    ro->Release();
    // The cast picks one of the two get_array overloads, which a bare nullptr would leave
    // ambiguous.
    EXPECT_EQ(0, b->get_array("arr", static_cast<bi_array**>(nullptr)));
    Ref<bi_bundler> inner;
    ASSERT_EQ(1, b->put_new_bundler("in", &inner.p));
    EXPECT_EQ(1, inner->istype("bi_bundler_read"));
    EXPECT_EQ(0, inner->istype("bi_array"));
    EXPECT_EQ(0, inner->istype(nullptr));
    EXPECT_EQ(1, a->istype("bi_array_read"));
    bi_object* none = nullptr;
    EXPECT_EQ(0, inner->querytype("bi_bundler", &none));
  }
  // Locals go in reverse order, so the nested Refs are released first and the bundle last, which
  // then drops the probe.
  EXPECT_TRUE(gone);  // released with the bundle
}

TEST(BiArray, InsertionIndexesAndRemoval) {
  Ref<bi_array> a = NewArray();
  // The four inserts give 1, then 1 3, then 1 2 3, then 0 1 2 3, so each value ends up equal to
  // its index.
  ASSERT_EQ(1, a->insert_dword7(-1, 1));   // append to empty
  ASSERT_EQ(1, a->insert_dword7(100, 3));  // beyond the end appends
  ASSERT_EQ(1, a->insert_dword7(1, 2));    // in between
  ASSERT_EQ(1, a->insert_dword7(0, 0));
  // Only -1 means append; another negative index is refused.
  EXPECT_EQ(0, a->insert_dword7(-2, 9));
  // An array refuses to insert an empty text, although a bundle stores one.
  EXPECT_EQ(0, a->insert_str(0, "x", 0));
  EXPECT_EQ(0, a->insert_str(0, nullptr, 1));
  EXPECT_EQ(0, a->insert_buf(0, nullptr, 1));
  ASSERT_EQ(4, a->count());
  for (int i = 0; i < 4; ++i) {
    unsigned v = 99;
    ASSERT_EQ(1, a->get_dword7(i, &v));
    EXPECT_EQ(unsigned(i), v);
  }
  unsigned v = 0;
  EXPECT_EQ(0, a->get_dword7(4, &v));
  EXPECT_EQ(0, a->get_dword8(0, &v));
  EXPECT_EQ(0, a->remove_str(1));
  // Removing index 1 leaves 0 2 3, so index 1 now reads 2.
  ASSERT_EQ(1, a->remove_dword7(1));
  ASSERT_EQ(3, a->count());
  ASSERT_EQ(1, a->get_dword7(1, &v));
  EXPECT_EQ(2u, v);
  ASSERT_EQ(1, a->insert_str(0, "hey", 3));
  ASSERT_EQ(1, a->insert_buf(-1, tag_bi_buf(reinterpret_cast<const unsigned char*>("ab"), 2)));
  const char* text = nullptr;
  int len = 0;
  ASSERT_EQ(1, a->get_str(0, &text, &len));
  EXPECT_STREQ("hey", text);
  int type = 0;
  // The array now holds "hey", 0, 2, 3 and the buffer, so index 4 has code 12 and index 5 is past
  // the end.
  ASSERT_EQ(1, a->get_type(4, &type));
  EXPECT_EQ(12, type);
  EXPECT_EQ(0, a->get_type(5, &type));
  EXPECT_EQ(0, type);
  // An array can't hold itself either, for the same reason as a bundle.
  EXPECT_EQ(0, a->insert_array(0, a.p));
  Ref<bi_bundler> nb;
  ASSERT_EQ(1, a->insert_new_bundler(0, &nb.p));
  bi_bundler_read* got = nullptr;
  ASSERT_EQ(1, a->get_bundler(0, &got));
  EXPECT_EQ(static_cast<bi_bundler_read*>(nb.p), got);
  got->Release();
  EXPECT_EQ(1, a->remove_bundler(0));
}

TEST(BiSerialize, SmallCasesByteForByte) {
  Ref<bi_bundler> b = NewBundle();
  // An empty container is 8 bytes: the magic, lowest byte first, and a count of 0. The third byte
  // tells a bundle (42) from an array (41).
  EXPECT_EQ((Bytes{0x01, 0x00, 0x42, 0x48, 0, 0, 0, 0}), Serialize(b.p));
  Ref<bi_array> a = NewArray();
  EXPECT_EQ((Bytes{0x01, 0x00, 0x41, 0x48, 0, 0, 0, 0}), Serialize(a.p));

  b->put_dword7("a", 5);
  // After the header come the key padded with zeros to 8 bytes, the code, the length and the
  // value, which makes 28 bytes in all.
  EXPECT_EQ((Bytes{0x01, 0x00, 0x42, 0x48, 1, 0, 0, 0, 0x61, 0, 0, 0, 0, 0, 0, 0,  //
                   7,    0,    0,    0,    4, 0, 0, 0, 5,    0, 0, 0}),
            Serialize(b.p));

  // Nested array, string without its NUL, object entry of length 4 and no data.
  Ref<bi_bundler> c = NewBundle();
  Ref<bi_array> inner;
  ASSERT_EQ(1, c->put_new_array("arr", &inner.p));
  // Added after the array went into the bundle; serializing sees it because both refer to the same
  // array.
  inner->insert_word5(-1, 0x0102);
  c->put_str("s", "hi", 2);
  c->put_obj("o", nullptr);
  Bytes want;
  Le32(want, 0x48420001);
  Le32(want, 3);
  Key(want, "arr");
  Le32(want, 14);
  // 8 bytes of header, 4 of code, 4 of length and the 2-byte value make 18.
  Le32(want, 18);  // the nested array's byte length
  Le32(want, 0x48410001);
  Le32(want, 1);
  Le32(want, 5);
  Le32(want, 2);
  want.push_back(0x02);
  want.push_back(0x01);
  Key(want, "s");
  Le32(want, 11);
  Le32(want, 2);
  want.push_back('h');
  want.push_back('i');
  Key(want, "o");
  Le32(want, 1);
  // No bytes follow although the length says 4, so a reader must not skip ahead by the length for
  // code 1.
  Le32(want, 4);
  EXPECT_EQ(want, Serialize(c.p));
}

TEST(BiSerialize, NestedRoundTrip) {
  Ref<bi_bundler> b = NewBundle();
  b->put_byte2("b", 0x7F);
  b->put_qword9("q", 0x1122334455667788ULL);
  b->put_str("s", "text", 4);
  // The length is passed because the buffer begins with a zero byte.
  b->put_buf("z", "\0\1\2", 3);
  Ref<bi_array> arr;
  b->put_new_array("arr", &arr.p);
  arr->insert_dword8(-1, 42);
  Ref<bi_bundler> deep;
  arr->insert_new_bundler(-1, &deep.p);
  deep->put_str("k", "v", 1);
  Ref<bi_array> deeper;
  deep->put_new_array("x", &deeper.p);
  deeper->insert_word6(-1, 6);
  Bytes bytes = Serialize(b.p);

  Ref<bi_bundler> back = NewBundle();
  back->put_dword7("old", 1);  // replaced by the content read
  ASSERT_EQ(1, back->deserialize(bytes.data(), int(bytes.size())));
  unsigned v = 0;
  EXPECT_EQ(0, back->get_dword7("old", &v));
  // Equal bytes show that order, codes and values all came through, at each level of nesting.
  EXPECT_EQ(bytes, Serialize(back.p));
  unsigned long long q = 0;
  EXPECT_EQ(1, back->get_qword9("q", &q));
  EXPECT_EQ(0x1122334455667788ULL, q);
  const char* text = nullptr;
  int len = 0;
  ASSERT_EQ(1, back->get_str("s", &text, &len));
  EXPECT_STREQ("text", text);  // NUL appended on reading
  Ref<bi_array> a2;
  ASSERT_EQ(1, back->get_array("arr", &a2.p));
  ASSERT_EQ(2, a2->count());
  Ref<bi_bundler> d2;
  ASSERT_EQ(1, a2->get_bundler(1, &d2.p));
  Ref<bi_array> e2;
  ASSERT_EQ(1, d2->get_array("x", &e2.p));
  unsigned short w = 0;
  EXPECT_EQ(1, e2->get_word6(0, &w));
  EXPECT_EQ(6, w);

  // An array round trip, with an object entry that comes back empty.
  Ref<bi_array> a = NewArray();
  a->insert_qword10(-1, 10);
  // Stored as a plain object with code 1, so the bundle's content is not written and only the
  // empty entry comes back.
  a->insert_obj(-1, b.p);
  Bytes ab = Serialize(a.p);
  Ref<bi_array> a3 = NewArray();
  ASSERT_EQ(1, a3->deserialize(ab.data(), int(ab.size())));
  // Set to something else first, so that the null below must have been written by get_obj.
  bi_object* obj = b.p;
  ASSERT_EQ(1, a3->get_obj(1, &obj));
  EXPECT_EQ(nullptr, obj);
  EXPECT_EQ(ab, Serialize(a3.p));
}

TEST(BiSerialize, RefusesWrongMagicsAndTruncatedOrLyingBlocks) {
  Ref<bi_bundler> src = NewBundle();
  src->put_str("s", "hello", 5);
  Ref<bi_array> inner;
  src->put_new_array("a", &inner.p);
  inner->insert_dword7(-1, 1);
  // Offsets used below: the count is at 4, the text's code at 16 and its length at 20. "hello"
  // fills 24 to 28, and the next key starts at 29. The nested length is at 41, its magic at 45 and
  // its count at 49.
  const Bytes good = Serialize(src.p);

  auto patched = [&](size_t at, uint32_t v) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
    return b;
  };
  struct Row {
    const char* name;
    Bytes block;
  } rows[] = {
      {"array magic", patched(0, 0x48410001)},
      {"count beyond the bytes", patched(4, 3)},
      {"huge count", patched(4, 0x7FFFFFFF)},
      {"negative count", patched(4, 0xFFFFFFFF)},
      {"string length beyond the end", patched(20, 1000)},
      {"string length 4G", patched(20, 0xFFFFFFFF)},
      {"nested length beyond the end", patched(41, 1000)},
      {"nested count beyond the bytes", patched(49, 1000)},
      {"nested magic", patched(45, 0x48420001)},
      {"only the magic", Bytes(good.begin(), good.begin() + 4)},
      {"short header", Bytes(good.begin(), good.begin() + 2)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ref<bi_bundler> b = NewBundle();
    b->put_dword7("old", 1);
    EXPECT_EQ(0, b->deserialize(r.block.data(), int(r.block.size())));
    EXPECT_EQ((Bytes{0x01, 0x00, 0x42, 0x48, 0, 0, 0, 0}), Serialize(b.p));  // left empty
  }
  // A cut at 29, right behind the first entry, must fail too, because the count still promises two
  // entries.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    Ref<bi_bundler> b = NewBundle();
    EXPECT_EQ(0, b->deserialize(good.data(), int(cut)));
  }
  Ref<bi_bundler> b = NewBundle();
  EXPECT_EQ(0, b->deserialize(nullptr, 8));
  Ref<bi_array> a = NewArray();
  // The block is well formed, so the refusal is down to the magic alone.
  EXPECT_EQ(0, a->deserialize(good.data(), int(good.size())));  // a bundle's magic
}

TEST(BiSerialize, DeepNestingFailsCleanly) {
  // A hand-made chain of 100000 nested arrays: each level is magic, count 1,
  // code 14 and a length; the innermost is an empty array.
  const int depth = 100000;
  // 16 bytes for each level and 8 at the end make 1,600,008 bytes. That is a modest block, but
  // recursion without a limit could use up the stack.
  Bytes block;
  for (int i = 0; i < depth; ++i) {
    Le32(block, 0x48410001);
    Le32(block, 1);
    Le32(block, 14);
    Le32(block, 8);
  }
  Le32(block, 0x48410001);
  Le32(block, 0);
  Ref<bi_array> a = NewArray();
  EXPECT_EQ(0, a->deserialize(block.data(), int(block.size())));
  // A failed read leaves the array empty, with no levels half built.
  EXPECT_EQ(0, a->count());

  // Nesting within the limit reads back; a chain built in memory that goes
  // past it is refused by serialize.
  Ref<bi_array> top = NewArray();
  bi_array* cur = top.p;
  // The loop releases `cur` on each round, so it needs a reference of its own beside the one `top`
  // holds.
  cur->AddRef();
  for (int i = 0; i < 80; ++i) {
    bi_array* next = nullptr;
    ASSERT_EQ(1, cur->insert_new_array(-1, &next));
    // The parent keeps the child alive, so only the reference on the innermost array has to be
    // carried on.
    cur->Release();
    cur = next;
    // At this point 31 arrays are nested below the top one, which must still pass both ways. After
    // the loop there are 80, which serialize must refuse.
    if (i == 30) {
      Bytes ok = Serialize(top.p);
      Ref<bi_array> back = NewArray();
      EXPECT_EQ(1, back->deserialize(ok.data(), int(ok.size())));
      EXPECT_EQ(ok, Serialize(back.p));
    }
  }
  cur->Release();
  void* data = nullptr;
  int size = 0;
  EXPECT_EQ(0, top->serialize(&data, &size));
  // A refused serialize hands out no block, so there is nothing to free.
  EXPECT_EQ(nullptr, data);
}

TEST(BiSerialize, TinyNestedContainersTakeMemoryInProportion) {
  // 100000 nested arrays of one empty buffer each: 24 bytes of block apiece.
  const uint32_t n = 100000;
  Bytes block;
  Le32(block, 0x48410001);
  Le32(block, n);
  for (uint32_t i = 0; i < n; ++i) {
    Le32(block, 14);
    Le32(block, 16);
    Le32(block, 0x48410001);
    Le32(block, 1);
    Le32(block, 12);
    Le32(block, 0);
  }
  Ref<bi_array> a = NewArray();
  const size_t before = qdtest::HeapBytes();
  ASSERT_EQ(1, a->deserialize(block.data(), int(block.size())));
  const size_t taken = qdtest::HeapBytes() - before;
  EXPECT_EQ(int(n), a->count());
  EXPECT_LT(taken, 32 * block.size())
      << "heap bytes per block byte: " << double(taken) / double(block.size());
}

TEST(BiSerialize, NestedContainersSetAsideRoomForTheirOwnValues) {
  // 10000 nested arrays of five numbers, with more bytes after each of them
  // than in it: 76 bytes of block apiece, and each array's room is sized by
  // what it holds, not by what follows it.
  const uint32_t n = 10000;
  Bytes block;
  Le32(block, 0x48410001);
  Le32(block, n);
  for (uint32_t i = 0; i < n; ++i) {
    Le32(block, 14);
    Le32(block, 8 + 5 * 12);
    Le32(block, 0x48410001);
    Le32(block, 5);
    for (uint32_t k = 0; k < 5; ++k) {
      Le32(block, 7);
      Le32(block, 4);
      Le32(block, i + k);
    }
  }
  Ref<bi_array> a = NewArray();
  const size_t before = qdtest::HeapBytes();
  ASSERT_EQ(1, a->deserialize(block.data(), int(block.size())));
  const size_t taken = qdtest::HeapBytes() - before;
  EXPECT_EQ(int(n), a->count());
  EXPECT_LT(taken, 8 * block.size())
      << "heap bytes per block byte: " << double(taken) / double(block.size());
  Ref<bi_array> last;
  ASSERT_EQ(1, a->get_array(int(n) - 1, &last.p));
  unsigned v = 0;
  ASSERT_EQ(1, last->get_dword7(4, &v));
  EXPECT_EQ(n - 1 + 4, v);
}

TEST(BiSerialize, StreamMeasuresWritesAndReads) {
  // Without a buffer the stream only counts, so a first pass can find the size to allocate for the
  // second.
  bi_serialize_impl measure;
  measure.write_uint32(1);
  measure.write_buf("abc", 3);
  // 4 bytes for the number, 4 for the buffer's length and 3 for its content.
  EXPECT_EQ(11, measure.tell());
  EXPECT_FALSE(measure.has_buffer());

  bi_serialize_impl out(11);
  out.write_uint32(0x48420001);
  out.write_buf("abc", 3);
  out.write("overflow", 8);  // copies only what fits, still advances
  // The position goes on to 11 + 8 = 19, past the block's size, so a caller can tell from tell()
  // that not everything fitted.
  EXPECT_EQ(19, out.tell());
  EXPECT_EQ(1, out.seek(0, 4));
  // Origin 0 counts from the start, 1 from the current position and 2 from the end. Here 4 - 4
  // gives 0; one step further back, or another origin such as 7, is refused.
  EXPECT_EQ(1, out.seek(1, -4));
  EXPECT_EQ(0, out.tell());
  EXPECT_EQ(0, out.seek(1, -1));
  EXPECT_EQ(0, out.seek(7, 0));
  EXPECT_EQ(1, out.seek(2, 0));
  // The end is that of the 11-byte block, not the 19 reached by the write that overflowed.
  EXPECT_EQ(11, out.tell());
  void* block = nullptr;
  int size = 0;
  // The block now belongs to the test, which reads from it below and then frees it.
  out.detach(&block, &size, 1);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(11, size);

  bi_serialize_impl in(block, 11);
  // A mismatch does not move the position even with a last argument of 1, so the next check reads
  // the same four bytes.
  EXPECT_EQ(0, in.read_check_uint32(0x48410001, 1));
  // With a last argument of 0 a match only looks; with 1, as below, it also moves past the number.
  EXPECT_EQ(1, in.read_check_uint32(0x48420001, 0));
  EXPECT_EQ(0, in.tell());
  EXPECT_EQ(1, in.read_check_uint32(0x48420001, 1));
  const void* data = nullptr;
  unsigned n = 0;
  ASSERT_EQ(1, in.read_buf(&data, &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(0, memcmp(data, "abc", 3));
  unsigned char byte;
  EXPECT_EQ(0, in.read(&byte, 1));  // nothing left
  // Position 4 is the stored length of "abc", 03 00 00 00, so a write that got through would show
  // there.
  in.seek(0, 4);
  in.write("zzzz", 4);  // a reading stream never writes into the caller's bytes
  EXPECT_EQ(0, memcmp(static_cast<unsigned char*>(block) + 4, "\x03\x00\x00\x00", 4));
  free(block);
}

TEST(BiSerialize, DeserializedContainerStaysEditable) {
  Ref<bi_bundler> src = NewBundle();
  src->put_str("a", "one", 3);
  src->put_dword7("b", 2);
  Bytes bytes = Serialize(src.p);
  Ref<bi_bundler> b = NewBundle();
  ASSERT_EQ(1, b->deserialize(bytes.data(), int(bytes.size())));
  ASSERT_EQ(1, b->put_str("a", "replaced", 8));  // in place of a read entry
  for (int i = 0; i < 10; ++i) {                 // grows past the read table
    ASSERT_EQ(1, b->put_dword8(std::to_string(i).c_str(), unsigned(i)));
  }
  ASSERT_EQ(1, b->remove_dword7("b"));
  const char* text = nullptr;
  int len = 0;
  ASSERT_EQ(1, b->get_str("a", &text, &len));
  EXPECT_STREQ("replaced", text);
  char key[9];
  ASSERT_EQ(1, b->get_at(1, key, nullptr, nullptr));
  // "a" kept index 0 through its replacement, and removing "b" moved the key "0" down to index 1.
  EXPECT_STREQ("0", key);
  unsigned v = 0;
  ASSERT_EQ(1, b->get_dword8("9", &v));
  EXPECT_EQ(9u, v);
  Bytes again = Serialize(b.p);
  Ref<bi_bundler> c = NewBundle();
  ASSERT_EQ(1, c->deserialize(again.data(), int(again.size())));
  EXPECT_EQ(again, Serialize(c.p));
  // Reading again replaces everything, pooled and heap entries alike.
  ASSERT_EQ(1, b->deserialize(bytes.data(), int(bytes.size())));
  EXPECT_EQ(bytes, Serialize(b.p));
}

namespace {

// What a bundle or an array should hold: entries in container order.
struct ModelEntry {
  // Stays empty for the entries of an array.
  std::string key;
  uint32_t type;
  // The value as it lies in memory. For numbers this equals the serialized form on a little-endian
  // machine.
  std::string bytes;
};

// The serialized form of a model without nested containers, written from
// the byte format alone.
Bytes SerializeModel(const std::vector<ModelEntry>& m, bool bundle) {
  Bytes b;
  Le32(b, bundle ? 0x48420001 : 0x48410001);
  Le32(b, uint32_t(m.size()));
  for (const ModelEntry& e : m) {
    if (bundle) Key(b, e.key.c_str());
    Le32(b, e.type);
    // An object entry writes length 4 with no bytes behind it, whatever the model holds.
    Le32(b, e.type == 1 ? 4 : uint32_t(e.bytes.size()));
    if (e.type != 1) b.insert(b.end(), e.bytes.begin(), e.bytes.end());
  }
  return b;
}

// A value of `code` for step i: numbers of their width, texts and buffers
// of lengths from 1 to 300 bytes (past the sizes kept in small blocks).
std::string ValueFor(uint32_t code, unsigned i) {
  // Indexed by type code; codes above 10 take their length from the step instead.
  static const size_t kWidth[] = {0, 4, 1, 1, 1, 2, 2, 4, 4, 8, 8};
  // For texts and buffers step 3 gives 1 + 111 = 112 bytes and step 9 gives 1 + 333 % 300 = 34.
  size_t n = code <= 10 ? kWidth[code] : 1 + (i * 37) % 300;
  std::string v(n, '\0');
  // Only letters are used, so no text holds a NUL and the pointers kept by the test can be
  // compared as C strings.
  for (size_t k = 0; k < n; ++k) v[k] = char('a' + (i + k) % 26);
  return v;
}

}  // namespace

TEST(BiSerialize, ChurnKeepsOrderValuesAndTextPointers) {
  // Puts, replacements and removals in a long pseudo-random run, checked
  // against a model after every step: the serialized bytes, and the texts
  // read earlier through get_str, which must stay where they are while
  // other entries come and go.
  Ref<bi_bundler> b = NewBundle();
  std::vector<ModelEntry> model;
  struct Seen {
    std::string key;
    // Points into the bundle's own memory, so it may be kept only until this key's entry is
    // replaced or removed.
    const char* text;
    std::string expect;
  };
  std::vector<Seen> seen;
  // A fixed seed makes each run the same, so the step printed by a failure can be reached again.
  unsigned rng = 12345;
  // Steps the generator, then returns bits 8 to 23, because the lowest bits of such a generator
  // repeat after short periods.
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, (rng >> 8) & 0xFFFF; };
  for (unsigned step = 0; step < 3000; ++step) {
    // With only 24 keys most steps meet an existing entry, so replacements, refusals and removals
    // happen often.
    std::string key = "k" + std::to_string(next() % 24);
    auto it =
        std::find_if(model.begin(), model.end(), [&](const ModelEntry& e) { return e.key == key; });
    unsigned op = next() % 10;
    // Of the ten values of op, 0 to 2 put a text, 3 and 4 a buffer, and 5 to 8 a number of code 7
    // to 10. For op 9 the code is drawn but not used.
    uint32_t code = op < 3 ? 11 : op < 5 ? 12 : 7 + next() % 4;
    if (op == 9) {
      uint32_t have = it == model.end() ? 0 : it->type;
      // Removal needs the matching call. For numbers the four are tried in turn, and only the one
      // for the stored code can succeed, so at most one entry goes.
      bool removed = (have == 11   ? b->remove_str(key.c_str())
                      : have == 12 ? b->remove_buf(key.c_str())
                      : have >= 7 && have <= 10
                          ? b->remove_dword7(key.c_str()) || b->remove_dword8(key.c_str()) ||
                                b->remove_qword9(key.c_str()) || b->remove_qword10(key.c_str())
                          : false);
      ASSERT_EQ(it != model.end(), removed) << "step " << step;
      if (it != model.end()) model.erase(it);
    } else {
      std::string v = ValueFor(code, step);
      unsigned char ok = 0;
      switch (code) {
        case 7:
          // The number is taken from the same bytes the model keeps, so both sides describe one
          // value.
          ok = b->put_dword7(key.c_str(), *reinterpret_cast<const unsigned*>(v.data()));
          break;
        case 8:
          ok = b->put_dword8(key.c_str(), *reinterpret_cast<const unsigned*>(v.data()));
          break;
        case 9:
          ok = b->put_qword9(key.c_str(), *reinterpret_cast<const unsigned long long*>(v.data()));
          break;
        case 10:
          ok = b->put_qword10(key.c_str(), *reinterpret_cast<const unsigned long long*>(v.data()));
          break;
        case 11:
          ok = b->put_str(key.c_str(), v.data(), int(v.size()));
          break;
        default:
          ok = b->put_buf(key.c_str(), v.data(), int(v.size()));
          break;
      }
      // A put must succeed on a new key or on the same code, and must change nothing otherwise.
      // The bytes compared at the end of the step check the second part.
      bool allowed = it == model.end() || it->type == code;
      ASSERT_EQ(allowed ? 1 : 0, ok) << "step " << step;
      if (allowed) {
        if (it == model.end()) {
          model.push_back({key, code, v});
        } else {
          // Only the bytes change, because a replaced entry keeps its place in the bundle.
          it->bytes = v;
        }
        // The text read before for this key is gone with its entry.
        seen.erase(
            std::remove_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.key == key; }),
            seen.end());
        // The pointer is fetched after the put, since the one from before belonged to the old
        // value.
        if (code == 11) {
          const char* text = nullptr;
          int len = 0;
          ASSERT_EQ(1, b->get_str(key.c_str(), &text, &len));
          seen.push_back({key, text, v});
        }
      }
    }
    if (op == 9)
      seen.erase(
          std::remove_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.key == key; }),
          seen.end());
    // Reads each kept text again after the step, so one that was moved or freed by work on another
    // key shows up here.
    for (const Seen& s : seen)
      ASSERT_EQ(s.expect, std::string(s.text)) << "step " << step << " key " << s.key;
    ASSERT_EQ(SerializeModel(model, true), Serialize(b.p)) << "step " << step;
  }

  // The same for an array: inserts at every kind of index and removals.
  Ref<bi_array> a = NewArray();
  std::vector<ModelEntry> items;
  for (unsigned step = 0; step < 2000; ++step) {
    unsigned op = next() % 8;
    // With nothing to remove, op 7 falls through and inserts a buffer instead.
    if (op == 7 && !items.empty()) {
      int at = int(next() % items.size());
      uint32_t code = items[size_t(at)].type;
      ASSERT_EQ(1, code == 11 ? a->remove_str(at) : a->remove_buf(at)) << "step " << step;
      items.erase(items.begin() + at);
    } else {
      uint32_t code = op < 4 ? 11 : 12;
      std::string v = ValueFor(code, step);
      // For op 0, 3 and 6 the index is -1; otherwise it runs from 0 to two past the end, so
      // appending by a too large index is covered as well.
      int at = op % 3 == 0 ? -1 : int(next() % (items.size() + 3));
      ASSERT_EQ(1, code == 11 ? a->insert_str(at, v.data(), int(v.size()))
                              : a->insert_buf(at, v.data(), int(v.size())));
      // The model follows the array's rule: -1 and indexes beyond the end append. With 5 items, an
      // index of 7 becomes position 5.
      size_t pos = at < 0 || size_t(at) > items.size() ? items.size() : size_t(at);
      items.insert(items.begin() + long(pos), {"", code, v});
    }
    ASSERT_EQ(SerializeModel(items, false), Serialize(a.p)) << "step " << step;
  }
}
