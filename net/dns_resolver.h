// Name lookups on an IO task's readiness loop through c-ares: its sockets
// and time-outs are served by the task's own loop, no thread is started.
//
//   DnsLookup   one lookup of one name for one family, owned by whoever
//               waits for it; deleting it withdraws it.
//   DnsResolver the IO task's c-ares channel (LoopContext::Resolver).
//
// Lookups of the same name and family on one task share one query. Every
// answer from a server goes into the process-wide cache (dns_cache.h).
#ifndef QUENDAL_NET_DNS_RESOLVER_H
#define QUENDAL_NET_DNS_RESOLVER_H

#include <ares.h>
#include <stdint.h>

#include <list>
#include <map>
#include <string>

#include "net/dns_cache.h"
#include "net/loop_context.h"

namespace halvik {
namespace av {
namespace netinternal {

class DnsLookup;

// Told the answer of a lookup that did not answer at once. It may delete
// the lookup (and start others) inside.
class DnsLookupSink {
 public:
  virtual ~DnsLookupSink() {}
  virtual void OnDnsAnswer(DnsLookup* lookup, const DnsResult& result) = 0;
};

// The answer for `name` and `family` (AF_INET, AF_INET6) when it is known
// without waiting: an address literal of that family, an override for the
// name and `port` (dns_override.h), the hosts file, a special name or the
// cache. False when a server has to be asked. Any thread.
bool AnswerWithoutWaiting(const std::string& name, int family, DnsResult* out,
                          unsigned short port = 0);

class DnsLookup : public LoopTimerSink {
 public:
  explicit DnsLookup(DnsLookupSink* sink);
  ~DnsLookup() override;
  DnsLookup(const DnsLookup&) = delete;
  DnsLookup& operator=(const DnsLookup&) = delete;

  // Looks `name` up for `family`, for a connect to `port` (which picks the
  // override that applies; 0 when unknown). When the answer is known at
  // once it goes to *now and the result is true (the sink is not told).
  // Otherwise false: the lookup runs on the current IO task's loop and the
  // sink hears its answer later, a kTimeout failure after `timeout_ms` (0:
  // the setting's time-out) at the latest. Off an IO task (or without
  // resources) the answer is at once, a kNoResolver failure. Every failure
  // of a name is logged: "lookup of NAME (A|AAAA) failed (STATUS): REASON",
  // STATUS as DnsStatusText gives it. On the IO task's thread.
  bool Begin(const std::string& name, int family, unsigned int timeout_ms, DnsResult* now,
             unsigned short port = 0);
  // Withdraws a pending lookup: the sink hears nothing of it.
  void Cancel();
  bool Pending() const { return m_pQuery != nullptr || m_bReady; }
  const std::string& Name() const { return m_strName; }
  int Family() const { return m_nFamily; }

 private:
  friend class DnsResolver;
  void OnLoopTimer(LoopTimer* timer) override;

  DnsLookupSink* m_pSink;
  std::string m_strName;
  int m_nFamily;
  DnsResolver* m_pResolver;
  void* m_pQuery;  // the shared query waited on, or null
  std::list<DnsLookup*>::iterator m_itWaiter;
  bool m_bReady;  // answered, waiting in the resolver's list for delivery
  std::list<DnsLookup*>::iterator m_itReady;
  DnsResult m_result;
  LoopTimer m_deadline;
};

class DnsResolver : public LoopTimerSink {
 public:
  // A resolver on the context's loop; null when c-ares cannot start.
  static DnsResolver* Create(LoopContext* context);
  ~DnsResolver() override;
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // Starts (or joins) the query for the lookup's name and family.
  bool Submit(DnsLookup* lookup);
  // Takes a lookup out of its query or of the delivery list.
  void Withdraw(DnsLookup* lookup);
  // Starts a query whose answer only fills the cache (nobody waits).
  void Prefetch(const std::string& name, int family);
  // Queries c-ares has not answered yet.
  size_t InFlight() const { return m_queries.size(); }

 private:
  // One c-ares channel. Settings that change while queries are out open a
  // new channel; the old one ends when its last query did.
  struct Channel {
    DnsResolver* owner;
    ares_channel channel;
    std::map<int, int> sockets;  // c-ares socket -> interest wanted
    size_t queries;              // not answered yet
    bool retired;
  };
  struct Query {
    DnsResolver* owner;
    Channel* channel;
    std::string key;
    std::string name;
    int family;
    std::list<DnsLookup*> waiters;
  };

  explicit DnsResolver(LoopContext* context);
  // The channel for new queries under the current setting; null when none
  // can be opened.
  Channel* CurrentChannel();
  Channel* OpenChannel();
  void CloseChannel(Channel* c);
  // Closes retired channels that have no query left (outside c-ares).
  void Reap();
  // A new query on the current channel, with `waiter` (may be null)
  // joined; false when none can be made.
  bool StartQuery(const std::string& key, const std::string& name, int family, DnsLookup* waiter);
  void OnQueryDone(Query* q, int status, struct ares_addrinfo* ai);
  void MakeReady(DnsLookup* lookup, const DnsResult& result);
  void DeliverReady();
  void UpdateTimer();
  void OnLoopTimer(LoopTimer* timer) override;
  void OnSocketState(Channel* c, int fd, int readable, int writable);
  void OnSocketEvent(Channel* c, int fd, int events);

  static void SocketStateCallback(void* data, ares_socket_t fd, int readable, int writable);
  static void AddrInfoCallback(void* arg, int status, int timeouts, struct ares_addrinfo* ai);
  static void SocketProc(qdfe_eventloop_t* loop, int fd, int events, void* data);

  LoopContext* m_pContext;
  Channel* m_pCurrent;
  uint64_t m_uGeneration;
  std::list<Channel*> m_channels;  // the current one and the retired ones
  std::map<std::string, Query*> m_queries;
  std::list<DnsLookup*> m_ready;
  LoopTimer m_timer;  // c-ares time-outs and the delivery of answers
};

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_DNS_RESOLVER_H
