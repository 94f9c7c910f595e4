// Timers on real task threads.
#include "quendal/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quendal/clock.h"
#include "quendal/event.h"
#include "support/log_capture.h"
#include "tasks/task_fixtures.h"

using namespace qdtest;
using halvik::av::CQDEvent;
using halvik::av::CQDTimer;
using halvik::av::CQDTimer_MultiThread;
using halvik::av::etask_mode_once;
using halvik::av::QDTaskCreate;

namespace {

// One OnTimer call as the handler itself saw it: thread and tick are read inside Add, on whichever
// thread ran the handler.
struct Firing {
  unsigned int id;
  unsigned int thread;
  uint64_t tick;
};

// Keeps every firing; runs an optional hook in OnTimer.
class FiringLog {
 public:
  // The event is posted after the lock is dropped, so a waiter it wakes can take the mutex at once
  // to count.
  void Add(unsigned int id) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_firings.push_back(Firing{id, qdthread_selfid(), qd_gettickcount()});
    }
    m_fired.Post();
  }
  // Hands out a copy made under the lock, so a test can walk the list while a task thread still
  // appends.
  std::vector<Firing> All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firings;
  }
  size_t Count(unsigned int id) {
    size_t n = 0;
    for (const Firing& f : All()) n += f.id == id ? 1 : 0;
    return n;
  }
  // Waits until at least n firings of id were seen.
  bool WaitCount(unsigned int id, size_t n, int timeout_ms = 5000) {
    // The deadline is fixed once. Firings of other ids also wake the wait, and restarting the
    // timeout for each of them could stretch it without limit.
    uint64_t end = qd_gettickcount() + static_cast<uint64_t>(timeout_ms);
    while (Count(id) < n) {
      uint64_t now = qd_gettickcount();
      // Testing now >= end first keeps the unsigned end - now from wrapping. The last recount
      // catches a firing that was added just as the wait ran out.
      if (now >= end || !m_fired.Wait(static_cast<long long>(end - now))) return Count(id) >= n;
    }
    return true;
  }

 private:
  std::mutex m_mutex;
  std::vector<Firing> m_firings;
  CQDEvent m_fired;
};

class TestTimer : public CQDTimer {
 public:
  // The log is borrowed and must outlive the timer. With no task given, the timer takes the task
  // it is first used on.
  TestTimer(FiringLog* log, unsigned char thread_safe = 0, CQDTaskBase* task = nullptr)
      : CQDTimer(thread_safe, task), m_log(log) {}
  std::function<void(unsigned int)> hook;
  void OnTimer(unsigned int id) override {
    // Recording comes before the hook, so a hook that deletes this timer still leaves its firing
    // in the log.
    m_log->Add(id);
    if (hook) hook(id);
  }

 private:
  FiringLog* m_log;
};

class MultiTimer : public CQDTimer_MultiThread {
 public:
  explicit MultiTimer(FiringLog* log) : m_log(log) {}
  void OnTimer(unsigned int id) override { m_log->Add(id); }

 private:
  FiringLog* m_log;
};

class TimerConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLog();
    task = QDTaskCreate("timers", 1000, ethread_priority_normal);
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(RunOn(task, [] {}));
  }
  void TearDown() override {
    // The loop is stopped while log still exists: the fixture's members are destroyed only after
    // TearDown.
    task->Stop();
    task->Release();
  }
  // Runs fn on the task thread, then waits ms on the task's own clock (a
  // delayed marker call) so that anything due before then has run.
  void Settle(int ms) {
    std::promise<void> marker;
    // The marker shares the task's delayed calls with the timers. After a 10 ms timer, Settle(100)
    // leaves room for about ten more firings, so an unwanted one would show in the counts.
    CQDTaskBase::PushDelayTask(task, FnCall([&] { marker.set_value(); }), ms, etask_mode_once);
    ASSERT_EQ(marker.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  CQDTaskBase* task = nullptr;
  FiringLog log;
};

TEST_F(TimerConcurrent, RepeatingTimerFiresOnTheTaskThreadWithItsIdIntervalFirst) {
  TestTimer* timer = nullptr;
  uint64_t set_at = 0;
  ASSERT_TRUE(RunOn(task, [&] {
    timer = new TestTimer(&log);
    // Read before SetTimer, so set_at + 100 is a true lower bound for the first firing.
    set_at = qd_gettickcount();
    timer->SetTimer(100, 7, 0);  // 100 ms, id 7, repeating
    EXPECT_EQ(timer->GetTimerTask(), task);
  }));
  ASSERT_TRUE(log.WaitCount(7, 4));
  // Deleting on the task thread means no handler is running at that moment, and the list read next
  // no longer grows.
  ASSERT_TRUE(RunOn(task, [&] { delete timer; }));
  std::vector<Firing> f = log.All();
  ASSERT_GE(f.size(), 4u);
  EXPECT_GE(f[0].tick, set_at + 100);
  for (size_t i = 0; i < f.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f[i].id, 7u);
    EXPECT_EQ(f[i].thread, task->GetThreadId());
    if (i > 0) {
      // The tick is read in the handler, so a late firing followed by a punctual one gives a short
      // gap: reads at 108 and 200 are 92 apart. Hence 90 and not 100.
      EXPECT_GE(f[i].tick - f[i - 1].tick, 90u);
    }
  }
}

TEST_F(TimerConcurrent, OneShotFiresOnceAndCanBeSetAgain) {
  TestTimer* timer = nullptr;
  ASSERT_TRUE(RunOn(task, [&] {
    timer = new TestTimer(&log);
    timer->SetTimer(10, 3, 1);
  }));
  ASSERT_TRUE(log.WaitCount(3, 1));
  // Ten times the interval: a one-shot that wrongly repeated would raise the count above 1.
  Settle(100);
  EXPECT_EQ(log.Count(3), 1u);
  ASSERT_TRUE(RunOn(task, [&] { timer->SetTimer(10, 3, 1); }));
  ASSERT_TRUE(log.WaitCount(3, 2));
  Settle(100);
  EXPECT_EQ(log.Count(3), 2u);
  ASSERT_TRUE(RunOn(task, [&] { delete timer; }));
}

TEST_F(TimerConcurrent, SettingAnActiveIdAgainReplacesItsSchedule) {
  TestTimer* timer = nullptr;
  ASSERT_TRUE(RunOn(task, [&] {
    timer = new TestTimer(&log);
    timer->SetTimer(20, 1, 0);
    // Had the 20 ms schedule survived, it would fire about ten times during the 200 ms settle
    // below; the new one is ten minutes away.
    timer->SetTimer(600000, 1, 0);  // only this interval applies now
    timer->SetTimer(600000, 2, 0);
    // Here the mode changes along with the interval, from repeating to one-shot, so exactly one
    // firing is expected.
    timer->SetTimer(30, 2, 1);  // and this one for id 2
  }));
  ASSERT_TRUE(log.WaitCount(2, 1));
  Settle(200);
  EXPECT_EQ(log.Count(1), 0u);
  EXPECT_EQ(log.Count(2), 1u);
  ASSERT_TRUE(RunOn(task, [&] { delete timer; }));
}

TEST_F(TimerConcurrent, KillAllStopsEveryTimerAndAHandlerMayKillItself) {
  TestTimer* timer = nullptr;
  ASSERT_TRUE(RunOn(task, [&] {
    timer = new TestTimer(&log);
    timer->hook = [&](unsigned int id) {
      if (id == 9) timer->KillTimer(9);  // from inside its own handler
    };
    for (unsigned int id : {1u, 2u, 3u, 9u}) timer->SetTimer(15, id, 0);
  }));
  // Two firings of each show that these ids repeat, and also give id 9 time for a second firing if
  // its own kill had failed.
  for (unsigned int id : {1u, 2u, 3u}) ASSERT_TRUE(log.WaitCount(id, 2)) << id;
  // The id 0xFFFFFFFF stands for every timer of this owner. Since RunOn waits for the call, the
  // count taken next is final.
  ASSERT_TRUE(RunOn(task, [&] { timer->KillTimer(0xFFFFFFFF); }));
  size_t before = log.All().size();
  Settle(150);
  EXPECT_EQ(log.All().size(), before);
  EXPECT_EQ(log.Count(9), 1u);
  ASSERT_TRUE(RunOn(task, [&] { delete timer; }));
}

TEST_F(TimerConcurrent, OwnerDestroyedWithTimerCallsQueuedGetsNoOnTimer) {
  ASSERT_TRUE(RunOn(task, [&] {
    TestTimer* timer = new TestTimer(&log);
    timer->SetTimer(0, 1, 1);  // due at the next pass
    timer->SetTimer(0, 2, 0);
    // Both timers are due but cannot run yet, because this call still occupies the task thread.
    // The delete therefore always comes first.
    delete timer;
  }));
  // A handler that destroys its owner while another of its timers is due.
  ASSERT_TRUE(RunOn(task, [&] {
    TestTimer* timer = new TestTimer(&log);
    // The pointer is captured by value: the local variable is gone by the time the hook runs.
    timer->hook = [timer](unsigned int id) {
      if (id == 5) delete timer;
    };
    // Id 5 is set before id 6 with the same zero delay, so its handler deletes the owner while the
    // call for 6 is waiting.
    timer->SetTimer(0, 5, 1);
    timer->SetTimer(0, 6, 0);
  }));
  Settle(100);
  EXPECT_EQ(log.Count(1) + log.Count(2) + log.Count(6), 0u);
  EXPECT_EQ(log.Count(5), 1u);
}

TEST_F(TimerConcurrent, ThreadSafeOwnerDestroyedElsewhereWaitsForItsRunningHandler) {
  CQDEvent entered;
  std::atomic<bool> handler_done{false};
  TestTimer* timer = new TestTimer(&log, 1, task);
  timer->hook = [&](unsigned int) {
    // Posted before the sleep, so the delete below starts while the handler has most of its 150 ms
    // left. The flag can be true afterwards only if the destructor waited.
    entered.Post();
    qd_msleep(150);
    handler_done = true;
  };
  timer->SetTimer(5, 4, 1);  // from this (foreign) thread: allowed when thread-safe
  ASSERT_TRUE(entered.Wait(5000));
  delete timer;
  EXPECT_TRUE(handler_done.load());
}

// Follows the rule for handlers on other threads: detaches first, then
// tears down what its handler uses.
class GuardedTimer : public CQDTimer_MultiThread {
 public:
  GuardedTimer() : m_counts(new std::vector<int>(4, 0)) {}
  ~GuardedTimer() override {
    // Must come before the delete. The base destructor runs only after this body, too late to keep
    // OnTimer on the task thread away from the freed counts.
    m_pReal->DetachOwner();
    delete m_counts;
    m_counts = nullptr;
  }
  void OnTimer(unsigned int id) override {
    // The modulo keeps the index inside the four counters for any id.
    ++(*m_counts)[id % 4];
    fired.Post();
  }
  CQDEvent fired;

 private:
  std::vector<int>* m_counts;
};

TEST_F(TimerConcurrent, SubclassThatDetachesFirstMayBeDestroyedWhileItsTimersFire) {
  // Each round lets the delete meet the firing timers at a different moment.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    GuardedTimer* timer = new GuardedTimer;
    for (unsigned int id = 0; id < 4; ++id) timer->SetTimer(task, 0, id, 0);  // due at every pass
    ASSERT_TRUE(timer->fired.Wait(5000));
    delete timer;  // while the task thread keeps firing them
  }
}

TEST_F(TimerConcurrent, NonThreadSafeTimerRefusesAForeignThread) {
  TestTimer* timer = new TestTimer(&log, 0, task);
  // The thread-safe flag is 0 and the test thread is not the task's, so the call only logs both
  // thread ids and schedules nothing.
  timer->SetTimer(5, 1, 0);
  EXPECT_TRUE(LogContains("SetTimer fail, in other thread curthread[" +
                              std::to_string(qdthread_selfid()) + "] != [" +
                              std::to_string(task->GetThreadId()) + "]",
                          "Timer"));
  Settle(100);
  EXPECT_EQ(log.All().size(), 0u);
  delete timer;
}

TEST_F(TimerConcurrent, TimerWithoutTaskBindsToTheCallingTaskOrFails) {
  TestTimer* off = new TestTimer(&log);
  // The test thread runs no task, so there is none to bind to and the timer stays without one.
  off->SetTimer(5, 1, 1);
  EXPECT_TRUE(LogContains("SetTimer Fail, Task = NULL", "Timer"));
  EXPECT_EQ(off->GetTimerTask(), nullptr);
  delete off;

  CQDTaskBase* other = QDTaskCreate("timers2", 1000, ethread_priority_normal);
  ASSERT_TRUE(other->Start());
  TestTimer* timer = nullptr;
  ASSERT_TRUE(RunOn(task, [&] {
    // Made thread-safe because the test thread later moves and deletes it; the task comes from the
    // SetTimer call made on the task thread.
    timer = new TestTimer(&log, 1);
    timer->SetTimer(10, 1, 0);
  }));
  ASSERT_TRUE(log.WaitCount(1, 1));
  // Moving to another task kills the timers first.
  timer->SetTimerTask(other);
  EXPECT_EQ(timer->GetTimerTask(), other);
  // The first settle lets a firing already under way finish before the count is sampled; the
  // second would reveal a timer that survived the move.
  Settle(100);
  size_t on_first = log.Count(1);
  Settle(100);
  EXPECT_EQ(log.Count(1), on_first);
  ASSERT_TRUE(RunOn(other, [&] { timer->SetTimer(10, 2, 1); }));
  ASSERT_TRUE(log.WaitCount(2, 1));
  for (const Firing& f : log.All())
    if (f.id == 2) {
      EXPECT_EQ(f.thread, other->GetThreadId());
    }
  delete timer;
  // TearDown handles only the fixture's task, so this one is stopped and released here, after the
  // timer that used it.
  other->Stop();
  other->Release();
}

TEST_F(TimerConcurrent, MultiThreadTimerFiresOnTheTaskOfEachSetTimer) {
  CQDTaskBase* other = QDTaskCreate("timers3", 1000, ethread_priority_normal);
  ASSERT_TRUE(other->Start());
  ASSERT_TRUE(RunOn(other, [] {}));
  MultiTimer* timer = new MultiTimer(&log);
  timer->SetTimer(task, 10, 1, 1);
  timer->SetTimer(other, 10, 2, 0);
  timer->SetTimer(nullptr, 10, 3, 0);  // no task: nothing
  ASSERT_TRUE(log.WaitCount(1, 1));
  ASSERT_TRUE(log.WaitCount(2, 2));
  timer->KillTimer(2);
  // Id 1 must have run on the fixture's task and every other id on the second one, though one
  // timer object owns both schedules.
  for (const Firing& f : log.All()) EXPECT_EQ(f.thread, (f.id == 1 ? task : other)->GetThreadId());
  delete timer;
  EXPECT_EQ(log.Count(3), 0u);
  other->Stop();
  other->Release();
}

}  // namespace

namespace {

// A timer set again by a call that runs in the same pass as its old, due
// call: the old call must not fire the new schedule.
TEST(TimerPass, ResetInThePassOfTheOldDueCallKeepsOnlyTheNewSchedule) {
  for (unsigned char once : {1, 0}) {
    SCOPED_TRACE(once ? "one-shot" : "repeating");
    // The test thread runs each pass itself through Pass(), which makes the order of the reset and
    // the old call repeatable.
    ManualTask* task = new ManualTask;
    FiringLog log;
    {
      TestTimer timer(&log, 1, task);
      // Due after 1 ms. The loop below spins until it is due but runs no pass, so the old call is
      // still queued when the reset is pushed.
      timer.SetTimer(1, 5, once);
      while (task->GetNextDueWaitUs() > 0) std::this_thread::yield();
      // The pass runs this call first, then takes the old call, now due.
      CQDTaskBase::PushTask(task, FnCall([&] { timer.SetTimer(30, 5, once); }));
      // In this pass the reset moves id 5 to 30 ms ahead, then the old call comes up. The count
      // must stay 0, as that call belongs to the replaced schedule.
      EXPECT_TRUE(task->Pass());
      EXPECT_EQ(log.Count(5), 0u);
      task->Pass();  // removes the old call
      while (task->GetNextDueWaitUs() > 0) std::this_thread::yield();
      EXPECT_TRUE(task->Pass());
      // One firing is right for the repeating case too, since just one pass has run since the new
      // schedule came due.
      EXPECT_EQ(log.Count(5), 1u);  // the new schedule stands
    }
    // The inner block has already destroyed the timer, so it never outlives the task it points to.
    task->Release();
  }
}

}  // namespace
