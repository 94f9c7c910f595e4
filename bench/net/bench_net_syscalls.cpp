// What one framed packet costs the kernel on loopback: the system calls the
// IO task makes per 100-byte packet (2-byte head) when it echoes one packet
// per readiness event, each timed alone:
//   poll of the readable socket, FIONREAD (the end-of-stream check),
//   recv of the head and then of the body, send of the packet (no-delay on
//   and off, to a peer that reads on another thread).
// Their sum bounds the packets per second of a packet-by-packet server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_net_common.h"

namespace {

const size_t kPacket = 100;
const size_t kBuffered = 400;  // packets queued at a time for the receive case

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
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> b(1 << 16);
    while (!stop) {
      pollfd fd{p.client, POLLIN, 0};
      if (poll(&fd, 1, 10) > 0 && recv(p.client, b.data(), b.size(), 0) <= 0) break;
    }
  });
  std::string pkt(kPacket, 'p');
  for (auto _ : state) {
    while (send(p.server, pkt.data(), pkt.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPacket))
      std::this_thread::yield();  // the buffer is full: the reader catches up
  }
  stop = true;
  reader.join();
}

BENCHMARK(BM_PollReadable);
BENCHMARK(BM_Fionread);
BENCHMARK(BM_RecvHeadThenBody);
BENCHMARK(BM_SendPacket)->ArgName("nodelay")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
