#include "net/fe_socket.h"

#include <fcntl.h>

#include <new>

#include "net/fevent_internal.h"
#include "quendal/lock.h"
#include "quendal/net.h"
#include "quendal/task.h"
#include "quendal/task_io.h"

namespace halvik {
namespace av {

CQDFESocket::CQDFESocket()
    : m_bCloseCheck(1),
      m_bReadNoCheck(0),
      m_pSink(nullptr),
      m_hSocket(-1),
      m_pHandleLock(nullptr),
      m_pLoop(CQDTaskIO::GetFevent()),
      m_pProxy(new (std::nothrow) CFEventProxy(this)),
      m_pTask(CQDTaskBase::GetCurrentTask()) {
  if (m_pTask) m_pTask->AddRef();
  // Without a proxy no registration can be made; the socket then behaves as
  // one without a loop.
  if (!m_pProxy) m_pLoop = nullptr;
}

CQDFESocket::~CQDFESocket() {
  if (m_pProxy) {
    m_pProxy->m_pTarget = nullptr;
    m_pProxy->Release();
    m_pProxy = nullptr;
  }
  {
    CQDAutolockex lock(m_pHandleLock);
    if (m_hSocket != -1) {
      if (m_pLoop) qdfe_unset(m_pLoop, m_hSocket, 255);
      qdsocket_close(m_hSocket);
      m_hSocket = -1;
    }
  }
  if (m_pTask) m_pTask->Release();
}

void CQDFESocket::SetSocket(int fd) {
  CQDAutolockex lock(m_pHandleLock);
  if (m_hSocket != -1 && m_hSocket != fd) Close();
  m_hSocket = fd;
  // The loop's thread must never block in a socket call, whatever handle a
  // caller attaches.
  if (fd != -1) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

unsigned char CQDFESocket::SelectEvent(int events, unsigned char remove) {
  if (m_hSocket == -1 || !m_pLoop) return 0;
  if (events & QDSOCKET_EVENT_READ_NOCLOSE) {
    m_bReadNoCheck = remove ? 0 : 1;
    events = (events & ~QDSOCKET_EVENT_READ_NOCLOSE) | QDSOCKET_EVENT_READ;
  }
  if (remove) return qdfe_unset(m_pLoop, m_hSocket, events) == 0;
  if (qdfe_is_added(m_pLoop, m_hSocket)) return qdfe_set(m_pLoop, m_hSocket, events) == 0;
  m_pProxy->AddRef();
  if (qdfe_add(m_pLoop, m_hSocket, events, events & ~QDSOCKET_EVENT_WRITE, &EventProc, m_pProxy,
               &ReleaseProc) != 0) {
    m_pProxy->Release();
    return 0;
  }
  return 1;
}

unsigned char CQDFESocket::SelectEventOnce(int events, unsigned int timeout_ms) {
  if (m_hSocket == -1 || !m_pLoop) return 0;
  m_bReadNoCheck = 0;
  // The earlier registration goes first (its release drops its own proxy
  // reference), so that the one-shot entry is never refused as a duplicate.
  if (qdfe_is_added(m_pLoop, m_hSocket)) qdfe_unset(m_pLoop, m_hSocket, 255);
  m_pProxy->AddRef();
  if (qdfe_addonce(m_pLoop, m_hSocket, events, &EventProc, m_pProxy, timeout_ms, &ReleaseProc) == 0)
    return 1;
  m_pProxy->Release();
  return 0;
}

void CQDFESocket::NoteSend(bool took_all) {
  if (m_hSocket != -1 && m_pLoop) qdfe_note_writable(m_pLoop, m_hSocket, took_all ? 1 : 0);
}

unsigned char CQDFESocket::Close() {
  CQDAutolockex lock(m_pHandleLock);
  if (m_hSocket == -1) return 0;
  if (m_pLoop) qdfe_unset(m_pLoop, m_hSocket, 255);
  unsigned char r = qdsocket_close(m_hSocket);
  m_hSocket = -1;
  return r;
}

int CQDFESocket::Detach() {
  CQDAutolockex lock(m_pHandleLock);
  int fd = m_hSocket;
  if (fd != -1 && m_pLoop) qdfe_unset(m_pLoop, fd, 255);
  m_hSocket = -1;
  return fd;
}

void CQDFESocket::OnEvent(int bit) {
  CQDFESocketSink* sink = m_pSink;
  if (!sink) return;
  switch (bit) {
    case QDSOCKET_EVENT_READ:
      if (m_bReadNoCheck || !m_bCloseCheck || qdsocket_getunreaddatalen(m_hSocket) >= 1) {
        sink->OnReadable();
      } else {
        Close();
        sink->OnClosed();
      }
      break;
    case QDSOCKET_EVENT_WRITE:
      sink->OnWritable();
      break;
    case QDSOCKET_EVENT_TIMEOUT:
      sink->OnTimeout();
      break;
    case QDSOCKET_EVENT_EXCEPT:
      if (!m_bCloseCheck) {
        // A datagram socket: a pending error is a receive error, which the
        // read path reports (and repairs). Keep reading afterwards.
        SelectEvent(QDSOCKET_EVENT_READ, 0);
        sink->OnReadable();
      } else {
        Close();
        sink->OnClosed();
      }
      break;
    default:
      break;
  }
}

void CQDFESocket::EventProc(qdfe_eventloop_t* loop, int fd, int events, void* data) {
  (void)loop;
  CFEventProxy* proxy = static_cast<CFEventProxy*>(data);
  if (!proxy) return;
  const int steps =
      events & QDSOCKET_EVENT_EXCEPT
          ? QDSOCKET_EVENT_EXCEPT
          : events & (QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE | QDSOCKET_EVENT_TIMEOUT);
  // A sink call may delete the socket and drop the registration, and with
  // them the proxy: a reference keeps it for the steps after the first (one
  // step, the usual case, reads it before its call only).
  const bool several = (steps & (steps - 1)) != 0;
  if (several) proxy->AddRef();
  // Each step reads the target afresh: a sink call may detach or delete the
  // socket, which clears the target.
  // Events of a handle the adapter no longer holds (closed or detached by an
  // earlier step) are dropped.
  auto target = [proxy, fd]() -> CQDFESocket* {
    CQDFESocket* s = static_cast<CQDFESocket*>(proxy->m_pTarget);
    return s && s->m_pSink && s->m_hSocket == fd ? s : nullptr;
  };
  if (steps & QDSOCKET_EVENT_EXCEPT)
    if (CQDFESocket* s = target()) s->OnEvent(QDSOCKET_EVENT_EXCEPT);
  if (steps & QDSOCKET_EVENT_READ)
    if (CQDFESocket* s = target()) s->OnEvent(QDSOCKET_EVENT_READ);
  if (steps & QDSOCKET_EVENT_WRITE)
    if (CQDFESocket* s = target()) s->OnEvent(QDSOCKET_EVENT_WRITE);
  if (steps & QDSOCKET_EVENT_TIMEOUT)
    if (CQDFESocket* s = target()) s->OnEvent(QDSOCKET_EVENT_TIMEOUT);
  if (several) proxy->Release();
}

void CQDFESocket::ReleaseProc(qdfe_eventloop_t* loop, int fd, void* data) {
  (void)loop;
  (void)fd;
  CFEventProxy* proxy = static_cast<CFEventProxy*>(data);
  if (proxy) proxy->Release();
}

}  // namespace av
}  // namespace halvik
