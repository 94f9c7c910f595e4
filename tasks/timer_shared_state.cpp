// The shared state of an owner's timers: entries, set, kill, fire.
#include <iterator>
#include <vector>

#include "quendal/log.h"
#include "quendal/thread.h"
#include "quendal/timer.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "Timer";

// The real timer whose OnTimer runs on this thread right now (for a handler
// that destroys its own owner: its detach must not wait for itself).
thread_local const CQDRealTimer* t_firing = nullptr;

// What a change of the entries leaves to release once the lock is gone.
struct Leftovers {
  std::vector<CQDTaskBase*> tasks;
  int holds = 0;
  void ReleaseAll(const CQDRealTimer* self) {
    for (CQDTaskBase* t : tasks) t->Release();
    for (int i = 0; i < holds; ++i) self->Release();
  }
};

class MaybeLock {
 public:
  explicit MaybeLock(std::mutex* m)
      : m_lock(m ? std::unique_lock<std::mutex>(*m) : std::unique_lock<std::mutex>()) {}
  std::unique_lock<std::mutex>& get() { return m_lock; }
  void unlock() {
    if (m_lock.owns_lock()) m_lock.unlock();
  }

 private:
  std::unique_lock<std::mutex> m_lock;
};
}  // namespace

CQDRealTimer::CQDRealTimer(bool thread_safe, CQDTimerBase* owner)
    : m_pLock(thread_safe ? new std::mutex : nullptr),
      m_pIdle(thread_safe ? new std::condition_variable : nullptr),
      m_pOwner(owner),
      m_nFiring(0) {}

CQDRealTimer::~CQDRealTimer() {
  // Every entry holds a reference, so none is left here.
  delete m_pIdle;
  delete m_pLock;
}

void CQDRealTimer::RemoveEntry(std::map<unsigned int, Entry>::iterator it, CQDTaskBase** task_out) {
  Entry& e = it->second;
  CQDTaskBase::CancelTask(e.task, e.taskid);
  *task_out = e.task;
  m_entries.erase(it);
}

void CQDRealTimer::Set(CQDTaskBase* t, unsigned int id, unsigned int interval_ms,
                       unsigned char once) {
  if (!t) return;
  if (!m_pLock) {
    unsigned int self = qdthread_selfid();
    unsigned int owner_thread = t->GetThreadId();
    if (self != owner_thread) {
      qdsyslog(1, kTag, __LINE__, "SetTimer fail, in other thread curthread[%u] != [%u]", self,
               owner_thread);
      return;
    }
  }
  Leftovers left;
  {
    MaybeLock lock(m_pLock);
    auto it = m_entries.find(id);
    if (it != m_entries.end()) {
      if (it->second.hold) ++left.holds;
      CQDTaskBase* old = nullptr;
      RemoveEntry(it, &old);
      left.tasks.push_back(old);
    }
    // The argument's one reference goes into the call and, moved, into the
    // queue: this thread never touches its plain count again.
    CScopeCall call;
    call.setHolder(SafeInstance());
    call.setMethod<CQDRealTimer, CQDRealTimerArg>(this, &CQDRealTimer::Fire);
    CQDRealTimerArg* arg = new CQDRealTimerArg(id);
    call.m_pArg = arg;
    unsigned int taskid =
        CQDTaskBase::PushDelayTask(t, std::move(call), static_cast<int64_t>(interval_ms),
                                   once ? etask_mode_once : etask_mode_repeat);
    if (taskid != 0) {
      t->AddRef();
      AddRef();
      m_entries[id] = Entry{
          t, taskid, once ? static_cast<unsigned char>(1) : static_cast<unsigned char>(0), 1, arg};
    }
  }
  left.ReleaseAll(this);
}

void CQDRealTimer::Kill(unsigned int id) {
  Leftovers left;
  {
    MaybeLock lock(m_pLock);
    // The entries to remove: all of them, or the one of id (if any).
    auto it = id == kAllTimers ? m_entries.begin() : m_entries.find(id);
    auto end = id == kAllTimers || it == m_entries.end() ? m_entries.end() : std::next(it);
    while (it != end) {
      auto next = std::next(it);
      if (it->second.hold) ++left.holds;
      CQDTaskBase* old = nullptr;
      RemoveEntry(it, &old);
      left.tasks.push_back(old);
      it = next;
    }
  }
  left.ReleaseAll(this);
}

void CQDRealTimer::DetachOwner() {
  MaybeLock lock(m_pLock);
  m_pOwner = nullptr;
  if (!m_pLock) return;
  int mine = t_firing == this ? 1 : 0;
  m_pIdle->wait(lock.get(), [this, mine] { return m_nFiring - mine <= 0; });
}

int CQDRealTimer::Fire(CQDRealTimerArg* arg) {
  unsigned int id = arg ? arg->m_dwId : 0;
  Leftovers left;
  CQDTimerBase* owner = nullptr;
  {
    MaybeLock lock(m_pLock);
    // A call of an earlier schedule of this id (killed or set again after
    // the pass took it) finds the entry of another call: no timer of its own.
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.arg != arg) {
      lock.unlock();
      qdsyslog(3, kTag, __LINE__, "Timer not Exist [%u]", id);
      return 1;
    }
    if (it->second.once) {
      // The call that runs now is its last one: nothing to cancel.
      if (it->second.hold) ++left.holds;
      left.tasks.push_back(it->second.task);
      m_entries.erase(it);
    }
    owner = m_pOwner;
    if (owner) ++m_nFiring;
  }
  if (owner) {
    const CQDRealTimer* outer = t_firing;
    t_firing = this;
    owner->OnTimer(id);
    t_firing = outer;
    MaybeLock lock(m_pLock);
    --m_nFiring;
    if (m_pIdle) m_pIdle->notify_all();
  }
  left.ReleaseAll(this);
  return 0;
}

}  // namespace av
}  // namespace halvik
