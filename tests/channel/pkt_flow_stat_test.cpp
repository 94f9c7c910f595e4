// Packet flow statistics: arrival sequences and their snapshots.
#include "quendal/pkt_flow_stat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_capture.h"

using halvik::av::CPktFlowStat;

namespace {

// Steps of a sequence: a sequence number, or one of these.
const long long kSnapshot = -1;
// Steps are long long so that these markers stay apart from sequence numbers: 0xFFFFFFFF is a
// valid step in the wrap row, and in 32 bits it would equal kSnapshot.
const long long kReset = -2;

// The expected numbers are those of the last interval alone. {1, 2, 3, kSnapshot, 4, 6} expects 3,
// 2, 1: numbers 4 to 6 make three, two of them arrived, and 5 is the one hole.
struct Row {
  const char* name;
  std::vector<long long> steps;  // then a final snapshot
  unsigned int total, received, loss_times;
};

TEST(PktFlowStat, ArrivalSequencesAndTheirSnapshots) {
  const Row rows[] = {
      {"in order from 100", {100, 101, 102}, 3, 3, 0},
      {"one hole", {1, 2, 5, 6}, 6, 4, 1},
      {"a late packet narrows the hole", {1, 2, 5, 6, 3}, 6, 5, 1},
      {"late packets close the hole", {1, 2, 5, 6, 3, 4}, 6, 6, 0},
      {"the hole filled from its end", {1, 2, 5, 6, 4}, 6, 5, 1},
      {"a packet inside a hole splits it", {1, 6, 3}, 6, 3, 2},
      {"two holes, one filled", {1, 3, 5, 2}, 5, 4, 1},
      {"duplicates of earlier packets", {1, 2, 3, 2, 1}, 3, 3, 0},
      {"a duplicate of a filled packet", {1, 3, 2, 2}, 3, 3, 0},
      {"a repeat of the highest counts", {1, 2, 3, 3}, 3, 4, 0},
      {"the next interval continues the numbering", {1, 2, 3, kSnapshot, 4, 6}, 3, 2, 1},
      {"late strays of the last interval", {1, 2, 3, kSnapshot, 2, 4}, 1, 1, 0},
      {"150 behind the base is ignored", {1000, 1001, 849}, 2, 2, 0},
      {"exactly 200 behind starts over", {1000, 1001, 799}, 1, 1, 0},
      {"2000 ahead is a hole", {1, 2000}, 2000, 2, 1},
      {"2001 ahead starts over", {1, 2001}, 1, 1, 0},
      {"a reset takes the next arrival as base", {1, 2, kSnapshot, kReset, 500, 502}, 3, 2, 1},
      {"numbers wrap at 32 bits", {0xFFFFFFFE, 0xFFFFFFFF, 0, 2}, 5, 4, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CPktFlowStat stat;
    // Asked before any arrival or snapshot, the total must already read 0.
    EXPECT_EQ(0u, stat.GetTotalPkt());
    for (long long step : row.steps) {
      if (step == kSnapshot) {
        stat.UpdateStat();
      } else if (step == kReset) {
        stat.Reset();
      } else {
        stat.RecvData(static_cast<unsigned int>(step));
      }
    }
    // The getters report the latest snapshot, so without this call the arrivals since the last
    // marker would not show in them.
    stat.UpdateStat();
    EXPECT_EQ(row.total, stat.GetTotalPkt());
    EXPECT_EQ(row.received, stat.GetRecvPkt());
    EXPECT_EQ(row.loss_times, stat.GetLossTimes());
  }
}

TEST(PktFlowStat, AJumpTakesItsOwnSnapshotAndLogsIt) {
  qdtest::ResetLog();
  CPktFlowStat stat;
  for (unsigned int seq : {1u, 2u, 4u}) stat.RecvData(seq);
  // 1, 2 and 4 span four numbers with three arrivals and one hole, at 3. The jump has to store
  // these counts itself, as the test has not called UpdateStat yet.
  stat.RecvData(2005);  // 2005 past the base 0
  EXPECT_EQ(4u, stat.GetTotalPkt()) << "the snapshot of the interval before the jump";
  EXPECT_EQ(3u, stat.GetRecvPkt());
  EXPECT_EQ(1u, stat.GetLossTimes());
  // The new base is 2005 - 1 = 2004, which makes the jumping packet number 1. The brackets hold
  // received, total and holes of the interval that ended.
  EXPECT_EQ(1u, qdtest::LogCount("Reset PkgSeq(2005), delta(1), base(2004) (3|4|1)"));
  EXPECT_TRUE(qdtest::LogContains("Reset PkgSeq(", "PktFlowStat"));
  stat.RecvData(2006);
  // The total is now 2006 - 2004 = 2.
  stat.UpdateStat();
  EXPECT_EQ(2u, stat.GetTotalPkt()) << "2005 is number 1 of the new interval";
  EXPECT_EQ(2u, stat.GetRecvPkt());
  EXPECT_EQ(0u, stat.GetLossTimes());
}

TEST(PktFlowStatConcurrent, SnapshotsFromAnotherThreadLoseNothing) {
  // Arrivals in order on one thread, snapshots on another: whatever the
  // interleaving, the intervals add up to every packet once, without holes.
  // (An interval of more than 2000 packets would start over by itself, so
  // the arrivals wait for a snapshot after every 1000.)
  qdtest::ResetLog();
  CPktFlowStat stat;
  const unsigned int kCount = 200000;
  std::atomic<bool> done{false};
  std::atomic<unsigned int> snapshots_taken{0};
  unsigned long long total = 0, received = 0, holes = 0;
  // The sums are plain variables: this thread alone touches them until the join, and the test
  // thread reads them afterwards.
  std::thread snapshots([&] {
    while (!done.load()) {
      stat.UpdateStat();
      total += stat.GetTotalPkt();
      received += stat.GetRecvPkt();
      holes += stat.GetLossTimes();
      // Counted after the getters are read, so a change seen by the arrival loop means a complete
      // round.
      ++snapshots_taken;
    }
  });
  for (unsigned int seq = 1; seq <= kCount; ++seq) {
    stat.RecvData(seq);
    if (seq % 1000 == 0) {
      // The snapshot that ends the wait may have been taken before the latest arrivals, but it
      // does cover those up to the previous wait. An interval therefore spans at most 2000
      // numbers, which is still within the limit.
      unsigned int seen = snapshots_taken.load();
      while (snapshots_taken.load() == seen) std::this_thread::yield();
    }
  }
  // Set after the last wait, at 200000, since a wait would spin forever once the snapshot thread
  // had left.
  done = true;
  snapshots.join();
  // Picks up arrivals that came after the thread's last snapshot.
  stat.UpdateStat();
  total += stat.GetTotalPkt();
  received += stat.GetRecvPkt();
  EXPECT_EQ(kCount, total);
  EXPECT_EQ(kCount, received);
  EXPECT_EQ(0u, holes);
  EXPECT_EQ(0u, qdtest::LogCount("Reset PkgSeq("));
}

}  // namespace
