/*
 * Opens a TCP connection to a destination through a proxy by driving a handshake object. Configure
 * supplies the proxy, Connect the destination, and the handshake calls back into OnProxyConnect,
 * which passes the outcome to the sink.
 */
#include "net/socks5_proxy_tcp_cnn_socket.h"

namespace halvik {
namespace av {

CQDSocks5ProxyTCPCnnSocket::CQDSocks5ProxyTCPCnnSocket() : m_pSink(nullptr) {
  m_handshake.SetSink(this);
}

CQDSocks5ProxyTCPCnnSocket::~CQDSocks5ProxyTCPCnnSocket() {}

bool CQDSocks5ProxyTCPCnnSocket::Configure(const char* host, unsigned short port, const char* user,
                                           const char* password) {
  return m_handshake.SetProxy(host, port, user, password);
}

unsigned char CQDSocks5ProxyTCPCnnSocket::Connect(const char* host, unsigned short port,
                                                  unsigned int timeout) {
  if (!host || !*host || port == 0 || timeout == 0) return 0;
  if (!m_handshake.SetTarget(host, port)) return 0;
  // Time-out and command must be in place before Start, because the whole outcome may arrive
  // inside that call.
  m_handshake.SetStepTimeout(timeout);
  m_handshake.SetCommand(socks5::kCmdConnect);
  m_handshake.Start();  // may report, and so delete this socket, already
  return 1;
}

void CQDSocks5ProxyTCPCnnSocket::OnProxyConnect(unsigned char success) {
  if (m_pSink) m_pSink->OnConnected(success, this, 0);
}

}  // namespace av
}  // namespace halvik
