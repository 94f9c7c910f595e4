// Post-to-run latency on an idle loop: the producer waits until the loop
// has gone to sleep, posts one call that reads the clock, and repeats. The
// median and the 99th percentile of the delays are reported, in
// microseconds.
#include <benchmark/benchmark.h>

#include <chrono>

#include "peers.h"

namespace {

const int kSamples = 2000;
// Long enough for every loop to be asleep when the next call comes.
const auto kIdleGap = std::chrono::microseconds(300);

struct Probe {
  uint64_t posted_ns = 0;
  uint64_t ran_ns = 0;
  bench::Latch done;
};

void Stamp(void* p) {
  Probe* probe = static_cast<Probe*>(p);
  probe->ran_ns = bench::NowNs();
  probe->done.Open();
}

template <class PostFn>
void Measure(benchmark::State& state, const char* peer, PostFn post) {
  std::vector<double> us;
  Probe probe;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kSamples; ++i) {
      std::this_thread::sleep_for(kIdleGap);
      probe.posted_ns = bench::NowNs();
      post(&probe);
      probe.done.Wait();
      us.push_back((probe.ran_ns - probe.posted_ns) / 1e3);
    }
  }
  std::sort(us.begin(), us.end());
  double median = us[us.size() / 2];
  double p99 = us[us.size() * 99 / 100];
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  bench::Results::Get().Set("idle latency median us", peer, median);
  bench::Results::Get().Set("idle latency p99 us", peer, p99);
}

void BM_IdleLatency_Quendal(benchmark::State& state) {
  bench::QdLoop loop;
  Probe* target = nullptr;
  halvik::av::CScopeCall call = bench::QdLoop::Bind([](void* p) { Stamp(*static_cast<Probe**>(p)); }, &target);
  Measure(state, "quendal", [&](Probe* p) {
    target = p;
    loop.Post(call);
  });
}

void BM_IdleLatency_Asio(benchmark::State& state) {
  bench::AsioLoop loop;
  Measure(state, "asio", [&](Probe* p) { boost::asio::post(loop.io(), [p] { Stamp(p); }); });
}

void BM_IdleLatency_Libuv(benchmark::State& state) {
  bench::UvLoop loop;
  Measure(state, "libuv", [&](Probe* p) { loop.Post(&Stamp, p); });
}

}  // namespace

BENCHMARK(BM_IdleLatency_Quendal)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleLatency_Asio)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleLatency_Libuv)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_MAIN()
