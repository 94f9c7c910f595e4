// The entry pool and the entry table of the typed containers.
#include "bi/bi_entry.h"

#include <stdlib.h>

namespace halvik {
namespace av {
namespace bi_detail {

// ---- EntryPool ----

bool EntryPool::Refill(Region* r, size_t bytes, size_t hint) {
  const size_t head = 16;  // link word, padded to keep blocks aligned
  size_t chunk = hint;
  if (hint == 0) {
    chunk = m_uNextChunk;
    if (m_uNextChunk < kLastChunk) m_uNextChunk *= 2;
  }
  if (chunk < bytes) chunk = bytes;
  unsigned char* c = static_cast<unsigned char*>(malloc(head + chunk));
  if (c == nullptr) return false;
  memcpy(c, &m_pChunks, sizeof(void*));
  m_pChunks = c;
  *r = Region{c + head, c + head + chunk};
  return true;
}

void EntryPool::FreeChunks(void* c) {
  while (c != nullptr) {
    void* next;
    memcpy(&next, c, sizeof(void*));
    free(c);
    c = next;
  }
}

// ---- EntryTable: values ----

bool EntryTable::MakeHeapBlock(const void* data, Entry* e, bool* owns) {
  unsigned char* b = static_cast<unsigned char*>(malloc(BlockBytes(e->type, e->len)));
  if (b == nullptr) return false;
  FillBlock(b, 0, data, e);
  *owns = true;
  return true;
}

void EntryTable::FreeValue(const Entry& e) {
  switch (e.holds()) {
    case Holds::kObject:
      // Last: releasing an object may reach back into this container.
      if (bi_object* o = e.Object()) o->Release();
      break;
    case Holds::kBlock: {
      unsigned char* b = const_cast<unsigned char*>(e.Bytes()) - kBlockHead;
      const uint32_t block = BlockSizeOf(e.Bytes());
      if (block == 0) {
        free(b);
      } else {
        m_pool.Recycle(b, block);
      }
      break;
    }
    case Holds::kInline:
      break;
  }
}

// ---- EntryTable: the entries ----

bool EntryTable::Grow() {
  if (m_nCapacity > 0x3FFFFFFF) return false;
  const int n = m_nCapacity == 0 ? 2 : 2 * m_nCapacity;
  const size_t from = sizeof(Entry) * size_t(m_nCapacity);
  const size_t to = sizeof(Entry) * size_t(n);
  if (m_bEntriesOnHeap) {
    Entry* t = static_cast<Entry*>(realloc(m_pEntries, to));
    if (t == nullptr) return false;
    m_pEntries = t;
  } else if (m_pEntries == nullptr || !m_pool.ExtendFront(m_pEntries, from, to)) {
    // In the pool while there is room at the front, else on the heap.
    Entry* t = static_cast<Entry*>(m_pool.TakeFront(to));
    const bool heap = t == nullptr;
    if (heap) t = static_cast<Entry*>(malloc(to));
    if (t == nullptr) return false;
    if (m_pEntries != nullptr && m_nCount > 0)
      memcpy(t, m_pEntries, sizeof(Entry) * size_t(m_nCount));
    if (m_pEntries != nullptr) m_pool.GiveBackFront(m_pEntries, from);
    m_pEntries = t;
    m_bEntriesOnHeap = heap;
  }
  m_nCapacity = n;
  return true;
}

void EntryTable::Replace(int index, const Entry& e, bool owns) {
  const Entry old = m_pEntries[index];
  m_pEntries[index] = e;
  if (owns) CountOwner(e, 1);
  if (old.Owns()) CountOwner(old, -1);
  FreeValue(old);
}

void EntryTable::RemoveAt(int index) {
  const Entry old = m_pEntries[index];
  memmove(m_pEntries + index, m_pEntries + index + 1, sizeof(Entry) * size_t(m_nCount - index - 1));
  --m_nCount;
  if (old.Owns()) CountOwner(old, -1);
  m_bFilterFresh = false;
  FreeValue(old);
}

void EntryTable::RebuildFilter() {
  m_uFilter[0] = m_uFilter[1] = 0;
  for (int i = 0; i < m_nCount; ++i) AddToFilter(m_pEntries[i].Key());
  m_bFilterFresh = true;
}

void EntryTable::Clear() {
  m_uFilter[0] = m_uFilter[1] = 0;
  m_bFilterFresh = true;
  if (m_pEntries == nullptr && m_pool.Pristine()) return;
  // Detach everything first: releasing an object may reach back into this
  // container, which then starts empty with chunks of its own (the room
  // stays lent out until the old entries are gone).
  Entry* t = m_pEntries;
  const int n = m_nCount;
  int owning = m_nOwning;
  const bool heapBlocks = m_nHeapBlocks > 0;
  const bool heapEntries = m_bEntriesOnHeap;
  void* chunks = m_pool.Detach();
  const bool outer = !m_bClearing;
  m_bClearing = true;
  m_pEntries = nullptr;
  m_nCount = 0;
  m_nCapacity = 0;
  m_bEntriesOnHeap = false;
  m_nOwning = 0;
  m_nHeapBlocks = 0;
  if (t == nullptr) owning = 0;
  if (!heapBlocks) {
    // Only objects to release: the code says which entries hold one.
    for (int i = 0; owning > 0 && i < n; ++i) {
      if (IsRefCode(t[i].type) && t[i].Object() != nullptr) {
        --owning;
        t[i].Object()->Release();
      }
    }
  }
  for (int i = 0; owning > 0 && i < n; ++i) {
    if (t[i].Owns()) {
      --owning;
      if (t[i].holds() == Holds::kObject) {
        t[i].Object()->Release();
      } else {
        free(const_cast<unsigned char*>(t[i].Bytes()) - kBlockHead);
      }
    }
  }
  if (heapEntries) free(t);
  EntryPool::FreeChunks(chunks);
  if (outer) {
    m_bClearing = false;
    if (m_pEntries == nullptr && !m_pool.HasChunks()) m_pool.RestoreRoom();
  }
}

Entry* EntryTable::StartRead(uint32_t count, size_t valueRoom) {
  if (count == 0 || m_pEntries != nullptr) return nullptr;
  // The entries go where the values read so far would go; the values then
  // take what is left and new chunks, which the room estimate sizes.
  const size_t entries = sizeof(Entry) * size_t(count);
  Entry* t = static_cast<Entry*>(m_pool.TakeFront(entries));
  if (t == nullptr) {
    EntryPool::Region r{nullptr, nullptr};
    if (!m_pool.Refill(&r, entries + valueRoom, entries + valueRoom)) return nullptr;
    m_pool.PutRegion(r);
    t = static_cast<Entry*>(m_pool.TakeFront(entries));
  }
  m_pEntries = t;
  m_nCapacity = int(count);
  m_bFilterFresh = false;
  return t;
}

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik
