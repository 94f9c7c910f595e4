/*
 * Checks the red-black tree map by applying the same changes to it and to std::map, then comparing
 * contents, order and tree shape through an inspector that sees the nodes. The first part replaces
 * the nothrow operator new with one that can refuse memory. A scope object arms it through
 * per-thread counters, and the allocation tests use that to drive the map's out-of-memory paths.
 * The remaining tests use small hand-written cases with known results for bounds, erasure,
 * iterator validity, copying and moving.
 */
#include "quendal/map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "failing_alloc.h"
#include "support/map_inspector.h"

// ---- the failing allocator of failing_alloc.h ------------------------------

// Sanitizer runtimes linked statically (clang's, and ThreadSanitizer's) define
// the operator themselves; a second definition would not link.
#if defined(__SANITIZE_THREAD__)
#define QDTEST_NO_ALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QDTEST_NO_ALLOC_HOOK 1
#endif
#endif

namespace {
// Number of nothrow allocations this thread may still make: a positive value counts down, 0
// refuses, and -1 lets everything through. Being thread_local, an armed scope does not disturb
// other threads.
thread_local int t_okBefore = -1;  // -1: not armed
thread_local int t_refused = 0;
}  // namespace

#ifndef QDTEST_NO_ALLOC_HOOK
// Only the nothrow form is replaced, so std::map, std::string and gtest, which use the throwing
// form, keep working while a scope is armed. Armed with 10, ten calls pass and bring the counter
// to 0; the eleventh and later ones are refused until the scope ends.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_okBefore == 0) {
    ++t_refused;
    return nullptr;
  }
  if (t_okBefore > 0) --t_okBefore;
  // The function is noexcept, so a bad_alloc from the ordinary operator new has to become a null
  // return here; letting it out would terminate the process.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
#endif

namespace qdtest {
// The state lives in the thread's counters, not in the object, so scopes must not be nested: the
// inner destructor would disarm the outer one as well. The object must also be created on the
// thread whose allocations are to fail.
ScopedFailingAlloc::ScopedFailingAlloc(int okBefore) {
  t_refused = 0;
  t_okBefore = okBefore;
}
ScopedFailingAlloc::~ScopedFailingAlloc() {
  t_okBefore = -1;
}
int ScopedFailingAlloc::refused() const {
  return t_refused;
}
// Settled at compile time. Tests that expect refusals must ask first: without the hook the scope
// still sets the counter, but nothing reads it and allocations go on succeeding.
bool ScopedFailingAlloc::Available() {
#ifdef QDTEST_NO_ALLOC_HOOK
  return false;
#else
  return true;
#endif
}
}  // namespace qdtest

// ---- map tests ---------------------------------------------------------------

namespace {

using halvik::av::tagsenddata;
using halvik::av::qdstl::map;
using halvik::av::qdstl::map_inspector;
using halvik::av::qdstl::pair;

typedef map<unsigned int, int> IntMap;
typedef map_inspector<IntMap> Inspect;

// Red-black bound on the height of a tree of n nodes.
int MaxHeight(unsigned int n) {
  // The cast truncates before the 1 is added: for n = 1000, 2 * log2(1001) is about 19.93, which
  // gives 19 + 1 = 20. Adding 1 to n keeps log2 away from zero, so an empty tree gets a bound of
  // 1.
  return static_cast<int>(2.0 * std::log2(static_cast<double>(n) + 1.0)) + 1;
}

// Same entries in the same (ascending) order, valid red-black tree, bounded
// height.
::testing::AssertionResult SameAs(const IntMap& m, const std::map<unsigned int, int>& ref) {
  // The structure is checked first, because the height and the walks below follow the tree's links
  // and mean little on a broken tree. An empty string means valid.
  std::string err = Inspect::validate(m);
  if (!err.empty()) return ::testing::AssertionFailure() << "invalid tree: " << err;
  // The forward loop below stops on m.end() alone and never tests r, so differing sizes must be
  // ruled out before it runs.
  if (m.size() != ref.size()) {
    return ::testing::AssertionFailure() << "size " << m.size() << " vs " << ref.size();
  }
  if (Inspect::height(m) > MaxHeight(m.size())) {
    return ::testing::AssertionFailure()
           << "height " << Inspect::height(m) << " for " << m.size() << " keys";
  }
  std::map<unsigned int, int>::const_iterator r = ref.begin();
  for (IntMap::const_iterator it = m.begin(); it != m.end(); ++it, ++r) {
    if (it->first != r->first || it->second != r->second) {
      return ::testing::AssertionFailure() << "entry " << it->first << "=" << it->second << " vs "
                                           << r->first << "=" << r->second;
    }
  }
  // Backwards from end() as well.
  IntMap::const_iterator it = m.end();
  for (std::map<unsigned int, int>::const_reverse_iterator rr = ref.rbegin(); rr != ref.rend();
       ++rr) {
    // The step comes before the read because end() holds no entry. Only keys are compared on the
    // way back; the forward pass has already compared the values.
    --it;
    if (it->first != rr->first)
      return ::testing::AssertionFailure() << "backwards at " << rr->first;
  }
  return ::testing::AssertionSuccess();
}

std::vector<unsigned int> Keys(const IntMap& m) {
  std::vector<unsigned int> keys;
  for (IntMap::const_iterator it = m.begin(); it != m.end(); ++it) keys.push_back(it->first);
  return keys;
}

struct RandomCase {
  const char* name;
  unsigned int seed;
  unsigned int keyRange;  // keys drawn from [0, keyRange)
  int insertPercent;      // chance of an insertion; the rest are removals
  int ops;
};

TEST(QdstlMap, RandomOperationsMatchStdMap) {
  const RandomCase cases[] = {
      {"dense, balanced mix", 1, 64, 50, 20000},
      {"sparse, mostly inserts", 2, 100000, 80, 20000},
      {"grow then shrink", 3, 5000, 30, 30000},
      {"tiny key range", 4, 4, 50, 2000},
  };
  for (const RandomCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is fixed and the standard defines the output of mt19937, so a failing operation
    // number can be reproduced.
    std::mt19937 rng(c.seed);
    IntMap m;
    std::map<unsigned int, int> ref;
    for (int i = 0; i < c.ops; ++i) {
      unsigned int key = rng() % c.keyRange;
      int op = static_cast<int>(rng() % 100);
      if (op < c.insertPercent) {
        // The three forms treat an existing key differently: insert keeps the old value and
        // reports false, set overwrites it, and the subscript adds to it.
        switch (i % 3) {
          case 0:
            ASSERT_EQ(m.insert(key, i), ref.insert(std::make_pair(key, i)).second);
            break;
          case 1:
            ASSERT_TRUE(m.set(key, i));
            ref[key] = i;
            break;
          default:
            // Relies on a new key starting at 0, as in std::map, so the first use of a key leaves
            // 1 in both maps.
            m[key] += 1;
            ref[key] += 1;
            break;
        }
      } else if (i % 2) {
        ASSERT_EQ(m.erase(key), ref.erase(key) == 1);
      } else {
        // Erases the first entry not below key, whether or not key itself is present: with entries
        // 5 and 14, key 10 removes 14. When key is above the largest entry, nothing is erased.
        IntMap::iterator it = m.lower_bound(key);
        std::map<unsigned int, int>::iterator rit = ref.lower_bound(key);
        ASSERT_EQ(it == m.end(), rit == ref.end());
        if (rit != ref.end()) {
          ASSERT_EQ(it->first, rit->first);
          ASSERT_TRUE(m.erase(it));
          ref.erase(rit);
        }
      }
      // The full comparison walks the whole map twice, so it runs only on every 500th operation;
      // the return values are compared each time.
      if (i % 500 == 0) {
        ASSERT_TRUE(SameAs(m, ref)) << "after op " << i;
      }
    }
    ASSERT_TRUE(SameAs(m, ref));
    // Probes absent keys as well as present ones. The cap of 2000 keeps the sparse case from
    // looking up all 100000 keys.
    for (unsigned int k = 0; k < c.keyRange && k < 2000; ++k) {
      ASSERT_EQ(m.find(k) != m.end(), ref.count(k) == 1) << k;
      ASSERT_EQ(m.count(k), ref.count(k)) << k;
    }
  }
}

TEST(QdstlMap, AscendingInsertionStaysBalanced) {
  IntMap m;
  std::map<unsigned int, int> ref;
  for (unsigned int k = 1; k <= 1000; ++k) {
    ASSERT_TRUE(m.insert(k, static_cast<int>(k) * 2));
    ref[k] = static_cast<int>(k) * 2;
  }
  EXPECT_TRUE(SameAs(m, ref));
  // One tighter than MaxHeight(1000), which is 20: 2 * log2(1001) is just under 20, so a whole
  // number of levels can be at most 19.
  EXPECT_LE(Inspect::height(m), 19);
}

// The channels' cookie tables: ascending keys come in, the oldest go out, for
// as long as the process lives.
TEST(QdstlMap, SlidingWindowChurnStaysBalanced) {
  IntMap m;
  const unsigned int window = 1000;
  int worst = 0;
  for (unsigned int k = 0; k < 200000; ++k) {
    ASSERT_TRUE(m.insert(k, 0));
    // From key 1000 on, each insertion is paired with one removal, so the size returns to 1000.
    // The last key, 199999, removes 198999 and leaves 199000 as the smallest.
    if (k >= window) {
      ASSERT_TRUE(m.erase(k - window));
    }
    if (k % 997 == 0) {
      int h = Inspect::height(m);
      if (h > worst) worst = h;
      ASSERT_EQ("", Inspect::validate(m)) << "at key " << k;
    }
  }
  EXPECT_EQ(window, m.size());
  EXPECT_LE(worst, MaxHeight(window));
  EXPECT_EQ(200000u - window, m.begin()->first);
}

// Keys above the largest go in without a search, through the largest node
// the map keeps: after any change that can move, drop or replace that node,
// every way of inserting above it must still give the right tree.
TEST(QdstlMap, InsertingAboveTheLargestAfterEveryKindOfChange) {
  typedef std::map<unsigned int, int> Ref;
  struct Row {
    const char* name;
    // Must leave m and ref with equal contents, since they are compared right after it. The
    // lambdas capture nothing, which is what lets them convert to this plain function pointer.
    void (*change)(IntMap& m, Ref& ref);
  };
  const Row rows[] = {
      {"nothing", [](IntMap&, Ref&) {}},
      {"largest erased by key",
       [](IntMap& m, Ref& ref) {
         m.erase(ref.rbegin()->first);
         ref.erase(std::prev(ref.end()));
       }},
      {"largest erased by iterator",
       [](IntMap& m, Ref& ref) {
         m.erase(--m.end());
         ref.erase(std::prev(ref.end()));
       }},
      {"root erased",
       [](IntMap& m, Ref& ref) {
         // Which key sits at the root depends on the balancing, so it is read from the tree, and
         // copied before the erase destroys the node that holds it.
         unsigned int k = Inspect::root(m)->kv.first;
         m.erase(k);
         ref.erase(k);
       }},
      {"all but the smallest erased",
       [](IntMap& m, Ref& ref) {
         while (ref.size() > 1) {
           m.erase(ref.rbegin()->first);
           ref.erase(std::prev(ref.end()));
         }
       }},
      {"everything erased",
       [](IntMap& m, Ref& ref) {
         while (!ref.empty()) {
           m.erase(ref.begin()->first);
           ref.erase(ref.begin());
         }
       }},
      {"cleared",
       [](IntMap& m, Ref& ref) {
         m.clear();
         ref.clear();
       }},
      {"assigned a copy of a smaller map",
       [](IntMap& m, Ref& ref) {
         IntMap other;
         other.insert(3, 30);
         other.insert(1, 10);
         m = other;
         ref = Ref{{1, 10}, {3, 30}};
       }},
      {"copied into a new map",
       [](IntMap& m, Ref&) {
         // Clearing the source before the copy is moved back shows whether the copy tracks its own
         // largest node; a pointer into the source would dangle by then.
         IntMap copy(m);
         m.clear();
         m = std::move(copy);
       }},
      {"swapped with a smaller map and back",
       [](IntMap& m, Ref&) {
         IntMap other;
         other.insert(7, 7);
         m.swap(other);
         // This entry goes into the map that is swapped away again, so m ends with its original
         // contents and ref needs no change.
         EXPECT_TRUE(m.insert(8, 8));  // above 7: the other's largest
         m.swap(other);
       }},
      {"moved out and back",
       [](IntMap& m, Ref&) {
         IntMap taken(std::move(m));
         EXPECT_TRUE(m.insert(5, 5));  // NOLINT(bugprone-use-after-move): empty again
         // The move has to discard the 5 just inserted. The original keys are all even, so a
         // leftover 5 would show up in the comparison.
         m = std::move(taken);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IntMap m;
    Ref ref;
    for (unsigned int k = 0; k < 200; k += 2) {
      // Stepping by 14 modulo 200 visits each even key from 0 to 198 once, but out of order: 0,
      // 14, ... 196, then 10. Building the map thus uses both appending and searching.
      m.insert(k * 7 % 200, static_cast<int>(k));
      ref[k * 7 % 200] = static_cast<int>(k);
    }
    row.change(m, ref);
    ASSERT_TRUE(SameAs(m, ref));
    // Above the largest with each form of insertion, then one below the
    // new largest (found by the search).
    unsigned int next = ref.empty() ? 0 : ref.rbegin()->first + 1;
    // For the unchanged map the largest key is 198, so next is 199 and the insertions below use
    // 199, 200, 201, 202, 209 and 204.
    EXPECT_TRUE(m.insert(next, 1));
    // Equal to the largest, not above it: this must be seen as a duplicate and leave the value at
    // 1.
    EXPECT_FALSE(m.insert(next, 2));
    EXPECT_TRUE(m.insert(pair<const unsigned int, int>(next + 1, 3)).second);
    EXPECT_TRUE(m.set(next + 2, 4));
    m[next + 3] = 5;
    EXPECT_TRUE(m.insert(next + 10, 6));
    EXPECT_TRUE(m.insert(next + 5, 7));
    ref.insert(
        {{next, 1}, {next + 1, 3}, {next + 2, 4}, {next + 3, 5}, {next + 10, 6}, {next + 5, 7}});
    EXPECT_TRUE(SameAs(m, ref));
  }

  // The library's own cookie-table instance, with ascending cookies and the
  // oldest leaving, as the channels use it.
  map<unsigned int, tagsenddata*> cookies;
  tagsenddata rec = {nullptr, 0, 0, 0, 0, 0};
  for (unsigned int c = 1; c <= 3000; ++c) {
    ASSERT_TRUE(cookies.insert(c, &rec));
    // Keys 500, 1000 and so on were already erased as the largest when they came in, so erasing
    // them again would return false; they are skipped. At the end 2901 to 2999 remain, which is
    // the 99 entries expected below.
    if (c > 100 && (c - 100) % 500 != 0) {
      ASSERT_TRUE(cookies.erase(c - 100));
    }
    if (c % 500 == 0) {
      ASSERT_TRUE(cookies.erase(c));  // the largest goes too, now and then
    }
  }
  EXPECT_EQ(99u, cookies.size());
  EXPECT_EQ(2999u, (--cookies.end())->first);
  EXPECT_EQ("", (map_inspector<map<unsigned int, tagsenddata*>>::validate(cookies)));
}

TEST(QdstlMap, InsertSetAndSubscript) {
  IntMap m;
  EXPECT_TRUE(m.insert(5, 50));
  EXPECT_FALSE(m.insert(5, 51));
  EXPECT_EQ(50, m.find(5)->second);

  pair<IntMap::iterator, bool> r = m.insert(pair<const unsigned int, int>(5, 52));
  EXPECT_FALSE(r.second);
  ASSERT_TRUE(r.first != m.end());
  // On a duplicate the returned iterator points at the entry already there, with its old value;
  // the 52 is dropped.
  EXPECT_EQ(50, r.first->second);
  r = m.insert(pair<const unsigned int, int>(6, 60));
  EXPECT_TRUE(r.second);
  EXPECT_EQ(6u, r.first->first);
  EXPECT_EQ(60, r.first->second);

  EXPECT_TRUE(m.set(5, 55));
  EXPECT_EQ(55, m.find(5)->second);
  EXPECT_TRUE(m.set(7, 70));
  EXPECT_EQ(3u, m.size());

  // Merely reading through the subscript creates the entry, hence the size of 4 afterwards.
  EXPECT_EQ(0, m[9]);
  EXPECT_EQ(4u, m.size());
  m[9] = 90;
  EXPECT_EQ(90, m.find(9)->second);
  EXPECT_EQ((std::vector<unsigned int>{5, 6, 7, 9}), Keys(m));
}

TEST(QdstlMap, Bounds) {
  IntMap empty;
  EXPECT_TRUE(empty.lower_bound(1) == empty.end());
  EXPECT_TRUE(empty.upper_bound(1) == empty.end());

  IntMap m;
  m.insert(10, 1);
  m.insert(20, 2);
  m.insert(30, 3);
  struct Row {
    unsigned int key;
    int lower;  // expected key, -1 for end
    int upper;
  };
  // A present key is its own lower bound, while its upper bound is the next entry. In a gap both
  // agree: 25 gives 30 twice.
  const Row rows[] = {{20, 20, 30}, {25, 30, 30}, {35, -1, -1},
                      {5, 10, 10},  {10, 10, 20}, {30, 30, -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE("key " + std::to_string(row.key));
    IntMap::iterator lo = m.lower_bound(row.key);
    IntMap::iterator up = m.upper_bound(row.key);
    EXPECT_EQ(row.lower, lo == m.end() ? -1 : static_cast<int>(lo->first));
    EXPECT_EQ(row.upper, up == m.end() ? -1 : static_cast<int>(up->first));
  }
}

TEST(QdstlMap, EraseEdges) {
  IntMap m;
  EXPECT_FALSE(m.erase(1));
  EXPECT_FALSE(m.erase(m.end()));
  m.insert(1, 1);
  m.insert(2, 2);
  m.insert(3, 3);
  EXPECT_FALSE(m.erase(4));
  EXPECT_FALSE(m.erase(m.end()));
  EXPECT_EQ(3u, m.size());

  // Removing the root of a three-entry map.
  unsigned int rootKey = Inspect::root(m)->kv.first;
  // Inserting 1, 2, 3 in order would form a chain without rebalancing; the rotation brings 2 to
  // the top, so the erase below removes a root with two children.
  EXPECT_EQ(2u, rootKey);
  EXPECT_TRUE(m.erase(rootKey));
  EXPECT_EQ((std::vector<unsigned int>{1, 3}), Keys(m));
  ASSERT_NE(nullptr, Inspect::root(m));
  // The entry that takes over as root must not keep a link to a former parent, or upward walks
  // would run past the top of the tree.
  EXPECT_EQ(nullptr, Inspect::root(m)->parent);
  EXPECT_EQ("", Inspect::validate(m));

  EXPECT_TRUE(m.erase(1));
  EXPECT_TRUE(m.erase(m.begin()));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(nullptr, Inspect::root(m));
}

TEST(QdstlMap, IteratorsSurviveOtherRemovals) {
  IntMap m;
  for (unsigned int k = 0; k < 100; ++k) m.insert(k, static_cast<int>(k));
  // Erase every even key while walking: advance first, then erase.
  for (IntMap::iterator it = m.begin(); it != m.end();) {
    // Stepping on needs the node the iterator stands on, so it has to move before that node is
    // erased. This works because an erase leaves iterators to other entries valid.
    IntMap::iterator cur = it++;
    if (cur->first % 2 == 0) {
      ASSERT_TRUE(m.erase(cur));
    }
  }
  std::vector<unsigned int> expect;
  for (unsigned int k = 1; k < 100; k += 2) expect.push_back(k);
  EXPECT_EQ(expect, Keys(m));
  EXPECT_EQ("", Inspect::validate(m));

  // An iterator to an entry that stays keeps pointing at it.
  IntMap::iterator keep = m.find(51);
  for (unsigned int k = 1; k < 100; k += 2) {
    if (k != 51) m.erase(k);
  }
  // Holds only if erasing relinks nodes instead of moving entries between them, even when the
  // erased node has two children.
  EXPECT_EQ(51u, keep->first);
  EXPECT_EQ(51, keep->second);
  EXPECT_TRUE(keep == m.begin());

  IntMap::iterator e = m.end();
  --e;
  EXPECT_EQ(51u, e->first);
  ++e;
  EXPECT_TRUE(e == m.end());
}

TEST(QdstlMap, PreorderAndPostorderWalks) {
  IntMap m;
  EXPECT_TRUE(Inspect::preorder(m).empty());
  EXPECT_TRUE(Inspect::postorder(m).empty());
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) m.insert(rng() % 1000, i);
  for (int i = 0; i < 100; ++i) m.erase(rng() % 1000);
  std::vector<unsigned int> pre, post;
  // The reference orders are built from the root node and compared with the inspector's walks over
  // the map. Random keys may repeat or be missing, so no fixed entry count is assumed.
  Inspect::preorderRef(Inspect::root(m), &pre);
  Inspect::postorderRef(Inspect::root(m), &post);
  EXPECT_EQ(pre, Inspect::preorder(m));
  EXPECT_EQ(post, Inspect::postorder(m));
  EXPECT_EQ(Inspect::root(m)->kv.first, Inspect::preorder(m).front());
  EXPECT_EQ(Inspect::root(m)->kv.first, Inspect::postorder(m).back());
}

TEST(QdstlMap, CopyAndClear) {
  IntMap a;
  a.clear();  // nothing to do
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.begin() == a.end());

  for (unsigned int k = 0; k < 50; ++k) a.insert(k * 3, static_cast<int>(k));
  IntMap b(a);
  EXPECT_EQ(Keys(a), Keys(b));
  EXPECT_EQ("", Inspect::validate(b));
  b.erase(3);
  // Writing to the copy must not reach the original, whose entry for key 0 keeps its value 0.
  b[0] = 99;
  EXPECT_EQ(50u, a.size());
  EXPECT_EQ(0, a.find(0)->second);

  IntMap c;
  c.insert(1000, 1);
  c = a;
  EXPECT_EQ(Keys(a), Keys(c));
  EXPECT_TRUE(c.find(1000) == c.end());
  const IntMap& self = c;
  // An assignment that cleared the target before copying would lose all 50 entries here.
  c = self;
  EXPECT_EQ(50u, c.size());
  EXPECT_EQ("", Inspect::validate(c));

  IntMap moved(std::move(c));
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Keys(a), Keys(moved));
  c = std::move(moved);
  EXPECT_EQ(50u, c.size());
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

  c.clear();
  EXPECT_EQ(0u, c.size());
  EXPECT_TRUE(c.begin() == c.end());
  EXPECT_TRUE(c.insert(1, 1));
}

TEST(QdstlMap, AllocationFailure) {
  if (!qdtest::ScopedFailingAlloc::Available())
    GTEST_SKIP() << "operator new cannot be replaced here";
  IntMap m;
  m.insert(1, 10);
  {
    qdtest::ScopedFailingAlloc fail;
    EXPECT_FALSE(m.insert(2, 20));
    EXPECT_FALSE(m.insert(pair<const unsigned int, int>(3, 30)).second);
    EXPECT_FALSE(m.set(4, 40));
    EXPECT_TRUE(m.set(1, 11));  // an existing key needs no memory
    m[5] = 50;                  // goes to a scratch value
    // A refused subscript must hand out 0 each time: the 50 written through m[5] may not show
    // through in the scratch value.
    EXPECT_EQ(0, m[6]);
    // Keys 2, 3, 4, 5 and 6 each asked for a new entry. The count shows that the failures came
    // from the armed hook and not from some other cause.
    EXPECT_GE(fail.refused(), 4);
  }
  EXPECT_EQ((std::vector<unsigned int>{1}), Keys(m));
  EXPECT_EQ(11, m.find(1)->second);

  // A copy that runs out of memory half way leaves the target unchanged
  // (and frees what it had copied: the leak checker sees the rest).
  IntMap src;
  for (unsigned int k = 0; k < 20; ++k) src.insert(k, 1);
  IntMap dst;
  dst.insert(100, 1);
  {
    qdtest::ScopedFailingAlloc fail(10);
    // The source has 20 entries and only ten allocations are granted, so the copy fails part way.
    // The old entry 100 survives only if the target is left alone until the copy is complete.
    dst = src;
  }
  EXPECT_EQ((std::vector<unsigned int>{100}), Keys(dst));
  {
    qdtest::ScopedFailingAlloc fail(10);
    IntMap copy(src);
    // A constructor has no result to report failure with, so running out of memory shows as an
    // empty map, not a partial one.
    EXPECT_TRUE(copy.empty());
  }
}

TEST(QdstlMap, ExportedInstances) {
  map<unsigned long, unsigned int> holds;
  EXPECT_TRUE(holds.insert(42ul, 1u));
  ++holds[42ul];
  EXPECT_EQ(2u, holds.find(42ul)->second);
  EXPECT_TRUE(holds.erase(42ul));
  // Unlike AllocationFailure, this test goes on without the hook. The map is empty after the erase
  // either way, so the check below holds in both cases.
  if (qdtest::ScopedFailingAlloc::Available()) {
    qdtest::ScopedFailingAlloc fail;
    EXPECT_FALSE(holds.insert(7ul, 1u));  // the library's own instance refuses too
  }
  EXPECT_TRUE(holds.empty());

  map<unsigned int, tagsenddata*> cookies;
  tagsenddata rec = {nullptr, 3, 2, 1000, 0, 1};
  for (unsigned int c = 1; c <= 10; ++c) cookies.insert(c, &rec);
  EXPECT_EQ(10u, cookies.size());
  EXPECT_EQ(3u, cookies.find(4)->second->length);
  EXPECT_EQ(5u, cookies.upper_bound(4)->first);
  // The entries are bare pointers to one local record, so clearing may drop the entries but must
  // not free what they point to.
  cookies.clear();
  EXPECT_TRUE(cookies.empty());
}

}  // namespace
