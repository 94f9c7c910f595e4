/*
 * Checks the event object through its C functions and through the CQDEvent class: a signal is set,
 * waited for, and either consumed by one waiter (auto reset) or left in place until a reset
 * (manual reset). The first tests work on one thread and cover state changes, timeouts and null
 * handles. The concurrent tests then block real threads on one event and count how many a signal
 * lets through. They join those threads before the handle is destroyed, because a waiter must not
 * outlive it.
 */
#include "quendal/event.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quendal/clock.h"
#include "support/log_capture.h"

using halvik::av::CQDEvent;

namespace {

TEST(QdeventTest, SignalStateFollowsResetMode) {
  qdevent_t autoe = qdevent_create(0, 1);
  qdevent_t manual = qdevent_create(1, 1);
  // Only the low byte counts: 0x100 is false.
  qdevent_t lowbyte = qdevent_create(0x100, 0x100);
  ASSERT_TRUE(autoe && manual && lowbyte);

  // Asking is not a passive look: on an auto reset event a positive answer uses up the signal, so
  // the next call returns 0.
  EXPECT_EQ(1, qdevent_issignaled(autoe));
  EXPECT_EQ(0, qdevent_issignaled(autoe));  // consumed
  EXPECT_EQ(1, qdevent_issignaled(manual));
  EXPECT_EQ(1, qdevent_issignaled(manual));  // stays
  EXPECT_EQ(0, qdevent_issignaled(lowbyte));

  EXPECT_EQ(0, qdevent_reset(manual));
  EXPECT_EQ(0, qdevent_issignaled(manual));
  EXPECT_EQ(0, qdevent_signal(lowbyte));
  EXPECT_EQ(0, qdevent_wait(lowbyte));
  EXPECT_EQ(0, qdevent_issignaled(lowbyte));  // auto reset: the wait consumed it
  EXPECT_EQ(0, qdevent_signal(manual));
  // A wait on a manual reset event leaves the signal set, so both waits succeed at once and the
  // query after them still returns 1.
  EXPECT_EQ(0, qdevent_timedwait(manual, 0));
  EXPECT_EQ(0, qdevent_timedwait(manual, 10));
  EXPECT_EQ(1, qdevent_issignaled(manual));

  EXPECT_EQ(0, qdevent_destory(autoe));
  EXPECT_EQ(0, qdevent_destory(manual));
  EXPECT_EQ(0, qdevent_destory(lowbyte));
}

TEST(QdeventTest, TimedWaitRunsOutOnAnUnsignaledEvent) {
  struct Row {
    const char* name;
    long long ms;
    unsigned long long min_ms;
  } rows[] = {
      {"zero", 0, 0},
      {"100 ms", 100, 100},
      {"only the low 32 bits count", (1LL << 32) + 60, 60},
  };
  qdevent_t h = qdevent_create(0, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned long long start = qd_gettickcount();
    EXPECT_EQ(QDEVENT_TIMEOUT, qdevent_timedwait(h, row.ms));
    unsigned long long took = qd_gettickcount() - start;
    EXPECT_GE(took, row.min_ms);
    // The lower bound is the rule under test; the 2000 ms on top only allow for a busy machine.
    EXPECT_LT(took, row.min_ms + 2000);
  }
  qdevent_destory(h);

  CQDEvent ev;  // auto reset, not signaled
  unsigned long long start = qd_gettickcount();
  EXPECT_FALSE(ev.Wait(100));
  EXPECT_GE(qd_gettickcount() - start, 100u);
  EXPECT_FALSE(ev.IsSignaled());
  ev.Post();
  EXPECT_TRUE(ev.IsSignaled());
  EXPECT_FALSE(ev.IsSignaled());
  // The arguments have the same order as in qdevent_create: manual reset first, then the initial
  // state.
  CQDEvent manual(true, true);
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
}

TEST(QdeventTest, NullHandleIsRefused) {
  qdtest::ResetLog();
  EXPECT_EQ(9, qdevent_destory(nullptr));
  EXPECT_TRUE(qdtest::LogContains("destroy illegal argument!", "event"));
  EXPECT_EQ(9, qdevent_signal(nullptr));
  EXPECT_TRUE(qdtest::LogContains("signal illegal argument!", "event"));
  EXPECT_EQ(9, qdevent_reset(nullptr));
  EXPECT_TRUE(qdtest::LogContains("reset illegal argument!", "event"));
  // A null handle reads as not signaled, so this call can't tell a caller that the handle was bad.
  EXPECT_EQ(0, qdevent_issignaled(nullptr));
  // Cleared before each call, so that the 9 found afterwards must come from that call.
  errno = 0;
  EXPECT_EQ(9, qdevent_wait(nullptr));
  EXPECT_EQ(9, errno);
  errno = 0;
  EXPECT_EQ(9, qdevent_timedwait(nullptr, 10));
  EXPECT_EQ(9, errno);
}

TEST(QdeventConcurrent, AutoResetReleasesOneWaiterPerSignal) {
  qdevent_t h = qdevent_create(0, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      // The waiter that misses the signal runs into its one second limit and returns a nonzero
      // code, so it isn't counted and the join can't hang.
      if (qdevent_timedwait(h, 1000) == 0) woken.fetch_add(1);
    });
  // Gives both threads time to block. A late one would not change the count, because the signal
  // stays set until a single wait takes it.
  qd_msleep(100);
  qdevent_signal(h);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(1, woken.load());
  EXPECT_EQ(0, qdevent_issignaled(h));
  qdevent_destory(h);
}

TEST(QdeventConcurrent, ManualResetReleasesEveryWaiter) {
  qdevent_t h = qdevent_create(1, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      // -1 and any value whose low 32 bits are all ones wait without limit.
      int rc = i == 0 ? qdevent_wait(h) : qdevent_timedwait(h, i == 1 ? -1 : 0xFFFFFFFFLL);
      if (rc == 0) woken.fetch_add(1);
    });
  qd_msleep(50);
  // One signal is enough for all three. It stays set, so a thread that only starts waiting
  // afterwards gets through as well.
  qdevent_signal(h);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, woken.load());
  EXPECT_EQ(1, qdevent_issignaled(h));
  qdevent_destory(h);
}

TEST(QdeventConcurrent, HandshakeWithCQDEvent) {
  CQDEvent ping;
  CQDEvent pong;
  // A plain int is enough: only the peer writes it, and the main thread reads it after the join.
  int rounds = 0;
  std::thread peer([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(ping.Wait(-1));
      ++rounds;
      pong.Post();
    }
  });
  for (int i = 0; i < 100; ++i) {
    // The next ping is posted only after the pong for the last one has arrived. Without that order
    // two posts could merge into one signal, and the peer would wait for a round that never comes.
    ping.Post();
    ASSERT_TRUE(pong.Wait(5000));
  }
  peer.join();
  EXPECT_EQ(100, rounds);
}

}  // namespace
