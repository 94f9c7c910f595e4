// The private state of a CQDTaskBase.
#ifndef QUENDAL_TASKS_TASK_CONTEXT_H
#define QUENDAL_TASKS_TASK_CONTEXT_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tasks/task_intake.h"
#include "tasks/task_queue.h"

namespace halvik {
namespace av {

// The queue lock: held for a few dozen instructions at a time by posters and
// by the loop, so a waiter spins a little before it sleeps (an adaptive
// mutex) instead of going to the kernel at the first collision.
class CQDQueueLock {
 public:
  CQDQueueLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~CQDQueueLock() { pthread_mutex_destroy(&m_mutex); }
  CQDQueueLock(const CQDQueueLock&) = delete;
  CQDQueueLock& operator=(const CQDQueueLock&) = delete;
  void lock() { pthread_mutex_lock(&m_mutex); }
  void unlock() { pthread_mutex_unlock(&m_mutex); }

 private:
  pthread_mutex_t m_mutex;
};

typedef std::lock_guard<CQDQueueLock> CQDQueueGuard;

struct alignas(64) CQDPostShard {
  CQDQueueLock lock;
  CQDImmediateRing ring;  // in id order
  // A value `retired` had (under the lock): tickets - retired_seen bounds
  // the pending ids from above without a look at the loop's line per post.
  uint64_t retired_seen = 0;
};

// The groups below the first sit on cache lines of their own on purpose;
// the padding that costs is not an oversight.
struct CQDTaskContext {  // NOLINT(clang-analyzer-optin.performance.Padding)
  // Guards everything down to `dying`. Held only while the queues change,
  // never while a call runs or while logging. Taken before any shard lock,
  // and the shard locks in index order.
  CQDQueueLock lock;
  CQDDelayedQueue delayed;
  std::vector<uint32_t> cancels;  // ids waiting for the next pass
  CQDIdTable ids;                 // delayed calls only
  CQDIdSource id_source;
  // Ids that may be in the loop's intake: those it held when it last took
  // the shards, and those its own posts may take up to own_limit. Every id
  // between them counts as pending for the ids chosen after the wrap.
  bool batch_range = false;
  uint32_t batch_first = 0;
  uint32_t batch_last = 0;
  // The loop's own posts queue without a lock while their ticket is at
  // most this (set under the lock, read by the task thread).
  uint64_t own_limit = 0;
  bool dying = false;  // the destructor has begun: refuse posts, cancels, starts

  // `dying`, for posters that take a shard lock only; read by every post,
  // written once, so it shares its line with nothing that changes.
  alignas(64) std::atomic<bool> closed{false};

  CQDPostShard shards[kShards];
  // The next id while below 2^32, taken under a shard lock (so each shard
  // is in id order), by the task thread for its own posts, or under `lock`;
  // from 2^32 on, ids that must skip the pending ones come from id_source
  // under `lock` and every shard lock. Alone on its line: every post of
  // every thread changes it.
  alignas(64) std::atomic<uint64_t> tickets{1};
  // The groups below sit on cache lines of their own, so that posters
  // writing the queues do not slow down the loop's reads of its own state.
  //
  // The loop and the posters meet without the lock: the loop sets in_wait,
  // then reads the hints below; a poster changes a hint (after its push),
  // then reads in_wait and wakes the loop when it is set. Both sides use
  // sequentially consistent accesses, so at least one sees the other.
  //
  alignas(64) std::atomic<uint64_t> earliest_due{UINT64_MAX};  // first due time, MAX: none
  std::atomic<size_t> immediate_live{0};                       // 1: a shard may hold calls
  // True while the loop is in (or about to enter) WaitForWork.
  std::atomic<bool> in_wait{false};
  std::atomic<bool> has_cancels{false};  // cancels is not empty

  // Task thread only: the immediate calls taken from the shards (each
  // shard's ring exchanged for an empty one under its lock, so the loop
  // holds a lock for a moment however many calls wait) and those the task
  // thread posted itself; run one per pass, in id order; a cancel finds
  // them by id.
  alignas(64) CQDIntake intake;
  std::atomic<size_t> intake_live{0};  // intake.live(), for other threads
  // Ids that are no longer pending (run, cancelled, dropped), so that
  // (tickets - retired) bounds the pending ids from above.
  std::atomic<uint64_t> retired{0};
  // The ticket the loop read when it last took the shards, and the own
  // posts since: while tickets == fill_below + own_since, no other thread
  // has taken a ticket since, and the shards hold no call the loop needs.
  uint64_t fill_below = 1;
  uint64_t own_since = 0;
  // Empty rings exchanged with the shards' (their storage is reused).
  CQDImmediateRing spare[kShards];

  // Task thread only. A plain loop is one whose passes follow one another
  // with no code of a subclass between them: the task is a CQDTaskBase or a
  // CQDTaskWin itself. There, cancellation, enabled for an immediate call,
  // stays enabled after a call that borrowed its references (see
  // CQDImmediateRing) until the next call: the loop's code between them
  // reaches no cancellation point and releases nothing. It is disabled
  // before anything else: a release, the cancels, a delayed call, a wait.
  bool plain_passes = false;
  bool cancel_open = false;

  // Task thread only: calls removed by cancels, released outside the lock.
  std::vector<CScopeCall> dead_calls;
  std::vector<CQDDelayedQueue::node_type> dead_nodes;

  // The base wait.
  alignas(64) std::mutex wait_lock;
  // Set by WakeUp, cleared when a wait returns (sticky until then).
  std::atomic<bool> wake{false};
  // True while the loop sleeps (or is about to) on wait_cv; set under
  // wait_lock. A WakeUp that finds it clear has nothing more to do: the loop
  // looks at `wake` again before it sleeps.
  std::atomic<bool> sleeping{false};
  std::condition_variable wait_cv;

  // Serialises Start, Stop and the destructor around the thread record; the
  // new thread passes through it so that it runs only once Start has stored
  // the record.
  std::mutex start_lock;

  std::string name;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASKS_TASK_CONTEXT_H
