// CQDReverseTCPCnnSocket: a connect socket whose connection comes from a
// caller-supplied creator; results reported on other threads hop to the
// socket's IO task through a record bound to the socket's scope holder.
#ifndef QUENDAL_NET_REVERSE_TCP_CNN_SOCKET_H
#define QUENDAL_NET_REVERSE_TCP_CNN_SOCKET_H

#include "quendal/refcount.h"
#include "quendal/reverse_socket.h"
#include "quendal/scope_call.h"
#include "quendal/task_call.h"

namespace halvik {
namespace av {

class CQDReverseTCPCnnSocket : public CQDITCPCnnSocket, public CQDIReverseTcpSocketCreaterSink {
 public:
  typedef CScopeHolder<CQDReverseTCPCnnSocket, 0, CRefCountSafe> Holder;

  // Makes the socket's scope holder; `task` (may be null) is referenced.
  CQDReverseTCPCnnSocket(CQDIReverseTcpSocketCreater* creator, CQDTaskIO* task);
  // Cancels the current request, releases the task, clears and releases
  // the holder.
  ~CQDReverseTCPCnnSocket() override;
  CQDReverseTCPCnnSocket(const CQDReverseTCPCnnSocket&) = delete;
  CQDReverseTCPCnnSocket& operator=(const CQDReverseTCPCnnSocket&) = delete;

  void SetSink(CQDITCPCnnSocketSink* sink) override { m_pSink = sink; }
  unsigned char Connect(const char* host, unsigned short port, unsigned int timeout) override;
  int Detach() override { return m_hSocket; }

  void OnCreatReverseTcpSocket(unsigned char success, int fd, unsigned int value1,
                               unsigned int value2, unsigned int id) override;

  // False when the holder could not be made (out of memory).
  bool HasHolder() const { return m_pHolder != nullptr; }
  unsigned int GetRequestId() const { return m_uRequestId; }

  QD_TASK_CALLS(CQDReverseTCPCnnSocket, m_pTask, m_pHolder)
  QD_TASK_CALL_RECORD(CQDReverseTCPCnnSocket, OnCreatReverseTcpSocket)

 private:
  Holder* m_pHolder;
  CQDIReverseTcpSocketCreater* m_pCreater;
  CQDITCPCnnSocketSink* m_pSink;
  unsigned int m_uRequestId;
  int m_hSocket;
  CQDTaskIO* m_pTask;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_REVERSE_TCP_CNN_SOCKET_H
