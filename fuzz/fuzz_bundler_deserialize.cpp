// Arbitrary bytes into bi_bundler::deserialize. An accepted block must
// serialize again, and what it serializes to must read back to itself.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"
#include "round_trip.h"

using namespace halvik::av;

namespace {
// Reads every entry of a bundle through the accessors of its code.
void Touch(bi_bundler* b) {
  char key[9];
  int type = 0, len = 0;
  for (int i = 0; b->get_at(i, key, &type, &len); ++i) {
    const char* text = nullptr;
    const void* data = nullptr;
    unsigned long long q = 0;
    if (type == BI_CODE_STR && b->get_str(key, &text, &len) && strlen(text) > size_t(len)) abort();
    if (type == BI_CODE_BUF) b->get_buf(key, &data, &len);
    b->get_qword9(key, &q);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bi_bundler* b = nullptr;
  if (!bi_create_bundler(&b)) return 0;
  if (b->deserialize(data, int(size))) {
    Touch(b);
    CheckRoundTrip(b, &bi_create_bundler);
  } else {
    char key[9];
    if (b->get_at(0, key, nullptr, nullptr)) abort();  // a refused block leaves it empty
  }
  b->Release();
  return 0;
}
