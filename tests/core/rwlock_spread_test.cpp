// The reader/writer lock once readers have raced on it and it counts them on
// several words: holds from before and after the spread, writers announced
// across it, and readers racing it into being.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/rwlock_internal.h"
#include "rwlock_threads.h"

namespace {

using qdtest::ProbeRead;
using qdtest::Ready;
using qdtest::Runner;
using qdtest::StillBlocked;
using qdtest::WaitForWriterAtGate;

class QdrwlockSpreadConcurrent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, m_lock = qdrwlock_alloc()); }
  void TearDown() override { EXPECT_EQ(0, qdrwlock_destroy(m_lock)); }
  qdrwlock_t m_lock = nullptr;
};

TEST_F(QdrwlockSpreadConcurrent, HoldsFromBeforeAndAfterTheSpreadAllKeepTheWriterOut) {
  // a reads on the first word, the others (new threads, so new tickets)
  // read once the lock has spread; the writer waits for each of them.
  Runner a, b, c, d, w, probe;
  ASSERT_EQ(1u, qdrwlock_reader_words(m_lock));
  ASSERT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));
  qdrwlock_spread(m_lock);
  ASSERT_LT(1u, qdrwlock_reader_words(m_lock));
  ASSERT_EQ(0, b.Run([&] { return qdrwlock_rdlock(m_lock); }));
  ASSERT_EQ(0, c.Run([&] { return qdrwlock_tryrdlock(m_lock); }));
  ASSERT_EQ(0, d.Run([&] { return qdrwlock_rdlock(m_lock); }));
  ASSERT_EQ(0, d.Run([&] { return qdrwlock_rdlock(m_lock); }));  // nested
  std::future<int> writer = w.Post([&] { return qdrwlock_wrlock(m_lock); });
  for (Runner* r : {&a, &b, &c, &d}) {
    EXPECT_TRUE(StillBlocked(writer));
    EXPECT_EQ(0, r->Run([&] { return qdrwlock_unlock(m_lock); }));
  }
  EXPECT_TRUE(StillBlocked(writer));  // d's nested hold is left
  EXPECT_EQ(0, d.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(writer));
  EXPECT_EQ(16, ProbeRead(probe, m_lock));

  // While the writer is inside, readers on every word wait for it.
  std::future<int> reader_b = b.Post([&] { return qdrwlock_rdlock(m_lock); });
  std::future<int> reader_c = c.Post([&] { return qdrwlock_rdlock(m_lock); });
  EXPECT_TRUE(StillBlocked(reader_b));
  EXPECT_TRUE(StillBlocked(reader_c));
  EXPECT_EQ(0, w.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(reader_b));
  EXPECT_EQ(0, Ready(reader_c));
  EXPECT_EQ(0, b.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, c.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, probe.Run([&] {
    int rc = qdrwlock_tryrwlock(m_lock);
    if (rc == 0) qdrwlock_unlock(m_lock);
    return rc;
  }));
}

TEST_F(QdrwlockSpreadConcurrent, SpreadingWhileAWriterWaitsKeepsNewReadersBehindIt) {
  // The words the lock gains while a writer is announced carry the writer
  // bit from the start: new readers, whatever word they get, wait.
  Runner a, w, probe;
  std::vector<std::unique_ptr<Runner>> late(4);
  for (auto& r : late) r.reset(new Runner);
  ASSERT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));
  std::future<int> writer = w.Post([&] { return qdrwlock_wrlock(m_lock); });
  ASSERT_TRUE(WaitForWriterAtGate(probe, m_lock));
  qdrwlock_spread(m_lock);
  std::vector<std::future<int>> readers;
  for (auto& r : late) readers.push_back(r->Post([&] { return qdrwlock_rdlock(m_lock); }));
  for (std::future<int>& f : readers) EXPECT_TRUE(StillBlocked(f));
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));  // recursive: passes
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_TRUE(StillBlocked(writer));
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(writer));
  for (std::future<int>& f : readers) EXPECT_TRUE(StillBlocked(f));
  EXPECT_EQ(0, w.Run([&] { return qdrwlock_unlock(m_lock); }));
  for (std::future<int>& f : readers) EXPECT_EQ(0, Ready(f));
  for (auto& r : late) EXPECT_EQ(0, r->Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
}

TEST_F(QdrwlockSpreadConcurrent, MixedLoadOnASpreadLock) {
  qdrwlock_spread(m_lock);
  qdtest::MixedLoadKeepsReadersAndWritersApart(m_lock);
}

TEST_F(QdrwlockSpreadConcurrent, ReadersRacingOnTheFirstWordSpreadTheLock) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "readers cannot race on one CPU";
  // Four readers take and give back read holds until the lock has spread
  // (bounded: a few seconds of racing).
  std::atomic<bool> spread{false};
  std::vector<std::thread> readers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!spread.load() && std::chrono::steady_clock::now() < until) {
        for (int n = 0; n < 1000; ++n) {
          qdrwlock_rdlock(m_lock);
          qdrwlock_unlock(m_lock);
        }
        if (qdrwlock_reader_words(m_lock) > 1) spread.store(true);
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(spread.load());
  // Nothing stays held.
  Runner probe;
  EXPECT_EQ(0, probe.Run([&] {
    int rc = qdrwlock_tryrwlock(m_lock);
    if (rc == 0) qdrwlock_unlock(m_lock);
    return rc;
  }));
}

}  // namespace
