// Uncontended lock and unlock: qdlock and CQDAutolock against a plain
// recursive pthread mutex and std::recursive_mutex, the sides in turns
// (support/compare.h). A parked thread is started first, so the C library
// takes its threaded paths, as in any program that uses the library.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <mutex>

#include "quendal/lock.h"
#include "support/compare.h"

namespace {

void BM_RecursiveMutex(benchmark::State& state) {
  pthread_mutex_t m;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m, &attr);
  pthread_mutexattr_destroy(&attr);
  qdlock_t q;
  qdlock_init(&q);
  halvik::av::CQDLock lock;
  std::recursive_mutex rm;
  bench::Comparison(state, "uncontended recursive lock and unlock")
      .Loop("quendal qdlock", bench::Times([&] {
              qdlock_lock(&q);
              benchmark::ClobberMemory();
              qdlock_unlock(&q);
            }))
      .Loop("quendal CQDAutolock", bench::Times([&] {
              halvik::av::CQDAutolock guard(lock);
              benchmark::ClobberMemory();
            }))
      .Loop("pthread recursive", bench::Times([&] {
              pthread_mutex_lock(&m);
              benchmark::ClobberMemory();
              pthread_mutex_unlock(&m);
            }))
      .Loop("std::recursive_mutex", bench::Times([&] {
              std::lock_guard<std::recursive_mutex> guard(rm);
              benchmark::ClobberMemory();
            }))
      .Run();
  qdlock_destroy(&q);
  pthread_mutex_destroy(&m);
}

}  // namespace

BENCHMARK(BM_RecursiveMutex)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
