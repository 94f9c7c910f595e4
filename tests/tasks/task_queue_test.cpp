// The task's internal queues, against plain reference structures: the id
// table (random inserts and erases), the immediate ring (pops, removals by
// id) and the id source across the 32-bit wrap.
#include "tasks/task_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

using halvik::av::CQDIdSource;
using halvik::av::CQDIdTable;
using halvik::av::CQDImmediateRing;
using halvik::av::CQDImmediateTask;
using halvik::av::CScopeCall;

namespace {

CQDImmediateTask Task(uint32_t id) {
  CQDImmediateTask t;
  t.id = id;
  return t;
}

TEST(TaskIdTable, MatchesASetUnderRandomInsertsAndErases) {
  std::mt19937 rng(7);
  CQDIdTable table;
  std::set<uint32_t> ref;
  uint32_t next = 1;
  for (int step = 0; step < 200000; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      // Mostly sequential ids, sometimes far ones (long-lived timers).
      uint32_t id = (rng() % 8 == 0) ? static_cast<uint32_t>(rng() | 1u) : next++;
      if (id == 0 || ref.count(id)) continue;
      table.insert(id);
      ref.insert(id);
    } else if (!ref.empty()) {
      // Erase the oldest or a random one.
      auto it = ref.begin();
      if (op >= 8) std::advance(it, static_cast<long>(rng() % ref.size()));
      table.erase(*it);
      ref.erase(it);
    }
    if (step % 997 == 0) {
      ASSERT_EQ(table.size(), ref.size()) << "step " << step;
      for (uint32_t id : ref) ASSERT_TRUE(table.contains(id)) << "step " << step << " id " << id;
      for (uint32_t probe = next; probe < next + 50; ++probe)
        ASSERT_EQ(table.contains(probe), ref.count(probe) == 1u)
            << "step " << step << " probe " << probe;
    }
  }
  EXPECT_FALSE(table.contains(0));
  for (uint32_t id : std::set<uint32_t>(ref)) table.erase(id);
  EXPECT_EQ(table.size(), 0u);
}

TEST(TaskImmediateRing, PopsInOrderAndRemovesByIdAcrossTheWrap) {
  CQDImmediateRing ring;
  std::deque<uint32_t> ref;
  // Ids that wrap past 2^32 in the middle, skipping 0.
  uint32_t id = 0xFFFFFFF0u;
  std::mt19937 rng(3);
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 6);
    if (op < 3) {
      if (++id == 0) ++id;
      ring.push(Task(id));
      ref.push_back(id);
    } else if (op < 5 && !ref.empty()) {
      CQDImmediateTask t = ring.pop();
      ASSERT_EQ(t.id, ref.front()) << "step " << step;
      ref.pop_front();
    } else if (!ref.empty()) {
      size_t i = rng() % ref.size();
      CScopeCall out;
      ASSERT_TRUE(ring.remove_id(ref[i], &out)) << "step " << step;
      EXPECT_FALSE(ring.remove_id(ref[i], &out));  // only once
      ref.erase(ref.begin() + static_cast<long>(i));
    }
    ASSERT_EQ(ring.live(), ref.size());
    uint32_t first = 0, last = 0;
    if (ring.id_range(&first, &last)) {
      EXPECT_EQ(last, id);
    }
  }
  CScopeCall out;
  EXPECT_FALSE(ring.remove_id(id + 1000, &out));  // never queued
}

TEST(TaskIdSource, CountsFromOneThenSkipsZeroAndPendingIdsAfterTheWrap) {
  CQDIdTable delayed;
  CQDImmediateRing ring;
  CQDIdSource fresh;
  EXPECT_EQ(fresh.Next(delayed, ring, false, 0, 0), 1u);
  EXPECT_EQ(fresh.Next(delayed, ring, false, 0, 0), 2u);

  CQDIdSource ids(0xFFFFFFFEu);
  delayed.insert(1);  // a timer posted long ago
  delayed.insert(7);
  ring.push(Task(3));  // queued immediate calls 3..4
  ring.push(Task(4));
  EXPECT_EQ(ids.Next(delayed, ring, true, 5, 6), 0xFFFFFFFEu);
  EXPECT_EQ(ids.Next(delayed, ring, true, 5, 6), 0xFFFFFFFFu);
  // Wrapped: 0, 1 (delayed), 3..4 (ring), 5..6 (the loop's batch), 7 are skipped.
  EXPECT_EQ(ids.Next(delayed, ring, true, 5, 6), 2u);
  EXPECT_EQ(ids.Next(delayed, ring, true, 5, 6), 8u);
  EXPECT_EQ(ids.Next(delayed, ring, false, 0, 0), 9u);
}

}  // namespace
