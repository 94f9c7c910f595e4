// Task threads: a thread with a run loop that executes bound calls posted to
// it, at once or after a delay, once or repeatedly.
//
// Ownership: a task is reference counted (CRefCountSafe). The creator owns
// the reference that construction (or QDTaskCreate) returns, starts the task
// with Start, stops it with Stop and then releases its reference. While the
// loop runs, the thread holds one reference of its own; a loop whose thread
// holds the only reference left ends by itself ("CQDTaskBase refcount == 1,
// exit runloop !!!").
//
// Order: immediate calls run in posting order; delayed calls in due order,
// ties in posting order. A pass of the loop runs at most one immediate and
// one due delayed call, and no call runs while the task's lock is held, so a
// call may post to, cancel on or stop its own task.
//
// Waiting: an idle loop sleeps at most its idle sleep, but a post, a cancel,
// a Stop or the release that leaves only the loop's reference wakes it at
// once, and with a delayed call pending it sleeps only until that call is
// due (on the monotonic clock, to the microsecond).
//
// Log lines use the module tag "task".
#ifndef QUENDAL_TASK_H
#define QUENDAL_TASK_H

#include <stdint.h>

#include "quendal/export.h"
#include "quendal/refcount.h"
#include "quendal/scope_call.h"
#include "quendal/thread.h"

namespace halvik {
namespace av {

// How a delayed call repeats: 1 repeats every delay until cancelled; any
// other value (0 is used) runs it once.
enum etask_mode { etask_mode_once = 0, etask_mode_repeat = 1 };

struct CQDTaskContext;
// Reaches a task's internal state; defined by white-box tests only.
struct CQDTaskInspector;

class QD_EXPORT CQDTaskBase : public CRefCountSafe {
 public:
  // Builds a task (count 1, not started). name may be null ("unname" in the
  // log); it is copied. idle_sleep_ms is the longest an idle loop sleeps
  // (0 or less: an idle loop never sleeps, it only yields). Logs at level 1
  // "CQDTaskBase[%p], local_context[%p], create[%s], ThreadId[%d]".
  CQDTaskBase(const char* name, int idle_sleep_ms, ethread_priority priority);

  // Run by the last Release. Pending calls are released without running;
  // posts, cancels and starts that their release triggers are refused.
  ~CQDTaskBase() override;

  CQDTaskBase(const CQDTaskBase&) = delete;
  CQDTaskBase& operator=(const CQDTaskBase&) = delete;

  // As CRefCountSafe; a release that leaves only the loop's reference wakes
  // the loop so that it ends at once.
  unsigned char Release() const override;

  // Starts the thread. False when a thread is already there (level 2
  // "CQDTaskBase[%p], call_ThreadId[%d], aready started!"), when the task is
  // being destroyed, or when the thread cannot be created. A task stopped
  // from another thread may be started again, but its loop ends at once (the
  // stop mark stays set). Call from the owner's thread.
  unsigned char Start();

  // Ends the loop. False before Start (level 2 "CQDTaskBase[%p],
  // call_ThreadId[%d] has not started yet!"). On the task thread itself:
  // logs "CQDTaskBase::Stop self!", returns true; the loop ends after the
  // current pass. From another thread: wakes the loop, waits up to ten
  // seconds for the thread to end, then ends it by force; the thread record
  // is released and the task can be started again (to no effect). A call
  // that is still running when the thread is forced to end is unwound at its
  // next wait or sleep. Returns true.
  unsigned char Stop();

  // True when Stop has not been called and a thread was started.
  unsigned char IsStarted();

  // The name, or "" for a task without one. Valid while the task lives.
  const char* GetName() const;

  // Kernel id of the task thread; 0 until the loop has started. Any thread.
  unsigned int GetThreadId() const;

  // The task whose loop runs on the calling thread, or null (no reference
  // is taken).
  static CQDTaskBase* GetCurrentTask();

  // Queues call to run as soon as possible. Returns its id (never 0), or 0
  // on failure: a null task (level 1 "push task illegal argument!"), a task
  // being destroyed, or 2147483646 calls pending ("CQDTaskBase[%p], not
  // enough space to place more task!"). Any thread. Copies of one call
  // queued one right behind the other share one reference on its holder
  // and argument, held until the last of them has run or gone.
  static unsigned int PushTask(CQDTaskBase* task, const CScopeCall& call);
  // The same, taking over the call's references.
  static unsigned int PushTask(CQDTaskBase* task, CScopeCall&& call);

  // Queues call to run delay_ms milliseconds from now (0 or less: at the next
  // pass), once (mode 0) or every delay_ms until cancelled (mode 1). A
  // repeating call is due again delay_ms after each run returned, so it
  // drifts by the time its call takes. Returns its id, 0 on
  // failure ("push delay illegal argument!" for a null task). Any thread.
  static unsigned int PushDelayTask(CQDTaskBase* task, const CScopeCall& call, int64_t delay_ms,
                                    etask_mode mode);
  static unsigned int PushDelayTask(CQDTaskBase* task, CScopeCall&& call, int64_t delay_ms,
                                    etask_mode mode);

  // Marks id for removal at the start of the next pass; true when accepted,
  // whether or not such a call is pending. False for a null task or id 0
  // (level 1 "cancel task illegal argument!") and for a task being
  // destroyed. Any thread.
  static unsigned char CancelTask(CQDTaskBase* task, unsigned int id);

  // The same on GetCurrentTask() (which fails on a thread without a task).
  static unsigned int PushTask(const CScopeCall& call);
  static unsigned int PushDelayTask(const CScopeCall& call, int64_t delay_ms, etask_mode mode);
  static unsigned char CancelTask(unsigned int id);

 protected:
  // ---- Hooks for subclasses (an IO task that also waits on sockets) ----
  //
  // The loop, on the task thread:
  //
  //   OnStart();
  //   while (no stop requested) {
  //     if (Eachloop()) continue;        // ran something: go on at once
  //     announce the wait; if work came meanwhile, continue;
  //     WaitForWork(min(time until the first delayed call is due,
  //                     idle sleep));    // microseconds, never 0
  //     if (only the loop holds the task) break;
  //   }
  //   OnStop();
  //
  // Eachloop (slot 5) is the per-pass step. An override calls
  // CQDTaskBase::Eachloop() first (posted calls), then does its own work
  // (for instance a readiness dispatch that does not block) and returns
  // true when anything ran, so that the loop does not wait.
  //
  // WaitForWork and WakeUp go together: override both or neither. The base
  // waits on a condition variable (after a spin of a few microseconds); a
  // subclass may wait in its own poll instead, for instance on its sockets
  // plus an eventfd that its WakeUp writes. WakeUp is called only while a
  // wait is announced (from just before WaitForWork until it returns), once
  // per announced wait at most for posts and cancels, so a busy loop costs
  // its posters no wake-ups.

  // One pass: removes cancelled calls, runs at most one immediate call and
  // at most one due delayed call (re-queuing it when it repeats). True when
  // it ran a call. Task thread only.
  virtual unsigned char Eachloop();

  // Called on the task thread when the loop begins and ends. The base
  // OnStart names the thread for debuggers; the base OnStop does nothing.
  virtual void OnStart();
  virtual void OnStop();

 private:
  // The thread body.
  virtual void Runloop();

 protected:
  // Blocks the task thread until WakeUp has been called since the previous
  // WaitForWork returned, or until max_wait_us microseconds have passed,
  // whichever comes first. Returning early is allowed: the loop checks
  // everything again after each return. A WakeUp that came before the wait
  // began must make it return at once (the wake is sticky), or a post could
  // be missed. A coarser timer (poll's milliseconds) is rounded up, never
  // down, so that the loop does not spin before a due time. Task thread
  // only; thread cancellation is disabled while the loop waits.
  virtual void WaitForWork(uint64_t max_wait_us);

  // Interrupts the current or next WaitForWork. Called from any thread,
  // sometimes with the task's internal lock held: it must not block, must
  // not call back into the task and must not log. The base calls it for a
  // post or a cancel that finds a wait announced, on Stop, and when a
  // release leaves only the loop's reference.
  virtual void WakeUp();

  // Microseconds until the first delayed call is due (0 when one is due
  // now), or -1 when no delayed call is pending. Any thread.
  int64_t GetNextDueWaitUs() const;

  // True when an immediate call or a cancel waits for the next pass. Any
  // thread.
  bool HasImmediateWork() const;

  // The idle sleep given to the constructor, in milliseconds.
  int GetIdleSleep() const { return m_nIdleSleep; }

  // True once Stop was called (the loop ends after the current pass).
  bool IsStopRequested() const;

  // Releases every pending call without running it and refuses later
  // posts, cancels and starts, as destruction does. A subclass whose pending
  // calls may need its own members (an IO task's sockets) calls it first in
  // its destructor. Not while the loop runs.
  void ReleasePendingCalls();

 private:
  friend struct CQDTaskInspector;
  static void* ThreadProc(void* arg);
  unsigned int Push(CScopeCall&& call, bool delayed, int64_t delay_ms, etask_mode mode);
  uint64_t PrepareWait();
  void RefillBatch();
  void DrainPending();

  ethread_priority m_ePriority;
  unsigned int m_dwThreadId;  // atomic access: other threads read it
  qdthread_t m_pThread;       // guarded by the context's start lock
  CQDTaskContext* m_pContext;
  int m_nIdleSleep;
  unsigned char m_bStop;     // atomic access
  unsigned char m_bRunning;  // atomic access
};

// A task whose thread would initialise the platform's component object
// runtime; there is none on this platform, so it behaves as CQDTaskBase.
class QD_EXPORT CQDTaskWin : public CQDTaskBase {
 public:
  CQDTaskWin(const char* name, int idle_sleep_ms, ethread_priority priority);
  ~CQDTaskWin() override;

 protected:
  void OnStart() override;
  void OnStop() override;
};

// Creates a CQDTaskWin (count 1, not started); null when memory runs out.
// The caller owns the reference.
QD_EXPORT CQDTaskBase* QDTaskCreate(const char* name, int idle_sleep_ms, ethread_priority priority);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASK_H
