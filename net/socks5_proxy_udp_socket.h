// CQDSocks5ProxyUDPSocket: a UDP socket whose datagrams travel through the
// relay of a SOCKS5 UDP association. The association's control connection
// stays open for the life of the socket. The proxy, its relay and the
// targets may each be IPv4 or IPv6.
#ifndef QUENDAL_NET_SOCKS5_PROXY_UDP_SOCKET_H
#define QUENDAL_NET_SOCKS5_PROXY_UDP_SOCKET_H

#include <string>

#include "net/socks5_proxy_tcp.h"
#include "net/udp_socket_base.h"

namespace halvik {
namespace av {

class CQDSocks5ProxyUDPSocket : public CQDUDPSocketBase, public CQDSock5ProxyTCPSink {
 public:
  CQDSocks5ProxyUDPSocket();
  ~CQDSocks5ProxyUDPSocket() override;

  // The proxy and its credentials; false as CQDSock5ProxyTCP::SetProxy.
  bool Configure(const char* host, unsigned short port, const char* user, const char* password);

  // Binds the local IPv4 socket to ip:port and starts the association (each
  // step within `timeout` ms, the handshake's default when 0). 0 when the
  // local socket cannot be made; otherwise 1, and OnBind follows (during
  // this call already when the proxy cannot be reached). A relay that is
  // IPv6 cannot be reached from it: OnBind tells a failure (Create6 with
  // an empty or IPv6 address serves such a proxy).
  unsigned char Create(unsigned int timeout, unsigned int ip, unsigned short port) override;
  unsigned char Attach(int fd) override;
  // Sends one datagram to ip:port through the relay. The data length when
  // the whole datagram went out; 0 before the association, for a refused
  // argument (0 address, port or length, null data), a datagram that does
  // not fit the send buffer, or a failed send.
  int SendTo(unsigned int ip, unsigned short port, const char* data, unsigned int len) override;
  // The same to a dotted address, an IPv6 address or a name (at most 255
  // bytes).
  int SendTo(const char* host, unsigned short port, const char* data, unsigned int len) override;
  // One datagram from the relay: the payload moves to the start of buf and
  // the sender in its header is given. Its length, or 0 for nothing, an
  // error, or a datagram that is not from the relay or not in the accepted
  // form (fragment 0, IPv4 sender, some payload).
  int RecvFrom(char* buf, unsigned int size, unsigned int* ip, unsigned short* port) override;
  // Closes the local socket and the association's control connection.
  unsigned char Close() override;
  // As Create with a local socket of the family of `ip`, or of both
  // families for a null or empty one; the sink hears OnBind6 and OnRecv6.
  // 0, with nothing reported, for a text that is no address or when the
  // local socket cannot be made. OnBind6 tells a failure when the relay is
  // of a family the local socket cannot reach.
  unsigned char Create6(unsigned int timeout, const char* ip, unsigned short port) override;
  // One datagram to an IPv4 or IPv6 address through the relay; as SendTo,
  // and 0 for a text that is no address.
  int SendTo6(const char* ip, unsigned short port, const char* data, unsigned int len) override;
  // As RecvFrom, for a sender of either family, given as text.
  int RecvFrom6(char* buf, unsigned int size, char* ip, int ip_len, unsigned short* port) override;

 private:
  // The local UDP socket.
  void OnReadable() override;
  // The handshake.
  void OnProxyUdpAssociate(unsigned char success, unsigned int ip, unsigned short port) override;
  void OnProxyClose() override;

  // Takes the bound local handle and starts the association.
  void StartAssociation(int fd, unsigned short bound_port, unsigned int timeout);
  // Tells the sink the outcome of the association (OnBind or OnBind6).
  void ReportBind(bool success);
  // Sends header + data to the relay; the data length when it all went out.
  int SendThroughRelay(const std::string& header, const char* data, unsigned int len);
  // One datagram from the relay, its payload moved to the start of buf: its
  // length (0 as RecvFrom), the sender as text.
  int Receive(char* buf, unsigned int size, std::string* from, unsigned short* port);
  void ClearRelay();

  CQDSock5ProxyTCP m_handshake;
  std::string m_strRelayIP;  // address text, empty until the association is granted
  unsigned short m_wRelayPort;
  bool m_bText;  // made with Create6: the sink hears OnBind6 and OnRecv6
  char* m_pSendBuf;
  unsigned int m_uSendBufSize;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SOCKS5_PROXY_UDP_SOCKET_H
