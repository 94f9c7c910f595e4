// CHttpTCPConnector: one connected TCP handle for an HTTP request. It turns
// a list of host names into a list of unique addresses (in the order they
// were first met), tries them one after another, each through a fresh
// connect socket (direct, or following the global proxy settings), and
// reports the first connected handle, or the failure of the last address, to
// its sink.
//
// Names are looked up on the IO task's own loop, A and AAAA in parallel,
// never blocking it; the addresses are tried alternating by family, a new
// attempt starting every attempt delay while earlier ones are pending (the
// first to connect wins, the others are closed). Families, order and delays
// follow the lookup setting (proxy.h).
//
// Threads: created, used and deleted on the thread of the IO task that runs
// its connect sockets (task_io.h); the sink is called there, from inside the
// readiness loop.
//
// Ownership: the creator owns the connector; the sink is not owned. A handle
// reported through OnTCPConnected belongs to the sink. Deleting the connector
// ends the current attempt without calling the sink.
#ifndef QUENDAL_HTTP_CONNECTOR_H
#define QUENDAL_HTTP_CONNECTOR_H

#include "quendal/export.h"
#include "quendal/list.h"
#include "quendal/socket.h"
#include "quendal/strutf8.h"
#include "quendal/vector.h"

namespace halvik {
namespace av {

// Told the outcome of CHttpTCPConnector::Connect.
class QD_EXPORT CHttpTCPConnectorSink {
 public:
  CHttpTCPConnectorSink() {}
  CHttpTCPConnectorSink(const CHttpTCPConnectorSink&) {}
  CHttpTCPConnectorSink& operator=(const CHttpTCPConnectorSink&) { return *this; }
  virtual ~CHttpTCPConnectorSink() {}

  // (1, handle): connected; the open handle now belongs to the sink.
  // (0, -1): every address failed. The sink may delete the connector inside
  // this call.
  virtual void OnTCPConnected(unsigned char success, int handle) = 0;
};

struct CHttpTCPConnectorRace;

class QD_EXPORT CHttpTCPConnector : public CQDITCPCnnSocketSink {
 public:
  // The connect time-out when Connect is given 0, in milliseconds.
  static constexpr int DEFAULT_TIMEOUT_MS = 5000;

  // `id` is the request id shown in the log lines; `useProxy` makes every
  // connect socket follow the global proxy settings (QDCreateCnnTCPSocket)
  // instead of connecting directly.
  CHttpTCPConnector(unsigned long long id, bool useProxy);
  // Deletes the current connect socket (closing a handle not yet taken);
  // calls no sink.
  ~CHttpTCPConnector() override;
  CHttpTCPConnector(const CHttpTCPConnector&) = delete;
  CHttpTCPConnector& operator=(const CHttpTCPConnector&) = delete;

  // From the current connect socket: the outcome of its attempt.
  void OnConnected(unsigned char success, CQDITCPCnnSocket* socket, unsigned char error) override;
  // Local address (dotted text; null for none) and port that every connect
  // socket binds before connecting.
  void SetIpAndPort2Bind(const char* ip, unsigned short port) override;

  // The sink told the outcome (not owned; null reports nothing).
  void SetSink(CHttpTCPConnectorSink* sink) { m_pSink = sink; }
  // Resolves `hosts` (names or address literals, in order) and starts the
  // first attempt on `port` with `timeout` ms per address (0: 5000). True
  // when an attempt (or a lookup) is under way: its outcome arrives later
  // through OnTCPConnected. False, without calling the sink, for an empty
  // host list or port 0 (nothing is resolved), and, when every host was
  // answered at once (literals, the hosts file, the cache), when none gave
  // an address or every address failed at once; names still to be looked
  // up report such an end later as OnTCPConnected(0, -1). Call it once per
  // connector.
  bool Connect(const qdstl::list<qd::strutf8>& hosts, unsigned short port, int timeout);

  // The addresses still to try; the first is the one being tried.
  const qdstl::vector<qd::strutf8>& GetAddresses() const { return vecIPs; }

 private:
  friend struct CHttpTCPConnectorRace;
  bool InternalConnect(const qd::strutf8& address);
  bool GetNextIP(qd::strutf8& address);
  // Starts the first address that starts (after the lookups); false when
  // none did.
  bool StartAttempts();
  // The lookups moved on (an answer, the resolution delay).
  void OnLookupsMoved();
  // The current attempt ran the attempt delay: the next address joins.
  void OnAttemptDelay();
  // The current attempt failed: the next address that starts, or the end.
  void OnAttemptFailedMoveOn();

  bool m_bUseProxy;
  unsigned long long m_ullId;
  unsigned short m_wPort;
  int m_nTimeout;
  qdstl::vector<qd::strutf8> vecIPs;
  qd::strutf8 m_strBindIP;
  unsigned short m_wBindPort;
  CHttpTCPConnectorSink* m_pSink;
  CQDITCPCnnSocket* m_pSocket;
  CHttpTCPConnectorRace* m_pRace;  // lookups and the attempts racing the current one
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_CONNECTOR_H
