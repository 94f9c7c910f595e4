// The pass of a task, driven by hand without a thread: order, ids, delays,
// cancellation, repeating calls, dead holders, destruction.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "quendal/clock.h"
#include "support/log_capture.h"
#include "tasks/task_fixtures.h"

using namespace qdtest;
using halvik::av::CScopeHolder;
using halvik::av::etask_mode_once;
using halvik::av::etask_mode_repeat;

namespace {

// A journal entry call.
CScopeCall Note(Journal* j, const std::string& label) {
  // The label is copied into the lambda but the journal is held by pointer, so the journal must
  // outlive each copy of the call.
  return FnCall([j, label] { j->Add(label); });
}

// Gives each test an unstarted task and an empty journal. Because no thread runs, a call runs only
// inside Pass(), which makes the order and number of passes exact.
class TaskPass : public ::testing::Test {
 protected:
  void SetUp() override { ResetLog(); }
  void TearDown() override {
    // This is the last reference, so it destroys the task with whatever is still queued. It has to
    // come before the two counts, which then show that no call, target or argument outlived the
    // task.
    task->Release();
    EXPECT_EQ(FnTarget::s_live.load(), 0);
    EXPECT_EQ(CountedArg::s_live.load(), 0);
  }
  ManualTask* task = new ManualTask;
  Journal journal;
};

TEST_F(TaskPass, ImmediateCallsRunInOrderOnePerPassWithIdsFromOne) {
  EXPECT_EQ(CQDTaskBase::PushTask(task, Note(&journal, "A")), 1u);
  EXPECT_EQ(CQDTaskBase::PushTask(task, Note(&journal, "B")), 2u);
  EXPECT_EQ(CQDTaskBase::PushTask(task, Note(&journal, "C")), 3u);
  EXPECT_TRUE(task->HasImmediateWork());
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(task->Pass());
  EXPECT_TRUE(task->Pass());
  // Three calls took three passes, so the fourth finds nothing to do and reports false.
  EXPECT_FALSE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_FALSE(task->HasImmediateWork());
  // Ids keep counting after the queue emptied.
  EXPECT_EQ(CQDTaskBase::PushDelayTask(task, Note(&journal, "D"), 100000, etask_mode_once), 4u);
}

TEST_F(TaskPass, DelayedCallsRunInDueOrderTiesInPostingOrder) {
  // INT64_MIN clamps to due time 0: an exact tie between the first two.
  CQDTaskBase::PushDelayTask(task, Note(&journal, "late"), -1000, etask_mode_once);
  // Both calls get the same due time, so only the order of posting can decide which one runs
  // first.
  CQDTaskBase::PushDelayTask(task, Note(&journal, "tie1"), LLONG_MIN, etask_mode_once);
  CQDTaskBase::PushDelayTask(task, Note(&journal, "tie2"), LLONG_MIN, etask_mode_once);
  // Posted after "late" but due 4 seconds earlier (-5000 ms against -1000 ms), so it has to
  // overtake it.
  CQDTaskBase::PushDelayTask(task, Note(&journal, "early"), -5000, etask_mode_once);
  CQDTaskBase::PushDelayTask(task, Note(&journal, "zero"), 0, etask_mode_once);
  CQDTaskBase::PushDelayTask(task, Note(&journal, "future"), 60000, etask_mode_once);
  // Overdue calls give a wait of 0, not a negative number.
  EXPECT_EQ(task->GetNextDueWaitUs(), 0);
  // A pass runs at most one due delayed call, so the five due ones need five passes; "future"
  // stays queued.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(task->Pass()) << "pass " << i;
  EXPECT_FALSE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"tie1", "tie2", "early", "late", "zero"}));
  int64_t wait = task->GetNextDueWaitUs();
  // Delays are given in milliseconds and the wait in microseconds: 60000 ms is 60000000 us. The
  // lower bound leaves a second for the test itself to run.
  EXPECT_GT(wait, 59000000);
  EXPECT_LE(wait, 60000000);
}

TEST_F(TaskPass, OnePassRunsOneImmediateAndOneDueDelayedCall) {
  CQDTaskBase::PushDelayTask(task, Note(&journal, "d1"), -10, etask_mode_once);
  CQDTaskBase::PushDelayTask(task, Note(&journal, "d2"), -10, etask_mode_once);
  CQDTaskBase::PushTask(task, Note(&journal, "i1"));
  CQDTaskBase::PushTask(task, Note(&journal, "i2"));
  EXPECT_TRUE(task->Pass());
  // Within a pass the immediate call goes first, even though both delayed calls were posted
  // earlier and are overdue.
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"i1", "d1"}));
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"i1", "d1", "i2", "d2"}));
}

TEST_F(TaskPass, RepeatingCallIsDueOneDelayAfterItsRunReturned) {
  // The next due time counts from the end of the run, so a call that takes
  // 30 ms of a 50 ms period is due a whole 50 ms after it returned.
  unsigned int id =
      CQDTaskBase::PushDelayTask(task, FnCall([] { qd_msleep(30); }), 50, etask_mode_repeat);
  ASSERT_NE(id, 0u);
  // The division drops the fraction of a millisecond, so one is added to wake after the due time:
  // a wait of 49900 us sleeps 49 + 1 = 50 ms.
  qd_msleep(static_cast<int>(task->GetNextDueWaitUs() / 1000) + 1);
  ASSERT_TRUE(task->Pass());
  // Counted from the start of the run, only about 50 - 30 = 20 ms would be left, so a wait above
  // 40 ms shows that counting began at the end.
  EXPECT_GT(task->GetNextDueWaitUs(), 40000);
  EXPECT_LE(task->GetNextDueWaitUs(), 50000);
  CQDTaskBase::CancelTask(task, id);
  // A cancel takes effect in a pass, so this one removes the repeating call.
  task->Pass();
}

TEST_F(TaskPass, CancelRemovesPendingCallsAndReleasesThemAtTheNextPass) {
  CountedArg* arg = new CountedArg;
  unsigned int imm = CQDTaskBase::PushTask(task, FnCall(
                                                     [this](CRefCount*) {
                                                       journal.Add("imm");
                                                       return 0;
                                                     },
                                                     arg));
  // From here the queued call holds the only reference to the argument, so the live count tells
  // whether that call still exists.
  arg->Release();
  unsigned int later = CQDTaskBase::PushTask(task, Note(&journal, "kept"));
  unsigned int del = CQDTaskBase::PushDelayTask(task, Note(&journal, "del"), -1, etask_mode_once);
  unsigned int rep =
      CQDTaskBase::PushDelayTask(task, Note(&journal, "rep"), 100000, etask_mode_repeat);
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, imm));
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, del));
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, rep));
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, 777));  // unknown ids are accepted
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, imm));  // twice too
  EXPECT_EQ(CountedArg::s_live.load(), 1);          // nothing removed before the pass
  // One pass applies all the cancels and still has its immediate run to spend, which goes to
  // "kept"; that is why it returns true.
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(CountedArg::s_live.load(), 0);
  EXPECT_FALSE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"kept"}));
  // -1 means that no delayed call is left, which differs from 0, where one is already due.
  EXPECT_EQ(task->GetNextDueWaitUs(), -1);
  // Cancelling what already ran changes nothing.
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, later));
  EXPECT_FALSE(task->Pass());
}

TEST_F(TaskPass, CancelReachesCallsTheLoopHasAlreadyTakenInButNotRun) {
  unsigned int ids[5];
  const char* labels[5] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) ids[i] = CQDTaskBase::PushTask(task, Note(&journal, labels[i]));
  EXPECT_TRUE(task->Pass());  // takes the queued calls in, runs "a"
  // One cancel hits the middle of the calls taken in and the other hits the last, so both
  // positions are covered.
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, ids[1]));
  EXPECT_TRUE(CQDTaskBase::CancelTask(task, ids[4]));
  // "f" is posted while "c" and "d" are still waiting in the loop, and has to run after them.
  EXPECT_TRUE(CQDTaskBase::PushTask(task, Note(&journal, "f")));
  while (task->Pass()) {
  }
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"a", "c", "d", "f"}));
}

TEST_F(TaskPass, IllegalArgumentsFailWithTheirLogLines) {
  EXPECT_EQ(CQDTaskBase::PushTask(nullptr, Note(&journal, "x")), 0u);
  EXPECT_TRUE(LogContains("push task illegal argument!", "task"));
  EXPECT_EQ(CQDTaskBase::PushDelayTask(nullptr, Note(&journal, "x"), 1, etask_mode_once), 0u);
  EXPECT_TRUE(LogContains("push delay illegal argument!", "task"));
  EXPECT_FALSE(CQDTaskBase::CancelTask(task, 0));
  EXPECT_FALSE(CQDTaskBase::CancelTask(nullptr, 5));
  // Id 0 and the null task each log the line once. Id 0 can't name a call, as it is also what a
  // failed post returns.
  EXPECT_EQ(LogCount("cancel task illegal argument!"), 2u);
  // Off a task thread the forms without a task have no task.
  ResetLog();
  // The forms without a task use the current task, and the test's own thread has none, so they
  // fail just as a null task does.
  EXPECT_EQ(CQDTaskBase::GetCurrentTask(), nullptr);
  EXPECT_EQ(CQDTaskBase::PushTask(Note(&journal, "x")), 0u);
  EXPECT_TRUE(LogContains("push task illegal argument!"));
  EXPECT_EQ(CQDTaskBase::PushDelayTask(Note(&journal, "x"), 5, etask_mode_once), 0u);
  EXPECT_FALSE(CQDTaskBase::CancelTask(1u));
  EXPECT_FALSE(task->Pass());
  EXPECT_TRUE(journal.Items().empty());
}

TEST_F(TaskPass, RepeatingCallThatCancelsItselfDoesNotRunAgain) {
  int runs = 0;
  unsigned int id = 0;
  // The lambda captures id by reference because the id is known only once the post returns. That
  // works here since nothing runs before the first Pass().
  id = CQDTaskBase::PushDelayTask(task, FnCall([&] {
                                    ++runs;
                                    if (runs == 2) CQDTaskBase::CancelTask(task, id);
                                  }),
                                  0, etask_mode_repeat);
  ASSERT_NE(id, 0u);
  // Delay 0 repeats on every pass.
  EXPECT_TRUE(task->Pass());
  // The second run cancels its own id while it is executing, so the call must not be queued again
  // afterwards.
  EXPECT_TRUE(task->Pass());
  EXPECT_FALSE(task->Pass());
  EXPECT_FALSE(task->Pass());
  EXPECT_EQ(runs, 2);
}

TEST_F(TaskPass, CallsOfADeadObjectAreSkippedOrRemoved) {
  FnTarget* once_target = nullptr;
  FnTarget* rep_target = nullptr;
  int ran = 0;
  CQDTaskBase::PushTask(task, FnCall([&](CRefCount*) { return ++ran; }, nullptr, &once_target));
  unsigned int rep = CQDTaskBase::PushDelayTask(
      task, FnCall([&](CRefCount*) { return ++ran; }, nullptr, &rep_target), 0, etask_mode_repeat);
  // The raw target pointers are still good here because the queued calls hold references to them.
  once_target->Invalidate();
  rep_target->Invalidate();
  // The pass returns true although neither function ran: dealing with a dead call counts as work.
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(ran, 0);
  // The log names the repeating call by id as it is removed. The count of 1 in the next check
  // covers both calls, so the once call added no line.
  EXPECT_EQ(LogCount("object is not valid anymore for task[" + std::to_string(rep) + "]"), 1u);
  EXPECT_EQ(LogCount("object is not valid anymore"), 1u);  // the once call is skipped silently
  EXPECT_FALSE(task->Pass());
  EXPECT_EQ(FnTarget::s_live.load(), 0);  // both calls gone, holders released
}

TEST_F(TaskPass, ScopeHolderClearedByItsObjectStopsQueuedCalls) {
  struct Object {
    explicit Object(Journal* j) : journal(j), holder(new CScopeHolder<Object>(this)) {}
    ~Object() {
      // Clear() must come before Release(): queued calls hold their own references, so the holder
      // can outlive the object and would otherwise still point to it.
      holder->Clear();
      holder->Release();
    }
    int Hit(CRefCount*) {
      journal->Add("hit");
      return 0;
    }
    Journal* journal;
    CScopeHolder<Object>* holder;
  };
  auto* obj = new Object(&journal);
  CQDTaskBase::PushTask(task, CScopeCall::Make<Object, CRefCount>(obj->holder, obj, &Object::Hit));
  CQDTaskBase::PushTask(task, CScopeCall::Make<Object, CRefCount>(obj->holder, obj, &Object::Hit));
  EXPECT_TRUE(task->Pass());
  // The second call is still queued and holds a raw pointer to obj. Only the cleared holder keeps
  // the next pass from calling Hit on freed memory.
  delete obj;
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"hit"}));
}

TEST_F(TaskPass, CallPostingToItsOwnTaskRunsTheNewCallInALaterPass) {
  CQDTaskBase::PushTask(task, FnCall([this] {
                          journal.Add("outer");
                          CQDTaskBase::PushTask(task, Note(&journal, "inner"));
                          CQDTaskBase::PushDelayTask(task, Note(&journal, "inner-delayed"), -1,
                                                     etask_mode_once);
                        }));
  EXPECT_TRUE(task->Pass());
  // The immediate run comes first in a pass, so the delayed call it posts, already due, still fits
  // into the same pass. "inner" waits because this pass has used its one immediate run.
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"outer", "inner-delayed"}));
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"outer", "inner-delayed", "inner"}));
}

TEST_F(TaskPass, StartAndStopRulesWithoutAThread) {
  EXPECT_FALSE(task->IsStarted());
  EXPECT_FALSE(task->Stop());
  EXPECT_TRUE(LogContains("has not started yet!", "task"));
  EXPECT_STREQ(task->GetName(), "manual");
  EXPECT_EQ(task->GetThreadId(), 0u);
  ManualTask* unnamed = new ManualTask(nullptr);
  // A null name is stored as an empty string, so GetName() can be used without a null check, while
  // the log shows a placeholder.
  EXPECT_STREQ(unnamed->GetName(), "");
  EXPECT_TRUE(LogContains("create[unname]"));
  unnamed->Release();
}

TEST(TaskDestroy, PendingCallsAreReleasedWithoutRunningAndLateRequestsRefused) {
  ResetLog();
  ManualTask* task = new ManualTask("doomed");
  int ran = 0;
  // These start at 1 so that the zeros checked at the end can only come from refused requests, not
  // from a destructor that did not run.
  unsigned int late_post = 1;
  unsigned char late_cancel = 1;
  unsigned char late_start = 1;
  // The argument of a pending call posts, cancels and starts from its
  // destructor, which runs while the task is being destroyed.
  CountedArg* arg = new CountedArg([&] {
    late_post = CQDTaskBase::PushTask(task, FnCall([&] { ++ran; }));
    late_cancel = CQDTaskBase::CancelTask(task, 1);
    late_start = task->Start();
  });
  CQDTaskBase::PushTask(task, FnCall([&](CRefCount*) { return ++ran; }, arg));
  arg->Release();
  CountedArg* arg2 = new CountedArg;
  // Two calls share arg2, so it dies only when both have been released.
  CQDTaskBase::PushDelayTask(task, FnCall([&](CRefCount*) { return ++ran; }, arg2), 1000,
                             etask_mode_once);
  CQDTaskBase::PushDelayTask(task, FnCall([&](CRefCount*) { return ++ran; }, arg2), 0,
                             etask_mode_repeat);
  arg2->Release();
  EXPECT_EQ(CountedArg::s_live.load(), 2);
  // One target for each queued call. The call posted from the destructor adds a fourth for a
  // moment, and it has to be gone as well after the task's release.
  EXPECT_EQ(FnTarget::s_live.load(), 3);
  task->Release();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(CountedArg::s_live.load(), 0);
  EXPECT_EQ(FnTarget::s_live.load(), 0);
  EXPECT_EQ(late_post, 0u);
  EXPECT_EQ(late_cancel, 0);
  EXPECT_EQ(late_start, 0);
  EXPECT_TRUE(LogContains("post refused!"));
  EXPECT_TRUE(LogContains("cancel refused!"));
  EXPECT_TRUE(LogContains("start refused!"));
  EXPECT_TRUE(LogContains("delete[doomed]"));
}

TEST(TaskDestroy, SubclassReleasesPendingCallsWhileItsMembersLive) {
  struct OwningTask : ManualTask {
    ~OwningTask() override {
      // Runs while the subclass's members still exist. Left to the base destructor, the release
      // would come after they were destroyed, and the argument's callback would read a dead
      // member.
      ReleasePendingCalls();
      alive = false;
    }
    bool alive = true;
  };
  OwningTask* task = new OwningTask;
  bool alive_at_release = false;
  CountedArg* arg = new CountedArg([&] { alive_at_release = task->alive; });
  CQDTaskBase::PushTask(task, FnCall([](CRefCount*) { return 0; }, arg));
  arg->Release();
  task->Release();
  EXPECT_TRUE(alive_at_release);
  EXPECT_EQ(CountedArg::s_live.load(), 0);
}

TEST(ScopeCall, CopiesAssignmentsAndArgumentsKeepCountsBalanced) {
  CountedArg* holder = new CountedArg;
  CountedArg* a1 = new CountedArg;
  CountedArg* a2 = new CountedArg;
  {
    CScopeCall call;
    EXPECT_EQ(call.m_pHolder, nullptr);
    EXPECT_EQ(call.m_pArg, nullptr);
    EXPECT_EQ(call(), 9);  // no holder: nothing to call
    call.setHolder(holder);
    call.setArg(a1);
    // One reference from creation and one held by the call.
    EXPECT_EQ(holder->GetRefCount(), 2);
    EXPECT_EQ(a1->GetRefCount(), 2);
    {
      CScopeCall copy(call);
      EXPECT_EQ(holder->GetRefCount(), 3);
      CScopeCall other;
      other.setArg(a2);
      other = copy;  // takes copy's, drops a2
      EXPECT_EQ(a2->GetRefCount(), 1);
      // The references are creation, call, copy and other, which makes 4.
      EXPECT_EQ(a1->GetRefCount(), 4);
      CScopeCall& same = other;
      other = same;  // self-assignment keeps everything
      EXPECT_EQ(a1->GetRefCount(), 4);
      // A move hands the reference over instead of adding one, so the count stays at 4 and the
      // source is left with a null argument.
      CScopeCall moved(std::move(other));
      EXPECT_EQ(a1->GetRefCount(), 4);
      EXPECT_EQ(other.m_pArg, nullptr);
    }
    // The end of the block destroyed copy, other and moved, but only two of them held a1: 4 - 2 =
    // 2.
    EXPECT_EQ(a1->GetRefCount(), 2);
    call.setArg(a1);  // the same argument again
    EXPECT_EQ(a1->GetRefCount(), 2);
    call.setArg(nullptr);
    EXPECT_EQ(a1->GetRefCount(), 1);
  }
  EXPECT_EQ(holder->GetRefCount(), 1);
  holder->Release();
  a1->Release();
  a2->Release();
  EXPECT_EQ(CountedArg::s_live.load(), 0);
}

TEST(ScopeCall, CallStoresResultAndReturnsNineForAnInvalidHolder) {
  struct Adder {
    int base;
    int Add(CountedArg*) { return base + 1; }
  } adder{41};
  CountedArg* holder = new CountedArg;
  int result = 0;
  // The holder only decides whether the call may run, while the method runs on adder, a plain
  // struct without a count: 41 + 1 = 42.
  CScopeCall call =
      CScopeCall::Make<Adder, CountedArg>(holder, &adder, &Adder::Add, nullptr, &result);
  EXPECT_EQ(call(), 42);
  EXPECT_EQ(result, 42);
  auto* scope = new CScopeHolder<Adder>(&adder);
  EXPECT_EQ(scope->SafeInstance(), nullptr);
  call.setHolder(scope);
  // Reset so that a stored 42 from the earlier call can't be mistaken for a new result.
  result = 0;
  EXPECT_EQ(call(), 42);
  scope->Clear();
  result = 0;
  // After Clear() the call returns 9 without reaching Add, and the result variable is left
  // untouched.
  EXPECT_EQ(call(), 9);
  EXPECT_EQ(result, 0);
  scope->Release();
  holder->Release();
}

TEST(RefCount, ReleaseDeletesAtZeroAndDefaultsAnswer) {
  struct Plain : CRefCount {
    explicit Plain(bool* gone) : m_gone(gone) {}
    // The flag lives outside the object, so it can still be read after the delete.
    ~Plain() override { *m_gone = true; }
    bool* m_gone;
  };
  bool gone = false;
  Plain* p = new Plain(&gone);
  // AddRef returns the new count, but Release returns 1 only when it deleted the object and 0
  // otherwise, not the count that is left.
  EXPECT_EQ(p->AddRef(), 2);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(p->SafeInstance(), p);
  EXPECT_EQ(p->IsValid(), 1);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_TRUE(gone);
  CountedArg* s = new CountedArg;
  EXPECT_EQ(s->AddRef(), 2);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(s->Release(), 1);
  EXPECT_EQ(CountedArg::s_live.load(), 0);
}

}  // namespace
