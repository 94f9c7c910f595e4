// The BI text decoders on arbitrary text: hex, hash text, and the two name
// conversions. A decoded identifier must survive encoding and decoding.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/bi_codec.h"

using namespace halvik::av;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size copies so that a read past the end is caught.
  char* text = static_cast<char*>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = 0;
  tag_bi_buf out;
  if (bi_decode16(text, int(size), out) && out.m_nLen != int(size / 2)) abort();

  tag_bi_str narrow;
  narrow.m_pData = text;  // borrowed: handed back before narrow dies
  narrow.m_nLen = int(size);
  tag_bi_str hash;
  if (!bi_guidname2hashname(narrow, hash)) abort();

  const size_t units = size / 2;
  char16_t* wide = static_cast<char16_t*>(malloc((units + 1) * sizeof(char16_t)));
  memcpy(wide, data, units * sizeof(char16_t));
  wide[units] = 0;
  tag_bi_stru16 w;
  w.m_pData = wide;
  w.m_nLen = int(units);
  tag_bi_buf id;
  if (bi_decodehash(w, id)) {
    // Encoding the identifier and decoding that again gives it back.
    tag_bi_str again;
    if (!bi_encodehash(id, again) || again.m_nLen != 23) abort();
    tag_bi_stru16 again16(again.m_pData, 23u);
    tag_bi_buf id2;
    if (!bi_decodehash(again16, id2) || !(id2 == id)) abort();
  }
  tag_bi_str guid;
  bi_hashname2guidname(w, guid);
  if (guid.m_pData != nullptr && guid.m_nLen != int(strlen(guid.m_pData))) abort();

  w.m_pData = nullptr;
  w.m_nLen = 0;
  narrow.m_pData = nullptr;
  narrow.m_nLen = 0;
  free(wide);
  free(text);
  return 0;
}
