// Immediate ring and pending-id table of a task.
#include "tasks/task_queue.h"

namespace halvik {
namespace av {

namespace {
// Storage only grows (by doubling) and is kept for the next burst, as a
// heap would keep the blocks of a node-based queue; it goes with the task.
const size_t kRingMinSlots = 16;
const size_t kTableMinSlots = 16;
}  // namespace

// ---- CQDImmediateRing ----

void CQDImmediateRing::push(CQDImmediateTask&& task) {
  if (m_nCount == m_slots.size()) grow();
  m_slots[slot(m_nCount)] = std::move(task);
  ++m_nCount;
  ++m_nLive;
}

void CQDImmediateRing::push_sorted(CQDImmediateTask&& task) {
  if (m_nCount == 0 || !IdBefore(task.id, m_slots[slot(m_nCount - 1)].id)) {
    push(std::move(task));
    return;
  }
  if (m_nCount == m_slots.size()) grow();
  size_t i = m_nCount;
  while (i > 0 && IdBefore(task.id, m_slots[slot(i - 1)].id)) {
    m_slots[slot(i)] = std::move(m_slots[slot(i - 1)]);
    --i;
  }
  m_slots[slot(i)] = std::move(task);
  ++m_nCount;
  ++m_nLive;
}

void CQDImmediateRing::push_front(CQDImmediateTask&& task) {
  if (m_nCount == m_slots.size()) grow();
  m_nHead = (m_nHead - 1) & (m_slots.size() - 1);
  m_slots[m_nHead] = std::move(task);
  ++m_nCount;
  ++m_nLive;
}

void CQDImmediateRing::append(CQDImmediateRing& newer) {
  if (newer.empty()) return;
  if (empty()) {
    swap(newer);
    return;
  }
  if (m_nLive <= newer.m_nLive) {
    // Ours go in front of the newer calls, from our newest to our oldest.
    for (size_t i = m_nCount; i-- > 0;) {
      CQDImmediateTask& s = m_slots[slot(i)];
      if (!s.dead) newer.push_front(std::move(s));
    }
    clear_moved();
    swap(newer);
  } else {
    for (size_t i = 0; i < newer.m_nCount; ++i) {
      CQDImmediateTask& s = newer.m_slots[newer.slot(i)];
      if (!s.dead) push(std::move(s));
    }
    newer.clear_moved();
  }
}

// Forgets every entry once their calls have moved out; the storage stays.
void CQDImmediateRing::clear_moved() {
  m_nHead = 0;
  m_nCount = 0;
  m_nLive = 0;
}

bool CQDImmediateRing::remove_id(uint32_t id, CScopeCall* out) {
  size_t i = FindIdInOrder(m_nCount, id, [this](size_t k) { return m_slots[slot(k)].id; });
  if (i == m_nCount) return false;
  CQDImmediateTask& s = m_slots[slot(i)];
  if (s.dead) return false;
  // The entry before it in its chain, which borrows the references it holds.
  CQDImmediateTask* borrower = nullptr;
  if (!s.borrowed) {
    for (size_t k = i; k-- > 0;) {
      CQDImmediateTask& before = m_slots[slot(k)];
      if (before.dead) continue;
      if (before.borrowed) borrower = &before;
      break;
    }
  }
  if (s.borrowed || borrower) {
    // The references stay where they are needed: with the chain's newest
    // entry, or with the entry before the one that goes.
    assert(!borrower || (borrower->call.m_pHolder == s.call.m_pHolder &&
                         borrower->call.m_pArg == s.call.m_pArg));
    if (borrower) borrower->borrowed = false;
    Disown(&s.call);
  }
  *out = std::move(s.call);
  s.dead = true;
  --m_nLive;
  drop_dead_front();
  return true;
}

bool CQDImmediateRing::id_range(uint32_t* first, uint32_t* last) const {
  if (m_nCount == 0) return false;
  *first = m_slots[m_nHead].id;
  *last = m_slots[slot(m_nCount - 1)].id;
  return true;
}

void CQDImmediateRing::drain(std::vector<CScopeCall>* out) {
  while (m_nLive > 0) {
    CQDImmediateTask t = pop();
    if (t.borrowed) Disown(&t.call);
    out->push_back(std::move(t.call));
  }
  m_slots.clear();
  m_slots.shrink_to_fit();
  m_nHead = 0;
  m_nCount = 0;
}

void CQDImmediateRing::grow() {
  size_t size = m_slots.empty() ? kRingMinSlots : m_slots.size() * 2;
  std::vector<CQDImmediateTask> bigger(size);
  for (size_t i = 0; i < m_nCount; ++i) bigger[i] = std::move(m_slots[slot(i)]);
  m_slots.swap(bigger);
  m_nHead = 0;
}

// ---- CQDIdTable ----

size_t CQDIdTable::find_slot(uint32_t id) const {
  if (m_nCount == 0 || id == 0) return kNone;
  size_t i = home(id);
  for (size_t dist = 0;; ++dist, i = (i + 1) & m_nMask) {
    const CQDIdEntry& e = m_slots[i];
    if (e.id == id) return i;
    // Robin Hood order: past an entry nearer its home than we are, or an
    // empty slot, the id cannot be.
    if (e.id == 0 || distance(i) < dist) return kNone;
  }
}

CQDIdEntry* CQDIdTable::find(uint32_t id) {
  size_t i = find_slot(id);
  return i == kNone ? nullptr : &m_slots[i];
}

CQDIdEntry* CQDIdTable::insert(uint32_t id) {
  // Load factor at most one half.
  if ((m_nCount + 1) * 2 > m_slots.size())
    rehash(m_slots.empty() ? kTableMinSlots : m_slots.size() * 2);
  CQDIdEntry carry;
  carry.id = id;
  size_t placed = kNone;
  size_t i = home(id);
  for (size_t dist = 0;; ++dist, i = (i + 1) & m_nMask) {
    CQDIdEntry& e = m_slots[i];
    if (e.id == 0) {
      e = carry;
      if (placed == kNone) placed = i;
      break;
    }
    size_t d = distance(i);
    if (d < dist) {
      // Take the slot of the entry that is nearer its home; carry it on.
      std::swap(e, carry);
      if (placed == kNone) placed = i;
      dist = d;
    }
  }
  ++m_nCount;
  return &m_slots[placed];
}

void CQDIdTable::erase(uint32_t id) {
  size_t i = find_slot(id);
  if (i == kNone) return;
  // Backward shift: pull the following entries one slot nearer their home
  // until an empty slot or an entry already at its home.
  for (size_t j = (i + 1) & m_nMask; m_slots[j].id != 0 && distance(j) > 0; j = (j + 1) & m_nMask) {
    m_slots[i] = m_slots[j];
    i = j;
  }
  m_slots[i].id = 0;
  --m_nCount;
}

void CQDIdTable::clear() {
  std::vector<CQDIdEntry>().swap(m_slots);
  m_nCount = 0;
  m_nMask = 0;
}

void CQDIdTable::rehash(size_t capacity) {
  std::vector<CQDIdEntry> old;
  old.swap(m_slots);
  m_slots.assign(capacity, CQDIdEntry());
  m_nMask = capacity - 1;
  m_nCount = 0;
  for (const CQDIdEntry& e : old) {
    if (e.id == 0) continue;
    *insert(e.id) = e;
  }
}

// ---- CQDIdSource ----

uint32_t CQDIdSource::Next(const CQDIdTable& delayed, const CQDIdSpan* pending, size_t spans) {
  if (!m_bWrapped) {
    // Every id handed out so far is below m_nNext: none can be pending.
    uint32_t id = m_nNext++;
    if (m_nNext == 0) {
      m_bWrapped = true;
      m_nNext = 1;
    }
    return id;
  }
  for (;;) {
    uint32_t id = m_nNext++;
    if (id == 0) continue;
    bool spanned = false;
    for (size_t i = 0; i < spans && !spanned; ++i) {
      if (!IdInRange(pending[i].first, pending[i].last, id)) continue;
      m_nNext = pending[i].last + 1;
      spanned = true;
    }
    if (spanned || delayed.contains(id)) continue;
    return id;
  }
}

}  // namespace av
}  // namespace halvik
