// A task thread running posted, delayed and repeating calls and a timer.
#include <quendal/quendal.h>
#include <stdio.h>

using namespace halvik::av;

namespace {

// Counts ticks of a repeating call and of a timer. Its calls hold its
// holder, not the object, so that calls still queued when it is deleted do
// nothing and keep nothing alive.
class Demo : public CQDTimer {
 public:
  explicit Demo(CQDTaskBase* task)
      : CQDTimer(0, task), m_pHolder(new CScopeHolder<Demo>(this)), m_done(true, false) {}
  ~Demo() override {
    m_pHolder->Clear();
    m_pHolder->Release();
  }
  CScopeCall Call(int (Demo::*method)(CRefCount*)) {
    return CScopeCall::Make<Demo, CRefCount>(m_pHolder, this, method);
  }

  int Hello(CRefCount*) {
    printf("posted call on thread %u\n", qdthread_selfid());
    return 0;
  }
  int Later(CRefCount*) {
    printf("delayed call after 50 ms\n");
    // Timers must be set on their task's thread: this call runs there.
    SetTimer(100, 1, 0);
    return 0;
  }
  int Repeat(CRefCount*) {
    printf("repeating call #%d\n", ++m_repeats);
    return 0;
  }
  void OnTimer(unsigned int id) override {
    printf("timer %u tick #%d\n", id, ++m_ticks);
    if (m_ticks == 3) {
      KillTimer(0xFFFFFFFF);
      m_done.Post();
    }
  }
  bool WaitDone() { return m_done.Wait(5000); }

 private:
  CScopeHolder<Demo>* m_pHolder;
  int m_repeats = 0;
  int m_ticks = 0;
  CQDEvent m_done;
};

}  // namespace

int main() {
  CQDTaskBase* task = QDTaskCreate("demo", 1000, ethread_priority_normal);
  if (!task || !task->Start()) return 1;
  Demo* demo = new Demo(task);

  CQDTaskBase::PushTask(task, demo->Call(&Demo::Hello));
  CQDTaskBase::PushDelayTask(task, demo->Call(&Demo::Later), 50, etask_mode_once);
  CQDTaskBase::PushDelayTask(task, demo->Call(&Demo::Repeat), 120, etask_mode_repeat);

  bool ok = demo->WaitDone();
  task->Stop();
  delete demo;      // on the owner's thread, now that the task has stopped
  task->Release();  // frees the task and the repeating call still queued
  printf("%s\n", ok ? "done" : "timed out");
  return ok ? 0 : 1;
}
