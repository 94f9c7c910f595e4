// Framed TCP echo on loopback: 100-byte packets with a 2-byte big-endian
// total length head. The same blocking client drives these servers, each
// in its turn within every round (support/compare.h):
//   quendal          an IO task with one framed socket per connection
//   quendal-batched  the same in batched mode
//   asio             Boost.Asio reading up to 64 KiB and echoing every
//                    complete packet of a read in one write (its best idiom
//                    for this work)
//   asio-per-packet  Asio working packet by packet (read the head, read the
//                    body, write), as the framed socket's default mode does
// Ping-pong: one packet outstanding, round trips per second (goal: 1.0x
// Asio in both modes; the default mode is also set against Asio doing its
// work, head and body read apart). Pipelined: the client streams 640-packet writes
// while it reads the echoes, packets per second (goal, batched: 1.0x Asio).
// Every round starts a fresh server and connection.
//
// --syscall-probe=<server>:<pingpong|pipelined>:<count> runs one transfer
// of <count> round trips or packets against one server and exits, so that
// `strace -f` can count the system calls of the server's thread (see
// syscalls_per_packet.sh).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net_common.h"
#include "echo_servers.h"
#include "support/compare.h"

using namespace halvik::av;

namespace {

using qdbench::EchoServer;
using qdbench::kPacket;
using qdbench::MakePacket;
using qdbench::QuendalServer;
using qdbench::ThreadCpuSeconds;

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
class AsioServerOf : public EchoServer {
 public:
  AsioServerOf()
      : m_guard(boost::asio::make_work_guard(m_ctx)), m_thread([this] { m_ctx.run(); }) {}
  ~AsioServerOf() override {
    m_guard.reset();
    m_ctx.stop();
    m_thread.join();
  }
  double LoopCpuSeconds() override {
    std::promise<double> t;
    boost::asio::post(m_ctx, [&t] { t.set_value(ThreadCpuSeconds()); });
    return t.get_future().get();
  }
  long LoopTid() override {
    std::promise<long> t;
    boost::asio::post(m_ctx, [&t] { t.set_value(static_cast<long>(gettid())); });
    return t.get_future().get();
  }
  void Adopt(const std::vector<int>& fds) override {
    boost::asio::post(m_ctx, [this, fds] {
      for (int fd : fds) {
        boost::asio::ip::tcp::socket s(m_ctx, boost::asio::ip::tcp::v4(), fd);
        std::make_shared<Session>(std::move(s))->Read();
      }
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

std::unique_ptr<EchoServer> MakeServer(const std::string& name) {
  if (name == "quendal") return std::unique_ptr<EchoServer>(new QuendalServer("bench-echo", false));
  if (name == "quendal-batched")
    return std::unique_ptr<EchoServer>(new QuendalServer("bench-echo", true));
  if (name == "asio") return std::unique_ptr<EchoServer>(new AsioServer());
  if (name == "asio-per-packet") return std::unique_ptr<EchoServer>(new AsioPacketServer());
  return nullptr;
}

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

// `count` round trips of one packet; false when the echo failed.
bool PingPongRun(int client, int64_t count) {
  std::string pkt = MakePacket();
  char buf[kPacket];
  for (int64_t i = 0; i < count; ++i)
    if (!SendAll(client, pkt.data(), pkt.size()) || !RecvAll(client, buf, sizeof(buf)))
      return false;
  return true;
}

const size_t kBatch = 640;  // packets per client write: 64000 bytes

// `batches` writes of kBatch packets from a writer thread while this thread
// reads the echoes; false when the echo failed.
bool PipelinedRun(int client, size_t batches) {
  std::string batch;
  for (size_t i = 0; i < kBatch; ++i) batch += MakePacket();
  std::vector<char> sink(1 << 16);
  std::thread writer([&] {
    for (size_t i = 0; i < batches; ++i)
      if (!SendAll(client, batch.data(), batch.size())) break;
  });
  size_t want = batches * batch.size();
  while (want) {
    ssize_t r = recv(client, sink.data(), std::min(sink.size(), want), 0);
    if (r <= 0) break;
    want -= static_cast<size_t>(r);
  }
  writer.join();
  return want == 0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds one side's round lasts at least.
const double kRoundSeconds = 0.5;

// One round of a side: a fresh server and connection, ping-pong for
// kRoundSeconds; round trips per second (0 when the echo failed).
double PingPongRound(const std::string& who) {
  std::unique_ptr<EchoServer> server = MakeServer(who);
  Connection c = Connect();
  server->Adopt({c.server});
  int64_t trips = 0;
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  while (ok && Seconds(start) < kRoundSeconds) {
    ok = PingPongRun(c.client, 100);
    trips += 100;
  }
  double rate = ok ? static_cast<double>(trips) / Seconds(start) : 0;
  close(c.client);
  return rate;
}

// One round of a side: transfers of 100 client writes (64,000 packets)
// until kRoundSeconds have passed (at least one); packets per second.
double PipelinedRound(const std::string& who) {
  std::unique_ptr<EchoServer> server = MakeServer(who);
  Connection c = Connect();
  server->Adopt({c.server});
  const size_t batches = 100;
  int64_t packets = 0;
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  do {
    ok = PipelinedRun(c.client, batches);
    packets += static_cast<int64_t>(batches * kBatch);
  } while (ok && Seconds(start) < kRoundSeconds);
  double rate = ok ? static_cast<double>(packets) / Seconds(start) : 0;
  close(c.client);
  return rate;
}

void BM_PingPong(benchmark::State& state) {
  bench::Comparison c(state, "ping-pong, one 100-byte packet outstanding", "trips/s",
                      bench::Better::kHigher);
  for (const char* who : {"quendal", "quendal-batched", "asio", "asio-per-packet"})
    c.Side(who, [who] { return PingPongRound(who); });
  c.Goal(1.0).Run();
}

void BM_PipelinedBatched(benchmark::State& state) {
  bench::Comparison c(state, "pipelined 100-byte packets, batched", "packets/s",
                      bench::Better::kHigher);
  for (const char* who : {"quendal-batched", "asio"})
    c.Side(who, [who] { return PipelinedRound(who); });
  c.Goal(1.0).Run();
}

// The default mode against the server that does the same work per packet
// (and against Asio's batching, for the scale).
void BM_PipelinedPacketwise(benchmark::State& state) {
  bench::Comparison c(state, "pipelined 100-byte packets, packet by packet", "packets/s",
                      bench::Better::kHigher);
  for (const char* who : {"quendal", "asio-per-packet", "asio"})
    c.Side(who, [who] { return PipelinedRound(who); });
  c.Run();
}

BENCHMARK(BM_PingPong)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PipelinedBatched)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PipelinedPacketwise)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// --syscall-probe=<server>:<pingpong|pipelined>:<count>: one transfer, then
// the process ends (0 on success).
int Probe(const char* spec) {
  std::string s(spec);
  size_t a = s.find(':'), b = s.find(':', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return 2;
  std::string who = s.substr(0, a), what = s.substr(a + 1, b - a - 1);
  long long count = std::atoll(s.c_str() + b + 1);
  std::unique_ptr<EchoServer> server = MakeServer(who);
  if (!server || count <= 0) return 2;
  Connection c = Connect();
  server->Adopt({c.server});
  std::fprintf(stderr, "server thread %ld\n", server->LoopTid());
  double cpu0 = server->LoopCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  bool ok;
  if (what == "pingpong") {
    ok = PingPongRun(c.client, count);
  } else if (what == "pipelined") {
    ok = PipelinedRun(c.client, static_cast<size_t>((count + kBatch - 1) / kBatch));
  } else {
    return 2;
  }
  double wall = Seconds(start);
  double cpu = server->LoopCpuSeconds() - cpu0;
  std::fprintf(stderr, "%s %s: %lld in %.3f s, server loop %.1f ns CPU each\n", who.c_str(),
               what.c_str(), count, wall, cpu * 1e9 / static_cast<double>(count));
  close(c.client);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--syscall-probe=", 16) == 0) return Probe(argv[i] + 16);
  return bench::Main(argc, argv);
}
