#include "quendal/lockrw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using halvik::av::CQDAutolockReadonly;
using halvik::av::CQDAutolockReadWrite;
using halvik::av::CQDLockRW;

// On another thread: 1 when a read hold could be taken without waiting (it
// is given back at once).
unsigned char OtherThreadCanRead(CQDLockRW& lock) {
  unsigned char got = 0;
  std::thread t([&] {
    got = lock.TryLockRD();
    if (got) lock.Unlock();
  });
  t.join();
  return got;
}

// A thread that takes the lock for writing, marks that it is inside, and
// gives it back.
class Writer {
 public:
  explicit Writer(CQDLockRW& lock)
      : m_thread([this, &lock] {
          lock.LockRW();
          {
            std::lock_guard<std::mutex> g(m_mutex);
            m_bInside = true;
          }
          m_cv.notify_all();
          lock.Unlock();
        }) {}
  ~Writer() { m_thread.join(); }
  // Whether the writer got in within `ms` milliseconds.
  bool EntersWithin(int ms) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_bInside; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bInside = false;
  std::thread m_thread;
};

// How long a writer that must stay out is watched.
const int kStaysOutMs = 100;
// How long a writer that must get in may take at most.
const int kEntersMs = 10000;

TEST(CQDLockRWConcurrent, NestedReadsReleaseOnLastUnlock) {
  CQDLockRW lock;
  lock.LockRD();
  lock.LockRD();
  Writer writer(lock);
  EXPECT_FALSE(writer.EntersWithin(kStaysOutMs));
  lock.Unlock();
  EXPECT_FALSE(writer.EntersWithin(kStaysOutMs));
  lock.Unlock();
  EXPECT_TRUE(writer.EntersWithin(kEntersMs));
}

TEST(CQDLockRWConcurrent, NestedWriteIsNotCounted) {
  CQDLockRW lock;
  lock.LockRW();
  lock.LockRW();  // neither counts nor waits
  EXPECT_EQ(0, OtherThreadCanRead(lock));
  lock.Unlock();  // already the last hold
  EXPECT_EQ(1, OtherThreadCanRead(lock));
  lock.Unlock();  // holds nothing: ignored
  EXPECT_EQ(1, OtherThreadCanRead(lock));
  lock.LockRW();
  EXPECT_EQ(0, OtherThreadCanRead(lock));
  lock.Unlock();
}

TEST(CQDLockRWConcurrent, WriteRequestOnReaderDoesNotUpgrade) {
  CQDLockRW lock;
  lock.LockRD();
  lock.LockRW();  // returns at once, still a read hold
  EXPECT_EQ(1, OtherThreadCanRead(lock));
  lock.Unlock();  // the LockRW was not counted: this releases
  Writer writer(lock);
  EXPECT_TRUE(writer.EntersWithin(kEntersMs));
}

TEST(CQDLockRWConcurrent, UnlockWithoutHoldLeavesOthersAlone) {
  CQDLockRW lock;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread reader([&] {
    lock.LockRD();
    std::unique_lock<std::mutex> g(m);
    held = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    g.unlock();
    lock.Unlock();
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return held; });
  }
  lock.Unlock();  // this thread never locked
  {
    Writer writer(lock);
    EXPECT_FALSE(writer.EntersWithin(kStaysOutMs));  // the reader's hold stands
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(writer.EntersWithin(kEntersMs));
  }
  reader.join();
}

TEST(CQDLockRWConcurrent, GuardsNestInsideHolds) {
  CQDLockRW lock;
  std::unique_ptr<Writer> writer;
  {
    CQDAutolockReadonly outer(lock);
    {
      CQDAutolockReadonly inner(lock);  // does not block
    }
    writer.reset(new Writer(lock));
    EXPECT_FALSE(writer->EntersWithin(kStaysOutMs));  // the outer hold stays
  }
  EXPECT_TRUE(writer->EntersWithin(kEntersMs));
  writer.reset();
  {
    CQDAutolockReadWrite write(lock);
    EXPECT_EQ(0, OtherThreadCanRead(lock));
  }
  EXPECT_EQ(1, OtherThreadCanRead(lock));
}

TEST(CQDLockRWConcurrent, SuccessfulTriesAreReleasedByUnlock) {
  CQDLockRW lock;
  ASSERT_EQ(1, lock.TryLockWR());
  EXPECT_EQ(0, OtherThreadCanRead(lock));
  lock.Unlock();
  EXPECT_EQ(1, OtherThreadCanRead(lock));

  ASSERT_EQ(1, lock.TryLockRD());
  {
    Writer writer(lock);
    EXPECT_FALSE(writer.EntersWithin(kStaysOutMs));
    lock.Unlock();
    EXPECT_TRUE(writer.EntersWithin(kEntersMs));
  }

  // A try by a holder nests like the matching lock call.
  lock.LockRW();
  EXPECT_EQ(1, lock.TryLockRD());  // counted
  EXPECT_EQ(1, lock.TryLockWR());  // not counted
  lock.Unlock();
  EXPECT_EQ(0, OtherThreadCanRead(lock));
  lock.Unlock();
  EXPECT_EQ(1, OtherThreadCanRead(lock));

  // A failed try records nothing.
  lock.LockRW();
  unsigned char got = 1;
  std::thread t([&] {
    got = lock.TryLockRD();
    lock.Unlock();  // holds nothing: must not release the writer's hold
  });
  t.join();
  EXPECT_EQ(0, got);
  EXPECT_EQ(0, OtherThreadCanRead(lock));
  lock.Unlock();
}

TEST(CQDLockRWConcurrent, ReadersAndWritersExclude) {
  CQDLockRW lock;
  long long a = 0, b = 0;  // equal whenever nobody is writing
  std::atomic<bool> torn(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          CQDAutolockReadWrite w(lock);
          CQDAutolockReadWrite nested(lock);
          ++a;
          ++b;
        } else {
          CQDAutolockReadonly r(lock);
          CQDAutolockReadonly nested(lock);
          if (a != b) torn = true;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, b);
  EXPECT_EQ(3000, a);
}

}  // namespace
