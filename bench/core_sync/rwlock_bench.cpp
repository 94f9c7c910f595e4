// Read lock and unlock from 1, 2 and 4 threads: qdrwlock against
// std::shared_mutex.
#include <benchmark/benchmark.h>

#include <shared_mutex>

#include "quendal/rwlock.h"

namespace {

qdrwlock_t g_qdrw = nullptr;
std::shared_mutex g_shared;

void BM_QdrwlockRead(benchmark::State& state) {
  if (state.thread_index() == 0) g_qdrw = qdrwlock_alloc();
  // The first thread's setup is complete before any thread's loop starts.
  for (auto _ : state) {
    qdrwlock_rdlock(g_qdrw);
    benchmark::ClobberMemory();
    qdrwlock_unlock(g_qdrw);
  }
  if (state.thread_index() == 0) {
    qdrwlock_destroy(g_qdrw);
    g_qdrw = nullptr;
  }
}

void BM_SharedMutexRead(benchmark::State& state) {
  for (auto _ : state) {
    g_shared.lock_shared();
    benchmark::ClobberMemory();
    g_shared.unlock_shared();
  }
}

}  // namespace

BENCHMARK(BM_QdrwlockRead)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_SharedMutexRead)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK_MAIN();
