/*
 * Runs the thread functions against real threads whose entries behave differently: one polls for
 * the stop mark, one blocks in endless sleeps or waits, one spins without blocking, and one ends
 * by itself. Such an entry gets a pointer to a Probe on the test's stack and reports through its
 * flags, while the test waits for started, ends the thread or gives up its handle, and reads the
 * flags. The Probe must outlive the thread, so a test returns after a terminate that ended the
 * thread or after seeing thread_gone.
 */
#include "quendal/thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "quendal/clock.h"
#include "quendal/event.h"
#include "support/log_capture.h"

namespace {

unsigned int KernelTid() {
  return static_cast<unsigned int>(syscall(SYS_gettid));
}

// Shared between a test and the thread it starts.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> saw_stop{0};
  std::atomic<int> unwound{0};  // set by a destructor on the thread's stack
  std::atomic<int> release{0};
  std::atomic<int> thread_gone{0};
  std::atomic<unsigned int> tid{0};
  std::atomic<void*> own_record{nullptr};
  // A plain pointer, not an atomic: set it before the thread is created and leave it alone while
  // the thread runs.
  qdevent_t never = nullptr;  // when set, the stubborn thread waits on it
};

// StubbornEntry has no way to return, so its flag turns 1 only if a forced end unwinds the stack
// and runs destructors.
struct SetOnDestruction {
  std::atomic<int>& flag;
  ~SetOnDestruction() { flag.store(1); }
};

// Marks thread_gone when the thread's thread-local objects are destroyed,
// which happens after the library's own end-of-thread work.
struct ThreadGone {
  Probe* probe = nullptr;
  ~ThreadGone() {
    if (probe) probe->thread_gone.store(1);
  }
};
// Set up on first use in a thread, so an entry that wants to be tracked must assign probe itself;
// otherwise nothing is stored when the thread ends.
thread_local ThreadGone t_gone;

// Gives up after 10000 sleeps of 1 ms, about ten seconds. A failed ASSERT leaves only this helper,
// so the calling test goes on.
void WaitFor(const std::atomic<int>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); ++i) qd_msleep(1);
  ASSERT_TRUE(flag.load());
}

void* PollingEntry(void* arg) {
  Probe* p = static_cast<Probe*>(arg);
  p->tid.store(qdthread_selfid());
  p->own_record.store(qdthread_getspecific(QDTHREAD_KEY_RECORD));
  // Stored last, so a test that has seen started can read tid and own_record without another wait.
  p->started.store(1);
  while (!qdthread_signaled()) qd_msleep(1);
  p->saw_stop.store(1);
  return nullptr;
}

// Ignores the stop mark; sleeps, so a forced end takes effect.
void* StubbornEntry(void* arg) {
  Probe* p = static_cast<Probe*>(arg);
  // In place before started is set: a thread ended right after WaitFor already has the guard on
  // its stack.
  SetOnDestruction guard{p->unwound};
  p->started.store(1);
  for (;;) {
    if (p->never)
      qdevent_wait(p->never);
    else
      qd_msleep(10);
  }
  return nullptr;
}

// Never reaches a wait or a sleep until released.
void* SpinningEntry(void* arg) {
  Probe* p = static_cast<Probe*>(arg);
  t_gone.probe = p;
  p->started.store(1);
  while (!p->release.load()) {
  }
  return nullptr;
}

void* QuickEntry(void* arg) {
  Probe* p = static_cast<Probe*>(arg);
  t_gone.probe = p;
  p->started.store(1);
  qd_msleep(30);
  return nullptr;
}

// errno is cleared so that a 22 left by the previous call cannot pass. qdthread_create returns a
// pointer and reports through null and errno, while the others return the code itself.
TEST(QdthreadTest, NullArgumentsAreRefusedWith22) {
  qdtest::ResetLog();
  errno = 0;
  EXPECT_EQ(nullptr, qdthread_create(nullptr, nullptr, ethread_priority_normal));
  EXPECT_EQ(22, errno);
  EXPECT_TRUE(qdtest::LogContains("thread create illegal argument!", "thread"));
  errno = 0;
  EXPECT_EQ(22, qdthread_terminate(nullptr, -1));
  EXPECT_EQ(22, errno);
  EXPECT_TRUE(qdtest::LogContains("thread terminate illegal argument!", "thread"));
  errno = 0;
  EXPECT_EQ(22, qdthread_waitfor(nullptr));
  EXPECT_EQ(22, errno);
  EXPECT_TRUE(qdtest::LogContains("thread waitfor illegal argument!", "thread"));
  EXPECT_EQ(22, qdthread_signaled2(nullptr));
  EXPECT_EQ(22, qdthread_closehandle(nullptr));
}

TEST(QdthreadTest, KeysAreCheckedAndPerThread) {
  qdtest::ResetLog();
  errno = 0;
  EXPECT_EQ(34, qdthread_setspecific(0x80000000u, nullptr));
  EXPECT_EQ(34, errno);
  EXPECT_TRUE(qdtest::LogContains("key[2147483648] exceeds max value[2147483648]!", "thread"));
  EXPECT_EQ(34, qdthread_setspecific(0xFFFFFFFFu, nullptr));

  int a = 0;
  int b = 0;
  EXPECT_EQ(nullptr, qdthread_getspecific(0x7000));  // no thread set it yet
  ASSERT_EQ(0, qdthread_setspecific(0x7000, &a));
  ASSERT_EQ(0, qdthread_setspecific(0x6FFF, &b));
  EXPECT_EQ(&a, qdthread_getspecific(0x7000));
  EXPECT_EQ(&b, qdthread_getspecific(0x6FFF));
  ASSERT_EQ(0, qdthread_setspecific(0x7000, &b));  // replaced
  EXPECT_EQ(&b, qdthread_getspecific(0x7000));

  void* seen = &a;
  std::thread([&] { seen = qdthread_getspecific(0x7000); }).join();
  EXPECT_EQ(nullptr, seen);  // set on another thread only
}

TEST(QdthreadConcurrent, NamesAndIdsBelongToTheirThread) {
  unsigned int main_id = qdthread_selfid();
  EXPECT_EQ(KernelTid(), main_id);
  std::string sysname;
  const char* before = "set";
  const char* after = nullptr;
  unsigned int id = 0;
  std::thread([&] {
    before = qdthread_getname();
    ASSERT_EQ(0, qdthread_setname("a rather long thread name"));
    after = qdthread_getname();
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    sysname = buf;
    id = qdthread_selfid();
    EXPECT_EQ(KernelTid(), id);
  }).join();
  EXPECT_EQ(nullptr, before);
  EXPECT_STREQ("a rather long thread name", after);
  EXPECT_EQ("a rather long t", sysname);  // the system keeps 15 bytes
  EXPECT_NE(main_id, id);
}

// A thread the library did not make counts as stopped, so a loop like the one in PollingEntry
// would end at once there.
TEST(QdthreadConcurrent, SignaledOnThreadsNotMadeByTheLibrary) {
  EXPECT_EQ(1, qdthread_signaled());
  unsigned char other = 0;
  std::thread([&] { other = qdthread_signaled(); }).join();
  EXPECT_EQ(1, other);
}

TEST(QdthreadConcurrent, StopRequestEndsAPollingThread) {
  for (int priority : {0, 1, 2}) {
    SCOPED_TRACE(priority);
    Probe p;
    qdthread_t t = qdthread_create(PollingEntry, &p, static_cast<ethread_priority>(priority));
    ASSERT_NE(nullptr, t);  // a priority the system refuses never fails creation
    WaitFor(p.started);
    EXPECT_EQ(t, p.own_record.load());
    EXPECT_NE(0u, p.tid.load());
    EXPECT_EQ(0, qdthread_signaled2(t));
    unsigned long long start = qd_gettickcount();
    // The poller looks at the mark about once a millisecond, so 5000 is just an upper bound; a
    // call that slept it out would break the 2000 ms limit.
    EXPECT_EQ(0, qdthread_terminate(t, 5000));
    EXPECT_LT(qd_gettickcount() - start, 2000u);
    EXPECT_EQ(1, p.saw_stop.load());
  }
}

TEST(QdthreadConcurrent, BelowNormalThreadRunsWithRaisedNice) {
  struct Nice {
    // -100 lies below the nice range of -20 to 19, so an entry that stored nothing fails the
    // comparison.
    std::atomic<int> value{-100};
  } nice;
  auto entry = [](void* arg) -> void* {
    errno = 0;
    static_cast<Nice*>(arg)->value.store(
        getpriority(PRIO_PROCESS, static_cast<id_t>(qdthread_selfid())));
    return nullptr;
  };
  qdthread_t t = qdthread_create(entry, &nice, ethread_priority_belownormal);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, qdthread_waitfor(t));
  int mine = getpriority(PRIO_PROCESS, static_cast<id_t>(qdthread_selfid()));
  // Nice stops at 19. From 0 the thread must reach at least 1; a test already at 19 cannot be
  // exceeded, so the bound drops to 18 and 19 passes.
  EXPECT_GT(nice.value.load(), mine < 19 ? mine : 18);
  EXPECT_EQ(0, qdthread_terminate(t, -1));
}

TEST(QdthreadConcurrent, WaitforThenReleaseAnEndedThread) {
  Probe p;
  qdthread_t t = qdthread_create(QuickEntry, &p, ethread_priority_normal);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(0, qdthread_waitfor(t));
  EXPECT_EQ(1, qdthread_signaled2(t));  // the entry returned
  // -1 allows a wait of up to ten seconds, so less than one second shows that the ended thread was
  // noticed.
  unsigned long long start = qd_gettickcount();
  EXPECT_EQ(0, qdthread_terminate(t, -1));  // finds it ended: no wait
  EXPECT_LT(qd_gettickcount() - start, 1000u);
  EXPECT_EQ(1, p.thread_gone.load());  // joined
}

TEST(QdthreadConcurrent, ClosehandleOfARunningThreadLetsItFinish) {
  Probe p;
  qdthread_t t = qdthread_create(SpinningEntry, &p, ethread_priority_normal);
  ASSERT_NE(nullptr, t);
  WaitFor(p.started);
  // Must return while the thread still spins, because release is set only afterwards. The old
  // handle may not be used from here on.
  EXPECT_EQ(0, qdthread_closehandle(t));
  p.release.store(1);  // the thread now frees its own record
  WaitFor(p.thread_gone);

  Probe q;
  t = qdthread_create(QuickEntry, &q, ethread_priority_normal);
  ASSERT_EQ(0, qdthread_waitfor(t));
  EXPECT_EQ(0, qdthread_closehandle(t));
  // Read without WaitFor: closing the handle of an ended thread must not return before its
  // thread-local destructors have run.
  EXPECT_EQ(1, q.thread_gone.load());
}

TEST(QdthreadConcurrent, TerminateFromTheThreadItselfStopsWithoutWaiting) {
  Probe p;
  auto entry = [](void* arg) -> void* {
    Probe* probe = static_cast<Probe*>(arg);
    t_gone.probe = probe;
    // Looked up here, since the new thread can run before qdthread_create has returned. The value
    // under this key is the same pointer as the handle.
    qdthread_t self = static_cast<qdthread_t>(qdthread_getspecific(QDTHREAD_KEY_RECORD));
    unsigned long long start = qd_gettickcount();
    // Carries the verdict: 1 for a call that returned 0 in under a second, -1 otherwise. A thread
    // waiting for its own end would never finish.
    probe->release.store(
        qdthread_terminate(self, -1) == 0 && qd_gettickcount() - start < 1000 ? 1 : -1);
    probe->saw_stop.store(qdthread_signaled());
    return nullptr;
  };
  ASSERT_NE(nullptr, qdthread_create(entry, &p, ethread_priority_normal));
  WaitFor(p.thread_gone);  // it freed its own record on the way out
  EXPECT_EQ(1, p.release.load());
  EXPECT_EQ(1, p.saw_stop.load());
}

TEST(QdthreadConcurrent, ZeroTimeoutEndsAThreadAtOnce) {
  for (bool in_wait : {false, true}) {
    SCOPED_TRACE(in_wait ? "waiting on an event" : "sleeping");
    Probe p;
    if (in_wait) p.never = qdevent_create(0, 0);
    qdthread_t t = qdthread_create(StubbornEntry, &p, ethread_priority_normal);
    ASSERT_NE(nullptr, t);
    WaitFor(p.started);
    unsigned long long start = qd_gettickcount();
    EXPECT_EQ(0, qdthread_terminate(t, 0));
    EXPECT_LT(qd_gettickcount() - start, 2000u);
    EXPECT_EQ(1, p.unwound.load());  // its stack was unwound before the record went
    if (in_wait) {
      // The event's own lock was released by the ended waiter.
      EXPECT_EQ(0, qdevent_signal(p.never));
      EXPECT_EQ(0, qdevent_timedwait(p.never, 1000));
      qdevent_destory(p.never);
    }
  }
}

TEST(QdthreadConcurrent, DefaultTimeoutWaitsTenSecondsThenEndsByForce) {
  Probe p;
  qdthread_t t = qdthread_create(StubbornEntry, &p, ethread_priority_normal);
  ASSERT_NE(nullptr, t);
  WaitFor(p.started);
  unsigned long long start = qd_gettickcount();
  EXPECT_EQ(0, qdthread_terminate(t, -1));
  unsigned long long took = qd_gettickcount() - start;
  // The lower bound shows the full ten seconds of patience, the upper one leaves two seconds for
  // the forced end.
  EXPECT_GE(took, 10000u);
  EXPECT_LT(took, 12000u);
  EXPECT_EQ(1, p.unwound.load());
}

TEST(QdthreadConcurrent, ThreadThatCannotBeEndedIsLeftRunningSafely) {
  qdtest::ResetLog();
  Probe p;
  qdthread_t t = qdthread_create(SpinningEntry, &p, ethread_priority_normal);
  ASSERT_NE(nullptr, t);
  WaitFor(p.started);
  unsigned long long start = qd_gettickcount();
  EXPECT_EQ(0, qdthread_terminate(t, 50));  // returns although the thread goes on
  EXPECT_LT(qd_gettickcount() - start, 3000u);
  EXPECT_TRUE(qdtest::LogContains("could not be ended", "thread"));
  EXPECT_EQ(0, p.thread_gone.load());
  // The thread still touches its record when it ends, and then frees it.
  p.release.store(1);
  // The test must not return earlier, as the thread still writes to p on this stack.
  WaitFor(p.thread_gone);
}

}  // namespace
