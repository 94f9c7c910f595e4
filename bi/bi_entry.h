// The entry table shared by bi_bundler_impl and bi_array_impl: one heap
// block per entry (key, code, length, value) and a growable table of
// pointers to them in container order.
#ifndef QUENDAL_BI_BI_ENTRY_H
#define QUENDAL_BI_BI_ENTRY_H

#include <stdint.h>
#include <stdlib.h>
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
  uint32_t len;    // value bytes; 4 for objects, bundles and arrays
  uint32_t block;  // size of its block in the table's pool; 0: a heap block of its own
  uint32_t pad;

  unsigned char* value() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* value() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  // The counted object of a code 1, 13 or 14 entry (may be null for 1).
  bi_object* object() const {
    bi_object* o;
    memcpy(&o, value(), sizeof(void*));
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
  // Gathered in a register and stored once, so that the search that reads
  // the 8 bytes back as one word does not wait for 8 single-byte stores.
  uint64_t k = 0;
  size_t n = 0;
  for (; n < 8 && key[n] != 0; ++n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    k |= uint64_t(static_cast<unsigned char>(key[n])) << (8 * n);
#else
    k |= uint64_t(static_cast<unsigned char>(key[n])) << (56 - 8 * n);
#endif
  }
  if (n == 8 && key[8] != 0) return false;
  memcpy(out, &k, 8);
  return true;
}

// Bytes after the header: the value (a NUL behind a text; a pointer for
// objects), at least a pointer, rounded up to keep blocks aligned.
inline size_t ValueBytes(uint32_t type, uint32_t len) {
  size_t n = IsRefCode(type) ? sizeof(void*) : size_t(len) + (type == BI_CODE_STR ? 1 : 0);
  if (n < sizeof(void*)) n = sizeof(void*);
  return (n + 7) & ~size_t(7);
}

// Small blocks for the entries (and small slot tables) of one container: a
// few chunks carved in turn, and a list of given-back blocks per size class
// that later blocks of that class reuse, so a container that keeps changing
// holds no more than the most it ever held at once. Blocks are 8-byte
// aligned. Chunks are freed together.
class EntryPool {
 public:
  // The largest block of a class; larger ones are carved to their exact
  // size and never reused.
  static const uint32_t kMaxClassBytes = 256;

  EntryPool() : m_pChunks(nullptr), m_pCur(nullptr), m_uLeft(0), m_uNextChunk(kFirstChunk) {
    memset(m_pFree, 0, sizeof(m_pFree));
  }
  ~EntryPool() { Clear(); }
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  // A block of at least `bytes` (a multiple of 8); its size goes to *block.
  // `hint`: bytes the next blocks will probably need (0: the pool grows by
  // doubling chunks). Null when memory runs out.
  void* Alloc(size_t bytes, size_t hint, uint32_t* block) {
    int c = ClassOf(bytes);
    if (c < 0) {
      *block = static_cast<uint32_t>(bytes);
      return Carve(bytes, hint);
    }
    const uint32_t size = ClassBytes(c);
    *block = size;
    if (void* p = m_pFree[c]) {
      memcpy(&m_pFree[c], p, sizeof(void*));
      return p;
    }
    if (size <= m_uLeft) {
      void* p = m_pCur;
      m_pCur += size;
      m_uLeft -= size;
      return p;
    }
    return Carve(size, hint);
  }
  // Gives a block of this pool back; blocks of a class size are reused.
  void Recycle(void* p, uint32_t block);
  // Forgets every block and hands the chunks over (for FreeChunks).
  void* Detach();
  static void FreeChunks(void* chunks);
  void Clear() { FreeChunks(Detach()); }

 private:
  static const int kClasses = 7;
  static const size_t kFirstChunk = 512;
  static const size_t kLastChunk = 8192;
  // Block sizes of the classes: 32, 48, 64, 96, 128, 192, 256.
  static uint32_t ClassBytes(int c) { return (c & 1 ? 48u : 32u) << (c >> 1); }
  // The class of a block of `bytes`, or -1 above kMaxClassBytes: a table
  // by 16-byte steps (every class size is a multiple of 16).
  static int ClassOf(size_t bytes) {
    static const signed char kBySixteen[17] = {0, 0, 0, 1, 2, 3, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6};
    return bytes <= kMaxClassBytes ? kBySixteen[(bytes + 15) >> 4] : -1;
  }
  void* Carve(size_t bytes, size_t hint);

  void* m_pChunks;  // singly linked through each chunk's first word
  unsigned char* m_pCur;
  size_t m_uLeft;
  size_t m_uNextChunk;
  void* m_pFree[kClasses];  // given-back blocks, linked through their first word
};

class EntryTable {
 public:
  EntryTable()
      : m_pSlots(nullptr), m_nCount(0), m_nCapacity(0), m_uSlotsBlock(0), m_uFilter{0, 0} {}
  ~EntryTable() { Clear(); }
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  int Count() const { return m_nCount; }
  Entry* At(int i) const { return (i >= 0 && i < m_nCount) ? m_pSlots[i].entry : nullptr; }
  // Index of the entry with that key, or -1.
  int Find(const char key[8]) const {
    uint64_t k;
    memcpy(&k, key, 8);
    if (!MayHold(k)) return -1;
    for (int i = 0; i < m_nCount; ++i)
      if (m_pSlots[i].key == k) return i;
    return -1;
  }
  // Makes room for n entries in all; false when memory runs out.
  bool Reserve(int n);
  // Inserts e (made by this table) at index (0..Count; others append);
  // false when the table cannot grow (e is then not taken).
  bool Insert(int index, Entry* e) {
    if (m_nCount < m_nCapacity && (index < 0 || index >= m_nCount)) {
      AppendRead(e);  // the common case: room at the end
      return true;
    }
    return InsertSlow(index, e);
  }
  // Puts e in place of the entry at index and frees the old one.
  void Replace(int index, Entry* e);
  // Frees the entry at index; later entries move down.
  void RemoveAt(int index);
  // Frees every entry and the table.
  void Clear();

  // A new entry holding len bytes of data (a NUL behind for code 11; for
  // code 1, an entry without object). `hint`, for a table being read: the
  // bytes its next entries will probably need; the entry then always comes
  // from the pool. Null when memory runs out.
  Entry* NewValue(const char* key, uint32_t type, const void* data, uint32_t len, size_t hint = 0);
  // A new entry holding obj (may be null), with a reference taken, or with
  // the caller's reference handed over when adopt is set; length 4.
  Entry* NewRef(const char* key, uint32_t type, bi_object* obj, bool adopt, size_t hint = 0);
  // Frees an entry that this table made but does not hold.
  void Discard(Entry* e);
  // Makes room for n entries of an empty table that is being read, with
  // `hint` bytes for the entries that follow.
  bool ReserveRead(int n, size_t hint);
  // Appends e to a table with room for it (ReserveRead made some).
  void AppendRead(Entry* e) {
    const uint64_t k = KeyOf(e);
    m_pSlots[m_nCount++] = Slot{k, e};
    AddToFilter(k);
  }

 private:
  struct Slot {
    uint64_t key;  // the entry's key bytes, for a search that stays in the table
    Entry* entry;
  };
  static uint64_t KeyOf(const Entry* e) {
    uint64_t k;
    memcpy(&k, e->key, 8);
    return k;
  }
  // One bit of the key filter per key: a key whose bit is clear is not in
  // the table, so a put of a new key needs no search.
  static unsigned FilterBit(uint64_t k) {
    return static_cast<unsigned>((k * 0x9E3779B97F4A7C15ull) >> 57);  // 0..127
  }
  bool MayHold(uint64_t k) const {
    unsigned b = FilterBit(k);
    return (m_uFilter[b >> 6] >> (b & 63)) & 1;
  }
  void AddToFilter(uint64_t k) {
    unsigned b = FilterBit(k);
    m_uFilter[b >> 6] |= uint64_t(1) << (b & 63);
  }
  Entry* NewEntry(const char* key, uint32_t type, size_t valueBytes, size_t hint);
  bool InsertSlow(int index, Entry* e);
  // Moves the slots into a table of n (from the pool when it is small).
  bool Resize(int n, size_t hint);
  void FreeEntry(Entry* e);

  Slot* m_pSlots;
  int m_nCount;
  int m_nCapacity;
  uint32_t m_uSlotsBlock;  // the slots' pool block size; 0: on the heap
  uint64_t m_uFilter[2];   // the bits of the keys held (and maybe of some gone)
  EntryPool m_pool;
};

inline Entry* EntryTable::NewEntry(const char* key, uint32_t type, size_t valueBytes, size_t hint) {
  const size_t bytes = sizeof(Entry) + valueBytes;
  Entry* e;
  uint32_t block = 0;
  if (hint == 0 && bytes > EntryPool::kMaxClassBytes) {
    // A large value of a put: a block of its own, freed with it.
    e = static_cast<Entry*>(malloc(bytes));
  } else {
    e = static_cast<Entry*>(m_pool.Alloc(bytes, hint, &block));
  }
  if (e == nullptr) return nullptr;
  if (key != nullptr) {
    memcpy(e->key, key, 8);
  } else {
    memset(e->key, 0, 8);
  }
  e->type = type;
  e->block = block;
  e->pad = 0;
  return e;
}

inline Entry* EntryTable::NewValue(const char* key, uint32_t type, const void* data, uint32_t len,
                                   size_t hint) {
  Entry* e = NewEntry(key, type, ValueBytes(type, len), hint);
  if (e == nullptr) return nullptr;
  if (type == BI_CODE_OBJ) {
    e->len = 4;
    memset(e->value(), 0, sizeof(void*));
    return e;
  }
  e->len = len;
  if (len > 0) memcpy(e->value(), data, len);
  if (type == BI_CODE_STR) e->value()[len] = 0;
  return e;
}

inline Entry* EntryTable::NewRef(const char* key, uint32_t type, bi_object* obj, bool adopt,
                                 size_t hint) {
  Entry* e = NewEntry(key, type, sizeof(void*), hint);
  if (e == nullptr) return nullptr;
  e->len = 4;
  if (obj != nullptr && !adopt) obj->AddRef();
  memcpy(e->value(), &obj, sizeof(void*));
  return e;
}

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_ENTRY_H
