// The harness every peer comparison shares: the sides of a comparison run
// in turns within one process (quendal, peer, peer, quendal, ...; the order
// flips every round), for several rounds, and each round yields one ratio
// per peer. The median ratio and its spread over the rounds are reported,
// so a burst of load from elsewhere on the machine hits one round of both
// sides instead of one side's whole run.
//
// Ratios always read "above 1: quendal is better": for a time it is the
// peer's time over ours, for a rate our rate over the peer's.
#ifndef QUENDAL_BENCH_SUPPORT_COMPARE_H
#define QUENDAL_BENCH_SUPPORT_COMPARE_H

#include <benchmark/benchmark.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Clocks: monotonic wall time and the calling thread's CPU time, in ns.
uint64_t WallNs();
uint64_t ThreadCpuNs();

// Rounds per comparison: 7, or QD_BENCH_ROUNDS from the environment (at
// least 5).
int Rounds();

// Starts one parked thread, once per process. A program that has never
// started a thread lets the C library skip atomic operations (its malloc
// and some lock paths check for that), which no threaded program sees; lock
// benchmarks call this before their one-thread case.
void StartParkedThread();

enum class Better { kLower, kHigher };

// A fixed group of threads, started once and reused by every round, that
// run one function at the same moment. Run(fn) calls fn(i) on member i
// (0 <= i < size) after all members are ready, and returns when every call
// has returned. Run is called from one thread at a time.
class Team {
 public:
  explicit Team(int size);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  int size() const { return static_cast<int>(m_threads.size()); }
  void Run(const std::function<void(int)>& fn);

 private:
  void Member(int index);

  std::mutex m_mutex;
  std::condition_variable m_cv;
  const std::function<void(int)>* m_fn = nullptr;
  uint64_t m_generation = 0;
  int m_left = 0;
  bool m_quit = false;
  std::atomic<int> m_ready{0};
  std::vector<std::thread> m_threads;
};

// One comparison. Sides whose name begins with "quendal" are ours (a
// comparison may hold several forms of one call), the others are peers;
// every one of ours gets a ratio to every peer.
// Construct it inside a benchmark registered with ->Iterations(1); Run()
// consumes the benchmark's single iteration, fills its counters and keeps
// the result for the summary that PrintSummary() prints.
class Comparison {
 public:
  // `unit` names a side's figure ("ns/op", "Mcalls/s"); `better` says
  // which way is better.
  Comparison(benchmark::State& state, std::string title, std::string unit = "ns/op",
             Better better = Better::kLower);

  // A side whose round is one call of `round`, which returns the figure.
  Comparison& Side(std::string name, std::function<double()> round);

  // A side that runs an operation on the calling thread: batch(n) runs it n
  // times. Its figure is ns per operation; the batch size is calibrated once
  // so that one round takes about 20 ms. The thread CPU time per operation
  // is kept too and reported beside the wall time.
  Comparison& Loop(std::string name, std::function<void(uint64_t n)> batch);

  // Loop sides whose batch runs on other threads (a Team): their figure is
  // the wall time only, as the calling thread's CPU time says nothing.
  Comparison& WallOnly();

  // Operations one batch unit stands for: batch(n) then runs n units of
  // `ops` operations each, and figures stay per operation.
  Comparison& PerCall(double ops);

  // Bytes one operation processes (the same for every side): the summary
  // then also gives MiB/s (2^20 bytes) for Loop sides.
  Comparison& Bytes(double bytes_per_op);

  // A goal for the median ratio of every pair (at least this much), printed
  // in the summary as met or missed.
  Comparison& Goal(double at_least);

  // A goal for the pairs with the peer named `peer` only; it takes the
  // place of the goal above for that peer.
  Comparison& Goal(double at_least, std::string peer);

  // A goal for the median figure of each of ours, not a ratio: at most
  // `bound` when lower is better, at least `bound` when higher is.
  Comparison& FigureGoal(double bound);

  // Counter names of this comparison begin with `prefix`, for a benchmark
  // that holds several comparisons of the same sides.
  Comparison& CounterPrefix(std::string prefix);

  // Runs the rounds. With no rounds given, Rounds().
  void Run(int rounds = 0);

  // For comparisons that interleave at a finer grain themselves: records
  // one round's figure of a side (in the order of Side/Loop), then Report().
  void Record(size_t side, double figure, double cpu_ns = -1);
  void Report();

  // Ends the comparison as failed because a side could not do its work:
  // the rounds stop (when called from a side's round, whose figure is then
  // dropped), the benchmark is marked with `why` and the summary says so
  // instead of giving figures. The first reason is kept.
  void Fail(std::string why);
  bool failed() const { return !m_failure.empty(); }

 private:
  struct Sided {
    std::string name;
    std::function<double()> round;
    std::function<void(uint64_t)> batch;
    uint64_t n = 0;
    std::vector<double> figures;
    std::vector<double> cpu;  // ns per op of thread CPU time (Loop sides)
  };
  void RunOne(Sided& s);

  benchmark::State& m_state;
  std::string m_title;
  std::string m_unit;
  Better m_better;
  double m_bytes = 0;
  double m_ops = 1;
  double m_goal = -1;  // none
  std::vector<std::pair<std::string, double>> m_peer_goals;
  double m_figure_goal = -1;  // none
  std::string m_prefix;
  std::string m_failure;
  bool m_wall_only = false;
  std::vector<Sided> m_sides;
};

// A Loop batch that calls op() n times.
template <class Op>
std::function<void(uint64_t)> Times(Op op) {
  return [op](uint64_t n) mutable {
    for (uint64_t i = 0; i < n; ++i) op();
  };
}

// What a piece of work measured in a child process of its own.
struct ChildRun {
  std::vector<double> figures;  // what the work returned; empty: it failed
  double cpu_seconds = 0;       // user + system time of the child
  double peak_rss_mib = 0;      // the child's peak resident set, MiB
};

// Runs work in a forked child process and waits for it, so that the CPU
// time and peak RSS are those of this work alone, not of the sides before
// it (the parent's resident memory at the fork counts in the peak, the same
// for every side). work returns the figures to hand back (empty: failed;
// at most 64).
// The child holds only the calling thread, so work must not need the
// parent's other threads. Called from one thread at a time.
ChildRun InChild(const std::function<std::vector<double>()>& work);

// Median of v (the mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> v);

// Prints every finished comparison: each side's median figure, and per peer
// the median ratio with the lowest and highest round's ratio.
void PrintSummary();

// Runs the registered benchmarks with a console reporter, then prints the
// summary. For main(). With QD_BENCH_LOAD=n in the environment, n threads
// stream through 64 MiB each for the whole run, loading the shared caches
// and the memory bus as other programs on a busy machine do (the summary
// then says so): the same comparisons, quiet and loaded, from one command.
int Main(int argc, char** argv);

}  // namespace bench

#define QD_BENCH_COMPARE_MAIN()       \
  int main(int argc, char** argv) {   \
    return ::bench::Main(argc, argv); \
  }

// The same main() for programs whose measured paths lock or allocate:
// StartParkedThread() first, so that they take the paths of a threaded
// program, as every user of the library is.
#define QD_BENCH_THREADED_MAIN()      \
  int main(int argc, char** argv) {   \
    ::bench::StartParkedThread();     \
    return ::bench::Main(argc, argv); \
  }

#endif  // QUENDAL_BENCH_SUPPORT_COMPARE_H
