// The UDP channel on an IO task against loopback UDP peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quendal/bi_udp_channel.h"
#include "quendal/log.h"
#include "support/channel_peers.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "tests/channel/channel_rig.h"

using namespace halvik::av;
using qdtest::ChannelRig;
using qdtest::Seconds;
using qdtest::Transport;
using qdtest::UdpPeer;
using std::chrono::milliseconds;

namespace {

size_t CopiesOf(const qdtest::ArrivalLog& log, unsigned int id) {
  return qdtest::ArrivalsOf(log, id).size();
}

// Connects (binding happens during the call) and checks OnConnect(1).
void ConnectAndCheck(ChannelRig& rig, unsigned short port) {
  rig.Connect(port);
  ASSERT_EQ(std::vector<unsigned char>{1}, rig.sink->Connects()) << "told during Connect";
}

// The local port of the channel's socket.
unsigned short ChannelPort(ChannelRig& rig) {
  unsigned short port = 0;
  rig.Run([&] { port = qdtest::LocalPort(rig.channel->NativeSocket()); });
  return port;
}

// Socket recreations logged so far (each logs one line, suc or fail).
size_t Recreations() {
  return qdtest::LogCount(",rebind udp port[");
}

// Makes the channel's handle refer to /dev/null: its next send fails with
// ENOTSOCK, as after the socket broke. Call on the IO task.
void BreakSocket(CBIIChannel* channel) {
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ASSERT_GE(dup2(devnull, channel->NativeSocket()), 0);
  close(devnull);
}

TEST(UdpChannelConcurrent, RequestQueuedBeforeTheBindGoesOutAtOnBind) {
  UdpPeer echo;
  ChannelRig rig(Transport::kUdp);
  ASSERT_TRUE(rig.Run([&] { EXPECT_EQ(-1, rig.channel->NativeSocket()); }));
  // One try only: a check before the bind would spend it without a socket.
  ASSERT_EQ(1u, rig.Send(1, 1, 5000, 1));
  ConnectAndCheck(rig, echo.port());
  ASSERT_TRUE(echo.arrivals().WaitFor(1));
  ASSERT_TRUE(rig.sink->received.WaitFor(1));
  EXPECT_EQ(1u, qdtest::RequestId(rig.sink->Recvs()[0]));
  ASSERT_TRUE(rig.Run([&] { EXPECT_NE(-1, rig.channel->NativeSocket()); }));
}

TEST(UdpChannelConcurrent, RepliesInOrderAndForeignDatagramsAreDropped) {
  UdpPeer echo;
  ChannelRig rig(Transport::kUdp);
  ConnectAndCheck(rig, echo.port());
  unsigned short channel_port = ChannelPort(rig);
  // Datagrams that look like replies, from the peer's address on another
  // port and from the peer's port on another address. They arrive before
  // the echoes below, so they would come first if they were let through.
  struct Row {
    const char* name;
    const char* address;
    unsigned short port;
  } rows[] = {
      {"other port", "127.0.0.1", 0},
      {"other address", "127.0.0.2", echo.port()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = qdtest::BoundSocket(SOCK_DGRAM, row.address, row.port);
    unsigned char* fake = qdtest::NewRequest(999);
    sockaddr_in to = qdtest::LoopbackAddress(channel_port);
    EXPECT_EQ(16, sendto(fd, fake, 16, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    free(fake);
    close(fd);
  }
  std::vector<unsigned char> cancels;  // IO task only
  rig.sink->on_recv = [&](const std::string& p) {
    cancels.push_back(rig.channel->CancelSend(qdtest::RequestId(p)));
  };
  const unsigned int kCount = 20;
  ASSERT_TRUE(rig.Run([&] {
    for (unsigned int id = 1; id <= kCount; ++id) EXPECT_EQ(id, rig.SendOnTask(id, 3, 5000, 1));
  }));
  ASSERT_TRUE(rig.sink->received.WaitFor(kCount));
  std::vector<std::string> got = rig.sink->Recvs();
  ASSERT_EQ(kCount, got.size());
  for (unsigned int i = 0; i < kCount; ++i) EXPECT_EQ(i + 1, qdtest::RequestId(got[i]));
  ASSERT_TRUE(rig.Run([&] { EXPECT_EQ(std::vector<unsigned char>(kCount, 1), cancels); }));
}

TEST(UdpChannelConcurrent, ResendsAtTheChecksAndReportsTheTimeOut) {
  UdpPeer silent(qdtest::AnswerNone());
  ChannelRig rig(Transport::kUdp);
  ConnectAndCheck(rig, silent.port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.Run([&] {
    EXPECT_EQ(1u, rig.SendOnTask(1, 2, 1000, 1));
    EXPECT_EQ(2u, rig.SendOnTask(2, 2, 1000, 0));      // notify clear: no report
    EXPECT_EQ(3u, rig.SendOnTask(3, 2, 60000, 1, 7));  // under 8 bytes: command words 0
  }));
  ASSERT_TRUE(rig.sink->timed_out.WaitFor(1, milliseconds(5000)));
  EXPECT_LT(Seconds(rig.sink->TimeOuts()[0].at - start), 3.5);
  EXPECT_EQ((std::vector<std::pair<unsigned int, int>>{{1, 0}}), rig.sink->TimeOutCookies());
  EXPECT_EQ(0, rig.Cancel(2)) << "left with request 1, unreported";
  EXPECT_EQ(1, rig.Cancel(3));
  EXPECT_EQ(2u, CopiesOf(silent.arrivals(), 1));
  EXPECT_EQ(2u, CopiesOf(silent.arrivals(), 2));
  EXPECT_EQ(1u, CopiesOf(silent.arrivals(), 3));
  EXPECT_EQ(1u, rig.sink->TimeOutCookies().size());
}

TEST(UdpChannelConcurrent, RecreatedSocketResendsAtOnceWithTheTriesLeft) {
  qdtest::ResetLog();
  UdpPeer silent(qdtest::AnswerNone());
  ChannelRig rig(Transport::kUdp);
  ConnectAndCheck(rig, silent.port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.Run([&] {
    BreakSocket(rig.channel);
    EXPECT_EQ(1u, rig.SendOnTask(1, 3, 1000, 1));
  }));
  EXPECT_EQ((std::vector<unsigned char>{1, 1}), rig.sink->Connects()) << "told of the new socket";
  EXPECT_TRUE(qdtest::LogContains("Send Fail 88", "udpchannel"));  // ENOTSOCK
  EXPECT_EQ(1u, Recreations());
  // Three copies at once (the tries it had), then the tries left fall to 2:
  // two more sends at the following checks, then the time-out.
  ASSERT_TRUE(silent.arrivals().WaitFor(3));
  EXPECT_LT(Seconds(silent.arrivals().All()[2].at - start), 0.9);
  ASSERT_TRUE(rig.sink->timed_out.WaitFor(1, milliseconds(6000)));
  EXPECT_EQ(5u, CopiesOf(silent.arrivals(), 1));
}

TEST(UdpChannelConcurrent, TwoFailuresWithinASecondRecreateOnce) {
  qdtest::ResetLog();
  UdpPeer silent(qdtest::AnswerNone());
  ChannelRig rig(Transport::kUdp);
  ConnectAndCheck(rig, silent.port());
  ASSERT_TRUE(rig.Run([&] {
    BreakSocket(rig.channel);
    EXPECT_EQ(1u, rig.SendOnTask(1, 2, 60000, 1));
    BreakSocket(rig.channel);  // the new socket breaks too
    EXPECT_EQ(2u, rig.SendOnTask(2, 2, 60000, 1));
  }));
  EXPECT_EQ(2u, qdtest::LogCount("to rebind udp port[")) << "both failures seen";
  EXPECT_EQ(1u, Recreations());
  EXPECT_EQ((std::vector<unsigned char>{1, 1}), rig.sink->Connects());
  ASSERT_TRUE(silent.arrivals().WaitFor(2));
  EXPECT_EQ(2u, CopiesOf(silent.arrivals(), 1));
  EXPECT_EQ(0u, CopiesOf(silent.arrivals(), 2));
}

TEST(UdpChannelConcurrent, FailedRecreationReportsConnectZero) {
  qdtest::ResetLog();
  UdpPeer echo;
  ChannelRig rig(Transport::kUdp);
  ConnectAndCheck(rig, echo.port());
  ASSERT_TRUE(rig.Run([&] {
    BreakSocket(rig.channel);
    // No new handle can be made while the recreation runs: the limit on
    // handles is lowered to the lowest free one (the broken handle, freed
    // by the recreation, included).
    int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    int limit = std::min(lowest, rig.channel->NativeSocket());
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    EXPECT_EQ(1u, rig.SendOnTask(1, 2, 60000, 1));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  }));
  EXPECT_EQ((std::vector<unsigned char>{1, 0}), rig.sink->Connects()) << "the failure is told";
  EXPECT_EQ(1u, Recreations());
  EXPECT_TRUE(qdtest::LogContains("fail,error[24]", "udpchannel"));  // EMFILE
  // A new Connect starts over, and its bind is told.
  rig.Connect(echo.port());
  EXPECT_EQ((std::vector<unsigned char>{1, 0, 1}), rig.sink->Connects());
  ASSERT_TRUE(rig.Run([&] { EXPECT_EQ(2u, rig.SendOnTask(2, 1, 5000, 1)); }));
  ASSERT_TRUE(rig.sink->received.WaitFor(1));
  EXPECT_EQ(2u, qdtest::RequestId(rig.sink->Recvs()[0]));
}

// Sets the log level for a scope (the checks log a debug line per request).
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level) { syslog_setlevel(level); }
  ~ScopedLogLevel() { syslog_setlevel(4); }
};

TEST(UdpChannelConcurrent, EveryRequestUnderLossIsAnsweredOrReported) {
  ScopedLogLevel quiet(3);
  UdpPeer echo;
  qdtest::UdpLossyRelay relay(echo.port(), 0.2, 20240601);
  ChannelRig rig(Transport::kUdp);
  std::set<unsigned int> answered;  // IO task only
  qdtest::EventCounter settled;
  rig.sink->on_recv = [&](const std::string& p) {
    unsigned int id = qdtest::RequestId(p);
    if (rig.channel->CancelSend(id)) {
      answered.insert(id);
      settled.Notify();
    }
  };
  rig.sink->on_timeout = [&](unsigned int, int) { settled.Notify(); };
  ConnectAndCheck(rig, relay.port());
  // Room for the bursts of replies: the loss is the relay's alone.
  ASSERT_TRUE(rig.Run([&] { qdtest::RaiseRecvBuffer(rig.channel->NativeSocket(), 4 << 20); }));
  const unsigned int kCount = 1000;
  ASSERT_TRUE(rig.Run([&] {
    for (unsigned int id = 1; id <= kCount; ++id) EXPECT_EQ(id, rig.SendOnTask(id, 5, 1000, 1));
  }));
  ASSERT_TRUE(settled.WaitFor(kCount, milliseconds(20000)))
      << settled.count() << " of " << kCount << " settled";
  std::set<unsigned int> reported;
  for (const auto& t : rig.sink->TimeOutCookies()) {
    EXPECT_EQ(0, t.second);
    EXPECT_TRUE(reported.insert(t.first).second) << "reported twice: " << t.first;
  }
  ASSERT_TRUE(rig.Run([&] {
    for (unsigned int id : reported) EXPECT_EQ(0u, answered.count(id)) << id;
    EXPECT_EQ(kCount, answered.size() + reported.size());
    EXPECT_GT(answered.size(), kCount / 2);
    for (unsigned int id = 1; id <= kCount; ++id) EXPECT_EQ(0, rig.channel->CancelSend(id)) << id;
  }));
  EXPECT_GT(relay.dropped(), 0) << "the loss was real";
}

}  // namespace
