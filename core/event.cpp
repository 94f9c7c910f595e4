// Events on a mutex and a condition variable that waits on CLOCK_MONOTONIC.
#include "quendal/event.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <new>

#include "core/sanitizer.h"
#include "quendal/log.h"

// Implements events that threads wait on until another thread signals them, with a C interface and
// the CQDEvent wrapper on top. The state is one flag under a mutex: signalling sets it and wakes
// waiters, and a successful wait or poll clears it again unless the event is manual-reset. Timed
// waits turn their length into an absolute monotonic deadline, so the condition variable must be
// created on that same clock. An event may be destroyed only once no thread uses it.
struct qdevent_rec {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manual_reset;
  bool signaled;  // guarded by mutex
};

namespace {
const char kTag[] = "event";
const uint32_t kInfinite = 0xFFFFFFFFu;

void UnlockMutex(void* m) {
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m));
}

// Consumes the signal of an auto-reset event; the caller holds the mutex.
void Consume(qdevent_t h) {
  if (!h->manual_reset) h->signaled = false;
}

QD_NO_SANITIZE_ADDRESS timespec DeadlineAfter(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Keeps tv_nsec below one second, as timedwait requires: 1500 ms after 10 s 700000000 ns gives
  // 11 s 1200000000 ns, carried to 12 s 200000000 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Waits until signaled or until the deadline (null: no limit). Returns 0 or
// QDEVENT_TIMEOUT. A cancellation point: the mutex is released on cancel,
// and the frame keeps no sanitizer-poisoned locals.
QD_NO_SANITIZE_ADDRESS int WaitUntil(qdevent_t h, const timespec* deadline) {
  int result = 0;
  pthread_mutex_lock(&h->mutex);
  pthread_cleanup_push(UnlockMutex, &h->mutex);
  // Tested in a loop because a wait can wake without a signal, or after another thread has already
  // consumed it.
  while (!h->signaled) {
    if (!deadline) {
      pthread_cond_wait(&h->cond, &h->mutex);
    } else if (pthread_cond_timedwait(&h->cond, &h->mutex, deadline) == ETIMEDOUT) {
      // The flag may have been set while this thread was getting the mutex back after the timeout.
      // That counts as success.
      if (!h->signaled) result = QDEVENT_TIMEOUT;
      break;
    }
  }
  if (result == 0) Consume(h);
  // Runs UnlockMutex, so this is also the unlock of the normal path. The return has to stay after
  // it, since leaving between push and pop is undefined.
  pthread_cleanup_pop(1);
  return result;
}
}  // namespace

qdevent_t qdevent_create(int manual_reset, int initial_state) {
  qdevent_rec* h = new (std::nothrow) qdevent_rec;
  if (!h) return nullptr;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock in DeadlineAfter. It also keeps timeouts unaffected by changes to the
  // system time.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&h->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    delete h;
    return nullptr;
  }
  if (pthread_mutex_init(&h->mutex, nullptr) != 0) {
    pthread_cond_destroy(&h->cond);
    delete h;
    return nullptr;
  }
  // Only the low byte of each argument counts: 1 gives true, 256 gives false.
  h->manual_reset = static_cast<unsigned char>(manual_reset) != 0;
  h->signaled = static_cast<unsigned char>(initial_state) != 0;
  return h;
}

int qdevent_destory(qdevent_t h) {
  if (!h) {
    qdsyslog(1, kTag, __LINE__, "destroy illegal argument!");
    return EBADF;
  }
  pthread_cond_destroy(&h->cond);
  pthread_mutex_destroy(&h->mutex);
  delete h;
  return 0;
}

int qdevent_signal(qdevent_t h) {
  if (!h) {
    qdsyslog(1, kTag, __LINE__, "signal illegal argument!");
    return EBADF;
  }
  pthread_mutex_lock(&h->mutex);
  // The flag remains set when nobody is waiting, so a later wait returns at once. Signals are not
  // counted: two before a wait act as one.
  h->signaled = true;
  // A manual-reset event releases every waiter; an auto-reset one only the
  // waiter that consumes it.
  if (h->manual_reset)
    pthread_cond_broadcast(&h->cond);
  else
    pthread_cond_signal(&h->cond);
  pthread_mutex_unlock(&h->mutex);
  return 0;
}

int qdevent_reset(qdevent_t h) {
  if (!h) {
    qdsyslog(1, kTag, __LINE__, "reset illegal argument!");
    return EBADF;
  }
  pthread_mutex_lock(&h->mutex);
  h->signaled = false;
  pthread_mutex_unlock(&h->mutex);
  return 0;
}

unsigned char qdevent_issignaled(qdevent_t h) {
  if (!h) return 0;
  pthread_mutex_lock(&h->mutex);
  bool signaled = h->signaled;
  // A successful poll takes the signal of an auto-reset event, so a second call returns 0 until
  // the next signal.
  if (signaled) Consume(h);
  pthread_mutex_unlock(&h->mutex);
  return signaled ? 1 : 0;
}

int qdevent_wait(qdevent_t h) {
  if (!h) {
    errno = EBADF;
    return EBADF;
  }
  return WaitUntil(h, nullptr);
}

QD_NO_SANITIZE_ADDRESS int qdevent_timedwait(qdevent_t h, long long ms) {
  if (!h) {
    errno = EBADF;
    return EBADF;
  }
  // Only the low 32 bits count: -1 becomes 0xFFFFFFFF and waits without limit, while 4294967296
  // becomes 0 and just polls.
  uint32_t wait_ms = static_cast<uint32_t>(ms);
  if (wait_ms == kInfinite) return WaitUntil(h, nullptr);
  if (wait_ms == 0) return qdevent_issignaled(h) ? 0 : QDEVENT_TIMEOUT;
  // Computed once, so early wakeups do not lengthen the total wait.
  timespec deadline = DeadlineAfter(wait_ms);
  return WaitUntil(h, &deadline);
}

namespace halvik {
namespace av {

// Creation can fail and leave the handle null. Wait and IsSignaled then return false, while Post
// and Reset only log.
CQDEvent::CQDEvent(bool manual_reset, bool initial_state)
    : m_hEvent(qdevent_create(manual_reset ? 1 : 0, initial_state ? 1 : 0)) {}

CQDEvent::~CQDEvent() {
  if (m_hEvent) {
    qdevent_destory(m_hEvent);
    m_hEvent = nullptr;
  }
}

bool CQDEvent::Wait(long long ms) const {
  return qdevent_timedwait(m_hEvent, ms) == 0;
}

void CQDEvent::Post() const {
  qdevent_signal(m_hEvent);
}

void CQDEvent::Reset() {
  qdevent_reset(m_hEvent);
}

bool CQDEvent::IsSignaled() const {
  return qdevent_issignaled(m_hEvent) != 0;
}

}  // namespace av
}  // namespace halvik
