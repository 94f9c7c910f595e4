#include "net/socks5_proxy_tcp.h"

#include <errno.h>
#include <sys/socket.h>

#include "quendal/clock.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "qdsocks_proxy";
}  // namespace

CQDSock5ProxyTCP::CQDSock5ProxyTCP()
    : m_wProxyPort(0),
      m_wTargetPort(0),
      m_uLocalIP(0),
      m_wLocalPort(0),
      m_uRelayIP(0),
      m_wRelayPort(0),
      m_uBoundIP(0),
      m_wBoundPort(0),
      m_uBindIP(0),
      m_uCommand(socks5::kCmdConnect),
      m_uMethod(socks5::kMethodNone),
      m_eState(State::kIdle),
      m_hSocket(-1),
      m_uStepTimeout(kDefaultStepTimeout),
      m_pSink(nullptr),
      m_reply(),
      m_uReplyNeed(0),
      m_uReplyHave(0),
      m_bStepTimed(false),
      m_uStepDeadline(0),
      m_race(this) {
  m_fesocket.m_pSink = this;
}

CQDSock5ProxyTCP::~CQDSock5ProxyTCP() {}

bool CQDSock5ProxyTCP::SetProxy(const char* host, unsigned short port, const char* user,
                                const char* password) {
  if (!host || !*host || port == 0) return false;
  // Both fields are built and checked as local copies before any member changes, so a refusal
  // leaves the earlier proxy intact; the limit comes from SOCKS5 giving each length one byte.
  std::string u = user ? user : "";
  std::string p = password ? password : "";
  if (u.size() > socks5::kMaxField || p.size() > socks5::kMaxField) {
    qdsyslog(1, kTag, __LINE__, "user name or password longer than %d bytes refused",
             static_cast<int>(socks5::kMaxField));
    return false;
  }
  m_strProxyHost = host;
  m_wProxyPort = port;
  m_strUser.swap(u);
  m_strPassword.swap(p);
  return true;
}

bool CQDSock5ProxyTCP::SetTarget(const char* host, unsigned short port) {
  std::string h = host ? host : "";
  if (h.size() > socks5::kMaxField) {
    qdsyslog(1, kTag, __LINE__, "target host longer than %d bytes refused",
             static_cast<int>(socks5::kMaxField));
    return false;
  }
  m_strTargetHost.swap(h);
  m_wTargetPort = port;
  return true;
}

void CQDSock5ProxyTCP::SetCommand(uint8_t cmd) {
  m_uCommand = cmd;
  // BIND shares the CONNECT state here; the two part again in SendCommand and Finish, which look
  // at m_uCommand.
  m_eState = cmd == socks5::kCmdUdpAssociate ? State::kPreparedUdp : State::kPreparedConnect;
}

void CQDSock5ProxyTCP::Start() {
  m_hSocket = -1;
  m_fesocket.Close();
  m_uRelayIP = m_uBoundIP = 0;
  m_wRelayPort = m_wBoundPort = 0;
  m_strRelayHost.clear();
  m_uReplyNeed = m_uReplyHave = 0;
  m_eState = State::kConnecting;
  m_race.Cancel();
  if (!netinternal::IsIPv4Literal(m_strProxyHost.c_str())) {
    if (!m_fesocket.GetLoop() ||
        !m_race.Start(m_strProxyHost, m_wProxyPort, std::string(), 0, m_uStepTimeout))
      Finish(false);
    return;
  }
  int fd = qdsocket_create(1);
  if (fd == -1) return Finish(false);
  if (!qdsocket_connect(fd, m_strProxyHost.c_str(), m_wProxyPort)) {
    qdsocket_close(fd);
    return Finish(false);
  }
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  if (!m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, m_uStepTimeout))
    Finish(false);
}

int CQDSock5ProxyTCP::DetachHandle() {
  m_race.Cancel();
  m_hSocket = -1;
  m_eState = State::kIdle;
  m_uReplyNeed = 0;
  return m_fesocket.Detach();
}

void CQDSock5ProxyTCP::Close() {
  m_race.Cancel();
  m_hSocket = -1;
  m_eState = State::kIdle;
  m_uReplyNeed = 0;
  m_fesocket.Close();
}

bool CQDSock5ProxyTCP::SendAll(const std::string& msg) {
  // A short send counts as failure, as no remainder is kept for a later writable event.
  return qdsocket_send(m_hSocket, msg.data(), static_cast<uint32_t>(msg.size())) ==
         static_cast<int>(msg.size());
}

bool CQDSock5ProxyTCP::ExpectReply(size_t len, bool timed) {
  m_uReplyNeed = len;
  m_uReplyHave = 0;
  m_bStepTimed = timed && m_uStepTimeout > 0;
  m_uStepDeadline = qd_gettickcount() + m_uStepTimeout;
  return m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ, m_bStepTimed ? m_uStepTimeout : 0) != 0;
}

bool CQDSock5ProxyTCP::WaitForRest() {
  unsigned int left = 0;
  if (m_bStepTimed) {
    unsigned long long now = qd_gettickcount();
    // At the deadline the wait must fail here, because a remainder of 0 would be taken as no
    // time-out. With a 5000 ms step begun at tick 1000, a piece arriving at 4500 leaves 1500 ms,
    // and one at 6000 ends the step.
    if (now >= m_uStepDeadline) return false;
    left = static_cast<unsigned int>(m_uStepDeadline - now);
  }
  return m_fesocket.SelectEventOnce(QDSOCKET_EVENT_READ, left) != 0;
}

void CQDSock5ProxyTCP::OnWritable() {
  if (m_eState == State::kEstablished) {
    if (m_pSink) m_pSink->OnProxyWritable();
    return;
  }
  if (m_eState != State::kConnecting) return;
  if (!qdsocket_getsockname(m_hSocket, &m_uLocalIP, &m_wLocalPort)) return Finish(false);
  // A single method is offered, so OnReply can demand exactly this one back.
  m_uMethod = m_strUser.empty() ? socks5::kMethodNone : socks5::kMethodUserPassword;
  m_eState = State::kGreetingSent;
  if (!SendAll(socks5::Greeting(m_uMethod)) || !ExpectReply(socks5::kMethodReplyLen, true))
    Finish(false);
}

void CQDSock5ProxyTCP::OnReadable() {
  if (m_uReplyNeed == 0) {
    // An established association's control connection carries nothing
    // more; whatever comes is dropped (its end is what matters).
    char drop[256];
    if (m_eState == State::kEstablished && m_uCommand == socks5::kCmdUdpAssociate)
      (void)!qdsocket_recv(m_hSocket, drop, sizeof(drop));
    return;
  }
  int r = qdsocket_recv(m_hSocket, m_reply + m_uReplyHave,
                        static_cast<uint32_t>(m_uReplyNeed - m_uReplyHave));
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (!WaitForRest()) Finish(false);
    return;
  }
  if (r <= 0) return Finish(false);
  m_uReplyHave += static_cast<size_t>(r);
  if (m_uReplyHave == socks5::kCommandReplyHead && m_uReplyNeed == socks5::kCommandReplyHead &&
      (m_eState == State::kRequestSent || m_eState == State::kEstablished)) {
    // The head of a command reply tells how long the whole is (its bound
    // address may be IPv4, IPv6 or a name); nothing behind it is read.
    size_t whole = socks5::CommandReplyLength(m_reply);
    if (whole > m_uReplyNeed) m_uReplyNeed = whole;
  }
  if (m_uReplyHave < m_uReplyNeed) {
    if (!WaitForRest()) Finish(false);
    return;
  }
  m_uReplyNeed = 0;
  OnReply();
}

void CQDSock5ProxyTCP::OnReply() {
  switch (m_eState) {
    case State::kGreetingSent:
      if (!socks5::IsMethodReply(m_reply, m_uMethod)) {
        qdsyslog(1, kTag, __LINE__, "proxy %s:%d chose method %d, offered %d",
                 m_strProxyHost.c_str(), m_wProxyPort, m_reply[1], m_uMethod);
        return Finish(false);
      }
      if (m_uMethod == socks5::kMethodNone) return SendCommand();
      {
        std::string auth;
        socks5::UserPasswordRequest(m_strUser, m_strPassword, &auth);
        m_eState = State::kAuthSent;
        if (!SendAll(auth) || !ExpectReply(socks5::kAuthReplyLen, true)) Finish(false);
      }
      return;
    case State::kAuthSent:
      if (!socks5::IsAuthSuccess(m_reply)) {
        qdsyslog(1, kTag, __LINE__, "proxy %s:%d refused user[%s]", m_strProxyHost.c_str(),
                 m_wProxyPort, m_strUser.c_str());
        return Finish(false);
      }
      return SendCommand();
    case State::kRequestSent:
    case State::kEstablished: {
      uint32_t ip = 0;
      unsigned short port = 0;
      bool ok = socks5::ParseCommandReply(m_reply, m_uReplyHave, &ip, &port);
      if (!ok) {
        qdsyslog(1, kTag, __LINE__, "proxy %s:%d refused command %d: reply %d, address type %d",
                 m_strProxyHost.c_str(), m_wProxyPort, m_uCommand, m_reply[1], m_reply[3]);
      } else if (m_uCommand == socks5::kCmdUdpAssociate) {
        // A relay given as 0.0.0.0 is the proxy's own address.
        std::string host = socks5::CommandReplyHost(m_reply, m_uReplyHave);
        if (m_reply[3] == socks5::kAddrDomain || host == "0.0.0.0" || host == "::") {
          qd::strutf8 peer;
          qdsocket_getpeername6(m_hSocket, &peer, nullptr);
          host = peer.c_str();
        }
        if (ip == 0) qdsocket_getpeername(m_hSocket, &ip, nullptr);
        m_uRelayIP = ip;
        m_wRelayPort = port;
        m_strRelayHost = host;
      } else {
        m_uBoundIP = ip;
        m_wBoundPort = port;
      }
      return Finish(ok);
    }
    default:
      return;
  }
}

void CQDSock5ProxyTCP::SendCommand() {
  std::string req;
  switch (m_uCommand) {
    case socks5::kCmdConnect:
      if (!socks5::CommandRequest(m_uCommand, m_strTargetHost, m_wTargetPort, &req))
        return Finish(false);
      break;
    case socks5::kCmdBind:
      req = socks5::CommandRequest(m_uCommand, m_uBindIP, 0);
      break;
    default: {
      // UDP ASSOCIATE names the local port datagrams will come from, with
      // the unspecified address of the control connection's family (a
      // proxy reached over IPv6 may refuse an IPv4 one).
      struct sockaddr_storage local;
      socklen_t len = sizeof(local);
      bool v6 = getsockname(m_hSocket, reinterpret_cast<struct sockaddr*>(&local), &len) == 0 &&
                local.ss_family == AF_INET6;
      if (v6)
        socks5::CommandRequest(m_uCommand, "::", m_wTargetPort, &req);
      else
        req = socks5::CommandRequest(m_uCommand, 0, m_wTargetPort);
      break;
    }
  }
  m_eState = State::kRequestSent;
  if (!SendAll(req) || !ExpectReply(socks5::kCommandReplyHead, true)) Finish(false);
}

void CQDSock5ProxyTCP::OnClosed() {
  m_hSocket = -1;
  // With no reply outstanding this is the end of a working connection; a BIND still waiting for
  // its peer has one outstanding and falls through to a failed accept.
  if (m_eState == State::kEstablished && m_uReplyNeed == 0) {
    m_eState = State::kIdle;
    if (m_pSink) m_pSink->OnProxyClose();
    return;
  }
  Finish(false);
}

void CQDSock5ProxyTCP::OnTimeout() {
  qdsyslog(2, kTag, __LINE__, "proxy %s:%d: step %d timed out", m_strProxyHost.c_str(),
           m_wProxyPort, static_cast<int>(m_eState));
  Finish(false);
}

void CQDSock5ProxyTCP::OnRaceDone(netinternal::HappyEyeballs* race, int fd,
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

void CQDSock5ProxyTCP::Finish(bool success) {
  m_race.Cancel();
  bool accept_reply = m_eState == State::kEstablished;
  m_uReplyNeed = 0;
  if (success) {
    m_eState = State::kEstablished;
    m_fesocket.SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 1);
    if (m_uCommand == socks5::kCmdUdpAssociate) {
      // Watched for its end only: the association lives as long as it does.
      m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
    } else if (m_uCommand == socks5::kCmdBind && !accept_reply) {
      // The second reply comes when a peer connects, however late.
      ExpectReply(socks5::kCommandReplyHead, false);
    }
  } else {
    m_eState = State::kIdle;
    m_hSocket = -1;
    m_fesocket.Close();
  }
  if (!m_pSink) return;
  unsigned char result = success ? 1 : 0;
  switch (m_uCommand) {
    case socks5::kCmdConnect:
      m_pSink->OnProxyConnect(result);
      break;
    case socks5::kCmdBind:
      if (accept_reply)
        m_pSink->OnProxyBindAccept(result);
      else
        m_pSink->OnProxyBind(result);
      break;
    default:
      m_pSink->OnProxyUdpAssociate(result, m_uRelayIP, m_wRelayPort);
      break;
  }
}

}  // namespace av
}  // namespace halvik
