/*
 * Turns a list of hosts into unique addresses and tries a TCP connection to each in turn until one
 * yields a handle. Connect resolves the names, fills vecIPs and returns once an attempt has
 * started. The outcome arrives in OnConnected, which passes the handle to the sink or moves on to
 * the next address. Both walk the same list through GetNextIP and InternalConnect, so the front of
 * vecIPs is the address being tried. A bind address must be set before Connect to affect its first
 * attempt.
 */
#include "quendal/http_connector.h"

#include <set>
#include <string>

#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "Http";

}  // namespace

CHttpTCPConnector::CHttpTCPConnector(unsigned long long id, bool useProxy)
    : m_bUseProxy(useProxy),
      m_ullId(id),
      m_wPort(0),
      m_nTimeout(DEFAULT_TIMEOUT_MS),
      m_wBindPort(0),
      m_pSink(nullptr),
      m_pSocket(nullptr) {}

CHttpTCPConnector::~CHttpTCPConnector() {
  delete m_pSocket;
}

void CHttpTCPConnector::SetIpAndPort2Bind(const char* ip, unsigned short port) {
  m_strBindIP = qd::strutf8(ip);
  m_wBindPort = port;
}

// True means only that an attempt was started. False means bad arguments, no resolved address, or
// that no attempt could be started.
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

  std::set<std::string> taken;
  for (const qd::strutf8& host : hosts) {
    qdsyslog(4, kTag, __LINE__, "gethostbyname of ip %s", host.c_str());
    tag_qdnet_iplist6 list{};
    unsigned char resolved = 0;
    qdnet_gethostbyname6_ex(host.c_str(), &list, &resolved);
    if (list.count == 0) {
      qdsyslog(2, kTag, __LINE__, "Id[%llu] gethostbyname fail for host [%s]", m_ullId,
               host.c_str());
      continue;
    }
    // At most ten addresses are taken per host, whatever count says.
    for (uint32_t i = 0; i < list.count && i < 10; ++i) {
      char text[65] = {0};
      if (!qdnet_iptostr6(&list.iplist[i], text, sizeof(text)) || text[0] == 0) continue;
      // The set only detects duplicates, also across hosts; the vector keeps the order of
      // resolution, which is the order of the attempts.
      if (taken.insert(text).second) vecIPs.push_back(qd::strutf8(text));
      qdsyslog(4, kTag, __LINE__, "Id[%llu] gethostbyname for host [%s]->[%u][%s]", m_ullId,
               host.c_str(), i, text);
    }
  }
  for (const qd::strutf8& ip : vecIPs) {
    qdsyslog(4, kTag, __LINE__, "CHttpTCPConnector::Connect:Id[%llu] unique ip of vecIPs:%s",
             m_ullId, ip.c_str());
  }
  if (vecIPs.empty()) return false;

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

// Each attempt gets a fresh socket, and the previous one is deleted first, so at most one is owned
// at a time. Port and time-out come from the members Connect stored.
bool CHttpTCPConnector::InternalConnect(const qd::strutf8& address) {
  delete m_pSocket;
  m_pSocket = m_bUseProxy ? QDCreateCnnTCPSocket() : QDCreateNoneProxyCnnTCPSocket();
  if (!m_pSocket) return false;
  m_pSocket->SetSink(this);
  m_pSocket->SetIpAndPort2Bind(m_strBindIP.size() > 0 ? m_strBindIP.c_str() : nullptr, m_wBindPort);
  return m_pSocket->Connect(address.c_str(), m_wPort, static_cast<unsigned int>(m_nTimeout)) != 0;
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

void CHttpTCPConnector::OnConnected(unsigned char success, CQDITCPCnnSocket* socket,
                                    unsigned char error) {
  (void)error;  // refused, failed and timed out attempts are handled alike
  // A report from a socket that is no longer the current one must not advance the list.
  if (socket != m_pSocket) return;
  if (success) {
    int handle = m_pSocket->Detach();
    if (handle >= 0) {
      if (m_pSink) m_pSink->OnTCPConnected(1, handle);
      return;
    }
    // Connected without a handle to hand over: counts as a failed attempt.
  }
  qd::strutf8 address;
  while (GetNextIP(address)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Connect To Next IP [%s:%hu] ", m_ullId, address.c_str(),
             m_wPort);
    if (InternalConnect(address)) return;
  }
  // The list is used up: the sink hears of failure once, not for each address.
  if (m_pSink) m_pSink->OnTCPConnected(0, -1);
}

}  // namespace av
}  // namespace halvik
