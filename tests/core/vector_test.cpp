/*
 * Checks growth, erasing, copying and failed allocation of the vector, mostly with Tracked
 * elements. Tracked counts its live instances in one static shared by the tests, so an element
 * destroyed twice or not at all shows up as a wrong count, and vectors are closed in inner scopes
 * before the count is expected to be 0. Sequence fills a vector with 0 to n-1, and Values copies
 * it into a std::vector for comparison. Refused or failed calls return -1 and must leave the
 * contents as they were.
 */
#include "quendal/vector.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "failing_alloc.h"
#include "quendal/strutf8.h"

namespace {

using halvik::av::qdstl::vector;

// An element that counts its live instances and carries 16 bytes.
struct Tracked {
  static int live;
  long long value;
  // Brings the size to 16 bytes, from which the capacities 8, 16, 32 and 64 in the growth test
  // follow.
  long long pad;
  Tracked(long long v = 0) : value(v), pad(0) { ++live; }  // NOLINT
  Tracked(const Tracked& o) : value(o.value), pad(0) { ++live; }
  // Leaves live alone, since both objects already exist.
  Tracked& operator=(const Tracked& o) {
    value = o.value;
    return *this;
  }
  ~Tracked() { --live; }
};
int Tracked::live = 0;

std::vector<long long> Values(const vector<Tracked>& v) {
  std::vector<long long> out;
  for (unsigned int i = 0; i < v.size(); ++i) out.push_back(v[i].value);
  return out;
}

vector<Tracked> Sequence(int n) {
  vector<Tracked> v;
  for (int i = 0; i < n; ++i) v.push_back(Tracked(i));
  return v;
}

TEST(QdstlVector, GrowthDoublesFrom128Bytes) {
  {
    vector<Tracked> v;  // 16-byte elements: 8 fit in 128 bytes
    std::vector<unsigned int> caps;
    // The 9th, 17th and 33rd element find the storage full, so 33 pushes show four capacities.
    for (int i = 0; i < 33; ++i) {
      ASSERT_EQ(0, v.push_back(Tracked(i)));
      if (caps.empty() || caps.back() != v.capacity()) caps.push_back(v.capacity());
    }
    EXPECT_EQ((std::vector<unsigned int>{8, 16, 32, 64}), caps);
    EXPECT_EQ(33, Tracked::live);
  }
  EXPECT_EQ(0, Tracked::live);

  vector<unsigned int> u;
  u.push_back(1);
  EXPECT_EQ(32u, u.capacity());

  vector<halvik::av::qd::strutf8> s;
  s.push_back("a");
  const unsigned int first = static_cast<unsigned int>(128 / sizeof(halvik::av::qd::strutf8));
  EXPECT_EQ(first, s.capacity());
  // With the "a" already in, these make first + 1 elements, so the last push is the one that
  // grows.
  for (unsigned int i = 0; i < first; ++i) s.push_back("b");
  EXPECT_EQ(2 * first, s.capacity());
  EXPECT_EQ(std::string("a"), s[0].c_str());

  // reserve: nothing when already big enough; n when doubling is not enough.
  vector<unsigned int> r;
  EXPECT_EQ(0, r.reserve(100));
  EXPECT_EQ(100u, r.capacity());
  EXPECT_EQ(0, r.reserve(50));
  EXPECT_EQ(100u, r.capacity());
  // One more than 100 doubles to 200; 1000 is above the doubled 400, so it is taken exactly.
  EXPECT_EQ(0, r.reserve(101));
  EXPECT_EQ(200u, r.capacity());
  EXPECT_EQ(0, r.reserve(1000));
  EXPECT_EQ(1000u, r.capacity());
}

TEST(QdstlVector, PushBackOfOwnElementWhileGrowing) {
  vector<halvik::av::qd::strutf8> v;
  v.push_back("first element, long enough to live on the heap");
  while (v.size() < v.capacity()) v.push_back("x");
  // The argument refers into the block being replaced, so it must be copied before that block is
  // freed.
  ASSERT_EQ(0, v.push_back(v[0]));  // the storage moves during this call
  EXPECT_EQ(std::string("first element, long enough to live on the heap"), v.back().c_str());
}

TEST(QdstlVector, EraseRuns) {
  struct Row {
    const char* name;
    int first;  // index of the first element to remove
    // Inclusive, unlike the end iterator of std::vector: 2 to 4 removes three of seven and leaves
    // four.
    int last;   // index of the last element to remove
    int result;
    std::vector<long long> left;
  };
  const Row rows[] = {
      {"middle run", 2, 4, 0, {0, 1, 5, 6}},
      {"head run", 0, 1, 0, {2, 3, 4, 5, 6}},
      {"tail run", 5, 6, 0, {0, 1, 2, 3, 4}},
      {"one element", 3, 3, 0, {0, 1, 2, 4, 5, 6}},
      {"everything", 0, 6, 0, {}},
      {"last before first", 4, 2, -1, {0, 1, 2, 3, 4, 5, 6}},
      {"first past the end", 7, 7, -1, {0, 1, 2, 3, 4, 5, 6}},
      {"last past the end", 5, 7, -1, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      vector<Tracked> v = Sequence(7);
      unsigned int cap = v.capacity();
      EXPECT_EQ(row.result, v.erase(v.data() + row.first, v.data() + row.last));
      EXPECT_EQ(row.left, Values(v));
      EXPECT_EQ(static_cast<int>(row.left.size()), Tracked::live);  // removed ones destroyed
      EXPECT_EQ(cap, v.capacity());
    }
    EXPECT_EQ(0, Tracked::live);
  }
  vector<Tracked> v = Sequence(3);
  EXPECT_EQ(-1, v.erase(nullptr, v.data()));
  EXPECT_EQ(-1, v.erase(v.data(), nullptr));
  EXPECT_EQ(0, v.erase(v.data() + 1));
  EXPECT_EQ((std::vector<long long>{0, 2}), Values(v));
  // Computed through uintptr_t because pointer arithmetic in front of an array is undefined. The
  // last element given is valid, the first lies 16 bytes too low.
  Tracked* before =
      reinterpret_cast<Tracked*>(reinterpret_cast<uintptr_t>(v.data()) - sizeof(Tracked));
  EXPECT_EQ(-1, v.erase(before, v.data()));
  // Inside the storage but one byte off, so a range check alone would accept it.
  Tracked* inside = reinterpret_cast<Tracked*>(reinterpret_cast<uintptr_t>(v.data()) + 1);
  EXPECT_EQ(-1, v.erase(inside, inside));  // not at an element's start
  vector<Tracked> empty;
  Tracked outside(1);
  EXPECT_EQ(-1, empty.erase(&outside, &outside));
}

TEST(QdstlVector, ClearCopyAndAccess) {
  vector<Tracked> v = Sequence(5);
  unsigned int cap = v.capacity();
  vector<Tracked> copy(v);
  EXPECT_EQ(Values(v), Values(copy));
  copy[0].value = 42;
  EXPECT_EQ(0, v.front().value);
  EXPECT_EQ(4, v.back().value);
  v.pop_back();
  EXPECT_EQ(3, v.back().value);
  v.clear();
  EXPECT_EQ(0u, v.size());
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(cap, v.capacity());
  // Four were left in v after pop_back; clear destroys them but keeps the storage.
  EXPECT_EQ(5, Tracked::live);  // only the copy's elements remain
  v = copy;
  EXPECT_EQ((std::vector<long long>{42, 1, 2, 3, 4}), Values(v));
  const vector<Tracked>& self = v;
  // Self-assignment must not destroy the elements before they are read.
  v = self;
  EXPECT_EQ(5u, v.size());
  long long sum = 0;
  for (const Tracked& t : v) sum += t.value;
  EXPECT_EQ(52, sum);
}

TEST(QdstlVector, AllocationFailureLeavesVectorUnchanged) {
  if (!qdtest::ScopedFailingAlloc::Available())
    GTEST_SKIP() << "operator new cannot be replaced here";
  vector<Tracked> v = Sequence(8);  // full: the next push_back must grow
  ASSERT_EQ(v.size(), v.capacity());
  {
    // Kept to this scope, because the checks below build new vectors and need memory again.
    qdtest::ScopedFailingAlloc fail;
    EXPECT_EQ(-1, v.push_back(Tracked(8)));
    EXPECT_EQ(-1, v.reserve(100));
    vector<Tracked> other;
    EXPECT_EQ(-1, other.assign(v));
    EXPECT_TRUE(other.empty());
  }
  EXPECT_EQ(8u, v.size());
  EXPECT_EQ(8u, v.capacity());
  EXPECT_EQ(Values(Sequence(8)), Values(v));
  // A failed growth must not spoil a later one: the ninth element now goes in.
  EXPECT_EQ(0, v.push_back(Tracked(8)));
}

}  // namespace
