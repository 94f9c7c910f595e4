// Posting from the task thread to its own task next to posts from other
// threads: one order by id for all, every call run exactly once, cancels
// that reach calls wherever they are queued, and ids across the 32-bit wrap.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tasks/task_context.h"
#include "tasks/task_fixtures.h"

using namespace qdtest;
using halvik::av::etask_mode_once;
using halvik::av::QDTaskCreate;

namespace halvik {
namespace av {
struct CQDTaskInspector {
  static CQDTaskContext* Context(CQDTaskBase* task) { return task->m_pContext; }
  // Lets the next ids start at `next`, as if every id before it had been
  // handed out; the pending ids stay as they are. Before the task starts,
  // or on its thread while no other thread posts.
  static void SkipIdsTo(CQDTaskBase* task, uint64_t next) {
    CQDTaskContext* c = task->m_pContext;
    uint64_t skipped = next - c->tickets.load();
    c->tickets.store(next);
    c->retired.store(c->retired.load() + skipped);
  }
};
}  // namespace av
}  // namespace halvik

namespace {

using halvik::av::CQDTaskInspector;

CScopeCall Note(Journal* j, const std::string& label) {
  return FnCall([j, label] { j->Add(label); });
}

// Spins (then yields) until turn reaches n.
void AwaitTurn(const std::atomic<int>& turn, int n) {
  for (unsigned spins = 0; turn.load() != n; ++spins)
    if (spins > 1000) std::this_thread::yield();
}

TEST(TaskPostConcurrent, PostsOfTheTaskThreadAndOfOtherThreadsRunInOneIdOrder) {
  // Three threads and the task thread itself take turns: each posts one
  // call, then lets the next one post. The task thread's turns are calls
  // that wait for their turn, post, and post themselves again for the next
  // turn, so that between its turns the loop takes in calls while the others
  // post. The calls must run in the order of the turns, with their ids
  // rising in that order.
  CQDTaskBase* task = QDTaskCreate("turns", 50, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  const int kThreads = 3;
  const int kMembers = kThreads + 1;  // the task thread is the last member
  const int kPosts = 20000;
  std::atomic<int> turn{0};
  std::atomic<int> last{-1};
  std::atomic<bool> ordered{true};
  std::vector<unsigned int> ids(kPosts, 0);
  auto post_turn = [&](int n) {
    ids[n] = CQDTaskBase::PushTask(task, FnCall([&, n] {
                                     if (last.exchange(n) != n - 1) ordered = false;
                                   }));
    turn.store(n + 1);
  };
  std::function<void(int)> own_turn = [&](int n) {
    AwaitTurn(turn, n);
    post_turn(n);
    if (n + kMembers < kPosts)
      CQDTaskBase::PushTask(task, FnCall([&, n] { own_turn(n + kMembers); }));
  };
  CQDTaskBase::PushTask(task, FnCall([&] { own_turn(kThreads); }));
  std::vector<std::thread> members;
  for (int t = 0; t < kThreads; ++t) {
    members.emplace_back([&, t] {
      for (int n = t; n < kPosts; n += kMembers) {
        AwaitTurn(turn, n);
        post_turn(n);
      }
    });
  }
  for (auto& m : members) m.join();
  AwaitTurn(turn, kPosts);
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_TRUE(ordered.load());
  EXPECT_EQ(kPosts - 1, last.load());
  for (int n = 1; n < kPosts; ++n) ASSERT_LT(ids[n - 1], ids[n]) << "turn " << n;
  task->Stop();
  task->Release();
  EXPECT_EQ(FnTarget::s_live.load(), 0);
}

TEST(TaskPostConcurrent, EveryCallRunsOnceAndCancelsOfTheTaskThreadAlwaysHit) {
  // Producers post from other threads; every call they post posts two calls
  // of its own from the task thread and cancels the second at once, which
  // therefore never runs. Each producer also cancels one of its own posts
  // right after posting it: that one runs once or not at all. Every other
  // call runs exactly once, and every argument is released.
  CQDTaskBase* task = QDTaskCreate("once", 50, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  const int kThreads = 4;
  const int kPerThread = 3000;
  const int kCalls = kThreads * kPerThread;
  struct Runs {
    std::atomic<int> parent{0}, child{0}, doomed{0}, maybe{0};
  };
  std::unique_ptr<Runs[]> runs(new Runs[kCalls]);
  auto counted = [](std::atomic<int>* n) {
    CountedArg* arg = new CountedArg;
    CScopeCall call = FnCall(
        [n](CRefCount*) {
          ++*n;
          return 0;
        },
        arg);
    arg->Release();
    return call;
  };
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Runs* r = &runs[t * kPerThread + i];
        CQDTaskBase::PushTask(task, FnCall([&, r] {
                                ++r->parent;
                                CQDTaskBase::PushTask(task, counted(&r->child));
                                unsigned int doomed =
                                    CQDTaskBase::PushTask(task, counted(&r->doomed));
                                EXPECT_TRUE(CQDTaskBase::CancelTask(task, doomed));
                              }));
        unsigned int maybe = CQDTaskBase::PushTask(task, counted(&r->maybe));
        EXPECT_TRUE(CQDTaskBase::CancelTask(task, maybe));
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(RunOn(task, [] {}));
  ASSERT_TRUE(RunOn(task, [] {}));  // the children of the last parents
  for (int k = 0; k < kCalls; ++k) {
    ASSERT_EQ(1, runs[k].parent.load()) << "call " << k;
    ASSERT_EQ(1, runs[k].child.load()) << "call " << k;
    ASSERT_EQ(0, runs[k].doomed.load()) << "call " << k;
    ASSERT_LE(runs[k].maybe.load(), 1) << "call " << k;
  }
  EXPECT_EQ(CountedArg::s_live.load(), 0);
  task->Stop();
  task->Release();
  EXPECT_EQ(FnTarget::s_live.load(), 0);
}

TEST(TaskPostConcurrent, CopiesOfOneCallKeepItsObjectsUntilTheLastCopyHasGone) {
  // One call posted again and again, by other threads and by the task
  // thread, with cancels among the posts: the copies that wait one behind
  // the other share references. Producers cancel every tenth of their own
  // posts right after it (the copy runs once or not at all); the task thread
  // cancels every fifth of its own (those never run). The holder and the
  // argument, whose other references go once the posting is done, are freed
  // on the task thread after the last copy has run.
  CQDTaskBase* task = QDTaskCreate("copies", 50, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  const int kThreads = 3;
  const int kPerThread = 20000;
  const int kOwn = 20000;
  std::atomic<int> runs{0};
  std::atomic<int> runs_when_freed{-1};
  std::atomic<bool> freed_on_task{false};
  CountedArg* arg = new CountedArg([&] {
    runs_when_freed = runs.load();
    freed_on_task = CQDTaskBase::GetCurrentTask() == task;
  });
  CScopeCall call = FnCall(
      [&](CRefCount*) {
        ++runs;
        return 0;
      },
      arg);
  arg->Release();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        unsigned int id = CQDTaskBase::PushTask(task, call);
        EXPECT_NE(id, 0u);
        if (i % 10 == 9) {
          EXPECT_TRUE(CQDTaskBase::CancelTask(task, id));
        }
      }
    });
  }
  ASSERT_TRUE(RunOn(task, [&] {
    for (int i = 0; i < kOwn; ++i) {
      unsigned int id = CQDTaskBase::PushTask(task, call);
      EXPECT_NE(id, 0u);
      if (i % 5 == 4) {
        EXPECT_TRUE(CQDTaskBase::CancelTask(task, id));
      }
    }
  }));
  for (auto& p : producers) p.join();
  call = CScopeCall();
  // Runs after every copy: it has the highest id.
  ASSERT_TRUE(RunOn(task, [] {}));
  const int own_runs = kOwn - kOwn / 5;
  const int sure_runs = kThreads * (kPerThread - kPerThread / 10);
  EXPECT_GE(runs.load(), own_runs + sure_runs);
  EXPECT_LE(runs.load(), own_runs + kThreads * kPerThread);
  EXPECT_EQ(runs_when_freed.load(), runs.load());
  EXPECT_TRUE(freed_on_task.load());
  EXPECT_EQ(CountedArg::s_live.load(), 0);
  task->Stop();
  task->Release();
  EXPECT_EQ(FnTarget::s_live.load(), 0);
}

// A holder whose AddRef posts to the task (the first time after Arm):
// AddRef is virtual, and a class's own may do anything.
class PostingHolder : public CRefCountSafe {
 public:
  PostingHolder(CQDTaskBase* task, Journal* journal) : m_task(task), m_journal(journal) {}
  void Arm() { m_posted = false; }
  int AddRef() const override {
    if (!m_posted.exchange(true)) CQDTaskBase::PushTask(m_task, Note(m_journal, "from AddRef"));
    return CRefCountSafe::AddRef();
  }
  int Run(CRefCount*) {
    m_journal->Add("call");
    return 0;
  }

 private:
  CQDTaskBase* m_task;
  Journal* m_journal;
  mutable std::atomic<bool> m_posted{true};
};

TEST(TaskPostConcurrent, HolderWhoseAddRefPostsToTheTaskDoesNotStallThePost) {
  // The copy that a post queues references the call's holder; a holder
  // whose AddRef posts to the same task must find no queue half changed and
  // no lock held, whether the post comes from another thread or from the
  // task thread. Its own post comes first.
  struct Case {
    const char* name;
    bool from_task_thread;
  };
  for (const Case& row : {Case{"another thread", false}, Case{"the task thread", true}}) {
    SCOPED_TRACE(row.name);
    Journal journal;
    CQDTaskBase* task = QDTaskCreate("addref", 50, ethread_priority_normal);
    ASSERT_TRUE(task->Start());
    PostingHolder* holder = new PostingHolder(task, &journal);
    CScopeCall call =
        CScopeCall::Make<PostingHolder, CRefCount>(holder, holder, &PostingHolder::Run);
    holder->Release();
    holder->Arm();  // the copy the post queues references it: that AddRef posts
    auto post = [&] {
      journal.Add("posting");
      CQDTaskBase::PushTask(task, call);
    };
    if (row.from_task_thread) {
      ASSERT_TRUE(RunOn(task, post));
    } else {
      post();
    }
    ASSERT_TRUE(RunOn(task, [] {}));
    EXPECT_EQ(journal.Items(), (std::vector<std::string>{"posting", "from AddRef", "call"}));
    call = CScopeCall();
    task->Stop();
    task->Release();
  }
}

TEST(TaskPostConcurrent, LoopFallsAsleepWhenAPostersHintComesAfterItsCall) {
  // A poster sets the hint that the shards hold calls after its push; the
  // loop may have taken and run its call by then. A late hint with nothing
  // queued must not keep the loop awake: it falls asleep. The hint is set
  // here by a call on the task thread, with no post after it.
  CQDTaskBase* task = QDTaskCreate("late", 60000, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  halvik::av::CQDTaskContext* c = CQDTaskInspector::Context(task);
  ASSERT_TRUE(RunOn(task, [c] { c->immediate_live.store(1); }));
  bool slept = false;
  for (int i = 0; i < 1000 && !slept; ++i) {
    slept = c->sleeping.load();
    if (!slept) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(slept);
  task->Stop();
  task->Release();
}

TEST(TaskPostConcurrent, IdsCancelsAndOrderAcrossTheWrap) {
  // Ids count up to 2^32 - 1, then start again from 1, skipping 0 and every
  // id still pending (here a far delayed call with id 1). Calls posted
  // before the wrap run before those posted after it, wherever they were
  // posted from, and cancels find both kinds.
  Journal journal;
  CQDTaskBase* task = QDTaskCreate("wrap", 60000, ethread_priority_normal);
  unsigned int timer =
      CQDTaskBase::PushDelayTask(task, Note(&journal, "timer"), 600000, etask_mode_once);
  EXPECT_EQ(timer, 1u);
  CQDTaskInspector::SkipIdsTo(task, 0xFFFFFFFCu);
  ASSERT_TRUE(task->Start());
  EXPECT_EQ(CQDTaskBase::PushTask(task, Note(&journal, "a")), 0xFFFFFFFCu);
  std::vector<unsigned int> own;
  std::promise<void> posted;
  unsigned int r =
      CQDTaskBase::PushTask(task, FnCall([&] {
                              journal.Add("r");
                              for (const char* label : {"b", "c", "e", "g"})
                                own.push_back(CQDTaskBase::PushTask(task, Note(&journal, label)));
                              CQDTaskBase::CancelTask(task, own[1]);  // before the wrap
                              CQDTaskBase::CancelTask(task, own[3]);  // after it
                              posted.set_value();
                            }));
  EXPECT_EQ(r, 0xFFFFFFFDu);
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(own, (std::vector<unsigned int>{0xFFFFFFFEu, 0xFFFFFFFFu, 2u, 3u}));
  EXPECT_EQ(CQDTaskBase::PushTask(task, Note(&journal, "h")), 4u);
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"a", "r", "b", "e", "h"}));
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, timer));
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(journal.Items().size(), 5u);
  task->Stop();
  task->Release();
  EXPECT_EQ(FnTarget::s_live.load(), 0);
}

TEST(TaskPostConcurrent, TaskThreadPostingToItselfGoesOnAcrossTheWrap) {
  // The loop took calls in once, long ago; since then only its own posts
  // have carried the ids up to the wrap. The ids after it go on from 1 at
  // once, and the calls run in posting order.
  Journal journal;
  CQDTaskBase* task = QDTaskCreate("selfwrap", 60000, ethread_priority_normal);
  ASSERT_TRUE(task->Start());
  ASSERT_TRUE(RunOn(task, [] {}));
  std::vector<unsigned int> ids;
  std::promise<void> posted;
  CQDTaskBase::PushTask(task, FnCall([&] {
                          CQDTaskInspector::SkipIdsTo(task, 0xFFFFFFFEu);
                          for (const char* label : {"w", "x", "y", "z"})
                            ids.push_back(CQDTaskBase::PushTask(task, Note(&journal, label)));
                          posted.set_value();
                        }));
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ids, (std::vector<unsigned int>{0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u}));
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"w", "x", "y", "z"}));
  task->Stop();
  task->Release();
  EXPECT_EQ(FnTarget::s_live.load(), 0);
}

}  // namespace
