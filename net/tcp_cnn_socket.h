// CQDTCPCnnSocket: the direct connect socket.
#ifndef QUENDAL_NET_TCP_CNN_SOCKET_H
#define QUENDAL_NET_TCP_CNN_SOCKET_H

#include "net/fe_socket.h"
#include "quendal/socket.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

// Direct connect socket that turns the adapter's events into a single kind of report, OnConnected.
// The sink is only borrowed and may be null. Once connected, the owner takes the handle away with
// Detach, and readable events are ignored here.
class CQDTCPCnnSocket : public CQDFESocketSink, public CQDITCPCnnSocket {
 public:
  CQDTCPCnnSocket();
  ~CQDTCPCnnSocket() override;

  void SetIpAndPort2Bind(const char* ip, unsigned short port) override;
  void SetSink(CQDITCPCnnSocketSink* sink) override { m_pSink = sink; }
  unsigned char Connect(const char* host, unsigned short port, unsigned int timeout) override;
  int Detach() override { return m_fesocket.Detach(); }

 private:
  void OnReadable() override {}
  void OnWritable() override;
  void OnClosed() override;
  void OnTimeout() override;

  // While this is empty no bind is made, whatever the port below says.
  qd::strutf8 m_strBindIP;
  unsigned short m_wBindPort;
  CQDFESocket m_fesocket;
  CQDITCPCnnSocketSink* m_pSink;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_TCP_CNN_SOCKET_H
