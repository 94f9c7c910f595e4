#include "net/dns_resolver.h"

#include <netdb.h>
#include <string.h>

#include <mutex>
#include <new>

#include "net/dns_override.h"
#include "net/dns_settings.h"
#include "net/hosts_file.h"
#include "quendal/log.h"

namespace halvik {
namespace av {
namespace netinternal {

namespace {

const char kTag[] = "qddns";
const int kReceiveBuffer = 1 << 20;

std::once_flag g_library_once;
bool g_library_ok = false;

bool LibraryReady() {
  std::call_once(g_library_once, [] { g_library_ok = ares_library_init(ARES_LIB_INIT_ALL) == 0; });
  return g_library_ok;
}

std::string QueryKey(const std::string& name, int family) {
  std::string key;
  key.reserve(name.size() + 2);
  for (char c : name) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  key.push_back('/');
  key.push_back(family == AF_INET6 ? '6' : '4');
  return key;
}

DnsStatus StatusOf(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return DnsStatus::kOk;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return DnsStatus::kNotFound;
    case ARES_ETIMEOUT:
      return DnsStatus::kTimeout;
    case ARES_EBADNAME:
    case ARES_EBADFAMILY:
    case ARES_EBADSTR:
      return DnsStatus::kBadName;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
      return DnsStatus::kServerFailure;
    default:
      return DnsStatus::kNoResolver;
  }
}

// The answer of c-ares and the shortest TTL of its records.
DnsResult ResultOf(int status, const struct ares_addrinfo* ai, int family, unsigned int* ttl_s) {
  DnsResult r;
  r.status = StatusOf(status);
  int ttl = -1;
  if (status == ARES_SUCCESS && ai) {
    for (const struct ares_addrinfo_node* n = ai->nodes; n; n = n->ai_next) {
      if (n->ai_family != family || !n->ai_addr) continue;
      DnsAddress a;
      a.family = family;
      if (family == AF_INET6)
        memcpy(a.bytes, &reinterpret_cast<const struct sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
      else
        memcpy(a.bytes, &reinterpret_cast<const struct sockaddr_in*>(n->ai_addr)->sin_addr, 4);
      bool seen = false;
      for (const DnsAddress& b : r.addresses) seen = seen || b == a;
      if (!seen) r.addresses.push_back(a);
      if (ttl < 0 || n->ai_ttl < ttl) ttl = n->ai_ttl;
    }
    for (const struct ares_addrinfo_cname* c = ai->cnames; c; c = c->next)
      if (ttl < 0 || c->ttl < ttl) ttl = c->ttl;
  }
  if (r.status == DnsStatus::kOk && r.addresses.empty()) {
    r.status = DnsStatus::kNotFound;
    r.reason = "no address of this family";
  } else if (status == ARES_ENOTFOUND) {
    r.reason = "the name does not exist";
  } else if (status == ARES_ENODATA) {
    r.reason = "no address of this family";
  } else if (status == ARES_ETIMEOUT) {
    r.reason = "the servers did not answer";
  } else if (status == ARES_ECONNREFUSED) {
    // c-ares tells no more when every server failed one way or another.
    r.reason = "SERVFAIL or REFUSED from every server, or none could be reached";
  } else if (r.status != DnsStatus::kOk) {
    r.reason = ares_strerror(status);
  }
  *ttl_s = ttl > 0 ? static_cast<unsigned int>(ttl) : 0;
  return r;
}

const char* RecordType(int family) {
  return family == AF_INET6 ? "AAAA" : "A";
}

void LogFailure(const std::string& name, int family, const DnsResult& r) {
  qdsyslog(3, kTag, __LINE__, "lookup of %s (%s) failed (%s): %s", name.c_str(), RecordType(family),
           DnsStatusText(r.status), r.reason.empty() ? DnsStatusText(r.status) : r.reason.c_str());
}

}  // namespace

bool AnswerWithoutWaiting(const std::string& name, int family, DnsResult* out,
                          unsigned short port) {
  DnsResult r;
  DnsAddress literal;
  if (name.empty()) {
    r.status = DnsStatus::kBadName;
    r.reason = "empty name";
    *out = r;
    return true;
  }
  if (ParseAddressLiteral(name.c_str(), &literal)) {
    if (literal.family == family) {
      r.status = DnsStatus::kOk;
      r.addresses.push_back(literal);
    } else {
      r.status = DnsStatus::kNotFound;
      r.reason = "an address of the other family";
    }
    *out = r;
    return true;
  }
  if (OverrideAnswer(name, port, family, out)) return true;
  if (LocalAnswer(name, family, out)) return true;
  return DnsCache::Find(name, family, out);
}

// ---- DnsLookup ----

DnsLookup::DnsLookup(DnsLookupSink* sink)
    : m_pSink(sink),
      m_nFamily(AF_INET),
      m_pResolver(nullptr),
      m_pQuery(nullptr),
      m_bReady(false),
      m_deadline(this) {}

DnsLookup::~DnsLookup() {
  Cancel();
}

bool DnsLookup::Begin(const std::string& name, int family, unsigned int timeout_ms, DnsResult* now,
                      unsigned short port) {
  Cancel();
  m_strName = name;
  m_nFamily = family;
  if (AnswerWithoutWaiting(name, family, now, port)) {
    DnsAddress literal;
    if (!now->ok() && !ParseAddressLiteral(name.c_str(), &literal)) LogFailure(name, family, *now);
    return true;
  }
  LoopContext* context = LoopContext::Current();
  DnsResolver* resolver = context ? context->Resolver() : nullptr;
  if (!resolver || !resolver->Submit(this)) {
    DnsResult r;
    r.status = DnsStatus::kNoResolver;
    r.reason = context ? "the resolver cannot start" : "no IO task to look the name up on";
    *now = r;
    LogFailure(name, family, r);
    return true;
  }
  m_pResolver = resolver;
  if (timeout_ms == 0) timeout_ms = CurrentDnsSettings().timeout_ms;
  m_deadline.Bind(context);
  m_deadline.Start(timeout_ms);
  return false;
}

void DnsLookup::Cancel() {
  m_deadline.Stop();
  if (m_pResolver) m_pResolver->Withdraw(this);
  m_pResolver = nullptr;
}

void DnsLookup::OnLoopTimer(LoopTimer* timer) {
  (void)timer;
  if (!m_pQuery || !m_pResolver) return;  // answered: delivery is on its way
  m_pResolver->Withdraw(this);
  m_pResolver = nullptr;
  DnsResult r;
  r.status = DnsStatus::kTimeout;
  r.reason = "no answer within the lookup time-out";
  LogFailure(m_strName, m_nFamily, r);
  m_pSink->OnDnsAnswer(this, r);
}

// ---- DnsResolver ----

DnsResolver::DnsResolver(LoopContext* context)
    : m_pContext(context), m_pCurrent(nullptr), m_uGeneration(0), m_timer(this) {
  m_timer.Bind(context);
}

DnsResolver* DnsResolver::Create(LoopContext* context) {
  if (!LibraryReady()) {
    qdsyslog(1, kTag, __LINE__, "c-ares cannot start: lookups fail");
    return nullptr;
  }
  DnsResolver* r = new (std::nothrow) DnsResolver(context);
  if (r && !r->CurrentChannel()) {
    delete r;
    r = nullptr;
  }
  return r;
}

DnsResolver::~DnsResolver() {
  // Nobody waits any more (the task's sockets are gone); queries end with
  // their channels.
  for (DnsLookup* l : m_ready) {
    l->m_bReady = false;
    l->m_pResolver = nullptr;
  }
  m_ready.clear();
  for (auto& q : m_queries) {
    for (DnsLookup* l : q.second->waiters) {
      l->m_pQuery = nullptr;
      l->m_pResolver = nullptr;
    }
    q.second->waiters.clear();
  }
  while (!m_channels.empty()) CloseChannel(m_channels.front());
  for (auto& q : m_queries) delete q.second;
  m_queries.clear();
}

DnsResolver::Channel* DnsResolver::OpenChannel() {
  const DnsSettings& s = CurrentDnsSettings();
  Channel* c = new (std::nothrow) Channel();
  if (!c) return nullptr;
  c->owner = this;
  c->queries = 0;
  c->retired = false;
  struct ares_options opts;
  memset(&opts, 0, sizeof(opts));
  opts.sock_state_cb = &SocketStateCallback;
  opts.sock_state_cb_data = c;
  // Three tries (each twice the one before) fit in the lookup time-out.
  unsigned int per_try = s.timeout_ms / 4;
  opts.timeout = static_cast<int>(per_try < 50 ? 50 : per_try);
  opts.tries = 3;
  char lookups[] = "b";  // the hosts file was read already
  opts.lookups = lookups;
  // Room for the answers of a burst of queries that arrive before the loop
  // reads them (the system caps it).
  opts.socket_receive_buffer_size = kReceiveBuffer;
  int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
             ARES_OPT_SOCK_RCVBUF;
  int rc = ares_init_options(&c->channel, &opts, mask);
  if (rc != ARES_SUCCESS) {
    qdsyslog(1, kTag, __LINE__, "ares_init_options failed: %s", ares_strerror(rc));
    delete c;
    return nullptr;
  }
  if (!s.servers.empty()) {
    rc = ares_set_servers_ports_csv(c->channel, s.servers.c_str());
    if (rc != ARES_SUCCESS) {
      qdsyslog(1, kTag, __LINE__, "DNS servers[%s] refused by c-ares: %s", s.servers.c_str(),
               ares_strerror(rc));
      ares_destroy(c->channel);
      delete c;
      return nullptr;
    }
  }
  m_uGeneration = s.generation;
  m_channels.push_back(c);
  return c;
}

void DnsResolver::CloseChannel(Channel* c) {
  m_channels.remove(c);
  if (m_pCurrent == c) m_pCurrent = nullptr;
  ares_destroy(c->channel);  // its sockets leave the loop through the state callback
  for (auto& s : c->sockets)
    if (qdfe_is_added(m_pContext->loop(), s.first)) qdfe_unset(m_pContext->loop(), s.first, 255);
  delete c;
}

DnsResolver::Channel* DnsResolver::CurrentChannel() {
  if (m_pCurrent && CurrentDnsSettings().generation != m_uGeneration) {
    Channel* old = m_pCurrent;
    m_pCurrent = nullptr;
    if (old->queries == 0)
      CloseChannel(old);
    else
      old->retired = true;
  }
  if (!m_pCurrent) m_pCurrent = OpenChannel();
  return m_pCurrent;
}

void DnsResolver::Reap() {
  for (auto it = m_channels.begin(); it != m_channels.end();) {
    Channel* c = *it++;
    if (c->retired && c->queries == 0) CloseChannel(c);
  }
}

bool DnsResolver::StartQuery(const std::string& key, const std::string& name, int family,
                             DnsLookup* waiter) {
  Channel* c = CurrentChannel();
  if (!c) return false;
  Query* q = new (std::nothrow) Query();
  if (!q) return false;
  q->owner = this;
  q->channel = c;
  q->key = key;
  q->name = name;
  q->family = family;
  auto it = m_queries.find(key);
  if (it != m_queries.end()) it->second->key.clear();  // a retired channel's query
  m_queries[key] = q;
  ++c->queries;
  // The waiter joins before c-ares runs: an answer c-ares gives at once (a
  // name it refuses) reaches it, through the loop like every other.
  if (waiter) {
    waiter->m_pQuery = q;
    waiter->m_itWaiter = q->waiters.insert(q->waiters.end(), waiter);
  }
  struct ares_addrinfo_hints hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(c->channel, name.c_str(), nullptr, &hints, &AddrInfoCallback, q);
  // A new query's first time-out comes after those of the queries before
  // it: an armed timer is early enough (ares_timeout walks every query).
  if (!m_timer.Armed() || !m_ready.empty()) UpdateTimer();
  return true;
}

bool DnsResolver::Submit(DnsLookup* lookup) {
  std::string key = QueryKey(lookup->m_strName, lookup->m_nFamily);
  auto it = m_queries.find(key);
  if (it != m_queries.end() && !it->second->channel->retired &&
      CurrentDnsSettings().generation == m_uGeneration) {
    Query* q = it->second;
    lookup->m_pQuery = q;
    lookup->m_itWaiter = q->waiters.insert(q->waiters.end(), lookup);
    return true;
  }
  return StartQuery(key, lookup->m_strName, lookup->m_nFamily, lookup);
}

void DnsResolver::Prefetch(const std::string& name, int family) {
  std::string key = QueryKey(name, family);
  if (m_queries.count(key)) return;
  StartQuery(key, name, family, nullptr);
}

void DnsResolver::Withdraw(DnsLookup* lookup) {
  if (lookup->m_pQuery) {
    Query* q = static_cast<Query*>(lookup->m_pQuery);
    q->waiters.erase(lookup->m_itWaiter);
    lookup->m_pQuery = nullptr;
  }
  if (lookup->m_bReady) {
    m_ready.erase(lookup->m_itReady);
    lookup->m_bReady = false;
  }
}

void DnsResolver::OnQueryDone(Query* q, int status, struct ares_addrinfo* ai) {
  unsigned int ttl = 0;
  DnsResult result = ResultOf(status, ai, q->family, &ttl);
  if (ai) ares_freeaddrinfo(ai);
  auto it = m_queries.find(q->key);
  if (!q->key.empty() && it != m_queries.end() && it->second == q) m_queries.erase(it);
  --q->channel->queries;
  if (status != ARES_EDESTRUCTION && status != ARES_ECANCELLED) {
    DnsCache::Store(q->name, q->family, result, ttl);
    if (!result.ok()) LogFailure(q->name, q->family, result);
  }
  while (!q->waiters.empty()) {
    DnsLookup* l = q->waiters.front();
    q->waiters.pop_front();
    l->m_pQuery = nullptr;
    MakeReady(l, result);
  }
  delete q;
}

void DnsResolver::MakeReady(DnsLookup* lookup, const DnsResult& result) {
  lookup->m_result = result;
  lookup->m_bReady = true;
  lookup->m_itReady = m_ready.insert(m_ready.end(), lookup);
}

void DnsResolver::DeliverReady() {
  // One at a time from the front: a sink may withdraw or delete any lookup.
  while (!m_ready.empty()) {
    DnsLookup* l = m_ready.front();
    m_ready.pop_front();
    l->m_bReady = false;
    l->m_pResolver = nullptr;
    l->m_deadline.Stop();
    DnsResult r;
    r.status = l->m_result.status;
    r.addresses.swap(l->m_result.addresses);
    r.reason.swap(l->m_result.reason);
    l->m_pSink->OnDnsAnswer(l, r);
  }
}

void DnsResolver::UpdateTimer() {
  if (!m_ready.empty()) {
    m_timer.Start(0);
    return;
  }
  bool any = false;
  struct timeval best = {0, 0};
  for (Channel* c : m_channels) {
    if (c->queries == 0) continue;
    struct timeval tv;
    struct timeval* t = ares_timeout(c->channel, nullptr, &tv);
    if (!t) continue;
    if (!any || t->tv_sec < best.tv_sec || (t->tv_sec == best.tv_sec && t->tv_usec < best.tv_usec))
      best = *t;
    any = true;
  }
  if (!any) {
    m_timer.Stop();
    return;
  }
  uint64_t ms = static_cast<uint64_t>(best.tv_sec) * 1000u +
                (static_cast<uint64_t>(best.tv_usec) + 999u) / 1000u;
  m_timer.Start(static_cast<unsigned int>(ms));
}

void DnsResolver::OnLoopTimer(LoopTimer* timer) {
  (void)timer;
  for (auto it = m_channels.begin(); it != m_channels.end();) {
    Channel* c = *it++;
    if (c->queries) ares_process_fd(c->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  Reap();
  DeliverReady();
  UpdateTimer();
}

void DnsResolver::OnSocketState(Channel* c, int fd, int readable, int writable) {
  qdfe_eventloop_t* loop = m_pContext->loop();
  int mask = (readable ? QDSOCKET_EVENT_READ : 0) | (writable ? QDSOCKET_EVENT_WRITE : 0);
  if (mask == 0) {
    c->sockets.erase(fd);
    if (qdfe_is_added(loop, fd)) qdfe_unset(loop, fd, 255);
    return;
  }
  c->sockets[fd] = mask;
  if (qdfe_is_added(loop, fd)) {
    qdfe_set(loop, fd, mask);
    int off = (QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE) & ~mask;
    if (off) qdfe_unset(loop, fd, off);
    return;
  }
  if (qdfe_add(loop, fd, mask, mask, &SocketProc, c, nullptr) != 0)
    qdsyslog(1, kTag, __LINE__, "the loop refused the resolver's socket %d", fd);
}

void DnsResolver::OnSocketEvent(Channel* c, int fd, int events) {
  bool except = (events & QDSOCKET_EVENT_EXCEPT) != 0;
  ares_socket_t rfd = (events & QDSOCKET_EVENT_READ) || except ? fd : ARES_SOCKET_BAD;
  ares_socket_t wfd = (events & QDSOCKET_EVENT_WRITE) || except ? fd : ARES_SOCKET_BAD;
  ares_process_fd(c->channel, rfd, wfd);
  if (except) {
    // The loop cleared the interest for the error; c-ares still watching
    // the socket (it read the error and goes on) keeps its registration.
    auto it = c->sockets.find(fd);
    if (it != c->sockets.end() && qdfe_is_added(m_pContext->loop(), fd))
      qdfe_set(m_pContext->loop(), fd, it->second);
  }
  Reap();
  DeliverReady();
  // An armed timer fires no later than needed; when it does, it looks again.
  if (!m_timer.Armed()) UpdateTimer();
}

void DnsResolver::SocketStateCallback(void* data, ares_socket_t fd, int readable, int writable) {
  Channel* c = static_cast<Channel*>(data);
  c->owner->OnSocketState(c, fd, readable, writable);
}

void DnsResolver::AddrInfoCallback(void* arg, int status, int timeouts, struct ares_addrinfo* ai) {
  (void)timeouts;
  Query* q = static_cast<Query*>(arg);
  q->owner->OnQueryDone(q, status, ai);
}

void DnsResolver::SocketProc(qdfe_eventloop_t* loop, int fd, int events, void* data) {
  (void)loop;
  Channel* c = static_cast<Channel*>(data);
  c->owner->OnSocketEvent(c, fd, events);
}

}  // namespace netinternal
}  // namespace av
}  // namespace halvik
