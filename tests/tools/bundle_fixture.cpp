// Test helper of the tool tests, on the library's container interface:
//   bundle_fixture build DIR   writes bundles and arrays built through the
//                              library into DIR (one .bin file each)
//   bundle_fixture reads FILE  exit 0 when the library's decoder reads FILE
//                              (as a bundle or an array, by its magic), 1 when
//                              it refuses it
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quendal/quendal.h"

using namespace halvik::av;

namespace {

bool Save(const std::string& path, bi_object* c, bool bundle) {
  void* data = nullptr;
  int size = 0;
  unsigned char ok = bundle ? static_cast<bi_bundler*>(c)->serialize(&data, &size)
                            : static_cast<bi_array*>(c)->serialize(&data, &size);
  c->Release();
  if (!ok) return false;
  FILE* f = fopen(path.c_str(), "wb");
  bool written = f != nullptr && fwrite(data, 1, size_t(size), f) == size_t(size);
  if (f != nullptr) written = fclose(f) == 0 && written;
  free(data);
  return written;
}

// Every kind, at the edges of its range.
bi_bundler* AllKinds() {
  bi_bundler* b = nullptr;
  bi_create_bundler(&b);
  b->put_obj("obj", nullptr);
  b->put_byte2("b2", 0);
  b->put_byte3("b3", 127);
  b->put_byte4("b4", 255);
  b->put_word5("w5", 1);
  b->put_word6("w6", 65535);
  b->put_dword7("d7", 0x12345678u);
  b->put_dword8("d8", 0xFFFFFFFFu);
  b->put_qword9("q9", 0);
  b->put_qword10("q10", 0xFFFFFFFFFFFFFFFFull);
  b->put_str("s", "h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80", 15);
  b->put_str("empty", "", 0);
  b->put_str("nul", "a\0b", 3);
  b->put_str("latin1", "caf\xE9", 4);  // not UTF-8
  b->put_str("quote", "\"\\\n\t", 4);
  static const unsigned char bytes[] = {0, 1, 0xAB, 0xFF};
  b->put_buf("buf", bytes, 4);
  b->put_buf("nobytes", nullptr, 0);
  b->put_dword7("eightkey", 8);  // a key of 8 bytes has no terminator
  b->put_dword7("", 0);          // "" is a key too
  return b;
}

// Containers inside containers, an array at the top of one of them.
bi_bundler* Nested() {
  bi_bundler* b = nullptr;
  bi_create_bundler(&b);
  bi_array* list = nullptr;
  b->put_new_array("list", &list);
  list->insert_str(-1, "opus", 4);
  list->insert_word5(-1, 48000);
  bi_bundler* inner = nullptr;
  list->insert_new_bundler(-1, &inner);
  inner->put_qword9("uin", 9876543210ull);
  bi_array* empty = nullptr;
  inner->put_new_array("none", &empty);
  empty->Release();
  inner->Release();
  list->Release();
  bi_bundler* sub = nullptr;
  b->put_new_bundler("sub", &sub);
  sub->put_str("name", "alice", 5);
  sub->Release();
  return b;
}

bi_array* TopArray() {
  bi_array* a = nullptr;
  bi_create_array(&a);
  for (unsigned i = 0; i < 300; ++i) a->insert_dword8(-1, i * 7919u);
  std::vector<unsigned char> big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31);
  a->insert_buf(-1, big.data(), int(big.size()));
  a->insert_obj(-1, nullptr);
  return a;
}

// Nested depth levels deep (arrays in arrays).
bi_array* Deep(int depth) {
  bi_array* top = nullptr;
  bi_create_array(&top);
  bi_array* at = top;
  at->AddRef();
  for (int i = 0; i < depth; ++i) {
    bi_array* next = nullptr;
    at->insert_new_array(-1, &next);
    at->Release();
    at = next;
  }
  at->insert_byte2(-1, 1);
  at->Release();
  return top;
}

int Build(const std::string& dir) {
  bi_bundler* empty = nullptr;
  bi_create_bundler(&empty);
  bi_array* emptyArray = nullptr;
  bi_create_array(&emptyArray);
  bool ok =
      Save(dir + "/all_kinds.bin", AllKinds(), true) && Save(dir + "/nested.bin", Nested(), true) &&
      Save(dir + "/top_array.bin", TopArray(), false) && Save(dir + "/empty.bin", empty, true) &&
      Save(dir + "/empty_array.bin", emptyArray, false) && Save(dir + "/deep.bin", Deep(60), false);
  if (!ok) fprintf(stderr, "bundle_fixture: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}

int Reads(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 2;
  std::vector<unsigned char> data;
  unsigned char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  const unsigned char arrayMagic[] = {0x01, 0x00, 0x41, 0x48};
  unsigned char ok = 0;
  if (data.size() >= 4 && memcmp(data.data(), arrayMagic, 4) == 0) {
    bi_array* a = nullptr;
    bi_create_array(&a);
    ok = a->deserialize(data.data(), int(data.size()));
    a->Release();
  } else {
    bi_bundler* b = nullptr;
    bi_create_bundler(&b);
    ok = b->deserialize(data.data(), int(data.size()));
    b->Release();
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "build") == 0) return Build(argv[2]);
  if (argc == 3 && strcmp(argv[1], "reads") == 0) return Reads(argv[2]);
  fprintf(stderr, "usage: bundle_fixture build DIR | reads FILE\n");
  return 2;
}
