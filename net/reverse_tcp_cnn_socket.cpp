#include "net/reverse_tcp_cnn_socket.h"

#include <new>

#include "quendal/net.h"
#include "quendal/random.h"

namespace halvik {
namespace av {

CQDReverseTCPCnnSocket::CQDReverseTCPCnnSocket(CQDIReverseTcpSocketCreater* creator,
                                               CQDTaskIO* task)
    : m_pHolder(new (std::nothrow) Holder(this)),
      m_pCreater(creator),
      m_pSink(nullptr),
      m_uRequestId(0),
      m_hSocket(-1),
      m_pTask(task) {
  if (m_pTask) m_pTask->AddRef();
}

CQDReverseTCPCnnSocket::~CQDReverseTCPCnnSocket() {
  if (m_pCreater) m_pCreater->CancelReverseTcpSocket(m_uRequestId);
  if (m_pTask) m_pTask->Release();
  if (m_pHolder) {
    m_pHolder->Clear();
    m_pHolder->Release();
  }
}

unsigned char CQDReverseTCPCnnSocket::Connect(const char* host, unsigned short port,
                                              unsigned int timeout) {
  if (!m_pCreater) return 1;
  unsigned int ip = qdnet_strtoip(host);
  // A new id that no earlier request of this socket had last: 0 is "no
  // request", and a repeat would let the old request's result through.
  unsigned int id;
  do {
    id = static_cast<unsigned int>(qd_rand());
  } while (id == 0 || id == m_uRequestId);
  m_uRequestId = id;
  // The creator may report (and the sink delete this socket) during the call.
  m_pCreater->CreateReverseTcpSocket(ip, port, id, this, timeout);
  return 1;
}

void CQDReverseTCPCnnSocket::OnCreatReverseTcpSocket(unsigned char success, int fd,
                                                     unsigned int value1, unsigned int value2,
                                                     unsigned int id) {
  if (QD_TASK_CALL_REPOST(CQDReverseTCPCnnSocket, OnCreatReverseTcpSocket, success, fd, value1,
                          value2, id))
    return;
  if (!m_pSink || id != m_uRequestId) return;
  unsigned char outcome = success;
  if (fd == -1) outcome = 0;
  m_hSocket = fd;
  m_pSink->OnConnected(outcome ? 1 : 0, this, 0);
}

CQDITCPCnnSocket* QDCreateReverseCnnTCPSocket(CQDIReverseTcpSocketCreater* creator,
                                              CQDTaskIO* task) {
  CQDReverseTCPCnnSocket* s = new (std::nothrow) CQDReverseTCPCnnSocket(creator, task);
  if (s && !s->HasHolder()) {
    // Without its holder a result posted to the task could outlive it.
    delete s;
    s = nullptr;
  }
  return s;
}

}  // namespace av
}  // namespace halvik
