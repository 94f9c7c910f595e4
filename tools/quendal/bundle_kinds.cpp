// Kind names of the entry codes, and the library's own verdict on a block.
#include <stdlib.h>

#include "bundle_format.h"
#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"

namespace quendal_tool {

using namespace halvik::av;

namespace {

// Holds the table that ties entry codes to their JSON names and byte widths, searched from both
// sides by the lookup functions, and asks the library itself whether it can decode a block.
struct Kind {
  unsigned code;
  const char* name;
  unsigned width;
};

// Dump and pack both use this table, so a row changes both directions at once. Width 0 means the
// kind is not handled as a fixed-width number.
const Kind kKinds[] = {
    {BI_CODE_OBJ, "obj", 0},         {BI_CODE_BYTE2, "byte2", 1},   {BI_CODE_BYTE3, "byte3", 1},
    {BI_CODE_BYTE4, "byte4", 1},     {BI_CODE_WORD5, "word5", 2},   {BI_CODE_WORD6, "word6", 2},
    {BI_CODE_DWORD7, "dword7", 4},   {BI_CODE_DWORD8, "dword8", 4}, {BI_CODE_QWORD9, "qword9", 8},
    {BI_CODE_QWORD10, "qword10", 8}, {BI_CODE_STR, "str", 0},       {BI_CODE_BUF, "buf", 0},
    {BI_CODE_BUNDLER, "bundler", 0}, {BI_CODE_ARRAY, "array", 0},
};

const Kind* Find(unsigned code) {
  for (const Kind& k : kKinds)
    if (k.code == code) return &k;
  return nullptr;
}

}  // namespace

const char* KindName(unsigned code) {
  const Kind* k = Find(code);
  return k ? k->name : nullptr;
}

unsigned KindWidth(unsigned code) {
  const Kind* k = Find(code);
  return k ? k->width : 0;
}

unsigned KindCode(const std::string& name) {
  for (const Kind& k : kKinds)
    if (name == k.name) return k.code;
  return 0;
}

// Decodes into a temporary object and keeps only the verdict. The size check protects the cast to
// int; failing to create the object throws, so it is not mistaken for a refusal.
bool LibraryReads(const unsigned char* data, size_t n, bool bundle) {
  if (n > 0x7FFFFFFF) return false;
  unsigned char ok = 0;
  if (bundle) {
    bi_bundler* b = nullptr;
    if (!bi_create_bundler(&b)) throw std::bad_alloc();
    ok = b->deserialize(data, int(n));
    b->Release();
  } else {
    bi_array* a = nullptr;
    if (!bi_create_array(&a)) throw std::bad_alloc();
    ok = a->deserialize(data, int(n));
    a->Release();
  }
  return ok != 0;
}

}  // namespace quendal_tool
