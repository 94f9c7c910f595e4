// The readiness loop's internal steps that the IO task uses (reached
// through the library's objects).
#include "net/fevent_internal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "support/fevent_recorder.h"
#include "support/net_peers.h"

namespace {

class FeventInternal : public qdtest::FeventLoopTest {};

TEST_F(FeventInternal, KnownWritableEventsGoWithoutAPollButNeverTwiceInARow) {
  // A send that took everything lets the loop dispatch the write interest
  // asked for with it at once, without a poll; the next time the kernel is
  // asked first, so that a reader waiting meanwhile is served in the same
  // poll as the writer.
  qdtest::SocketPair writer, reader;
  ASSERT_EQ(0, Add(writer.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  ASSERT_EQ(0, Add(reader.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  EXPECT_EQ(-1, qdfe_dispatch_known(loop_)) << "nothing is known without the kernel";
  EXPECT_EQ(0, qdfe_loop_timeout(loop_, 0));
  auto ask_write = [&] {
    ASSERT_EQ(0, qdfe_set(loop_, writer.a, QDSOCKET_EVENT_WRITE));
    qdfe_note_writable(loop_, writer.a, 1);
  };
  ask_write();
  EXPECT_EQ(1, qdfe_dispatch_known(loop_));
  ASSERT_EQ(1u, rec_.events.size());
  EXPECT_EQ(QDSOCKET_EVENT_WRITE, rec_.BitsOf(writer.a));
  ASSERT_TRUE(qdtest::SendAll(reader.b, "x", 1));
  pollfd p{reader.a, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  ask_write();
  rec_.events.clear();
  EXPECT_EQ(-1, qdfe_dispatch_known(loop_)) << "twice in a row";
  EXPECT_TRUE(rec_.events.empty());
  EXPECT_EQ(2, qdfe_loop_timeout(loop_, 0));
  EXPECT_EQ(QDSOCKET_EVENT_WRITE, rec_.BitsOf(writer.a));
  EXPECT_EQ(QDSOCKET_EVENT_READ, rec_.BitsOf(reader.a));
  qdfe_clearup(loop_);
}

}  // namespace
