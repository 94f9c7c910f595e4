// Events: manual-reset (stays signaled until reset) or auto-reset (a
// successful wait consumes the signal), with timed waits on the monotonic
// clock. Plain functions over an opaque handle and the wrapper CQDEvent.
//
// All functions may be called from any thread. Waits are cancellation points
// for a thread that qdthread_terminate ends by force. Failures are logged at
// error level with the module tag "event".
#ifndef QUENDAL_EVENT_H
#define QUENDAL_EVENT_H

#include "quendal/export.h"

// Opaque event handle; null is no event.
typedef struct qdevent_rec* qdevent_t;

// qdevent_timedwait returns this when the time ran out.
#define QDEVENT_TIMEOUT 110

QD_BEGIN_EXTERN_C

// Creates an event. Only the low byte of each argument counts (nonzero:
// true). Returns the handle, or null when memory runs out. Release it with
// qdevent_destory.
QD_EXPORT qdevent_t qdevent_create(int manual_reset, int initial_state);

// Closes the event; no thread may still wait on it. Returns 0; a null handle
// logs "destroy illegal argument!" and returns 9 (errno untouched).
QD_EXPORT int qdevent_destory(qdevent_t h);

// Signals the event: wakes every waiter of a manual-reset event, one waiter
// of an auto-reset event (or the next one to come). 0; a null handle logs
// "signal illegal argument!" and returns 9.
QD_EXPORT int qdevent_signal(qdevent_t h);

// Clears the signal. 0; a null handle logs "reset illegal argument!", 9.
QD_EXPORT int qdevent_reset(qdevent_t h);

// 1 when a zero-time wait succeeds, else 0 (also for a null handle). On a
// signaled auto-reset event this consumes the signal.
QD_EXPORT unsigned char qdevent_issignaled(qdevent_t h);

// Waits without limit until the event is signaled; 0. A null handle sets
// errno 9 and returns 9.
QD_EXPORT int qdevent_wait(qdevent_t h);

// Waits up to ms milliseconds. Only the low 32 bits of ms count, and
// 0xFFFFFFFF (so -1) waits without limit. 0 when the event was signaled,
// QDEVENT_TIMEOUT when the time ran out; a null handle sets errno 9 and
// returns 9.
QD_EXPORT int qdevent_timedwait(qdevent_t h, long long ms);

QD_END_EXTERN_C

#ifdef __cplusplus
namespace halvik {
namespace av {

// Owns one event. Cannot be copied (the event would be closed twice).
class QD_EXPORT CQDEvent {
 public:
  // Default: auto-reset, not signaled. m_hEvent is null when creation failed.
  explicit CQDEvent(bool manual_reset = false, bool initial_state = false);
  virtual ~CQDEvent();
  CQDEvent(const CQDEvent&) = delete;
  CQDEvent& operator=(const CQDEvent&) = delete;

  // True when the event was signaled within ms milliseconds (-1: no limit).
  bool Wait(long long ms) const;
  // Signals the event.
  void Post() const;
  // Clears the signal.
  void Reset();
  // True when a zero-time wait succeeds (consumes an auto-reset signal).
  bool IsSignaled() const;

 private:
  qdevent_t m_hEvent;
};

}  // namespace av
}  // namespace halvik
#endif  // __cplusplus

#endif  // QUENDAL_EVENT_H
