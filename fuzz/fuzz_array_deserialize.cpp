// Arbitrary bytes into bi_array::deserialize, with the same round-trip
// checks as for bundles.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/bi_array.h"

using namespace halvik::av;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bi_array* a = nullptr;
  if (!bi_create_array(&a)) return 0;
  if (a->deserialize(data, int(size))) {
    for (int i = 0; i < a->count(); ++i) {
      const char* text = nullptr;
      int len = 0;
      if (a->get_str(i, &text, &len) && strlen(text) > size_t(len)) abort();
      bi_bundler* b = nullptr;
      if (a->get_bundler(i, &b)) b->Release();
    }
    void* out = nullptr;
    int n = 0;
    if (!a->serialize(&out, &n)) abort();
    bi_array* c = nullptr;
    bi_create_array(&c);
    if (!c->deserialize(out, n)) abort();
    void* again = nullptr;
    int m = 0;
    if (!c->serialize(&again, &m) || m != n || memcmp(out, again, size_t(n)) != 0) abort();
    free(out);
    free(again);
    c->Release();
  } else if (a->count() != 0) {
    abort();
  }
  a->Release();
  return 0;
}
