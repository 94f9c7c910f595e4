/*
 * Tests qdstl::list by changing it and comparing the result with a plain vector. Holds is the
 * common check: it walks the list in both directions through Forward and Backward and compares
 * size, emptiness and both ends, so a wrong link in either direction shows. The last test makes
 * node allocation fail and checks that the lists keep their contents.
 */
#include "quendal/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failing_alloc.h"
#include "quendal/strutf8.h"

namespace {

using halvik::av::qdstl::list;

std::vector<int> Forward(const list<int>& l) {
  std::vector<int> out;
  for (list<int>::const_iterator it = l.begin(); it != l.end(); ++it) out.push_back(*it);
  return out;
}

// Walks tail to head, so that broken back links show.
std::vector<int> Backward(const list<int>& l) {
  std::vector<int> out;
  list<int>::const_iterator it = l.end();
  // Starting at end() also tests that stepping back from it reaches the tail.
  while (it != l.begin()) {
    --it;
    // Inserting at the front restores head-to-tail order, so the result compares directly with the
    // forward one.
    out.insert(out.begin(), *it);
  }
  return out;
}

::testing::AssertionResult Holds(const list<int>& l, const std::vector<int>& want) {
  if (Forward(l) != want) return ::testing::AssertionFailure() << "forward walk differs";
  if (Backward(l) != want) return ::testing::AssertionFailure() << "backward walk differs";
  if (l.size() != want.size()) return ::testing::AssertionFailure() << "size " << l.size();
  if (l.empty() != want.empty()) return ::testing::AssertionFailure() << "empty() wrong";
  // front and back are read only when elements are expected, as an empty list has none to return.
  if (!want.empty() && (l.front() != want.front() || l.back() != want.back())) {
    return ::testing::AssertionFailure() << "front/back wrong";
  }
  return ::testing::AssertionSuccess();
}

TEST(QdstlList, EndsAndInsertion) {
  list<int> l;
  EXPECT_TRUE(Holds(l, {}));
  EXPECT_EQ(0, l.push_back(2));
  EXPECT_EQ(0, l.push_back(3));
  EXPECT_EQ(0, l.push_front(1));
  EXPECT_TRUE(Holds(l, {1, 2, 3}));

  // Before the head: the new node becomes the head.
  list<int>::iterator head = l.insert(l.begin(), 0);
  EXPECT_TRUE(head == l.begin());
  // Before a middle node, and at end() (the tail).
  list<int>::iterator it = l.begin();
  ++it;
  ++it;
  // The list is 0, 1, 2, 3 and it stands on 2, so 15 lands between 1 and 2; insert returns the new
  // node.
  EXPECT_EQ(15, *l.insert(it, 15));
  l.insert(l.end(), 4);
  EXPECT_TRUE(Holds(l, {0, 1, 15, 2, 3, 4}));

  l.pop_front();
  l.pop_back();
  EXPECT_TRUE(Holds(l, {1, 15, 2, 3}));
  l.pop_back();
  l.pop_back();
  l.pop_back();
  // The fourth pop removes the last of 1, 15, 2, 3.
  l.pop_back();
  l.pop_back();  // on an empty list: nothing
  l.pop_front();
  EXPECT_TRUE(Holds(l, {}));
}

TEST(QdstlList, EraseRelinksEveryPosition) {
  struct Row {
    const char* name;
    int index;  // position erased in {0, 1, 2, 3}
    std::vector<int> left;
  };
  const Row rows[] = {
      {"head", 0, {1, 2, 3}},
      {"middle", 2, {0, 1, 3}},
      {"tail", 3, {0, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    list<int> l;
    for (int i = 0; i < 4; ++i) l.push_back(i);
    list<int>::iterator it = l.begin();
    for (int i = 0; i < row.index; ++i) ++it;
    // erase returns the element after the erased one, or end() for the tail. Values equal their
    // positions, so erasing index 2 must return the node holding 3.
    list<int>::iterator next = l.erase(it);
    EXPECT_TRUE(Holds(l, row.left));
    if (row.index == 3) {
      EXPECT_TRUE(next == l.end());
    } else {
      EXPECT_EQ(row.index + 1, *next);
    }
  }
  list<int> one;
  one.push_back(7);
  EXPECT_TRUE(one.erase(one.begin()) == one.end());
  EXPECT_TRUE(Holds(one, {}));
  EXPECT_TRUE(one.erase(one.end()) == one.end());  // end() is ignored
}

TEST(QdstlList, RemoveClearCopySwap) {
  list<int> l;
  // The value 1 sits at the head, in the middle and at the tail, so remove has to relink all three
  // places.
  for (int v : {1, 2, 1, 3, 1}) l.push_back(v);
  EXPECT_EQ(3u, l.remove(1));
  EXPECT_TRUE(Holds(l, {2, 3}));

  list<int> copy(l);
  copy.push_back(4);
  EXPECT_TRUE(Holds(l, {2, 3}));
  EXPECT_TRUE(Holds(copy, {2, 3, 4}));
  l = copy;
  EXPECT_TRUE(Holds(l, {2, 3, 4}));

  list<int> other;
  other.push_back(9);
  other.swap(l);
  EXPECT_TRUE(Holds(other, {2, 3, 4}));
  EXPECT_TRUE(Holds(l, {9}));

  other.clear();
  EXPECT_TRUE(Holds(other, {}));
  other.push_back(5);  // usable after clear
  EXPECT_TRUE(Holds(other, {5}));
}

TEST(QdstlList, OwnsItsElements) {
  // Heap-owning elements: the sanitizers see any double free or leak.
  list<halvik::av::qd::strutf8> hosts;
  hosts.push_back("first.example.invalid, a text long enough for the heap");
  hosts.push_back("second.example.invalid");
  hosts.push_front("zeroth.example.invalid");
  list<halvik::av::qd::strutf8> copy(hosts);
  // Emptying the source first shows that the copy has its own strings.
  hosts.clear();
  ASSERT_EQ(3u, copy.size());
  std::vector<std::string> seen;
  for (const halvik::av::qd::strutf8& h : copy) seen.push_back(h.c_str());
  EXPECT_EQ((std::vector<std::string>{"zeroth.example.invalid",
                                      "first.example.invalid, a text long enough for the heap",
                                      "second.example.invalid"}),
            seen);
}

TEST(QdstlList, AllocationFailure) {
  if (!qdtest::ScopedFailingAlloc::Available())
    GTEST_SKIP() << "operator new cannot be replaced here";
  list<int> l;
  l.push_back(1);
  {
    // With no allocation allowed, each insertion must report failure: push calls give -1 and
    // insert gives end().
    qdtest::ScopedFailingAlloc fail;
    EXPECT_EQ(-1, l.push_back(2));
    EXPECT_EQ(-1, l.push_front(0));
    EXPECT_TRUE(l.insert(l.begin(), 0) == l.end());
    list<int> copy;
    copy.push_back(5);  // refused too
    EXPECT_TRUE(copy.empty());
  }
  EXPECT_TRUE(Holds(l, {1}));
  {
    list<int> src;
    for (int i = 0; i < 5; ++i) src.push_back(i);
    list<int> dst;
    dst.push_back(42);
    // Created after both lists are filled, or their own insertions would use up the two
    // allocations. Five elements need more than two, so assign fails partway.
    qdtest::ScopedFailingAlloc fail(2);
    EXPECT_EQ(-1, dst.assign(src));
    // The old content must survive a failed assign. Holds can still build its vectors here,
    // because only nothrow allocations are refused.
    EXPECT_TRUE(Holds(dst, {42}));
  }
}

}  // namespace
