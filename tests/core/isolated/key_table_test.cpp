#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>

#include "quendal/clock.h"
#include "quendal/thread.h"

namespace {

TEST(ThreadKeyTableTest, HoldsExactly1024CallerKeysAndTheReservedOnesStillWork) {
  // This process has used no caller key yet.
  int value = 0;
  for (unsigned int i = 0; i < QDTHREAD_MAX_KEYS; ++i) {
    // Spread out and out of order, so inserts land all over the table.
    unsigned int key = (i * 7919u) % 100000u;
    ASSERT_EQ(0, qdthread_setspecific(key, &value)) << "key " << key;
  }
  errno = 0;
  EXPECT_EQ(12, qdthread_setspecific(100001u, &value));
  EXPECT_EQ(12, errno);
  EXPECT_EQ(nullptr, qdthread_getspecific(100001u));

  // Known keys keep their slots and stay settable.
  int other = 0;
  for (unsigned int i = 0; i < QDTHREAD_MAX_KEYS; ++i) {
    unsigned int key = (i * 7919u) % 100000u;
    ASSERT_EQ(&value, qdthread_getspecific(key)) << "key " << key;
  }
  EXPECT_EQ(0, qdthread_setspecific(7919u, &other));
  EXPECT_EQ(&other, qdthread_getspecific(7919u));
  EXPECT_EQ(&value, qdthread_getspecific(2u * 7919u));

  // A full table never keeps threads from being named or run.
  EXPECT_EQ(0, qdthread_setname("main"));
  EXPECT_STREQ("main", qdthread_getname());
  struct Seen {
    std::atomic<int> signaled{-1};
    std::atomic<void*> record{nullptr};
  } seen;
  qdthread_t t = qdthread_create(
      [](void* arg) -> void* {
        Seen* s = static_cast<Seen*>(arg);
        s->record.store(qdthread_getspecific(QDTHREAD_KEY_RECORD));
        s->signaled.store(qdthread_signaled());
        return nullptr;
      },
      &seen, ethread_priority_normal);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, qdthread_waitfor(t));
  EXPECT_EQ(t, seen.record.load());
  EXPECT_EQ(0, seen.signaled.load());
  EXPECT_EQ(0, qdthread_terminate(t, -1));
}

}  // namespace
