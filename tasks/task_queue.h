// Internal queues of a task: the pending call, the immediate ring, the table
// of pending ids. None of them locks; the task's lock guards them. None of
// them allocates in steady state: storage grows by doubling and is reused.
#ifndef QUENDAL_TASKS_TASK_QUEUE_H
#define QUENDAL_TASKS_TASK_QUEUE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include "quendal/scope_call.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

// One posted delayed call.
struct CQDPendingTask {
  CScopeCall call;
  etask_mode mode = etask_mode_once;
  int64_t delay = 0;  // milliseconds
  uint64_t due = 0;   // qd_gettickcount() milliseconds
  uint32_t id = 0;    // never 0 once posted
};

// Moves the fields of *from, references included, into *to, which holds
// none; *from is left without references. Within the queues, where calls
// move often, this stands for the move assignment.
inline void TakeCall(CScopeCall* to, CScopeCall* from) {
  to->m_pHolder = from->m_pHolder;
  to->m_pObject = from->m_pObject;
  to->m_method = from->m_method;
  to->m_pArg = from->m_pArg;
  to->m_pResult = from->m_pResult;
  from->m_pHolder = nullptr;
  from->m_pArg = nullptr;
}

// Forgets the references of a call that only borrowed them (see
// CQDImmediateRing): nothing is released for it.
inline void Disown(CScopeCall* call) {
  call->m_pHolder = nullptr;
  call->m_pArg = nullptr;
}

// A call whose references (holder and argument) have been taken for a copy
// that is yet to be queued: a copy made in a queue slot then takes no
// reference of its own, so that no AddRef (a class's own may do anything,
// even post) runs while a queue is half changed or a lock is held.
struct CQDReferencedCall {
  const CScopeCall& call;

  // Takes the references for the copy.
  explicit CQDReferencedCall(const CScopeCall& c) : call(c) {
    if (call.m_pHolder) call.m_pHolder->AddRef();
    if (call.m_pArg) call.m_pArg->AddRef();
  }
  // Gives them back when the copy was not made. The caller's call still
  // holds its own, so no object goes here.
  void Unref() const {
    if (call.m_pHolder) call.m_pHolder->Release();
    if (call.m_pArg) call.m_pArg->Release();
  }
  // Makes the copy in *to, which holds no references.
  void CopyInto(CScopeCall* to) const {
    to->m_pHolder = call.m_pHolder;
    to->m_pObject = call.m_pObject;
    to->m_method = call.m_method;
    to->m_pArg = call.m_pArg;
    to->m_pResult = call.m_pResult;
  }
};

// A call to be queued as a copy that shares the references of the entry
// queued last before it (see CQDImmediateRing::can_share): no reference is
// taken for it.
struct CQDSharedCall {
  const CScopeCall& call;
};

// One posted immediate call: exactly one cache line, so that a post and
// the loop's intake touch one line per call.
struct alignas(64) CQDImmediateTask {
  CScopeCall call;
  uint32_t id = 0;    // never 0 once posted
  bool dead = false;  // a removed or already taken slot
  // The call's holder and argument are referenced not by this entry but by
  // the next live entry of its ring, which has the same ones (see
  // CQDImmediateRing): nothing is released when this call is done.
  bool borrowed = false;
};
static_assert(sizeof(CQDImmediateTask) == 64, "an immediate call is one cache line");

// Modular order of ids: ids are handed out in sequence (wrapping at 2^32 and
// skipping pending ones), so along a queue of immediate calls each id is
// further from the first one than the one before it.
inline uint32_t IdDistance(uint32_t from, uint32_t id) {
  return id - from;
}

// Whether id lies in the modular range [first, last].
inline bool IdInRange(uint32_t first, uint32_t last, uint32_t id) {
  return IdDistance(first, id) <= IdDistance(first, last);
}

// Whether id a comes before id b in the modular order of pending ids (which
// always lie within half of the id space of each other).
inline bool IdBefore(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

// Index of the entry with id in slots [0, n) ordered by id from the first
// one (get(i) gives the id of entry i), or n when absent.
template <class GetId>
size_t FindIdInOrder(size_t n, uint32_t id, GetId get) {
  if (n == 0) return n;
  uint32_t first = get(0);
  uint32_t want = IdDistance(first, id);
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (IdDistance(first, get(mid)) < want) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < n && get(lo) == id ? lo : n;
}

// Delayed calls keyed by due time. Equal keys keep insertion order, which is
// posting order (a re-queued repeating call goes behind those already due at
// the same time).
typedef std::multimap<uint64_t, CQDPendingTask> CQDDelayedQueue;

// Immediate calls in posting order, hence in id order. A call is found by
// its id (binary search) and removed in place, leaving a dead slot that
// pops skip.
//
// Consecutive copies of calls with the same holder and argument (one call
// posted again and again) share one reference on each: a copy appended
// behind an entry with the same ones takes over that entry's references,
// and that entry borrows them from then on. The references thus always sit
// with the newest entry of such a chain, which runs after the others: the
// holder of a waiting call never goes before it has run. The posters' stores
// into the holder's count, a line the loop reads for every call, then come
// once per chain instead of once per call. Entries are only ever appended
// at either end or removed, so a borrowed entry's chain goes on with the
// next live entry.
class CQDImmediateRing {
 public:
  bool empty() const { return m_nLive == 0; }
  size_t live() const { return m_nLive; }

  // Appends.
  void push(CQDImmediateTask&& task);
  // Appends a call with its id, taking over its references.
  void push(uint32_t id, CScopeCall&& call) {
    CQDImmediateTask& s = push_slot(id);
    assert(!s.call.m_pHolder && !s.call.m_pArg);
    TakeCall(&s.call, &call);
  }
  // Appends a copy of a call with its id, the copy's references taken.
  void push(uint32_t id, const CQDReferencedCall& ref) {
    CQDImmediateTask& s = push_slot(id);
    assert(!s.call.m_pHolder && !s.call.m_pArg);
    ref.CopyInto(&s.call);
  }

  // Whether a copy of `call` may be appended sharing the references of the
  // last entry: that one is live, holds its own and has the same holder and
  // argument.
  bool can_share(const CScopeCall& call) const {
    if (m_nCount == 0) return false;
    const CQDImmediateTask& s = m_slots[slot(m_nCount - 1)];
    return !s.dead && !s.borrowed && s.call.m_pHolder == call.m_pHolder &&
           s.call.m_pArg == call.m_pArg;
  }
  // Appends a copy of a call with its id that takes over the references of
  // the last entry (can_share() holds), which borrows them from now on.
  void push(uint32_t id, const CQDSharedCall& shared) {
    assert(can_share(shared.call));
    CQDImmediateTask& s = push_slot(id);
    m_slots[slot(m_nCount - 2)].borrowed = true;
    const CScopeCall& call = shared.call;
    s.call.m_pHolder = call.m_pHolder;
    s.call.m_pObject = call.m_pObject;
    s.call.m_method = call.m_method;
    s.call.m_pArg = call.m_pArg;
    s.call.m_pResult = call.m_pResult;
  }

  // Takes out the oldest live call. The ring must not be empty.
  CQDImmediateTask pop() {
    CQDImmediateTask out;
    pop(&out);
    return out;
  }
  // The same into *out, which holds no call.
  void pop(CQDImmediateTask* out) {
    drop_dead_front();
    CQDImmediateTask& s = m_slots[m_nHead];
    TakeCall(&out->call, &s.call);
    out->id = s.id;
    out->borrowed = s.borrowed;
    // Only the call has moved out; the slot itself stays and is marked dead.
    s.dead = true;
    m_nHead = slot(1);
    --m_nCount;
    --m_nLive;
    drop_dead_front();
  }

  // The id of the oldest live call. The ring must not be empty.
  uint32_t front_id() const { return m_slots[m_nHead].id; }

  // Inserts in id order (from the back: a call that comes late comes only a
  // little late).
  void push_sorted(CQDImmediateTask&& task);

  // Removes the live call with this id and gives its call back (with no
  // references when the entry borrowed them or passes them on to the entry
  // before it); false when no such call is queued.
  bool remove_id(uint32_t id, CScopeCall* out);

  // Ids of the oldest and newest queued entry (dead ones included); false
  // when the ring is empty.
  bool id_range(uint32_t* first, uint32_t* last) const;

  // Puts the live calls of `newer` (whose ids all come after this ring's)
  // behind this ring's, moving whichever side holds fewer calls; `newer` is
  // left empty. Allocates only when the ring that keeps them must grow.
  void append(CQDImmediateRing& newer);

  // Takes out every live call (for destruction), oldest first.
  void drain(std::vector<CScopeCall>* out);

  // Exchanges the contents (and storage) of two rings; never allocates.
  // (The front of a ring is always live: dead entries there are dropped.)
  void swap(CQDImmediateRing& other) noexcept {
    m_slots.swap(other.m_slots);
    std::swap(m_nHead, other.m_nHead);
    std::swap(m_nCount, other.m_nCount);
    std::swap(m_nLive, other.m_nLive);
  }

 private:
  size_t slot(size_t i) const { return (m_nHead + i) & (m_slots.size() - 1); }
  // A new last slot with this id, its call empty (every free slot's is).
  CQDImmediateTask& push_slot(uint32_t id) {
    if (m_nCount == m_slots.size()) grow();
    CQDImmediateTask& s = m_slots[slot(m_nCount)];
    s.id = id;
    s.dead = false;
    s.borrowed = false;
    ++m_nCount;
    ++m_nLive;
    return s;
  }
  void push_front(CQDImmediateTask&& task);
  void clear_moved();
  void grow();
  // Dead entries at the front go at once, so that the ring is empty as soon
  // as no live call is left.
  void drop_dead_front() {
    while (m_nCount > 0 && m_slots[m_nHead].dead) {
      m_nHead = slot(1);
      --m_nCount;
    }
  }

  std::vector<CQDImmediateTask> m_slots;  // power-of-two size
  size_t m_nHead = 0;                     // slot of the oldest entry
  size_t m_nCount = 0;                    // entries, dead ones included
  size_t m_nLive = 0;                     // entries still to run
};

// Where a pending delayed id lives.
enum class CQDIdPlace : uint8_t { kDelayed, kRunning };

struct CQDIdEntry {
  uint32_t id = 0;  // 0: an empty slot
  CQDIdPlace place = CQDIdPlace::kDelayed;
  CQDDelayedQueue::iterator delayed;  // kDelayed: position in the delayed queue
};

// The ids of pending delayed calls (immediate ones are found by their order): an open-addressing
// hash table (Robin Hood linear probing, deletion by backward shift). The id 0 is never stored: it
// marks empty slots, which keeps it reserved. Ids are handed out in sequence, so the slot is the id
// itself modulo the size: the pending ids, a window of consecutive numbers plus a few long-lived
// ones (timers), lie side by side like an array, and the next id's slot is free as long as the
// window is smaller than the table.
class CQDIdTable {
 public:
  // Pending ids (the reserved 0 not counted).
  size_t size() const { return m_nCount; }
  bool contains(uint32_t id) const { return find_slot(id) != kNone; }
  // The entry of id, or null. Valid until the next insert or erase.
  CQDIdEntry* find(uint32_t id);
  // Adds id (not yet present); returns its entry, valid until the next
  // insert or erase.
  CQDIdEntry* insert(uint32_t id);
  // Removes id when present.
  void erase(uint32_t id);
  void clear();

 private:
  static const size_t kNone = static_cast<size_t>(-1);
  size_t find_slot(uint32_t id) const;
  size_t home(uint32_t id) const { return static_cast<size_t>(id) & m_nMask; }
  // How far the entry in slot i lies from its home slot.
  size_t distance(size_t i) const { return (i - home(m_slots[i].id)) & m_nMask; }
  void rehash(size_t capacity);

  std::vector<CQDIdEntry> m_slots;
  size_t m_nCount = 0;
  size_t m_nMask = 0;
};

// Ids that count as pending: first to last in the modular order.
struct CQDIdSpan {
  uint32_t first;
  uint32_t last;
};

// Hands out task ids: counts up from 1; once the counter has wrapped past
// 2^32 it skips 0 and every id that may still be pending (a delayed call in
// the table, any id of the spans given: those between the oldest and newest
// call of a queue of immediate calls). A span is passed over in one step.
class CQDIdSource {
 public:
  explicit CQDIdSource(uint32_t first = 1) : m_nNext(first == 0 ? 1 : first) {}
  // Whether the counter has wrapped past 2^32.
  bool Wrapped() const { return m_bWrapped; }
  // Goes on as after the wrap, from 1, when the ids below 2^32 were handed
  // out elsewhere.
  void StartWrapped() {
    m_bWrapped = true;
    m_nNext = 1;
  }
  uint32_t Next(const CQDIdTable& delayed, const CQDIdSpan* pending, size_t spans);

 private:
  uint32_t m_nNext;
  bool m_bWrapped = false;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASKS_TASK_QUEUE_H
