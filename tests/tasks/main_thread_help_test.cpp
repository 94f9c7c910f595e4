// The main-thread bridge and proxied calls.
#include "quendal/main_thread_help.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quendal/asyn_call.h"
#include "tasks/task_fixtures.h"

using namespace qdtest;
using halvik::av::CAsynCall;
using halvik::av::MainThreadHelp;
using halvik::av::qd_task_call_base;
using halvik::av::qd_task_call_method;

namespace {

// C posts a further call while the queue is being run; the same RunPendingCalls must run that one
// too, after the calls already queued.
TEST(MainThreadHelp, RunsCallsInPostingOrderIncludingThosePostedMeanwhile) {
  MainThreadHelp* help = MainThreadHelp::GetInstance();
  EXPECT_EQ(help, MainThreadHelp::GetInstance());
  Journal journal;
  for (const char* label : {"A", "B"})
    EXPECT_TRUE(help->PostCall(FnCall([&journal, label] { journal.Add(label); })));
  help->PostCall(FnCall([&] {
    journal.Add("C");
    help->PostCall(FnCall([&] { journal.Add("posted by C"); }));
  }));
  help->RunPendingCalls();
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"A", "B", "C", "posted by C"}));
  help->RunPendingCalls();  // nothing left
  EXPECT_EQ(journal.Items().size(), 4u);
  // The queue must also have destroyed each call's target, not just run it.
  EXPECT_EQ(FnTarget::s_live.load(), 0);
}

TEST(MainThreadHelpConcurrent, MainThreadIsTheFirstInitAndPostsComeFromAnyThread) {
  MainThreadHelp* help = MainThreadHelp::GetInstance();
  // Holds only while nothing in this process has called Init on the singleton, so tests that run
  // earlier must not do so.
  EXPECT_EQ(help->GetMainThreadId(), 0u);
  EXPECT_TRUE(help->Init());
  EXPECT_EQ(help->GetMainThreadId(), qdthread_selfid());
  std::atomic<int> ran{0};
  std::atomic<bool> on_main{true};
  unsigned int main_id = qdthread_selfid();
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&] {
      EXPECT_TRUE(help->Init());  // changes nothing
      for (int i = 0; i < 100; ++i)
        help->PostCall(FnCall([&] {
          if (qdthread_selfid() != main_id) on_main = false;
          ++ran;
        }));
    });
  }
  // Joining first guarantees that all 3 x 100 calls are queued before the single run below, which
  // must therefore count 300.
  for (auto& p : posters) p.join();
  EXPECT_EQ(help->GetMainThreadId(), main_id);
  help->RunPendingCalls();
  EXPECT_EQ(ran.load(), 300);
  EXPECT_TRUE(on_main.load());
}

class Viewer : public CAsynCall {
 public:
  explicit Viewer(Journal* j) : m_journal(j) {}
  // The unnamed Tracked argument is there to be counted: each queued record holds one, so s_live
  // shows how many records exist.
  void Show(int page, Tracked) { m_journal->Add("show " + std::to_string(page)); }
  unsigned int ShowLater(CQDTaskBase* task, int page) {
    return PostAsynCall(task, new ShowRecord("Show", this, page, Tracked()));
  }

 private:
  // Binds Show at compile time; the inherited constructor takes the name, the host and the
  // arguments that ShowLater passes.
  struct ShowRecord
      : qd_task_call_method<qd_task_call_base, decltype(&Viewer::Show), &Viewer::Show> {
    using qd_task_call_method::qd_task_call_method;
  };
  Journal* m_journal;
};

// Two calls are queued when the host dies. One Pass takes the first and frees its record without
// running Show, so the live count goes from 2 to 1; releasing the task frees the second and brings
// it to 0.
TEST(AsynCall, ProxiedCallRunsWhileTheHostLivesAndOnlyFreesItsRecordAfter) {
  ManualTask* task = new ManualTask;
  Journal journal;
  Viewer* viewer = new Viewer(&journal);
  EXPECT_EQ(viewer->GetProxy()->GetHost(), static_cast<void*>(viewer));
  EXPECT_NE(viewer->ShowLater(task, 1), 0u);
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"show 1"}));

  viewer->ShowLater(task, 2);
  viewer->ShowLater(task, 3);
  EXPECT_EQ(Tracked::s_live.load(), 2);
  delete viewer;  // the proxy lives on in the queued calls
  EXPECT_TRUE(task->Pass());
  EXPECT_EQ(Tracked::s_live.load(), 1);
  task->Release();  // the last queued call is released unrun
  EXPECT_EQ(Tracked::s_live.load(), 0);
  // Still only the call made while the viewer lived; pages 2 and 3 were never shown.
  EXPECT_EQ(journal.Items(), (std::vector<std::string>{"show 1"}));
}

}  // namespace
