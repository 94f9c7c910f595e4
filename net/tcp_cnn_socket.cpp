#include "net/tcp_cnn_socket.h"

#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

CQDTCPCnnSocket::CQDTCPCnnSocket() : m_wBindPort(0), m_pSink(nullptr), m_race(this), m_wPort(0) {
  m_fesocket.m_pSink = this;
}

CQDTCPCnnSocket::~CQDTCPCnnSocket() {}

void CQDTCPCnnSocket::SetIpAndPort2Bind(const char* ip, unsigned short port) {
  m_strBindIP = qd::strutf8(ip);
  m_wBindPort = port;
}

unsigned char CQDTCPCnnSocket::Connect(const char* host, unsigned short port,
                                       unsigned int timeout) {
  m_race.Cancel();
  if (host && !netinternal::IsIPv4Literal(host) && *host) {
    // Without a loop no outcome could ever be told.
    if (!m_fesocket.GetLoop()) return 0;
    m_fesocket.Close();
    m_strHost = host;
    m_wPort = port;
    std::string bind_ip = m_strBindIP.length() > 0 ? m_strBindIP.c_str() : "";
    return m_race.Start(host, port, bind_ip, m_wBindPort, timeout) ? 1 : 0;
  }
  int fd = qdsocket_create(1);
  if (fd == -1) return 0;
  if (m_strBindIP.length() > 0 &&
      !qdsocket_bind(fd, qdnet_strtoip(m_strBindIP.c_str()), m_wBindPort))
    qdsyslog(1, "qdtcpsocket", __LINE__, "CQDTCPCnnSocket::Connect qdsocket_bind failed.");
  if (!qdsocket_connect(fd, host, port)) {
    qdsocket_close(fd);
    return 0;
  }
  m_fesocket.SetSocket(fd);
  return m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, timeout);
}

int CQDTCPCnnSocket::Detach() {
  m_race.Cancel();
  return m_fesocket.Detach();
}

void CQDTCPCnnSocket::OnRaceDone(netinternal::HappyEyeballs* race, int fd,
                                 netinternal::RaceOutcome outcome) {
  if (outcome == netinternal::RaceOutcome::kConnected) {
    std::string dotted = race->Winner().ToText();
    if (m_strHost != dotted)
      qdsyslog(3, "qdnet", __LINE__, "qdsocket_connect dns[%s->%s] ", m_strHost.c_str(),
               dotted.c_str());
    m_fesocket.SetSocket(fd);
    if (m_pSink) m_pSink->OnConnected(1, this, 0);
    return;
  }
  if (outcome == netinternal::RaceOutcome::kLookupFailed) {
    qdsyslog(1, "qdnet", __LINE__, "qdsocket_connect dns[%s] fail: %s", m_strHost.c_str(),
             race->FailureReason().c_str());
  } else {
    qdsyslog(2, "qdtcpsocket", __LINE__, "connect to %s:%d failed after %d attempts: %s",
             m_strHost.c_str(), m_wPort, race->AttemptsMade(), race->FailureReason().c_str());
  }
  if (m_pSink)
    m_pSink->OnConnected(0, this, outcome == netinternal::RaceOutcome::kTimedOut ? 0 : 1);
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
