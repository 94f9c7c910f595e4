// Interval error of a 100 ms repeating timer: each gap between two firings
// minus 100 ms, as mean and largest absolute error in milliseconds. In each
// round the three timers (each on its own loop) tick 10 times side by side,
// so that they meet the same moment of the machine; the rounds go through
// the shared harness (support/compare.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "peers.h"
#include "support/compare.h"

namespace {

const int kTicks = 10;  // per round
const unsigned kIntervalMs = 100;

struct Ticks {
  std::vector<uint64_t> at_ns;
  bench::Latch done;
  void Add() {
    at_ns.push_back(bench::NowNs());
    // Eleven firings bound ten gaps, so the latch waits for kTicks + 1 stamps. The equality makes
    // it open once per Ticks, at the eleventh.
    if (static_cast<int>(at_ns.size()) == kTicks + 1) done.Open();
  }
  // Divides by the number of gaps, so at least two stamps must be present; the rounds ensure this
  // by waiting on done first.
  double MeanError() const {
    double sum = 0;
    for (size_t i = 1; i < at_ns.size(); ++i) sum += Error(i);
    return sum / static_cast<double>(at_ns.size() - 1);
  }
  double MaxError() const {
    double worst = 0;
    for (size_t i = 1; i < at_ns.size(); ++i) worst = std::max(worst, Error(i));
    return worst;
  }
  // Needs i >= 1. Stamps 100,250,000 ns apart give 100.25 - 100 = 0.25 ms; a gap of 99.75 ms gives
  // the same, as early and late count alike.
  double Error(size_t i) const {
    return std::fabs(static_cast<double>(at_ns[i] - at_ns[i - 1]) / 1e6 - kIntervalMs);
  }
};

class QdTicker : public halvik::av::CQDTimer {
 public:
  explicit QdTicker(Ticks* t) : halvik::av::CQDTimer(1), m_ticks(t) {}
  void OnTimer(unsigned int) override {
    // The timer goes on firing until KillTimer, so firings after the eleventh are dropped and the
    // stamps stay as they were when done opened.
    if (static_cast<int>(m_ticks->at_ns.size()) <= kTicks) m_ticks->Add();
  }

 private:
  Ticks* m_ticks;
};

void QuendalRound(bench::QdLoop& loop, Ticks& ticks) {
  QdTicker ticker(&ticks);
  ticker.SetTimerTask(loop.task());
  ticker.SetTimer(kIntervalMs, 1, 0);
  ticks.done.Wait();
  ticker.KillTimer(0xFFFFFFFF);
}

void AsioRound(bench::AsioLoop& loop, Ticks& ticks) {
  boost::asio::steady_timer timer(loop.io());
  // done opens inside Add(), while on_tick still has to read ticks. This second latch opens after
  // that read, keeping the locals captured by reference in scope until then.
  bench::Latch finished;
  std::function<void(const boost::system::error_code&)> on_tick;
  // Re-armed from the previous expiry, the way Asio keeps a period.
  on_tick = [&](const boost::system::error_code& ec) {
    if (ec) return;
    ticks.Add();
    if (static_cast<int>(ticks.at_ns.size()) <= kTicks) {
      // A late handler does not shift the period: if the expiry at 200 ms is handled at 203 ms,
      // the next one is still due at 300 ms.
      timer.expires_at(timer.expiry() + std::chrono::milliseconds(kIntervalMs));
      timer.async_wait(on_tick);
    } else {
      finished.Open();
    }
  };
  boost::asio::post(loop.io(), [&] {
    timer.expires_after(std::chrono::milliseconds(kIntervalMs));
    timer.async_wait(on_tick);
  });
  ticks.done.Wait();
  finished.Wait();
}

struct UvTicker {
  uv_timer_t timer;
  uv_loop_t* loop;
  Ticks* ticks;
  // uv_close finishes later on the loop thread, and libuv needs the handle's memory until the
  // close callback. UvRound keeps the ticker on its stack, so it must wait for this latch before
  // returning.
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

// Runs on the loop thread through UvLoop::Post, because libuv's timer functions are not
// thread-safe.
void UvStart(void* p) {
  UvTicker* t = static_cast<UvTicker*>(p);
  uv_timer_init(t->loop, &t->timer);
  t->timer.data = t;
  uv_timer_start(&t->timer, &UvOnTick, kIntervalMs, kIntervalMs);
}

void UvRound(bench::UvLoop& loop, Ticks& ticks) {
  UvTicker t;
  t.loop = loop.loop();
  t.ticks = &ticks;
  loop.Post(&UvStart, &t);
  ticks.done.Wait();
  t.closed.Wait();
}

void BM_Timer(benchmark::State& state) {
  bench::QdLoop qd;
  bench::AsioLoop asio;
  bench::UvLoop uv;
  bench::Comparison mean(state, "100 ms timer, mean interval error", "ms");
  bench::Comparison worst(state, "100 ms timer, largest interval error", "ms");
  for (bench::Comparison* c : {&mean, &worst})
    c->Side("quendal", nullptr).Side("asio", nullptr).Side("libuv", nullptr);
  for (auto _ : state) {
    for (int r = 0; r < bench::Rounds(); ++r) {
      // Fresh stamps for each round, which lasts about 1.1 s (eleven firings 100 ms apart). The
      // index must follow the order in which the sides were added above: quendal, asio, libuv.
      Ticks ticks[3];
      std::thread a([&] { QuendalRound(qd, ticks[0]); });
      std::thread b([&] { AsioRound(asio, ticks[1]); });
      std::thread c([&] { UvRound(uv, ticks[2]); });
      a.join();
      b.join();
      c.join();
      for (size_t p = 0; p < 3; ++p) {
        mean.Record(p, ticks[p].MeanError());
        worst.Record(p, ticks[p].MaxError());
      }
    }
  }
  mean.Report();
  worst.Report();
}

}  // namespace

BENCHMARK(BM_Timer)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_COMPARE_MAIN()
