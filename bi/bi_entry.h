// The entry table shared by bi_bundler_impl and bi_array_impl: one heap
// block per entry (key, code, length, value) and a growable table of
// pointers to them in container order.
#ifndef QUENDAL_BI_BI_ENTRY_H
#define QUENDAL_BI_BI_ENTRY_H

#include <stdint.h>
#include <string.h>

#include "quendal/bi_bundler.h"
#include "quendal/bi_object.h"

namespace halvik {
namespace av {
namespace bi_detail {

// Deepest nesting that serialize writes and deserialize accepts.
const int kMaxNesting = 64;

struct Entry {
  char key[8];  // zero-padded key (unused by arrays)
  uint32_t type;
  uint32_t len;     // value bytes; 4 for objects, bundles and arrays
  uint32_t pooled;  // 1: the block lies in the table's pool, not freed alone
  uint32_t pad;

  unsigned char* value() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* value() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  // The counted object of a code 1, 13 or 14 entry (may be null for 1).
  bi_object* object() const {
    bi_object* o;
    memcpy(&o, value(), sizeof(o));
    return o;
  }
};

inline bool IsRefCode(uint32_t type) {
  return type == BI_CODE_OBJ || type == BI_CODE_BUNDLER || type == BI_CODE_ARRAY;
}

// Copies a key of at most 8 bytes into 8 zero-padded bytes; false for a null
// or longer key.
inline bool MakeKey(const char* key, char out[8]) {
  if (key == nullptr) return false;
  size_t n = strnlen(key, 9);
  if (n > 8) return false;
  memset(out, 0, 8);
  memcpy(out, key, n);
  return true;
}

inline bool SameKey(const char* a, const char* b) {
  return memcmp(a, b, 8) == 0;
}

// A new entry holding len bytes of data (a NUL behind for code 11). key may
// be null. Null when memory runs out.
Entry* NewValueEntry(const char* key, uint32_t type, const void* data, uint32_t len);
// A new entry holding obj (may be null) with a reference taken, or with the
// caller's reference handed over when adopt is set; length 4.
Entry* NewRefEntry(const char* key, uint32_t type, bi_object* obj, bool adopt = false);
// Releases the entry's object reference and frees the block (a pooled
// block is left to its pool).
void FreeEntry(Entry* e);

// Bump allocator for the entries read by deserialize: a few large chunks in
// place of one heap block per entry. Chunks are freed together.
class EntryPool {
 public:
  EntryPool() : m_pChunks(nullptr), m_pCur(nullptr), m_uLeft(0) {}
  ~EntryPool() { Clear(); }
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  // A pooled entry holding len bytes of data (a NUL behind for code 11), or
  // a null-object entry for code 1; null when memory runs out. `hint` is the
  // number of bytes the next entries will probably need.
  Entry* NewValueEntry(const char* key, uint32_t type, const void* data, uint32_t len, size_t hint);
  // A pooled entry adopting the caller's reference on obj.
  Entry* NewRefEntry(const char* key, uint32_t type, bi_object* obj, size_t hint);
  void Clear();
  // Raw pooled bytes (8-byte aligned when bytes is a multiple of 8).
  void* AllocRaw(size_t bytes, size_t hint) { return Alloc((bytes + 7) & ~size_t(7), hint); }
  // Hands the chunks over (for FreeChunks) and leaves the pool empty.
  void* Detach();
  static void FreeChunks(void* chunks);

 private:
  void* Alloc(size_t bytes, size_t hint);

  void* m_pChunks;  // singly linked through each chunk's first word
  unsigned char* m_pCur;
  size_t m_uLeft;
};

class EntryTable {
 public:
  EntryTable() : m_ppEntries(nullptr), m_nCount(0), m_nCapacity(0), m_bTablePooled(false) {}
  ~EntryTable() { Clear(); }
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  int Count() const { return m_nCount; }
  Entry* At(int i) const { return (i >= 0 && i < m_nCount) ? m_ppEntries[i] : nullptr; }
  // Index of the entry with that key, or -1.
  int Find(const char key[8]) const;
  // Makes room for n entries in all; false when memory runs out.
  bool Reserve(int n);
  // The same for an empty table, taking the pointer table from the pool
  // (with `hint` bytes for the entries that follow). Later growth moves it
  // to the heap.
  bool ReservePooled(int n, size_t hint);
  // Inserts e at index (0..Count); false when the table cannot grow (e is
  // then not taken).
  bool Insert(int index, Entry* e);
  // Puts e in place of the entry at index and frees the old one.
  void Replace(int index, Entry* e);
  // Frees the entry at index; later entries move down.
  void RemoveAt(int index);
  // Frees every entry and the table.
  void Clear();
  EntryPool& Pool() { return m_pool; }

 private:
  Entry** m_ppEntries;
  int m_nCount;
  int m_nCapacity;
  bool m_bTablePooled;
  EntryPool m_pool;
};

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_ENTRY_H
