// Writes a bundle holding a nested array into its serialized form, reads it
// back into a new bundle and prints what came back.
#include <stdio.h>
#include <stdlib.h>

#include "quendal/quendal.h"

using namespace halvik::av;

int main() {
  bi_bundler* out = nullptr;
  if (!bi_create_bundler(&out)) return 1;
  out->put_str("user", "alice", 5);
  out->put_dword7("port", 5060);
  // Needs the 64-bit put: 9876543210 is above 4294967295, the largest value an unsigned 32-bit
  // entry holds.
  out->put_qword9("uin", 9876543210ULL);
  bi_array* list = nullptr;
  out->put_new_array("codecs", &list);
  list->insert_str(-1, "opus", 4);
  list->insert_str(-1, "g722", 4);
  // 48000 still fits an unsigned 16-bit entry, whose limit is 65535.
  list->insert_word5(-1, 48000);
  list->Release();

  void* data = nullptr;
  int size = 0;
  if (!out->serialize(&data, &size)) return 1;
  // The serialized bytes are a separate heap block, read below after this bundle is released and
  // given back with free().
  out->Release();
  printf("serialized bundle: %d bytes\n", size);

  bi_bundler* in = nullptr;
  if (!bi_create_bundler(&in) || !in->deserialize(data, size)) return 1;
  free(data);

  char key[9];
  int type = 0, length = 0;
  // No entry count is asked for; the walk ends at the first index get_at refuses.
  for (int i = 0; in->get_at(i, key, &type, &length); ++i) {
    const char* text = nullptr;
    unsigned int dword = 0;
    unsigned long long qword = 0;
    bi_array* arr = nullptr;
    // The type from get_at is not consulted: each getter is tried in turn until one accepts the
    // key, so "port" fails here and prints as a dword.
    if (in->get_str(key, &text, &length)) {
      printf("  %-8s text   \"%s\"\n", key, text);
    } else if (in->get_dword7(key, &dword)) {
      printf("  %-8s dword  %u\n", key, dword);
    } else if (in->get_qword9(key, &qword)) {
      printf("  %-8s qword  %llu\n", key, qword);
    } else if (in->get_array(key, &arr)) {
      printf("  %-8s array  of %d entries:\n", key, arr->count());
      for (int j = 0; j < arr->count(); ++j) {
        unsigned short word = 0;
        if (arr->get_str(j, &text, &length)) {
          printf("             [%d] text \"%s\"\n", j, text);
        } else if (arr->get_word5(j, &word)) {
          printf("             [%d] word %u\n", j, word);
        }
      }
      // get_array hands out a reference that must be released once per array, after its last text
      // is printed.
      arr->Release();
    }
  }
  in->Release();
  return 0;
}
