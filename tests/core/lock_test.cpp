/*
 * Tests the qdlock_* functions and the CQDLock class with its scoped guards. Locks are recursive
 * and belong to a thread, so whether one is free can only be seen from another thread;
 * OnOtherThread runs such a probe and joins before returning, which keeps the steps in a fixed
 * order. Only the counter test lets threads really compete.
 */
#include "quendal/lock.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/log_capture.h"

using halvik::av::CQDAutolock;
using halvik::av::CQDAutolockex;
using halvik::av::CQDAutoTrylock;
using halvik::av::CQDLock;

namespace {

// Runs fn on another thread and returns its result.
int OnOtherThread(const std::function<int()>& fn) {
  int result = -1;
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

TEST(QdlockTest, NullArgumentIsRefusedWith9AndLogged) {
  struct Row {
    const char* name;
    int (*fn)(qdlock_t*);
    const char* message;
  } rows[] = {
      {"destroy", qdlock_destroy, "destroy illegal argument!"},
      {"trylock", qdlock_trylock, "trylock illegal argument!"},
      {"lock", qdlock_lock, "lock illegal argument!"},
      {"unlock", qdlock_unlock, "unlock illegal argument!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    // Cleared so that the 9 must come from this call.
    errno = 0;
    EXPECT_EQ(9, row.fn(nullptr));
    EXPECT_EQ(9, errno);
    EXPECT_TRUE(qdtest::LogContains(row.message, "lock"));
  }
  EXPECT_EQ(nullptr, qdlock_init(nullptr));
}

TEST(QdlockConcurrent, RecursiveHoldsAndTrylockAcrossThreads) {
  qdlock_t m;
  ASSERT_EQ(&m, qdlock_init(&m));
  ASSERT_EQ(0, qdlock_lock(&m));
  EXPECT_EQ(0, qdlock_lock(&m));     // recursive
  EXPECT_EQ(0, qdlock_trylock(&m));  // the owner's try succeeds
  // 1 means that another thread holds the lock, as opposed to 9 for a null argument.
  EXPECT_EQ(1, OnOtherThread([&] { return qdlock_trylock(&m); }));
  EXPECT_EQ(0, qdlock_unlock(&m));
  // Three holds were taken, two by lock and one by trylock, so after two unlocks one remains.
  EXPECT_EQ(0, qdlock_unlock(&m));
  EXPECT_EQ(1, OnOtherThread([&] { return qdlock_trylock(&m); }));  // one hold left
  EXPECT_EQ(0, qdlock_unlock(&m));
  EXPECT_EQ(0, OnOtherThread([&] {
              int rc = qdlock_trylock(&m);
              // The hold belongs to the probing thread, so it has to be given back before that
              // thread ends.
              if (rc == 0) qdlock_unlock(&m);
              return rc;
            }));
  EXPECT_EQ(0, qdlock_destroy(&m));
}

TEST(QdlockConcurrent, GuardsGiveMutualExclusion) {
  CQDLock lock;
  // A plain long on purpose of the check: without exclusion, increments could be lost and the
  // total fall below 4 * 20000 = 80000. Odd and even threads use different guard types on the same
  // lock.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20000; ++n) {
        if (i % 2) {
          CQDAutolock guard(lock);
          ++counter;
        } else {
          CQDAutolockex guard(&lock);
          ++counter;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(80000, counter);
}

TEST(QdlockConcurrent, TrylockGuardUnlocksOnlyWhatItGot) {
  CQDLock lock;
  lock.Lock();
  // Another thread's try fails and its guard leaves our hold alone.
  EXPECT_EQ(0, OnOtherThread([&] {
              CQDAutoTrylock guard(lock);
              return guard.IsLocked() ? 1 : 0;
            }));
  EXPECT_FALSE(OnOtherThread([&] { return lock.Try() ? 1 : 0; }));
  {
    CQDAutoTrylock guard(lock);  // the owner's try succeeds
    EXPECT_TRUE(guard.IsLocked());
  }
  // Gives back the first hold; the guard's destructor has already released the nested one.
  lock.Unlock();
  // Everything given back: another thread gets it.
  EXPECT_EQ(1, OnOtherThread([&] {
              CQDAutoTrylock guard(lock);
              return guard.IsLocked() ? 1 : 0;
            }));
  CQDAutolockex none(nullptr);  // a null lock is a no-op
}

TEST(QdlockConcurrent, CopiedLockIsIndependent) {
  CQDLock original;
  original.Lock();
  // Copied while the original is held, yet the copy must start out free, and so must the assigned
  // lock below.
  CQDLock copy(original);
  CQDLock assigned;
  assigned = original;
  EXPECT_EQ(1, OnOtherThread([&] {
              bool ok = copy.Try() && assigned.Try();
              copy.Unlock();
              assigned.Unlock();
              return ok ? 1 : 0;
            }));
  EXPECT_EQ(0, OnOtherThread([&] { return original.Try() ? 1 : 0; }));
  original.Unlock();
}

}  // namespace
