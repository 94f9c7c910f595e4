// Pairs of benchmarks, Quendal against a peer, run alternately in one
// process: round after round, each round one run of ours then one of the
// peer's. After all runs the median ratio over the rounds, with its spread
// (lowest and highest round), is printed per pair with its goal.
#ifndef QUENDAL_BENCH_HTTP_INTERLEAVE_H
#define QUENDAL_BENCH_HTTP_INTERLEAVE_H

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qdbench {

typedef std::function<void(benchmark::State&)> BenchFn;

struct Pair {
  std::string name;  // what is compared
  std::string peer;  // the peer's name
  // true: ratio = our time / peer's time (goal: at most `goal`);
  // false: ratio = peer's time / our time, our speed as a share of the
  // peer's (goal: at least `goal`). A negative goal: none set.
  bool timeRatio;
  double goal;
};

class PairRegistry {
 public:
  static PairRegistry& Get() {
    static PairRegistry r;
    return r;
  }
  void Add(const Pair& pair, BenchFn ours, BenchFn theirs) {
    m_pairs.push_back(pair);
    m_fns.emplace_back(std::move(ours), std::move(theirs));
  }
  // Registers every pair for `rounds` rounds, interleaved: all pairs of one
  // round come before the next round.
  void Register(int rounds, double minTime) {
    m_rounds = rounds;
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < m_pairs.size(); ++i) {
        const std::string base = m_pairs[i].name + "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark((base + "/quendal").c_str(), m_fns[i].first)
            ->MinTime(minTime)
            ->UseRealTime();
        benchmark::RegisterBenchmark((base + "/" + m_pairs[i].peer).c_str(), m_fns[i].second)
            ->MinTime(minTime)
            ->UseRealTime();
      }
    }
  }
  void Record(const std::string& run, double secondsPerIteration) {
    m_times[run] = secondsPerIteration;
  }
  // Prints the ratio lines; returns 1 when a goal was missed.
  int Summarise() const {
    int missed = 0;
    printf("\n");
    for (const Pair& p : m_pairs) {
      std::vector<double> ratios;
      for (int r = 0; r < m_rounds; ++r) {
        const std::string base = p.name + "/round:" + std::to_string(r);
        auto ours = m_times.find(base + "/quendal");
        auto theirs = m_times.find(base + "/" + p.peer);
        if (ours == m_times.end() || theirs == m_times.end()) continue;
        ratios.push_back(p.timeRatio ? ours->second / theirs->second
                                     : theirs->second / ours->second);
      }
      if (ratios.empty()) continue;
      std::sort(ratios.begin(), ratios.end());
      const double median = ratios.size() % 2
                                ? ratios[ratios.size() / 2]
                                : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
      const bool met = p.goal < 0 || (p.timeRatio ? median <= p.goal : median >= p.goal);
      if (!met) missed = 1;
      char goal[64] = "no goal";
      if (p.goal >= 0)
        snprintf(goal, sizeof(goal), "goal %s %.2fx: %s", p.timeRatio ? "<=" : ">=", p.goal,
                 met ? "met" : "MISSED");
      const std::string what = (p.timeRatio ? "time quendal/" : "speed quendal/") + p.peer;
      printf("ratio %-16s %-20s median %.2fx (spread %.2f-%.2f, %zu rounds), %s\n", p.name.c_str(),
             what.c_str(), median, ratios.front(), ratios.back(), ratios.size(), goal);
    }
    return missed;
  }

 private:
  std::vector<Pair> m_pairs;
  std::vector<std::pair<BenchFn, BenchFn>> m_fns;
  std::map<std::string, double> m_times;
  int m_rounds = 0;
};

// Console output as usual, and every run's time per iteration recorded.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      PairRegistry::Get().Record(run.run_name.function_name,
                                 run.real_accumulated_time / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The main of a pair benchmark program: registers the pairs for 7 rounds,
// runs them and prints the ratios. Exit status 0 even when a goal is missed
// (the figures are for reading); 1 on bad arguments.
inline int RunPairs(int argc, char** argv, double minTime = 0.3) {
  PairRegistry::Get().Register(7, minTime);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PairRegistry::Get().Summarise();
  return 0;
}

}  // namespace qdbench

#endif  // QUENDAL_BENCH_HTTP_INTERLEAVE_H
