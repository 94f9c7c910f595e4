// The private state of a CQDTaskBase.
#ifndef QUENDAL_TASKS_TASK_CONTEXT_H
#define QUENDAL_TASKS_TASK_CONTEXT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tasks/task_queue.h"

namespace halvik {
namespace av {

struct CQDTaskContext {
  // Guards everything down to `dying`. Held only while the queues change,
  // never while a call runs or while logging.
  std::mutex lock;
  CQDImmediateRing immediate;
  CQDDelayedQueue delayed;
  std::vector<uint32_t> cancels;  // ids waiting for the next pass
  CQDIdTable ids;
  uint32_t next_id = 1;
  bool dying = false;  // the destructor has begun: refuse posts, cancels, starts
  // True while the loop is in (or about to enter) WaitForWork: a post or a
  // cancel then calls WakeUp. Set under `lock`.
  std::atomic<bool> in_wait{false};
  // Hints read without the lock by the pass, written under it.
  std::atomic<bool> has_cancels{false};
  std::atomic<uint64_t> earliest_due{UINT64_MAX};

  // Task thread only: calls removed by cancels, released outside the lock.
  std::vector<CScopeCall> dead_calls;
  std::vector<CQDDelayedQueue::node_type> dead_nodes;

  // The base wait.
  std::mutex wait_lock;
  std::condition_variable wait_cv;
  bool wake = false;  // guarded by wait_lock; sticky until the next wait

  // Serialises Start, Stop and the destructor around the thread record; the
  // new thread passes through it so that it runs only once Start has stored
  // the record.
  std::mutex start_lock;

  std::string name;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASKS_TASK_CONTEXT_H
