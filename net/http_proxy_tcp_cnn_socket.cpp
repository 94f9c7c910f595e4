#include "net/http_proxy_tcp_cnn_socket.h"

#include <errno.h>
#include <sys/socket.h>

#include "net/http_proxy_wire.h"
#include "quendal/clock.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "qdhttp_proxy";
}  // namespace

CQDHttpProxyTCPCnnSocket::CQDHttpProxyTCPCnnSocket()
    : m_wProxyPort(0),
      m_bHasUser(false),
      m_wTargetPort(0),
      m_uTimeout(0),
      m_hSocket(-1),
      m_pSink(nullptr),
      m_eState(State::kIdle),
      m_uStepDeadline(0),
      m_race(this) {
  m_fesocket.m_pSink = this;
}

CQDHttpProxyTCPCnnSocket::~CQDHttpProxyTCPCnnSocket() {}

// Members change only after the credentials have been built, so a failed call leaves the earlier
// configuration intact. A null user means no credentials; a null password counts as empty.
bool CQDHttpProxyTCPCnnSocket::Configure(const char* host, unsigned short port, const char* user,
                                         const char* password) {
  if (!host || !*host || port == 0) return false;
  std::string basic;
  if (user && !httpproxy::BuildBasicCredentials(user, password ? password : "", &basic)) {
    qdsyslog(1, kTag, __LINE__, "credentials of user[%s] are too long for a CONNECT request", user);
    return false;
  }
  m_strProxyHost = host;
  m_wProxyPort = port;
  m_bHasUser = user != nullptr;
  m_strBasic.swap(basic);
  return true;
}

// A return of 1 only means the attempt has started; the result comes through OnConnected. The
// timeout applies to each step, so with 5000 the two connects and two requests of an authenticated
// attempt may take 20000 in total.
unsigned char CQDHttpProxyTCPCnnSocket::Connect(const char* host, unsigned short port,
                                                unsigned int timeout) {
  if (!host || port == 0 || timeout == 0) return 0;
  std::string target(host);
  std::string request;
  // Both request forms are tried before a socket is opened, because OnWritable builds them again
  // without checking the result.
  if (!httpproxy::IsValidTargetHost(target) ||
      !httpproxy::BuildConnectRequest(target, port, nullptr, &request) ||
      (m_bHasUser && !httpproxy::BuildConnectRequest(target, port, &m_strBasic, &request))) {
    qdsyslog(1, kTag, __LINE__, "CONNECT refused: target host[%s] cannot be sent", host);
    return 0;
  }
  m_strTargetHost.swap(target);
  m_wTargetPort = port;
  m_uTimeout = timeout;
  m_strReply.clear();
  m_eState = State::kConnecting;
  if (OpenProxyConnection()) return 1;
  m_hSocket = -1;
  m_fesocket.Close();
  m_eState = State::kIdle;
  return 0;
}

int CQDHttpProxyTCPCnnSocket::Detach() {
  m_race.Cancel();
  m_hSocket = -1;
  m_eState = State::kIdle;
  return m_fesocket.Detach();
}

bool CQDHttpProxyTCPCnnSocket::OpenProxyConnection() {
  m_hSocket = -1;
  m_fesocket.Close();
  m_race.Cancel();
  m_uStepDeadline = qd_gettickcount() + m_uTimeout;
  if (!netinternal::IsIPv4Literal(m_strProxyHost.c_str())) {
    if (!m_fesocket.GetLoop()) return false;
    return m_race.Start(m_strProxyHost, m_wProxyPort, std::string(), 0, m_uTimeout);
  }
  int fd = qdsocket_create(1);
  if (fd == -1) return false;
  if (!qdsocket_connect(fd, m_strProxyHost.c_str(), m_wProxyPort)) {
    qdsocket_close(fd);
    return false;
  }
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  m_uStepDeadline = qd_gettickcount() + m_uTimeout;
  return m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, m_uTimeout) != 0;
}

void CQDHttpProxyTCPCnnSocket::OnRaceDone(netinternal::HappyEyeballs* race, int fd,
                                          netinternal::RaceOutcome outcome) {
  if (outcome != netinternal::RaceOutcome::kConnected) {
    qdsyslog(1, kTag, __LINE__, "proxy %s:%d cannot be reached: %s", m_strProxyHost.c_str(),
             m_wProxyPort, race->FailureReason().c_str());
    return Finish(false);
  }
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  OnWritable();
}

// The request must go out in one send: if 80 of 120 bytes are taken, this returns false and the
// rest is not kept for later.
bool CQDHttpProxyTCPCnnSocket::SendRequest(const std::string& request) {
  m_strReply.clear();
  m_uStepDeadline = qd_gettickcount() + m_uTimeout;
  if (!m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ, m_uTimeout)) return false;
  int sent = qdsocket_send(m_hSocket, request.data(), static_cast<uint32_t>(request.size()));
  return sent == static_cast<int>(request.size());
}

// Waits only for what is left of the step: with a deadline of 10000 and a clock at 9400, that is
// 600. A reply arriving in small pieces therefore cannot extend it. The check before the
// subtraction keeps the unsigned difference from wrapping.
bool CQDHttpProxyTCPCnnSocket::WaitForReply() {
  unsigned long long now = qd_gettickcount();
  if (now >= m_uStepDeadline) return false;
  return m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ,
                                    static_cast<unsigned int>(m_uStepDeadline - now)) != 0;
}

void CQDHttpProxyTCPCnnSocket::OnWritable() {
  std::string request;
  switch (m_eState) {
    case State::kConnecting:
      httpproxy::BuildConnectRequest(m_strTargetHost, m_wTargetPort, nullptr, &request);
      m_eState = State::kPlainSent;
      qdsyslog(3, kTag, __LINE__, "CONNECT %s:%d through %s:%d", m_strTargetHost.c_str(),
               m_wTargetPort, m_strProxyHost.c_str(), m_wProxyPort);
      break;
    case State::kReconnecting:
      httpproxy::BuildConnectRequest(m_strTargetHost, m_wTargetPort, &m_strBasic, &request);
      m_eState = State::kAuthSent;
      qdsyslog(3, kTag, __LINE__, "CONNECT %s:%d through %s:%d with Basic credentials",
               m_strTargetHost.c_str(), m_wTargetPort, m_strProxyHost.c_str(), m_wProxyPort);
      break;
    default:
      return;
  }
  if (!SendRequest(request)) Finish(false);
}

void CQDHttpProxyTCPCnnSocket::OnReadable() {
  if (m_eState != State::kPlainSent && m_eState != State::kAuthSent) return;
  // The reply is looked at before it is taken: only the head is consumed,
  // so that whatever the target sends behind it stays in the socket.
  char buf[httpproxy::kMaxReplyHead];
  // Never zero, since a reply that reaches the limit without ending has already failed below.
  size_t room = httpproxy::kMaxReplyHead - m_strReply.size();
  ssize_t n = recv(m_hSocket, buf, room, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (!WaitForReply()) Finish(false);
    return;
  }
  if (n <= 0) return Finish(false);
  std::string seen = m_strReply;
  seen.append(buf, static_cast<size_t>(n));
  int status = httpproxy::ParseStatusLine(seen.data(), seen.size());
  if (status < 0) {
    qdsyslog(1, kTag, __LINE__, "malformed reply from proxy %s:%d", m_strProxyHost.c_str(),
             m_wProxyPort);
    return Finish(false);
  }
  // The status line is enough here: each path for another status closes this connection, so the
  // rest need not be read.
  if (status > 0 && status != 200) return OnStatus(status);
  size_t end = status == 200 ? httpproxy::FindHeadEnd(seen.data(), seen.size()) : 0;
  // With 30 bytes already held, 50 peeked and the head ending at 60, this takes 30 and leaves 20
  // for the tunnel's user.
  size_t take = end > 0 ? end - m_strReply.size() : static_cast<size_t>(n);
  if (recv(m_hSocket, buf, take, 0) != static_cast<ssize_t>(take)) return Finish(false);
  if (end > 0) return OnStatus(status);
  m_strReply.swap(seen);
  if (m_strReply.size() >= httpproxy::kMaxReplyHead) {
    qdsyslog(1, kTag, __LINE__, "reply head from proxy %s:%d is too long", m_strProxyHost.c_str(),
             m_wProxyPort);
    return Finish(false);
  }
  if (!WaitForReply()) Finish(false);
}

void CQDHttpProxyTCPCnnSocket::OnStatus(int status) {
  qdsyslog(3, kTag, __LINE__, "proxy %s:%d answered %d to CONNECT %s:%d", m_strProxyHost.c_str(),
           m_wProxyPort, status, m_strTargetHost.c_str(), m_wTargetPort);
  if (status == 200) return Finish(true);
  // Requiring kPlainSent limits this to one retry; a 407 to the request with credentials fails.
  if ((status == 407 || status == 401) && m_eState == State::kPlainSent && m_bHasUser) {
    m_eState = State::kReconnecting;
    if (!OpenProxyConnection()) Finish(false);
    return;
  }
  Finish(false);
}

void CQDHttpProxyTCPCnnSocket::Finish(bool success) {
  m_strReply.clear();
  m_race.Cancel();
  if (success) {
    m_eState = State::kTunnel;
    m_fesocket.SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 1);
  } else {
    m_eState = State::kIdle;
    m_hSocket = -1;
    m_fesocket.Close();
  }
  if (m_pSink) m_pSink->OnConnected(success ? 1 : 0, this, 0);
}

}  // namespace av
}  // namespace halvik
