// Internal queues of a task: the pending call, the immediate ring, the table
// of pending ids. None of them locks; the task's lock guards them. None of
// them allocates in steady state: storage grows by doubling and is reused.
#ifndef QUENDAL_TASKS_TASK_QUEUE_H
#define QUENDAL_TASKS_TASK_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include "quendal/scope_call.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

// One posted call.
struct CQDPendingTask {
  CScopeCall call;
  etask_mode mode = etask_mode_once;
  int64_t delay = 0;  // milliseconds
  uint64_t due = 0;   // qd_gettickcount() milliseconds
  uint32_t id = 0;    // 0: a removed slot of the immediate ring
};

// Delayed calls keyed by due time. Equal keys keep insertion order, which is
// posting order (a re-queued repeating call goes behind those already due at
// the same time).
typedef std::multimap<uint64_t, CQDPendingTask> CQDDelayedQueue;

// Immediate calls in posting order. Every push gets a sequence number; a
// call is found again by its number (for cancelling) and removed in place,
// leaving an empty slot that pops skip.
class CQDImmediateRing {
 public:
  bool empty() const { return m_nLive == 0; }
  size_t live() const { return m_nLive; }

  // Appends; returns the call's sequence number.
  uint64_t push(CQDPendingTask&& task);

  // Takes out the oldest live call. The ring must not be empty.
  CQDPendingTask pop();

  // The live call with sequence number seq, or null.
  CQDPendingTask* at(uint64_t seq);

  // Marks the call with sequence number seq removed and gives its call back.
  CScopeCall remove(uint64_t seq);

  // Takes out every live call (for destruction), oldest first.
  void drain(std::vector<CScopeCall>* out);

 private:
  size_t index(uint64_t seq) const { return static_cast<size_t>(m_nHead + (seq - m_nHeadSeq)) & (m_slots.size() - 1); }
  void grow();
  void release_storage_if_large();

  std::vector<CQDPendingTask> m_slots;  // power-of-two size
  size_t m_nHead = 0;                   // slot of the oldest entry
  size_t m_nCount = 0;                  // entries, removed ones included
  size_t m_nLive = 0;                   // entries still to run
  uint64_t m_nHeadSeq = 0;              // sequence number of the oldest entry
};

// Where a pending id lives.
enum class CQDIdPlace : uint8_t { kImmediate, kDelayed, kRunning };

struct CQDIdEntry {
  uint32_t id = 0;  // 0: an empty slot
  CQDIdPlace place = CQDIdPlace::kImmediate;
  uint64_t seq = 0;                   // kImmediate: sequence number in the ring
  CQDDelayedQueue::iterator delayed;  // kDelayed: position in the delayed queue
};

// The ids of pending calls: an open-addressing hash table (linear probing,
// deletion by backward shift). The id 0 is never stored: it marks empty
// slots, which keeps it reserved.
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
  size_t home(uint32_t id) const { return (static_cast<uint32_t>(id * 2654435769u) >> m_nShift) & m_nMask; }
  void rehash(size_t capacity);

  std::vector<CQDIdEntry> m_slots;
  size_t m_nCount = 0;
  size_t m_nMask = 0;
  unsigned m_nShift = 0;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASKS_TASK_QUEUE_H
