// Entry blocks and the entry table of the typed containers.
#include "bi/bi_entry.h"

#include <stdlib.h>

namespace halvik {
namespace av {
namespace bi_detail {

namespace {
// Fills the header fields other than the length (key zeroed when null).
void InitHead(Entry* e, const char* key, uint32_t type, uint32_t pooled) {
  if (key != nullptr) {
    memcpy(e->key, key, 8);
  } else {
    memset(e->key, 0, 8);
  }
  e->type = type;
  e->pooled = pooled;
  e->pad = 0;
}

Entry* AllocEntry(const char* key, uint32_t type, size_t valueBytes) {
  if (valueBytes < sizeof(void*)) valueBytes = sizeof(void*);
  Entry* e = static_cast<Entry*>(malloc(sizeof(Entry) + valueBytes));
  if (e == nullptr) return nullptr;
  InitHead(e, key, type, 0);
  return e;
}

size_t ValueBytes(uint32_t type, uint32_t len) {
  size_t n = IsRefCode(type) ? sizeof(void*) : size_t(len) + (type == BI_CODE_STR ? 1 : 0);
  if (n < sizeof(void*)) n = sizeof(void*);
  return (n + 7) & ~size_t(7);  // keeps the next entry aligned
}
}  // namespace

Entry* NewValueEntry(const char* key, uint32_t type, const void* data, uint32_t len) {
  size_t extra = type == BI_CODE_STR ? 1 : 0;
  Entry* e = AllocEntry(key, type, size_t(len) + extra);
  if (e == nullptr) return nullptr;
  e->len = len;
  if (len > 0) memcpy(e->value(), data, len);
  if (extra) e->value()[len] = 0;
  return e;
}

Entry* NewRefEntry(const char* key, uint32_t type, bi_object* obj, bool adopt) {
  Entry* e = AllocEntry(key, type, sizeof(obj));
  if (e == nullptr) return nullptr;
  e->len = 4;
  if (obj != nullptr && !adopt) obj->AddRef();
  memcpy(e->value(), &obj, sizeof(obj));
  return e;
}

void FreeEntry(Entry* e) {
  if (e == nullptr) return;
  if (IsRefCode(e->type)) {
    bi_object* o = e->object();
    if (o != nullptr) o->Release();
  }
  if (!e->pooled) free(e);
}

void* EntryPool::Alloc(size_t bytes, size_t hint) {
  if (bytes > m_uLeft) {
    const size_t head = 16;  // link word, padded to keep entries aligned
    size_t chunk = bytes > hint ? bytes : hint;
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

Entry* EntryPool::NewValueEntry(const char* key, uint32_t type, const void* data, uint32_t len,
                                size_t hint) {
  Entry* e = static_cast<Entry*>(Alloc(sizeof(Entry) + ValueBytes(type, len), hint));
  if (e == nullptr) return nullptr;
  InitHead(e, key, type, 1);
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

Entry* EntryPool::NewRefEntry(const char* key, uint32_t type, bi_object* obj, size_t hint) {
  Entry* e = NewValueEntry(key, BI_CODE_OBJ, nullptr, 0, hint);
  if (e == nullptr) return nullptr;
  e->type = type;
  memcpy(e->value(), &obj, sizeof(obj));
  return e;
}

void* EntryPool::Detach() {
  void* c = m_pChunks;
  m_pChunks = nullptr;
  m_pCur = nullptr;
  m_uLeft = 0;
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

void EntryPool::Clear() {
  FreeChunks(Detach());
}

int EntryTable::Find(const char key[8]) const {
  for (int i = 0; i < m_nCount; ++i) {
    if (SameKey(m_ppEntries[i]->key, key)) return i;
  }
  return -1;
}

bool EntryTable::Reserve(int n) {
  if (n <= m_nCapacity) return true;
  Entry** t;
  if (m_bTablePooled) {
    t = static_cast<Entry**>(malloc(sizeof(Entry*) * size_t(n)));
    if (t == nullptr) return false;
    if (m_nCount > 0) memcpy(t, m_ppEntries, sizeof(Entry*) * size_t(m_nCount));
    m_bTablePooled = false;
  } else {
    t = static_cast<Entry**>(realloc(m_ppEntries, sizeof(Entry*) * size_t(n)));
    if (t == nullptr) return false;
  }
  m_ppEntries = t;
  m_nCapacity = n;
  return true;
}

bool EntryTable::ReservePooled(int n, size_t hint) {
  if (m_nCount != 0 || m_ppEntries != nullptr) return Reserve(n);
  if (n == 0) return true;
  Entry** t = static_cast<Entry**>(m_pool.AllocRaw(sizeof(Entry*) * size_t(n), hint));
  if (t == nullptr) return false;
  m_ppEntries = t;
  m_nCapacity = n;
  m_bTablePooled = true;
  return true;
}

bool EntryTable::Insert(int index, Entry* e) {
  if (m_nCount == m_nCapacity) {
    if (m_nCapacity > 0x3FFFFFFF) return false;
    if (!Reserve(m_nCapacity == 0 ? 2 : 2 * m_nCapacity)) return false;
  }
  if (index < 0 || index > m_nCount) index = m_nCount;
  if (index < m_nCount) {
    memmove(m_ppEntries + index + 1, m_ppEntries + index,
            sizeof(Entry*) * size_t(m_nCount - index));
  }
  m_ppEntries[index] = e;
  ++m_nCount;
  return true;
}

void EntryTable::Replace(int index, Entry* e) {
  Entry* old = m_ppEntries[index];
  m_ppEntries[index] = e;
  FreeEntry(old);
}

void EntryTable::RemoveAt(int index) {
  Entry* old = m_ppEntries[index];
  memmove(m_ppEntries + index, m_ppEntries + index + 1,
          sizeof(Entry*) * size_t(m_nCount - index - 1));
  --m_nCount;
  FreeEntry(old);
}

void EntryTable::Clear() {
  // Detach the table first: releasing an object may reach back into this
  // container.
  Entry** t = m_ppEntries;
  int n = m_nCount;
  void* chunks = m_pool.Detach();
  bool pooled = m_bTablePooled;
  m_ppEntries = nullptr;
  m_nCount = 0;
  m_nCapacity = 0;
  m_bTablePooled = false;
  for (int i = 0; i < n; ++i) FreeEntry(t[i]);
  if (!pooled) free(t);
  EntryPool::FreeChunks(chunks);
}

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik
