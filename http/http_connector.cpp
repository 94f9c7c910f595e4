#include "quendal/http_connector.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/alive_check.h"
#include "net/dns_resolver.h"
#include "net/dns_settings.h"
#include "net/loop_context.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "Http";

}  // namespace

// The lookups of the host list and the attempts that race the current one.
struct CHttpTCPConnectorRace : public netinternal::DnsLookupSink,
                               public netinternal::LoopTimerSink {
  struct Host {
    std::string name;
    std::unique_ptr<netinternal::DnsLookup> lookup[2];  // [0] A, [1] AAAA
    bool want[2] = {false, false};
    bool answered[2] = {false, false};
    netinternal::DnsResult result[2];
    bool composed = false;  // every family it asked for went into the list
    bool taken[2] = {false, false};
    bool any = false;  // some address came
    unsigned int numbered = 0;
  };

  explicit CHttpTCPConnectorRace(CHttpTCPConnector* owner_)
      : owner(owner_), resolution_timer(this), attempt_timer(this) {
    const netinternal::DnsSettings& s = netinternal::CurrentDnsSettings();
    preferred = s.family == QDDNS_FAMILY_PREFER_IPV4 || s.family == QDDNS_FAMILY_IPV4_ONLY ? 0 : 1;
    want4 = s.family != QDDNS_FAMILY_IPV6_ONLY;
    want6 = s.family != QDDNS_FAMILY_IPV4_ONLY;
    resolution_delay = s.resolution_delay_ms;
    attempt_delay = s.attempt_delay_ms ? s.attempt_delay_ms : 250;
  }
  ~CHttpTCPConnectorRace() override {
    for (CQDITCPCnnSocket* s : racing) delete s;
  }

  void AddHost(const std::string& name) {
    std::unique_ptr<Host> h(new Host());
    h->name = name;
    netinternal::DnsAddress literal;
    bool is_literal = netinternal::ParseAddressLiteral(name.c_str(), &literal);
    h->want[0] = is_literal ? literal.family == AF_INET : want4;
    h->want[1] = is_literal ? literal.family == AF_INET6 : want6;
    for (int i = 0; i < 2; ++i) {
      if (!h->want[i]) continue;
      h->lookup[i].reset(new netinternal::DnsLookup(this));
      netinternal::DnsResult now;
      if (h->lookup[i]->Begin(name, i ? AF_INET6 : AF_INET, 0, &now, owner->m_wPort)) {
        h->answered[i] = true;
        h->result[i] = now;
      }
    }
    hosts.push_back(std::move(h));
  }

  bool AllAnswered(int family_slot = -1) const {
    for (const auto& h : hosts)
      for (int i = 0; i < 2; ++i)
        if ((family_slot < 0 || family_slot == i) && h->want[i] && !h->answered[i]) return false;
    return true;
  }

  bool AnyAddress(int slot) const {
    for (const auto& h : hosts)
      if (h->answered[slot] && h->result[slot].ok()) return true;
    return false;
  }

  // The addresses answered so far (each family of each host once) into the
  // connector's list: unique, alternating by family, preferred first, after
  // the address being tried.
  void Compose() {
    std::vector<std::string> fresh[2];
    for (auto& h : hosts) {
      if (h->composed) continue;
      bool done = (!h->want[0] || h->answered[0]) && (!h->want[1] || h->answered[1]);
      h->composed = done;
      std::vector<netinternal::DnsAddress> addrs;
      for (int i : {preferred, 1 - preferred}) {
        if (!h->answered[i] || !h->result[i].ok() || h->taken[i]) continue;
        h->taken[i] = true;
        for (const auto& a : h->result[i].addresses) addrs.push_back(a);
      }
      if (addrs.empty()) {
        if (done && !h->any)
          qdsyslog(2, kTag, __LINE__, "Id[%llu] gethostbyname fail for host [%s]", owner->m_ullId,
                   h->name.c_str());
        continue;
      }
      for (const auto& a : addrs) {
        std::string text = a.ToText();
        if (text.empty()) continue;
        if (taken.insert(text).second) fresh[a.family == AF_INET6 ? 1 : 0].push_back(text);
        qdsyslog(4, kTag, __LINE__, "Id[%llu] gethostbyname for host [%s]->[%u][%s]",
                 owner->m_ullId, h->name.c_str(), h->numbered++, text.c_str());
      }
      h->any = true;
    }
    // Alternate the families over what is still to try.
    bool keep = owner->m_pSocket && front_tried && owner->vecIPs.size() > 0;
    std::vector<std::string> left[2];
    for (size_t k = 0; k < owner->vecIPs.size(); ++k) {
      std::string text = owner->vecIPs[k].c_str();
      if (k == 0 && keep) continue;  // the one tried last stays first
      netinternal::DnsAddress a;
      netinternal::ParseAddressLiteral(text.c_str(), &a);
      left[a.family == AF_INET6 ? 1 : 0].push_back(text);
    }
    for (int i = 0; i < 2; ++i) left[i].insert(left[i].end(), fresh[i].begin(), fresh[i].end());
    qdstl::vector<qd::strutf8> list;
    if (keep) list.push_back(owner->vecIPs[0]);
    front_tried = keep;
    size_t n[2] = {0, 0};
    int next = preferred;
    while (n[0] < left[0].size() || n[1] < left[1].size()) {
      if (n[next] >= left[next].size()) next = 1 - next;
      list.push_back(qd::strutf8(left[next][n[next]++].c_str()));
      next = 1 - next;
    }
    owner->vecIPs = list;
  }

  void OnDnsAnswer(netinternal::DnsLookup* lookup, const netinternal::DnsResult& result) override {
    for (auto& h : hosts)
      for (int i = 0; i < 2; ++i)
        if (h->lookup[i].get() == lookup) {
          h->answered[i] = true;
          h->result[i] = result;
        }
    owner->OnLookupsMoved();
  }

  void OnLoopTimer(netinternal::LoopTimer* timer) override {
    if (timer == &resolution_timer) {
      resolution_passed = true;
      owner->OnLookupsMoved();
    } else
      owner->OnAttemptDelay();
  }

  CHttpTCPConnector* owner;
  std::vector<std::unique_ptr<Host>> hosts;
  std::set<std::string> taken;
  int preferred;  // slot of the preferred family
  bool want4, want6;
  unsigned int resolution_delay, attempt_delay;
  CAliveFlag alive;                 // the connector (and this) still exist
  unsigned int attempt_serial = 0;  // grows with every attempt started
  bool front_tried = false;         // the list's first address was tried (by the current socket)
  bool started = false;             // addresses went to attempts
  bool resolution_passed = false;   // the resolution delay ran out
  bool current_failed = false;      // m_pSocket's attempt ended without success
  std::vector<CQDITCPCnnSocket*> racing;  // earlier attempts still pending
  netinternal::LoopTimer resolution_timer, attempt_timer;
};

CHttpTCPConnector::CHttpTCPConnector(unsigned long long id, bool useProxy)
    : m_bUseProxy(useProxy),
      m_ullId(id),
      m_wPort(0),
      m_nTimeout(DEFAULT_TIMEOUT_MS),
      m_wBindPort(0),
      m_pSink(nullptr),
      m_pSocket(nullptr),
      m_pRace(nullptr) {}

CHttpTCPConnector::~CHttpTCPConnector() {
  delete m_pRace;
  delete m_pSocket;
}

void CHttpTCPConnector::SetIpAndPort2Bind(const char* ip, unsigned short port) {
  m_strBindIP = qd::strutf8(ip);
  m_wBindPort = port;
}

bool CHttpTCPConnector::Connect(const qdstl::list<qd::strutf8>& hosts, unsigned short port,
                                int timeout) {
  if (hosts.size() == 0 || port == 0) {
    qdsyslog(2, kTag, __LINE__, "Id[%llu] Connect:strIPs is empty or wPort[%hu] is 0", m_ullId,
             port);
    return false;
  }
  // A negative time-out would turn into weeks: it counts as none given.
  m_nTimeout = timeout > 0 ? timeout : DEFAULT_TIMEOUT_MS;
  m_wPort = port;
  vecIPs.clear();
  delete m_pRace;
  m_pRace = new CHttpTCPConnectorRace(this);
  for (const qd::strutf8& host : hosts) {
    qdsyslog(4, kTag, __LINE__, "gethostbyname of ip %s", host.c_str());
    m_pRace->AddHost(host.c_str());
  }
  if (!m_pRace->AllAnswered()) {
    // The rest follows from the loop: attempts once the lookups allow them.
    OnLookupsMoved();
    return true;
  }
  m_pRace->Compose();
  return StartAttempts();
}

bool CHttpTCPConnector::StartAttempts() {
  for (const qd::strutf8& ip : vecIPs) {
    qdsyslog(4, kTag, __LINE__, "CHttpTCPConnector::Connect:Id[%llu] unique ip of vecIPs:%s",
             m_ullId, ip.c_str());
  }
  if (vecIPs.empty()) return false;
  m_pRace->started = true;

  qd::strutf8 address = vecIPs.front();
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Start Connect To [%s:%hu]", m_ullId, address.c_str(),
           m_wPort);
  if (InternalConnect(address)) return true;
  qdsyslog(2, kTag, __LINE__, "Id[%llu] InternalConnect To [%s:%hu] failed", m_ullId,
           address.c_str(), m_wPort);
  while (GetNextIP(address)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Connect To Next IP [%s:%hu] ", m_ullId, address.c_str(),
             m_wPort);
    if (InternalConnect(address)) return true;
    qdsyslog(2, kTag, __LINE__, "Id[%llu] InternalConnect To [%s:%hu] failed", m_ullId,
             address.c_str(), m_wPort);
  }
  return false;
}

bool CHttpTCPConnector::InternalConnect(const qd::strutf8& address) {
  delete m_pSocket;
  // The address is the list's first (every caller makes it so).
  m_pRace->front_tried = true;
  m_pRace->current_failed = true;  // until the attempt is under way
  m_pSocket = m_bUseProxy ? QDCreateCnnTCPSocket() : QDCreateNoneProxyCnnTCPSocket();
  if (!m_pSocket) return false;
  m_pSocket->SetSink(this);
  m_pSocket->SetIpAndPort2Bind(m_strBindIP.size() > 0 ? m_strBindIP.c_str() : nullptr, m_wBindPort);
  // A proxy socket may report its failure inside Connect: the connector
  // then moved on (or ended, or was deleted by its sink) already.
  CAliveCheck check(m_pRace->alive);
  unsigned int serial = ++m_pRace->attempt_serial;
  bool started =
      m_pSocket->Connect(address.c_str(), m_wPort, static_cast<unsigned int>(m_nTimeout)) != 0;
  if (!check.Alive() || m_pRace->attempt_serial != serial) return true;
  if (!started) return false;
  m_pRace->current_failed = false;
  // The next address joins the race if this one has not connected by then.
  if (vecIPs.size() > 1)
    m_pRace->attempt_timer.Start(m_pRace->attempt_delay);
  else
    m_pRace->attempt_timer.Stop();
  return true;
}

bool CHttpTCPConnector::GetNextIP(qd::strutf8& address) {
  if (vecIPs.empty()) return false;
  // The front is the address that just failed. With A and B listed, the first call drops A and
  // gives B; the second drops B and returns false, leaving address unchanged.
  vecIPs.erase(vecIPs.begin());
  if (vecIPs.empty()) return false;
  address = vecIPs.front();
  return true;
}

void CHttpTCPConnector::OnLookupsMoved() {
  CHttpTCPConnectorRace* race = m_pRace;
  int pref = race->preferred;
  bool all = race->AllAnswered();
  if (!race->started) {
    // (Also after a start that found no address: answers may bring some.)
    // The preferred family answers first, or the other one waits the
    // resolution delay for it.
    bool go = all;
    if (!go && race->AllAnswered(1 - pref) && race->AnyAddress(1 - pref)) {
      if (race->resolution_delay == 0 || race->resolution_passed || race->AllAnswered(pref))
        go = true;
      else if (!race->resolution_timer.Armed())
        race->resolution_timer.Start(race->resolution_delay);
      else
        return;
    }
    if (!go && race->AllAnswered(pref) && race->AnyAddress(pref)) go = true;
    if (!go) return;
    race->resolution_timer.Stop();
    race->Compose();
    if (StartAttempts()) return;
    if (!race->AllAnswered()) return;  // late answers may still bring addresses
    if (m_pSink) m_pSink->OnTCPConnected(0, -1);
    return;
  }
  // Answers after the attempts began join the list; the next of them joins
  // the race after the attempt delay.
  race->Compose();
  if (m_pSocket && !race->current_failed) {
    if (vecIPs.size() > 1 && !race->attempt_timer.Armed())
      race->attempt_timer.Start(race->attempt_delay);
    return;
  }
  OnAttemptFailedMoveOn();
}

void CHttpTCPConnector::OnAttemptDelay() {
  if (!m_pSocket || m_pRace->current_failed || vecIPs.size() < 2) return;
  // The current attempt keeps running beside the next one.
  m_pRace->racing.push_back(m_pSocket);
  m_pSocket = nullptr;
  qd::strutf8 address;
  while (GetNextIP(address)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Connect To Next IP [%s:%hu] ", m_ullId, address.c_str(),
             m_wPort);
    if (InternalConnect(address)) return;
  }
  m_pRace->current_failed = true;
  OnAttemptFailedMoveOn();
}

void CHttpTCPConnector::OnAttemptFailedMoveOn() {
  CHttpTCPConnectorRace* race = m_pRace;
  // Addresses that came after the list ran out start from its first.
  if (!race->front_tried && vecIPs.size() > 0 && StartAttempts()) return;
  qd::strutf8 address;
  while (GetNextIP(address)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Connect To Next IP [%s:%hu] ", m_ullId, address.c_str(),
             m_wPort);
    if (InternalConnect(address)) return;
  }
  race->current_failed = true;
  // Nothing left to start: the end waits for the attempts and lookups
  // still out.
  if (!race->racing.empty() || !race->AllAnswered()) return;
  if (m_pSink) m_pSink->OnTCPConnected(0, -1);
}

void CHttpTCPConnector::OnConnected(unsigned char success, CQDITCPCnnSocket* socket,
                                    unsigned char error) {
  (void)error;  // refused, failed and timed out attempts are handled alike
  CHttpTCPConnectorRace* race = m_pRace;
  if (!race) return;
  auto it = std::find(race->racing.begin(), race->racing.end(), socket);
  bool current = socket == m_pSocket;
  if (!current && it == race->racing.end()) return;
  if (success) {
    int handle = socket->Detach();
    if (handle >= 0) {
      // The winner stays with the connector; every other attempt is closed.
      if (!current) {
        race->racing.erase(it);
        delete m_pSocket;
        m_pSocket = socket;
      }
      for (CQDITCPCnnSocket* s : race->racing) delete s;
      race->racing.clear();
      race->attempt_timer.Stop();
      race->resolution_timer.Stop();
      for (auto& h : race->hosts)
        for (auto& l : h->lookup)
          if (l) l->Cancel();
      if (m_pSink) m_pSink->OnTCPConnected(1, handle);
      return;
    }
    // Connected without a handle to hand over: counts as a failed attempt.
  }
  if (!current) {
    race->racing.erase(it);
    delete socket;
    // A failed attempt makes room for the next address at once.
    if (m_pSocket && !race->current_failed) {
      if (vecIPs.size() > 1) OnAttemptDelay();
      return;
    }
    if (!race->racing.empty() || !race->AllAnswered()) return;
    if (m_pSink) m_pSink->OnTCPConnected(0, -1);
    return;
  }
  OnAttemptFailedMoveOn();
}

}  // namespace av
}  // namespace halvik
