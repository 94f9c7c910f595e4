// What pending requests cost a channel's IO task: it sleeps while they wait
// for their next time, and each costs a bounded amount of memory beside its
// packet.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/fevent_internal.h"
#include "quendal/log.h"
#include "quendal/task_io.h"
#include "support/channel_peers.h"
#include "support/heap_bytes.h"
#include "tests/channel/channel_rig.h"

using namespace halvik::av;
using qdtest::ChannelRig;
using qdtest::HeapBytes;
using qdtest::Transport;
using std::chrono::milliseconds;

namespace {

// Sets the log level for a scope (the UDP channel logs lines per request,
// which the test's log capture would keep).
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level) { syslog_setlevel(level); }
  ~ScopedLogLevel() { syslog_setlevel(4); }
};

// The rounds of the IO task's loop so far.
uint64_t Rounds(ChannelRig& rig) {
  uint64_t n = 0;
  rig.Run([&] { n = qdfe_rounds(CQDTaskIO::GetFevent()); });
  return n;
}

TEST(ChannelCostConcurrent, WaitingRequestsLetTheTaskSleep) {
  // A thousand requests sent to a silent peer wait ten seconds for their
  // next try, or, with a time-out of 0, are due again at once and go again
  // at each tick. Meanwhile the loop runs for the timer's ticks, the calls
  // the test posts and the task's own idle wake-ups (every 50 ms, some 30 in
  // the time watched), not without pause (hundreds of thousands).
  ScopedLogLevel quiet(3);
  qdtest::FramedPeer framed(qdtest::AnswerNone());
  qdtest::UdpPeer datagrams(qdtest::AnswerNone());
  struct Row {
    const char* name;
    Transport transport;
    unsigned short port;
    const qdtest::ArrivalLog& arrivals;
    unsigned int tries;
    unsigned int timeout_ms;
  } rows[] = {
      {"tcp", Transport::kTcp, framed.port(), framed.arrivals(), 5, 10000},
      {"tcp, time-out 0", Transport::kTcp, framed.port(), framed.arrivals(), 1000, 0},
      {"udp", Transport::kUdp, datagrams.port(), datagrams.arrivals(), 5, 10000},
  };
  const unsigned int kCount = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRig rig(row.transport);
    rig.Connect(row.port);
    ASSERT_TRUE(rig.sink->connected.WaitFor(1));
    size_t before = row.arrivals.Count();
    ASSERT_TRUE(rig.Run([&] {
      for (unsigned int id = 1; id <= kCount; ++id) {
        ASSERT_EQ(id, rig.SendOnTask(id, row.tries, row.timeout_ms, 1));
      }
    }));
    ASSERT_TRUE(row.arrivals.WaitFor(before + kCount));
    size_t sent = row.arrivals.Count();
    uint64_t start = Rounds(rig);
    // Nothing to wait for: the task is watched while nothing happens.
    std::this_thread::sleep_for(milliseconds(1500));
    uint64_t end = Rounds(rig);
    EXPECT_LT(end - start, 100u) << "the loop ran " << (end - start) << " rounds in 1.5 s";
    size_t again = row.arrivals.Count() - sent;
    if (row.timeout_ms >= 2000)
      EXPECT_EQ(0u, again) << "nothing was sent again";
    else
      EXPECT_LE(again, 2 * kCount) << "sent again once a tick";
    EXPECT_TRUE(rig.sink->TimeOuts().empty());
  }
}

TEST(ChannelCostConcurrent, PendingRequestsCostAtMost64BytesEachBesideTheirPackets) {
  // A hundred thousand requests queued on channels that have no socket yet
  // (so that nothing is sent); the heap grows by their records and index
  // alone, and shrinks back once they have left.
  ScopedLogLevel quiet(2);
  const unsigned int kCount = 100 * 1000;
  const size_t kPerRequest = 64;
  struct Row {
    const char* name;
    Transport transport;
  } rows[] = {{"tcp", Transport::kTcp}, {"udp", Transport::kUdp}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRig rig(row.transport);
    ASSERT_TRUE(rig.Run([&] {
      std::vector<unsigned char*> packets(kCount);
      size_t empty = HeapBytes();
      for (unsigned char*& p : packets) p = qdtest::NewRequest(1);
      size_t before = HeapBytes();
      unsigned int cookie = 0;
      for (unsigned int i = 0; i < kCount; ++i)
        ASSERT_EQ(1, rig.channel->SendData(packets[i], 16, cookie, 5, 10000, 0, nullptr)) << i;
      size_t after = HeapBytes();
      EXPECT_LE(after - before, kPerRequest * kCount)
          << (after - before) / static_cast<double>(kCount) << " bytes a request";
      for (unsigned int c = 1; c <= kCount; ++c) ASSERT_EQ(1, rig.channel->CancelSend(c)) << c;
      size_t left = HeapBytes();
      EXPECT_LT(left, empty + 64 * 1024) << "kept " << (left - empty) << " bytes once empty";
    }));
  }
}

}  // namespace
