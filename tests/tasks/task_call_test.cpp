// The cross-thread record pattern, shown with a small class whose methods
// any thread may call.
#include "quendal/task_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "quendal/event.h"
#include "support/log_capture.h"
#include "tasks/task_fixtures.h"

using namespace qdtest;
using halvik::av::CQDEvent;
using halvik::av::CScopeHolder;
using halvik::av::QDTaskCreate;

namespace {

// An object that lives on a task; Say and Keep may be called from any thread.
class CQDEcho : public CRefCountSafe {
 public:
  // The task reference taken here keeps m_pTask valid until the destructor gives it back.
  explicit CQDEcho(CQDTaskBase* task) : m_pTask(task), m_pHolder(new CScopeHolder<CQDEcho>(this)) {
    task->AddRef();
  }
  ~CQDEcho() override {
    // Cleared before the references are dropped, so that calls still queued no longer reach this
    // object.
    m_pHolder->Clear();
    m_pHolder->Release();
    m_pTask->Release();
  }

  void Say(const char* text, const char16_t* wide, int times, std::string tail);
  int Keep(const Tracked& value, CQDEvent* done);

  QD_TASK_CALLS(CQDEcho, m_pTask, m_pHolder)
  QD_TASK_CALL_RECORD(CQDEcho, Say)
  QD_TASK_CALL_RECORD(CQDEcho, Keep)

  Journal journal;
  std::atomic<unsigned int> last_thread{0};
  static std::atomic<int> s_kept;

 private:
  CQDTaskBase* m_pTask;
  CScopeHolder<CQDEcho>* m_pHolder;
};

void CQDEcho::Say(const char* text, const char16_t* wide, int times, std::string tail) {
  // On a foreign thread this queues a record with copies of the arguments and returns true, so the
  // body is skipped. The replay enters Say again on the task thread, where it returns false and
  // the body runs.
  if (QD_TASK_CALL_REPOST(CQDEcho, Say, text, wide, times, tail)) return;
  last_thread = qdthread_selfid();
  // Encodes every argument in one string: "hello", u"wide", 3 and "!" give "hello+4x3!".
  std::string line = text ? text : "(null)";
  line += wide ? "+" + std::to_string(std::char_traits<char16_t>::length(wide)) : "+null";
  line += "x" + std::to_string(times) + tail;
  journal.Add(line);
}

// Returns 0 when the call was only queued and 1 when the body ran. The event is passed as a
// pointer, so it must outlive the replay.
int CQDEcho::Keep(const Tracked&, CQDEvent* done) {
  if (QD_TASK_CALL_REPOST(CQDEcho, Keep, Tracked(), done)) return 0;
  ++s_kept;
  journal.Add("keep");
  // Posted last, so a waiter that wakes up finds the journal entry already there.
  if (done) done->Post();
  return 1;
}

std::atomic<int> CQDEcho::s_kept{0};

class TaskCallConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    task = QDTaskCreate("echo", 1000, ethread_priority_normal);
    ASSERT_TRUE(task->Start());
    echo = new CQDEcho(task);
  }
  // The object goes first, while its task still exists; the leak check comes last, once the task
  // has given up its queue.
  void TearDown() override {
    if (echo) echo->Release();
    task->Stop();
    task->Release();
    EXPECT_EQ(Tracked::s_live.load(), 0);
  }
  CQDTaskBase* task = nullptr;
  CQDEcho* echo = nullptr;
};

TEST_F(TaskCallConcurrent, ForeignCallRunsOnTheTaskWithOwnedCopiesOfItsArguments) {
  char buffer[16];
  std::strcpy(buffer, "hello");
  echo->Say(buffer, u"wide", 3, "!");
  std::strcpy(buffer, "XXXXX");  // the record kept its own copy
  echo->Say(nullptr, nullptr, 0, "");
  // An empty call queued behind the others: when it has run, both Say calls have run too.
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(echo->journal.Items(), (std::vector<std::string>{"hello+4x3!", "(null)+nullx0"}));
  EXPECT_EQ(echo->last_thread.load(), task->GetThreadId());
  // On the task thread the body runs directly, at once.
  ASSERT_TRUE(RunOn(task, [this] {
    echo->Say("direct", u"", 1, "");
    EXPECT_EQ(echo->journal.Items().back(), "direct+0x1");
  }));
}

TEST_F(TaskCallConcurrent, DoneEventLetsACallerWaitForTheReplay) {
  CQDEvent done;
  echo->Keep(Tracked(), &done);
  EXPECT_TRUE(done.Wait(5000));
  EXPECT_EQ(echo->journal.Items(), (std::vector<std::string>{"keep"}));
}

TEST_F(TaskCallConcurrent, CallsQueuedForADeadObjectDropTheirRecords) {
  // Hold the loop in a call while the object dies with calls queued behind.
  CQDEvent entered;
  // go_on holds the task's loop, and waiting for entered makes sure the loop is held before the
  // two Keep calls are queued.
  CQDEvent go_on;
  CQDTaskBase::PushTask(task, FnCall([&] {
                          entered.Post();
                          go_on.Wait(10000);
                        }));
  ASSERT_TRUE(entered.Wait(5000));
  int kept_before = CQDEcho::s_kept.load();
  echo->Keep(Tracked(), nullptr);
  echo->Keep(Tracked(), nullptr);
  EXPECT_EQ(Tracked::s_live.load(), 2);  // the records' copies
  echo->Release();
  // Keeps TearDown from releasing the object a second time.
  echo = nullptr;
  go_on.Post();
  ASSERT_TRUE(RunOn(task, [] {}));
  EXPECT_EQ(Tracked::s_live.load(), 0);
  // The counter is static because the object's own journal is gone by now.
  EXPECT_EQ(CQDEcho::s_kept.load(), kept_before);
}

}  // namespace
