#include "net/happy_eyeballs.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/monotonic_clock.h"
#include "net/dns_settings.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {
namespace netinternal {

namespace {

int Slot(int family) {
  return family == AF_INET6 ? 1 : 0;
}

int Other(int family) {
  return family == AF_INET6 ? AF_INET : AF_INET6;
}

}  // namespace

bool IsIPv4Literal(const char* host) {
  if (!host) return false;
  DnsAddress a;
  return host[0] != '[' && ParseAddressLiteral(host, &a) && a.family == AF_INET;
}

// ---- attempts ----

void HappyEyeballs::Attempt::OnReadable() {
  // Data came with the connection.
  owner->OnAttemptDone(this, true);
}

void HappyEyeballs::Attempt::OnWritable() {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fesocket.GetSocket(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    owner->m_nLastError = err;
    fesocket.Close();
  }
  owner->OnAttemptDone(this, err == 0);
}

void HappyEyeballs::Attempt::OnClosed() {
  owner->OnAttemptDone(this, false);
}

// ---- the race ----

HappyEyeballs::HappyEyeballs(RaceSink* sink)
    : m_pSink(sink),
      m_bRunning(false),
      m_wPort(0),
      m_wBindPort(0),
      m_nPreferred(AF_INET6),
      m_nNext(AF_INET6),
      m_bWant{false, false},
      m_bAnswered{false, false},
      m_bConnecting(false),
      m_uAttemptDelay(250),
      m_uResolutionDelay(50),
      m_nAttempts(0),
      m_nLastError(0),
      m_uLastAttemptUs(0),
      m_lookup4(this),
      m_lookup6(this),
      m_resolutionTimer(this),
      m_attemptTimer(this),
      m_deadlineTimer(this),
      m_laterTimer(this),
      m_eLater(RaceOutcome::kRefused) {}

HappyEyeballs::~HappyEyeballs() {
  Cancel();
}

void HappyEyeballs::Cancel() {
  m_bRunning = false;
  m_lookup4.Cancel();
  m_lookup6.Cancel();
  m_resolutionTimer.Stop();
  m_attemptTimer.Stop();
  m_deadlineTimer.Stop();
  m_laterTimer.Stop();
  CloseAttempts();
  m_v4.clear();
  m_v6.clear();
}

bool HappyEyeballs::Start(const std::string& host, unsigned short port, const std::string& bind_ip,
                          unsigned short bind_port, unsigned int timeout_ms) {
  Cancel();
  if (!LoopContext::Current()) return false;
  const DnsSettings& s = CurrentDnsSettings();
  m_strHost = host;
  m_wPort = port;
  m_strBindIP = bind_ip;
  m_wBindPort = bind_port;
  m_uAttemptDelay = s.attempt_delay_ms ? s.attempt_delay_ms : 250;
  m_uResolutionDelay = s.resolution_delay_ms;
  m_nAttempts = 0;
  m_nLastError = 0;
  m_strReason.clear();
  m_winner = DnsAddress();
  m_bConnecting = false;
  m_bAnswered[0] = m_bAnswered[1] = false;
  m_answer[0] = m_answer[1] = DnsResult();
  m_bWant[0] = s.family != QDDNS_FAMILY_IPV6_ONLY;
  m_bWant[1] = s.family != QDDNS_FAMILY_IPV4_ONLY;
  m_nPreferred = s.family == QDDNS_FAMILY_PREFER_IPV4 || s.family == QDDNS_FAMILY_IPV4_ONLY
                     ? AF_INET
                     : AF_INET6;
  // A literal is tried as it is, whatever the family setting says.
  DnsAddress literal;
  if (ParseAddressLiteral(host.c_str(), &literal)) {
    m_bWant[Slot(literal.family)] = true;
    m_bWant[Slot(Other(literal.family))] = false;
    m_nPreferred = literal.family;
  }
  // A bind address keeps the race to its own family.
  DnsAddress local;
  if (!bind_ip.empty() && ParseAddressLiteral(bind_ip.c_str(), &local)) {
    m_bWant[Slot(Other(local.family))] = false;
    m_bWant[Slot(local.family)] = true;
    m_nPreferred = local.family;
  }
  m_nNext = m_nPreferred;
  m_bRunning = true;
  if (timeout_ms) m_deadlineTimer.Start(timeout_ms);
  // The lookup time-out of the setting, within the connect's own.
  unsigned int lookup_ms = s.timeout_ms;
  if (timeout_ms && timeout_ms < lookup_ms) lookup_ms = timeout_ms;
  // Both lookups go out before either answer is acted on.
  DnsResult now[2];
  bool known[2] = {false, false};
  for (int family : {AF_INET6, AF_INET}) {
    int i = Slot(family);
    if (!m_bWant[i]) continue;
    DnsLookup& lookup = family == AF_INET6 ? m_lookup6 : m_lookup4;
    known[i] = lookup.Begin(host, family, lookup_ms, &now[i], port);
  }
  for (int family : {m_nPreferred, Other(m_nPreferred)}) {
    int i = Slot(family);
    if (m_bWant[i] && known[i]) TakeAnswer(family, now[i]);
    if (!m_bRunning) return true;
  }
  Advance();
  return true;
}

void HappyEyeballs::OnDnsAnswer(DnsLookup* lookup, const DnsResult& result) {
  TakeAnswer(lookup->Family(), result);
  if (m_bRunning) Advance();
}

void HappyEyeballs::TakeAnswer(int family, const DnsResult& result) {
  int i = Slot(family);
  m_bAnswered[i] = true;
  m_answer[i] = result;
  if (!result.ok()) return;
  std::vector<DnsAddress>& list = family == AF_INET6 ? m_v6 : m_v4;
  for (const DnsAddress& a : result.addresses) list.push_back(a);
}

void HappyEyeballs::Advance() {
  int pref = Slot(m_nPreferred), other = 1 - pref;
  bool all_answered = (!m_bWant[0] || m_bAnswered[0]) && (!m_bWant[1] || m_bAnswered[1]);
  if (!m_bConnecting) {
    bool go = false;
    if (m_bWant[pref] && m_bAnswered[pref] && m_answer[pref].ok()) {
      go = true;
    } else if (m_bWant[other] && m_bAnswered[other] && m_answer[other].ok()) {
      // The other family answered: wait a moment for the preferred one.
      if (!m_bWant[pref] || m_bAnswered[pref] || m_uResolutionDelay == 0) {
        go = true;
      } else if (!m_resolutionTimer.Armed()) {
        m_resolutionTimer.Start(m_uResolutionDelay);
      }
    }
    if (!go) {
      if (all_answered) {
        m_resolutionTimer.Stop();
        std::string reason;
        for (int family : {AF_INET6, AF_INET}) {
          int i = Slot(family);
          if (!m_bWant[i]) continue;
          if (!reason.empty()) reason += "; ";
          reason += family == AF_INET6 ? "AAAA: " : "A: ";
          reason +=
              m_answer[i].reason.empty() ? DnsStatusText(m_answer[i].status) : m_answer[i].reason;
        }
        m_strReason = reason;
        Finish(-1, RaceOutcome::kLookupFailed);
      }
      return;
    }
    m_resolutionTimer.Stop();
    m_bConnecting = true;
    if (!StartAttempt() && m_attempts.empty()) {
      if (all_answered) {
        m_strReason = "every address failed at once";
        FinishLater(RaceOutcome::kRefused);
      }
    }
    return;
  }
  // New addresses while connecting: one starts at once when nothing is
  // pending, else when the attempt delay since the last one has passed.
  if (HaveAddresses()) {
    if (m_attempts.empty()) {
      StartAttempt();
    } else if (!m_attemptTimer.Armed()) {
      uint64_t since_ms = (qd_monotonic_us() - m_uLastAttemptUs) / 1000;
      m_attemptTimer.Start(
          since_ms >= m_uAttemptDelay ? 0 : m_uAttemptDelay - static_cast<unsigned int>(since_ms));
    }
  }
  if (m_attempts.empty() && !HaveAddresses() && all_answered && !m_laterTimer.Armed()) {
    char text[128] = "no address connected";
    if (m_nLastError)
      m_strReason = strerror_r(m_nLastError, text, sizeof(text));
    else
      m_strReason = text;
    Finish(-1, RaceOutcome::kRefused);
  }
}

DnsAddress HappyEyeballs::NextAddress() {
  std::vector<DnsAddress>* first = m_nNext == AF_INET6 ? &m_v6 : &m_v4;
  std::vector<DnsAddress>* second = m_nNext == AF_INET6 ? &m_v4 : &m_v6;
  std::vector<DnsAddress>* from = first->empty() ? second : first;
  DnsAddress a = from->front();
  from->erase(from->begin());
  m_nNext = Other(a.family);
  return a;
}

bool HappyEyeballs::StartAttempt() {
  while (HaveAddresses()) {
    DnsAddress a = NextAddress();
    int fd = a.family == AF_INET ? qdsocket_create(1) : qdsocket_create6(1, 0, AF_INET6);
    if (fd == -1) {
      m_nLastError = errno;
      continue;
    }
    if (!m_strBindIP.empty()) {
      DnsAddress local;
      struct sockaddr_storage ss;
      socklen_t len = 0;
      if (ParseAddressLiteral(m_strBindIP.c_str(), &local) && local.family == a.family)
        len = local.ToSockaddr(m_wBindPort, &ss);
      if (len == 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0)
        qdsyslog(1, "qdtcpsocket", __LINE__, "CQDTCPCnnSocket::Connect qdsocket_bind failed.");
    }
    struct sockaddr_storage ss;
    socklen_t len = a.ToSockaddr(m_wPort, &ss);
    ++m_nAttempts;
    qdsyslog(4, "qdtcpsocket", __LINE__, "connect %s: attempt %d to [%s]:%d", m_strHost.c_str(),
             m_nAttempts, a.ToText().c_str(), m_wPort);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      m_nLastError = errno;
      qdsocket_close(fd);
      continue;
    }
    std::unique_ptr<Attempt> attempt(new (std::nothrow) Attempt());
    if (!attempt) {
      qdsocket_close(fd);
      continue;
    }
    attempt->owner = this;
    attempt->address = a;
    attempt->fesocket.m_pSink = attempt.get();
    attempt->fesocket.SetSocket(fd);
    if (!attempt->fesocket.SelectEventOnce(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0)) continue;
    m_attempts.push_back(std::move(attempt));
    m_uLastAttemptUs = qd_monotonic_us();
    if (HaveAddresses()) m_attemptTimer.Start(m_uAttemptDelay);
    return true;
  }
  return false;
}

void HappyEyeballs::OnAttemptDone(Attempt* attempt, bool connected) {
  if (connected) {
    int fd = attempt->fesocket.Detach();
    m_winner = attempt->address;
    Finish(fd, RaceOutcome::kConnected);
    return;
  }
  for (auto it = m_attempts.begin(); it != m_attempts.end(); ++it) {
    if (it->get() != attempt) continue;
    m_attempts.erase(it);  // closes its handle
    break;
  }
  // A failed attempt makes room for the next address at once.
  if (HaveAddresses()) {
    m_attemptTimer.Stop();
    StartAttempt();
  }
  Advance();
}

void HappyEyeballs::CloseAttempts() {
  m_attempts.clear();
}

void HappyEyeballs::OnLoopTimer(LoopTimer* timer) {
  if (!m_bRunning) return;
  if (timer == &m_deadlineTimer) {
    m_strReason = "the connect time-out passed";
    Finish(-1, RaceOutcome::kTimedOut);
  } else if (timer == &m_laterTimer) {
    Finish(-1, m_eLater);
  } else if (timer == &m_resolutionTimer) {
    if (!m_bConnecting) {
      m_bConnecting = true;
      StartAttempt();
      Advance();
    }
  } else if (timer == &m_attemptTimer) {
    if (HaveAddresses()) StartAttempt();
    Advance();
  }
}

void HappyEyeballs::FinishLater(RaceOutcome outcome) {
  m_eLater = outcome;
  m_laterTimer.Start(0);
}

void HappyEyeballs::Finish(int fd, RaceOutcome outcome) {
  RaceSink* sink = m_pSink;
  Cancel();
  if (sink) {
    sink->OnRaceDone(this, fd, outcome);
  } else if (fd != -1) {
    qdsocket_close(fd);
  }
}

}  // namespace netinternal
}  // namespace av
}  // namespace halvik
