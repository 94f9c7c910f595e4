#include "quendal/rwlock.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "rwlock_threads.h"
#include "support/log_capture.h"

namespace {

using qdtest::MixedLoadKeepsReadersAndWritersApart;
using qdtest::ProbeRead;
using qdtest::Ready;
using qdtest::Runner;
using qdtest::StillBlocked;
using qdtest::WaitForWriterAtGate;

class QdrwlockConcurrent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, m_lock = qdrwlock_alloc()); }
  void TearDown() override { EXPECT_EQ(0, qdrwlock_destroy(m_lock)); }
  qdrwlock_t m_lock = nullptr;
};

TEST(QdrwlockTest, NullArgumentIsRefusedWith9AndLogged) {
  struct Row {
    const char* name;
    int (*fn)(qdrwlock_t);
    const char* message;
  } rows[] = {
      {"destroy", qdrwlock_destroy, "destroy illegal argument!"},
      {"tryrdlock", qdrwlock_tryrdlock, "tryrdlock illegal argument!"},
      {"rdlock", qdrwlock_rdlock, "rdlock illegal argument!"},
      {"tryrwlock", qdrwlock_tryrwlock, "tryrwlock illegal argument!"},
      {"wrlock", qdrwlock_wrlock, "wrlock illegal argument!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    errno = 0;
    EXPECT_EQ(9, row.fn(nullptr));
    EXPECT_EQ(9, errno);
    EXPECT_TRUE(qdtest::LogContains(row.message, "lock"));
  }
}

TEST_F(QdrwlockConcurrent, ReadersShareAndAWriterExcludesEveryone) {
  Runner a, b, probe;
  ASSERT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));
  ASSERT_EQ(0, b.Run([&] { return qdrwlock_tryrdlock(m_lock); }));  // shared
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, b.Run([&] { return qdrwlock_unlock(m_lock); }));

  ASSERT_EQ(0, a.Run([&] { return qdrwlock_wrlock(m_lock); }));
  EXPECT_EQ(16, probe.Run([&] {
    errno = 0;
    int rc = qdrwlock_tryrdlock(m_lock);
    return rc == 16 && errno == 16 ? 16 : rc;
  }));
  EXPECT_EQ(16, probe.Run([&] {
    errno = 0;
    int rc = qdrwlock_tryrwlock(m_lock);
    return rc == 16 && errno == 16 ? 16 : rc;
  }));
  std::future<int> reader = b.Post([&] { return qdrwlock_rdlock(m_lock); });
  EXPECT_TRUE(StillBlocked(reader));
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(reader));
  EXPECT_EQ(0, b.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
}

TEST_F(QdrwlockConcurrent, WriterWaitsForEveryReader) {
  Runner r1, r2, w, probe;
  ASSERT_EQ(0, r1.Run([&] { return qdrwlock_rdlock(m_lock); }));
  ASSERT_EQ(0, r2.Run([&] { return qdrwlock_rdlock(m_lock); }));
  std::future<int> writer = w.Post([&] { return qdrwlock_wrlock(m_lock); });
  EXPECT_TRUE(StillBlocked(writer));
  EXPECT_EQ(0, r1.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_TRUE(StillBlocked(writer));
  EXPECT_EQ(0, r2.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(writer));
  EXPECT_EQ(16, ProbeRead(probe, m_lock));
  EXPECT_EQ(0, w.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
}

TEST_F(QdrwlockConcurrent, RecursiveReadPassesWhileAWriterWaits) {
  Runner a, w, probe;
  ASSERT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));
  std::future<int> writer = w.Post([&] { return qdrwlock_wrlock(m_lock); });
  ASSERT_TRUE(WaitForWriterAtGate(probe, m_lock));
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));  // does not wait for the writer
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_TRUE(StillBlocked(writer));  // one hold is left
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(writer));
  EXPECT_EQ(0, w.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
}

TEST_F(QdrwlockConcurrent, ReaderEnteringBehindAnnouncedWriterLetsItGoNext) {
  // A reader that enters while a writer is announced keeps the gate; when it
  // leaves, the writer comes in before any new reader.
  Runner a, b, w, probe;
  ASSERT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));
  std::future<int> writer = w.Post([&] { return qdrwlock_wrlock(m_lock); });
  ASSERT_TRUE(WaitForWriterAtGate(probe, m_lock));
  std::future<int> reader = b.Post([&] { return qdrwlock_rdlock(m_lock); });
  EXPECT_TRUE(StillBlocked(reader));  // waits at the gate behind the writer
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(writer));
  EXPECT_TRUE(StillBlocked(reader));
  EXPECT_EQ(0, w.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(reader));
  EXPECT_EQ(0, b.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
}

TEST_F(QdrwlockConcurrent, TryrwlockTakesTheGateAndWaitsForReaders) {
  Runner a, b, probe;
  ASSERT_EQ(0, a.Run([&] { return qdrwlock_rdlock(m_lock); }));
  std::future<int> writer = b.Post([&] { return qdrwlock_tryrwlock(m_lock); });
  EXPECT_TRUE(StillBlocked(writer));
  EXPECT_EQ(16, ProbeRead(probe, m_lock));  // the gate is taken
  EXPECT_EQ(0, a.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(writer));
  EXPECT_EQ(0, b.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
}

TEST_F(QdrwlockConcurrent, WriteLockIsRecursive) {
  Runner probe;
  ASSERT_EQ(0, qdrwlock_wrlock(m_lock));
  ASSERT_EQ(0, qdrwlock_wrlock(m_lock));
  ASSERT_EQ(0, qdrwlock_tryrwlock(m_lock));
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));
  EXPECT_EQ(16, ProbeRead(probe, m_lock));
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
  EXPECT_EQ(0, probe.Run([&] {
    int rc = qdrwlock_tryrwlock(m_lock);
    if (rc == 0) qdrwlock_unlock(m_lock);
    return rc;
  }));
}

TEST_F(QdrwlockConcurrent, LastWriterReadingAgainDoesNotPassForTheWriter) {
  // Thread a writes while b waits to write; a then reads and gives the read
  // back. When a's read comes before b gets in, that read unlock must drop
  // a's read hold, not be taken for a's old write, or b waits for ever. When
  // b gets in first, a's read waits for b. Either way both finish.
  Runner a, b, probe;
  ASSERT_EQ(0, a.Run([&] { return qdrwlock_wrlock(m_lock); }));
  std::future<int> writer = b.Post([&] { return qdrwlock_wrlock(m_lock); });
  EXPECT_TRUE(StillBlocked(writer));
  std::future<int> again = a.Post([&] {
    int rc = qdrwlock_unlock(m_lock);
    if (rc == 0) rc = qdrwlock_rdlock(m_lock);
    if (rc == 0) rc = qdrwlock_unlock(m_lock);
    return rc;
  });
  EXPECT_EQ(0, Ready(writer));
  EXPECT_EQ(16, ProbeRead(probe, m_lock));
  EXPECT_EQ(0, b.Run([&] { return qdrwlock_unlock(m_lock); }));
  EXPECT_EQ(0, Ready(again));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
}

TEST_F(QdrwlockConcurrent, MixedLoadKeepsReadersAndWritersApart) {
  MixedLoadKeepsReadersAndWritersApart(m_lock);
}

}  // namespace

namespace {

TEST_F(QdrwlockConcurrent, TheWritersOwnReadsAndAReadersWriteRequest) {
  Runner probe;
  // A read taken by the writer is one more hold of its own.
  ASSERT_EQ(0, qdrwlock_wrlock(m_lock));
  ASSERT_EQ(0, qdrwlock_rdlock(m_lock));
  ASSERT_EQ(0, qdrwlock_tryrdlock(m_lock));
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));
  EXPECT_EQ(16, ProbeRead(probe, m_lock));  // the write hold stays
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));
  EXPECT_EQ(0, ProbeRead(probe, m_lock));
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));  // holds nothing: ignored

  // A reader asking to write would wait for itself: refused with 35.
  ASSERT_EQ(0, qdrwlock_rdlock(m_lock));
  for (int (*fn)(qdrwlock_t) : {qdrwlock_wrlock, qdrwlock_tryrwlock}) {
    errno = 0;
    EXPECT_EQ(35, fn(m_lock));
    EXPECT_EQ(35, errno);
  }
  EXPECT_EQ(0, ProbeRead(probe, m_lock));  // still only a read hold
  EXPECT_EQ(0, qdrwlock_unlock(m_lock));
  EXPECT_EQ(0, probe.Run([&] {
    int rc = qdrwlock_tryrwlock(m_lock);
    if (rc == 0) qdrwlock_unlock(m_lock);
    return rc;
  }));
}

TEST(QdrwlockManyConcurrent, ThreadsHoldingManyLocksAtOnceKeepEveryHold) {
  // More locks than a thread keeps in its own table: the rest of its holds
  // live with the locks. Readers take all of them in order (some twice)
  // while a writer takes them one by one.
  const int kLocks = 40;
  std::vector<qdrwlock_t> locks(kLocks);
  for (qdrwlock_t& l : locks) ASSERT_NE(nullptr, l = qdrwlock_alloc());
  std::vector<long> guarded(kLocks, 0);  // written under the write locks only
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        std::vector<long> seen(kLocks);
        for (int i = 0; i < kLocks; ++i) {
          qdrwlock_rdlock(locks[i]);
          if ((i + t) % 3 == 0) qdrwlock_rdlock(locks[i]);
          seen[i] = guarded[i];
        }
        // Nothing may change while every read hold is kept.
        for (int i = 0; i < kLocks; ++i)
          if (guarded[i] != seen[i]) torn.fetch_add(1);
        for (int i = kLocks; i-- > 0;) {
          if ((i + t) % 3 == 0) qdrwlock_unlock(locks[i]);
          qdrwlock_unlock(locks[i]);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 30; ++round) {
      for (int i = 0; i < kLocks; ++i) {
        qdrwlock_wrlock(locks[i]);
        ++guarded[i];
        qdrwlock_unlock(locks[i]);
      }
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, torn.load());
  Runner probe;
  for (int i = 0; i < kLocks; ++i) {
    EXPECT_EQ(30, guarded[i]);
    // Every hold was given back: a writer gets in at once.
    EXPECT_EQ(0, probe.Run([&] {
      int rc = qdrwlock_tryrwlock(locks[i]);
      if (rc == 0) qdrwlock_unlock(locks[i]);
      return rc;
    })) << "lock "
        << i;
    EXPECT_EQ(0, qdrwlock_destroy(locks[i]));
  }
}

}  // namespace
