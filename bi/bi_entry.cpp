// Entry blocks and the entry table of the typed containers.
#include "bi/bi_entry.h"

#include <stdlib.h>

namespace halvik {
namespace av {
namespace bi_detail {

namespace {}  // namespace

// ---- EntryPool ----

void* EntryPool::Carve(size_t bytes, size_t hint) {
  if (bytes > m_uLeft) {
    const size_t head = 16;  // link word, padded to keep blocks aligned
    size_t chunk = hint;
    if (hint == 0) {
      chunk = m_uNextChunk;
      if (m_uNextChunk < kLastChunk) m_uNextChunk *= 2;
    }
    if (chunk < bytes) chunk = bytes;
    if (chunk < 256) chunk = 256;
    unsigned char* c = static_cast<unsigned char*>(malloc(head + chunk));
    if (c == nullptr) return nullptr;
    memcpy(c, &m_pChunks, sizeof(void*));
    m_pChunks = c;
    m_pCur = c + head;
    m_uLeft = chunk;
  }
  void* p = m_pCur;
  m_pCur += bytes;
  m_uLeft -= bytes;
  return p;
}

void EntryPool::Recycle(void* p, uint32_t block) {
  int c = ClassOf(block);
  if (c < 0 || ClassBytes(c) != block) return;  // an exact block: kept until Clear
  memcpy(p, &m_pFree[c], sizeof(void*));
  m_pFree[c] = p;
}

void* EntryPool::Detach() {
  void* c = m_pChunks;
  m_pChunks = nullptr;
  m_pCur = nullptr;
  m_uLeft = 0;
  m_uNextChunk = kFirstChunk;
  memset(m_pFree, 0, sizeof(m_pFree));
  return c;
}

void EntryPool::FreeChunks(void* c) {
  while (c != nullptr) {
    void* next;
    memcpy(&next, c, sizeof(void*));
    free(c);
    c = next;
  }
}

// ---- EntryTable: entries ----

void EntryTable::FreeEntry(Entry* e) {
  bi_object* o = IsRefCode(e->type) ? e->object() : nullptr;
  if (e->block != 0) {
    m_pool.Recycle(e, e->block);
  } else {
    free(e);
  }
  // Last: releasing an object may reach back into this container.
  if (o != nullptr) o->Release();
}

void EntryTable::Discard(Entry* e) {
  if (e != nullptr) FreeEntry(e);
}

// ---- EntryTable: the slots ----

bool EntryTable::Resize(int n, size_t hint) {
  const size_t bytes = sizeof(Slot) * size_t(n);
  Slot* t;
  uint32_t block = 0;
  if (hint != 0 || bytes <= EntryPool::kMaxClassBytes) {
    t = static_cast<Slot*>(m_pool.Alloc(bytes, hint, &block));
  } else if (m_uSlotsBlock == 0) {
    t = static_cast<Slot*>(realloc(m_pSlots, bytes));
    if (t == nullptr) return false;
    m_pSlots = t;
    m_nCapacity = n;
    return true;
  } else {
    t = static_cast<Slot*>(malloc(bytes));
  }
  if (t == nullptr) return false;
  if (m_nCount > 0) memcpy(t, m_pSlots, sizeof(Slot) * size_t(m_nCount));
  if (m_pSlots != nullptr) {
    if (m_uSlotsBlock != 0) {
      m_pool.Recycle(m_pSlots, m_uSlotsBlock);
    } else {
      free(m_pSlots);
    }
  }
  m_pSlots = t;
  m_nCapacity = n;
  m_uSlotsBlock = block;
  return true;
}

bool EntryTable::Reserve(int n) {
  return n <= m_nCapacity || Resize(n, 0);
}

bool EntryTable::ReserveRead(int n, size_t hint) {
  if (n <= m_nCapacity) return true;
  return Resize(n, m_nCount == 0 && hint != 0 ? hint : 0);
}

bool EntryTable::InsertSlow(int index, Entry* e) {
  if (m_nCount == m_nCapacity) {
    if (m_nCapacity > 0x3FFFFFFF) return false;
    if (!Reserve(m_nCapacity == 0 ? 2 : 2 * m_nCapacity)) return false;
  }
  if (index < 0 || index > m_nCount) index = m_nCount;
  if (index < m_nCount) {
    memmove(m_pSlots + index + 1, m_pSlots + index, sizeof(Slot) * size_t(m_nCount - index));
  }
  m_pSlots[index] = Slot{KeyOf(e), e};
  AddToFilter(KeyOf(e));
  ++m_nCount;
  return true;
}

void EntryTable::Replace(int index, Entry* e) {
  Entry* old = m_pSlots[index].entry;
  m_pSlots[index] = Slot{KeyOf(e), e};
  AddToFilter(KeyOf(e));
  FreeEntry(old);
}

void EntryTable::RemoveAt(int index) {
  Entry* old = m_pSlots[index].entry;
  memmove(m_pSlots + index, m_pSlots + index + 1, sizeof(Slot) * size_t(m_nCount - index - 1));
  --m_nCount;
  m_uFilter[0] = m_uFilter[1] = 0;
  for (int i = 0; i < m_nCount; ++i) AddToFilter(m_pSlots[i].key);
  FreeEntry(old);
}

void EntryTable::Clear() {
  // Detach everything first: releasing an object may reach back into this
  // container, which then starts empty with a pool of its own.
  Slot* t = m_pSlots;
  int n = m_nCount;
  bool heapSlots = m_uSlotsBlock == 0;
  void* chunks = m_pool.Detach();
  m_pSlots = nullptr;
  m_nCount = 0;
  m_nCapacity = 0;
  m_uSlotsBlock = 0;
  m_uFilter[0] = m_uFilter[1] = 0;
  for (int i = 0; i < n; ++i) {
    Entry* e = t[i].entry;
    bi_object* o = IsRefCode(e->type) ? e->object() : nullptr;
    if (e->block == 0) free(e);
    if (o != nullptr) o->Release();
  }
  if (heapSlots) free(t);
  EntryPool::FreeChunks(chunks);
}

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik
