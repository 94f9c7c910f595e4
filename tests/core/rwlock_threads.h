// Threads for the reader/writer lock tests: a runner that acts as one
// thread in a fixed order, probes of the lock from another thread, and a
// mixed load that checks readers and writers keep apart.
#ifndef QUENDAL_TESTS_CORE_RWLOCK_THREADS_H
#define QUENDAL_TESTS_CORE_RWLOCK_THREADS_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "quendal/clock.h"
#include "quendal/rwlock.h"

namespace qdtest {

using std::chrono::milliseconds;

// Runs calls one after another on its own thread, so a test can act as
// several threads in a fixed order.
class Runner {
 public:
  Runner() : m_thread([this] { Loop(); }) {}
  ~Runner() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

  std::future<int> Post(std::function<int()> fn) {
    std::packaged_task<int()> task(std::move(fn));
    std::future<int> result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    m_cv.notify_all();
    return result;
  }

  // Runs fn and waits for its result (-1000 when it does not come back).
  int Run(std::function<int()> fn) {
    std::future<int> f = Post(std::move(fn));
    if (f.wait_for(milliseconds(5000)) != std::future_status::ready) return -1000;
    return f.get();
  }

 private:
  void Loop() {
    for (;;) {
      std::packaged_task<int()> task;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_quit || !m_tasks.empty(); });
        if (m_tasks.empty()) return;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      task();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::packaged_task<int()>> m_tasks;
  bool m_quit = false;
  std::thread m_thread;
};

inline bool StillBlocked(std::future<int>& f) {
  return f.wait_for(milliseconds(100)) == std::future_status::timeout;
}

inline int Ready(std::future<int>& f) {
  return f.wait_for(milliseconds(5000)) == std::future_status::ready ? f.get() : -1000;
}

// Tries a read hold from a thread that holds nothing; gives it back at once.
// 16 while a writer holds (or has taken the gate for) the lock.
inline int ProbeRead(Runner& probe, qdrwlock_t l) {
  return probe.Run([l] {
    int rc = qdrwlock_tryrdlock(l);
    if (rc == 0) qdrwlock_unlock(l);
    return rc;
  });
}

// Waits until a pending writer has taken the gate.
inline bool WaitForWriterAtGate(Runner& probe, qdrwlock_t l) {
  for (int i = 0; i < 5000; ++i) {
    if (ProbeRead(probe, l) == 16) return true;
    qd_msleep(1);
  }
  return false;
}

// Four readers (some nested, some trying) and two writers (some trying) on
// the lock at once: no reader may see a writer inside or a half-done write,
// every write is counted, and nothing stays held.
inline void MixedLoadKeepsReadersAndWritersApart(qdrwlock_t lock) {
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  long a = 0;
  long b = 0;
  std::atomic<long> writes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 1500; ++n) {
        bool got = (n + i) % 3 != 0 ? qdrwlock_rdlock(lock) == 0 : qdrwlock_tryrdlock(lock) == 0;
        if (!got) continue;
        bool nested = n % 4 == 0 && qdrwlock_rdlock(lock) == 0;
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0 || a != b) violations.fetch_add(1);
        readers_inside.fetch_sub(1);
        if (nested) qdrwlock_unlock(lock);
        qdrwlock_unlock(lock);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 800; ++n) {
        bool got = (n + i) % 2 ? qdrwlock_wrlock(lock) == 0 : qdrwlock_tryrwlock(lock) == 0;
        if (!got) continue;
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) violations.fetch_add(1);
        ++a;
        ++b;
        writes.fetch_add(1);
        writers_inside.fetch_sub(1);
        qdrwlock_unlock(lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, violations.load());
  EXPECT_EQ(writes.load(), a);
  EXPECT_EQ(a, b);
  EXPECT_GT(writes.load(), 800);
  EXPECT_EQ(0, qdrwlock_tryrwlock(lock));  // nothing left held
  qdrwlock_unlock(lock);
}

}  // namespace qdtest

#endif  // QUENDAL_TESTS_CORE_RWLOCK_THREADS_H
