// CQDUDPSocket: the direct UDP socket, which recreates its handle on the same
// address after a receive error; IPv4 by address values (Create) or either
// family by address texts (Create6).
#ifndef QUENDAL_NET_UDP_SOCKET_H
#define QUENDAL_NET_UDP_SOCKET_H

#include <string>

#include "net/udp_socket_base.h"

namespace halvik {
namespace av {

class CQDUDPSocket : public CQDUDPSocketBase {
 public:
  CQDUDPSocket();

  unsigned char Create(unsigned int timeout, unsigned int ip, unsigned short port) override;
  unsigned char Attach(int fd) override;
  int SendTo(unsigned int ip, unsigned short port, const char* data, unsigned int len) override;
  int SendTo(const char* ip, unsigned short port, const char* data, unsigned int len) override;
  int RecvFrom(char* buf, unsigned int size, unsigned int* ip, unsigned short* port) override;
  unsigned char Close() override;
  unsigned char Create6(unsigned int timeout, const char* ip, unsigned short port) override;
  int SendTo6(const char* ip, unsigned short port, const char* data, unsigned int len) override;
  int RecvFrom6(char* buf, unsigned int size, char* ip, int ip_len, unsigned short* port) override;

 private:
  void OnReadable() override;
  void OnTimeout() override {}

  // A new handle bound to the stored address; 1 when it is registered.
  unsigned char RecoverSocket();

  unsigned int m_uBindIP;
  unsigned short m_wBindPort;
  // Made with Create6 or attached to an IPv6 handle: the sink hears
  // OnBind6 and OnRecv6, and recovery binds the text below.
  bool m_bText;
  std::string m_strBindText;  // as given to Create6 ("" for both families)
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_UDP_SOCKET_H
