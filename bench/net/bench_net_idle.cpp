// CPU time of an idle event loop thread over 10 seconds: a Quendal IO task
// (idle sleep 50 ms, four idle sockets registered) against a Boost.Asio
// io_context thread with the same sockets waiting for reads. The figure is
// the thread's own CPU clock (CLOCK_THREAD_CPUTIME_ID) read on that thread,
// as a share of one core (goal: below 1%). Every round starts a fresh loop
// of each side; the sides take turns (support/compare.h).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "bench_net_common.h"
#include "support/compare.h"

using namespace halvik::av;

namespace {

const int kSeconds = 10;

using qdbench::ThreadCpuSeconds;

struct NullSink : CQDITCPSocketSink {
  void OnRecv(CQDITCPSocket*) override {}
  void OnSend(CQDITCPSocket*) override {}
  void OnClose(CQDITCPSocket*) override {}
};

// One round of each side: the loop thread's CPU over kSeconds, in per cent
// of a core.
double QuendalIdlePercent() {
  CQDTaskIO* io = new CQDTaskIO("bench-idle", 50, ethread_priority_normal);
  io->Start();
  NullSink sink;
  std::vector<CQDITCPSocket*> sockets;
  std::vector<int> peers;
  double cpu0 = 0, cpu1 = 0;
  qdbench::RunOn(io, [&] {
    for (int i = 0; i < 4; ++i) {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      CQDITCPSocket* s = QDCreateTCPSocket();
      s->SetSink(&sink);
      s->Attach(sv[0]);
      sockets.push_back(s);
      peers.push_back(sv[1]);
    }
  });
  // Let the one write notification of each attach pass, then measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  qdbench::RunOn(io, [&] { cpu0 = ThreadCpuSeconds(); });
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  qdbench::RunOn(io, [&] { cpu1 = ThreadCpuSeconds(); });
  qdbench::RunOn(io, [&] {
    for (CQDITCPSocket* s : sockets) delete s;
  });
  for (int p : peers) close(p);
  io->Stop();
  io->Release();
  return (cpu1 - cpu0) / kSeconds * 100.0;
}

double AsioIdlePercent() {
  boost::asio::io_context ctx;
  auto guard = boost::asio::make_work_guard(ctx);
  std::vector<std::unique_ptr<boost::asio::local::stream_protocol::socket>> sockets;
  std::vector<int> peers;
  char buf[16];
  for (int i = 0; i < 4; ++i) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    sockets.emplace_back(new boost::asio::local::stream_protocol::socket(
        ctx, boost::asio::local::stream_protocol(), sv[0]));
    sockets.back()->async_read_some(boost::asio::buffer(buf),
                                    [](boost::system::error_code, size_t) {});
    peers.push_back(sv[1]);
  }
  double cpu0 = 0, cpu1 = 0;
  std::thread t([&] { ctx.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::promise<void> p0, p1;
  boost::asio::post(ctx, [&] {
    cpu0 = ThreadCpuSeconds();
    p0.set_value();
  });
  p0.get_future().wait();
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  boost::asio::post(ctx, [&] {
    cpu1 = ThreadCpuSeconds();
    p1.set_value();
  });
  p1.get_future().wait();
  guard.reset();
  ctx.stop();
  t.join();
  for (int p : peers) close(p);
  return (cpu1 - cpu0) / kSeconds * 100.0;
}

void BM_IdleCpu(benchmark::State& state) {
  bench::Comparison(state, "idle loop thread, CPU over 10 s", "% of core")
      .Side("quendal IO task", QuendalIdlePercent)
      .Side("asio io_context", AsioIdlePercent)
      .FigureGoal(1.0)
      .Run();
}

BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

QD_BENCH_COMPARE_MAIN()
