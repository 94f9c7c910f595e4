// Requests per second through the request channels to loopback echo peers,
// with 1 and with 1000 requests outstanding, against the sockets they are
// built on doing the same exchange without a channel:
//   tcp:     CBITCPChannel          vs  a framed socket (CQDICombineTCPSocket)
//            in batched mode, as the channel runs it, and packet by packet
//   udp:     CBIUDPChannel          vs  a UDP socket (CQDIUDPSocket)
// Every side runs on one Quendal IO task, sends 100-byte packets with a
// 2-byte big-endian total length head, and sends the next request as soon
// as a reply comes (the channel side first withdraws the answered request
// with CancelSend). The peers are plain blocking threads that echo each
// whole packet and count what they received, so the share of requests that
// a channel had to send again is the surplus the peer saw.
//
// The sides take turns on the shared harness (support/compare.h), each
// round with a fresh connection; the ratio is the channel's rate over the
// socket's (goals with 1000 outstanding: at least 0.5 against the framed
// socket in the channel's mode, the channel keeping half of what that
// socket does alone; at least 0.8 against the UDP socket).
//
// Then the cost of waiting: the CPU time of a fresh IO task's thread over
// 2 s while 1000 requests (5 tries, 10 s apart) sent to a silent peer wait
// for their next try, for each channel, beside an IO task with nothing on
// it (goal: below 1% of a core, a bound on the figure; the idle task's
// figure is what the loop costs by itself).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <quendal/quendal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_net_common.h"
#include "support/compare.h"

using namespace halvik::av;

namespace {

const unsigned int kPacket = 100;
const unsigned int kTries = 5;
const unsigned int kTimeoutMs = 5000;
const uint64_t kRoundNs = 300000000;  // a side's round: batches for 0.3 s
const int kBigBuffer = 4 << 20;

// ---- helpers ----

void RaiseBuffers(int fd) {
  int size = kBigBuffer;
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
}

// A request: head, then the id (4 bytes), then filler. malloc'ed.
unsigned char* NewPacket(unsigned int id) {
  unsigned char* p = static_cast<unsigned char*>(malloc(kPacket));
  memset(p, 'r', kPacket);
  p[0] = 0;
  p[1] = static_cast<unsigned char>(kPacket);
  memcpy(p + 2, &id, sizeof(id));
  return p;
}

unsigned int PacketId(const unsigned char* p) {
  unsigned int id = 0;
  memcpy(&id, p + 2, sizeof(id));
  return id;
}

unsigned char PacketLen(const unsigned char* d, unsigned int n, unsigned int* total) {
  if (n < 2) return 0;
  *total = (static_cast<unsigned int>(d[0]) << 8) | d[1];
  return 1;
}

// ---- peers ----

// Echoes whole framed packets on every accepted connection (one thread
// each), as many as one read brought in one write.
class TcpEchoPeer {
 public:
  // answer false: reads and counts, sends nothing back.
  explicit TcpEchoPeer(bool answer = true)
      : m_bAnswer(answer), m_listen(qdbench::LoopbackListener(&m_port)) {
    m_thread = std::thread([this] { Accept(); });
  }
  ~TcpEchoPeer() {
    shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    for (std::thread& t : m_sessions) t.join();
    close(m_listen);
  }
  unsigned short port() const { return m_port; }
  unsigned long long packets() const { return m_packets.load(); }

 private:
  void Accept() {
    for (;;) {
      int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      m_sessions.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::vector<char> in(1 << 17);
    size_t have = 0;
    for (;;) {
      ssize_t r = recv(c, in.data() + have, in.size() - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      size_t pos = 0, count = 0;
      while (have - pos >= 2) {
        size_t len =
            (static_cast<unsigned char>(in[pos]) << 8) | static_cast<unsigned char>(in[pos + 1]);
        if (len < 2 || have - pos < len) break;
        pos += len;
        ++count;
      }
      m_packets += count;
      for (size_t off = 0; m_bAnswer && off < pos;) {
        ssize_t w = send(c, in.data() + off, pos - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
    }
    close(c);
  }
  bool m_bAnswer;
  unsigned short m_port = 0;
  int m_listen;
  std::thread m_thread;
  std::vector<std::thread> m_sessions;
  std::atomic<unsigned long long> m_packets{0};
};

// Echoes every datagram to its sender.
class UdpEchoPeer {
 public:
  // answer false: reads and counts, sends nothing back.
  explicit UdpEchoPeer(bool answer = true)
      : m_bAnswer(answer), m_fd(qdbench::BoundLoopback(SOCK_DGRAM, &m_port)) {
    RaiseBuffers(m_fd);
    m_thread = std::thread([this] { Serve(); });
  }
  ~UdpEchoPeer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  unsigned short port() const { return m_port; }
  unsigned long long packets() const { return m_packets.load(); }

 private:
  void Serve() {
    char buf[2048];
    while (!m_stop.load()) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        ssize_t r =
            recvfrom(m_fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
        if (r < 0) break;
        ++m_packets;
        if (m_bAnswer)
          sendto(m_fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&from), n);
      }
    }
  }
  bool m_bAnswer;
  unsigned short m_port = 0;
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::atomic<unsigned long long> m_packets{0};
};

// ---- the world shared by every run ----

struct World {
  World() : io(new CQDTaskIO("bench-channel", 50, ethread_priority_normal)) { io->Start(); }
  ~World() {
    io->Stop();
    io->Release();
  }
  CQDTaskIO* io;
  TcpEchoPeer tcp_peer;
  UdpEchoPeer udp_peer;
  TcpEchoPeer tcp_silent{false};
  UdpEchoPeer udp_silent{false};
};

World* g_world = nullptr;

// One batch: keeps `window` requests outstanding until `total` replies came.
// The drivers run on the IO task; `done` is set when the batch ends.
struct Batch {
  unsigned int window = 1;
  unsigned int total = 0;
  unsigned int sent = 0;
  unsigned int answered = 0;
  std::promise<void> done;
  void Reset(unsigned int w, unsigned int t) {
    window = w;
    total = t;
    sent = answered = 0;
    done = std::promise<void>();
  }
  // True when one more request should go out.
  bool WantsMore() const { return sent < total; }
  // A reply settled one request; true when the batch is over.
  bool Settle() {
    if (++answered < total) return false;
    done.set_value();
    return true;
  }
};

// The side under test: sets itself up, then runs batches.
class Driver {
 public:
  virtual ~Driver() {}
  // On the IO task; ready once `connected` is set.
  virtual void Open(std::promise<void>* connected) = 0;
  // On the IO task: sends the first `window` requests of the batch.
  virtual void Start(Batch* batch) = 0;
  // On the IO task.
  virtual void CloseAll() = 0;
  // Frees the driver.
  virtual void Destroy() { delete this; }
};

// ---- channel drivers ----

class ChannelDriver : public Driver, public CBIIChannelSink {
 public:
  explicit ChannelDriver(bool tcp) : m_bTcp(tcp) {}
  void Open(std::promise<void>* connected) override {
    m_pConnected = connected;
    if (m_bTcp)
      CBITCPChannel::CreateInstance(&m_pChannel, nullptr);
    else
      CBIUDPChannel::CreateInstance(&m_pChannel);
    m_pChannel->SetSink(this);
    unsigned short port = m_bTcp ? g_world->tcp_peer.port() : g_world->udp_peer.port();
    m_pChannel->Connect(htonl(INADDR_LOOPBACK), port);
  }
  void Start(Batch* batch) override {
    m_pBatch = batch;
    for (unsigned int i = 0; i < batch->window && batch->WantsMore(); ++i) SendNext();
  }
  void CloseAll() override {
    m_pChannel->Release();
    m_pChannel = nullptr;
  }
  void Destroy() override { Release(); }  // a counted sink

  void OnConnect(unsigned char success) override {
    if (!success) std::fprintf(stderr, "channel connect failed\n");
    int fd = m_pChannel->NativeSocket();
    if (fd != -1) RaiseBuffers(fd);
    if (m_pConnected) m_pConnected->set_value();
    m_pConnected = nullptr;
  }
  void OnRecv(const unsigned char* data, unsigned int len) override {
    if (len < 6 || !m_pChannel->CancelSend(PacketId(data))) return;  // a resend's echo
    if (m_pBatch->Settle()) return;
    if (m_pBatch->WantsMore()) SendNext();
  }
  void OnTimeOut(unsigned int cookie, int reason) override {
    std::fprintf(stderr, "request %u timed out (%d)\n", cookie, reason);
  }
  void OnClose() override {}

 private:
  void SendNext() {
    unsigned int cookie = 0;
    unsigned char* p = NewPacket(m_uLastCookie + 1);  // the cookie it will get
    if (!m_pChannel->SendData(p, kPacket, cookie, kTries, kTimeoutMs, 1, nullptr)) {
      free(p);
      return;
    }
    m_uLastCookie = cookie;
    ++m_pBatch->sent;
  }
  bool m_bTcp;
  CBIIChannel* m_pChannel = nullptr;
  std::promise<void>* m_pConnected = nullptr;
  Batch* m_pBatch = nullptr;
  unsigned int m_uLastCookie = 0;
};

// ---- socket drivers: the same exchange without a channel ----

class FramedDriver : public Driver, public CQDITCPCnnSocketSink, public CQDICombineTCPSocketSink {
 public:
  explicit FramedDriver(bool batched) : m_bBatched(batched) {}
  void Open(std::promise<void>* connected) override {
    m_pConnected = connected;
    m_pCnn = QDCreateNoneProxyCnnTCPSocket();
    m_pCnn->SetSink(this);
    m_pCnn->Connect("127.0.0.1", g_world->tcp_peer.port(), 5000);
  }
  void Start(Batch* batch) override {
    m_pBatch = batch;
    for (unsigned int i = 0; i < batch->window && batch->WantsMore(); ++i) SendNext();
  }
  void CloseAll() override {
    delete m_pCnn;
    delete m_pFramed;
    m_pCnn = nullptr;
    m_pFramed = nullptr;
  }

  void OnConnected(unsigned char ok, CQDITCPCnnSocket* s, unsigned char) override {
    if (!ok) std::fprintf(stderr, "framed connect failed\n");
    int fd = s->Detach();
    RaiseBuffers(fd);
    m_pFramed = QDCreateCombineTCPSocket();
    m_pFramed->SetSink(this);
    m_pFramed->SetPacketLenFun(2, &PacketLen, 5120);
    if (m_bBatched) m_pFramed->SetBatchMode(1, 0, 1u << 20);  // the channel's settings
    m_pFramed->Attach(fd);
    m_pFramed->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
    m_pConnected->set_value();
  }
  void OnRecv(const unsigned char*, unsigned int, CQDICombineTCPSocket*) override {
    if (m_pBatch->Settle()) return;
    if (m_pBatch->WantsMore()) SendNext();
  }
  void OnSend(CQDICombineTCPSocket*) override { Flush(); }
  void OnClose(CQDICombineTCPSocket*) override {}

 private:
  // Sends the next request, or counts it when the socket refuses: every
  // request is the same packet, so the waiting ones need no copies.
  void SendNext() {
    ++m_pBatch->sent;
    ++m_nWaiting;
    Flush();
  }
  void Flush() {
    while (m_nWaiting > 0 && m_pFramed->Send(m_packet, kPacket) == kPacket) --m_nWaiting;
  }
  bool m_bBatched;
  unsigned char m_packet[kPacket] = {0, kPacket};
  CQDITCPCnnSocket* m_pCnn = nullptr;
  CQDICombineTCPSocket* m_pFramed = nullptr;
  std::promise<void>* m_pConnected = nullptr;
  Batch* m_pBatch = nullptr;
  unsigned int m_nWaiting = 0;
};

class UdpDriver : public Driver, public CQDIUDPSocketSink {
 public:
  void Open(std::promise<void>* connected) override {
    m_pSocket = QDCreateNoneProxyUDPSocket();
    m_pSocket->SetSink(this);
    m_pSocket->Create(5000, 0, 0);
    RaiseBuffers(m_pSocket->GetSocket());
    connected->set_value();
  }
  void Start(Batch* batch) override {
    m_pBatch = batch;
    for (unsigned int i = 0; i < batch->window && batch->WantsMore(); ++i) SendNext();
  }
  void CloseAll() override {
    delete m_pSocket;
    m_pSocket = nullptr;
  }
  void OnBind(unsigned char, unsigned int, unsigned short, CQDIUDPSocket*) override {}
  void OnRecv(const unsigned char*, unsigned int, unsigned int, unsigned short,
              CQDIUDPSocket*) override {
    if (m_pBatch->Settle()) return;
    if (m_pBatch->WantsMore()) SendNext();
  }

 private:
  void SendNext() {
    ++m_pBatch->sent;
    m_pSocket->SendTo(htonl(INADDR_LOOPBACK), g_world->udp_peer.port(),
                      reinterpret_cast<const char*>(m_packet), kPacket);
  }
  unsigned char m_packet[kPacket] = {0, kPacket};
  CQDIUDPSocket* m_pSocket = nullptr;
  Batch* m_pBatch = nullptr;
};

// ---- the benchmarks ----

enum Side { kTcpChannel, kFramedBatched, kFramedPacketwise, kUdpChannel, kUdpSocket };

Driver* NewDriver(Side side) {
  switch (side) {
    case kTcpChannel:
      return new ChannelDriver(true);
    case kUdpChannel:
      return new ChannelDriver(false);
    case kFramedBatched:
      return new FramedDriver(true);
    case kFramedPacketwise:
      return new FramedDriver(false);
    case kUdpSocket:
      return new UdpDriver();
  }
  return nullptr;
}

unsigned long long PeerPackets(Side side) {
  return side == kUdpChannel || side == kUdpSocket ? g_world->udp_peer.packets()
                                                   : g_world->tcp_peer.packets();
}

// What one round of a side measured.
struct Measured {
  double rate = 0;          // requests answered per second
  double resent_share = 0;  // requests the peer saw beyond those answered, per request
  std::string error;        // not empty: the round failed
};

// One round of a side: a fresh driver connects, runs one batch to warm up,
// then batches of `window` requests outstanding until kRoundNs have passed,
// and closes.
Measured RunRound(Side side, unsigned int window) {
  const unsigned int per_batch = window == 1 ? 2000 : 50 * window;
  Measured m;
  Driver* driver = NewDriver(side);
  std::promise<void> connected;
  std::future<void> ready = connected.get_future();
  qdbench::RunOn(g_world->io, [&] { driver->Open(&connected); });
  if (ready.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    m.error = "no connection";
  }
  Batch batch;
  auto run_batch = [&] {
    batch.Reset(window, per_batch);
    std::future<void> done = batch.done.get_future();
    qdbench::RunOn(g_world->io, [&] { driver->Start(&batch); });
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    m.error = "a batch did not finish";
    return false;
  };
  if (m.error.empty() && run_batch()) {
    unsigned long long requests = 0;
    const unsigned long long peer_before = PeerPackets(side);
    const uint64_t t0 = bench::WallNs();
    uint64_t t1 = t0;
    while (t1 - t0 < kRoundNs && run_batch()) {
      requests += per_batch;
      t1 = bench::WallNs();
    }
    const unsigned long long surplus = PeerPackets(side) - peer_before - requests;
    m.rate = static_cast<double>(requests) * 1e9 / static_cast<double>(t1 - t0);
    m.resent_share = static_cast<double>(surplus) / static_cast<double>(requests);
  }
  qdbench::RunOn(g_world->io, [&] { driver->CloseAll(); });
  driver->Destroy();
  return m;
}

// Argument 0: 0 for TCP, 1 for UDP; argument 1: requests outstanding.
void BM_Requests(benchmark::State& state) {
  const bool udp = state.range(0) != 0;
  const unsigned int window = static_cast<unsigned int>(state.range(1));
  const Side channel = udp ? kUdpChannel : kTcpChannel;
  const std::string what =
      std::string(udp ? "UDP" : "TCP") + ", " + std::to_string(window) + " request(s) outstanding";
  bench::Comparison rate(state, what + ": requests per second", "req/s", bench::Better::kHigher);
  bench::Comparison resent(state, what + ": share of the channel's requests sent again", "share");
  resent.CounterPrefix("resent_");
  const char* channel_name = udp ? "quendal UDP channel" : "quendal TCP channel";
  auto side = [&](Side which, const char* name) {
    rate.Side(name, [&, which, name] {
      Measured m = RunRound(which, window);
      if (!m.error.empty()) rate.Fail(std::string(name) + ": " + m.error);
      if (which == channel) resent.Record(0, m.resent_share);
      return m.rate;
    });
  };
  resent.Side(channel_name, nullptr);
  side(channel, channel_name);
  if (udp) {
    side(kUdpSocket, "UDP socket");
    rate.Goal(window == 1 ? 0.5 : 0.8);
  } else {
    side(kFramedBatched, "framed socket batched");
    side(kFramedPacketwise, "framed socket packetwise");
    rate.Goal(0.5, "framed socket batched");
  }
  rate.Run();
  if (!rate.failed()) resent.Report();
}

BENCHMARK(BM_Requests)
    ->ArgNames({"udp", "window"})
    ->ArgsProduct({{0, 1}, {1, 1000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---- waiting ----

const unsigned int kWaiting = 1000;
const unsigned int kWaitTimeoutMs = 10000;
const int kWaitSeconds = 2;

// The waiting channel's sink: tells the connection, expects nothing else.
class QuietSink : public CBIIChannelSink {
 public:
  std::promise<void> connected;
  void OnConnect(unsigned char success) override {
    if (!success) std::fprintf(stderr, "waiting channel: connect failed\n");
    connected.set_value();
  }
  void OnRecv(const unsigned char*, unsigned int) override {}
  void OnTimeOut(unsigned int cookie, int) override {
    std::fprintf(stderr, "waiting channel: request %u timed out\n", cookie);
  }
  void OnClose() override {}
};

enum Waiter { kTcpWaiting, kUdpWaiting, kNothingWaiting };

// One round: a fresh IO task (as the channels' own: idle sleep 50 ms), the
// channel's requests sent and counted by the silent peer, then the task
// thread's CPU over kWaitSeconds, in per cent of a core; -1 when the
// requests did not all arrive.
double WaitingCpuPercent(Waiter which) {
  CQDTaskIO* io = new CQDTaskIO("bench-wait", 50, ethread_priority_normal);
  io->Start();
  QuietSink* sink = new QuietSink();
  CBIIChannel* channel = nullptr;
  bool ok = true;
  if (which != kNothingWaiting) {
    const bool tcp = which == kTcpWaiting;
    std::future<void> connected = sink->connected.get_future();
    qdbench::RunOn(io, [&] {
      if (tcp)
        CBITCPChannel::CreateInstance(&channel, nullptr);
      else
        CBIUDPChannel::CreateInstance(&channel);
      channel->SetSink(sink);
      channel->Connect(htonl(INADDR_LOOPBACK),
                       tcp ? g_world->tcp_silent.port() : g_world->udp_silent.port());
    });
    ok = connected.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    auto counted = [&] {
      return tcp ? g_world->tcp_silent.packets() : g_world->udp_silent.packets();
    };
    const unsigned long long before = counted();
    qdbench::RunOn(io, [&] {
      for (unsigned int i = 1; i <= kWaiting; ++i) {
        unsigned int cookie = 0;
        unsigned char* p = NewPacket(i);
        if (!channel->SendData(p, kPacket, cookie, kTries, kWaitTimeoutMs, 1, nullptr)) free(p);
      }
    });
    const uint64_t t0 = bench::WallNs();
    while (ok && counted() - before < kWaiting) {
      if (bench::WallNs() - t0 > 5000000000ull) ok = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Let the sends' last notifications pass, then watch the task.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpu0 = 0, cpu1 = 0;
  qdbench::RunOn(io, [&] { cpu0 = qdbench::ThreadCpuSeconds(); });
  std::this_thread::sleep_for(std::chrono::seconds(kWaitSeconds));
  qdbench::RunOn(io, [&] { cpu1 = qdbench::ThreadCpuSeconds(); });
  qdbench::RunOn(io, [&] {
    if (channel) channel->Release();
  });
  io->Stop();
  io->Release();
  sink->Release();
  return ok ? (cpu1 - cpu0) / kWaitSeconds * 100.0 : -1;
}

void BM_WaitingCpu(benchmark::State& state) {
  bench::Comparison cpu(state,
                        "IO task CPU while 1000 requests wait on a silent peer (5 tries, 10 s "
                        "apart), over 2 s",
                        "% of core");
  auto side = [&](Waiter which, const char* name) {
    cpu.Side(name, [&cpu, which, name] {
      double percent = WaitingCpuPercent(which);
      if (percent < 0) cpu.Fail(std::string(name) + ": the requests did not all arrive");
      return percent;
    });
  };
  side(kTcpWaiting, "quendal TCP channel");
  side(kUdpWaiting, "quendal UDP channel");
  side(kNothingWaiting, "idle IO task");
  cpu.FigureGoal(1.0);
  cpu.Run();
}

BENCHMARK(BM_WaitingCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  qdnet_init();
  World world;
  g_world = &world;
  const int rc = bench::Main(argc, argv);
  g_world = nullptr;
  return rc;
}
