// Interval error of a 100 ms repeating timer over 20 ticks: each gap
// between two firings minus 100 ms, as mean and largest absolute error in
// milliseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "peers.h"

namespace {

const int kTicks = 20;
const unsigned kIntervalMs = 100;

struct Ticks {
  std::vector<uint64_t> at_ns;
  bench::Latch done;
  void Add() {
    at_ns.push_back(bench::NowNs());
    if (static_cast<int>(at_ns.size()) == kTicks + 1) done.Open();
  }
};

void Report(benchmark::State& state, const char* peer, const Ticks& t) {
  double sum = 0;
  double worst = 0;
  for (size_t i = 1; i < t.at_ns.size(); ++i) {
    double err = std::fabs((t.at_ns[i] - t.at_ns[i - 1]) / 1e6 - kIntervalMs);
    sum += err;
    worst = std::max(worst, err);
  }
  double mean = sum / (t.at_ns.size() - 1);
  state.counters["mean_err_ms"] = mean;
  state.counters["max_err_ms"] = worst;
  bench::Results::Get().Set("timer mean error ms", peer, mean);
  bench::Results::Get().Set("timer max error ms", peer, worst);
}

class QdTicker : public halvik::av::CQDTimer {
 public:
  explicit QdTicker(Ticks* t) : halvik::av::CQDTimer(1), m_ticks(t) {}
  void OnTimer(unsigned int) override {
    if (static_cast<int>(m_ticks->at_ns.size()) <= kTicks) m_ticks->Add();
  }

 private:
  Ticks* m_ticks;
};

void BM_Timer_Quendal(benchmark::State& state) {
  bench::QdLoop loop;
  Ticks ticks;
  for (auto _ : state) {
    QdTicker ticker(&ticks);
    ticker.SetTimerTask(loop.task());
    ticker.SetTimer(kIntervalMs, 1, 0);
    ticks.done.Wait();
    ticker.KillTimer(0xFFFFFFFF);
  }
  Report(state, "quendal", ticks);
}

void BM_Timer_Asio(benchmark::State& state) {
  bench::AsioLoop loop;
  Ticks ticks;
  for (auto _ : state) {
    boost::asio::steady_timer timer(loop.io());
    std::function<void(const boost::system::error_code&)> on_tick;
    // Re-armed from the previous expiry, the way Asio keeps a period.
    on_tick = [&](const boost::system::error_code& ec) {
      if (ec) return;
      ticks.Add();
      if (static_cast<int>(ticks.at_ns.size()) <= kTicks) {
        timer.expires_at(timer.expiry() + std::chrono::milliseconds(kIntervalMs));
        timer.async_wait(on_tick);
      }
    };
    boost::asio::post(loop.io(), [&] {
      timer.expires_after(std::chrono::milliseconds(kIntervalMs));
      timer.async_wait(on_tick);
    });
    ticks.done.Wait();
  }
  Report(state, "asio", ticks);
}

struct UvTicker {
  uv_timer_t timer;
  uv_loop_t* loop;
  Ticks* ticks;
  bench::Latch closed;
};

void UvOnTick(uv_timer_t* h) {
  UvTicker* t = static_cast<UvTicker*>(h->data);
  t->ticks->Add();
  if (static_cast<int>(t->ticks->at_ns.size()) > kTicks) {
    uv_timer_stop(h);
    uv_close(reinterpret_cast<uv_handle_t*>(h),
             [](uv_handle_t* closed) { static_cast<UvTicker*>(closed->data)->closed.Open(); });
  }
}

void UvStart(void* p) {
  UvTicker* t = static_cast<UvTicker*>(p);
  uv_timer_init(t->loop, &t->timer);
  t->timer.data = t;
  uv_timer_start(&t->timer, &UvOnTick, kIntervalMs, kIntervalMs);
}

void BM_Timer_Libuv(benchmark::State& state) {
  bench::UvLoop loop;
  Ticks ticks;
  for (auto _ : state) {
    UvTicker t;
    t.loop = loop.loop();
    t.ticks = &ticks;
    loop.Post(&UvStart, &t);
    ticks.done.Wait();
    t.closed.Wait();
  }
  Report(state, "libuv", ticks);
}

}  // namespace

BENCHMARK(BM_Timer_Quendal)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timer_Asio)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timer_Libuv)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_MAIN()
