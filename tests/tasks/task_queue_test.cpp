// The task's internal queues, against plain reference structures: the id
// table (random inserts and erases), the immediate ring (pops, removals by
// id, the references shared by copies of one call), the loop's intake (its
// queues merged in id order below a bound) and the id source across the
// 32-bit wrap.
#include "tasks/task_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "tasks/task_fixtures.h"
#include "tasks/task_intake.h"

using halvik::av::CQDIdSource;
using halvik::av::CQDIdTable;
using halvik::av::CQDImmediateRing;
using halvik::av::CQDImmediateTask;
using halvik::av::CQDIntake;
using halvik::av::CQDReferencedCall;
using halvik::av::CQDSharedCall;
using halvik::av::CScopeCall;
using halvik::av::Disown;
using qdtest::CountedArg;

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

// Copies of one call share its references while they wait one behind the
// other: a shard's ring and the intake's queue it is appended to, copies of
// two calls (holder and argument each) posted with references of their own
// or sharing those of the entry before, popped as the loop does (a borrowed
// call gives nothing back), removed by id, rings appended. While copies of
// a call wait, its holder and argument hold at least one reference beside
// the test's and at most one per copy; once none waits, only the test's.
TEST(TaskImmediateRing, CopiesOfOneCallShareItsReferencesUntilTheLastLeaves) {
  struct Entry {
    uint32_t id;
    int call;
  };
  CountedArg* objects[4] = {new CountedArg, new CountedArg, new CountedArg, new CountedArg};
  CScopeCall calls[2];
  for (int k = 0; k < 2; ++k) {
    calls[k].setHolder(objects[2 * k]);
    calls[k].setArg(objects[2 * k + 1]);
  }
  CQDImmediateRing shard, intake;
  std::deque<Entry> in_shard, in_intake;
  std::mt19937 rng(5);
  uint32_t next = 1;
  auto count_of = [](const std::deque<Entry>& q, int call) {
    size_t n = 0;
    for (const Entry& e : q) n += e.call == call ? 1 : 0;
    return n;
  };
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      // Mostly copies of the call posted last, as a burst of posts makes.
      int k = rng() % 4 == 0 ? static_cast<int>(rng() % 2)
                             : (in_shard.empty() ? 0 : in_shard.back().call);
      uint32_t id = next++;
      if (shard.can_share(calls[k]) && rng() % 8 != 0) {
        shard.push(id, CQDSharedCall{calls[k]});
      } else {
        CQDReferencedCall ref(calls[k]);
        shard.push(id, ref);
      }
      in_shard.push_back({id, k});
    } else if (op < 6) {
      intake.append(shard);
      in_intake.insert(in_intake.end(), in_shard.begin(), in_shard.end());
      in_shard.clear();
      ASSERT_TRUE(shard.empty());
    } else if (op < 8 && !in_intake.empty()) {
      CQDImmediateTask t = intake.pop();
      ASSERT_EQ(t.id, in_intake.front().id);
      const int k = in_intake.front().call;
      in_intake.pop_front();
      // The call's holder is alive when it runs; it is given back after.
      EXPECT_EQ(t.call.m_pHolder, calls[k].m_pHolder);
      EXPECT_GE(t.call.m_pHolder->GetRefCount(), 2);
      if (t.borrowed) Disown(&t.call);
    } else {
      std::deque<Entry>& q = rng() % 2 ? in_shard : in_intake;
      CQDImmediateRing& ring = &q == &in_shard ? shard : intake;
      if (q.empty()) continue;
      size_t i = rng() % q.size();
      CScopeCall out;
      ASSERT_TRUE(ring.remove_id(q[i].id, &out));
      q.erase(q.begin() + static_cast<long>(i));
    }
    ASSERT_EQ(shard.live(), in_shard.size());
    ASSERT_EQ(intake.live(), in_intake.size());
    for (int k = 0; k < 2; ++k) {
      size_t waiting = count_of(in_shard, k) + count_of(in_intake, k);
      for (int j = 0; j < 2; ++j) {
        int refs = objects[2 * k + j]->GetRefCount() - 2;  // the test's, the call's
        if (waiting == 0) {
          ASSERT_EQ(refs, 0) << "call " << k;
        } else {
          ASSERT_GE(refs, 1) << "call " << k;
          ASSERT_LE(static_cast<size_t>(refs), waiting) << "call " << k;
        }
      }
    }
  }
  std::vector<CScopeCall> rest;
  shard.drain(&rest);
  intake.drain(&rest);
  EXPECT_EQ(rest.size(), in_shard.size() + in_intake.size());
  rest.clear();
  for (CScopeCall& call : calls) call = CScopeCall();
  for (CountedArg* o : objects) {
    EXPECT_EQ(o->GetRefCount(), 1);
    o->Release();
  }
  EXPECT_EQ(CountedArg::s_live.load(), 0);
}

// The loop's intake against a set of queued ids: calls arrive in runs per
// queue (a shard's whole ring at a time, small or large next to what the
// queue holds, or one own post), leave lowest id first and only below the
// bound, and are removed by id. Across the wrap, with every call free to
// leave, the order is the modular one.
TEST(TaskIntake, HandsOutTheLowestIdBelowTheBoundAcrossItsQueues) {
  struct Case {
    const char* name;
    uint32_t first_id;
    bool all;  // every queued call may leave (after the wrap)
  };
  const Case cases[] = {{"below a bound", 1, false}, {"across the wrap", 0xFFFFF000u, true}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::mt19937 rng(11);
    CQDIntake intake;
    // Ids in modular order from first_id: the reference keys are distances.
    std::set<uint32_t> ref;
    uint32_t next = row.first_id;
    uint64_t bound = 0;
    auto dist = [&](uint32_t id) { return id - row.first_id; };
    if (row.all) intake.set_all();
    for (int step = 0; step < 30000; ++step) {
      SCOPED_TRACE(step);
      int op = static_cast<int>(rng() % 10);
      if (op < 3) {
        // A run of calls for one queue, most of them a shard's ring.
        size_t q = rng() % CQDIntake::kQueues;
        size_t n = rng() % 8 == 0 ? 1 + rng() % 100 : 1 + rng() % 4;
        CQDImmediateRing taken;
        for (size_t i = 0; i < n; ++i) {
          uint32_t id = next++;
          if (id == 0) id = next++;
          ref.insert(dist(id));
          if (q == CQDIntake::kOwn) {
            intake.push_own(id, CScopeCall());
          } else {
            taken.push(Task(id));
          }
        }
        if (q != CQDIntake::kOwn) {
          intake.absorb(q, taken);
          EXPECT_TRUE(taken.empty());
        }
      } else if (op < 4 && !row.all) {
        bound = row.first_id + uint64_t{dist(next)} - rng() % 20;
        intake.set_bound(bound);
      } else if (op < 8) {
        for (size_t k = 1 + rng() % 8; k > 0; --k) {
          CQDImmediateTask t = intake.pop();
          bool may = !ref.empty() && (row.all || row.first_id + uint64_t{*ref.begin()} < bound);
          ASSERT_EQ(t.id != 0, may);
          if (!may) break;
          ASSERT_EQ(dist(t.id), *ref.begin());
          ref.erase(ref.begin());
        }
      } else if (!ref.empty()) {
        auto it = ref.begin();
        std::advance(it, static_cast<long>(rng() % ref.size()));
        CScopeCall out;
        ASSERT_TRUE(intake.remove_id(row.first_id + *it, &out));
        EXPECT_FALSE(intake.remove_id(row.first_id + *it, &out));
        ref.erase(it);
      }
      ASSERT_EQ(intake.live(), ref.size());
      uint32_t first = 0, last = 0;
      ASSERT_EQ(intake.id_range(&first, &last), !ref.empty());
      if (!ref.empty()) {
        EXPECT_LE(dist(first), *ref.begin());
        EXPECT_GE(dist(last), *ref.rbegin());
      }
    }
    std::vector<CScopeCall> rest;
    intake.drain(&rest);
    EXPECT_EQ(rest.size(), ref.size());
    EXPECT_TRUE(intake.empty());
  }
}

TEST(TaskIdSource, CountsFromOneThenSkipsZeroAndPendingIdsAfterTheWrap) {
  using halvik::av::CQDIdSpan;
  CQDIdTable delayed;
  CQDIdSource fresh;
  EXPECT_EQ(fresh.Next(delayed, nullptr, 0), 1u);
  EXPECT_EQ(fresh.Next(delayed, nullptr, 0), 2u);

  CQDIdSource ids(0xFFFFFFFEu);
  delayed.insert(1);  // a timer posted long ago
  delayed.insert(7);
  // Queued immediate calls 3..4, and the loop's calls 5..6.
  const CQDIdSpan spans[] = {{3, 4}, {5, 6}};
  EXPECT_EQ(ids.Next(delayed, spans, 2), 0xFFFFFFFEu);
  EXPECT_EQ(ids.Next(delayed, spans, 2), 0xFFFFFFFFu);
  // Wrapped: 0, 1 (delayed), 3..4 and 5..6 (spans), 7 are skipped.
  EXPECT_EQ(ids.Next(delayed, spans, 2), 2u);
  EXPECT_EQ(ids.Next(delayed, spans, 2), 8u);
  EXPECT_EQ(ids.Next(delayed, nullptr, 0), 9u);
  // A span across the wrap is passed over in one step, whatever its size.
  const CQDIdSpan wide[] = {{10, 0xFFFFFFF0u}, {0xFFFFFFF8u, 3}};
  EXPECT_EQ(ids.Next(delayed, wide, 2), 0xFFFFFFF1u);
  for (uint32_t want :
       {0xFFFFFFF2u, 0xFFFFFFF3u, 0xFFFFFFF4u, 0xFFFFFFF5u, 0xFFFFFFF6u, 0xFFFFFFF7u})
    EXPECT_EQ(ids.Next(delayed, wide, 2), want);
  EXPECT_EQ(ids.Next(delayed, wide, 2), 4u);
}

}  // namespace
