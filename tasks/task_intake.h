// The loop's side of a task's immediate calls: what it has taken from the
// posting shards, one queue per shard, and what its own thread posted, each
// queue in id order. Calls leave one at a time in id order across the
// queues, and only below a bound, since a call from the bound on may come
// after one still on its way into a shard. Task thread only; no locks.
#ifndef QUENDAL_TASKS_TASK_INTAKE_H
#define QUENDAL_TASKS_TASK_INTAKE_H

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "tasks/task_queue.h"

namespace halvik {
namespace av {

// Immediate calls are posted through one of kShards queues, each behind a
// lock of its own, so that posters on different threads do not queue up
// behind one lock; each thread keeps to one shard, so its calls stay in
// order.
const size_t kShards = 4;

class CQDIntake {
 public:
  // Queue kOwn holds the calls the task thread posted to its own task.
  static const size_t kOwn = kShards;
  static const size_t kQueues = kShards + 1;

  size_t live() const { return m_nLive; }
  bool empty() const { return m_nLive == 0; }

  // Whether a copy of `call` posted by the task thread may share the
  // references of its last own call (see CQDImmediateRing).
  bool own_can_share(const CScopeCall& call) const { return m_queues[kOwn].can_share(call); }

  // Appends a call of the task thread's own (ids in posting order).
  template <class Call>  // CQDReferencedCall or CQDSharedCall (copied), CScopeCall&& (taken over)
  void push_own(uint32_t id, Call&& call) {
    m_queues[kOwn].push(id, std::forward<Call>(call));
    m_nMask |= 1u << kOwn;
    ++m_nLive;
  }

  // Appends the calls taken from shard i (newer than those queued for it);
  // `taken` is left empty, with storage to hand back to the shard.
  void absorb(size_t i, CQDImmediateRing& taken);

  // Calls with ids below `below` may leave (before the ids wrap at 2^32).
  void set_bound(uint64_t below) {
    m_nBelow = below;
    m_bAll = false;
  }
  // Every queued call may leave, in the modular order of ids (after the
  // wrap, when posts take every lock and none can be on its way).
  void set_all() { m_bAll = true; }

  // Takes out the call with the lowest id when it lies below the bound;
  // otherwise returns a task with id 0.
  CQDImmediateTask pop() {
    // One object returned on every path: no copy of the call on the way out.
    CQDImmediateTask out;
    size_t best = next_queue();
    if (best == kQueues) return out;
    --m_nLive;
    m_queues[best].pop(&out);
    Emptied(best);
    return out;
  }

  // Whether pop() would take out a call.
  bool ready() const { return next_queue() != kQueues; }

  // Removes the queued call with this id and gives its call back; false when
  // there is none.
  bool remove_id(uint32_t id, CScopeCall* out);

  // The oldest and newest id queued (removed ones may count); false when
  // nothing is queued.
  bool id_range(uint32_t* first, uint32_t* last) const;

  // Takes out every call (for destruction).
  void drain(std::vector<CScopeCall>* out);

 private:
  bool Before(uint32_t a, uint32_t b) const { return m_bAll ? IdBefore(a, b) : a < b; }
  // The queue whose first call has the lowest id (kQueues: none).
  size_t lowest() const;
  // The queue whose first call may leave next: the one with the lowest id,
  // when that lies below the bound (kQueues: none).
  size_t next_queue() const {
    // One queue in use (one poster, or the task thread alone): no choice.
    size_t best = (m_nMask & (m_nMask - 1)) == 0
                      ? static_cast<size_t>(__builtin_ctz(m_nMask | 1u << kQueues))
                      : lowest();
    if (best == kQueues || (!m_bAll && m_queues[best].front_id() >= m_nBelow)) return kQueues;
    return best;
  }
  void Emptied(size_t i) {
    if (m_queues[i].empty()) m_nMask &= ~(1u << i);
  }

  CQDImmediateRing m_queues[kQueues];
  uint64_t m_nBelow = 0;
  bool m_bAll = false;
  unsigned m_nMask = 0;  // bit i: queue i holds calls
  size_t m_nLive = 0;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASKS_TASK_INTAKE_H
