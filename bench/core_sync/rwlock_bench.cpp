// Read lock and unlock from 1, 2 and 4 threads at once: qdrwlock and
// CQDLockRW against std::shared_mutex, the sides in turns
// (support/compare.h). A parked thread is started first, so the one-thread
// case runs as in any threaded program. The figure is the time of one read
// lock and unlock on each thread, so the ratio is also the ratio of total
// throughput.
#include <benchmark/benchmark.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "quendal/lockrw.h"
#include "quendal/rwlock.h"
#include "support/compare.h"

namespace {

// A Loop batch that runs op() n times on every thread of the team at once.
template <class Op>
std::function<void(uint64_t)> OnTeam(bench::Team& team, Op op) {
  return [&team, op](uint64_t n) {
    team.Run([&](int) {
      for (uint64_t i = 0; i < n; ++i) op();
    });
  };
}

void BM_ReadLock(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  bench::Team team(threads);
  qdrwlock_t qdrw = qdrwlock_alloc();
  halvik::av::CQDLockRW lockrw;
  std::shared_mutex shared;
  bench::Comparison c(state, "read lock and unlock, " + std::to_string(threads) + " thread(s)");
  // Goals: on one thread at most 1.2 times the peer's time; on four, at
  // least its throughput.
  if (threads == 1) c.Goal(1 / 1.2);
  if (threads == 4) c.Goal(1.0);
  c.WallOnly()
      .Loop("quendal qdrwlock", OnTeam(team,
                                       [&] {
                                         qdrwlock_rdlock(qdrw);
                                         benchmark::ClobberMemory();
                                         qdrwlock_unlock(qdrw);
                                       }))
      .Loop("quendal CQDLockRW", OnTeam(team,
                                        [&] {
                                          halvik::av::CQDAutolockReadonly guard(lockrw);
                                          benchmark::ClobberMemory();
                                        }))
      .Loop("std::shared_mutex", OnTeam(team,
                                        [&] {
                                          std::shared_lock<std::shared_mutex> guard(shared);
                                          benchmark::ClobberMemory();
                                        }))
      .Run();
  qdrwlock_destroy(qdrw);
}

// Write lock and unlock on one thread (no contention).
void BM_WriteLock(benchmark::State& state) {
  qdrwlock_t qdrw = qdrwlock_alloc();
  halvik::av::CQDLockRW lockrw;
  std::shared_mutex shared;
  bench::Comparison(state, "write lock and unlock, 1 thread")
      .Loop("quendal qdrwlock", bench::Times([&] {
              qdrwlock_wrlock(qdrw);
              benchmark::ClobberMemory();
              qdrwlock_unlock(qdrw);
            }))
      .Loop("quendal CQDLockRW", bench::Times([&] {
              halvik::av::CQDAutolockReadWrite guard(lockrw);
              benchmark::ClobberMemory();
            }))
      .Loop("std::shared_mutex", bench::Times([&] {
              std::lock_guard<std::shared_mutex> guard(shared);
              benchmark::ClobberMemory();
            }))
      .Run();
  qdrwlock_destroy(qdrw);
}

}  // namespace

BENCHMARK(BM_ReadLock)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLock)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
