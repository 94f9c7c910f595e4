// qdstl::map against std::map on the library's exported cookie-table
// instance, map<unsigned int, tagsenddata*>:
// - ascending insertion of fresh keys,
// - lookup of random present keys,
// - the channels' sliding window: ascending keys go in, the oldest goes out,
//   1000 keys live. The churn is timed on a fresh map and again after tens of
//   millions of operations, to show that its cost does not grow;
// - the same window with a random live key erased (replies out of order).
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "quendal/map.h"
#include "support/map_inspector.h"

namespace {

using halvik::av::tagsenddata;
typedef halvik::av::qdstl::map<unsigned int, tagsenddata*> QdMap;
typedef std::map<unsigned int, tagsenddata*> StdMap;

tagsenddata g_record = {nullptr, 0, 0, 0, 0, 0};

inline void Insert(QdMap& m, unsigned int k) {
  m.insert(k, &g_record);
}
inline void Insert(StdMap& m, unsigned int k) {
  m.insert(std::make_pair(k, &g_record));
}
inline bool Found(QdMap& m, unsigned int k) {
  return m.find(k) != m.end();
}
inline bool Found(StdMap& m, unsigned int k) {
  return m.find(k) != m.end();
}

int Height(const QdMap& m) {
  return halvik::av::qdstl::map_inspector<QdMap>::height(m);
}
int Height(const StdMap&) {
  return 0;
}

// Ascending insertion of range(0) keys into an empty map; time per insertion.
template <class M>
void BM_AscendingInsert(benchmark::State& state) {
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    M m;
    for (unsigned int k = 0; k < n; ++k) Insert(m, k);
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    m.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Lookup of random present keys in a map of range(0) random keys.
template <class M>
void BM_RandomLookup(benchmark::State& state) {
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  std::mt19937 rng(42);
  std::vector<unsigned int> keys(n);
  M m;
  for (unsigned int i = 0; i < n; ++i) {
    keys[i] = static_cast<unsigned int>(rng());
    Insert(m, keys[i]);
  }
  std::vector<unsigned int> probe(1 << 16);
  for (unsigned int& p : probe) p = keys[rng() % n];
  size_t i = 0;
  size_t hits = 0;
  for (auto _ : state) {
    hits += Found(m, probe[i]);
    i = (i + 1) & (probe.size() - 1);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

// The sliding window: each operation inserts the next key and erases the
// oldest, with 1000 keys live. range(0) operations run untimed first.
template <class M>
void BM_SlidingChurn(benchmark::State& state) {
  const unsigned int window = 1000;
  const unsigned long long warm = static_cast<unsigned long long>(state.range(0));
  M m;
  unsigned int next = 0;
  for (; next < window; ++next) Insert(m, next);
  for (unsigned long long i = 0; i < warm; ++i, ++next) {
    Insert(m, next);
    m.erase(next - window);
  }
  for (auto _ : state) {
    Insert(m, next);
    m.erase(next - window);
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["height"] = Height(m);
  state.counters["ops_before_M"] = static_cast<double>(warm + state.iterations()) / 1e6;
}

// As the sliding window, but the key that goes is a random live one, as when
// replies cancel their requests out of order.
template <class M>
void BM_RandomCancelChurn(benchmark::State& state) {
  const unsigned int window = 1000;
  const unsigned long long warm = static_cast<unsigned long long>(state.range(0));
  std::mt19937 rng(7);
  std::vector<unsigned int> live;
  M m;
  unsigned int next = 0;
  for (; next < window; ++next) {
    Insert(m, next);
    live.push_back(next);
  }
  auto step = [&] {
    Insert(m, next);
    unsigned int j = rng() % window;
    m.erase(live[j]);
    live[j] = next++;
  };
  for (unsigned long long i = 0; i < warm; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  state.counters["height"] = Height(m);
  state.counters["ops_before_M"] = static_cast<double>(warm + state.iterations()) / 1e6;
}

BENCHMARK_TEMPLATE(BM_AscendingInsert, StdMap)->Arg(100000);
BENCHMARK_TEMPLATE(BM_AscendingInsert, QdMap)->Arg(100000);
BENCHMARK_TEMPLATE(BM_RandomLookup, StdMap)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_RandomLookup, QdMap)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_SlidingChurn, StdMap)->Arg(0)->Arg(50000000)->Iterations(5000000);
BENCHMARK_TEMPLATE(BM_SlidingChurn, QdMap)->Arg(0)->Arg(50000000)->Iterations(5000000);
BENCHMARK_TEMPLATE(BM_RandomCancelChurn, StdMap)->Arg(0)->Arg(20000000)->Iterations(5000000);
BENCHMARK_TEMPLATE(BM_RandomCancelChurn, QdMap)->Arg(0)->Arg(20000000)->Iterations(5000000);

}  // namespace

BENCHMARK_MAIN();
