// The IO task: a task thread that owns a readiness loop (fevent.h) and runs
// it after every pass of its queue, so that socket callbacks and posted calls
// run on the same thread.
//
// An idle IO task waits in epoll(7) on its sockets plus a wake-up handle: it
// wakes at once when a socket becomes ready, a call is posted, the next
// delayed call or one-shot deadline is due, or the idle sleep has passed. It
// costs no CPU while idle. Every socket object (socket.h) registers with the
// loop of the IO task on whose thread it was created.
//
// Ownership and threads are those of CQDTaskBase (task.h); the loop itself
// may be used only on the task thread.
#ifndef QUENDAL_TASK_IO_H
#define QUENDAL_TASK_IO_H

#include <stdint.h>

#include "quendal/export.h"
#include "quendal/fevent.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

class QD_EXPORT CQDTaskIO : public CQDTaskBase {
 public:
  // As CQDTaskBase, plus the loop and the wake-up handle. When either cannot
  // be made the task still runs posted calls, but every socket registration
  // on it fails (GetFevent gives null).
  CQDTaskIO(const char* name, int idle_sleep_ms, ethread_priority priority);
  ~CQDTaskIO() override;

  // The loop of the IO task running on the calling thread; null on a thread
  // without a task or whose task is not an IO task. Any thread.
  static qdfe_eventloop_t* GetFevent();

 protected:
  // The posted calls (base pass), then the sockets' events: what the idle
  // wait just saw when nothing ran in between, otherwise one non-blocking
  // poll. A pass that ran nothing, right after a pass that looked at the
  // sockets, leaves the look to the wait that follows it, which returns at
  // once when a socket is ready. True when anything ran.
  unsigned char Eachloop() override;
  // Waits on the sockets and the wake-up handle (see above).
  void WaitForWork(uint64_t max_wait_us) override;
  // Makes the current or next wait return at once (eventfd). Any thread.
  void WakeUp() override;

 private:
  qdfe_eventloop_t* m_pFevent;
  int m_hWakeup;            // eventfd, -1 when none
  unsigned char m_bLooked;  // the previous pass polled or dispatched the sockets
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TASK_IO_H
