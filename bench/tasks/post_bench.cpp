// Post throughput: 1,000,000 no-op calls posted to a loop thread by 1, 2 or
// 4 producer threads at once (cross-thread, each producer posting its share
// of one shared call), and by the loop thread to itself (same-thread). The
// peers take turns round by round (support/compare.h); the figure is calls
// run per second, from the first post to the last call's run.
#include <benchmark/benchmark.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "peers.h"
#include "support/compare.h"

namespace {

const int kCalls = 1000000;

struct Countdown {
  std::atomic<int> left{0};  // decremented by the loop thread only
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
  if (c->left.fetch_sub(1, std::memory_order_relaxed) == 1) {
    c->end_ns = bench::NowNs();
    c->done.Open();
  }
}

double McallsPerSecond(const Countdown& c, uint64_t start_ns) {
  return kCalls / ((c.end_ns - start_ns) / 1e9) / 1e6;
}

// One unmeasured round of every side first: each side's queues and handler
// memory grow to the size of a round once, outside the figures.
void WarmUp(std::initializer_list<std::function<double()>> rounds) {
  for (const std::function<double()>& round : rounds) round();
}

// ---- cross-thread: producers post to the loop thread ----

// Runs post(share) on every producer at once; the rate of the whole run.
template <class PostFn>
double Cross(bench::Team& producers, Countdown& c, PostFn post) {
  const int share = kCalls / producers.size();
  c.left.store(share * producers.size());
  uint64_t t0 = bench::NowNs();
  producers.Run([&](int) { post(share); });
  c.done.Wait();
  return McallsPerSecond(c, t0);
}

void BM_CrossThread(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  bench::Team team(producers);
  bench::QdLoop qd;
  bench::AsioLoop asio;
  bench::UvLoop uv;
  Countdown cq, ca, cu;
  cq.call = bench::QdLoop::Bind(&Tick, &cq);
  std::function<double()> qd_round = [&] {
    return Cross(team, cq, [&](int n) {
      for (int i = 0; i < n; ++i) qd.Post(cq.call);
    });
  };
  std::function<double()> asio_round = [&] {
    Countdown* cp = &ca;
    return Cross(team, ca, [&](int n) {
      for (int i = 0; i < n; ++i) boost::asio::post(asio.io(), [cp] { Tick(cp); });
    });
  };
  std::function<double()> uv_round = [&] {
    return Cross(team, cu, [&](int n) {
      for (int i = 0; i < n; ++i) uv.Post(&Tick, &cu);
    });
  };
  WarmUp({qd_round, asio_round, uv_round});
  bench::Comparison(state, "cross-thread posts, " + std::to_string(producers) + " producer(s)",
                    "Mcalls/s", bench::Better::kHigher)
      .Side("quendal", qd_round)
      .Side("asio", asio_round)
      .Side("libuv", uv_round)
      .Goal(1.0, "asio")
      .Goal(producers == 1 ? 0.6 : 0.5, "libuv")
      .Run();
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
  std::function<double()> qd_round = [&] {
    cq.left.store(kCalls);
    qd.Post(burst);
    cq.done.Wait();
    return McallsPerSecond(cq, cq.start_ns);
  };
  std::function<double()> asio_round = [&] {
    ca.left.store(kCalls);
    Countdown* cap = &ca;
    boost::asio::post(asio.io(), [cap] { AsioBurst(cap); });
    ca.done.Wait();
    return McallsPerSecond(ca, ca.start_ns);
  };
  std::function<double()> uv_round = [&] {
    cu.left.store(kCalls);
    uv.Post(&UvBurst, &cu);
    cu.done.Wait();
    return McallsPerSecond(cu, cu.start_ns);
  };
  WarmUp({qd_round, asio_round, uv_round});
  bench::Comparison(state, "same-thread posts", "Mcalls/s", bench::Better::kHigher)
      .Side("quendal", qd_round)
      .Side("asio", asio_round)
      .Side("libuv", uv_round)
      .Goal(1.15, "asio")
      .Goal(0.6, "libuv")
      .Run();
}

}  // namespace

BENCHMARK(BM_CrossThread)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameThread)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_COMPARE_MAIN()
