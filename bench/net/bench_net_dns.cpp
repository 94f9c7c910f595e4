// Name lookups and the address race, against a scripted DNS server on
// 127.0.0.1:53 (loopback only):
//
//   lookups   1,000 A lookups of distinct names issued together from one IO
//             task (the resolver on the task's loop), against glibc's
//             getaddrinfo_a (its thread pool, GAI_WAIT) and c-ares used
//             directly on an epoll loop of its own (one channel, socket
//             state callback, ares_process_fd). Wall time for all 1,000.
//             Goals: 1.0x getaddrinfo_a, 0.9x c-ares.
//   race      a connect to a name whose first address (IPv6) does not
//             answer and whose second (IPv4) serves: time to the first
//             byte of a reply, minus the time to the first byte when
//             connecting straight to the live address, in the same round;
//             beside libcurl doing the same (its own address race, a fresh
//             handle per round). Goal: within 300 ms.
//
// The C library's resolver (and so libcurl's) reads /etc/resolv.conf, so
// the program first enters a mount namespace of its own in which that file
// names 127.0.0.1; that needs root (the benchmark fails otherwise).
#include <ares.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_net_common.h"
#include "net/dns_resolver.h"
#include "support/compare.h"
#include "support/dns_peer.h"
#include "support/net_peers.h"

using namespace halvik::av;

namespace {

// Size of a batch on each of the three lookup sides, and the value each side's completion counter
// starts from.
const int kLookups = 1000;
// Holds why Setup failed. Both benchmarks pass it to Fail, so the reason outlives the call that
// found it.
std::string g_setup_error;
qdtest::DnsPeer* g_dns = nullptr;
// Raised by every Names call, whichever side asks, so no two rounds share a name and an answer
// cached in one round can't serve a later one.
int g_round = 0;

// The private view of /etc/resolv.conf; false (with the reason) when it
// cannot be made.
bool PointTheSystemResolverAtLoopback() {
  char path[] = "/tmp/qdbench-resolv-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  const char text[] = "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
  // The minus one keeps the string's terminating NUL out of the file. A short write counts as
  // failure.
  bool wrote = write(fd, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1);
  close(fd);
  if (!wrote) return false;
  // The order matters. unshare gives this process its own mount table, the recursive MS_PRIVATE
  // stops later mounts from propagating back to the system's table, and only then is the temporary
  // file bound over /etc/resolv.conf. Without the middle step the bind could show up for the whole
  // machine. Threads started afterwards share the new view, so this has to come before any thread
  // that resolves names.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    g_setup_error = std::string("no private /etc/resolv.conf (root needed): ") + strerror(errno);
    return false;
  }
  return true;
}

// Runs the preparation once and remembers the outcome. Both benchmarks call it, and a second run
// would stack another mount and try to take port 53 again. After a failure, later calls return
// false at once with g_setup_error still set.
bool Setup() {
  static bool done = false, ok = false;
  if (done) return ok;
  done = true;
  if (!PointTheSystemResolverAtLoopback()) return false;
  g_dns = new qdtest::DnsPeer("127.0.0.1", 53);
  if (!g_dns->ok()) {
    g_setup_error = "127.0.0.1:53 is taken";
    return false;
  }
  // The generated lookup names are not registered one by one; they rely on this default answer.
  // Only the race adds a record of its own.
  qdtest::DnsRecord any;
  any.a = {"127.0.0.1"};
  g_dns->SetDefault(any);
  ok = true;
  return ok;
}

// A count the IO task raises and the bench thread waits on.
struct Countdown {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> left{0};
  std::atomic<int> failed{0};
  // The failure is counted before the decrement, so a waiter that sees zero left also sees every
  // failure. Taking the mutex before notifying closes the gap between the waiter's test of `left`
  // and its going to sleep, where a wake-up would otherwise be lost.
  void Done(bool ok) {
    if (!ok) ++failed;
    if (--left == 0) {
      std::lock_guard<std::mutex> l(m);
      cv.notify_all();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    // The 30 seconds bound a run in which answers go missing. Wait returns nothing, so the caller
    // has to look at `left` itself to tell a timeout from completion.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return left.load() == 0; });
  }
};

// Builds one batch of names from the side's prefix, the shared round number and an index. If the
// first call is for "q", it yields q1-0.bench to q1-999.bench; a following call for "g" yields
// g2-0.bench and so on.
std::vector<std::string> Names(const char* side) {
  ++g_round;
  std::vector<std::string> names;
  for (int i = 0; i < kLookups; ++i)
    names.push_back(std::string(side) + std::to_string(g_round) + "-" + std::to_string(i) +
                    ".bench");
  return names;
}

// ---- lookups ----

struct LookupSink : netinternal::DnsLookupSink {
  // Points at a Countdown on the stack of the current Round, so it is set anew before each batch.
  Countdown* countdown = nullptr;
  void OnDnsAnswer(netinternal::DnsLookup*, const netinternal::DnsResult& r) override {
    countdown->Done(r.ok());
  }
};

// Drives the resolver from the bench thread. Lookups are created, begun and destroyed on the IO
// task's thread through RunOn, while the bench thread only waits on the Countdown.
class QuendalLookups {
 public:
  QuendalLookups() : m_io(new CQDTaskIO("bench-dns", 50, ethread_priority_normal)) {
    m_io->Start();
  }
  ~QuendalLookups() {
    // The lookups go first, on the thread that made them, while the task still runs to execute the
    // call.
    qdbench::RunOn(m_io, [&] { m_lookups.clear(); });
    m_io->Stop();
    m_io->Release();
  }
  double Round(bench::Comparison* c) {
    std::vector<std::string> names = Names("q");
    QDFlushDnsCache();
    Countdown countdown;
    // Set to the full count before the first lookup begins. Counting up as lookups are issued
    // could reach zero early when answers come quickly.
    countdown.left = kLookups;
    m_sink.countdown = &countdown;
    uint64_t t0 = bench::WallNs();
    qdbench::RunOn(m_io, [&] {
      // Drops the finished lookups of the round before. They are kept until here because a lookup
      // can't be deleted while its answer may still be on the way.
      m_lookups.clear();
      for (const std::string& name : names) {
        m_lookups.emplace_back(new netinternal::DnsLookup(&m_sink));
        netinternal::DnsResult now;
        // A true return means the result is already in `now`, so it is counted here; otherwise the
        // sink counts it when the answer arrives. Each lookup must be counted by just one of the
        // two paths.
        if (m_lookups.back()->Begin(name, AF_INET, 10000, &now)) countdown.Done(now.ok());
      }
    });
    countdown.Wait();
    uint64_t t1 = bench::WallNs();
    if (countdown.left != 0 || countdown.failed) c->Fail("quendal: lookups failed");
    return static_cast<double>(t1 - t0) / 1e6;
  }

 private:
  CQDTaskIO* m_io;
  LookupSink m_sink;
  std::vector<std::unique_ptr<netinternal::DnsLookup>> m_lookups;
};

// Times one blocking batch through glibc. The requests hold bare pointers into `names` and to
// `hints`, so both must stay alive and unchanged until getaddrinfo_a returns. Checking and freeing
// the results happens after the second clock reading and isn't part of the figure.
double GetaddrinfoARound(bench::Comparison* c) {
  std::vector<std::string> names = Names("g");
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  std::vector<gaicb> reqs(kLookups);
  std::vector<gaicb*> list(kLookups);
  for (int i = 0; i < kLookups; ++i) {
    memset(&reqs[i], 0, sizeof(reqs[i]));
    reqs[i].ar_name = names[i].c_str();
    reqs[i].ar_request = &hints;
    list[i] = &reqs[i];
  }
  uint64_t t0 = bench::WallNs();
  int rc = getaddrinfo_a(GAI_WAIT, list.data(), kLookups, nullptr);
  uint64_t t1 = bench::WallNs();
  // Starts at 1 when the call as a whole was refused, then grows by one for each request that
  // ended in an error.
  int failed = rc != 0;
  for (gaicb& r : reqs) {
    if (gai_error(&r) != 0) ++failed;
    if (r.ar_result) freeaddrinfo(r.ar_result);
  }
  if (failed) c->Fail("getaddrinfo_a: lookups failed");
  return static_cast<double>(t1 - t0) / 1e6;
}

// c-ares on an epoll loop of its own, the way its users run it.
class CaresLookups {
 public:
  CaresLookups() {
    ares_library_init(ARES_LIB_INIT_ALL);
    m_ep = epoll_create1(EPOLL_CLOEXEC);
    struct ares_options o;
    memset(&o, 0, sizeof(o));
    o.sock_state_cb = &SockState;
    o.sock_state_cb_data = this;
    // "b" makes c-ares ask DNS only and skip the hosts file, so each name costs a real query.
    char lookups[] = "b";
    o.lookups = lookups;
    o.socket_receive_buffer_size = 1 << 20;  // as the resolver sets it
    // c-ares reads only the option fields named in this mask; a field set above without its flag
    // would be ignored.
    m_ok = ares_init_options(&m_channel, &o,
                             ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_RCVBUF) ==
               ARES_SUCCESS &&
           ares_set_servers_ports_csv(m_channel, "127.0.0.1:53") == ARES_SUCCESS;
  }
  ~CaresLookups() {
    // The channel goes before the epoll descriptor, because destroying it closes its sockets and
    // that calls SockState, which still uses m_ep.
    if (m_ok) ares_destroy(m_channel);
    close(m_ep);
  }
  double Round(bench::Comparison* c) {
    std::vector<std::string> names = Names("c");
    // Must be set before the first request, since c-ares may call Done from inside
    // ares_getaddrinfo.
    m_left = kLookups;
    m_failed = 0;
    struct ares_addrinfo_hints hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Skips the sorting of addresses, which would add work per name that has nothing to do with
    // the lookup.
    hints.ai_flags = ARES_AI_NOSORT;
    uint64_t t0 = bench::WallNs();
    for (const std::string& name : names)
      ares_getaddrinfo(m_channel, name.c_str(), nullptr, &hints, &Done, this);
    epoll_event ev[64];
    while (m_left > 0) {
      struct timeval tv, *t = ares_timeout(m_channel, nullptr, &tv);
      // Rounds microseconds up to whole milliseconds: 1,500 us gives (1500 + 999) / 1000 = 2 ms.
      // Rounding down would wake the loop just before the deadline and make it spin. With no
      // timeout pending, it waits up to a second.
      int ms = t ? static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000) : 1000;
      int n = epoll_wait(m_ep, ev, 64, ms);
      // With no ready socket, this call lets c-ares handle expired queries: it resends or fails
      // them, so m_left can still reach zero.
      if (n == 0) ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      for (int i = 0; i < n; ++i) {
        int fd = ev[i].data.fd;
        // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and finds
        // the error itself.
        bool r = (ev[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
        bool w = (ev[i].events & EPOLLOUT) != 0;
        ares_socket_t none = ARES_SOCKET_BAD;
        ares_process_fd(m_channel, r ? fd : none, w ? fd : none);
      }
    }
    uint64_t t1 = bench::WallNs();
    if (m_failed) c->Fail("c-ares: lookups failed");
    return static_cast<double>(t1 - t0) / 1e6;
  }
  bool ok() const { return m_ok; }

 private:
  // Keeps the epoll set in step with what c-ares wants to wait for. Both flags zero means it is
  // done with the socket. Otherwise a change is tried first, and the add follows when the
  // descriptor isn't in the set yet.
  static void SockState(void* data, ares_socket_t fd, int r, int w) {
    CaresLookups* self = static_cast<CaresLookups*>(data);
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.data.fd = fd;
    ev.events =
        (r ? static_cast<uint32_t>(EPOLLIN) : 0u) | (w ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    if (!r && !w) {
      epoll_ctl(self->m_ep, EPOLL_CTL_DEL, fd, nullptr);
    } else if (epoll_ctl(self->m_ep, EPOLL_CTL_MOD, fd, &ev) != 0) {
      epoll_ctl(self->m_ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  // Runs on the bench thread, inside the c-ares calls made by Round, so the plain int counters
  // need no lock. A success without any address counts as a failure, and the result belongs to
  // this callback, which frees it.
  static void Done(void* arg, int status, int, struct ares_addrinfo* ai) {
    CaresLookups* self = static_cast<CaresLookups*>(arg);
    if (status != ARES_SUCCESS || !ai || !ai->nodes) ++self->m_failed;
    if (ai) ares_freeaddrinfo(ai);
    --self->m_left;
  }
  ares_channel m_channel;
  int m_ep;
  bool m_ok = false;
  int m_left = 0;
  int m_failed = 0;
};

void BM_Lookups(benchmark::State& state) {
  bench::Comparison c(state, "1,000 A lookups issued together", "ms");
  if (!Setup()) {
    c.Fail(g_setup_error);
    return;
  }
  // Each side reaches the scripted server by its own route: Quendal through this setting, c-ares
  // through its server list, and getaddrinfo_a through the private resolv.conf.
  QDSetGlobalDnsInfo("127.0.0.1:53", 10000, QDDNS_FAMILY_IPV4_ONLY);
  QuendalLookups quendal;
  CaresLookups cares;
  c.Side("quendal resolver", [&] { return quendal.Round(&c); })
      .Side("getaddrinfo_a", [&] { return GetaddrinfoARound(&c); })
      .Side("c-ares", [&] { return cares.Round(&c); })
      .Goal(1.0, "getaddrinfo_a")
      .Goal(0.9, "c-ares")
      .Run();
}

// ---- the address race ----

// An HTTP server on 127.0.0.1:port that answers every request with one
// byte, on its own thread.
class OneByteServer {
 public:
  // Takes over the listening descriptor; the destructor closes it.
  explicit OneByteServer(int listen_fd) : m_fd(listen_fd) {
    m_thread = std::thread([this] { Run(); });
  }
  ~OneByteServer() {
    // The thread is joined before the descriptor is closed, so Run never polls a closed one. An
    // idle Run notices the flag within its 50 ms poll.
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }

 private:
  void Run() {
    while (!m_stop) {
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[1024];
      // Collects input up to the blank line that ends the request headers. Two seconds of silence
      // or a closed connection end the wait too, and the reply is sent regardless. Connections are
      // served one at a time.
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
      (void)!send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

int Listen(int family, unsigned short port, int backlog) {
  return qdtest::TryListener(backlog, family == AF_INET6 ? "::1" : "127.0.0.1", port, true);
}

struct CnnSink : CQDITCPCnnSocketSink {
  std::mutex m;
  std::condition_variable cv;
  // -2 means no outcome yet, -1 a failed connect, and anything from 0 up the connected descriptor.
  int fd = -2;
  void OnConnected(unsigned char ok, CQDITCPCnnSocket* s, unsigned char) override {
    // Detach hands the descriptor over, and QuendalFirstByte closes it later.
    int h = ok ? s->Detach() : -1;
    std::lock_guard<std::mutex> l(m);
    fd = h;
    cv.notify_all();
  }
};

// Milliseconds from the connect to the first byte of the reply; -1 on failure.
double QuendalFirstByte(CQDTaskIO* io, const char* host, unsigned short port) {
  // Makes the named connect pay for its lookup in every round.
  QDFlushDnsCache();
  CnnSink sink;
  std::unique_ptr<CQDITCPCnnSocket> s;
  uint64_t t0 = bench::WallNs();
  qdbench::RunOn(io, [&] {
    s.reset(QDCreateNoneProxyCnnTCPSocket());
    s->SetSink(&sink);
    // A connect refused on the spot goes through the same callback, so the waiting thread has a
    // single place to look.
    if (!s->Connect(host, port, 5000)) sink.OnConnected(0, s.get(), 0);
  });
  int fd;
  {
    std::unique_lock<std::mutex> l(sink.m);
    sink.cv.wait_for(l, std::chrono::seconds(10), [&] { return sink.fd != -2; });
    fd = sink.fd;
  }
  // The socket is destroyed on the IO thread, and before `sink` leaves scope, since it holds a
  // pointer to it.
  qdbench::RunOn(io, [&] { s.reset(); });
  if (fd < 0) {
    fprintf(stderr, "no connection to %s\n", host);
    return -1;
  }
  const char req[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  (void)!send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
  pollfd p = {fd, POLLIN, 0};
  char b;
  double ms = poll(&p, 1, 5000) == 1 && recv(fd, &b, 1, 0) == 1
                  ? static_cast<double>(bench::WallNs() - t0) / 1e6
                  : -1;
  close(fd);
  return ms;
}

size_t Discard(char*, size_t size, size_t n, void*) {
  // libcurl takes any count other than the full one as a write error and aborts the transfer.
  return size * n;
}

double CurlFirstByte(const std::string& url) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl reports the time from the start of the transfer, name lookup included, in
  // microseconds; 2,500 becomes 2.5 ms.
  curl_off_t us = -1;
  bool ok = curl_easy_perform(h) == CURLE_OK &&
            curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &us) == CURLE_OK;
  curl_easy_cleanup(h);
  return ok ? static_cast<double>(us) / 1e3 : -1;
}

void BM_DeadFirstAddress(benchmark::State& state) {
  bench::Comparison c(state, "first byte, first address dead, beyond the live address", "ms");
  if (!Setup()) {
    c.Fail(g_setup_error);
    return;
  }
  // The live IPv4 server, and on the same port an IPv6 listener whose
  // backlog one unaccepted connection fills: connects to it get no answer.
  int live = Listen(AF_INET, 0, 64);
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  getsockname(live, reinterpret_cast<sockaddr*>(&a), &n);
  unsigned short port = ntohs(a.sin_port);
  // A DNS answer carries no port, so both addresses must share the one the kernel picked for the
  // live server. On Linux a backlog of 0 still queues one connection, which `filler` takes up;
  // later connection attempts are then dropped rather than refused, and the client hears nothing.
  int dead = Listen(AF_INET6, port, 0);
  int filler = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 d{};
  d.sin6_family = AF_INET6;
  d.sin6_port = htons(port);
  d.sin6_addr = in6addr_loopback;
  if (live < 0 || dead < 0 || connect(filler, reinterpret_cast<sockaddr*>(&d), sizeof(d)) != 0) {
    c.Fail("loopback listeners could not be made");
    return;
  }
  OneByteServer server(live);
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  r.aaaa = {"::1"};
  g_dns->Set("dead-first.bench", r);
  QDSetGlobalDnsInfo("127.0.0.1:53", 5000, QDDNS_FAMILY_PREFER_IPV6);
  QDSetHappyEyeballsInfo(50, 250);
  CQDTaskIO* io = new CQDTaskIO("bench-race", 50, ethread_priority_normal);
  io->Start();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string by_name = "http://dead-first.bench:" + std::to_string(port) + "/";
  std::string straight = "http://127.0.0.1:" + std::to_string(port) + "/";
  c.Side("quendal connect socket",
         [&] {
           double named = QuendalFirstByte(io, "dead-first.bench", port);
           // The direct connect is measured right after the named one, so costs common to both
           // cancel out. With 252 ms by name and 2 ms direct, the figure is 250 ms.
           double direct = QuendalFirstByte(io, "127.0.0.1", port);
           if (named < 0 || direct < 0) c.Fail("quendal: no first byte");
           return named - direct;
         })
      .Side("libcurl",
            [&] {
              double named = CurlFirstByte(by_name);
              double direct = CurlFirstByte(straight);
              if (named < 0 || direct < 0) c.Fail("libcurl: no first byte");
              return named - direct;
            })
      .FigureGoal(300)
      .Run();
  // Only after Run has returned, since the Quendal side uses `io` in every round.
  io->Stop();
  io->Release();
  close(filler);
  // Has to stay open through all rounds: without the listener, IPv6 connects would be refused at
  // once and the race would fall back to IPv4 without any wait.
  close(dead);
}

BENCHMARK(BM_Lookups)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeadFirstAddress)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_COMPARE_MAIN()
