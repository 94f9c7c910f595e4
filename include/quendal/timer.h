// Timers: numbered, once or repeating, firing as delayed calls on a task.
//
// Derive from CQDTimer (one task, optionally thread-safe) or
// CQDTimer_MultiThread (always thread-safe, the task named on each
// SetTimer) and implement OnTimer(id). The timers' shared state lives in a
// reference-counted CQDRealTimer, so a timer call that is already queued when
// its owner dies finds the owner gone and does nothing.
//
// OnTimer always runs on the timer's task thread and never under the timer's
// lock, so a handler may set and kill timers, its own included, and may
// destroy its owner. A repeating timer is due again one interval after its
// OnTimer returned, so it drifts by the time the handler takes.
//
// Log lines use the module tag "Timer".
#ifndef QUENDAL_TIMER_H
#define QUENDAL_TIMER_H

#include <condition_variable>
#include <map>
#include <mutex>

#include "quendal/export.h"
#include "quendal/refcount.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

class CQDRealTimer;
class CQDRealTimerArg;

// The owner side of a set of timers. Slot 0: OnTimer. Not deleted through
// this base (its destructor is protected and not virtual).
class QD_EXPORT CQDTimerBase {
 public:
  // Called on the timer's task thread with the timer's id.
  virtual void OnTimer(unsigned int id) = 0;

 protected:
  CQDTimerBase() : m_pReal(nullptr) {}
  ~CQDTimerBase() {}
  CQDTimerBase(const CQDTimerBase&) = delete;
  CQDTimerBase& operator=(const CQDTimerBase&) = delete;

  CQDRealTimer* m_pReal;  // one reference held
};

// Timers on one task. Not thread-safe by default: then SetTimer must be
// called on the task's thread (it refuses other threads), and KillTimer and
// the destructor belong there too. Created thread-safe, every call may come
// from any thread, and the destructor waits for a handler that is running
// on another thread. (That wait comes too late for a subclass: its members,
// and its OnTimer, are gone by the time this destructor runs, and a handler
// that starts meanwhile would call into them. A subclass whose handler may
// run on another thread while it is destroyed calls m_pReal->DetachOwner()
// first in its own destructor: no handler runs once that has returned.)
class QD_EXPORT CQDTimer : public CQDTimerBase {
 public:
  // Holds a reference to task when given (else the first SetTimer takes
  // the calling thread's task).
  explicit CQDTimer(unsigned char thread_safe = 0, CQDTaskBase* task = nullptr);
  // Kills all timers, detaches from its state, releases the task.
  virtual ~CQDTimer();

  // Sets timer id to fire every interval_ms milliseconds (once when once is
  // nonzero), the first time interval_ms from now. Setting an active id
  // again replaces its schedule. Without a task (and no task on the calling
  // thread) logs at level 1 "SetTimer Fail, Task = NULL" and does nothing.
  void SetTimer(unsigned int interval_ms, unsigned int id, unsigned char once = 0);

  // Kills timer id (0xFFFFFFFF: all). Nothing without a task.
  void KillTimer(unsigned int id);

  // Moves the timers to another task: when task differs from the current
  // one, kills all timers, then holds task instead.
  void SetTimerTask(CQDTaskBase* task);

  // The task (no reference is taken), or null.
  CQDTaskBase* GetTimerTask() const { return m_pTask; }

 private:
  CQDTaskBase* m_pTask;  // one reference held, may be null
};

// Timers on tasks named per SetTimer; always thread-safe.
class QD_EXPORT CQDTimer_MultiThread : public CQDTimerBase {
 public:
  CQDTimer_MultiThread();
  // Kills all timers, detaches, and waits for a handler still running on
  // another thread. A subclass detaches first itself (see CQDTimer).
  virtual ~CQDTimer_MultiThread();

  // Sets timer id on task (a null task does nothing).
  void SetTimer(CQDTaskBase* task, unsigned int interval_ms, unsigned int id,
                unsigned char once = 0);
  // Kills timer id (0xFFFFFFFF: all).
  void KillTimer(unsigned int id);
};

// The argument of a timer's bound call: the timer id. A plain count: each
// such argument is created on the setting thread and handed to the task
// without keeping a second reference.
class QD_EXPORT CQDRealTimerArg : public CRefCount {
 public:
  explicit CQDRealTimerArg(unsigned int id) : m_dwId(id) {}
  unsigned int m_dwId;
};

// The shared state of one owner's timers (internal to the timer classes,
// exported for subclasses that need to see it). Thread-safe when it has a
// lock.
class QD_EXPORT CQDRealTimer : public CRefCountSafe {
 public:
  static const unsigned int kAllTimers = 0xFFFFFFFFu;

  // Count 1; with a lock when thread_safe.
  CQDRealTimer(bool thread_safe, CQDTimerBase* owner);
  ~CQDRealTimer() override;

  // Sets timer id on task t. A lock-free (not thread-safe) timer refuses a
  // calling thread other than t's: level 1 "SetTimer fail, in other thread
  // curthread[%u] != [%u]".
  void Set(CQDTaskBase* t, unsigned int id, unsigned int interval_ms, unsigned char once);
  // Kills timer id (kAllTimers: all).
  void Kill(unsigned int id);
  // Clears the owner: later firings call nothing. With a lock, waits until
  // no OnTimer of this owner runs on another thread.
  void DetachOwner();

  // The bound call of every timer: fires timer arg->m_dwId. Returns 1 when
  // the timer no longer exists (level 3 "Timer not Exist [%u]"), else 0.
  int Fire(CQDRealTimerArg* arg);

 private:
  struct Entry {
    CQDTaskBase* task;    // one reference held
    unsigned int taskid;  // id of the delayed call
    unsigned char once;
    unsigned char hold;          // 1 while the entry holds a reference to this object
    const CQDRealTimerArg* arg;  // the argument of its call (not referenced):
                                 // a stale call of the same id has another
  };
  // Removes the entry at it (its hold and its delayed call); the task
  // reference goes to *task_out for release outside the lock.
  void RemoveEntry(std::map<unsigned int, Entry>::iterator it, CQDTaskBase** task_out);

  std::mutex* m_pLock;               // null when not thread-safe
  std::condition_variable* m_pIdle;  // signaled when a firing ends (with a lock)
  std::map<unsigned int, Entry> m_entries;
  CQDTimerBase* m_pOwner;
  int m_nFiring;  // OnTimer calls in progress (guarded by the lock)
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TIMER_H
