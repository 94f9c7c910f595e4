// The shared comparison harness: rounds in turns, medians, spread, summary.
#include "compare.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {

namespace {

// Run scales each batch towards this length, and a trial batch must last a quarter of it (5 ms)
// before its time is used for the scaling.
const double kRoundNs = 20e6;     // a Loop side's round: about 20 ms
// 64 doubles are 512 bytes, the smallest PIPE_BUF that POSIX permits, so one write of them is not
// split.
const size_t kChildFigures = 64;  // the most figures a child hands back

uint64_t ClockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// One of our sides against one peer. The three ratio fields come from per-round ratios, not from
// the two sides' medians.
struct PeerRatio {
  std::string ours, peer;
  double median, low, high;
  double cpu_median;  // < 0: no CPU figures
  double goal;        // < 0: none
};

struct SideFigure {
  std::string name;
  double median, low, high;
  double cpu_median;  // < 0: none
  double goal;        // < 0: none (ours only)
};

// A finished comparison, copied out of the Comparison object so that PrintSummary can run after
// that object is gone. When failure is set, sides and ratios stay empty.
struct Finished {
  std::string title, unit;
  double bytes;
  Better better;
  std::string failure;  // not empty: no figures, the comparison failed
  int rounds;
  std::vector<SideFigure> sides;
  std::vector<PeerRatio> ratios;
};

// Guards g_finished, which Report appends to and PrintSummary reads.
std::mutex g_mutex;
std::vector<Finished> g_finished;

// Turns both directions into "above 1 is better for ours": times of 20 (ours) and 50 (peer) give
// 2.5, and rates of 50 and 20 give 2.5 as well. A divisor that is not positive gives 0 instead of
// infinity.
double Ratio(Better better, double ours, double peer) {
  if (better == Better::kLower) return ours > 0 ? peer / ours : 0;
  return peer > 0 ? ours / peer : 0;
}

// Sides whose name begins with "quendal" are ours; the others are peers.
bool IsOurs(const std::string& name) {
  // The match is case-sensitive, and a name shorter than seven characters simply compares unequal
  // and counts as a peer.
  return name.compare(0, 7, "quendal") == 0;
}

// "quendal IO task" becomes "quendal_IO_task". Names that differ only in a space, dash or dot end
// up as the same counter, and the later value replaces the earlier.
std::string CounterName(const std::string& s) {
  std::string out;
  for (char ch : s) out += (ch == ' ' || ch == '-' || ch == '.') ? '_' : ch;
  return out;
}

}  // namespace

uint64_t WallNs() {
  return ClockNs(CLOCK_MONOTONIC);
}

uint64_t ThreadCpuNs() {
  return ClockNs(CLOCK_THREAD_CPUTIME_ID);
}

int Rounds() {
  const char* env = getenv("QD_BENCH_ROUNDS");
  int n = env ? atoi(env) : 7;
  // Text that is not a number reads as 0 through atoi and so gives 5 rounds, as does a setting of
  // 3.
  return n < 5 ? 5 : n;
}

void StartParkedThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      // pause returns after a signal handler has run, so the loop is what keeps the thread alive.
      for (;;) pause();
    }).detach();
  });
}

// Takes a copy because it sorts: {4, 1, 3, 2} becomes {1, 2, 3, 4}, m is 2, and the result is (2 +
// 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

Team::Team(int size) {
  for (int i = 0; i < size; ++i) m_threads.emplace_back([this, i] { Member(i); });
}

Team::~Team() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_cv.notify_all();
  for (std::thread& t : m_threads) t.join();
}

// Publishes the function under the mutex, raises the generation to wake the members, and sleeps
// until the last one has counted m_left down to 0. Only the address of fn is kept, which is enough
// because the caller's object outlives this blocking call.
void Team::Run(const std::function<void(int)>& fn) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_fn = &fn;
  m_left = size();
  // Resetting here is sound because the previous Run returned only after every member had left the
  // spin on m_ready.
  m_ready.store(0);
  ++m_generation;
  m_cv.notify_all();
  m_cv.wait(lock, [this] { return m_left == 0; });
  m_fn = nullptr;
}

void Team::Member(int index) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* fn;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Comparing generations makes each member run a function once: a member that finishes early
      // finds its seen value equal to m_generation and sleeps again, and spurious wake-ups are
      // ignored.
      m_cv.wait(lock, [&] { return m_quit || m_generation != seen; });
      if (m_quit) return;
      seen = m_generation;
      fn = m_fn;
    }
    // Everyone starts together: the last one ready opens the start.
    m_ready.fetch_add(1);
    while (m_ready.load() < size()) std::this_thread::yield();
    (*fn)(index);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Idle members and the caller of Run wait on the same condition variable, so notify_one could
    // wake a member and leave the caller asleep.
    if (--m_left == 0) m_cv.notify_all();
  }
}

Comparison::Comparison(benchmark::State& state, std::string title, std::string unit, Better better)
    : m_state(state), m_title(std::move(title)), m_unit(std::move(unit)), m_better(better) {}

Comparison& Comparison::Side(std::string name, std::function<double()> round) {
  Sided s;
  s.name = std::move(name);
  s.round = std::move(round);
  m_sides.push_back(std::move(s));
  return *this;
}

Comparison& Comparison::Loop(std::string name, std::function<void(uint64_t)> batch) {
  Sided s;
  s.name = std::move(name);
  s.batch = std::move(batch);
  m_sides.push_back(std::move(s));
  return *this;
}

Comparison& Comparison::Goal(double at_least) {
  m_goal = at_least;
  return *this;
}

Comparison& Comparison::Goal(double at_least, std::string peer) {
  m_peer_goals.emplace_back(std::move(peer), at_least);
  return *this;
}

Comparison& Comparison::FigureGoal(double bound) {
  m_figure_goal = bound;
  return *this;
}

Comparison& Comparison::CounterPrefix(std::string prefix) {
  m_prefix = std::move(prefix);
  return *this;
}

void Comparison::Fail(std::string why) {
  if (m_failure.empty()) m_failure = why.empty() ? "failed" : std::move(why);
}

Comparison& Comparison::PerCall(double ops) {
  m_ops = ops;
  return *this;
}

Comparison& Comparison::WallOnly() {
  m_wall_only = true;
  return *this;
}

Comparison& Comparison::Bytes(double bytes_per_op) {
  m_bytes = bytes_per_op;
  return *this;
}

// Measures one round of one side. A Side returns its own figure; a Loop batch is timed here and
// divided down to one operation.
void Comparison::RunOne(Sided& s) {
  if (s.round) {
    const double figure = s.round();
    if (!failed()) s.figures.push_back(figure);
    return;
  }
  // The CPU clock is read inside the wall clock readings, at both ends.
  uint64_t w0 = WallNs(), c0 = ThreadCpuNs();
  s.batch(s.n);
  uint64_t c1 = ThreadCpuNs(), w1 = WallNs();
  // With n = 1000 and PerCall(64), the times are divided by 64000 operations.
  const double ops = static_cast<double>(s.n) * m_ops;
  s.figures.push_back(static_cast<double>(w1 - w0) / ops);
  if (!m_wall_only) s.cpu.push_back(static_cast<double>(c1 - c0) / ops);
}

void Comparison::Run(int rounds) {
  if (rounds <= 0) rounds = Rounds();
  // Figures are appended and not cleared between iterations, so the benchmark must be limited to
  // one.
  for (auto _ : m_state) {
    // Calibration doubles as the warm-up of every side.
    for (Sided& s : m_sides) {
      // A Side has no batch to size.
      if (!s.batch) continue;
      uint64_t n = 1;
      for (;;) {
        uint64_t t0 = WallNs();
        s.batch(n);
        double t = static_cast<double>(WallNs() - t0);
        if (t >= kRoundNs / 4 || n >= (1ull << 40)) {
          double scaled = static_cast<double>(n) * kRoundNs / (t > 0 ? t : 1);
          s.n = scaled < 1 ? 1 : static_cast<uint64_t>(scaled);
          break;
        }
        // Grows tenfold below 200 us and doubles above. At 10 ns per operation n goes 1, 10, ...
        // 100000 (1 ms), then 200000, 400000, 800000 (8 ms), which passes the 5 ms mark and is
        // scaled by 20/8 to 2000000.
        n *= t * 100 < kRoundNs ? 10 : 2;
      }
    }
    for (int r = 0; r < rounds && !failed(); ++r) {
      for (size_t k = 0; k < m_sides.size() && !failed(); ++k)
        RunOne(m_sides[r % 2 == 0 ? k : m_sides.size() - 1 - k]);
    }
  }
  Report();
}

void Comparison::Record(size_t side, double figure, double cpu_ns) {
  // A figure for a side that was not added is dropped, and a negative CPU time means none was
  // measured.
  if (side >= m_sides.size()) return;
  m_sides[side].figures.push_back(figure);
  if (cpu_ns >= 0) m_sides[side].cpu.push_back(cpu_ns);
}

// Reduces the collected rounds to medians, spreads and ratios, sets the benchmark counters and
// stores the result for PrintSummary. A failed comparison stores only its reason and round count.
void Comparison::Report() {
  if (m_sides.empty() && !failed()) return;
  Finished f;
  f.title = m_title;
  f.unit = m_unit;
  f.bytes = m_bytes;
  f.better = m_better;
  f.failure = m_failure;
  f.rounds = m_sides.empty() ? 0 : static_cast<int>(m_sides[0].figures.size());
  if (failed()) {
    m_state.SkipWithError(m_failure.c_str());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_finished.push_back(std::move(f));
    return;
  }
  for (const Sided& s : m_sides) {
    SideFigure sf;
    sf.name = s.name;
    sf.median = Median(s.figures);
    sf.low = s.figures.empty() ? 0 : *std::min_element(s.figures.begin(), s.figures.end());
    sf.high = s.figures.empty() ? 0 : *std::max_element(s.figures.begin(), s.figures.end());
    sf.cpu_median = s.cpu.empty() ? -1 : Median(s.cpu);
    sf.goal = IsOurs(s.name) ? m_figure_goal : -1;
    f.sides.push_back(sf);
    m_state.counters[m_prefix + CounterName(s.name)] = sf.median;
  }
  for (const Sided& ours : m_sides) {
    if (!IsOurs(ours.name)) continue;
    for (const Sided& peer : m_sides) {
      if (IsOurs(peer.name)) continue;
      std::vector<double> ratios, cpu_ratios;
      // Record may leave sides with different numbers of rounds, so only rounds that both have are
      // paired.
      size_t n = std::min(ours.figures.size(), peer.figures.size());
      // Ratios pair figures of the same round before the median is taken. Times of 10, 20, 12 for
      // ours and 30, 24, 12 for the peer give 3, 1.2 and 1, so 1.2, while the ratio of the medians
      // would be 2.
      for (size_t r = 0; r < n; ++r)
        ratios.push_back(Ratio(m_better, ours.figures[r], peer.figures[r]));
      // CPU figures are times even when the main figure is a rate, hence kLower below.
      size_t nc = std::min(ours.cpu.size(), peer.cpu.size());
      for (size_t r = 0; r < nc; ++r)
        cpu_ratios.push_back(Ratio(Better::kLower, ours.cpu[r], peer.cpu[r]));
      PeerRatio pr;
      pr.ours = ours.name;
      pr.peer = peer.name;
      pr.median = Median(ratios);
      pr.low = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
      pr.high = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
      pr.cpu_median = cpu_ratios.empty() ? -1 : Median(cpu_ratios);
      pr.goal = m_goal;
      // The loop does not stop at a match, so the last goal given for a peer wins.
      for (const auto& g : m_peer_goals)
        if (g.first == peer.name) pr.goal = g.second;
      f.ratios.push_back(pr);
      m_state.counters[m_prefix + "x_" + CounterName(ours.name) + "_" + CounterName(peer.name)] =
          pr.median;
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_finished.push_back(std::move(f));
}

void PrintSummary() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_finished.empty()) return;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("\nComparisons (sides in turns within each round; load average %.2f %.2f %.2f)\n", load[0],
         load[1], load[2]);
  printf("ratio: above 1 means quendal is better; median of the rounds [lowest, highest round]\n");
  for (const Finished& f : g_finished) {
    if (!f.failure.empty()) {
      printf("\n%s: FAILED after %d rounds: %s\n", f.title.c_str(), f.rounds, f.failure.c_str());
      continue;
    }
    printf("\n%s (%d rounds)\n", f.title.c_str(), f.rounds);
    for (const SideFigure& s : f.sides) {
      printf("  %-22s %12.3f %-9s [%.3f, %.3f]", s.name.c_str(), s.median, f.unit.c_str(), s.low,
             s.high);
      // Bytes per ns times 1e9 is bytes per second: 4096 bytes in 1000 ns give 3906.25 MiB/s.
      if (f.bytes > 0 && f.unit == "ns/op" && s.median > 0)
        printf("  %9.1f MiB/s", f.bytes / s.median * 1e9 / (1024.0 * 1024.0));
      if (s.cpu_median >= 0) printf("  cpu %.3f ns/op", s.cpu_median);
      if (s.goal >= 0) {
        const bool lower = f.better == Better::kLower;
        const bool met = lower ? s.median <= s.goal : s.median >= s.goal;
        printf("  goal %s %.3f: %s", lower ? "<=" : ">=", s.goal, met ? "met" : "MISSED");
      }
      printf("\n");
    }
    for (const PeerRatio& r : f.ratios) {
      std::string pair = r.ours + " : " + r.peer;
      printf("  %-44s ratio %6.2f [%.2f, %.2f]", pair.c_str(), r.median, r.low, r.high);
      if (r.cpu_median >= 0) printf("  cpu-time ratio %.2f", r.cpu_median);
      if (r.goal >= 0) printf("  goal >= %.2f: %s", r.goal, r.median >= r.goal ? "met" : "MISSED");
      printf("\n");
    }
  }
  fflush(stdout);
}

// The child sends a count and then the figures through a pipe; the parent reads them, then reaps
// the child. If the transfer or the child fails, figures stays empty, though CPU time and memory
// are still filled in once the child is reaped.
ChildRun InChild(const std::function<std::vector<double>()>& work) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    std::vector<double> figures;
    try {
      figures = work();
    } catch (...) {
      _exit(1);  // never back into the parent's benchmark loop
    }
    const uint64_t n = figures.size();
    bool ok = write(fds[1], &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n));
    const size_t bytes = figures.size() * sizeof(double);
    ok = ok && (bytes == 0 || write(fds[1], figures.data(), bytes) == static_cast<ssize_t>(bytes));
    // _exit skips the exit handlers and stdio flushing inherited from the parent.
    _exit(ok ? 0 : 1);
  }
  // With its own write end still open, the parent would never see end of file from a child that
  // died before writing, and the read would hang.
  close(fds[1]);
  // A pipe write of up to kChildFigures figures is atomic: one read brings
  // it whole.
  std::vector<double> got(kChildFigures);
  uint64_t n = 0;
  bool ok = read(fds[0], &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n)) && n <= got.size();
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  ok = ok && (bytes == 0 || read(fds[0], got.data(), bytes) == static_cast<ssize_t>(bytes));
  // Closed before the wait, so a child still blocked writing too many figures gets an error
  // instead of deadlocking with the parent.
  close(fds[0]);
  int status = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, not a total over all children so far.
  if (wait4(pid, &status, 0, &ru) != pid) return run;
  if (ok && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    got.resize(static_cast<size_t>(n));
    run.figures = std::move(got);
  }
  run.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Linux gives ru_maxrss in KiB.
  run.peak_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return run;
}

namespace {

// Threads that keep reading and writing buffers far larger than the caches.
class MemoryLoad {
 public:
  explicit MemoryLoad(int threads) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this, i] { Stream(i); });
  }
  ~MemoryLoad() {
    m_stop.store(true);
    for (std::thread& t : m_threads) t.join();
  }

 private:
  void Stream(int seed) {
    const size_t bytes = size_t(64) << 20;
    std::vector<unsigned char> buf(bytes, static_cast<unsigned char>(seed));
    unsigned sum = 0;
    // The flag is checked once per pass over the buffer, so the destructor may wait for a pass to
    // end. Relaxed order is enough, as no other data depends on the flag.
    while (!m_stop.load(std::memory_order_relaxed)) {
      for (size_t k = 0; k < bytes; k += 64) {
        sum += buf[k];
        buf[k] = static_cast<unsigned char>(sum);
      }
    }
  }

  // Declared before m_threads so that it is initialised before the first thread reads it.
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

}  // namespace

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* load_env = getenv("QD_BENCH_LOAD");
  const int load = load_env ? atoi(load_env) : 0;
  {
    // The inner scope ends the load threads before the summary is printed.
    std::unique_ptr<MemoryLoad> streams;
    if (load > 0) {
      printf("QD_BENCH_LOAD: %d threads stream through 64 MiB each during the run\n", load);
      streams.reset(new MemoryLoad(load));
    }
    benchmark::RunSpecifiedBenchmarks();
  }
  PrintSummary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
