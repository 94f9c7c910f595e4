// Posting A/B driver: the same posting rounds through two builds of the
// library (each a side built from post_ab_side.cpp and linked with its own
// libquendal.so), in turns within one process, the order flipping every
// round. Each side is loaded into a link-map namespace of its own, so that
// the two libraries (of one soname) do not meet. Prints per case the median
// rate ratio of the second build over the first with the lowest and highest
// round's ratio.
//
//   post_ab OLD.so NEW.so [rounds [producers...]]
//
// Producer counts default to 0 (same-thread), 1, 2 and 4.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kCalls = 1000000;

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Build {
  void* (*open)();
  void (*arm)(void*, int);
  void (*post)(void*, int);
  void (*post_self)(void*, int);
  void (*wait)(void*);
  void (*close)(void*);

  explicit Build(const char* path) {
    void* h = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      fprintf(stderr, "%s\n", dlerror());
      exit(1);
    }
    open = reinterpret_cast<void* (*)()>(Sym(h, "ab_open"));
    arm = reinterpret_cast<void (*)(void*, int)>(Sym(h, "ab_arm"));
    post = reinterpret_cast<void (*)(void*, int)>(Sym(h, "ab_post"));
    post_self = reinterpret_cast<void (*)(void*, int)>(Sym(h, "ab_post_self"));
    wait = reinterpret_cast<void (*)(void*)>(Sym(h, "ab_wait"));
    close = reinterpret_cast<void (*)(void*)>(Sym(h, "ab_close"));
  }
  static void* Sym(void* h, const char* name) {
    void* p = dlsym(h, name);
    if (!p) {
      fprintf(stderr, "%s\n", dlerror());
      exit(1);
    }
    return p;
  }
};

// Producer threads started once, released together for every round.
class Team {
 public:
  explicit Team(int n) {
    for (int i = 0; i < n; ++i) m_threads.emplace_back([this] { Member(); });
  }
  ~Team() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_cv.notify_all();
    for (std::thread& t : m_threads) t.join();
  }
  void Run(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_fn = std::move(fn);
    m_left = static_cast<int>(m_threads.size());
    ++m_generation;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_left == 0; });
  }

 private:
  void Member() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [&] { return m_quit || m_generation != seen; });
      if (m_quit) return;
      seen = m_generation;
      lock.unlock();
      m_fn();
      lock.lock();
      if (--m_left == 0) m_cv.notify_all();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::function<void()> m_fn;
  uint64_t m_generation = 0;
  int m_left = 0;
  bool m_quit = false;
  std::vector<std::thread> m_threads;
};

// One round on one build: Mcalls/s from the first post to the last run.
double Round(const Build& b, void* side, Team* team, int producers) {
  b.arm(side, kCalls);
  uint64_t t0 = NowNs();
  if (producers == 0) {
    b.post_self(side, kCalls);
  } else {
    int share = kCalls / producers;
    team->Run([&] { b.post(side, share); });
  }
  b.wait(side);
  return kCalls / ((NowNs() - t0) / 1e9) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OLD.so NEW.so [rounds]\n", argv[0]);
    return 2;
  }
  Build old_build(argv[1]);
  Build new_build(argv[2]);
  int rounds = argc > 3 ? atoi(argv[3]) : 9;
  if (rounds < 5) rounds = 5;
  std::vector<int> cases;
  for (int i = 4; i < argc; ++i) cases.push_back(atoi(argv[i]));
  if (cases.empty()) cases = {0, 1, 2, 4};
  for (int producers : cases) {
    Team team(producers);
    void* old_side = old_build.open();
    void* new_side = new_build.open();
    // A warm-up round each (the queues grow to their size once).
    Round(old_build, old_side, &team, producers);
    Round(new_build, new_side, &team, producers);
    std::vector<double> olds, news, ratios;
    for (int r = 0; r < rounds; ++r) {
      double o, n;
      if (r % 2 == 0) {
        o = Round(old_build, old_side, &team, producers);
        n = Round(new_build, new_side, &team, producers);
      } else {
        n = Round(new_build, new_side, &team, producers);
        o = Round(old_build, old_side, &team, producers);
      }
      olds.push_back(o);
      news.push_back(n);
      ratios.push_back(n / o);
    }
    old_build.close(old_side);
    new_build.close(new_side);
    std::string what = producers == 0 ? "same-thread" : std::to_string(producers) + " producer(s)";
    printf("%-15s old %6.2f  new %6.2f Mcalls/s  new:old %.2f [%.2f, %.2f]\n", what.c_str(),
           Median(olds), Median(news), Median(ratios),
           *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()));
    fflush(stdout);
  }
  return 0;
}
