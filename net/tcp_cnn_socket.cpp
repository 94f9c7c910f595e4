/*
 * Connects directly to a host without blocking for the result. Connect starts the attempt and
 * waits for one event through the adapter; writable means connected, while a close or time-out
 * means failure, and each is passed to the sink.
 */
#include "net/tcp_cnn_socket.h"

#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

CQDTCPCnnSocket::CQDTCPCnnSocket() : m_wBindPort(0), m_pSink(nullptr) {
  m_fesocket.m_pSink = this;
}

CQDTCPCnnSocket::~CQDTCPCnnSocket() {}

void CQDTCPCnnSocket::SetIpAndPort2Bind(const char* ip, unsigned short port) {
  m_strBindIP = qd::strutf8(ip);
  m_wBindPort = port;
}

unsigned char CQDTCPCnnSocket::Connect(const char* host, unsigned short port,
                                       unsigned int timeout) {
  int fd = qdsocket_create(1);
  if (fd == -1) return 0;
  // A failed bind is only logged; the connection then goes ahead from an address the system picks.
  if (m_strBindIP.length() > 0 &&
      !qdsocket_bind(fd, qdnet_strtoip(m_strBindIP.c_str()), m_wBindPort))
    qdsyslog(1, "qdtcpsocket", __LINE__, "CQDTCPCnnSocket::Connect qdsocket_bind failed.");
  if (!qdsocket_connect(fd, host, port)) {
    // Until SetSocket hands it to the adapter, the handle has to be closed here.
    qdsocket_close(fd);
    return 0;
  }
  m_fesocket.SetSocket(fd);
  return m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, timeout);
}

void CQDTCPCnnSocket::OnWritable() {
  if (m_pSink) m_pSink->OnConnected(1, this, 0);
}

// The last argument separates the two failures: 1 for a closed connection, 0 for a time-out.
void CQDTCPCnnSocket::OnClosed() {
  if (m_pSink) m_pSink->OnConnected(0, this, 1);
}

void CQDTCPCnnSocket::OnTimeout() {
  if (m_pSink) m_pSink->OnConnected(0, this, 0);
}

}  // namespace av
}  // namespace halvik
