// Read lock and unlock from 1, 2 and 4 threads at once: qdrwlock and
// CQDLockRW against std::shared_mutex, the sides in turns
// (support/compare.h). A parked thread is started first, so the one-thread
// case runs as in any threaded program. The figure is the time of one read
// lock and unlock on each thread, so the ratio is also the ratio of total
// throughput.
#include <benchmark/benchmark.h>

#include <shared_mutex>
#include <string>

#include "quendal/lockrw.h"
#include "quendal/rwlock.h"
#include "support/compare.h"

namespace {

void BM_ReadLock(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  bench::Team team(threads);
  qdrwlock_t qdrw = qdrwlock_alloc();
  halvik::av::CQDLockRW lockrw;
  std::shared_mutex shared;
  bench::Comparison(state, "read lock and unlock, " + std::to_string(threads) + " thread(s)")
      .WallOnly()
      .Loop("quendal qdrwlock",
            [&](uint64_t n) {
              team.Run([&](int) {
                for (uint64_t i = 0; i < n; ++i) {
                  qdrwlock_rdlock(qdrw);
                  benchmark::ClobberMemory();
                  qdrwlock_unlock(qdrw);
                }
              });
            })
      .Loop("quendal CQDLockRW",
            [&](uint64_t n) {
              team.Run([&](int) {
                for (uint64_t i = 0; i < n; ++i) {
                  lockrw.LockRD();
                  benchmark::ClobberMemory();
                  lockrw.Unlock();
                }
              });
            })
      .Loop("std::shared_mutex",
            [&](uint64_t n) {
              team.Run([&](int) {
                for (uint64_t i = 0; i < n; ++i) {
                  shared.lock_shared();
                  benchmark::ClobberMemory();
                  shared.unlock_shared();
                }
              });
            })
      .Run();
  qdrwlock_destroy(qdrw);
}

// Write lock and unlock on one thread (no contention).
void BM_WriteLock(benchmark::State& state) {
  qdrwlock_t qdrw = qdrwlock_alloc();
  halvik::av::CQDLockRW lockrw;
  std::shared_mutex shared;
  bench::Comparison(state, "write lock and unlock, 1 thread")
      .Loop("quendal qdrwlock",
            [&](uint64_t n) {
              for (uint64_t i = 0; i < n; ++i) {
                qdrwlock_wrlock(qdrw);
                benchmark::ClobberMemory();
                qdrwlock_unlock(qdrw);
              }
            })
      .Loop("quendal CQDLockRW",
            [&](uint64_t n) {
              for (uint64_t i = 0; i < n; ++i) {
                lockrw.LockRW();
                benchmark::ClobberMemory();
                lockrw.Unlock();
              }
            })
      .Loop("std::shared_mutex",
            [&](uint64_t n) {
              for (uint64_t i = 0; i < n; ++i) {
                shared.lock();
                benchmark::ClobberMemory();
                shared.unlock();
              }
            })
      .Run();
  qdrwlock_destroy(qdrw);
}

}  // namespace

BENCHMARK(BM_ReadLock)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLock)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bench::StartParkedThread();
  return bench::Main(argc, argv);
}
