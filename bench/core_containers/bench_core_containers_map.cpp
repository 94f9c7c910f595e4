// qdstl::map against std::map on the library's exported cookie-table
// instance, map<unsigned int, tagsenddata*>, the sides in turns
// (support/compare.h):
// - ascending insertion of fresh keys (std::map with insert and with
//   emplace_hint at the end),
// - lookup of random present keys,
// - the channels' sliding window: ascending keys go in, the oldest goes out,
//   1000 keys live. The churn is timed on a fresh map and again after tens of
//   millions of operations, to show that its cost does not grow;
// - the same window with a random live key erased (replies out of order).
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quendal/map.h"
#include "support/compare.h"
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

// Ascending insertion of 100000 fresh keys into an empty map, which is then
// destroyed; ns per key. The std::map side is there twice: with insert, and with
// emplace_hint at end(), which is how users with keys in order write it.
const unsigned int kAscending = 100000;

template <class M, class InsertFn>
void Ascending(uint64_t maps, InsertFn insert) {
  for (uint64_t r = 0; r < maps; ++r) {
    M m;
    for (unsigned int k = 0; k < kAscending; ++k) insert(m, k);
    benchmark::DoNotOptimize(m);
  }
}

void BM_AscendingInsert(benchmark::State& state) {
  // A batch unit is one whole map, filled and destroyed; the figure is per
  // key.
  bench::Comparison(state, "ascending insertion of 100000 keys, and the map's destruction")
      .PerCall(kAscending)
      .Goal(1.0)
      .Loop("quendal insert",
            [](uint64_t n) { Ascending<QdMap>(n, [](QdMap& m, unsigned int k) { Insert(m, k); }); })
      .Loop(
          "std::map insert",
          [](uint64_t n) { Ascending<StdMap>(n, [](StdMap& m, unsigned int k) { Insert(m, k); }); })
      .Loop("std::map emplace_hint",
            [](uint64_t n) {
              Ascending<StdMap>(
                  n, [](StdMap& m, unsigned int k) { m.emplace_hint(m.end(), k, &g_record); });
            })
      .Run();
}

// Lookup of random present keys in a map of range(0) random keys.
template <class M>
struct Lookup {
  explicit Lookup(unsigned int n) : probe(1 << 16) {
    std::mt19937 rng(42);
    std::vector<unsigned int> keys(n);
    for (unsigned int i = 0; i < n; ++i) {
      keys[i] = static_cast<unsigned int>(rng());
      Insert(m, keys[i]);
    }
    for (unsigned int& p : probe) p = keys[rng() % n];
  }
  void Run(uint64_t n) {
    size_t hits = 0;
    for (uint64_t k = 0; k < n; ++k) {
      hits += Found(m, probe[pos]);
      pos = (pos + 1) & (probe.size() - 1);
    }
    benchmark::DoNotOptimize(hits);
  }
  M m;
  std::vector<unsigned int> probe;
  size_t pos = 0;
};

void BM_RandomLookup(benchmark::State& state) {
  const unsigned int n = static_cast<unsigned int>(state.range(0));
  Lookup<QdMap> qd(n);
  Lookup<StdMap> std_map(n);
  bench::Comparison(state, "random lookup among " + std::to_string(n) + " keys")
      .Loop("quendal", [&](uint64_t k) { qd.Run(k); })
      .Loop("std::map", [&](uint64_t k) { std_map.Run(k); })
      .Run();
}

// The sliding window: each operation inserts the next key and erases the
// oldest, with 1000 keys live. range(0) operations run before the rounds.
template <class M>
struct Sliding {
  explicit Sliding(unsigned long long warm) {
    for (; next < kWindow; ++next) Insert(m, next);
    Run(warm);
  }
  void Run(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i, ++next) {
      Insert(m, next);
      m.erase(next - kWindow);
    }
  }
  static const unsigned int kWindow = 1000;
  M m;
  unsigned int next = 0;
};

// As the sliding window, but the key that goes is a random live one, as when
// replies cancel their requests out of order.
template <class M>
struct RandomCancel {
  explicit RandomCancel(unsigned long long warm) : rng(7) {
    for (; next < kWindow; ++next) {
      Insert(m, next);
      live.push_back(next);
    }
    Run(warm);
  }
  void Run(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      Insert(m, next);
      unsigned int j = rng() % kWindow;
      m.erase(live[j]);
      live[j] = next++;
    }
  }
  static const unsigned int kWindow = 1000;
  std::mt19937 rng;
  std::vector<unsigned int> live;
  M m;
  unsigned int next = 0;
};

// The churn is timed on a fresh map (range 0) and after tens of millions of
// operations, to show that its cost does not grow.
template <template <class> class Churn>
void ChurnComparison(benchmark::State& state, const char* what) {
  const unsigned long long warm = static_cast<unsigned long long>(state.range(0));
  Churn<QdMap> qd(warm);
  Churn<StdMap> std_map(warm);
  bench::Comparison(state, std::string(what) + ", after " + std::to_string(warm) + " operations")
      .Loop("quendal", [&](uint64_t n) { qd.Run(n); })
      .Loop("std::map", [&](uint64_t n) { std_map.Run(n); })
      .Run();
  state.counters["height"] = Height(qd.m);
}

void BM_SlidingChurn(benchmark::State& state) {
  ChurnComparison<Sliding>(state, "sliding window of 1000 keys");
}

void BM_RandomCancelChurn(benchmark::State& state) {
  ChurnComparison<RandomCancel>(state, "window of 1000 keys, random key erased");
}

BENCHMARK(BM_AscendingInsert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomLookup)->Arg(1000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlidingChurn)->Arg(0)->Arg(50000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomCancelChurn)
    ->Arg(0)
    ->Arg(20000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_THREADED_MAIN()
