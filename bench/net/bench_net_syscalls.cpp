// What one framed packet costs the kernel on loopback: the system calls the
// IO task makes per 100-byte packet (2-byte head), each timed alone.
// Packet by packet (the framed socket's default mode):
//   poll of the readable socket, FIONREAD (the end-of-stream check),
//   recv of the head and then of the body, send of the packet (no-delay on
//   and off, to a peer that reads on another thread).
// Batched mode:
//   epoll_wait on a ready socket, one recv of 640 packets (64000 bytes),
//   one gathered sendmsg of 640 packets; their time per packet is the
//   figure, the counter s_per_packet (seconds, with SI prefixes: 85n is
//   85 ns).
// Their sums bound the packets per second of each way of working; the
// ratios of bench_net_echo are read against them. There is no peer: these
// are the kernel's own costs, the same for every program on this machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_net_common.h"

namespace {

const size_t kPacket = 100;
const size_t kBuffered = 400;  // packets queued at a time for the receive case
const size_t kBatch = 640;     // packets of one batched read or gathered send

struct Pair {
  int client = -1;
  int server = -1;
  explicit Pair(bool nodelay) {
    qdbench::LoopbackPair(&client, &server);
    int on = nodelay ? 1 : 0;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    fcntl(server, F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    close(client);
    close(server);
  }
  // Queues `count` packets towards the server end and waits until they are in.
  void Fill(size_t count) {
    std::string p(kPacket * count, 'p');
    for (size_t i = 0; i < count; ++i) {
      p[i * kPacket] = 0;
      p[i * kPacket + 1] = static_cast<char>(kPacket);
    }
    size_t off = 0;
    while (off < p.size()) {
      ssize_t r = send(client, p.data() + off, p.size() - off, 0);
      if (r <= 0) return;
      off += static_cast<size_t>(r);
    }
    for (int tries = 0; tries < 1000; ++tries) {
      int n = 0;
      ioctl(server, FIONREAD, &n);
      if (static_cast<size_t>(n) >= p.size()) return;
      usleep(100);
    }
  }
};

// Reads and drops everything that arrives on `fd`, on a thread of its own,
// until destroyed.
class Drainer {
 public:
  explicit Drainer(int fd)
      : m_thread([this, fd] {
          std::vector<char> b(1 << 16);
          while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && recv(fd, b.data(), b.size(), 0) <= 0) break;
          }
        }) {}
  ~Drainer() {
    m_stop = true;
    m_thread.join();
  }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The time per packet of a batched case, as a counter of its own (the
// rate counters of the benchmark library are easily misread).
void PerPacket(benchmark::State& state) {
  state.counters["s_per_packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PollReadable(benchmark::State& state) {
  Pair p(true);
  p.Fill(1);
  pollfd fd{p.server, POLLIN, 0};
  for (auto _ : state) benchmark::DoNotOptimize(poll(&fd, 1, 0));
}

void BM_Fionread(benchmark::State& state) {
  Pair p(true);
  p.Fill(1);
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ioctl(p.server, FIONREAD, &n));
}

void BM_RecvHeadThenBody(benchmark::State& state) {
  Pair p(true);
  char buf[kPacket];
  size_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      p.Fill(kBuffered);
      int n = 0;
      ioctl(p.server, FIONREAD, &n);
      left = static_cast<size_t>(n) / kPacket;
      state.ResumeTiming();
    }
    if (recv(p.server, buf, 2, 0) != 2 || recv(p.server, buf + 2, kPacket - 2, 0) != kPacket - 2) {
      state.SkipWithError("recv failed");
      break;
    }
    --left;
  }
}

void BM_SendPacket(benchmark::State& state) {
  Pair p(state.range(0) != 0);
  Drainer reader(p.client);
  std::string pkt(kPacket, 'p');
  for (auto _ : state) {
    while (send(p.server, pkt.data(), pkt.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPacket))
      std::this_thread::yield();  // the buffer is full: the reader catches up
  }
}

void BM_EpollReadable(benchmark::State& state) {
  Pair p(true);
  p.Fill(1);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, p.server, &ev);
  for (auto _ : state) benchmark::DoNotOptimize(epoll_wait(ep, &ev, 1, 0));
  close(ep);
}

void BM_RecvReadAhead(benchmark::State& state) {
  Pair p(true);
  std::vector<char> buf(kPacket * kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    p.Fill(kBatch);
    state.ResumeTiming();
    if (recv(p.server, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
      state.SkipWithError("recv failed");
      break;
    }
  }
  PerPacket(state);
}

void BM_SendGathered(benchmark::State& state) {
  Pair p(true);
  Drainer reader(p.client);
  // The queue's 64 KiB chunks: one piece per chunk.
  std::string out(kPacket * kBatch, 'p');
  iovec iov{&out[0], out.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < out.size()) {
      iov.iov_base = &out[sent];
      iov.iov_len = out.size() - sent;
      ssize_t r = sendmsg(p.server, &msg, MSG_NOSIGNAL);
      if (r > 0)
        sent += static_cast<size_t>(r);
      else
        std::this_thread::yield();  // the buffer is full: the reader catches up
    }
  }
  PerPacket(state);
}

BENCHMARK(BM_PollReadable);
BENCHMARK(BM_Fionread);
BENCHMARK(BM_RecvHeadThenBody);
BENCHMARK(BM_SendPacket)->ArgName("nodelay")->Arg(1)->Arg(0);
BENCHMARK(BM_EpollReadable);
BENCHMARK(BM_RecvReadAhead);
BENCHMARK(BM_SendGathered);

}  // namespace

BENCHMARK_MAIN();
