// Task threads: running calls on the thread, waking an idle loop, start and
// stop from both sides, the loop ending when only it holds the task.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <thread>

#include "quendal/clock.h"
#include "quendal/event.h"
#include "quendal/task_io.h"
#include "support/log_capture.h"
#include "tasks/task_fixtures.h"

using namespace qdtest;
using halvik::av::CQDEvent;
using halvik::av::CQDTaskIO;
using halvik::av::etask_mode_once;
using halvik::av::etask_mode_repeat;
using halvik::av::QDTaskCreate;

namespace {

using Clock = std::chrono::steady_clock;

// Records the thread of its start and stop hooks.
class HookTask : public CQDTaskBase {
 public:
  explicit HookTask(int idle_ms) : CQDTaskBase("hooks", idle_ms, ethread_priority_normal) {}
  std::promise<unsigned int> started;
  std::promise<unsigned int> stopped;

 protected:
  void OnStart() override {
    CQDTaskBase::OnStart();
    started.set_value(qdthread_selfid());
  }
  void OnStop() override {
    EXPECT_EQ(CQDTaskBase::GetCurrentTask(), this);
    stopped.set_value(qdthread_selfid());
    CQDTaskBase::OnStop();
  }
};

TEST(TaskConcurrent, CallsRunInOrderOnTheTaskThread) {
  ResetLog();
  CQDTaskBase* task = QDTaskCreate("worker", 50, ethread_priority_normal);
  ASSERT_NE(task, nullptr);
  EXPECT_FALSE(task->IsStarted());
  ASSERT_TRUE(task->Start());
  EXPECT_TRUE(task->IsStarted());
  EXPECT_FALSE(task->Start());
  EXPECT_TRUE(LogContains("aready started!"));

  Journal journal;
  std::promise<void> done;
  unsigned int seen_thread = 0;
  CQDTaskBase* seen_task = nullptr;
  for (const char* label : {"A", "B", "C"})
    CQDTaskBase::PushTask(task, FnCall([&journal, label] { journal.Add(label); }));
  CQDTaskBase::PushTask(task, FnCall([&] {
                          seen_thread = qdthread_selfid();
                          seen_task = CQDTaskBase::GetCurrentTask();
                          // The forms without a task post to this one.
                          CQDTaskBase::PushTask(FnCall([&] { done.set_value(); }));
                        }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(seen_task, task);
  EXPECT_EQ(seen_thread, task->GetThreadId());
  EXPECT_NE(seen_thread, qdthread_selfid());
  EXPECT_TRUE(LogContains("Runloop[worker]"));
  EXPECT_EQ(CQDTaskBase::GetCurrentTask(), nullptr);

  EXPECT_TRUE(task->Stop());
  EXPECT_FALSE(task->IsStarted());
  task->Release();
}

TEST(TaskConcurrent, IdleLoopWakesAtOnceForPostsAndDelayedCalls) {
  // An idle sleep of a minute: only the wake-ups can make this test finish.
  CQDTaskBase* task = QDTaskCreate("sleepy", 60000, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(RunOn(task, [] {}));  // the loop is up

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> ran;
    auto posted = Clock::now();
    CQDTaskBase::PushTask(task, FnCall([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(Clock::now() - posted, std::chrono::seconds(5));
  }
  std::promise<uint64_t> fired;
  uint64_t posted_tick = qd_gettickcount();
  CQDTaskBase::PushDelayTask(task, FnCall([&] { fired.set_value(qd_gettickcount()); }), 80,
                             etask_mode_once);
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  uint64_t at = f.get();
  EXPECT_GE(at, posted_tick + 80);  // never early
  EXPECT_LT(at, posted_tick + 2000);

  // A cancel reaches the sleeping loop too: the repeating call stops.
  std::atomic<int> ticks{0};
  CQDEvent first;
  unsigned int id = CQDTaskBase::PushDelayTask(task, FnCall([&] {
                                                 if (++ticks == 1) first.Post();
                                               }),
                                               20, etask_mode_repeat);
  ASSERT_TRUE(first.Wait(5000));
  ASSERT_TRUE(CQDTaskBase::CancelTask(task, id));
  ASSERT_TRUE(RunOn(task, [] {}));  // the cancel pass has run
  int after_cancel = ticks.load();
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(ticks.load(), after_cancel);
  task->Stop();
  task->Release();
}

TEST(TaskConcurrent, SelfStopEndsTheLoopAfterThePassAndRunsOnStopOnTheThread) {
  ResetLog();
  HookTask* task = new HookTask(60000);
  auto started = task->started.get_future();
  auto stopped = task->stopped.get_future();
  ASSERT_TRUE(task->Start());
  unsigned int task_thread = started.get();
  CQDTaskBase::PushTask(task, FnCall([task] { EXPECT_TRUE(task->Stop()); }));
  int after_stop = 0;
  CQDEvent dropped;
  CountedArg* arg = new CountedArg([&] { dropped.Post(); });
  CQDTaskBase::PushTask(task, FnCall([&](CRefCount*) { return ++after_stop; }, arg));
  arg->Release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), task_thread);
  EXPECT_TRUE(LogContains("CQDTaskBase::Stop self!"));
  EXPECT_FALSE(task->IsStarted());
  EXPECT_EQ(after_stop, 0);
  task->Release();
  // The call queued behind the stop is released unrun with the task.
  EXPECT_TRUE(dropped.Wait(10000));
  EXPECT_EQ(after_stop, 0);
}

TEST(TaskConcurrent, LoopEndsWhenOnlyItHoldsTheTaskAndFreesItOnItsThread) {
  ResetLog();
  CQDTaskBase* task = QDTaskCreate("orphan", 60000, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(RunOn(task, [] {}));
  std::promise<unsigned int> arg_gone;
  CountedArg* arg = new CountedArg([&] { arg_gone.set_value(qdthread_selfid()); });
  CQDTaskBase::PushDelayTask(task, FnCall([](CRefCount*) { return 0; }, arg), 600000,
                             etask_mode_once);
  arg->Release();
  unsigned int task_thread = task->GetThreadId();
  task->Release();  // the loop's reference is the last one now
  // The pending call dies with the task, on the task thread.
  auto gone = arg_gone.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gone.get(), task_thread);
  EXPECT_TRUE(LogContains("CQDTaskBase refcount == 1, exit runloop !!!"));
  EXPECT_TRUE(LogContains("delete[orphan]"));
}

TEST(TaskConcurrent, ReleasedRightAfterStartTheLoopEndsWithoutAnIdleSleep) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    CQDTaskBase* task = QDTaskCreate("brief", 60000, ethread_priority_normal);
    // A call that never comes due: it is released when the task is freed.
    std::promise<void> freed;
    CountedArg* arg = new CountedArg([&] { freed.set_value(); });
    CQDTaskBase::PushDelayTask(task, FnCall([](CRefCount*) { return 0; }, arg), 600000,
                               etask_mode_once);
    arg->Release();
    ASSERT_TRUE(task->Start());
    task->Release();  // most likely before the loop is up
    EXPECT_EQ(freed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

TEST(TaskConcurrent, StopFromAnotherThreadWaitsForTheRunningCall) {
  CQDTaskBase* task = QDTaskCreate("stopper", 50, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  CQDEvent entered;
  std::atomic<bool> finished{false};
  CQDTaskBase::PushTask(task, FnCall([&] {
                          entered.Post();
                          qd_msleep(200);
                          finished = true;
                        }));
  ASSERT_TRUE(entered.Wait(5000));
  EXPECT_TRUE(task->Stop());
  EXPECT_TRUE(finished.load());  // it ended normally, within the bound
  EXPECT_FALSE(task->IsStarted());
  EXPECT_FALSE(task->Stop());
  // Started again, the loop ends at once: the stop mark stays.
  EXPECT_TRUE(task->Start());
  EXPECT_TRUE(task->Stop());  // waits for that thread
  task->Release();
}

TEST(TaskConcurrent, PostsFromManyThreadsAllRunOnceInPerThreadOrder) {
  CQDTaskBase* task = QDTaskCreate("many", 50, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  const int kThreads = 4;
  const int kPerThread = 2000;
  std::vector<int> last(kThreads, -1);
  std::atomic<int> runs{0};
  std::atomic<bool> ordered{true};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        CQDTaskBase::PushTask(task, FnCall([&, t, i] {
                                if (last[t] != i - 1) ordered = false;
                                last[t] = i;
                                ++runs;
                              }));
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
  EXPECT_TRUE(ordered.load());
  task->Stop();
  task->Release();
  EXPECT_EQ(FnTarget::s_live.load(), 0);
}

TEST(TaskConcurrent, PostsThatFindTheLoopFallingAsleepAlwaysWakeIt) {
  // An idle sleep of a minute, and producers that pause between posts for
  // about as long as the loop spins before it sleeps: posts keep meeting the
  // loop on its way into the wait. A lost wake-up leaves a call waiting for
  // the minute, which the bounded waits below catch.
  CQDTaskBase* task = QDTaskCreate("wake", 60000, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(RunOn(task, [] {}));
  const int kThreads = 4;
  const int kPerThread = 150;
  std::vector<int> last(kThreads, -1);
  std::atomic<bool> ordered{true};
  std::atomic<int> late{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + t * 13) % 60));
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        CQDTaskBase::PushTask(task, FnCall([&, t, i, done] {
                                if (last[t] != i - 1) ordered = false;
                                last[t] = i;
                                done->set_value();
                              }));
        // Every few posts the producer waits for its call, so that the loop
        // runs dry and heads for its sleep again.
        if (i % 3 == 0 && ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
          ++late;
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(0, late.load());
  EXPECT_TRUE(ordered.load());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kPerThread - 1, last[t]);
  task->Stop();
  task->Release();
}

TEST(TaskConcurrent, PostsHandedOnFromThreadToThreadRunInThatOrder) {
  // Threads take turns: each posts one call, then lets the next thread
  // post. A call posted after another one (on any thread) runs after it,
  // however the posting threads share the task's queues.
  CQDTaskBase* task = QDTaskCreate("relay", 50, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  const int kThreads = 4;
  const int kPosts = 20000;
  std::atomic<int> turn{0};
  std::atomic<int> last{-1};
  std::atomic<bool> ordered{true};
  std::vector<std::thread> relay;
  for (int t = 0; t < kThreads; ++t) {
    relay.emplace_back([&, t] {
      for (int n = t; n < kPosts; n += kThreads) {
        for (unsigned spins = 0; turn.load() != n; ++spins)
          if (spins > 1000) std::this_thread::yield();
        CQDTaskBase::PushTask(task, FnCall([&, n] {
                                if (last.exchange(n) != n - 1) ordered = false;
                              }));
        turn.store(n + 1);
      }
    });
  }
  for (auto& r : relay) r.join();
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_TRUE(ordered.load());
  EXPECT_EQ(kPosts - 1, last.load());
  task->Stop();
  task->Release();
}

// The calling thread's cancellation state, unchanged.
int CancelState() {
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  pthread_setcancelstate(state, nullptr);
  return state;
}

// A call target and holder that checks the cancellation state of its calls
// (enabled) and of its destruction by the loop's release of its last
// reference (disabled: a destructor may reach a cancellation point).
class CancelProbe : public CRefCountSafe {
 public:
  explicit CancelProbe(std::atomic<int>* wrong) : m_wrong(wrong) {}
  ~CancelProbe() override {
    if (CancelState() != PTHREAD_CANCEL_DISABLE || !CQDTaskBase::GetCurrentTask()) ++*m_wrong;
    ++s_freed;
  }
  int Run(CRefCount*) {
    if (CancelState() != PTHREAD_CANCEL_ENABLE) ++*m_wrong;
    return 0;
  }
  static std::atomic<int> s_freed;

 private:
  std::atomic<int>* m_wrong;
};
std::atomic<int> CancelProbe::s_freed{0};

TEST(TaskConcurrent, CallsRunWithCancellationEnabledAndTheirReleasesWithItDisabled) {
  // A forced end must reach a stuck call and nothing else. Copies of one
  // call one behind the other, other calls between them, a cancel and a
  // delayed call, posted by the task thread and by another, on each kind of
  // task; the last reference of each target goes with its last call (the
  // calls wait behind a gate until the posting is done).
  struct Sub : CQDTaskBase {
    Sub() : CQDTaskBase("sub", 50, ethread_priority_normal) {}
    void OnStart() override { CQDTaskBase::OnStart(); }
  };
  struct Case {
    const char* name;
    std::function<CQDTaskBase*()> make;
  };
  const Case cases[] = {
      {"a task of QDTaskCreate", [] { return QDTaskCreate("plain", 50, ethread_priority_normal); }},
      {"an IO task", [] { return new CQDTaskIO("io", 50, ethread_priority_normal); }},
      {"a subclass", [] { return new Sub; }}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    CQDTaskBase* task = row.make();
    ASSERT_TRUE(task->Start());
    std::atomic<int> wrong{0};
    CancelProbe::s_freed = 0;
    auto post_rounds = [&] {
      for (int round = 0; round < 50; ++round) {
        CancelProbe* a = new CancelProbe(&wrong);
        CancelProbe* b = new CancelProbe(&wrong);
        CScopeCall ca = CScopeCall::Make<CancelProbe, CRefCount>(a, a, &CancelProbe::Run);
        CScopeCall cb = CScopeCall::Make<CancelProbe, CRefCount>(b, b, &CancelProbe::Run);
        a->Release();
        b->Release();
        for (int i = 0; i < 3; ++i) CQDTaskBase::PushTask(task, ca);
        CQDTaskBase::PushTask(task, cb);
        unsigned int doomed = CQDTaskBase::PushTask(task, ca);
        CQDTaskBase::PushTask(task, ca);
        CQDTaskBase::CancelTask(task, doomed);
        CQDTaskBase::PushDelayTask(task, ca, 0, etask_mode_once);
        for (int i = 0; i < 2; ++i) CQDTaskBase::PushTask(task, cb);
      }
    };
    CQDEvent gate;
    CQDTaskBase::PushTask(task, FnCall([&] { gate.Wait(10000); }));
    post_rounds();
    gate.Post();
    ASSERT_TRUE(RunOn(task, post_rounds));
    // The delayed calls run in due order, the immediate ones in id order:
    // after a delayed and then an immediate call posted last, all have run.
    std::promise<void> delayed_done;
    CQDTaskBase::PushDelayTask(task, FnCall([&] { delayed_done.set_value(); }), 0, etask_mode_once);
    ASSERT_EQ(delayed_done.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    ASSERT_TRUE(RunOn(task, [] {}));
    EXPECT_EQ(CancelProbe::s_freed.load(), 200);
    EXPECT_EQ(wrong.load(), 0);
    task->Stop();
    task->Release();
  }
}

// The forced end takes its full ten seconds. The stuck call holds its
// references, or (posted twice by the task thread) borrows those of the
// copy behind it, which still waits when the thread ends.
TEST(TaskForcedStopConcurrent, LoopStuckInACallIsEndedByForceAfterTenSeconds) {
  struct Case {
    const char* name;
    bool borrowed;
  };
  for (const Case& row : {Case{"a call with references of its own", false},
                          Case{"a copy that borrows the references of the one behind it", true}}) {
    SCOPED_TRACE(row.name);
    ResetLog();
    CQDTaskBase* task = QDTaskCreate("stuck", 50, ethread_priority_normal);
    ASSERT_TRUE(task->Start());
    // A plain method, so that the frames a forced end unwinds hold no
    // sanitizer-poisoned locals (a limit of the sanitizer, not of the task).
    struct Stuck : CRefCountSafe {
      CQDEvent entered;
      int Run(CRefCount*) {
        entered.Post();
        for (;;) qd_msleep(20);  // a cancellation point
        return 0;
      }
    };
    Stuck* stuck = new Stuck;
    CountedArg* arg = new CountedArg;
    CScopeCall call = CScopeCall::Make<Stuck, CRefCount>(stuck, stuck, &Stuck::Run, arg);
    if (row.borrowed) {
      ASSERT_TRUE(RunOn(task, [&] {
        CQDTaskBase::PushTask(task, call);
        CQDTaskBase::PushTask(task, call);
      }));
    } else {
      CQDTaskBase::PushTask(task, call);
    }
    call = CScopeCall();
    CQDEvent& entered = stuck->entered;
    arg->Release();
    ASSERT_TRUE(entered.Wait(5000));
    auto begin = Clock::now();
    EXPECT_TRUE(task->Stop());
    auto took = Clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_FALSE(task->IsStarted());
    // The unwound call released its references; the copy still waiting
    // holds those it lent, until the task goes.
    EXPECT_EQ(CountedArg::s_live.load(), row.borrowed ? 1 : 0);
    EXPECT_EQ(stuck->GetRefCount(), row.borrowed ? 2 : 1);
    task->Release();
    EXPECT_EQ(CountedArg::s_live.load(), 0);
    EXPECT_EQ(stuck->GetRefCount(), 1);
    stuck->Release();
  }
}

}  // namespace
