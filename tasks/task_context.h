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

// Immediate calls are posted through one of kShards queues, each behind a
// lock of its own, so that posters on different threads do not queue up
// behind one lock; each thread keeps to one shard, so its calls stay in
// order.
const size_t kShards = 4;

struct alignas(64) CQDPostShard {
  CQDQueueLock lock;
  CQDImmediateRing ring;  // in id order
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
  // Ids of the loop's batch when it was taken (every id between them
  // counts as pending until the next exchange).
  bool batch_range = false;
  uint32_t batch_first = 0;
  uint32_t batch_last = 0;
  bool dying = false;  // the destructor has begun: refuse posts, cancels, starts

  CQDPostShard shards[kShards];
  // The next id while below 2^32, taken under a shard lock (so each shard
  // is in id order) or under `lock`; from 2^32 on, ids that must skip the
  // pending ones come from id_source under `lock` and every shard lock.
  alignas(64) std::atomic<uint64_t> tickets{1};
  std::atomic<bool> closed{false};  // `dying`, for posters that take a shard lock only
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

  // Task thread only: the immediate calls taken from the shards in one go
  // by exchanging rings under their locks (so the loop holds each lock for
  // a moment however many calls wait) and merged in id order; still run
  // one per pass; a cancel finds them by id.
  alignas(64) CQDImmediateRing batch;
  std::atomic<size_t> batch_live{0};  // batch.live()
  // Ids that are no longer pending (run, cancelled, dropped), so that
  // (tickets - retired) bounds the pending ids from above.
  std::atomic<uint64_t> retired{0};
  // The shards' rings while they are merged into the batch.
  CQDImmediateRing taken[kShards];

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
