// The entry table shared by bi_bundler_impl and bi_array_impl: the entries
// themselves (key, code, length and an 8-byte value field), one after the
// other in container order. Numbers of up to 8 bytes stay in the field;
// texts, buffers and longer values lie in value blocks of their own that the
// field points at, so that the pointers handed out for them stay where they
// are while other entries come and go; objects, bundles and arrays are held
// through a pointer in the field.
#ifndef QUENDAL_BI_BI_ENTRY_H
#define QUENDAL_BI_BI_ENTRY_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/bi_bundler.h"
#include "quendal/bi_object.h"

// Entries mirror the little-endian serialized form, and numbers in their
// fields are read as little-endian values.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a little-endian machine");

namespace halvik {
namespace av {
namespace bi_detail {

// Deepest nesting that serialize writes and deserialize accepts.
const int kMaxNesting = 64;

// The heap block of a container made by the factories: the object, and
// room for its first entries and values (32 numbers, or fewer entries with
// texts).
const size_t kDefaultBlock = 1024;

// What an entry's value field holds.
enum class Holds : uint32_t { kInline = 0, kBlock = 1, kObject = 2 };

// Two bits per code 0 to 15: what the code holds, or 3 for "by its length".
constexpr uint32_t HoldsByCode() {
  uint32_t v = 0;
  for (uint32_t c = 0; c < 16; ++c) {
    uint32_t h = 3;
    if (c == BI_CODE_OBJ || c == BI_CODE_BUNDLER || c == BI_CODE_ARRAY)
      h = uint32_t(Holds::kObject);
    if (c == BI_CODE_STR || c == BI_CODE_BUF) h = uint32_t(Holds::kBlock);
    v |= h << (2 * c);
  }
  return v;
}

// Codes 1, 13 and 14 hold a counted object (or none, for 1); texts and
// buffers always have a value block, other codes when longer than 8 bytes.
inline Holds HoldsOf(uint32_t type, uint32_t len) {
  const uint32_t v = type < 16 ? (HoldsByCode() >> (2 * type)) & 3 : 3;
  return Holds(v == 3 ? uint32_t(len > 8) : v);
}

inline bool IsRefCode(uint32_t type) {
  const uint32_t kRefCodes = (1u << BI_CODE_OBJ) | (1u << BI_CODE_BUNDLER) | (1u << BI_CODE_ARRAY);
  return type < 16 && ((kRefCodes >> type) & 1) != 0;
}

// A value block is an 8-byte head (its size in the pool, 0 for a heap block
// of its own) followed by the value's bytes (and a NUL behind a text). The
// entry's field points at the bytes.
const size_t kBlockHead = 8;

// Bytes of the value block of a value of len bytes.
inline size_t BlockBytes(uint32_t type, uint32_t len) {
  return (kBlockHead + size_t(len) + (type == BI_CODE_STR ? 1 : 0) + 7) & ~size_t(7);
}

inline uint32_t BlockSizeOf(const unsigned char* bytes) {
  uint32_t s;
  memcpy(&s, bytes - kBlockHead, 4);
  return s;
}

struct Entry {
  char key[8];  // zero-padded key (zero in arrays)
  uint32_t type;
  uint32_t len;            // value bytes; 4 for objects, bundles and arrays
  unsigned char field[8];  // the value, or a pointer to its block or object

  Holds holds() const { return HoldsOf(type, len); }
  uint64_t Key() const {
    uint64_t k;
    memcpy(&k, key, 8);
    return k;
  }
  void* Pointer() const {
    void* p;
    memcpy(&p, field, sizeof(void*));
    return p;
  }
  // The bytes of a value block (texts, buffers, long values).
  const unsigned char* Bytes() const { return static_cast<const unsigned char*>(Pointer()); }
  // The counted object of a code 1, 13 or 14 entry (may be null for 1).
  bi_object* Object() const { return static_cast<bi_object*>(Pointer()); }
  // Whether freeing the entry releases an object or frees a heap block.
  bool Owns() const {
    switch (holds()) {
      case Holds::kObject:
        return Object() != nullptr;
      case Holds::kBlock:
        return BlockSizeOf(Bytes()) == 0;
      default:
        return false;
    }
  }
};
static_assert(sizeof(Entry) == 24, "entries are 24 bytes");
static_assert(offsetof(Entry, type) == 8 && offsetof(Entry, len) == 12 &&
                  offsetof(Entry, field) == 16,
              "an entry starts with the head of its serialized form");

inline void SetPointer(Entry* e, const void* p) {
  memcpy(e->field, &p, sizeof(void*));
}

// The n bytes at p (n at most 8) as a little-endian number, reading no
// byte outside them.
inline uint64_t LoadSmall(const unsigned char* p, uint32_t n) {
  if (n >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + n - 4, 4);
    return uint64_t(lo) | (uint64_t(hi) << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return uint64_t(p[0]) | (uint64_t(p[n / 2]) << (8 * (n / 2))) |
         (uint64_t(p[n - 1]) << (8 * (n - 1)));
}

// Copies n bytes (W's size up to twice that) as the first and the last W.
template <typename W>
inline void CopyEnds(unsigned char* d, const unsigned char* s, size_t n) {
  W a, b;
  memcpy(&a, s, sizeof(W));
  memcpy(&b, s + n - sizeof(W), sizeof(W));
  memcpy(d, &a, sizeof(W));
  memcpy(d + n - sizeof(W), &b, sizeof(W));
}

// Copies n bytes; short copies are done in place with overlapping moves.
inline void CopyBytes(unsigned char* d, const unsigned char* s, size_t n) {
  if (n > 16) {
    memcpy(d, s, n);
  } else if (n >= 8) {
    CopyEnds<uint64_t>(d, s, n);
  } else if (n >= 4) {
    CopyEnds<uint32_t>(d, s, n);
  } else if (n > 0) {
    const unsigned char a = s[0], b = s[n / 2], c = s[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = c;
  }
}

// Copies a key of at most 8 bytes into 8 zero-padded bytes; false for a null
// or longer key.
inline bool MakeKey(const char* key, uint64_t* out) {
  if (key == nullptr) return false;
  // Gathered in a register and stored once.
  uint64_t k = 0;
  size_t n = 0;
  for (; n < 8 && key[n] != 0; ++n) k |= uint64_t(static_cast<unsigned char>(key[n])) << (8 * n);
  if (n == 8 && key[8] != 0) return false;
  *out = k;
  return true;
}

// The blocks of one container: a room given by the container's owner, then
// chunks carved in turn. The entry array is carved from the front of the
// current region, where it can grow in place while nothing follows it;
// value blocks come from the back, in size classes, with a list of
// given-back blocks per class that later blocks of that class reuse, so that
// a container that keeps changing holds no more than the most it ever held
// at once. Blocks are 8-byte aligned. Chunks are freed together; the room
// belongs to whoever gave it.
class EntryPool {
 public:
  // The largest block of a class.
  static const uint32_t kMaxClassBytes = 256;

  // A stretch of free bytes, carved from both ends.
  struct Region {
    unsigned char* front;
    unsigned char* back;
    size_t Free() const { return size_t(back - front); }
    // n bytes from the back (n at most Free()).
    unsigned char* TakeBack(size_t n) {
      back -= n;
      return back;
    }
  };

  EntryPool()
      : m_region{nullptr, nullptr},
        m_pChunks(nullptr),
        m_pRoom(nullptr),
        m_uRoom(0),
        m_uNextChunk(kFirstChunk),
        m_uFreeMask(0) {}
  ~EntryPool() { FreeChunks(Detach()); }
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  // Lends the pool `bytes` bytes at room (8-byte aligned) as its first
  // region; they must outlive the pool.
  void SetRoom(unsigned char* room, size_t bytes) {
    m_pRoom = room;
    m_uRoom = bytes;
    RestoreRoom();
  }

  // A value block of the class that holds `bytes` (at most kMaxClassBytes,
  // a multiple of 8); its size goes to *block. Null when memory runs out.
  void* AllocClass(size_t bytes, uint32_t* block) {
    const int c = ClassOf(bytes);
    const uint32_t size = ClassBytes(c);
    *block = size;
    if ((m_uFreeMask >> c) & 1) {
      void* p = m_pFree[c];
      memcpy(&m_pFree[c], p, sizeof(void*));
      if (m_pFree[c] == nullptr) m_uFreeMask &= static_cast<unsigned char>(~(1u << c));
      return p;
    }
    if (size > m_region.Free() && !Refill(&m_region, size, 0)) return nullptr;
    return m_region.TakeBack(size);
  }
  // Gives a value block of this pool back; blocks of a class size are
  // reused, the others stay until the pool is cleared.
  void Recycle(void* p, uint32_t block) {
    const int c = block <= kMaxClassBytes ? ClassOf(block) : -1;
    if (c < 0 || ClassBytes(c) != block) return;
    void* head = (m_uFreeMask >> c) & 1 ? m_pFree[c] : nullptr;
    memcpy(p, &head, sizeof(void*));
    m_pFree[c] = p;
    m_uFreeMask |= static_cast<unsigned char>(1u << c);
  }

  // The entry array: `bytes` from the front of the region, or null when
  // they do not fit there.
  void* TakeFront(size_t bytes) {
    if (bytes > m_region.Free()) return nullptr;
    void* p = m_region.front;
    m_region.front += bytes;
    return p;
  }
  // Grows a block of `from` bytes that TakeFront gave to `to` bytes where it
  // lies; false when something follows it or the region is too small.
  bool ExtendFront(void* p, size_t from, size_t to) {
    if (static_cast<unsigned char*>(p) + from != m_region.front || to - from > m_region.Free())
      return false;
    m_region.front += to - from;
    return true;
  }
  // Gives back a block that TakeFront gave, when nothing followed it.
  void GiveBackFront(void* p, size_t bytes) {
    if (static_cast<unsigned char*>(p) + bytes == m_region.front) m_region.front -= bytes;
  }

  // The region, for a reader that carves many blocks in a row and hands it
  // back with PutRegion when done.
  Region TakeRegion() const { return m_region; }
  void PutRegion(Region r) { m_region = r; }
  // Makes *r a new chunk of at least `bytes` bytes (`hint`: bytes the next
  // blocks will probably need; 0: chunks double from 512 to 8192 bytes). The
  // rest of the old region is given up. False when memory runs out.
  bool Refill(Region* r, size_t bytes, size_t hint);

  // Whether the pool is as new: no chunk, no given-back block, the whole
  // room free.
  bool Pristine() const {
    return m_pChunks == nullptr && m_uFreeMask == 0 && m_region.front == m_pRoom &&
           m_region.Free() == m_uRoom;
  }
  bool HasChunks() const { return m_pChunks != nullptr; }
  // Forgets every block and the room, and hands the chunks over (for
  // FreeChunks); RestoreRoom makes the room the region again.
  void* Detach() {
    void* c = m_pChunks;
    m_pChunks = nullptr;
    m_region = Region{nullptr, nullptr};
    m_uNextChunk = kFirstChunk;
    m_uFreeMask = 0;
    return c;
  }
  void RestoreRoom() { m_region = Region{m_pRoom, m_pRoom + m_uRoom}; }
  static void FreeChunks(void* chunks);

 private:
  static const int kClasses = 8;
  static const uint32_t kFirstChunk = 512;
  static const uint32_t kLastChunk = 8192;
  // Block sizes of the classes: 16, 32, 48, 64, 96, 128, 192, 256.
  static uint32_t ClassBytes(int c) { return c == 0 ? 16u : (c & 1 ? 32u : 48u) << ((c - 1) >> 1); }
  // The class of a block of `bytes` (at most kMaxClassBytes): a table by
  // 16-byte steps (every class size is a multiple of 16).
  static int ClassOf(size_t bytes) {
    static const signed char kBySixteen[17] = {0, 0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7};
    return kBySixteen[(bytes + 15) >> 4];
  }

  Region m_region;
  void* m_pChunks;  // singly linked through each chunk's first word
  unsigned char* m_pRoom;
  size_t m_uRoom;
  uint32_t m_uNextChunk;
  unsigned char m_uFreeMask;  // bit c: m_pFree[c] holds blocks
  void* m_pFree[kClasses];    // given-back blocks, linked through their first word
};

class EntryTable {
 public:
  EntryTable()
      : m_pEntries(nullptr),
        m_nCount(0),
        m_nCapacity(0),
        m_bEntriesOnHeap(false),
        m_nOwning(0),
        m_nHeapBlocks(0),
        m_bFilterFresh(true),
        m_bClearing(false),
        m_uFilter{0, 0} {}
  ~EntryTable() { Clear(); }
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  // See EntryPool::SetRoom; for an empty table.
  void SetRoom(unsigned char* room, size_t bytes) { m_pool.SetRoom(room, bytes); }

  int Count() const { return m_nCount; }
  const Entry* Entries() const { return m_pEntries; }
  Entry* At(int i) const { return (i >= 0 && i < m_nCount) ? &m_pEntries[i] : nullptr; }
  // Index of the entry with that key, or -1.
  int Find(uint64_t k) const {
    if (m_bFilterFresh && !MayHold(k)) return -1;
    for (int i = 0; i < m_nCount; ++i)
      if (m_pEntries[i].Key() == k) return i;
    return -1;
  }
  // Find for a put, which brings the key filter up to date first.
  int FindForPut(uint64_t k) {
    if (!m_bFilterFresh) RebuildFilter();
    return Find(k);
  }

  // Fills *e with a number of len bytes (at most 8) under a code that holds
  // numbers in the field.
  static void MakeNumber(uint64_t key, uint32_t type, uint64_t v, uint32_t len, Entry* e) {
    memcpy(e->key, &key, 8);
    e->type = type;
    e->len = len;
    memcpy(e->field, &v, 8);
  }
  // Fills *e with a text or a buffer (codes 11 and 12) in a new value block;
  // *owns tells whether the block is a heap block of its own. False when
  // memory runs out. An entry made this way goes into the table or to
  // Discard.
  bool MakeBlockValue(uint64_t key, uint32_t type, const void* data, uint32_t len, Entry* e,
                      bool* owns) {
    memcpy(e->key, &key, 8);
    e->type = type;
    e->len = len;
    *owns = false;
    const size_t bytes = BlockBytes(type, len);
    if (bytes > EntryPool::kMaxClassBytes) return MakeHeapBlock(data, e, owns);
    uint32_t block;
    unsigned char* b = static_cast<unsigned char*>(m_pool.AllocClass(bytes, &block));
    if (b == nullptr) return false;
    FillBlock(b, block, data, e);
    return true;
  }
  // Fills *e with obj (may be null) under a code 1, 13 or 14, with a
  // reference taken; length 4.
  static void MakeRef(uint64_t key, uint32_t type, bi_object* obj, Entry* e) {
    memcpy(e->key, &key, 8);
    e->type = type;
    e->len = 4;
    if (obj != nullptr) obj->AddRef();
    SetPointer(e, obj);
  }
  // Frees what an entry that is not in the table holds.
  void Discard(const Entry& e) { FreeValue(e); }

  // Inserts e at index (0..Count; others append); `owns` as e.Owns(). False
  // when the table cannot grow (e is then not taken).
  bool Insert(int index, const Entry& e, bool owns) {
    if (m_nCount == m_nCapacity && !Grow()) return false;
    if (index >= 0 && index < m_nCount) {
      memmove(m_pEntries + index + 1, m_pEntries + index, sizeof(Entry) * size_t(m_nCount - index));
    } else {
      index = m_nCount;
    }
    m_pEntries[index] = e;
    ++m_nCount;
    if (owns) CountOwner(e, 1);
    if (m_bFilterFresh) AddToFilter(e.Key());
    return true;
  }
  // Appends e (which owns nothing) under key k, its key.
  bool Append(uint64_t k, const Entry& e) {
    if (m_nCount == m_nCapacity && !Grow()) return false;
    m_pEntries[m_nCount++] = e;
    if (m_bFilterFresh) AddToFilter(k);
    return true;
  }
  // Puts e in place of the entry at index (same key) and frees the old one;
  // `owns` as e.Owns().
  void Replace(int index, const Entry& e, bool owns);
  // Frees the entry at index; later entries move down.
  void RemoveAt(int index);
  // Frees every entry and the table.
  void Clear();

  // Reading a serialized container into this table, which Clear emptied:
  // StartRead sets aside room for `count` entries and `valueRoom` bytes of
  // value blocks and returns where the entries go (null when memory runs
  // out or the table is not empty; nothing for a count of 0). The reader
  // fills them in order, carves value blocks from the region it takes with
  // TakeRegion (and Refill), and ends with FinishRead, naming the entries it
  // filled and how many of them hold an object, and handing the region back.
  Entry* StartRead(uint32_t count, size_t valueRoom);
  EntryPool::Region TakeRegion() const { return m_pool.TakeRegion(); }
  bool Refill(EntryPool::Region* r, size_t bytes, size_t hint) {
    return m_pool.Refill(r, bytes, hint);
  }
  void FinishRead(uint32_t filled, int owning, EntryPool::Region r) {
    m_nCount = int(filled);
    m_nOwning = owning;
    m_pool.PutRegion(r);
  }

 private:
  // One bit of the key filter per key: a key whose bit is clear is not in
  // the table, so a put of a new key needs no search. Kept up to date by
  // puts; a removal or a read leaves it stale until the next put.
  static unsigned FilterBit(uint64_t k) {
    return static_cast<unsigned>((k * 0x9E3779B97F4A7C15ull) >> 57);  // 0..127
  }
  bool MayHold(uint64_t k) const {
    const unsigned b = FilterBit(k);
    return ((m_uFilter[b >> 6] >> (b & 63)) & 1) != 0;
  }
  void AddToFilter(uint64_t k) {
    const unsigned b = FilterBit(k);
    m_uFilter[b >> 6] |= uint64_t(1) << (b & 63);
  }
  void RebuildFilter();
  // Counts (by +1) or uncounts (by -1) an entry that owns what it holds.
  void CountOwner(const Entry& e, int by) {
    m_nOwning += by;
    if (e.holds() == Holds::kBlock) m_nHeapBlocks += by;
  }
  // A value block of its own on the heap, for a value too long for the pool.
  bool MakeHeapBlock(const void* data, Entry* e, bool* owns);
  // Writes the head (`block`: its size in the pool, 0 for a heap block) and
  // the value into the block b, and points e at it.
  static void FillBlock(unsigned char* b, uint32_t block, const void* data, Entry* e) {
    memcpy(b, &block, 4);
    unsigned char* v = b + kBlockHead;
    CopyBytes(v, static_cast<const unsigned char*>(data), e->len);
    if (e->type == BI_CODE_STR) v[e->len] = 0;
    SetPointer(e, v);
  }
  void FreeValue(const Entry& e);
  bool Grow();

  Entry* m_pEntries;
  int m_nCount;
  int m_nCapacity;
  bool m_bEntriesOnHeap;  // else from the front of a region of the pool
  int m_nOwning;          // entries that hold an object or a heap block
  int m_nHeapBlocks;      // of them, those with a heap block
  bool m_bFilterFresh;
  bool m_bClearing;       // Clear is releasing the old entries
  uint64_t m_uFilter[2];  // the bits of the keys held (and maybe of some gone)
  EntryPool m_pool;
};

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_ENTRY_H
