// Post throughput: 1,000,000 no-op calls posted by one producer thread to a
// loop thread (cross-thread), and by the loop thread to itself (same-thread).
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

void Report(benchmark::State& state, const char* metric, const char* peer, double seconds, int iterations) {
  double rate = static_cast<double>(kCalls) * iterations / seconds;
  state.counters["calls_per_s"] = benchmark::Counter(rate);
  bench::Results::Get().Set(metric, peer, rate / 1e6);
}

// ---- cross-thread ----

void BM_CrossThread_Quendal(benchmark::State& state) {
  bench::QdLoop loop;
  Countdown c;
  c.call = bench::QdLoop::Bind(&Tick, &c);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    c.left = kCalls;
    uint64_t t0 = bench::NowNs();
    for (int i = 0; i < kCalls; ++i) loop.Post(c.call);
    c.done.Wait();
    double s = (c.end_ns - t0) / 1e9;
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  Report(state, "cross-thread Mcalls/s", "quendal", total, n);
}

void BM_CrossThread_Asio(benchmark::State& state) {
  bench::AsioLoop loop;
  Countdown c;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    c.left = kCalls;
    uint64_t t0 = bench::NowNs();
    Countdown* cp = &c;
    for (int i = 0; i < kCalls; ++i) boost::asio::post(loop.io(), [cp] { Tick(cp); });
    c.done.Wait();
    double s = (c.end_ns - t0) / 1e9;
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  Report(state, "cross-thread Mcalls/s", "asio", total, n);
}

void BM_CrossThread_Libuv(benchmark::State& state) {
  bench::UvLoop loop;
  Countdown c;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    c.left = kCalls;
    uint64_t t0 = bench::NowNs();
    for (int i = 0; i < kCalls; ++i) loop.Post(&Tick, &c);
    c.done.Wait();
    double s = (c.end_ns - t0) / 1e9;
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  Report(state, "cross-thread Mcalls/s", "libuv", total, n);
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

void BM_SameThread_Quendal(benchmark::State& state) {
  bench::QdLoop loop;
  Countdown c;
  c.qd = &loop;
  c.call = bench::QdLoop::Bind(&Tick, &c);
  halvik::av::CScopeCall burst = bench::QdLoop::Bind(&QdBurst, &c);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    c.left = kCalls;
    loop.Post(burst);
    c.done.Wait();
    double s = (c.end_ns - c.start_ns) / 1e9;
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  Report(state, "same-thread Mcalls/s", "quendal", total, n);
}

void BM_SameThread_Asio(benchmark::State& state) {
  bench::AsioLoop loop;
  Countdown c;
  c.asio = &loop;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    c.left = kCalls;
    Countdown* cp = &c;
    boost::asio::post(loop.io(), [cp] { AsioBurst(cp); });
    c.done.Wait();
    double s = (c.end_ns - c.start_ns) / 1e9;
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  Report(state, "same-thread Mcalls/s", "asio", total, n);
}

void BM_SameThread_Libuv(benchmark::State& state) {
  bench::UvLoop loop;
  Countdown c;
  c.uv = &loop;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    c.left = kCalls;
    loop.Post(&UvBurst, &c);
    c.done.Wait();
    double s = (c.end_ns - c.start_ns) / 1e9;
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  Report(state, "same-thread Mcalls/s", "libuv", total, n);
}

}  // namespace

BENCHMARK(BM_CrossThread_Quendal)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossThread_Asio)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossThread_Libuv)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameThread_Quendal)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameThread_Asio)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameThread_Libuv)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

QD_BENCH_MAIN()
