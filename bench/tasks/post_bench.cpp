// Post throughput: 1,000,000 no-op calls posted by one producer thread to a
// loop thread (cross-thread), and by the loop thread to itself (same-thread);
// the median of seven alternating rounds per peer.
#include <benchmark/benchmark.h>

#include "peers.h"

namespace {

const int kCalls = 1000000;

struct Countdown {
  int left = 0;  // touched by the loop thread only
  bench::Latch done;
  bench::QdLoop* qd = nullptr;
  bench::AsioLoop* asio = nullptr;
  bench::UvLoop* uv = nullptr;
  halvik::av::CScopeCall call;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

void Tick(void* p) {
  Countdown* c = static_cast<Countdown*>(p);
  if (--c->left == 0) {
    c->end_ns = bench::NowNs();
    c->done.Open();
  }
}

// Each benchmark runs the three peers in alternating rounds (quendal, asio,
// libuv, quendal, ...), so that all of them see the same machine, and
// reports the median rate of each.
const int kRounds = 7;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Publish(benchmark::State& state, const char* metric, const std::vector<double>* rates) {
  const char* peers[3] = {"quendal", "asio", "libuv"};
  for (int p = 0; p < 3; ++p) {
    double m = Median(rates[p]);
    state.counters[std::string(peers[p]) + "_Mcalls_s"] = m / 1e6;
    bench::Results::Get().Set(metric, peers[p], m / 1e6);
  }
}

// ---- cross-thread: one producer thread posts to the loop thread ----

double CrossQuendal(bench::QdLoop& loop, Countdown& c) {
  c.left = kCalls;
  uint64_t t0 = bench::NowNs();
  for (int i = 0; i < kCalls; ++i) loop.Post(c.call);
  c.done.Wait();
  return kCalls / ((c.end_ns - t0) / 1e9);
}

double CrossAsio(bench::AsioLoop& loop, Countdown& c) {
  c.left = kCalls;
  uint64_t t0 = bench::NowNs();
  Countdown* cp = &c;
  for (int i = 0; i < kCalls; ++i) boost::asio::post(loop.io(), [cp] { Tick(cp); });
  c.done.Wait();
  return kCalls / ((c.end_ns - t0) / 1e9);
}

double CrossLibuv(bench::UvLoop& loop, Countdown& c) {
  c.left = kCalls;
  uint64_t t0 = bench::NowNs();
  for (int i = 0; i < kCalls; ++i) loop.Post(&Tick, &c);
  c.done.Wait();
  return kCalls / ((c.end_ns - t0) / 1e9);
}

void BM_CrossThread(benchmark::State& state) {
  bench::QdLoop qd;
  bench::AsioLoop asio;
  bench::UvLoop uv;
  Countdown cq, ca, cu;
  cq.call = bench::QdLoop::Bind(&Tick, &cq);
  std::vector<double> rates[3];
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      rates[0].push_back(CrossQuendal(qd, cq));
      rates[1].push_back(CrossAsio(asio, ca));
      rates[2].push_back(CrossLibuv(uv, cu));
    }
  }
  Publish(state, "cross-thread Mcalls/s", rates);
}

// ---- same-thread: the loop thread posts to itself ----

void QdBurst(void* p) {
  Countdown* c = static_cast<Countdown*>(p);
  c->start_ns = bench::NowNs();
  for (int i = 0; i < kCalls; ++i) halvik::av::CQDTaskBase::PushTask(c->qd->task(), c->call);
}

void AsioBurst(void* p) {
  Countdown* c = static_cast<Countdown*>(p);
  c->start_ns = bench::NowNs();
  for (int i = 0; i < kCalls; ++i) boost::asio::post(c->asio->io(), [c] { Tick(c); });
}

void UvBurst(void* p) {
  Countdown* c = static_cast<Countdown*>(p);
  c->start_ns = bench::NowNs();
  for (int i = 0; i < kCalls; ++i) c->uv->Post(&Tick, c);
}

double Rate(Countdown& c) {
  return kCalls / ((c.end_ns - c.start_ns) / 1e9);
}

void BM_SameThread(benchmark::State& state) {
  bench::QdLoop qd;
  bench::AsioLoop asio;
  bench::UvLoop uv;
  Countdown cq, ca, cu;
  cq.qd = &qd;
  cq.call = bench::QdLoop::Bind(&Tick, &cq);
  halvik::av::CScopeCall burst = bench::QdLoop::Bind(&QdBurst, &cq);
  ca.asio = &asio;
  cu.uv = &uv;
  std::vector<double> rates[3];
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      cq.left = kCalls;
      qd.Post(burst);
      cq.done.Wait();
      rates[0].push_back(Rate(cq));
      ca.left = kCalls;
      Countdown* cap = &ca;
      boost::asio::post(asio.io(), [cap] { AsioBurst(cap); });
      ca.done.Wait();
      rates[1].push_back(Rate(ca));
      cu.left = kCalls;
      uv.Post(&UvBurst, &cu);
      cu.done.Wait();
      rates[2].push_back(Rate(cu));
    }
  }
  Publish(state, "same-thread Mcalls/s", rates);
}

}  // namespace

BENCHMARK(BM_CrossThread)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameThread)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_MAIN()
