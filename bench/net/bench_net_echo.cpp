// Framed TCP echo on loopback: 100-byte packets with a 2-byte big-endian
// total length head. The same blocking client drives a Quendal server (an IO
// task with one framed socket per connection) and a Boost.Asio server.
//   PingPong:  one packet outstanding; round trips per second.
//   Pipelined: the client streams packets while it reads the echoes;
//              packets per second.
// Two Asio servers: one echoes every complete packet a read brought in one
// write (batching across packets), the other works packet by packet (read
// head, read body, write), which is what the framed socket does.
// At the end the ratios Quendal / Asio of the same run are printed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net_common.h"

using namespace halvik::av;

namespace {

const unsigned int kPacket = 100;

unsigned char PacketLen(const unsigned char* d, unsigned int n, unsigned int* total) {
  if (n < 2) return 0;
  *total = (static_cast<unsigned int>(d[0]) << 8) | d[1];
  return 1;
}

std::map<std::string, double> g_rates;

// ---- Quendal server ----

class QuendalSession : public CQDICombineTCPSocketSink {
 public:
  explicit QuendalSession(int fd) : m_pSocket(QDCreateCombineTCPSocket()) {
    m_pSocket->SetSink(this);
    m_pSocket->SetPacketLenFun(2, &PacketLen, 4096);
    m_pSocket->Attach(fd);
    m_pSocket->SetNoDelay(1);
    m_pSocket->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
  }
  ~QuendalSession() override { delete m_pSocket; }

  void OnRecv(const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s) override {
    if (m_queue.empty() && s->Send(d, n) == n) return;
    // Refused while a packet is kept: hold it and pause reading.
    m_queue.emplace_back(reinterpret_cast<const char*>(d), n);
    s->SelectEvent(QDSOCKET_EVENT_READ, 1);
  }
  void OnSend(CQDICombineTCPSocket* s) override {
    while (!m_queue.empty()) {
      const std::string& p = m_queue.front();
      if (s->Send(p.data(), static_cast<unsigned int>(p.size())) != p.size()) return;
      m_queue.pop_front();
    }
    s->SelectEvent(QDSOCKET_EVENT_READ, 0);
  }
  void OnClose(CQDICombineTCPSocket*) override { m_bClosed = true; }

 private:
  CQDICombineTCPSocket* m_pSocket;
  std::deque<std::string> m_queue;
  bool m_bClosed = false;
};

class QuendalServer {
 public:
  QuendalServer() : m_pTask(new CQDTaskIO("bench-echo", 50, ethread_priority_normal)) {
    m_pTask->Start();
  }
  ~QuendalServer() {
    qdbench::RunOn(m_pTask, [this] { m_sessions.clear(); });
    m_pTask->Stop();
    m_pTask->Release();
  }
  void Adopt(int fd) {
    qdbench::RunOn(m_pTask, [this, fd] { m_sessions.emplace_back(new QuendalSession(fd)); });
  }

 private:
  CQDTaskIO* m_pTask;
  std::vector<std::unique_ptr<QuendalSession>> m_sessions;
};

// ---- Asio server ----

class AsioSession : public std::enable_shared_from_this<AsioSession> {
 public:
  explicit AsioSession(boost::asio::ip::tcp::socket s) : m_socket(std::move(s)), m_in(1 << 16) {
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  void Read() {
    auto self = shared_from_this();
    m_socket.async_read_some(boost::asio::buffer(m_in.data() + m_have, m_in.size() - m_have),
                             [this, self](boost::system::error_code ec, size_t n) {
                               if (ec) return;
                               m_have += n;
                               // Echo every complete packet at once.
                               size_t pos = 0;
                               while (m_have - pos >= 2) {
                                 size_t len = (static_cast<unsigned char>(m_in[pos]) << 8) |
                                              static_cast<unsigned char>(m_in[pos + 1]);
                                 if (len < 2 || m_have - pos < len) break;
                                 pos += len;
                               }
                               m_out.assign(m_in.begin(), m_in.begin() + pos);
                               std::memmove(m_in.data(), m_in.data() + pos, m_have - pos);
                               m_have -= pos;
                               if (m_out.empty()) return Read();
                               boost::asio::async_write(
                                   m_socket, boost::asio::buffer(m_out),
                                   [this, self](boost::system::error_code ec2, size_t) {
                                     if (!ec2) Read();
                                   });
                             });
  }

 private:
  boost::asio::ip::tcp::socket m_socket;
  std::vector<char> m_in;
  std::vector<char> m_out;
  size_t m_have = 0;
};

// The same server written packet by packet, as the framed socket works: read
// the head, read the body, write the packet, then the next head.
class AsioPacketSession : public std::enable_shared_from_this<AsioPacketSession> {
 public:
  explicit AsioPacketSession(boost::asio::ip::tcp::socket s)
      : m_socket(std::move(s)), m_buf(1 << 16) {
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  void Read() {
    auto self = shared_from_this();
    boost::asio::async_read(
        m_socket, boost::asio::buffer(m_buf.data(), 2),
        [this, self](boost::system::error_code ec, size_t) {
          if (ec) return;
          size_t len =
              (static_cast<unsigned char>(m_buf[0]) << 8) | static_cast<unsigned char>(m_buf[1]);
          if (len < 2) return;
          if (len == 2) return Write(len);
          boost::asio::async_read(m_socket, boost::asio::buffer(m_buf.data() + 2, len - 2),
                                  [this, self, len](boost::system::error_code ec2, size_t) {
                                    if (!ec2) Write(len);
                                  });
        });
  }

 private:
  void Write(size_t len) {
    auto self = shared_from_this();
    boost::asio::async_write(m_socket, boost::asio::buffer(m_buf.data(), len),
                             [this, self](boost::system::error_code ec, size_t) {
                               if (!ec) Read();
                             });
  }
  boost::asio::ip::tcp::socket m_socket;
  std::vector<char> m_buf;
};

template <class Session>
class AsioServerOf {
 public:
  AsioServerOf()
      : m_guard(boost::asio::make_work_guard(m_ctx)), m_thread([this] { m_ctx.run(); }) {}
  ~AsioServerOf() {
    m_guard.reset();
    m_ctx.stop();
    m_thread.join();
  }
  void Adopt(int fd) {
    boost::asio::post(m_ctx, [this, fd] {
      boost::asio::ip::tcp::socket s(m_ctx, boost::asio::ip::tcp::v4(), fd);
      std::make_shared<Session>(std::move(s))->Read();
    });
  }

 private:
  boost::asio::io_context m_ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
  std::thread m_thread;
};

// Echoes every complete packet that one read brought, in one write.
using AsioServer = AsioServerOf<AsioSession>;
// One packet per read-read-write round, like the framed socket.
using AsioPacketServer = AsioServerOf<AsioPacketSession>;

// ---- the client side ----

struct Connection {
  int client = -1;
  int server = -1;
};

Connection Connect() {
  Connection c;
  qdbench::LoopbackPair(&c.client, &c.server);
  int one = 1;
  setsockopt(c.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return c;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string MakePacket() {
  std::string p(kPacket, 'p');
  p[0] = 0;
  p[1] = static_cast<char>(kPacket);
  return p;
}

template <class Server>
void PingPong(benchmark::State& state, const char* name) {
  (void)name;
  Server server;
  Connection c = Connect();
  server.Adopt(c.server);
  std::string pkt = MakePacket();
  char buf[kPacket];
  for (auto _ : state) {
    if (!SendAll(c.client, pkt.data(), pkt.size()) || !RecvAll(c.client, buf, sizeof(buf))) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  close(c.client);
}

template <class Server>
void Pipelined(benchmark::State& state, const char* name) {
  Server server;
  Connection c = Connect();
  server.Adopt(c.server);
  const size_t kBatch = 640;  // packets per write: 64000 bytes
  std::string batch;
  for (size_t i = 0; i < kBatch; ++i) batch += MakePacket();
  const size_t kBatches = static_cast<size_t>(state.range(0));
  std::vector<char> sink(1 << 16);
  int64_t packets = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t i = 0; i < kBatches; ++i)
        if (!SendAll(c.client, batch.data(), batch.size())) break;
    });
    size_t want = kBatches * batch.size();
    while (want) {
      ssize_t r = recv(c.client, sink.data(), std::min(sink.size(), want), 0);
      if (r <= 0) break;
      want -= static_cast<size_t>(r);
    }
    writer.join();
    if (want) {
      state.SkipWithError("echo failed");
      break;
    }
    packets += static_cast<int64_t>(kBatches * kBatch);
  }
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  close(c.client);
  (void)name;
}

void BM_PingPong_Quendal(benchmark::State& s) {
  PingPong<QuendalServer>(s, "quendal");
}
void BM_PingPong_Asio(benchmark::State& s) {
  PingPong<AsioServer>(s, "asio");
}
void BM_Pipelined_Quendal(benchmark::State& s) {
  Pipelined<QuendalServer>(s, "quendal");
}
void BM_Pipelined_Asio(benchmark::State& s) {
  Pipelined<AsioServer>(s, "asio");
}
void BM_PingPong_AsioPerPacket(benchmark::State& s) {
  PingPong<AsioPacketServer>(s, "asio-per-packet");
}
void BM_Pipelined_AsioPerPacket(benchmark::State& s) {
  Pipelined<AsioPacketServer>(s, "asio-per-packet");
}

// Ping-pong runs in interleaved rounds (Quendal, Asio, Asio per packet, and
// again), and the ratios take the median of each: the round trip is short
// enough for the load of a shared machine to swing a single long run.
const int kPingPongRounds = 7;

void RegisterAll() {
  for (int round = 0; round < kPingPongRounds; ++round) {
    std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_PingPong_Quendal" + r).c_str(), BM_PingPong_Quendal)
        ->UseRealTime()
        ->MinTime(0.5);
    benchmark::RegisterBenchmark(("BM_PingPong_Asio" + r).c_str(), BM_PingPong_Asio)
        ->UseRealTime()
        ->MinTime(0.5);
    benchmark::RegisterBenchmark(("BM_PingPong_AsioPerPacket" + r).c_str(),
                                 BM_PingPong_AsioPerPacket)
        ->UseRealTime()
        ->MinTime(0.5);
  }
  benchmark::RegisterBenchmark("BM_Pipelined_Quendal", BM_Pipelined_Quendal)
      ->Arg(200)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_Pipelined_Asio", BM_Pipelined_Asio)
      ->Arg(200)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_Pipelined_AsioPerPacket", BM_Pipelined_AsioPerPacket)
      ->Arg(200)
      ->UseRealTime()
      ->MinTime(2.0);
}

// Keeps the counters of each run so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      for (const auto& kv : r.counters) g_rates[r.benchmark_name() + "/" + kv.first] = kv.second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The median of the rates of every run whose name starts with `prefix`.
double Rate(const char* prefix) {
  std::vector<double> v;
  for (const auto& kv : g_rates)
    if (kv.first.rfind(prefix, 0) == 0 && kv.second > 0) v.push_back(kv.second);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double pq = Rate("BM_PingPong_Quendal/"), pa = Rate("BM_PingPong_Asio/");
  double lq = Rate("BM_Pipelined_Quendal/"), la = Rate("BM_Pipelined_Asio/");
  double pp = Rate("BM_PingPong_AsioPerPacket/"), lp = Rate("BM_Pipelined_AsioPerPacket/");
  std::printf(
      "ping-pong medians of %d rounds, round trips/s: quendal %.0f, asio %.0f, asio per packet "
      "%.0f\n",
      kPingPongRounds, pq, pa, pp);
  if (pa > 0) std::printf("ratio ping-pong quendal/asio: %.2f (goal >= 0.9)\n", pq / pa);
  if (la > 0) std::printf("ratio pipelined quendal/asio: %.2f (goal >= 0.1)\n", lq / la);
  // Against the packet-by-packet Asio server: the same work per packet.
  if (pp > 0) std::printf("ratio ping-pong quendal/asio-per-packet: %.2f\n", pq / pp);
  if (lp > 0) std::printf("ratio pipelined quendal/asio-per-packet: %.2f\n", lq / lp);
  benchmark::Shutdown();
  return 0;
}
