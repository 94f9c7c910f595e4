#include "quendal/task_io.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "net/fevent_internal.h"
#include "net/loop_context.h"

namespace halvik {
namespace av {

CQDTaskIO::CQDTaskIO(const char* name, int idle_sleep_ms, ethread_priority priority)
    : CQDTaskBase(name, idle_sleep_ms, priority),
      m_pFevent(qdfe_alloc()),
      m_hWakeup(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_bLooked(0) {
  // Without a wake-up handle the loop could miss posted calls while it
  // waits on its sockets, so sockets are not offered at all.
  if (m_hWakeup == -1) {
    qdfe_free(m_pFevent);
    m_pFevent = nullptr;
  }
}

CQDTaskIO::~CQDTaskIO() {
  // The name lookups' timers and resolver leave the loop first.
  netinternal::LoopContext::Forget(m_pFevent);
  qdfe_free(m_pFevent);
  m_pFevent = nullptr;
  if (m_hWakeup != -1) close(m_hWakeup);
  m_hWakeup = -1;
}

qdfe_eventloop_t* CQDTaskIO::GetFevent() {
  CQDTaskIO* io = dynamic_cast<CQDTaskIO*>(CQDTaskBase::GetCurrentTask());
  return io ? io->m_pFevent : nullptr;
}

unsigned char CQDTaskIO::Eachloop() {
  unsigned char ran = CQDTaskBase::Eachloop();
  if (!m_pFevent) return ran;
  // A pass that ran a call looks afresh (it may have read, written or
  // replaced sockets); otherwise the wait that just returned is the latest
  // look. With neither, and the loop about to wait (or to run newly posted
  // work first), the wait polls the sockets: a poll here would only repeat it.
  int n = ran ? -1 : qdfe_dispatch_waited(m_pFevent);
  if (n < 0) {
    if (!ran && m_bLooked && GetIdleSleep() > 0) {
      // Writable events the loop knows of without asking the system (a
      // send of this pass took everything) go now, not after a wait that
      // would only return at once for them.
      n = qdfe_dispatch_known(m_pFevent);
      if (n < 0) {
        m_bLooked = 0;
        return 0;
      }
    } else {
      n = qdfe_loop_timeout(m_pFevent, 0);
    }
  }
  m_bLooked = 1;
  return ran || n > 0 ? 1 : 0;
}

void CQDTaskIO::WaitForWork(uint64_t max_wait_us) {
  if (m_hWakeup == -1) {
    CQDTaskBase::WaitForWork(max_wait_us);
    return;
  }
  if (max_wait_us == 0) return;
  int64_t limit =
      max_wait_us > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(max_wait_us);
  int r = qdfe_wait(m_pFevent, m_hWakeup, limit);
  if (r & 2) {
    uint64_t v;
    ssize_t n;
    do {
      n = read(m_hWakeup, &v, sizeof(v));
    } while (n < 0 && errno == EINTR);
  }
}

void CQDTaskIO::WakeUp() {
  if (m_hWakeup == -1) {
    CQDTaskBase::WakeUp();
    return;
  }
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(m_hWakeup, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

}  // namespace av
}  // namespace halvik
