// Threads with a stop mark, an exit event and a forced end.
//
// Who frees a record is settled by one atomic state word: while the entry
// function runs, the holder of the handle owns the record; the holder may
// hand it over to the thread (auto close, or a thread that could not be
// ended), which then frees it itself when it ends; once the thread has
// ended, the holder frees it after joining. A record is thus freed exactly
// once and never while its thread may still touch it.
#include "quendal/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "core/thread_internal.h"
#include "quendal/clock.h"
#include "quendal/event.h"
#include "quendal/log.h"

namespace {
const char kTag[] = "thread";

// Record states.
const int kRunning = 0;      // the entry function runs; the handle holder owns the record
const int kSelfRelease = 1;  // the thread frees its record when it ends
const int kEnded = 2;        // the entry function has returned; the holder frees it

// How long a forced end may take before the thread is left to itself.
const unsigned long long kForcedJoinMs = 1000;
const long long kDefaultTerminateWaitMs = 10000;
// How much a below-normal thread raises its nice value.
const int kBelowNormalNice = 5;
}  // namespace

struct qdthread_rec {
  pthread_t thread;
  std::atomic<int> stop_mark{0};
  qdevent_t exit_event = nullptr;
  std::atomic<int> state{kRunning};  // the auto close handshake
  qdthread_entry_fn entry = nullptr;
  void* arg = nullptr;
  ethread_priority priority = ethread_priority_normal;
};

namespace {

void FreeRecord(qdthread_t t) {
  qdevent_destory(t->exit_event);
  delete t;
}

// Joins an ended (or ending) thread and frees its record.
void JoinAndFree(qdthread_t t) {
  pthread_join(t->thread, nullptr);
  FreeRecord(t);
}

// Runs on the thread when the entry function has returned (normal) or the
// thread was ended by force.
void FinishThread(qdthread_t t, bool normal) {
  qdthread_setspecific_any(QDTHREAD_KEY_RECORD, nullptr);
  t->stop_mark.store(1);
  int expected = kRunning;
  if (!t->state.compare_exchange_strong(expected, kEnded)) {
    // Handed over: nobody waits for this thread or joins it.
    pthread_detach(pthread_self());
    FreeRecord(t);
    return;
  }
  // From here on the holder may join and free the record at any time; the
  // join waits for this thread to be gone, so the signal below is safe. A
  // thread ended by force is joined by the thread that ended it, which does
  // not wait for the event.
  if (normal) qdevent_signal(t->exit_event);
}

void CancelledThread(void* p) {
  FinishThread(static_cast<qdthread_t>(p), false);
}

// Below normal: a raised nice value. Time critical: the highest real-time
// priority, or else the lowest nice value the process may set. A refusal is
// logged and the thread runs at normal priority.
void ApplyPriority(ethread_priority priority) {
  if (priority == ethread_priority_normal) return;
  id_t tid = static_cast<id_t>(qdthread_selfid());
  errno = 0;
  int nice_now = getpriority(PRIO_PROCESS, tid);
  bool nice_known = errno == 0;
  if (priority == ethread_priority_belownormal) {
    if (nice_known) {
      int wanted = nice_now + kBelowNormalNice > 19 ? 19 : nice_now + kBelowNormalNice;
      if (setpriority(PRIO_PROCESS, tid, wanted) == 0) return;
    }
  } else {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (param.sched_priority >= 0 && pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0)
      return;
    // RLIMIT_NICE allows nice values down to 20 - limit.
    rlimit limit;
    if (nice_known && getrlimit(RLIMIT_NICE, &limit) == 0) {
      long floor = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40
                       ? -20
                       : 20 - static_cast<long>(limit.rlim_cur);
      if (floor < nice_now && setpriority(PRIO_PROCESS, tid, static_cast<int>(floor)) == 0) return;
    }
  }
  qdsyslog(2, kTag, __LINE__, "failed to config priority for new thread!");
}

void* ThreadProc(void* p) {
  qdthread_t t = static_cast<qdthread_t>(p);
  qdthread_setspecific_any(QDTHREAD_KEY_RECORD, t);
  ApplyPriority(t->priority);
  pthread_cleanup_push(CancelledThread, t);
  t->entry(t->arg);
  pthread_cleanup_pop(0);
  FinishThread(t, true);
  return nullptr;
}

// Joins the thread if it is gone within ms (measured on the monotonic tick);
// false when it still runs.
bool BoundedJoin(pthread_t thread, unsigned long long ms) {
  unsigned long long start = qd_gettickcount();
  for (;;) {
    if (pthread_tryjoin_np(thread, nullptr) == 0) return true;
    if (qd_gettickcount() - start >= ms) return false;
    qd_msleep(1);
  }
}

}  // namespace

qdthread_t qdthread_create(qdthread_entry_fn entry, void* arg, ethread_priority priority) {
  if (!entry) {
    qdsyslog(1, kTag, __LINE__, "thread create illegal argument!");
    errno = EINVAL;
    return nullptr;
  }
  qdthread_rec* t = new (std::nothrow) qdthread_rec;
  if (!t) {
    qdsyslog(1, kTag, __LINE__, "out of memory!");
    return nullptr;
  }
  t->entry = entry;
  t->arg = arg;
  t->priority = priority;
  t->exit_event = qdevent_create(1, 0);
  if (!t->exit_event) {
    qdsyslog(1, kTag, __LINE__, "failed to create event for new thread!");
    delete t;
    return nullptr;
  }
  int saved_errno = errno;
  if (pthread_create(&t->thread, nullptr, ThreadProc, t) != 0) {
    qdsyslog(1, kTag, __LINE__, "out of memory!");
    FreeRecord(t);
    errno = saved_errno;
    return nullptr;
  }
  return t;
}

int qdthread_terminate(qdthread_t t, long long timeout_ms) {
  if (!t) {
    qdsyslog(1, kTag, __LINE__, "thread terminate illegal argument!");
    errno = EINVAL;
    return EINVAL;
  }
  if (t->state.load() == kEnded) {
    JoinAndFree(t);
    return 0;
  }
  t->stop_mark.store(1);
  if (pthread_equal(t->thread, pthread_self())) {
    // Called by the thread itself: it cannot wait for its own end. The stop
    // mark is set; the thread frees its record when its entry returns.
    qdthread_setautoclose(t);
    return 0;
  }
  if (timeout_ms != 0) {
    long long wait_ms = timeout_ms < 0 ? kDefaultTerminateWaitMs : timeout_ms;
    if (qdevent_timedwait(t->exit_event, wait_ms) == 0) {
      JoinAndFree(t);
      return 0;
    }
  }
  // Forced end: takes effect at the thread's next wait or sleep, where its
  // end-of-thread work runs as a cancellation cleanup.
  pthread_cancel(t->thread);
  if (BoundedJoin(t->thread, kForcedJoinMs)) {
    FreeRecord(t);
    return 0;
  }
  int expected = kRunning;
  if (t->state.compare_exchange_strong(expected, kSelfRelease)) {
    // From here on the record belongs to the thread.
    qdsyslog(1, kTag, __LINE__,
             "thread[%p] could not be ended, left running; it frees its record when it ends",
             static_cast<void*>(t));
    return 0;
  }
  JoinAndFree(t);  // it ended just now
  return 0;
}

int qdthread_waitfor(qdthread_t t) {
  if (!t) {
    qdsyslog(1, kTag, __LINE__, "thread waitfor illegal argument!");
    errno = EINVAL;
    return EINVAL;
  }
  if (qdevent_wait(t->exit_event) != 0) {
    qdsyslog(1, kTag, __LINE__, "something wrong with thread you are waiting for!");
    return errno;
  }
  return 0;
}

int qdthread_closehandle(qdthread_t t) {
  if (!t) {
    errno = EINVAL;
    return EINVAL;
  }
  int expected = kRunning;
  if (t->state.compare_exchange_strong(expected, kSelfRelease)) return 0;
  JoinAndFree(t);
  return 0;
}

int qdthread_setautoclose(qdthread_t t) {
  if (!t) return EINVAL;
  int expected = kRunning;
  t->state.compare_exchange_strong(expected, kSelfRelease);
  return 0;
}

unsigned char qdthread_signaled(void) {
  qdthread_t t = static_cast<qdthread_t>(qdthread_getspecific(QDTHREAD_KEY_RECORD));
  if (!t) return 1;
  return t->stop_mark.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

unsigned char qdthread_signaled2(qdthread_t t) {
  if (!t) {
    errno = EINVAL;
    return EINVAL;
  }
  return t->stop_mark.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

unsigned int qdthread_selfid(void) {
  static thread_local unsigned int t_id = 0;
  if (t_id == 0) t_id = static_cast<unsigned int>(syscall(SYS_gettid));
  return t_id;
}
