// CQDUDPSocketBase: what the direct and the SOCKS5 UDP sockets share: the
// sink, the handle and its loop registration, the receive buffer, and the
// calls that only pass through to the handle. Adds no virtual function, so
// the interface's slots stay as they are.
#ifndef QUENDAL_NET_UDP_SOCKET_BASE_H
#define QUENDAL_NET_UDP_SOCKET_BASE_H

#include "net/fe_socket.h"
#include "quendal/socket.h"

namespace halvik {
namespace av {

class CQDUDPSocketBase : public CQDIUDPSocket, public CQDFESocketSink {
 public:
  // Size of the receive buffer (and of the SOCKS5 socket's send buffer).
  static const unsigned int kBufferSize = 81920;

  ~CQDUDPSocketBase() override;
  CQDUDPSocketBase(const CQDUDPSocketBase&) = delete;
  CQDUDPSocketBase& operator=(const CQDUDPSocketBase&) = delete;

  void SetSink(CQDIUDPSocketSink* sink) override { m_pSink = sink; }
  int GetSocket() override { return m_hSocket; }
  int Detach() override;
  unsigned char SetSendBufSize(int size) override;
  unsigned char SetRecvBufSize(int size) override;
  unsigned char GetSockName(unsigned int* ip, unsigned short* port) override;
  unsigned char GetSockName6(char* ip, int ip_len, unsigned short* port) override;
  unsigned char SelectEvent(int events, unsigned char remove) override;

 protected:
  // `tag` names the socket in the log.
  explicit CQDUDPSocketBase(const char* tag);

  // The receive buffer (kBufferSize bytes), made on first use; null, with a
  // log line, when memory runs out.
  char* RecvBuffer();
  void OnWritable() override {}
  void OnClosed() override {}

  const char* m_pTag;
  CQDIUDPSocketSink* m_pSink;
  int m_hSocket;
  CQDFESocket m_fesocket;
  char* m_pRecvBuf;
  unsigned int m_uRecvBufSize;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_UDP_SOCKET_BASE_H
