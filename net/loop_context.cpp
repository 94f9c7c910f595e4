/*
 * Serves many one-shot timers from a single timerfd per event loop. LoopTimer::Start finds the
 * context of the calling thread's loop through a locked process-wide registry and puts the timer
 * into a map ordered by due time in microseconds. Rearm sets the timerfd for the front of that
 * map; when the loop reports it readable, TimerProc calls FireDue, which hands each due timer to
 * its sink and rearms for the rest. The lock covers only the registry, so timers and resolver rely
 * on staying on the loop's own thread until Forget drops the context.
 */
#include "net/loop_context.h"

#include <errno.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "core/monotonic_clock.h"
#include "net/dns_resolver.h"
#include "quendal/task_io.h"

namespace halvik {
namespace av {
namespace netinternal {

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<qdfe_eventloop_t*, LoopContext*> contexts;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives to the end of the process
  return *registry;
}

}  // namespace

LoopContext::LoopContext(qdfe_eventloop_t* loop)
    : m_pLoop(loop), m_hTimer(-1), m_uArmedUs(0), m_pResolver(nullptr), m_bResolverTried(false) {}

LoopContext::~LoopContext() {
  // The resolver goes first, while the timer map and the timerfd still work for whatever its
  // destruction stops.
  delete m_pResolver;
  m_pResolver = nullptr;
  // Timers still armed lose their pointer to this context, so a later Stop or destructor does not
  // reach freed memory.
  for (auto& t : m_timers) {
    t.second->m_bArmed = false;
    t.second->m_pContext = nullptr;
  }
  m_timers.clear();
  if (m_hTimer != -1) {
    // Unregister before closing, because the loop would otherwise keep a descriptor number the
    // system can hand out again.
    Watch(false);
    close(m_hTimer);
  }
}

bool LoopContext::Init() {
  m_hTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return m_hTimer != -1;
}

bool LoopContext::Watch(bool on) {
  bool added = qdfe_is_added(m_pLoop, m_hTimer) != 0;
  if (on && !added)
    return qdfe_add(m_pLoop, m_hTimer, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ, &TimerProc, this,
                    nullptr) == 0;
  if (!on && added) qdfe_unset(m_pLoop, m_hTimer, 255);
  return true;
}

LoopContext* LoopContext::Current() {
  qdfe_eventloop_t* loop = CQDTaskIO::GetFevent();
  if (!loop) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.contexts.find(loop);
  if (it != r.contexts.end()) return it->second;
  LoopContext* c = new (std::nothrow) LoopContext(loop);
  if (!c) return nullptr;
  // A context without a timerfd is not registered, so the next call tries again from the start.
  if (!c->Init()) {
    delete c;
    return nullptr;
  }
  r.contexts[loop] = c;
  return c;
}

void LoopContext::Forget(qdfe_eventloop_t* loop) {
  if (!loop) return;
  LoopContext* c = nullptr;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.contexts.find(loop);
    if (it == r.contexts.end()) return;
    c = it->second;
    r.contexts.erase(it);
  }
  // Deleted after the lock is released, so the resolver's teardown does not run under the registry
  // lock.
  delete c;
}

DnsResolver* LoopContext::Resolver() {
  if (!m_bResolverTried) {
    m_bResolverTried = true;
    m_pResolver = DnsResolver::Create(this);
  }
  return m_pResolver;
}

void LoopContext::Arm(LoopTimer* timer, uint64_t due_us) {
  // m_it is valid only while m_bArmed is true; restarting an armed timer replaces its entry
  // instead of adding a second one.
  if (timer->m_bArmed) m_timers.erase(timer->m_it);
  timer->m_it = m_timers.emplace(due_us, timer);
  timer->m_bArmed = true;
  Rearm();
}

void LoopContext::Disarm(LoopTimer* timer) {
  if (!timer->m_bArmed) return;
  m_timers.erase(timer->m_it);
  timer->m_bArmed = false;
  // The timerfd may stay set for an earlier time: it then finds nothing due.
  if (m_timers.empty()) Watch(false);
}

void LoopContext::Rearm() {
  if (m_hTimer == -1) return;
  // The timer handle is registered only while a timer is armed, so that an
  // idle task's loop holds nothing of it.
  if (m_timers.empty()) {
    Watch(false);
    return;
  }
  Watch(true);
  uint64_t due = m_timers.begin()->first;
  // An earlier setting is kept: set for 5000000 with the front now at 7000000, the timerfd wakes
  // early, FireDue finds nothing due and rearms for 7000000.
  if (m_uArmedUs != 0 && m_uArmedUs <= due) return;
  struct itimerspec its = {};
  // An all-zero it_value would disarm the timerfd, so a due time of 0 becomes 1.
  uint64_t at = due ? due : 1;
  its.it_value.tv_sec = static_cast<time_t>(at / 1000000);
  its.it_value.tv_nsec = static_cast<long>((at % 1000000) * 1000);
  if (timerfd_settime(m_hTimer, TFD_TIMER_ABSTIME, &its, nullptr) == 0) m_uArmedUs = at;
}

void LoopContext::FireDue() {
  uint64_t ticks;
  // The read clears the handle's readiness, without which the loop would keep reporting it.
  while (read(m_hTimer, &ticks, sizeof(ticks)) < 0 && errno == EINTR) {
  }
  m_uArmedUs = 0;
  uint64_t now = qd_monotonic_us();
  // One at a time from the front: a sink may stop or delete any timer.
  while (!m_timers.empty() && m_timers.begin()->first <= now) {
    LoopTimer* t = m_timers.begin()->second;
    m_timers.erase(m_timers.begin());
    // The timer is out of the map and marked idle before the sink runs, and is not touched
    // afterwards, since the sink may restart or delete it.
    t->m_bArmed = false;
    t->m_pSink->OnLoopTimer(t);
  }
  Rearm();
}

void LoopContext::TimerProc(qdfe_eventloop_t* loop, int fd, int events, void* data) {
  (void)loop;
  (void)fd;
  LoopContext* c = static_cast<LoopContext*>(data);
  // After an error the loop drops the registration; FireDue takes it again
  // while timers are armed.
  if (events & QDSOCKET_EVENT_EXCEPT) qdfe_set(c->m_pLoop, c->m_hTimer, QDSOCKET_EVENT_READ);
  c->FireDue();
}

LoopTimer::LoopTimer(LoopTimerSink* sink) : m_pSink(sink), m_pContext(nullptr), m_bArmed(false) {}

LoopTimer::~LoopTimer() {
  Stop();
}

bool LoopTimer::Start(unsigned int ms) {
  if (!m_pContext) m_pContext = LoopContext::Current();
  if (!m_pContext) return false;
  // Widened before multiplying: 5000000 ms is 5000000000 us, too large for 32 bits.
  m_pContext->Arm(this, qd_monotonic_us() + static_cast<uint64_t>(ms) * 1000u);
  return true;
}

void LoopTimer::Stop() {
  if (m_pContext) m_pContext->Disarm(this);
}

}  // namespace netinternal
}  // namespace av
}  // namespace halvik
