// CQDSocks5ProxyUDPSocket: a UDP socket whose datagrams travel through the
// relay of a SOCKS5 UDP association. The association's control connection
// stays open for the life of the socket.
#ifndef QUENDAL_NET_SOCKS5_PROXY_UDP_SOCKET_H
#define QUENDAL_NET_SOCKS5_PROXY_UDP_SOCKET_H

#include <string>

#include "net/fe_socket.h"
#include "net/socks5_proxy_tcp.h"
#include "quendal/socket.h"

namespace halvik {
namespace av {

class CQDSocks5ProxyUDPSocket : public CQDIUDPSocket,
                                public CQDFESocketSink,
                                public CQDSock5ProxyTCPSink {
 public:
  static const unsigned int kBufferSize = 81920;

  CQDSocks5ProxyUDPSocket();
  ~CQDSocks5ProxyUDPSocket() override;

  // The proxy and its credentials; false as CQDSock5ProxyTCP::SetProxy.
  bool Configure(const char* host, unsigned short port, const char* user, const char* password);

  // Binds the local socket to ip:port and starts the association (each
  // step within `timeout` ms, the handshake's default when 0). 0 when the
  // local socket cannot be made; otherwise 1, and OnBind follows (during
  // this call already when the proxy cannot be reached).
  unsigned char Create(unsigned int timeout, unsigned int ip, unsigned short port) override;
  void SetSink(CQDIUDPSocketSink* sink) override { m_pSink = sink; }
  unsigned char Attach(int fd) override;
  int Detach() override;
  int GetSocket() override { return m_hSocket; }
  // Sends one datagram to ip:port through the relay. The data length when
  // the whole datagram went out; 0 before the association, for a refused
  // argument (0 address, port or length, null data), a datagram that does
  // not fit the send buffer, or a failed send.
  int SendTo(unsigned int ip, unsigned short port, const char* data, unsigned int len) override;
  // The same to a dotted address or a name (at most 255 bytes).
  int SendTo(const char* host, unsigned short port, const char* data, unsigned int len) override;
  // One datagram from the relay: the payload moves to the start of buf and
  // the sender in its header is given. Its length, or 0 for nothing, an
  // error, or a datagram that is not from the relay or not in the accepted
  // form (fragment 0, IPv4 sender, some payload).
  int RecvFrom(char* buf, unsigned int size, unsigned int* ip, unsigned short* port) override;
  unsigned char SetSendBufSize(int size) override;
  unsigned char SetRecvBufSize(int size) override;
  unsigned char GetSockName(unsigned int* ip, unsigned short* port) override;
  unsigned char SelectEvent(int events, unsigned char remove) override;
  // Closes the local socket and the association's control connection.
  unsigned char Close() override;

 private:
  // The local UDP socket.
  void OnReadable() override;
  void OnWritable() override {}
  void OnClosed() override {}
  // The handshake.
  void OnProxyUdpAssociate(unsigned char success, unsigned int ip, unsigned short port) override;
  void OnProxyClose() override;

  // Sends header + data to the relay; the data length when it all went out.
  int SendThroughRelay(const std::string& header, const char* data, unsigned int len);

  CQDIUDPSocketSink* m_pSink;
  int m_hSocket;
  CQDFESocket m_fesocket;
  CQDSock5ProxyTCP m_handshake;
  std::string m_strRelayIP;  // dotted, empty until the association is granted
  unsigned int m_uRelayIP;
  unsigned short m_wRelayPort;
  char* m_pRecvBuf;
  char* m_pSendBuf;
  unsigned int m_uRecvBufSize;
  unsigned int m_uSendBufSize;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SOCKS5_PROXY_UDP_SOCKET_H
