// One side of the posting A/B comparison: built once per library revision,
// each copy linked with that revision's libquendal.so, and loaded by the
// driver, so that two revisions of the task thread run side by side in one
// process.
#include <quendal/quendal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

struct Side;

namespace {

using halvik::av::CQDTaskBase;
using halvik::av::CRefCount;
using halvik::av::CRefCountSafe;
using halvik::av::CScopeCall;

// The target of every posted call: counts the calls down.
class Tick : public CRefCountSafe {
 public:
  explicit Tick(Side* side) : m_side(side) {}
  int Run(CRefCount*);
  int Burst(CRefCount*);

 private:
  Side* m_side;
};

}  // namespace

struct Side {
  halvik::av::CQDTaskBase* task = nullptr;
  halvik::av::CScopeCall tick;
  halvik::av::CScopeCall burst;
  std::atomic<int> left{0};
  int burst_calls = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

namespace {

int Tick::Run(CRefCount*) {
  if (m_side->left.fetch_sub(1, std::memory_order_relaxed) == 1) {
    std::lock_guard<std::mutex> lock(m_side->mutex);
    m_side->done = true;
    m_side->cv.notify_all();
  }
  return 0;
}

int Tick::Burst(CRefCount*) {
  for (int i = 0; i < m_side->burst_calls; ++i) CQDTaskBase::PushTask(m_side->task, m_side->tick);
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Side* ab_open() {
  Side* s = new Side;
  s->task = halvik::av::QDTaskCreate("ab", 1000, ethread_priority_normal);
  s->task->Start();
  Tick* t = new Tick(s);
  s->tick = CScopeCall::Make<Tick, CRefCount>(t, t, &Tick::Run);
  s->burst = CScopeCall::Make<Tick, CRefCount>(t, t, &Tick::Burst);
  t->Release();
  return s;
}

// Expects total calls to run before the next ab_wait returns.
__attribute__((visibility("default"))) void ab_arm(Side* s, int total) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->done = false;
  s->left.store(total);
}

// Posts n calls from the calling thread.
__attribute__((visibility("default"))) void ab_post(Side* s, int n) {
  for (int i = 0; i < n; ++i) CQDTaskBase::PushTask(s->task, s->tick);
}

// Posts one call that posts n calls from the task's own thread.
__attribute__((visibility("default"))) void ab_post_self(Side* s, int n) {
  s->burst_calls = n;
  CQDTaskBase::PushTask(s->task, s->burst);
}

__attribute__((visibility("default"))) void ab_wait(Side* s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  s->cv.wait(lock, [s] { return s->done; });
}

__attribute__((visibility("default"))) void ab_close(Side* s) {
  s->task->Stop();
  s->task->Release();
  s->tick = CScopeCall();
  s->burst = CScopeCall();
  delete s;
}

}  // extern "C"
