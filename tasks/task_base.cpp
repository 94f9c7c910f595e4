// The task thread: queues, ids, cancellation, the pass, the run loop, start,
// stop and destruction.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <typeinfo>

#include "core/monotonic_clock.h"
#include "core/sanitizer.h"
#include "core/thread_internal.h"
#include "quendal/clock.h"
#include "quendal/log.h"
#include "quendal/task.h"
#include "tasks/task_context.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "task";
const int kResultGone = 9;
// The id table holds at most this many entries, the reserved 0 included.
const size_t kMaxIds = 0x7FFFFFFF;
// How long an idle loop spins before it sleeps, in microseconds.
const uint64_t kSpinUs = 20;
// The task thread's own posts queue without the lock for this many tickets
// past the one that last made it publish the range of its intake.
const uint64_t kOwnStretch = uint64_t{1} << 16;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  sched_yield();
#endif
}

int SelfId() {
  return static_cast<int>(qdthread_selfid());
}

// now + delay, clamped to the tick range.
uint64_t DueAfter(uint64_t now, int64_t delay) {
  if (delay < 0) {
    uint64_t back = static_cast<uint64_t>(-(delay + 1)) + 1;
    return back >= now ? 0 : now - back;
  }
  uint64_t d = static_cast<uint64_t>(delay);
  return d > UINT64_MAX - now ? UINT64_MAX : now + d;
}

// Microseconds from now until the tick reaches due (0 when it has).
int64_t WaitUntilTickUs(uint64_t due) {
  if (due >= UINT64_MAX / 1000) return INT64_MAX;
  uint64_t due_us = due * 1000;
  uint64_t now_us = qd_monotonic_us();
  return due_us > now_us ? static_cast<int64_t>(due_us - now_us) : 0;
}

void UpdateEarliest(CQDTaskContext* c) {
  c->earliest_due.store(c->delayed.empty() ? UINT64_MAX : c->delayed.begin()->first);
}

// Runs a call with cancellation enabled: a thread ended by force while a
// call is stuck is unwound at the call's next wait or sleep, and never
// inside the loop's own code. The frame keeps no sanitizer-poisoned
// locals, so that such an unwinding passes it cleanly.
QD_NO_SANITIZE_ADDRESS int InvokeCall(const CScopeCall& call) {
  int old_state;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state);
  int r = call();
  pthread_setcancelstate(old_state, nullptr);
  return r;
}

// The same in a plain loop, whose cancellation the caller has enabled
// already (see CQDTaskContext::plain_passes).
QD_NO_SANITIZE_ADDRESS int InvokeEnabled(const CScopeCall& call) {
  return call();
}

// Cancellation off again after calls of a plain loop.
void CloseCancel(CQDTaskContext* c) {
  if (!c->cancel_open) return;
  c->cancel_open = false;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

// Runs an immediate call taken out of the intake. A call that borrowed its
// references gives none back, also when it is unwound. In a plain loop,
// cancellation is enabled for the call and stays so after a borrowed one,
// whose next pass releases nothing before the next call runs.
void RunImmediate(CQDTaskContext* c, CQDImmediateTask* task) {
  struct Borrowed {
    CQDImmediateTask* task;
    ~Borrowed() {
      if (task->borrowed) Disown(&task->call);
    }
  } borrowed{task};
  if (!c->plain_passes) {
    InvokeCall(task->call);
    return;
  }
  if (!c->cancel_open) {
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    c->cancel_open = true;
  }
  InvokeEnabled(task->call);
  if (!task->borrowed) CloseCancel(c);  // its references go next
}

// Every shard lock, in index order, for as long as it lives (the task lock
// is held already).
class AllShards {
 public:
  explicit AllShards(CQDTaskContext* c) : m_c(c) {
    for (CQDPostShard& s : c->shards) s.lock.lock();
  }
  ~AllShards() {
    for (size_t i = kShards; i-- > 0;) m_c->shards[i].lock.unlock();
  }
  AllShards(const AllShards&) = delete;
  AllShards& operator=(const AllShards&) = delete;

 private:
  CQDTaskContext* m_c;
};

// The calls queued in the shards (every shard lock held).
size_t ShardLive(const CQDTaskContext* c) {
  size_t n = 0;
  for (const CQDPostShard& s : c->shards) n += s.ring.live();
  return n;
}

// Per thread: the context of the task whose loop runs on it (its posts to
// that task queue without a lock), its posting shard plus one (0: none
// chosen yet), and the task, holder and argument of its last copy posted
// through a shard: a copy of the same call again may share the references
// of that one, should it still be the last in the shard (see
// CQDImmediateRing; these pointers are only compared, never followed).
// Plain data, so the thread-local needs no guard; one look-up per post
// finds it all.
struct ThreadPost {
  CQDTaskContext* loop;
  size_t shard_plus_one;
  const CQDTaskContext* shared_task;
  const CRefCount* shared_holder;
  const CRefCount* shared_arg;
};
thread_local ThreadPost t_post = {nullptr, 0, nullptr, nullptr, nullptr};

// The shard of the calling thread: threads take the shards in turn.
size_t MyShard(ThreadPost& me) {
  static std::atomic<size_t> next{0};
  if (me.shard_plus_one == 0)
    me.shard_plus_one = next.fetch_add(1, std::memory_order_relaxed) % kShards + 1;
  return me.shard_plus_one - 1;
}

// The next id, under the task lock and every shard lock: the next ticket
// below 2^32, then the id source, which skips pending ids.
uint32_t NextId(CQDTaskContext* c) {
  if (!c->id_source.Wrapped()) {
    uint64_t t = c->tickets.fetch_add(1, std::memory_order_relaxed);
    if (t <= UINT32_MAX) return static_cast<uint32_t>(t);
    c->id_source.StartWrapped();
  }
  // The shards' calls and the loop's intake (the span it published).
  CQDIdSpan spans[kShards + 1];
  size_t n = 0;
  for (const CQDPostShard& s : c->shards)
    if (s.ring.id_range(&spans[n].first, &spans[n].last)) ++n;
  if (c->batch_range) spans[n++] = CQDIdSpan{c->batch_first, c->batch_last};
  return c->id_source.Next(c->ids, spans, n);
}

// Whether ticket t would make the pending ids reach the limit, given a past
// value of `retired` (which only grows): refreshed from `retired` when the
// old value says so.
bool TooMany(const CQDTaskContext* c, uint64_t t, uint64_t* retired_seen) {
  if (t - *retired_seen < kMaxIds) return false;
  *retired_seen = c->retired.load(std::memory_order_relaxed);
  return t - *retired_seen >= kMaxIds;
}

// Whether a ring can take the call as it is: a copy that shares references
// only behind an entry with the same ones.
bool Fits(const CQDImmediateRing&, const CQDReferencedCall&) {
  return true;
}
bool Fits(const CQDImmediateRing&, const CScopeCall&) {
  return true;
}
bool Fits(const CQDImmediateRing& ring, const CQDSharedCall& shared) {
  return ring.can_share(shared.call);
}

enum class ShardPush {
  kPosted,
  kLocked,   // the post must go the locked way
  kUnshared  // a copy that was to share references found nothing to share
};

// Posts an immediate call through the calling thread's shard, taking only
// that shard's lock; the queued call is a copy of a call whose references
// are taken or shared, or takes over the references of a movable one.
// kLocked (the call untouched) when the post must go the locked way: the
// task is dying, the ids have reached 2^32, or the id table could be full.
template <class Call>
ShardPush PushToShard(CQDTaskContext* c, ThreadPost& me, Call&& call, unsigned int* id) {
  if (c->closed.load(std::memory_order_acquire)) return ShardPush::kLocked;
  CQDPostShard& s = c->shards[MyShard(me)];
  CQDQueueGuard lock(s.lock);
  // Seen here too: the destructor empties every shard under its lock after
  // setting the mark.
  if (c->closed.load(std::memory_order_relaxed)) return ShardPush::kLocked;
  if (!Fits(s.ring, call)) return ShardPush::kUnshared;
  uint64_t t = c->tickets.fetch_add(1, std::memory_order_relaxed);
  if (t > UINT32_MAX || TooMany(c, t, &s.retired_seen)) return ShardPush::kLocked;
  *id = static_cast<uint32_t>(t);
  s.ring.push(*id, std::forward<Call>(call));
  return ShardPush::kPosted;
}

// Publishes the intake's span anew, to cover ticket t of an own post too,
// and lets the next kOwnStretch tickets queue without the lock; false when
// the task is dying. The span starts at the oldest call queued, so that it
// stays no wider than the calls pending. After the wrap only t itself is
// covered (a ticket taken just before it): later own posts go the locked
// way.
bool CoverOwnTicket(CQDTaskContext* c, uint32_t t) {
  CQDQueueGuard lock(c->lock);
  if (c->dying) return false;
  // Every queued call was posted before t, hence has the lower id.
  uint32_t first = t;
  uint32_t newest = t;
  if (!c->intake.id_range(&first, &newest)) first = t;
  uint32_t last = t;
  if (!c->id_source.Wrapped()) {
    c->own_limit = std::min<uint64_t>(uint64_t{t} + kOwnStretch, UINT32_MAX);
    last = static_cast<uint32_t>(c->own_limit);
  }
  c->batch_range = true;
  c->batch_first = first;
  c->batch_last = last;
  return true;
}

// Posts an immediate call of the task thread to its own task, straight into
// the intake: no lock while the ticket lies within own_limit, and no
// wake-up (the loop is running: it is this thread). False (the call
// untouched) when the post must go the locked way.
template <class Call>
bool PushOwn(CQDTaskContext* c, Call&& call, unsigned int* id) {
  if (c->closed.load(std::memory_order_acquire)) return false;
  uint64_t t = c->tickets.fetch_add(1, std::memory_order_relaxed);
  if (t > UINT32_MAX) return false;
  // `retired` is this thread's own count: exact here.
  if (t - c->retired.load(std::memory_order_relaxed) >= kMaxIds) return false;
  if (t > c->own_limit && !CoverOwnTicket(c, static_cast<uint32_t>(t))) return false;
  *id = static_cast<uint32_t>(t);
  c->intake.push_own(*id, std::forward<Call>(call));
  ++c->own_since;
  c->intake_live.store(c->intake.live(), std::memory_order_relaxed);
  return true;
}

// How an immediate call was posted without the task lock.
enum class FastPost { kNo, kOwn, kShard };

// The post without the task lock: from the task thread to its own task, or
// through the calling thread's shard. kNo (the call untouched) when the
// post must go the locked way.
template <class Call>  // CQDReferencedCall or CScopeCall&&
FastPost PostFast(CQDTaskContext* c, Call&& call, unsigned int* id) {
  ThreadPost& me = t_post;
  if (me.loop == c)
    return PushOwn(c, std::forward<Call>(call), id) ? FastPost::kOwn : FastPost::kNo;
  return PushToShard(c, me, std::forward<Call>(call), id) == ShardPush::kPosted ? FastPost::kShard
                                                                                : FastPost::kNo;
}

// The same for a copy of a const call. A copy of the call posted last (by
// the task thread to its own queue, or by this thread through its shard)
// shares that one's references while it waits behind it; otherwise its
// references are taken first, before a ticket and before any lock, and
// given back when it goes the locked way after all.
FastPost PostFastCopy(CQDTaskContext* c, const CScopeCall& call, unsigned int* id) {
  ThreadPost& me = t_post;
  if (me.loop == c) {
    if (c->intake.own_can_share(call))
      return PushOwn(c, CQDSharedCall{call}, id) ? FastPost::kOwn : FastPost::kNo;
  } else if (me.shared_task == c && me.shared_holder == call.m_pHolder &&
             me.shared_arg == call.m_pArg) {
    switch (PushToShard(c, me, CQDSharedCall{call}, id)) {
      case ShardPush::kPosted:
        return FastPost::kShard;
      case ShardPush::kLocked:
        return FastPost::kNo;
      case ShardPush::kUnshared:
        break;  // taken by the loop meanwhile: a copy of its own
    }
  }
  CQDReferencedCall ref(call);
  FastPost how = PostFast(c, ref, id);
  if (how == FastPost::kNo) {
    ref.Unref();
  } else if (how == FastPost::kShard) {
    me.shared_task = c;
    me.shared_holder = call.m_pHolder;
    me.shared_arg = call.m_pArg;
  }
  return how;
}

// After a post that the loop may have to wake up for: true when it must.
// The hint that the shards hold calls is set outside the lock and only when
// it is clear (the loop reads its line all the time). The loop clears it
// under the lock when it takes the shards: a call pushed before that is in
// the loop's intake, and a poster that pushed after it sees it clear here.
//
// A poster that finds the hint set already need not look at in_wait: the
// poster that set it did, after its store, so the loop is woken or sees the
// hint before it sleeps; and the refill the hint brings about takes this
// call too (were the refill's clearing ordered before this call's push, this
// poster would have found the hint clear, or set again by a later poster,
// whose own hint brings about the next refill).
bool MustWake(CQDTaskContext* c, bool immediate) {
  if (immediate) {
    if (c->immediate_live.load(std::memory_order_relaxed) != 0) return false;
    c->immediate_live.store(1, std::memory_order_relaxed);
  }
  // The other half of the loop's handshake (see in_wait): the hint stored
  // above comes before this look at in_wait. The fence stands outside the
  // lock, so other posters do not wait for it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return c->in_wait.load(std::memory_order_relaxed);
}

// Counts ids that stopped being pending (the task thread only).
void Retire(CQDTaskContext* c) {
  c->retired.store(c->retired.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace

// ---- construction, reference counting ----

CQDTaskBase::CQDTaskBase(const char* name, int idle_sleep_ms, ethread_priority priority)
    : m_ePriority(priority),
      m_dwThreadId(0),
      m_pThread(nullptr),
      m_pContext(new CQDTaskContext),
      m_nIdleSleep(idle_sleep_ms),
      m_bStop(0),
      m_bRunning(0) {
  if (name) {
    m_pContext->name = name;
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], local_context[%p], create[%s], ThreadId[%d]",
             static_cast<void*>(this), static_cast<void*>(m_pContext), name, SelfId());
  } else {
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], local_context[%p], create[unname], ThreadId[%d]",
             static_cast<void*>(this), static_cast<void*>(m_pContext), SelfId());
  }
}

CQDTaskBase::~CQDTaskBase() {
  CQDTaskContext* c = m_pContext;
  if (GetRefCount() > 0)
    qdsyslog(1, kTag, __LINE__, "Do not delete directly, use AddRef and Release instead.");
  {
    CQDQueueGuard lock(c->lock);
    c->dying = true;
    c->closed.store(true, std::memory_order_release);
  }
  qdthread_t thread;
  {
    std::lock_guard<std::mutex> lock(c->start_lock);
    thread = m_pThread;
    m_pThread = nullptr;
  }
  if (thread) {
    if (qdthread_getspecific(QDTHREAD_KEY_RECORD) == static_cast<void*>(thread)) {
      // Destroyed on its own thread (the loop's reference was the last): the
      // thread frees its record when it ends. With the stop mark set another
      // thread is ending this one and frees the record itself.
      if (!qdthread_signaled2(thread)) qdthread_setautoclose(thread);
    } else {
      __atomic_store_n(&m_bStop, 1, __ATOMIC_RELEASE);
      CQDTaskBase::WakeUp();
      qdthread_terminate(thread, -1);
    }
  }
  qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], local_context[%p], delete[%s], ThreadId[%d]",
           static_cast<void*>(this), static_cast<void*>(c), c->name.c_str(), SelfId());
  DrainPending();
  m_pContext = nullptr;
  delete c;
}

void CQDTaskBase::ReleasePendingCalls() {
  {
    CQDQueueGuard lock(m_pContext->lock);
    m_pContext->dying = true;
    m_pContext->closed.store(true, std::memory_order_release);
  }
  DrainPending();
}

void CQDTaskBase::DrainPending() {
  CQDTaskContext* c = m_pContext;
  std::vector<CScopeCall> calls;
  CQDDelayedQueue delayed;
  {
    CQDQueueGuard lock(c->lock);
    AllShards all(c);
    c->intake.drain(&calls);
    c->batch_range = false;
    c->intake_live.store(0, std::memory_order_relaxed);
    for (CQDPostShard& shard : c->shards) shard.ring.drain(&calls);
    for (CQDImmediateRing& ring : c->spare) ring.drain(&calls);
    c->immediate_live.store(0);
    delayed.swap(c->delayed);
    c->ids.clear();
    c->cancels.clear();
    UpdateEarliest(c);
  }
  // Outside the lock: a released holder or argument may post or cancel
  // here again, which is refused now that the task is dying.
  calls.clear();
  delayed.clear();
  c->dead_calls.clear();
  c->dead_nodes.clear();
}

unsigned char CQDTaskBase::Release() const {
  CQDTaskContext* c = m_pContext;
  int left;
  {
    // Under the lock, so that the loop cannot end and free the task while
    // this release is still waking it.
    CQDQueueGuard lock(c->lock);
    left = __atomic_sub_fetch(&m_nRef, 1, __ATOMIC_ACQ_REL);
    if (left == 1 && __atomic_load_n(&m_bRunning, __ATOMIC_ACQUIRE))
      const_cast<CQDTaskBase*>(this)->WakeUp();
  }
  if (left == 0) {
    delete this;
    return 1;
  }
  return 0;
}

// ---- simple accessors ----

const char* CQDTaskBase::GetName() const {
  return m_pContext->name.c_str();
}

unsigned int CQDTaskBase::GetThreadId() const {
  return __atomic_load_n(&m_dwThreadId, __ATOMIC_ACQUIRE);
}

bool CQDTaskBase::IsStopRequested() const {
  return __atomic_load_n(&m_bStop, __ATOMIC_ACQUIRE) != 0;
}

unsigned char CQDTaskBase::IsStarted() {
  if (IsStopRequested()) return 0;
  std::lock_guard<std::mutex> lock(m_pContext->start_lock);
  return m_pThread != nullptr ? 1 : 0;
}

CQDTaskBase* CQDTaskBase::GetCurrentTask() {
  return static_cast<CQDTaskBase*>(qdthread_getspecific(QDTHREAD_KEY_TASK));
}

int64_t CQDTaskBase::GetNextDueWaitUs() const {
  uint64_t due;
  {
    CQDQueueGuard lock(m_pContext->lock);
    if (m_pContext->delayed.empty()) return -1;
    due = m_pContext->delayed.begin()->first;
  }
  return WaitUntilTickUs(due);
}

bool CQDTaskBase::HasImmediateWork() const {
  return m_pContext->immediate_live.load() > 0 || m_pContext->intake_live.load() > 0 ||
         m_pContext->has_cancels.load();
}

// ---- posting and cancelling ----

// The locked way, which every delayed call takes, and immediate ones that
// could not be posted without the task lock.
unsigned int CQDTaskBase::Push(CScopeCall&& call, bool delayed, int64_t delay_ms, etask_mode mode) {
  CQDTaskContext* c = m_pContext;
  unsigned int id = 0;
  CQDPendingTask task;   // a delayed call
  CQDImmediateTask imm;  // an immediate one
  if (delayed) {
    task.due = DueAfter(qd_gettickcount(), delay_ms);
    task.delay = delay_ms;
    task.mode = mode;
    task.call = std::move(call);
  } else {
    imm.call = std::move(call);
  }
  enum { kOk, kDying, kFull } outcome = kOk;
  {
    // Read before the lock: the loop writes it with every call it takes.
    const size_t in_intake = c->intake_live.load(std::memory_order_relaxed);
    CQDQueueGuard lock(c->lock);
    AllShards all(c);
    if (c->dying) {
      outcome = kDying;
    } else if (c->ids.size() + ShardLive(c) + in_intake + 1 >= kMaxIds) {
      outcome = kFull;
    } else {
      id = NextId(c);
      if (!delayed) {
        imm.id = id;
        c->shards[0].ring.push_sorted(std::move(imm));
      } else {
        task.id = id;
        uint64_t due = task.due;
        CQDDelayedQueue::iterator it = c->delayed.emplace(due, std::move(task));
        CQDIdEntry* e = c->ids.insert(id);
        e->place = CQDIdPlace::kDelayed;
        e->delayed = it;
        if (it == c->delayed.begin()) c->earliest_due.store(due);
      }
    }
  }
  // The call (when refused) is released here, outside the lock.
  if (outcome == kDying) {
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], is being destroyed, post refused!",
             static_cast<void*>(this));
    return 0;
  }
  if (outcome == kFull) {
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], not enough space to place more task!",
             static_cast<void*>(this));
    return 0;
  }
  if (MustWake(c, !delayed)) WakeUp();
  return id;
}

unsigned int CQDTaskBase::PushTask(CQDTaskBase* task, const CScopeCall& call) {
  if (!task) {
    qdsyslog(1, kTag, __LINE__, "push task illegal argument!");
    return 0;
  }
  unsigned int id = 0;
  FastPost how = PostFastCopy(task->m_pContext, call, &id);
  // An own post needs no wake-up: the loop is running, on this thread.
  if (how == FastPost::kShard && MustWake(task->m_pContext, true)) task->WakeUp();
  if (how != FastPost::kNo) return id;
  return task->Push(CScopeCall(call), false, 0, etask_mode_once);
}

unsigned int CQDTaskBase::PushTask(CQDTaskBase* task, CScopeCall&& call) {
  if (!task) {
    qdsyslog(1, kTag, __LINE__, "push task illegal argument!");
    return 0;
  }
  unsigned int id = 0;
  FastPost how = PostFast(task->m_pContext, std::move(call), &id);
  if (how == FastPost::kShard && MustWake(task->m_pContext, true)) task->WakeUp();
  if (how != FastPost::kNo) return id;
  // PostFast takes the call over only when it posts it.
  return task->Push(std::move(call), false, 0, etask_mode_once);  // NOLINT(bugprone-use-after-move)
}

unsigned int CQDTaskBase::PushDelayTask(CQDTaskBase* task, const CScopeCall& call, int64_t delay_ms,
                                        etask_mode mode) {
  if (!task) {
    qdsyslog(1, kTag, __LINE__, "push delay illegal argument!");
    return 0;
  }
  return task->Push(CScopeCall(call), true, delay_ms, mode);
}

unsigned int CQDTaskBase::PushDelayTask(CQDTaskBase* task, CScopeCall&& call, int64_t delay_ms,
                                        etask_mode mode) {
  if (!task) {
    qdsyslog(1, kTag, __LINE__, "push delay illegal argument!");
    return 0;
  }
  return task->Push(std::move(call), true, delay_ms, mode);
}

unsigned char CQDTaskBase::CancelTask(CQDTaskBase* task, unsigned int id) {
  if (!task || id == 0) {
    qdsyslog(1, kTag, __LINE__, "cancel task illegal argument!");
    return 0;
  }
  CQDTaskContext* c = task->m_pContext;
  bool refused;
  {
    CQDQueueGuard lock(c->lock);
    refused = c->dying;
    if (!refused) {
      c->cancels.push_back(id);
      c->has_cancels.store(true);
    }
  }
  if (refused) {
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], is being destroyed, cancel refused!",
             static_cast<void*>(task));
    return 0;
  }
  if (c->in_wait.load()) task->WakeUp();
  return 1;
}

unsigned int CQDTaskBase::PushTask(const CScopeCall& call) {
  return PushTask(GetCurrentTask(), call);
}

unsigned int CQDTaskBase::PushDelayTask(const CScopeCall& call, int64_t delay_ms, etask_mode mode) {
  return PushDelayTask(GetCurrentTask(), call, delay_ms, mode);
}

unsigned char CQDTaskBase::CancelTask(unsigned int id) {
  return CancelTask(GetCurrentTask(), id);
}

// ---- the pass ----

namespace {

// Makes the calls the loop may run next available in its intake. When no
// other thread has taken a ticket since the shards were last taken, none of
// them can hold a call below the current ticket, and the own posts simply
// become runnable. Otherwise each shard's ring is exchanged for an empty one
// under its lock, and the calls with ids below the ticket read at the start
// become runnable: every one of those is in its shard by now, so no call
// runs before another one with a lower id (a call posted after another one,
// on any thread, has the higher id). After the wrap, posts take the task
// lock and every shard lock in turn, and every call taken may run. The task
// lock is held throughout, so that an id chosen after the wrap sees these
// calls either in a shard or in the intake's range.
void Refill(CQDTaskContext* c) {
  const uint64_t now = c->tickets.load(std::memory_order_acquire);
  // At 2^32 and above the ids may have wrapped (without a ticket taken). A
  // set hint is cleared by taking the shards only: it may come from a
  // poster whose call the last exchange took already, and left set it would
  // keep the loop from ever sleeping.
  if (now == c->fill_below + c->own_since && now <= uint64_t{UINT32_MAX} + 1 &&
      c->immediate_live.load(std::memory_order_relaxed) == 0) {
    c->intake.set_bound(now);
    c->fill_below = now;
    c->own_since = 0;
    return;
  }
  CQDQueueGuard lock(c->lock);
  const bool wrapped = c->id_source.Wrapped();
  const uint64_t below = c->tickets.load(std::memory_order_acquire);
  // Cleared before any shard is taken: a call pushed into a shard after the
  // loop took it finds the hint clear and sets it again.
  c->immediate_live.store(0, std::memory_order_relaxed);
  for (size_t i = 0; i < kShards; ++i) {
    CQDPostShard& s = c->shards[i];
    {
      CQDQueueGuard shard(s.lock);
      if (s.ring.empty()) continue;
      s.ring.swap(c->spare[i]);
    }
    c->intake.absorb(i, c->spare[i]);
  }
  c->fill_below = below;
  c->own_since = 0;
  if (wrapped) {
    c->intake.set_all();
  } else {
    c->intake.set_bound(below);
  }
  // The intake's span, in the order just set.
  uint32_t first = 0;
  uint32_t last = 0;
  const bool any = c->intake.id_range(&first, &last);
  if (wrapped) {
    c->batch_range = any;
    c->batch_first = first;
    c->batch_last = last;
  } else {
    // Own posts to come take tickets from `below` on, up to own_limit.
    const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(below, UINT32_MAX));
    c->own_limit = std::min<uint64_t>(below + kOwnStretch, UINT32_MAX);
    c->batch_range = true;
    c->batch_first = any ? first : next;
    c->batch_last = static_cast<uint32_t>(c->own_limit);
  }
  c->intake_live.store(c->intake.live(), std::memory_order_relaxed);
}

// Pass step 1: carries out the requested cancels, in ascending id order.
// The cancelled calls are released after the lock is let go.
void RunCancels(CQDTaskContext* c) {
  {
    CQDQueueGuard lock(c->lock);
    std::sort(c->cancels.begin(), c->cancels.end());
    c->cancels.erase(std::unique(c->cancels.begin(), c->cancels.end()), c->cancels.end());
    for (uint32_t id : c->cancels) {
      if (CQDIdEntry* e = c->ids.find(id)) {
        if (e->place == CQDIdPlace::kDelayed)
          c->dead_nodes.push_back(c->delayed.extract(e->delayed));
        c->ids.erase(id);
        Retire(c);
        continue;
      }
      CScopeCall removed;
      if (c->intake.remove_id(id, &removed)) {
        c->dead_calls.push_back(std::move(removed));
        c->intake_live.store(c->intake.live(), std::memory_order_relaxed);
        Retire(c);
        continue;
      }
      for (CQDPostShard& shard : c->shards) {
        CQDQueueGuard g(shard.lock);
        if (shard.ring.remove_id(id, &removed)) {
          c->dead_calls.push_back(std::move(removed));
          Retire(c);
          break;
        }
      }
    }
    c->cancels.clear();
    c->has_cancels.store(false);
    UpdateEarliest(c);
  }
  c->dead_calls.clear();
  c->dead_nodes.clear();
}

// Pass step 2 (when MayHaveImmediate): takes the next immediate call from
// the intake (refilled when it holds none that may run). Gives a task with
// id 0 when there is none.
// Whether an immediate call may wait: in the intake, or in a shard (the hint).
bool MayHaveImmediate(const CQDTaskContext* c) {
  return !c->intake.empty() || c->immediate_live.load(std::memory_order_relaxed) != 0;
}

CQDImmediateTask TakeImmediate(CQDTaskContext* c) {
  if (!c->intake.ready()) Refill(c);
  // One object returned on every path: no copy of the call on the way out.
  CQDImmediateTask task = c->intake.pop();
  if (task.id != 0) {
    c->intake_live.store(c->intake.live(), std::memory_order_relaxed);
    Retire(c);
  }
  return task;
}

// Pass step 3: takes the earliest delayed call when it is due at now. A
// repeating call keeps its id, marked as running; a one-shot call's id is
// freed. Returns an empty node when nothing is due.
CQDDelayedQueue::node_type TakeDueDelayed(CQDTaskContext* c, uint64_t now) {
  CQDDelayedQueue::node_type node;
  CQDQueueGuard lock(c->lock);
  if (!c->delayed.empty() && now >= c->delayed.begin()->first) {
    node = c->delayed.extract(c->delayed.begin());
    if (node.mapped().mode == etask_mode_repeat) {
      c->ids.find(node.mapped().id)->place = CQDIdPlace::kRunning;
    } else {
      c->ids.erase(node.mapped().id);
      Retire(c);
    }
    UpdateEarliest(c);
  }
  return node;
}

// After a repeating call ran: due again one delay after its run returned, so
// it keeps its spacing from the end of one run to the start of the next; a
// call whose object is gone (result 9) is dropped with an error line. A call
// cancelled while it ran finds no id and is released with the node.
void RescheduleRepeat(CQDTaskBase* task_obj, CQDTaskContext* c, CQDDelayedQueue::node_type node,
                      int result) {
  CQDPendingTask& task = node.mapped();
  if (result == kResultGone) {
    qdsyslog(1, kTag, __LINE__,
             "CQDTaskBase[%p], object is not valid anymore for task[%d], just remove it! "
             "please call CancelTask "
             "when object destroyed....",
             static_cast<void*>(task_obj), static_cast<int>(task.id));
    CQDQueueGuard lock(c->lock);
    if (c->ids.find(task.id)) {
      c->ids.erase(task.id);
      Retire(c);
    }
    return;
  }
  uint64_t now = qd_gettickcount();
  uint64_t due = task.delay > 0 ? DueAfter(now, task.delay) : now;
  task.due = due;
  node.key() = due;
  CQDQueueGuard lock(c->lock);
  if (CQDIdEntry* e = c->ids.find(task.id)) {
    CQDDelayedQueue::iterator it = c->delayed.insert(std::move(node));
    e->place = CQDIdPlace::kDelayed;
    e->delayed = it;
    UpdateEarliest(c);
  }
}

}  // namespace

void CQDTaskBase::RefillBatch() {
  Refill(m_pContext);
}

// One pass: the cancels, at most one immediate call, at most one due delayed
// call. A finished call is released outside the lock.
unsigned char CQDTaskBase::Eachloop() {
  CQDTaskContext* c = m_pContext;
  // The clock is read once, and only when a delayed call is pending (or
  // was posted by this pass's immediate call).
  uint64_t now =
      c->earliest_due.load(std::memory_order_relaxed) == UINT64_MAX ? 0 : qd_gettickcount();
  bool ran = false;

  if (c->has_cancels.load(std::memory_order_relaxed)) {
    CloseCancel(c);
    RunCancels(c);
  }

  if (MayHaveImmediate(c)) {
    CQDImmediateTask task = TakeImmediate(c);
    if (task.id != 0) {
      ran = true;
      RunImmediate(c, &task);
    }
  }

  uint64_t earliest = c->earliest_due.load(std::memory_order_relaxed);
  if (now == 0 && earliest != UINT64_MAX) now = qd_gettickcount();
  if (now >= earliest) {
    CloseCancel(c);
    CQDDelayedQueue::node_type node = TakeDueDelayed(c, now);
    if (!node.empty()) {
      ran = true;
      int r = InvokeCall(node.mapped().call);
      if (node.mapped().mode == etask_mode_repeat) RescheduleRepeat(this, c, std::move(node), r);
    }
  }
  return ran ? 1 : 0;
}

// ---- waiting ----

uint64_t CQDTaskBase::PrepareWait() {
  CQDTaskContext* c = m_pContext;
  if (m_nIdleSleep <= 0) return 0;
  uint64_t wait = static_cast<uint64_t>(m_nIdleSleep) * 1000u;
  // Announce the wait first, then look: a post after this point sees
  // in_wait and wakes the loop.
  c->in_wait.store(true);
  if (c->immediate_live.load() > 0 || !c->intake.empty() || c->has_cancels.load()) {
    c->in_wait.store(false, std::memory_order_relaxed);
    return 0;
  }
  uint64_t due = c->earliest_due.load();
  if (due != UINT64_MAX) {
    int64_t due_wait = WaitUntilTickUs(due);
    if (due_wait <= 0) {
      c->in_wait.store(false, std::memory_order_relaxed);
      return 0;
    }
    wait = std::min(wait, static_cast<uint64_t>(due_wait));
  }
  return wait;
}

void CQDTaskBase::WaitForWork(uint64_t max_wait_us) {
  CQDTaskContext* c = m_pContext;
  // A short spin first: work that follows within a few microseconds (a
  // burst of posts from another thread) is picked up without a sleep and a
  // wake-up in the kernel.
  if (max_wait_us > 0 && !c->wake.load(std::memory_order_acquire)) {
    uint64_t spin_until = qd_monotonic_us() + std::min<uint64_t>(max_wait_us, kSpinUs);
    for (unsigned i = 0; !c->wake.load(std::memory_order_acquire); ++i) {
      if ((i & 63) == 63 && qd_monotonic_us() >= spin_until) break;
      CpuRelax();
    }
  }
  std::unique_lock<std::mutex> lock(c->wait_lock);
  if (max_wait_us > 0) {
    // Announce the sleep, then look at the flag: a WakeUp that sets it
    // after this look finds `sleeping` set and signals under wait_lock.
    c->sleeping.store(true);
    if (!c->wake.load()) {
      int old_state;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
      c->wait_cv.wait_until(
          lock, std::chrono::steady_clock::now() + std::chrono::microseconds(max_wait_us),
          [c] { return c->wake.load(std::memory_order_relaxed); });
      pthread_setcancelstate(old_state, nullptr);
    }
    c->sleeping.store(false, std::memory_order_relaxed);
  }
  // An exchange, so that the writes of a poster whose wake this consumes
  // are visible to the pass that follows.
  c->wake.exchange(false);
}

void CQDTaskBase::WakeUp() {
  CQDTaskContext* c = m_pContext;
  if (c->wake.exchange(true)) return;  // already woken, not yet waited
  // The loop spins or runs: it sees the flag before it sleeps.
  if (!c->sleeping.load()) return;
  // Passing through the lock orders this wake after the sleeper's last
  // look at the flag, so the signal cannot fall between its look and its
  // sleep.
  { std::lock_guard<std::mutex> lock(c->wait_lock); }
  c->wait_cv.notify_one();
}

// ---- the loop ----

void* CQDTaskBase::ThreadProc(void* arg) {
  // Start took a reference for this thread; it is dropped when the loop
  // ends, also when the thread is unwound by a forced end.
  struct ThreadRef {
    CQDTaskBase* task;
    ~ThreadRef() {
      task->Release();
      // The thread's name pointed into the task, which may be gone now.
      qdthread_setname(nullptr);
    }
  } ref{static_cast<CQDTaskBase*>(arg)};
  ref.task->Runloop();
  return nullptr;
}

void CQDTaskBase::Runloop() {
  CQDTaskContext* c = m_pContext;
  // Start stores the record under this lock before it lets go.
  { std::lock_guard<std::mutex> lock(c->start_lock); }
  // The loop's own code is never cancelled; calls are (see InvokeCall).
  int old_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  if (qdthread_setspecific_any(QDTHREAD_KEY_TASK, this) != 0 ||
      (!c->name.empty() && qdthread_setname(c->name.c_str()) != 0)) {
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], thread[%d] stop exceptly!",
             static_cast<void*>(this), SelfId());
    pthread_setcancelstate(old_state, nullptr);
    return;
  }
  __atomic_store_n(&m_dwThreadId, qdthread_selfid(), __ATOMIC_RELEASE);
  t_post.loop = c;
  qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], local_context[%p], Runloop[%s], ThreadId[%d]",
           static_cast<void*>(this), static_cast<void*>(c), c->name.c_str(), SelfId());
  OnStart();
  bool alone;
  {
    // Under the lock that Release decrements under: either a release sees
    // the loop running and wakes it, or the loop sees the count it left.
    CQDQueueGuard lock(c->lock);
    __atomic_store_n(&m_bRunning, 1, __ATOMIC_RELEASE);
    alone = GetRefCount() == 1;
  }
  if (alone) WakeUp();  // released before the loop was up: end at once
  // The passes of a task of these classes follow one another with no code
  // of a subclass between them (see CQDTaskContext::plain_passes).
  c->plain_passes = typeid(*this) == typeid(CQDTaskWin) || typeid(*this) == typeid(CQDTaskBase);
  // The thread's stop mark is read every few passes (it is a key-table
  // lookup) and before every wait; Stop also sets the task's own mark.
  unsigned passes = 0;
  while (!IsStopRequested() && ((++passes & 63) != 0 || !qdthread_signaled())) {
    if (Eachloop()) continue;
    CloseCancel(c);
    if (qdthread_signaled()) break;
    uint64_t wait = PrepareWait();
    if (wait > 0) {
      WaitForWork(wait);
      c->in_wait.store(false, std::memory_order_relaxed);
    } else if (m_nIdleSleep > 0) {
      continue;  // work arrived or a delayed call is due: no sleep
    } else {
      sched_yield();
    }
    if (GetRefCount() == 1 && !IsStopRequested()) {
      qdsyslog(1, kTag, __LINE__, "CQDTaskBase refcount == 1, exit runloop !!!");
      break;
    }
  }
  CloseCancel(c);
  c->plain_passes = false;
  OnStop();
  __atomic_store_n(&m_bRunning, 0, __ATOMIC_RELEASE);
  t_post.loop = nullptr;
  qdthread_setspecific_any(QDTHREAD_KEY_TASK, nullptr);
  pthread_setcancelstate(old_state, nullptr);
}

void CQDTaskBase::OnStart() {
  // The thread's name reached the system (and so debuggers) through
  // qdthread_setname when the loop began; nothing else to do here.
}

void CQDTaskBase::OnStop() {}

// ---- start and stop ----

unsigned char CQDTaskBase::Start() {
  CQDTaskContext* c = m_pContext;
  enum { kStarted, kAlready, kDying, kFailed } outcome;
  {
    std::lock_guard<std::mutex> start(c->start_lock);
    bool dying;
    {
      CQDQueueGuard lock(c->lock);
      dying = c->dying;
    }
    if (dying) {
      outcome = kDying;
    } else if (m_pThread) {
      outcome = kAlready;
    } else {
      AddRef();  // the thread's reference, dropped by ThreadProc
      m_pThread = qdthread_create(&CQDTaskBase::ThreadProc, this, m_ePriority);
      outcome = m_pThread ? kStarted : kFailed;
    }
  }
  switch (outcome) {
    case kStarted:
      return 1;
    case kAlready:
      qdsyslog(2, kTag, __LINE__, "CQDTaskBase[%p], call_ThreadId[%d], aready started!",
               static_cast<void*>(this), SelfId());
      return 0;
    case kDying:
      qdsyslog(1, kTag, __LINE__, "CQDTaskBase[%p], is being destroyed, start refused!",
               static_cast<void*>(this));
      return 0;
    case kFailed:
      Release();
      return 0;
  }
  return 0;
}

unsigned char CQDTaskBase::Stop() {
  CQDTaskContext* c = m_pContext;
  qdthread_t thread;
  bool self;
  {
    std::lock_guard<std::mutex> start(c->start_lock);
    thread = m_pThread;
    if (thread) {
      __atomic_store_n(&m_bStop, 1, __ATOMIC_RELEASE);
      self = GetCurrentTask() == this;
      if (!self) m_pThread = nullptr;  // this caller now releases the record
    }
  }
  if (!thread) {
    qdsyslog(2, kTag, __LINE__, "CQDTaskBase[%p], call_ThreadId[%d] has not started yet!",
             static_cast<void*>(this), SelfId());
    return 0;
  }
  if (self) {
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase::Stop self!");
    return 1;
  }
  AddRef();  // the loop may drop the last other reference while we wait
  WakeUp();
  if (qdthread_terminate(thread, -1) != 0)
    qdsyslog(1, kTag, __LINE__, "CQDTaskBase::Stop terminate thread failed!");
  Release();
  return 1;
}

// ---- the task with component runtime hooks ----

CQDTaskWin::CQDTaskWin(const char* name, int idle_sleep_ms, ethread_priority priority)
    : CQDTaskBase(name, idle_sleep_ms, priority) {}

CQDTaskWin::~CQDTaskWin() {}

void CQDTaskWin::OnStart() {
  CQDTaskBase::OnStart();
}

void CQDTaskWin::OnStop() {
  CQDTaskBase::OnStop();
}

CQDTaskBase* QDTaskCreate(const char* name, int idle_sleep_ms, ethread_priority priority) {
  // The task's own state is allocated by its constructor: out of memory
  // there is a null result too, not an exception.
  try {
    return new (std::nothrow) CQDTaskWin(name, idle_sleep_ms, priority);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace av
}  // namespace halvik
