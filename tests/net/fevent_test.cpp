// The readiness loop's rules, driven on the test thread with real sockets.
#include "quendal/fevent.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "support/fevent_recorder.h"
#include "support/log_capture.h"
#include "support/net_peers.h"

namespace {

using Recorder = qdtest::FeventRecorder;

class Fevent : public qdtest::FeventLoopTest {};

TEST_F(Fevent, RegistrationRules) {
  qdtest::ResetLog();
  EXPECT_EQ(0, qdfe_loop(loop_)) << "empty loop";
  EXPECT_EQ(22, Add(3, 0, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(qdtest::LogContains("add illegal argument!", "fevent"));
  EXPECT_EQ(22, qdfe_addonce(loop_, 3, 0, &Recorder::Proc, &rec_, 10, nullptr));
  EXPECT_TRUE(qdtest::LogContains("addonce illegal argument!", "fevent"));

  // Handles need not be open to be registered, and the table has no fixed
  // room: far more than a descriptor set's 64, and handles beyond any
  // descriptor limit, are taken.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, Add(1000 - i * 3, QDSOCKET_EVENT_READ, 0)) << i;
  EXPECT_EQ(64, qdfe_fdsize(loop_));
  for (int fd : {5000, 2000000, 0x7FFFFFFF}) EXPECT_EQ(0, Add(fd, QDSOCKET_EVENT_READ, 0)) << fd;
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(0, Add(6000 + i, QDSOCKET_EVENT_READ, 0)) << i;
  EXPECT_EQ(64 + 3 + 3000, qdfe_fdsize(loop_));
  EXPECT_FALSE(qdtest::LogContains("out of memory!", "fevent"));
  EXPECT_EQ(17, Add(1000, QDSOCKET_EVENT_READ, 0));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_TRUE(qdtest::LogContains("file aready existed!", "fevent"));
  EXPECT_EQ(1, qdfe_is_added(loop_, 1000 - 63 * 3));
  EXPECT_EQ(1, qdfe_is_added(loop_, 0x7FFFFFFF));
  EXPECT_EQ(0, qdfe_is_added(loop_, 999));
  EXPECT_EQ(17, Add(2000000, QDSOCKET_EVENT_READ, 0));

  EXPECT_EQ(9, qdfe_set(loop_, 999, QDSOCKET_EVENT_WRITE));
  EXPECT_TRUE(qdtest::LogContains("file not found!", "fevent"));
  qdtest::ResetLog();
  EXPECT_EQ(9, qdfe_unset(loop_, 999, QDSOCKET_EVENT_WRITE));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(0u, qdtest::CapturedLines().size()) << "unset of an unknown handle logs nothing";

  // Unsetting the last bit releases at once; other bits keep the entry.
  EXPECT_EQ(0, qdfe_set(loop_, 1000, QDSOCKET_EVENT_WRITE));
  EXPECT_EQ(0, qdfe_unset(loop_, 1000, QDSOCKET_EVENT_READ));
  EXPECT_EQ(0, rec_.released[1000]);
  EXPECT_EQ(0, qdfe_unset(loop_, 1000, QDSOCKET_EVENT_WRITE));
  EXPECT_EQ(1, rec_.released[1000]);
  EXPECT_EQ(0, qdfe_is_added(loop_, 1000));

  qdfe_clearup(loop_);
  EXPECT_EQ(0, qdfe_fdsize(loop_));
  EXPECT_EQ(1u, rec_.released.size()) << "clearup calls no release callback";
}

TEST_F(Fevent, OneShotTimeoutReportedOnceAndReleased) {
  qdtest::SocketPair pair;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, qdfe_addonce(loop_, pair.a, QDSOCKET_EVENT_READ, &Recorder::Proc, &rec_, 200,
                            &Recorder::Release));
  for (int i = 0; i < 2000 && rec_.events.empty(); ++i) qdfe_loop(loop_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(1u, rec_.events.size());
  EXPECT_EQ(QDSOCKET_EVENT_TIMEOUT, rec_.events[0].bits);
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(1, rec_.released[pair.a]);
  EXPECT_EQ(0, qdfe_fdsize(loop_));
  EXPECT_EQ(0, qdfe_loop(loop_));
  EXPECT_EQ(1u, rec_.events.size());
}

TEST_F(Fevent, PersistentReadFiresUntilDrainedWriteOnce) {
  qdtest::SocketPair pair;
  ASSERT_TRUE(qdtest::SendAll(pair.b, "x", 1));
  // The byte is in before the registration, so the first poll sees it.
  struct pollfd in = {pair.a, POLLIN, 0};
  ASSERT_EQ(1, poll(&in, 1, 5000));
  ASSERT_EQ(0, Add(pair.a, QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, QDSOCKET_EVENT_READ));
  for (int i = 0; i < 1000 && rec_.events.empty(); ++i) qdfe_loop(loop_);
  ASSERT_FALSE(rec_.events.empty());
  for (int i = 0; i < 1000 && !(rec_.events.back().bits & QDSOCKET_EVENT_READ); ++i)
    qdfe_loop(loop_);
  ASSERT_TRUE(rec_.events.back().bits & QDSOCKET_EVENT_READ);
  int writes = 0;
  for (auto& e : rec_.events) writes += (e.bits & QDSOCKET_EVENT_WRITE) ? 1 : 0;
  size_t before = rec_.events.size();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, qdfe_loop(loop_)) << "poll " << i;
  for (size_t i = before; i < rec_.events.size(); ++i)
    EXPECT_EQ(QDSOCKET_EVENT_READ, rec_.events[i].bits) << "write is one-shot";
  EXPECT_EQ(1, writes);
  char c;
  ASSERT_EQ(1, recv(pair.a, &c, 1, 0));
  EXPECT_EQ(0, qdfe_loop(loop_));
  EXPECT_EQ(1, qdfe_is_added(loop_, pair.a));
  EXPECT_EQ(0, rec_.released[pair.a]);
}

TEST_F(Fevent, CallbackChangesLaterHandles) {
  // Three readable handles, dispatched in ascending order; the first one's
  // callback swaps the second's interest to write-only (reported with 0 bits)
  // and removes the third (skipped, released at once).
  qdtest::SocketPair p1, p2, p3;
  std::vector<int> fds = {p1.a, p2.a, p3.a};
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) ASSERT_EQ(0, Add(fd, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  for (int b : {p1.b, p2.b, p3.b}) ASSERT_TRUE(qdtest::SendAll(b, "x", 1));
  // Wait until all three are readable.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
  }
  rec_.on_event = [&](qdfe_eventloop_t* loop, int fd, int) {
    if (fd != fds[0]) return;
    qdfe_set(loop, fds[1], QDSOCKET_EVENT_WRITE);
    qdfe_unset(loop, fds[1], QDSOCKET_EVENT_READ);
    qdfe_unset(loop, fds[2], QDSOCKET_EVENT_READ);
  };
  EXPECT_EQ(3, qdfe_loop(loop_));
  ASSERT_EQ(2u, rec_.events.size());
  EXPECT_EQ(QDSOCKET_EVENT_READ, rec_.BitsOf(fds[0]));
  EXPECT_EQ(0, rec_.BitsOf(fds[1]));
  EXPECT_EQ(-1, rec_.BitsOf(fds[2]));
  EXPECT_EQ(1, rec_.released[fds[2]]);
  EXPECT_EQ(1, qdfe_is_added(loop_, fds[1]));
}

TEST_F(Fevent, ReusedHandleInSameDispatchIsNotConfused) {
  // The first callback closes the second handle and registers a new socket
  // that got the same number: the stale event must not reach the newcomer.
  qdtest::SocketPair p1, p2;
  int lo = std::min(p1.a, p2.a), hi = std::max(p1.a, p2.a);
  int hi_peer = hi == p1.a ? p1.b : p2.b;
  ASSERT_EQ(0, Add(lo, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  ASSERT_EQ(0, Add(hi, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  ASSERT_TRUE(qdtest::SendAll(p1.b, "x", 1));
  ASSERT_TRUE(qdtest::SendAll(p2.b, "x", 1));
  (void)hi_peer;
  for (int fd : {lo, hi}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
  }
  Recorder newcomer;
  int reused = -1;
  rec_.on_event = [&](qdfe_eventloop_t* loop, int fd, int) {
    if (fd != lo) return;
    qdfe_unset(loop, hi, QDSOCKET_EVENT_READ);
    close(hi);
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    reused = dup2(fresh, hi);
    close(fresh);
    qdfe_add(loop, reused, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ, &Recorder::Proc, &newcomer,
             &Recorder::Release);
  };
  qdfe_loop(loop_);
  ASSERT_EQ(hi, reused);
  EXPECT_TRUE(newcomer.events.empty());
  EXPECT_EQ(-1, rec_.BitsOf(hi));
  if (p1.a == hi)
    p1.a = reused;
  else
    p2.a = reused;
}

TEST_F(Fevent, ClosedHandleReportsExceptAndIsDropped) {
  qdtest::SocketPair pair;
  int fd = pair.ReleaseA();
  ASSERT_EQ(0, Add(fd, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  close(fd);
  EXPECT_EQ(1, qdfe_loop(loop_));
  ASSERT_EQ(1u, rec_.events.size());
  EXPECT_EQ(QDSOCKET_EVENT_EXCEPT, rec_.events[0].bits);
  EXPECT_EQ(0, qdfe_is_added(loop_, fd));
  EXPECT_EQ(1, rec_.released[fd]);
}

}  // namespace

namespace {

TEST_F(Fevent, HandlesOutsideTheKernelSetKeepPollRules) {
  // What poll(2) would say of each: a handle that is not open, or that was
  // closed while registered, is bad (exception bit, then dropped); a
  // regular file is always ready.
  char path[] = "/tmp/qdfe_fileXXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  qdtest::SocketPair pair;
  int closed_later = pair.ReleaseA();
  int never_open = 19999;
  ASSERT_EQ(-1, fcntl(never_open, F_GETFD));
  struct Row {
    const char* name;
    int fd;
    int mask;
    int want;
    bool stays;
  } rows[] = {
      {"not open", never_open, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_EXCEPT, false},
      {"closed while registered", closed_later, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_EXCEPT, false},
      {"regular file", file, QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE,
       QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, true},
  };
  for (const Row& row : rows) ASSERT_EQ(0, Add(row.fd, row.mask, row.mask)) << row.name;
  close(closed_later);
  EXPECT_EQ(3, qdfe_loop(loop_));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, rec_.BitsOf(row.fd));
    EXPECT_EQ(row.stays ? 1 : 0, qdfe_is_added(loop_, row.fd));
    EXPECT_EQ(row.stays ? 0 : 1, rec_.released[row.fd]);
  }
  rec_.events.clear();
  EXPECT_EQ(1, qdfe_loop(loop_)) << "the file is ready again";
  EXPECT_EQ(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, rec_.BitsOf(file));
  EXPECT_EQ(0, qdfe_unset(loop_, file, 255));
  close(file);
}

TEST_F(Fevent, ErrorsAndHangUpsReportTheExceptionBit) {
  struct Row {
    const char* name;
    int mask;
    bool reset;  // the peer resets; otherwise both directions are shut
  } rows[] = {
      {"reset, read interest", QDSOCKET_EVENT_READ, true},
      {"reset, write interest only", QDSOCKET_EVENT_WRITE, true},
      {"hang-up, read interest", QDSOCKET_EVENT_READ, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rec_.events.clear();
    qdtest::SocketPair pair;
    if (row.reset) {
      linger lg{1, 0};
      ASSERT_EQ(0, setsockopt(pair.b, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)));
      close(pair.ReleaseB());
    } else {
      ASSERT_EQ(0, shutdown(pair.a, SHUT_RDWR));
    }
    pollfd p{pair.a, 0, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000)) << "the error is in";
    // Write interest that is already used up must not hide the error.
    ASSERT_EQ(0, Add(pair.a, row.mask, 0));
    EXPECT_EQ(1, qdfe_loop(loop_));
    ASSERT_EQ(1u, rec_.events.size());
    EXPECT_TRUE(rec_.events[0].bits & QDSOCKET_EVENT_EXCEPT) << rec_.events[0].bits;
    EXPECT_EQ(0, qdfe_is_added(loop_, pair.a)) << "an error ends the registration";
  }
}

TEST_F(Fevent, AddsAndRemovalsInsideCallbacksTakeEffectAtOnce) {
  // The first handle's callback registers a third, readable handle (not
  // reported in this dispatch, which collected before it existed) and
  // replaces its own registration by a new one under the same number (the
  // old one is released once; the new one gets no event of this dispatch).
  qdtest::SocketPair p1, p2, p3;
  for (int b : {p1.b, p2.b, p3.b}) ASSERT_TRUE(qdtest::SendAll(b, "x", 1));
  for (int fd : {p1.a, p2.a, p3.a}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
  }
  ASSERT_EQ(0, Add(p1.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  ASSERT_EQ(0, Add(p2.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  Recorder renewed;
  bool done = false;
  rec_.on_event = [&](qdfe_eventloop_t* loop, int fd, int) {
    if (fd != p1.a || done) return;
    done = true;
    EXPECT_EQ(0, Add(p3.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
    EXPECT_EQ(0, qdfe_unset(loop, p1.a, QDSOCKET_EVENT_READ));
    EXPECT_EQ(1, rec_.released[p1.a]) << "released within the unset";
    EXPECT_EQ(0, qdfe_add(loop, p1.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ, &Recorder::Proc,
                          &renewed, &Recorder::Release));
  };
  EXPECT_EQ(2, qdfe_loop(loop_));
  EXPECT_EQ(QDSOCKET_EVENT_READ, rec_.BitsOf(p2.a)) << "a later handle is still dispatched";
  EXPECT_EQ(-1, rec_.BitsOf(p3.a));
  EXPECT_TRUE(renewed.events.empty());
  EXPECT_EQ(1, rec_.released[p1.a]);
  EXPECT_EQ(0, renewed.released[p1.a]);
  rec_.events.clear();
  EXPECT_EQ(3, qdfe_loop(loop_)) << "the next poll sees all three";
  EXPECT_EQ(QDSOCKET_EVENT_READ, rec_.BitsOf(p3.a));
  ASSERT_EQ(1u, renewed.events.size());
  EXPECT_EQ(p1.a, renewed.events[0].fd);
  qdfe_clearup(loop_);
}

TEST_F(Fevent, UsedUpInterestStopsWakingTheLoop) {
  // A writable socket whose one-shot write interest fired: the waits that
  // follow must sleep their full time-out (no stale kernel interest).
  qdtest::SocketPair pair;
  ASSERT_EQ(0, Add(pair.a, QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, QDSOCKET_EVENT_READ));
  EXPECT_EQ(1, qdfe_loop(loop_));
  ASSERT_EQ(1u, rec_.events.size());
  EXPECT_EQ(QDSOCKET_EVENT_WRITE, rec_.events[0].bits);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, qdfe_loop(loop_)) << i;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  // Set again, it fires again once.
  EXPECT_EQ(0, qdfe_set(loop_, pair.a, QDSOCKET_EVENT_WRITE));
  EXPECT_EQ(1, qdfe_loop(loop_));
  EXPECT_EQ(2u, rec_.events.size());
  EXPECT_EQ(0, qdfe_loop(loop_));
  qdfe_clearup(loop_);
}

TEST_F(Fevent, EachDeadlineFiresOnceInItsTime) {
  // One-shot registrations on silent sockets, the later ones registered
  // first; one socket becomes readable before its time-out.
  qdtest::SocketPair p[4];
  unsigned int timeouts[] = {90, 30, 60, 5000};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(0, qdfe_addonce(loop_, p[i].a, QDSOCKET_EVENT_READ, &Recorder::Proc, &rec_,
                              timeouts[i], &Recorder::Release));
  ASSERT_TRUE(qdtest::SendAll(p[3].b, "x", 1));
  std::map<int, std::chrono::steady_clock::duration> at;
  for (int i = 0; i < 5000 && rec_.events.size() < 4; ++i) {
    size_t before = rec_.events.size();
    qdfe_loop(loop_);
    for (size_t k = before; k < rec_.events.size(); ++k)
      at[rec_.events[k].fd] = std::chrono::steady_clock::now() - start;
  }
  ASSERT_EQ(4u, rec_.events.size());
  EXPECT_EQ(QDSOCKET_EVENT_READ, rec_.BitsOf(p[3].a));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(timeouts[i]);
    EXPECT_EQ(QDSOCKET_EVENT_TIMEOUT, rec_.BitsOf(p[i].a));
    EXPECT_GE(at[p[i].a], std::chrono::milliseconds(timeouts[i]));
  }
  EXPECT_LT(at[p[1].a], at[p[2].a]);
  EXPECT_LT(at[p[2].a], at[p[0].a]);
  EXPECT_EQ(0, qdfe_fdsize(loop_));
}

TEST_F(Fevent, WriteInterestSetAgainAndAgainStarvesNothing) {
  // One socket asks for a writable event again in every callback, another
  // keeps its write interest persistently; a third has data to read. Every
  // poll reports both writers, and the reader is reported at least every
  // other poll.
  qdtest::SocketPair again, steady, reader;
  ASSERT_TRUE(qdtest::SendAll(reader.b, "x", 1));
  pollfd p{reader.a, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  // Write interest added after the registration, as sockets ask for it.
  ASSERT_EQ(0, Add(again.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  ASSERT_EQ(0, Add(steady.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE));
  ASSERT_EQ(0, Add(reader.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  ASSERT_EQ(0, qdfe_set(loop_, again.a, QDSOCKET_EVENT_WRITE));
  ASSERT_EQ(0, qdfe_set(loop_, steady.a, QDSOCKET_EVENT_WRITE));
  rec_.on_event = [&](qdfe_eventloop_t* loop, int fd, int) {
    if (fd == again.a) qdfe_set(loop, again.a, QDSOCKET_EVENT_WRITE);
  };
  std::map<int, int> reports;
  const int kPolls = 10;
  for (int i = 0; i < kPolls; ++i) {
    rec_.events.clear();
    qdfe_loop(loop_);
    for (const Recorder::Event& e : rec_.events) ++reports[e.fd];
    EXPECT_EQ(QDSOCKET_EVENT_WRITE, rec_.BitsOf(again.a)) << "poll " << i;
    EXPECT_EQ(QDSOCKET_EVENT_WRITE, rec_.BitsOf(steady.a)) << "poll " << i;
  }
  EXPECT_GE(reports[reader.a], kPolls / 2);
  qdfe_clearup(loop_);
}

TEST_F(Fevent, ReadableAndWritableComeInOneCallback) {
  // Data waits and write interest is asked for afterwards: one poll
  // reports both bits in one callback, as poll(2) would.
  qdtest::SocketPair pair;
  ASSERT_TRUE(qdtest::SendAll(pair.b, "x", 1));
  pollfd p{pair.a, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  ASSERT_EQ(0, Add(pair.a, QDSOCKET_EVENT_READ, QDSOCKET_EVENT_READ));
  ASSERT_EQ(0, qdfe_set(loop_, pair.a, QDSOCKET_EVENT_WRITE));
  EXPECT_EQ(1, qdfe_loop(loop_));
  ASSERT_EQ(1u, rec_.events.size());
  EXPECT_EQ(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, rec_.events[0].bits);
  qdfe_clearup(loop_);
}

}  // namespace
