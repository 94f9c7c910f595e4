// Many connections on one loop: a server holds N loopback connections (100
// or 10,000) of which 100 are active; each active connection does ping-pong
// with 100-byte framed packets (2-byte big-endian total length), one packet
// outstanding, for one second. The servers, each in turn, round after round:
//   quendal          an IO task with one framed socket per connection
//   quendal-batched  the same in batched mode
//   libuv            a uv_loop_t thread, one uv_tcp_t per connection; reads
//                    land in one buffer shared by the loop (as libuv's
//                    alloc callback allows), complete packets are echoed
//                    with uv_try_write (uv_write for what it did not take),
//                    a partial packet is kept per connection
// The client ends of the connections live in a child process (forked before
// any thread starts), since one process may not hold both ends of 10,000
// connections. Figures: round trips per second (goal: 1.0x libuv), and the
// server loop thread's CPU time per round trip (its cost per wake-up: it
// should not grow with the idle connections). The sides take turns within
// every round (support/compare.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_net_common.h"
#include "echo_servers.h"
#include "support/compare.h"

using namespace halvik::av;

namespace {

const int kActive = 100;
const int kRunMs = 1000;

using qdbench::EchoServer;
using qdbench::kPacket;
using qdbench::MakePacket;
using qdbench::QuendalServer;
using qdbench::ThreadCpuSeconds;

// ---- the client driver (child process) ----

// Commands over the control socket, one line each, answered by one line:
//   connect <port> <n>  opens n connections            -> "ok <opened>"
//   run <active> <ms>   ping-pong on the first <active> -> "<round trips> <seconds>"
//   close               closes every connection        -> "ok"
//   quit                ends the process
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  for (;;) {
    ssize_t r = read(fd, &c, 1);
    if (r <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  const char* p = l.data();
  size_t n = l.size();
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return;
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Ping-pong on `conns` until `ms` have passed; returns the round trips done.
long PingPong(const std::vector<int>& conns, int ms) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::string pkt = MakePacket();
  std::vector<unsigned> got(conns.size(), 0);
  for (size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i], &ev);
    send(conns[i], pkt.data(), pkt.size(), MSG_NOSIGNAL);
  }
  long trips = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<epoll_event> evs(conns.size());
  char buf[4096];
  size_t outstanding = conns.size();
  bool sending = true;
  while (outstanding > 0) {
    if (sending && std::chrono::steady_clock::now() >= end) sending = false;
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), sending ? 10 : 1000);
    if (n <= 0 && !sending) break;
    for (int k = 0; k < n; ++k) {
      size_t i = evs[static_cast<size_t>(k)].data.u64;
      ssize_t r = recv(conns[i], buf, sizeof(buf), MSG_DONTWAIT);
      if (r <= 0) continue;
      got[i] += static_cast<unsigned>(r);
      while (got[i] >= kPacket) {
        got[i] -= kPacket;
        ++trips;
        if (sending)
          send(conns[i], pkt.data(), pkt.size(), MSG_NOSIGNAL);
        else
          --outstanding;
      }
    }
  }
  close(ep);
  return trips;
}

void ClientMain(int control) {
  std::vector<int> conns;
  std::string line;
  while (ReadLine(control, &line)) {
    if (line.rfind("connect ", 0) == 0) {
      unsigned port = 0;
      int n = 0;
      std::sscanf(line.c_str() + 8, "%u %d", &port, &n);
      for (int i = 0; i < n; ++i) {
        int fd = qdbench::ConnectLoopback(static_cast<unsigned short>(port));
        if (fd < 0) break;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        conns.push_back(fd);
      }
      WriteLine(control, "ok " + std::to_string(conns.size()));
    } else if (line.rfind("run ", 0) == 0) {
      int active = 0, ms = 0;
      std::sscanf(line.c_str() + 4, "%d %d", &active, &ms);
      std::vector<int> some(conns.begin(), conns.begin() + std::min<size_t>(conns.size(), active));
      auto start = std::chrono::steady_clock::now();
      long trips = PingPong(some, ms);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char reply[64];
      std::snprintf(reply, sizeof(reply), "%ld %.6f", trips, secs);
      WriteLine(control, reply);
    } else if (line == "close") {
      for (int fd : conns) close(fd);
      conns.clear();
      WriteLine(control, "ok");
    } else {
      break;
    }
  }
}

// The parent's handle on the child.
class Client {
 public:
  static Client& Get() {
    static Client c;
    return c;
  }
  bool Start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      close(sv[0]);
      ClientMain(sv[1]);
      _exit(0);
    }
    close(sv[1]);
    m_fd = sv[0];
    return m_pid > 0;
  }
  void Stop() {
    if (m_fd < 0) return;
    WriteLine(m_fd, "quit");
    close(m_fd);
    m_fd = -1;
    waitpid(m_pid, nullptr, 0);
  }
  std::string Ask(const std::string& line) {
    WriteLine(m_fd, line);
    std::string reply;
    ReadLine(m_fd, &reply);
    return reply;
  }
  // Sends without waiting; Answer() reads the reply.
  void Tell(const std::string& line) { WriteLine(m_fd, line); }
  std::string Answer() {
    std::string reply;
    ReadLine(m_fd, &reply);
    return reply;
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
};

// ---- servers (Quendal's in echo_servers.h) ----

// libuv: a loop thread fed through uv_async_send and a locked queue.
class UvServer : public EchoServer {
 public:
  UvServer() {
    uv_loop_init(&m_loop);
    uv_async_init(&m_loop, &m_async, &UvServer::OnAsync);
    m_async.data = this;
    m_thread = std::thread([this] { uv_run(&m_loop, UV_RUN_DEFAULT); });
  }
  ~UvServer() override {
    Post([this] {
      uv_walk(
          &m_loop,
          [](uv_handle_t* h, void*) {
            if (!uv_is_closing(h)) uv_close(h, &UvServer::OnClosed);
          },
          nullptr);
    });
    m_thread.join();
    uv_loop_close(&m_loop);
  }
  void Adopt(const std::vector<int>& fds) override {
    Post([this, &fds] {
      for (int fd : fds) {
        Conn* c = new Conn;
        c->server = this;
        uv_tcp_init(&m_loop, &c->tcp);
        c->tcp.data = c;
        uv_tcp_open(&c->tcp, fd);
        uv_tcp_nodelay(&c->tcp, 1);
        uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), &UvServer::OnAlloc,
                      &UvServer::OnRead);
      }
    });
  }
  double LoopCpuSeconds() override {
    double t = 0;
    Post([&t] { t = ThreadCpuSeconds(); });
    return t;
  }
  long LoopTid() override {
    long tid = 0;
    Post([&tid] { tid = static_cast<long>(gettid()); });
    return tid;
  }

 private:
  struct Conn {
    uv_tcp_t tcp;
    UvServer* server;
    std::string tail;  // a partial packet
  };
  struct Write {
    uv_write_t req;
    std::string data;
  };

  // Runs fn on the loop thread and waits for it.
  void Post(std::function<void()> fn) {
    std::promise<void> done;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back([&] {
        fn();
        done.set_value();
      });
    }
    uv_async_send(&m_async);
    done.get_future().wait();
  }
  static void OnAsync(uv_async_t* a) {
    UvServer* self = static_cast<UvServer*>(a->data);
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      calls.swap(self->m_calls);
    }
    for (auto& fn : calls) fn();
  }
  static void OnClosed(uv_handle_t* h) {
    if (h->type == UV_TCP) delete static_cast<Conn*>(h->data);
  }
  static void OnAlloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
    UvServer* self = static_cast<Conn*>(h->data)->server;
    *buf = uv_buf_init(self->m_buf, sizeof(self->m_buf));
  }
  static void OnRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
    Conn* c = static_cast<Conn*>(s->data);
    if (n < 0) {
      if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(s)))
        uv_close(reinterpret_cast<uv_handle_t*>(s), &UvServer::OnClosed);
      return;
    }
    const char* p = buf->base;
    size_t len = static_cast<size_t>(n);
    std::string joined;
    if (!c->tail.empty()) {
      joined = c->tail + std::string(p, len);
      c->tail.clear();
      p = joined.data();
      len = joined.size();
    }
    size_t pos = 0;
    while (len - pos >= 2) {
      size_t total =
          (static_cast<unsigned char>(p[pos]) << 8) | static_cast<unsigned char>(p[pos + 1]);
      if (total < 2 || len - pos < total) break;
      pos += total;
    }
    if (pos > 0) {
      uv_buf_t out = uv_buf_init(const_cast<char*>(p), static_cast<unsigned int>(pos));
      int w = uv_try_write(s, &out, 1);
      size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
      if (sent < pos) {
        Write* wr = new Write;
        wr->data.assign(p + sent, pos - sent);
        uv_buf_t rest = uv_buf_init(&wr->data[0], static_cast<unsigned int>(wr->data.size()));
        uv_write(&wr->req, s, &rest, 1,
                 [](uv_write_t* req, int) { delete reinterpret_cast<Write*>(req); });
      }
    }
    c->tail.assign(p + pos, len - pos);
  }

  uv_loop_t m_loop;
  uv_async_t m_async;
  std::thread m_thread;
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_calls;
  char m_buf[65536];
};

std::unique_ptr<EchoServer> MakeServer(const std::string& who) {
  if (who == "quendal") return std::unique_ptr<EchoServer>(new QuendalServer("bench-conns", false));
  if (who == "quendal-batched")
    return std::unique_ptr<EchoServer>(new QuendalServer("bench-conns", true));
  return std::unique_ptr<EchoServer>(new UvServer());
}

const char* const kServers[] = {"quendal", "quendal-batched", "libuv"};

struct Measured {
  double rate = 0;    // round trips per second
  double cpu_us = 0;  // the server loop's CPU time per round trip
};

// One round of a side: a fresh server takes `conns` connections from the
// client process; kActive of them do ping-pong for kRunMs. Zero figures
// when something failed (`*error` says what).
Measured Measure(const std::string& who, int conns, std::string* error) {
  Measured m;
  unsigned short port = 0;
  int listener = qdbench::LoopbackListener(&port);
  if (listener < 0) {
    *error = "no listener";
    return m;
  }
  std::unique_ptr<EchoServer> server = MakeServer(who);
  Client& client = Client::Get();
  client.Tell("connect " + std::to_string(port) + " " + std::to_string(conns));
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
    if (fds.size() == 1000) {
      server->Adopt(fds);
      fds.clear();
    }
  }
  server->Adopt(fds);
  close(listener);
  std::string ok = client.Answer();
  if (ok != "ok " + std::to_string(conns)) {
    *error = "connect failed: " + ok;
    client.Ask("close");
    return m;
  }
  double cpu0 = server->LoopCpuSeconds();
  std::string reply = client.Ask("run " + std::to_string(kActive) + " " + std::to_string(kRunMs));
  double cpu = server->LoopCpuSeconds() - cpu0;
  long trips = 0;
  double secs = 0;
  std::sscanf(reply.c_str(), "%ld %lf", &trips, &secs);
  client.Ask("close");
  if (trips <= 0 || secs <= 0) {
    *error = "no round trips";
    return m;
  }
  m.rate = static_cast<double>(trips) / secs;
  m.cpu_us = cpu * 1e6 / static_cast<double>(trips);
  return m;
}

// The median loop CPU per round trip of each side and size, for the
// closing lines on how it grows with the idle connections.
std::map<std::string, std::vector<double>> g_cpu;

void BM_Conns(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  std::string title =
      std::to_string(conns) + " connections, " + std::to_string(kActive) + " doing ping-pong";
  bench::Comparison rate(state, title + ": round trips", "trips/s", bench::Better::kHigher);
  bench::Comparison cpu(state, title + ": server loop CPU per round trip", "us");
  for (bench::Comparison* c : {&rate, &cpu})
    for (const char* who : kServers) c->Side(who, nullptr);
  rate.Goal(1.0);
  const size_t n = sizeof(kServers) / sizeof(kServers[0]);
  for (auto _ : state) {
    for (int r = 0; r < bench::Rounds(); ++r) {
      for (size_t k = 0; k < n; ++k) {
        size_t side = r % 2 == 0 ? k : n - 1 - k;  // the order flips every round
        std::string error;
        Measured m = Measure(kServers[side], conns, &error);
        if (!error.empty()) {
          state.SkipWithError(error.c_str());
          return;
        }
        rate.Record(side, m.rate);
        cpu.Record(side, m.cpu_us);
        g_cpu[std::string(kServers[side]) + "/" + std::to_string(conns)].push_back(m.cpu_us);
      }
    }
  }
  rate.Report();
  cpu.Report();
}

BENCHMARK(BM_Conns)->Arg(100)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The client process first, before any thread exists.
  if (!Client::Get().Start()) {
    std::fprintf(stderr, "cannot start the client process\n");
    return 1;
  }
  int rc = bench::Main(argc, argv);
  Client::Get().Stop();
  // A loop's cost per wake-up should not grow with the connections that
  // only wait: the CPU per round trip with 10,000 over that with 100.
  for (const char* who : kServers) {
    double small = bench::Median(g_cpu[std::string(who) + "/100"]);
    double large = bench::Median(g_cpu[std::string(who) + "/10000"]);
    if (small > 0)
      std::printf("loop CPU per round trip, 10,000 / 100 connections, %s: %.2f (flat: 1.00)\n", who,
                  large / small);
  }
  return rc;
}
