// CQDSocks5ProxyTCPCnnSocket: a connect socket whose connection is a SOCKS5
// CONNECT tunnel through a proxy.
#ifndef QUENDAL_NET_SOCKS5_PROXY_TCP_CNN_SOCKET_H
#define QUENDAL_NET_SOCKS5_PROXY_TCP_CNN_SOCKET_H

#include "net/socks5_proxy_tcp.h"
#include "quendal/socket.h"

namespace halvik {
namespace av {

class CQDSocks5ProxyTCPCnnSocket : public CQDITCPCnnSocket, public CQDSock5ProxyTCPSink {
 public:
  CQDSocks5ProxyTCPCnnSocket();
  ~CQDSocks5ProxyTCPCnnSocket() override;

  // The proxy and its credentials; false as CQDSock5ProxyTCP::SetProxy.
  bool Configure(const char* host, unsigned short port, const char* user, const char* password);

  void SetSink(CQDITCPCnnSocketSink* sink) override { m_pSink = sink; }
  // Starts the handshake; 0 for a null or empty host, a host longer than
  // 255 bytes, port 0 or time-out 0. Otherwise 1: the outcome follows
  // through OnConnected, and when the proxy cannot even be reached it comes
  // during this call.
  unsigned char Connect(const char* host, unsigned short port, unsigned int timeout) override;
  int Detach() override { return m_handshake.DetachHandle(); }

  CQDSock5ProxyTCP::State GetState() const { return m_handshake.GetState(); }

 private:
  void OnProxyConnect(unsigned char success) override;

  CQDSock5ProxyTCP m_handshake;
  CQDITCPCnnSocketSink* m_pSink;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SOCKS5_PROXY_TCP_CNN_SOCKET_H
