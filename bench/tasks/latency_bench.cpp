// Post-to-run latency on an idle loop: the producer waits until the loop
// has gone to sleep, posts one call that reads the clock, and repeats. The
// median and the 99th percentile of the delays are reported, in
// microseconds, through the shared harness (support/compare.h).
#include <benchmark/benchmark.h>

#include <chrono>

#include "peers.h"
#include "support/compare.h"

namespace {

const int kSamples = 400;  // per peer and round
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

double Percentile(std::vector<double> v, int pct) {
  std::sort(v.begin(), v.end());
  return v[v.size() * static_cast<size_t>(pct) / 100];
}

// One sample: sleep so that the loop falls idle, post, wait for the run.
template <class PostFn>
double Sample(Probe* probe, PostFn post) {
  std::this_thread::sleep_for(kIdleGap);
  probe->posted_ns = bench::NowNs();
  post(probe);
  probe->done.Wait();
  return (probe->ran_ns - probe->posted_ns) / 1e3;
}

// Rounds of kSamples samples per peer; within a round the peers take turns
// sample by sample, so that they meet the same load. Each round gives every
// peer a median and a 99th percentile.
void BM_IdleLatency(benchmark::State& state) {
  bench::QdLoop qd;
  bench::AsioLoop asio;
  bench::UvLoop uv;
  Probe* target = nullptr;
  halvik::av::CScopeCall call =
      bench::QdLoop::Bind([](void* p) { Stamp(*static_cast<Probe**>(p)); }, &target);
  bench::Comparison median(state, "idle post-to-run latency, median", "us");
  bench::Comparison p99(state, "idle post-to-run latency, 99th percentile", "us");
  for (bench::Comparison* c : {&median, &p99})
    c->Side("quendal", nullptr).Side("asio", nullptr).Side("libuv", nullptr);
  Probe probe;
  for (auto _ : state) {
    for (int r = 0; r < bench::Rounds(); ++r) {
      std::vector<double> us[3];
      for (int i = 0; i < kSamples; ++i) {
        us[0].push_back(Sample(&probe, [&](Probe* p) {
          target = p;
          qd.Post(call);
        }));
        us[1].push_back(
            Sample(&probe, [&](Probe* p) { boost::asio::post(asio.io(), [p] { Stamp(p); }); }));
        us[2].push_back(Sample(&probe, [&](Probe* p) { uv.Post(&Stamp, p); }));
      }
      for (size_t p = 0; p < 3; ++p) {
        median.Record(p, Percentile(us[p], 50));
        p99.Record(p, Percentile(us[p], 99));
      }
    }
  }
  median.Report();
  p99.Report();
}

}  // namespace

BENCHMARK(BM_IdleLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_COMPARE_MAIN()
