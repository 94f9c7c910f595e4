// Arbitrary bytes into bi_array::deserialize, with the same round-trip
// checks as for bundles.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/bi_array.h"
#include "round_trip.h"

using namespace halvik::av;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bi_array* a = nullptr;
  if (!bi_create_array(&a)) return 0;
  if (a->deserialize(data, int(size))) {
    for (int i = 0; i < a->count(); ++i) {
      const char* text = nullptr;
      int len = 0;
      // The terminator must come no later than text[len]; a string with an embedded zero byte
      // measures shorter and passes.
      if (a->get_str(i, &text, &len) && strlen(text) > size_t(len)) abort();
      bi_bundler* b = nullptr;
      // Drops the reference get_bundler handed out.
      if (a->get_bundler(i, &b)) b->Release();
    }
    CheckRoundTrip(a, &bi_create_array);
  } else if (a->count() != 0) {
    // A refused block must leave no elements behind, even those read before the failure.
    abort();
  }
  a->Release();
  return 0;
}
