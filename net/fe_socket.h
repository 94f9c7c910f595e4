// CQDFESocket: registers one socket handle with the readiness loop of the IO
// task it was constructed on and turns the loop's event bits into calls of a
// CQDFESocketSink. Every socket object embeds one.
#ifndef QUENDAL_NET_FE_SOCKET_H
#define QUENDAL_NET_FE_SOCKET_H

#include <stdint.h>

#include "quendal/fevent.h"

namespace halvik {
namespace av {

class CQDLock;
class CQDTaskBase;

// What the adapter tells its socket object.
class CQDFESocketSink {
 public:
  virtual ~CQDFESocketSink() {}
  virtual void OnReadable() = 0;
  virtual void OnWritable() = 0;
  // The stream ended or the loop reported an error; the handle is closed.
  virtual void OnClosed() = 0;
  virtual void OnTimeout() {}
};

class CQDFESocket {
 public:
  CQDFESocket();
  // Clears the proxy's target, drops its reference, closes the handle and
  // releases the task.
  virtual ~CQDFESocket();
  CQDFESocket(const CQDFESocket&) = delete;
  CQDFESocket& operator=(const CQDFESocket&) = delete;

  // Takes `fd` (switched to non-blocking), closing (and unregistering) any
  // handle held before.
  void SetSocket(int fd);
  int GetSocket() const { return m_hSocket; }
  qdfe_eventloop_t* GetLoop() const { return m_pLoop; }
  // The task current at construction (the one whose loop this is), or null.
  CQDTaskBase* GetTask() const { return m_pTask; }

  // A lock (not owned, null for none) held while the handle is taken,
  // closed or handed over, so that another thread that reads the handle
  // under the same lock never uses a closed (or reused) handle. Set it
  // before the first handle and clear it before the lock dies.
  void SetHandleLock(CQDLock* lock) { m_pHandleLock = lock; }

  // Adds or removes interest (QDSOCKET_EVENT_READ_NOCLOSE counts as read and
  // switches the end-of-stream check off or on). A first registration keeps
  // read interest after it fires; write fires once. 0 without a handle or
  // loop, or when the loop refuses.
  unsigned char SelectEvent(int events, unsigned char remove);
  // Registers a one-shot entry with a time-out in ms (0: none), replacing
  // any earlier registration of the handle.
  unsigned char SelectEventOnce(int events, unsigned int timeout_ms);
  // Tells the loop whether a send just took everything it was given, so
  // that a writable event asked for in the same dispatch needs no check of
  // its own. On the loop's thread only; nothing without a handle or loop.
  void NoteSend(bool took_all);
  // Unregisters and closes; 1 when the handle was closed.
  unsigned char Close();
  // Unregisters and hands the handle over open; -1 when there is none.
  int Detach();

  unsigned char m_bCloseCheck;   // a read event with nothing pending ends the stream
  unsigned char m_bReadNoCheck;  // pass read events on without that check
  CQDFESocketSink* m_pSink;

 private:
  void OnEvent(int bit);
  static void EventProc(qdfe_eventloop_t* loop, int fd, int events, void* data);
  static void ReleaseProc(qdfe_eventloop_t* loop, int fd, void* data);

  int m_hSocket;
  CQDLock* m_pHandleLock;
  qdfe_eventloop_t* m_pLoop;
  CFEventProxy* m_pProxy;
  CQDTaskBase* m_pTask;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_FE_SOCKET_H
