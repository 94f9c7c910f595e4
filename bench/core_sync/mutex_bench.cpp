// Uncontended lock and unlock: qdlock against a plain recursive pthread mutex.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "quendal/lock.h"

namespace {

void BM_PthreadRecursiveMutex(benchmark::State& state) {
  pthread_mutex_t m;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m, &attr);
  pthread_mutexattr_destroy(&attr);
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
  pthread_mutex_destroy(&m);
}

void BM_Qdlock(benchmark::State& state) {
  qdlock_t m;
  qdlock_init(&m);
  for (auto _ : state) {
    qdlock_lock(&m);
    benchmark::ClobberMemory();
    qdlock_unlock(&m);
  }
  qdlock_destroy(&m);
}

void BM_CQDAutolock(benchmark::State& state) {
  halvik::av::CQDLock lock;
  for (auto _ : state) {
    halvik::av::CQDAutolock guard(lock);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_PthreadRecursiveMutex);
BENCHMARK(BM_Qdlock);
BENCHMARK(BM_CQDAutolock);
BENCHMARK_MAIN();
