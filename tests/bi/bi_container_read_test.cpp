// Reading serialized bundles and arrays: every shape of entry read back byte
// for byte, malformed blocks refused without a look past their end, values
// copied out of the caller's block, and a container that changes while it
// is being emptied.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"
#include "tests/bi/bi_container_helpers.h"

using namespace bi_test;

namespace {

// One entry of a hand-made block: its code, the length written in its head
// and the bytes that follow (none for codes 1, 13 and 14, whose nested block
// is `bytes` too).
struct Raw {
  const char* key;
  uint32_t code;
  uint32_t len;
  Bytes bytes;
};

Bytes Block(bool bundle, const std::vector<Raw>& entries) {
  Bytes b;
  Le32(b, bundle ? 0x48420001 : 0x48410001);
  Le32(b, uint32_t(entries.size()));
  for (const Raw& e : entries) {
    if (bundle) Key(b, e.key);
    Le32(b, e.code);
    Le32(b, e.len);
    b.insert(b.end(), e.bytes.begin(), e.bytes.end());
  }
  return b;
}

Bytes Fill(size_t n, unsigned char first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

}  // namespace

TEST(BiRead, EveryShapeOfEntryReadsBackByteForByte) {
  // Numbers of their width and of other widths under number codes, codes
  // outside 1 to 14, empty and long texts and buffers, and a short value
  // that ends the block.
  const Bytes inner = Block(false, {{"", 9, 8, Fill(8, 1)},
                                    {"", 0, 0, {}},
                                    {"", 11, 3, {'a', 'b', 'c'}},
                                    {"", 12, 17, Fill(17, 40)},
                                    {"", 2, 1, {0x7E}}});
  const std::vector<Raw> rows = {
      {"d7", 7, 4, {0x78, 0x56, 0x34, 0x12}},
      {"short7", 7, 3, {1, 2, 3}},
      {"long9", 9, 12, Fill(12, 9)},
      {"zero", 0, 2, {0xAA, 0xBB}},
      {"c15", 15, 8, Fill(8, 100)},
      {"cmax", 0xFFFFFFFF, 9, Fill(9, 200)},
      {"etext", 11, 0, {}},
      {"ebuf", 12, 0, {}},
      {"text", 11, 5, {'h', 0, 'l', 'l', 'o'}},
      {"t255", 11, 255, Fill(255, 32)},
      {"b300", 12, 300, Fill(300, 7)},
      {"obj", 1, 4, {}},
      {"arr", 14, uint32_t(inner.size()), inner},
      {"q10", 10, 8, Fill(8, 0xF0)},
      {"end", 2, 1, {0x5A}},
  };
  const Bytes block = Block(true, rows);
  Ref<bi_bundler> b = NewBundle();
  {
    ExactBlock in(block);
    ASSERT_EQ(1, b->deserialize(in.data.get(), in.size));
    memset(in.data.get(), 0xEE, size_t(in.size));  // the values were copied out
  }
  EXPECT_EQ(block, Serialize(b.p));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].key);
    char key[9];
    int type = 0, len = 0;
    ASSERT_EQ(1, b->get_at(int(i), key, &type, &len));
    EXPECT_STREQ(rows[i].key, key);
    EXPECT_EQ(rows[i].code, uint32_t(type));
    const bool counted = rows[i].code == 1 || rows[i].code == 14;
    EXPECT_EQ(counted ? 4u : rows[i].len, uint32_t(len));  // a counted entry records 4
  }
  unsigned v = 0;
  EXPECT_EQ(1, b->get_dword7("d7", &v));
  EXPECT_EQ(0x12345678u, v);
  EXPECT_EQ(0, b->get_dword7("short7", &v));  // the width must match
  unsigned long long q = 0;
  EXPECT_EQ(0, b->get_qword9("long9", &q));
  EXPECT_EQ(1, b->get_qword10("q10", &q));
  EXPECT_EQ(0xF7F6F5F4F3F2F1F0ULL, q);
  unsigned char c = 0;
  EXPECT_EQ(1, b->get_byte2("end", &c));
  EXPECT_EQ(0x5A, c);
  const char* text = nullptr;
  int len = -1;
  ASSERT_EQ(1, b->get_str("etext", &text, &len));
  EXPECT_EQ(0, len);
  EXPECT_EQ('\0', text[0]);
  ASSERT_EQ(1, b->get_str("text", &text, &len));
  EXPECT_EQ(0, memcmp(text, "h\0llo", 6));  // and the NUL behind
  ASSERT_EQ(1, b->get_str("t255", &text, &len));
  EXPECT_EQ(0, memcmp(text, Fill(255, 32).data(), 255));
  EXPECT_EQ('\0', text[255]);
  const void* data = nullptr;
  ASSERT_EQ(1, b->get_buf("b300", &data, &len));
  EXPECT_EQ(300, len);
  EXPECT_EQ(0, memcmp(data, Fill(300, 7).data(), 300));
  bi_object* obj = nullptr;
  EXPECT_EQ(1, b->get_obj("obj", &obj));
  EXPECT_EQ(nullptr, obj);
  Ref<bi_array> a;
  ASSERT_EQ(1, b->get_array("arr", &a.p));
  EXPECT_EQ(inner, Serialize(a.p));
  ASSERT_EQ(1, a->get_str(2, &text, &len));
  EXPECT_STREQ("abc", text);

  // The same block read as an array's entries (no keys).
  std::vector<Raw> unkeyed = rows;
  for (Raw& r : unkeyed) r.key = "";
  const Bytes ablock = Block(false, unkeyed);
  Ref<bi_array> arr = NewArray();
  ExactBlock in(ablock);
  ASSERT_EQ(1, arr->deserialize(in.data.get(), in.size));
  EXPECT_EQ(ablock, Serialize(arr.p));
}

TEST(BiRead, MalformedBlocksAreRefusedWithoutReadingPastThem) {
  // A good block, and where its fields lie.
  const Bytes inner = Block(false, {{"", 2, 1, {9}}, {"", 11, 3, {'x', 'y', 'z'}}});
  const std::vector<Raw> good = {{"n", 7, 4, {1, 0, 0, 0}},
                                 {"t", 11, 5, {'h', 'e', 'l', 'l', 'o'}},
                                 {"q", 9, 12, Fill(12, 1)},
                                 {"a", 14, uint32_t(inner.size()), inner},
                                 {"z", 2, 1, {7}}};
  const Bytes block = Block(true, good);
  // The length in the head of "t", then its value, the key and code of "q"
  // and its length, and so on.
  const size_t textLen = 8 + 20 + 12;
  const size_t numLen = textLen + 4 + 5 + 12;
  const size_t nestedLen = numLen + 4 + 12 + 12;
  const size_t nested = nestedLen + 4;  // the nested array's magic
  const size_t nestedTextLen = nested + 8 + 9 + 4;
  const size_t lastLen = block.size() - 1 - 4;
  auto patched = [&](size_t at, uint32_t v) {
    Bytes b = block;
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
    return b;
  };
  auto at = [&](size_t i) { return Bytes(block.begin() + long(i), block.begin() + long(i) + 4); };
  ASSERT_EQ(Bytes({5, 0, 0, 0}), at(textLen));
  ASSERT_EQ(Bytes({12, 0, 0, 0}), at(numLen));
  ASSERT_EQ(Bytes({uint8_t(inner.size()), 0, 0, 0}), at(nestedLen));
  ASSERT_EQ(Bytes({3, 0, 0, 0}), at(nestedTextLen));
  ASSERT_EQ(Bytes({1, 0, 0, 0}), at(lastLen));
  struct Row {
    const char* name;
    Bytes block;
  } rows[] = {
      {"a short value one byte longer than the rest", patched(lastLen, 2)},
      {"a short value of 8 bytes with 1 left", patched(lastLen, 8)},
      {"a text longer than the rest", patched(textLen, 1000)},
      {"a text of 2^31 - 1 bytes", patched(textLen, 0x7FFFFFFF)},
      {"a text of 4 GiB - 1", patched(textLen, 0xFFFFFFFF)},
      {"a long number longer than the rest", patched(numLen, 1000)},
      {"one entry more than there are", patched(4, 6)},
      {"a nested length beyond the end", patched(nestedLen, 1000)},
      {"a nested count beyond its bytes", patched(nested + 4, 3)},
      {"a nested text longer than the rest", patched(nestedTextLen, 200)},
      {"a bundle's magic under code 14", patched(nested, 0x48420001)},
      {"an array under code 13", patched(nestedLen - 4, 13)},
      {"the last entry made a nested array", patched(lastLen - 4, 14)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ref<bi_bundler> b = NewBundle();
    b->put_str("old", "gone", 4);
    ExactBlock in(r.block);
    EXPECT_EQ(0, b->deserialize(in.data.get(), in.size));
    EXPECT_EQ((Bytes{0x01, 0x00, 0x42, 0x48, 0, 0, 0, 0}), Serialize(b.p));  // left empty
  }
  // Every block cut short, each in a block of its own length.
  for (size_t cut = 0; cut < block.size(); ++cut) {
    SCOPED_TRACE(cut);
    Ref<bi_bundler> b = NewBundle();
    ExactBlock in(Bytes(block.begin(), block.begin() + long(cut)));
    EXPECT_EQ(0, b->deserialize(in.data.get(), in.size));
    EXPECT_EQ(0, b->get_at(0, nullptr, nullptr, nullptr));
  }
  for (size_t cut = 0; cut < inner.size(); ++cut) {
    SCOPED_TRACE(cut);
    Ref<bi_array> a = NewArray();
    ExactBlock in(Bytes(inner.begin(), inner.begin() + long(cut)));
    EXPECT_EQ(0, a->deserialize(in.data.get(), in.size));
    EXPECT_EQ(0, a->count());
  }
}

TEST(BiRead, ReadContainersStayEditableWithTheirTextsInPlace) {
  // More and longer values than a container keeps in its own block, read
  // and then changed: the texts handed out stay where they are, and the
  // result is what the same changes make of a bundle built by puts.
  auto text = [](int i) { return std::string(size_t(1 + i * 23), char('a' + i % 26)); };
  auto fill = [&](bi_bundler* b) {
    for (int i = 0; i < 40; ++i) {
      b->put_str(("t" + std::to_string(i)).c_str(), text(i).data(), int(text(i).size()));
      b->put_qword9(("n" + std::to_string(i)).c_str(), 1000ULL + unsigned(i));
    }
    bi_array* a = nullptr;
    ASSERT_EQ(1, b->put_new_array("arr", &a));
    for (int i = 0; i < 30; ++i) a->insert_str(-1, text(i).data(), int(text(i).size()));
    a->Release();
  };
  auto change = [](bi_bundler* b) {
    for (int i = 0; i < 200; ++i) b->put_dword8(("m" + std::to_string(i)).c_str(), unsigned(i));
    for (int i = 0; i < 40; i += 2) b->remove_qword9(("n" + std::to_string(i)).c_str());
    b->put_str("t3", "replaced", 8);
  };
  Ref<bi_bundler> built = NewBundle();
  fill(built.p);
  Ref<bi_bundler> read = NewBundle();
  {
    ExactBlock in(Serialize(built.p));
    ASSERT_EQ(1, read->deserialize(in.data.get(), in.size));
  }
  EXPECT_EQ(Serialize(built.p), Serialize(read.p));
  std::vector<const char*> seen(40);
  for (int i = 0; i < 40; ++i) {
    int len = 0;
    ASSERT_EQ(1, read->get_str(("t" + std::to_string(i)).c_str(), &seen[size_t(i)], &len));
    ASSERT_EQ(text(i), std::string(seen[size_t(i)])) << i;
  }
  change(built.p);
  change(read.p);
  for (int i = 0; i < 40; ++i) {
    if (i == 3) continue;  // replaced: its old text is gone
    EXPECT_EQ(text(i), std::string(seen[size_t(i)])) << i;
  }
  EXPECT_EQ(Serialize(built.p), Serialize(read.p));
  Ref<bi_array> a;
  ASSERT_EQ(1, read->get_array("arr", &a.p));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(1, a->insert_dword7(i % 7, unsigned(i)));
  ASSERT_EQ(130, a->count());
  const char* t = nullptr;
  int len = 0;
  ASSERT_EQ(1, a->get_str(129, &t, &len));
  EXPECT_EQ(text(29), std::string(t, size_t(len)));
}

TEST(BiRead, ObjectReleasedWhileEmptyingMayChangeTheSameBundle) {
  // The destructor of a held object puts entries into the bundle that is
  // letting it go, or reads another block into it, while entries after it
  // still wait to be released: what it adds lands in memory of its own, and
  // a read that is replacing the content drops it.
  Ref<bi_bundler> other = NewBundle();
  other->put_dword7("k", 1);
  other->put_str("s", "other", 5);
  const Bytes want = Serialize(other.p);
  enum Mode { kRead, kReadFromDestructor, kRemove };
  for (Mode mode : {kRead, kReadFromDestructor, kRemove}) {
    SCOPED_TRACE(mode == kRead ? "deserialize" : mode == kRemove ? "remove_obj" : "nested read");
    Ref<bi_bundler> b = NewBundle();
    bi_bundler* target = b.p;
    bool gone = false, lastGone = false;
    Probe* probe = new Probe(&gone, [target, mode, &want] {
      if (mode == kReadFromDestructor) {
        ExactBlock in(want);
        EXPECT_EQ(1, target->deserialize(in.data.get(), in.size));
        return;
      }
      target->put_str("late", "put from a destructor", 21);
      for (int i = 0; i < 40; ++i) target->put_dword7(("x" + std::to_string(i)).c_str(), 7);
    });
    ASSERT_EQ(1, b->put_obj("o", probe));
    probe->Release();
    // Next to it, where a read into the container's own block would go.
    Probe* last = new Probe(&lastGone);
    ASSERT_EQ(1, b->put_obj("last", last));
    last->Release();
    for (int i = 0; i < 5; ++i)
      b->put_str(("s" + std::to_string(i)).c_str(), "sixteen bytes!!", 15);
    if (mode != kRemove) {
      ExactBlock in(want);
      ASSERT_EQ(1, b->deserialize(in.data.get(), in.size));
      EXPECT_TRUE(gone);
      EXPECT_TRUE(lastGone);
      EXPECT_EQ(want, Serialize(b.p));
    } else {
      ASSERT_EQ(1, b->remove_obj("o"));
      EXPECT_TRUE(gone);
      EXPECT_FALSE(lastGone);
      const char* text = nullptr;
      int len = 0;
      ASSERT_EQ(1, b->get_str("late", &text, &len));
      EXPECT_STREQ("put from a destructor", text);
      ASSERT_EQ(1, b->get_str("s4", &text, &len));
      EXPECT_STREQ("sixteen bytes!!", text);
      unsigned v = 0;
      EXPECT_EQ(1, b->get_dword7("x39", &v));
      int n = 0;
      char key[9];
      while (b->get_at(n, key, nullptr, nullptr)) ++n;
      EXPECT_EQ(1 + 5 + 1 + 40, n);  // "last", texts, "late", numbers; "o" is gone
    }
  }
}
