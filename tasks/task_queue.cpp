// Immediate ring and pending-id table of a task.
#include "tasks/task_queue.h"

namespace halvik {
namespace av {

namespace {
const size_t kRingMinSlots = 16;
// An empty ring bigger than this gives its storage back (after a burst).
const size_t kRingKeepSlots = 65536;
const size_t kTableMinSlots = 16;
const size_t kTableKeepSlots = 131072;
}  // namespace

// ---- CQDImmediateRing ----

uint64_t CQDImmediateRing::push(CQDPendingTask&& task) {
  if (m_nCount == m_slots.size()) grow();
  uint64_t seq = m_nHeadSeq + m_nCount;
  m_slots[index(seq)] = std::move(task);
  ++m_nCount;
  ++m_nLive;
  return seq;
}

CQDPendingTask CQDImmediateRing::pop() {
  for (;;) {
    CQDPendingTask& slot = m_slots[m_nHead];
    bool live = slot.id != 0;
    CQDPendingTask out = std::move(slot);
    slot.id = 0;
    m_nHead = (m_nHead + 1) & (m_slots.size() - 1);
    ++m_nHeadSeq;
    --m_nCount;
    if (live) {
      --m_nLive;
      if (m_nCount == 0) release_storage_if_large();
      return out;
    }
  }
}

CQDPendingTask* CQDImmediateRing::at(uint64_t seq) {
  if (seq < m_nHeadSeq || seq >= m_nHeadSeq + m_nCount) return nullptr;
  CQDPendingTask& slot = m_slots[index(seq)];
  return slot.id != 0 ? &slot : nullptr;
}

CScopeCall CQDImmediateRing::remove(uint64_t seq) {
  CQDPendingTask* slot = at(seq);
  if (!slot) return CScopeCall();
  CScopeCall call = std::move(slot->call);
  slot->id = 0;
  --m_nLive;
  // Drop removed entries at the front at once, so that the ring is empty
  // as soon as no live call is left.
  while (m_nCount > 0 && m_slots[m_nHead].id == 0) {
    m_nHead = (m_nHead + 1) & (m_slots.size() - 1);
    ++m_nHeadSeq;
    --m_nCount;
  }
  return call;
}

void CQDImmediateRing::drain(std::vector<CScopeCall>* out) {
  while (m_nLive > 0) out->push_back(std::move(pop().call));
  m_slots.clear();
  m_slots.shrink_to_fit();
  m_nHead = 0;
  m_nCount = 0;
}

void CQDImmediateRing::grow() {
  size_t size = m_slots.empty() ? kRingMinSlots : m_slots.size() * 2;
  std::vector<CQDPendingTask> bigger(size);
  for (size_t i = 0; i < m_nCount; ++i) bigger[i] = std::move(m_slots[(m_nHead + i) & (m_slots.size() - 1)]);
  m_slots.swap(bigger);
  m_nHead = 0;
}

void CQDImmediateRing::release_storage_if_large() {
  if (m_slots.size() <= kRingKeepSlots) return;
  std::vector<CQDPendingTask>().swap(m_slots);
  m_nHead = 0;
}

// ---- CQDIdTable ----

size_t CQDIdTable::find_slot(uint32_t id) const {
  if (m_nCount == 0 || id == 0) return kNone;
  for (size_t i = home(id);; i = (i + 1) & m_nMask) {
    if (m_slots[i].id == id) return i;
    if (m_slots[i].id == 0) return kNone;
  }
}

CQDIdEntry* CQDIdTable::find(uint32_t id) {
  size_t i = find_slot(id);
  return i == kNone ? nullptr : &m_slots[i];
}

CQDIdEntry* CQDIdTable::insert(uint32_t id) {
  // Load factor at most one half.
  if ((m_nCount + 1) * 2 > m_slots.size()) rehash(m_slots.empty() ? kTableMinSlots : m_slots.size() * 2);
  size_t i = home(id);
  while (m_slots[i].id != 0) i = (i + 1) & m_nMask;
  m_slots[i] = CQDIdEntry();
  m_slots[i].id = id;
  ++m_nCount;
  return &m_slots[i];
}

void CQDIdTable::erase(uint32_t id) {
  size_t i = find_slot(id);
  if (i == kNone) return;
  // Backward shift: move later entries of the probe chain into the hole
  // when their home does not lie between the hole and their slot.
  size_t hole = i;
  for (size_t j = (hole + 1) & m_nMask; m_slots[j].id != 0; j = (j + 1) & m_nMask) {
    size_t h = home(m_slots[j].id);
    bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
    if (movable) {
      m_slots[hole] = m_slots[j];
      hole = j;
    }
  }
  m_slots[hole].id = 0;
  --m_nCount;
  if (m_nCount == 0 && m_slots.size() > kTableKeepSlots) clear();
}

void CQDIdTable::clear() {
  std::vector<CQDIdEntry>().swap(m_slots);
  m_nCount = 0;
  m_nMask = 0;
  m_nShift = 0;
}

void CQDIdTable::rehash(size_t capacity) {
  std::vector<CQDIdEntry> old;
  old.swap(m_slots);
  m_slots.assign(capacity, CQDIdEntry());
  m_nMask = capacity - 1;
  unsigned bits = 0;
  while ((static_cast<size_t>(1) << bits) < capacity) ++bits;
  m_nShift = 32 - bits;
  m_nCount = 0;
  for (const CQDIdEntry& e : old) {
    if (e.id == 0) continue;
    size_t i = home(e.id);
    while (m_slots[i].id != 0) i = (i + 1) & m_nMask;
    m_slots[i] = e;
    ++m_nCount;
  }
}

}  // namespace av
}  // namespace halvik
