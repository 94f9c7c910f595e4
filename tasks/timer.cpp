// Timer owners: CQDTimer (one task) and CQDTimer_MultiThread (a task per
// SetTimer). The work is done by their CQDRealTimer.
#include "quendal/timer.h"

#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "Timer";

// Pairs with the releasing exchanges of m_pTask, since SetTimer may bind a task on one thread
// while another reads it.
CQDTaskBase* LoadTask(CQDTaskBase* const* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
}  // namespace

// ---- CQDTimer ----

CQDTimer::CQDTimer(unsigned char thread_safe, CQDTaskBase* task) : m_pTask(task) {
  if (m_pTask) m_pTask->AddRef();
  m_pReal = new CQDRealTimer(thread_safe != 0, this);
}

CQDTimer::~CQDTimer() {
  // The order matters: Kill cancels the entries, DetachOwner keeps later calls from reaching this
  // object (a thread-safe timer also waits for an OnTimer running on another thread), and only
  // then the reference goes. A queued call may keep the real timer alive longer.
  m_pReal->Kill(CQDRealTimer::kAllTimers);
  m_pReal->DetachOwner();
  m_pReal->Release();
  m_pReal = nullptr;
  CQDTaskBase* task = __atomic_exchange_n(&m_pTask, nullptr, __ATOMIC_ACQ_REL);
  if (task) task->Release();
}

void CQDTimer::SetTimer(unsigned int interval_ms, unsigned int id, unsigned char once) {
  CQDTaskBase* task = LoadTask(&m_pTask);
  if (!task) {
    CQDTaskBase* current = CQDTaskBase::GetCurrentTask();
    if (!current) {
      qdsyslog(1, kTag, __LINE__, "SetTimer Fail, Task = NULL");
      return;
    }
    // Counted before it is published, so that m_pTask never shows a task without its reference.
    current->AddRef();
    CQDTaskBase* expected = nullptr;
    if (__atomic_compare_exchange_n(&m_pTask, &expected, current, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      task = current;
    } else {
      current->Release();  // another thread bound a task first
      task = expected;
    }
  }
  m_pReal->Set(task, id, interval_ms, once);
}

void CQDTimer::KillTimer(unsigned int id) {
  if (LoadTask(&m_pTask)) m_pReal->Kill(id);
}

void CQDTimer::SetTimerTask(CQDTaskBase* task) {
  // Setting the same task again leaves its timers running; a different one, or null, kills them
  // all first.
  if (task == LoadTask(&m_pTask)) return;
  m_pReal->Kill(CQDRealTimer::kAllTimers);
  if (task) task->AddRef();
  CQDTaskBase* old = __atomic_exchange_n(&m_pTask, task, __ATOMIC_ACQ_REL);
  if (old) old->Release();
}

// ---- CQDTimer_MultiThread ----

CQDTimer_MultiThread::CQDTimer_MultiThread() {
  m_pReal = new CQDRealTimer(true, this);
}

CQDTimer_MultiThread::~CQDTimer_MultiThread() {
  m_pReal->Kill(CQDRealTimer::kAllTimers);
  m_pReal->DetachOwner();
  m_pReal->Release();
  m_pReal = nullptr;
}

void CQDTimer_MultiThread::SetTimer(CQDTaskBase* task, unsigned int interval_ms, unsigned int id,
                                    unsigned char once) {
  // No task is bound here: each entry keeps its own, and setting an id again replaces its entry
  // even when the task differs.
  m_pReal->Set(task, id, interval_ms, once);
}

void CQDTimer_MultiThread::KillTimer(unsigned int id) {
  m_pReal->Kill(id);
}

}  // namespace av
}  // namespace halvik
