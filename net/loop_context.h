// What the name lookups and the address race keep per IO task: a set of
// timers served by one timerfd on the task's readiness loop, and the task's
// resolver. Made on first use on the IO task's thread; dropped when the IO
// task is destroyed.
#ifndef QUENDAL_NET_LOOP_CONTEXT_H
#define QUENDAL_NET_LOOP_CONTEXT_H

#include <stdint.h>

#include <map>

#include "quendal/fevent.h"

namespace halvik {
namespace av {
namespace netinternal {

class DnsResolver;
class LoopTimer;

// Told when a LoopTimer is due. It may stop, restart or delete any timer
// (this one included) inside.
class LoopTimerSink {
 public:
  virtual ~LoopTimerSink() {}
  virtual void OnLoopTimer(LoopTimer* timer) = 0;
};

class LoopContext {
 public:
  // The context of the IO task running on the calling thread, made on
  // first use; null on a thread without an IO task or when the timer handle
  // cannot be made.
  static LoopContext* Current();
  // Drops the context of `loop` (its resolver, its timer handle); the IO
  // task's destructor calls it before the loop is freed. Any thread, once
  // the task's thread has ended.
  static void Forget(qdfe_eventloop_t* loop);

  qdfe_eventloop_t* loop() const { return m_pLoop; }
  // The task's resolver, made on first use; null when c-ares cannot start.
  DnsResolver* Resolver();

 private:
  friend class LoopTimer;
  explicit LoopContext(qdfe_eventloop_t* loop);
  ~LoopContext();
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;
  bool Init();

  void Arm(LoopTimer* timer, uint64_t due_us);
  void Disarm(LoopTimer* timer);
  void Rearm();
  // Registers (on) or unregisters the timer handle with the loop.
  bool Watch(bool on);
  void FireDue();
  static void TimerProc(qdfe_eventloop_t* loop, int fd, int events, void* data);

  qdfe_eventloop_t* m_pLoop;
  int m_hTimer;  // timerfd, -1 when none
  std::multimap<uint64_t, LoopTimer*> m_timers;
  uint64_t m_uArmedUs;  // what the timerfd is set to, 0 for nothing
  DnsResolver* m_pResolver;
  bool m_bResolverTried;
};

// A one-shot timer on the current IO task's loop. Create, use and delete
// it on that task's thread.
class LoopTimer {
 public:
  explicit LoopTimer(LoopTimerSink* sink);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // (Re)arms the timer to fire `ms` from now (0: at the loop's next pass).
  // False off an IO task.
  bool Start(unsigned int ms);
  // Uses `context` (the current task's) instead of looking it up.
  void Bind(LoopContext* context) {
    if (!m_pContext) m_pContext = context;
  }
  void Stop();
  bool Armed() const { return m_bArmed; }

 private:
  friend class LoopContext;
  LoopTimerSink* m_pSink;
  LoopContext* m_pContext;
  bool m_bArmed;
  std::multimap<uint64_t, LoopTimer*>::iterator m_it;
};

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_LOOP_CONTEXT_H
