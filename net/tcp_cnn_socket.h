// CQDTCPCnnSocket: the direct connect socket.
#ifndef QUENDAL_NET_TCP_CNN_SOCKET_H
#define QUENDAL_NET_TCP_CNN_SOCKET_H

#include <string>

#include "net/fe_socket.h"
#include "net/happy_eyeballs.h"
#include "quendal/socket.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

class CQDTCPCnnSocket : public CQDFESocketSink,
                        public CQDITCPCnnSocket,
                        public netinternal::RaceSink {
 public:
  CQDTCPCnnSocket();
  ~CQDTCPCnnSocket() override;

  void SetIpAndPort2Bind(const char* ip, unsigned short port) override;
  void SetSink(CQDITCPCnnSocketSink* sink) override { m_pSink = sink; }
  // A dotted IPv4 address connects at once, as it always did. A name or
  // an IPv6 address goes through the address race on the IO task's loop:
  // 1 when it started (the outcome follows through OnConnected: a name
  // that gives no address is (0, this, 1), logged with the reason).
  unsigned char Connect(const char* host, unsigned short port, unsigned int timeout) override;
  int Detach() override;

 private:
  void OnReadable() override {}
  void OnWritable() override;
  void OnClosed() override;
  void OnTimeout() override;
  void OnRaceDone(netinternal::HappyEyeballs* race, int fd,
                  netinternal::RaceOutcome outcome) override;

  qd::strutf8 m_strBindIP;
  unsigned short m_wBindPort;
  CQDFESocket m_fesocket;
  CQDITCPCnnSocketSink* m_pSink;
  netinternal::HappyEyeballs m_race;
  std::string m_strHost;  // the name being raced to
  unsigned short m_wPort;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_TCP_CNN_SOCKET_H
