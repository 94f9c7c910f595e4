// The TCP channel on an IO task against framed loopback peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quendal/bi_tcp_channel.h"
#include "support/channel_peers.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "tests/channel/channel_rig.h"

using namespace halvik::av;
using qdtest::ArrivalsOf;
using qdtest::ChannelRig;
using qdtest::FramedPeer;
using qdtest::Seconds;
using qdtest::Transport;
using std::chrono::milliseconds;

namespace {

// Connects the rig's channel to the port and waits for OnConnect(1).
void ConnectAndWait(ChannelRig& rig, unsigned short port) {
  // A failed ASSERT below leaves this helper, not the calling test, which runs on with the failure
  // recorded.
  rig.Connect(port);
  ASSERT_TRUE(rig.sink->connected.WaitFor(1));
  // Comparing the whole list also catches a second OnConnect or one that reported failure.
  ASSERT_EQ(std::vector<unsigned char>{1}, rig.sink->Connects());
}

TEST(TcpChannelPacketLength, DefaultReadsTheBigEndianTotal) {
  const unsigned char two[] = {0x00, 0x0A};
  const unsigned char three[] = {0x01, 0x02, 0x03};
  struct Row {
    const char* name;
    const unsigned char* head;
    unsigned int len;
    unsigned char ok;
    unsigned int total;
  } rows[] = {
      {"00 0A announces 10 bytes", two, 2, 1, 10},
      {"only the first two bytes count", three, 3, 1, 0x0102},
      {"a 1-byte head fails", two, 1, 0, 0},
      {"no head fails", nullptr, 2, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at a value no row expects, so a refusal that left the total unwritten would show as
    // 99.
    unsigned int total = 99;
    EXPECT_EQ(row.ok, CBITCPChannel::GetPacketLengthBE16(row.head, row.len, &total));
    EXPECT_EQ(row.total, total) << "the total is set to 0 before a refusal";
  }
  // The head is valid here, so the missing place for the total is the sole reason for the refusal.
  EXPECT_EQ(0, CBITCPChannel::GetPacketLengthBE16(two, 2, nullptr));
}

TEST(TcpChannelConcurrent, CookiesCountFromOneAndRefusalsTakeNone) {
  ChannelRig rig(Transport::kTcp);
  // The whole sequence is one job on the IO task and makes no connection, so the requests are
  // still queued when CancelSend looks for them.
  ASSERT_TRUE(rig.Run([&] {
    CBIIChannel* c = rig.channel;
    EXPECT_EQ(-1, c->NativeSocket()) << "no connection yet";
    unsigned int cookie = 0;
    // An accepted block passes to the channel, which is why the result of NewRequest is not kept
    // or freed here.
    EXPECT_EQ(1, c->SendData(qdtest::NewRequest(1), 16, cookie, 1, 1000, 0, nullptr));
    EXPECT_EQ(1u, cookie);
    EXPECT_EQ(1, c->SendData(qdtest::NewRequest(2), 16, cookie, 1, 1000, 0, nullptr));
    EXPECT_EQ(2u, cookie);
    // A refusal must leave the cookie argument as it was; 777 would be overwritten by a 0 or by
    // the next cookie.
    unsigned int untouched = 777;
    EXPECT_EQ(0, c->SendData(nullptr, 16, untouched, 1, 1000, 0, nullptr));
    unsigned char* block = qdtest::NewRequest(3);
    EXPECT_EQ(0, c->SendData(block, 0, untouched, 1, 1000, 0, nullptr));
    free(block);  // refused: still the caller's
    EXPECT_EQ(777u, untouched);
    EXPECT_EQ(1, c->SendData(qdtest::NewRequest(3), 16, cookie, 1, 1000, 0, nullptr));
    EXPECT_EQ(3u, cookie) << "refused requests take no cookie";

    // Takes a request from the middle of the queue, between cookies 1 and 3.
    EXPECT_EQ(1, c->CancelSend(2));
    EXPECT_EQ(0, c->CancelSend(2)) << "cancelled twice";
    EXPECT_EQ(0, c->CancelSend(99));
  }));
}

TEST(TcpChannelConcurrent, FailedConnectsReportZero) {
  qdtest::RefusingPort refusing;
  struct Row {
    const char* name;
    unsigned int ip;
    unsigned short port;
    // True when OnConnect(0) has to arrive during the Connect call. Such rows skip the wait below,
    // so a report that came later would fail the comparison.
    bool at_once;
  } rows[] = {
      {"address 0", 0, 80, true},
      {"port 0", htonl(INADDR_LOOPBACK), 0, true},
      {"refused", htonl(INADDR_LOOPBACK), refusing.port(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRig rig(Transport::kTcp);
    // Goes to the channel directly because ChannelRig::Connect fills in the loopback address, and
    // one row needs address 0.
    ASSERT_TRUE(rig.Run([&] { rig.channel->Connect(row.ip, row.port); }));
    if (!row.at_once) {
      ASSERT_TRUE(rig.sink->connected.WaitFor(1));
    }
    EXPECT_EQ(std::vector<unsigned char>{0}, rig.sink->Connects());
  }
}

TEST(TcpChannelConcurrent, RepliesReachTheSinkInOrderAndAreWithdrawn) {
  FramedPeer echo;
  ChannelRig rig(Transport::kTcp);
  std::vector<unsigned char> cancels;  // IO task only
  // The request id serves as the cookie. That holds because the ids are sent from 1 upwards on a
  // new channel and each Send is checked to return its own id.
  rig.sink->on_recv = [&](const std::string& p) {
    cancels.push_back(rig.channel->CancelSend(qdtest::RequestId(p)));
  };
  // The hook is set before this, as the sink reads it without a lock once the channel can call.
  ConnectAndWait(rig, echo.port());
  ASSERT_TRUE(rig.Run([&] { EXPECT_NE(-1, rig.channel->NativeSocket()); }));
  // The sizes differ from packet to packet (10, then 18 up to 116), so a stream split at the wrong
  // place could not yield the expected replies.
  const unsigned int kCount = 100;
  for (unsigned int id = 1; id <= kCount; ++id) {
    // The first is a 10-byte packet: its head 00 0A.
    ASSERT_EQ(id, rig.Send(id, 3, 5000, 1, id == 1 ? 10 : 16 + id));
  }
  // The sink notifies after its hook has run, so by the hundredth count all the CancelSend results
  // are in the list too.
  ASSERT_TRUE(rig.sink->received.WaitFor(kCount));
  std::vector<std::string> got = rig.sink->Recvs();
  ASSERT_EQ(kCount, got.size());
  for (unsigned int id = 1; id <= kCount; ++id) {
    unsigned int size = id == 1 ? 10 : 16 + id;
    unsigned char* expect = qdtest::NewRequest(id, size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(expect), size), got[id - 1]) << "reply " << id;
    free(expect);
  }
  // Reading the list on the IO task keeps it to one thread, so it needs no lock.
  ASSERT_TRUE(rig.Run([&] {
    EXPECT_EQ(std::vector<unsigned char>(kCount, 1), cancels);
    // The hook has already withdrawn this request.
    EXPECT_EQ(0, rig.channel->CancelSend(1));
  }));
  EXPECT_TRUE(rig.sink->TimeOuts().empty());
}

// Reads a 4-byte big-endian head whose total includes the head itself: 00 00 0B B8 gives 0x0BB8 =
// 3000. With fewer than 4 bytes it returns 0 and leaves the total alone.
unsigned char Len4(const unsigned char* d, unsigned int n, unsigned int* total) {
  if (n < 4) return 0;
  *total = (static_cast<unsigned int>(d[0]) << 24) | (static_cast<unsigned int>(d[1]) << 16) |
           (static_cast<unsigned int>(d[2]) << 8) | d[3];
  return 1;
}

TEST(TcpChannelConcurrent, PacketSettingsServeTheNextConnection) {
  qdtest::EchoPeer echo;  // echoes bytes, so any framing
  ChannelRig rig(Transport::kTcp);
  // The settings go in before Connect, since they take effect with the next connection.
  ASSERT_TRUE(rig.Run([&] {
    rig.tcp->SetHeadLength(4);
    rig.tcp->SetGetPacketLength(&Len4);
    rig.tcp->SetMaxPacketLength(64);  // the packet below grows the buffers
  }));
  ConnectAndWait(rig, echo.port());
  const unsigned int kSize = 3000;
  std::string packet(kSize, 'z');
  // The first two bytes are 0, so the default 2-byte framing would read a total of 0. The packet
  // can come back whole only if Len4 is the one in use.
  packet[0] = 0;
  packet[1] = 0;
  packet[2] = static_cast<char>(kSize >> 8);
  packet[3] = static_cast<char>(kSize & 0xFF);
  ASSERT_TRUE(rig.Run([&] {
    // SendData takes over a malloc'ed block, so the string's bytes are copied; the string stays
    // here for the comparison.
    unsigned char* p = static_cast<unsigned char*>(malloc(kSize));
    memcpy(p, packet.data(), kSize);
    unsigned int cookie = 0;
    EXPECT_EQ(1, rig.channel->SendData(p, kSize, cookie, 1, 5000, 0, nullptr));
  }));
  ASSERT_TRUE(rig.sink->received.WaitFor(1));
  EXPECT_EQ(packet, rig.sink->Recvs()[0]);
}

TEST(TcpChannelConcurrent, ResendsEveryTimeOutThenReportsTheTimeOut) {
  // Tries 3, time-out 2000 ms: sent at once, again when two seconds of the
  // clock have begun, and again two seconds later; the time-out is reported
  // when the last interval has passed.
  FramedPeer silent(qdtest::AnswerNone());
  ChannelRig rig(Transport::kTcp);
  ConnectAndWait(rig, silent.port());
  ASSERT_EQ(1u, rig.Send(1, 3, 2000, 1));
  // The waits are longer than the 5 to 6 seconds the whole exchange takes.
  ASSERT_TRUE(silent.arrivals().WaitFor(3, milliseconds(10000)));
  ASSERT_TRUE(rig.sink->timed_out.WaitFor(1, milliseconds(10000)));
  std::vector<std::chrono::steady_clock::time_point> at = ArrivalsOf(silent.arrivals(), 1);
  ASSERT_EQ(3u, at.size());
  // A request sent at 10.9 s counts from second 10 and is due at 12, a gap of 1.1 s; sent at 10.0
  // s it waits the full 2 s. Later sends happen near the start of a second, so their gaps stay
  // close to 2 s.
  double first_gap = Seconds(at[1] - at[0]);
  double second_gap = Seconds(at[2] - at[1]);
  double timeout = Seconds(rig.sink->TimeOuts()[0].at - at[0]);
  // Whole seconds: the first gap is 1 to 2 s, the next ones 2 s.
  EXPECT_GT(first_gap, 0.9);
  EXPECT_LT(first_gap, 3.0);
  EXPECT_GT(second_gap, 1.8);
  EXPECT_LT(second_gap, 3.0);
  // The three intervals add up to 5 to 6 seconds (1 to 2, then 2 and 2); the bounds leave room for
  // timers and scheduling.
  EXPECT_GT(timeout, 4.8);
  EXPECT_LT(timeout, 7.0);
  // A time-out that comes from spent tries carries reason 0.
  EXPECT_EQ((std::vector<std::pair<unsigned int, int>>{{1, 0}}), rig.sink->TimeOutCookies());
  EXPECT_EQ(0, rig.Cancel(1)) << "a timed-out request has left";
  EXPECT_EQ(3u, silent.arrivals().Count()) << "nothing after the last try";
}

TEST(TcpChannelConcurrent, ShortTimeOutsAndSilentRequestsLeaveQuietly) {
  FramedPeer silent(qdtest::AnswerNone());
  ChannelRig rig(Transport::kTcp);
  ConnectAndWait(rig, silent.port());
  // Taken before the requests are queued, so the elapsed times below include the queueing.
  auto start = std::chrono::steady_clock::now();
  // Queued together, so that one pass sends 1 and 2 and drops 3.
  ASSERT_TRUE(rig.Run([&] {
    EXPECT_EQ(1u, rig.SendOnTask(1, 2, 1000, 1));
    EXPECT_EQ(2u, rig.SendOnTask(2, 2, 1000, 0));  // notify clear: no report
    EXPECT_EQ(3u, rig.SendOnTask(3, 0, 1000, 1));  // no tries: never sent, reported at once
  }));
  ASSERT_TRUE(rig.sink->timed_out.WaitFor(1));
  EXPECT_LT(Seconds(rig.sink->TimeOuts()[0].at - start), 0.9) << "tries 0 leaves at the first pass";
  ASSERT_TRUE(rig.sink->timed_out.WaitFor(2, milliseconds(5000)));
  EXPECT_LT(Seconds(rig.sink->TimeOuts()[1].at - start), 3.5);
  // Request 3 comes before request 1 although its cookie is higher: it has no tries and leaves at
  // the first pass, while 1 still has two intervals to wait out.
  EXPECT_EQ((std::vector<std::pair<unsigned int, int>>{{3, 0}, {1, 0}}),
            rig.sink->TimeOutCookies());
  // Request 2 left in the same pass as request 1, unreported.
  EXPECT_EQ(0, rig.Cancel(2));
  // Two tries mean two packets in all, the first send included, whether or not the request asks
  // for a report.
  EXPECT_EQ(2u, ArrivalsOf(silent.arrivals(), 1).size());
  EXPECT_EQ(2u, ArrivalsOf(silent.arrivals(), 2).size());
  EXPECT_TRUE(ArrivalsOf(silent.arrivals(), 3).empty());
  // Checked again at the end, so a late report for request 2 would still be caught.
  EXPECT_EQ(2u, rig.sink->TimeOutCookies().size());
}

TEST(TcpChannelConcurrent, UnansweredRequestsTimeOutAnsweredOnesAreWithdrawn) {
  // The predicate picks the packets the peer answers, here those with odd ids.
  FramedPeer odd([](const std::string& p) { return qdtest::RequestId(p) % 2 == 1; });
  ChannelRig rig(Transport::kTcp);
  std::set<unsigned int> answered;  // IO task only
  rig.sink->on_recv = [&](const std::string& p) {
    unsigned int id = qdtest::RequestId(p);
    // A reply counts only if it withdrew its request. A second echo, after a resend, would find
    // the request gone and add nothing.
    if (rig.channel->CancelSend(id)) answered.insert(id);
  };
  ConnectAndWait(rig, odd.port());
  // Queued in one job, so the ten requests share their passes and the even ones run out together,
  // which the order check below relies on.
  ASSERT_TRUE(rig.Run([&] {
    for (unsigned int id = 1; id <= 10; ++id) EXPECT_EQ(id, rig.SendOnTask(id, 2, 1000, 1));
  }));
  // All ten have the same tries and time-out, so an odd request that had not been withdrawn would
  // be reported alongside the even ones.
  ASSERT_TRUE(rig.sink->timed_out.WaitFor(5, milliseconds(6000)));
  std::vector<unsigned int> timed_out;
  for (const auto& t : rig.sink->TimeOutCookies()) {
    EXPECT_EQ(0, t.second);
    timed_out.push_back(t.first);
  }
  EXPECT_EQ((std::vector<unsigned int>{2, 4, 6, 8, 10}), timed_out) << "in cookie order";
  ASSERT_TRUE(rig.Run([&] { EXPECT_EQ((std::set<unsigned int>{1, 3, 5, 7, 9}), answered); }));
}

TEST(TcpChannelConcurrent, ForceAllTimeOutReportsInCookieOrderThenCloses) {
  struct Row {
    int reason;
    // Requests 1 and 3 ask for a report and 2 does not, so reason 3 names two cookies. Reason 255
    // drops all three without a report.
    std::vector<std::pair<unsigned int, int>> reported;
  } rows[] = {
      {3, {{1, 3}, {3, 3}}},
      {255, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    FramedPeer silent(qdtest::AnswerNone());
    ChannelRig rig(Transport::kTcp);
    ConnectAndWait(rig, silent.port());
    // Five tries of 60 seconds cannot run out during the test, so any report must come from
    // ForceAllTimeOut.
    ASSERT_EQ(1u, rig.Send(1, 5, 60000, 1));
    ASSERT_EQ(2u, rig.Send(2, 5, 60000, 0));
    ASSERT_EQ(3u, rig.Send(3, 5, 60000, 1));
    // Waits until all three have been sent, so the call meets requests that are awaiting a reply.
    ASSERT_TRUE(silent.arrivals().WaitFor(3));
    ASSERT_TRUE(rig.Run([&] { rig.channel->ForceAllTimeOut(row.reason); }));
    // There is no wait before this check, so reports that came after ForceAllTimeOut returned
    // would be missing from the list.
    EXPECT_EQ(row.reported, rig.sink->TimeOutCookies()) << "told during the call";
    // All three have left the queue, including those that were not reported.
    for (unsigned int cookie = 1; cookie <= 3; ++cookie) EXPECT_EQ(0, rig.Cancel(cookie));
    EXPECT_TRUE(silent.WaitClosed(1)) << "the connection is closed";
    // OnClose tells of a close by the peer; a connection the channel closes itself must not
    // trigger it.
    EXPECT_EQ(0, rig.sink->closed.count());
  }
}

TEST(TcpChannelConcurrent, PeerCloseIsReportedAndRequestsStay) {
  FramedPeer closer(qdtest::AnswerNone(), 1);  // closes after the first packet
  ChannelRig rig(Transport::kTcp);
  // The request has to outlive the connection: it goes out once connected, which makes the peer
  // close, and must still be queued afterwards. Its long time-out keeps it from running out
  // meanwhile.
  ASSERT_EQ(1u, rig.Send(1, 5, 60000, 1));  // queued before any connection
  ConnectAndWait(rig, closer.port());
  ASSERT_TRUE(rig.sink->closed.WaitFor(1));
  EXPECT_EQ(1u, closer.arrivals().Count());
  EXPECT_EQ(1, rig.Cancel(1)) << "a close leaves the requests queued";
  EXPECT_TRUE(rig.sink->TimeOuts().empty());
}

TEST(TcpChannelConcurrent, SinkMayReleaseTheChannelInsideEachCallback) {
  FramedPeer echo;
  FramedPeer silent(qdtest::AnswerNone());
  FramedPeer closer(qdtest::AnswerNone(), 1);
  qdtest::RefusingPort refusing;
  enum Callback { kConnectFailed, kRecv, kTimeOut, kClose };
  struct Row {
    const char* name;
    Callback callback;
    // Picks the peer that provokes the callback: a refused connect, an echo, silence, or a close
    // after the first packet.
    unsigned short port;
  } rows[] = {
      {"OnConnect(0)", kConnectFailed, refusing.port()},
      {"OnRecv", kRecv, echo.port()},
      {"OnTimeOut", kTimeOut, silent.port()},
      {"OnClose", kClose, closer.port()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRig rig(Transport::kTcp);
    qdtest::EventCounter released;
    // Drop sets the rig's pointer to null, so the rig's destructor does not release the channel a
    // second time.
    auto release = [&] {
      rig.Drop();
      released.Notify();
    };
    // One hook is set per row, before Connect, so the release happens inside the callback under
    // test and in no other.
    switch (row.callback) {
      case kConnectFailed:
        rig.sink->on_connect = [&](unsigned char ok) {
          // Does nothing on success, so the channel goes away only inside a failed connect.
          if (!ok) release();
        };
        break;
      case kRecv:
        rig.sink->on_recv = [&](const std::string&) { release(); };
        break;
      case kTimeOut:
        rig.sink->on_timeout = [&](unsigned int, int) { release(); };
        break;
      case kClose:
        rig.sink->on_close = release;
        break;
    }
    // Two requests: the second keeps the pass going after the callback.
    ASSERT_EQ(1u, rig.Send(1, row.callback == kTimeOut ? 0 : 3, 60000, 1));
    // With 0 tries both requests are reported at the first pass, so the OnTimeOut row need not
    // wait out an interval. The other rows use 3 tries and 60 seconds to keep time-outs out of the
    // way.
    ASSERT_EQ(2u, rig.Send(2, row.callback == kTimeOut ? 0 : 3, 60000, 1));
    rig.Connect(row.port);
    ASSERT_TRUE(released.WaitFor(1));
    // The IO task goes on working after the channel is gone.
    ASSERT_TRUE(rig.Run([] {}));
  }
}

TEST(TcpChannelConcurrent, CancelSendFromAnotherThreadRacesTheSendingPass) {
  // Time-out 0: every request is due again at once, so every tick's pass
  // sends them all again while another thread withdraws the requests. Each
  // request is either withdrawn or reported when its tries run out, never
  // both, and the packets on the wire stay whole.
  FramedPeer silent(qdtest::AnswerNone());
  ChannelRig rig(Transport::kTcp);
  ConnectAndWait(rig, silent.port());
  const unsigned int kCount = 100;
  ASSERT_TRUE(rig.Run([&] {
    // The 3000 tries keep a request going for a while yet let it end by itself, so either side can
    // win. They also bound the traffic at 100 x 3000 packets.
    for (unsigned int id = 1; id <= kCount; ++id) EXPECT_EQ(id, rig.SendOnTask(id, 3000, 0, 1));
  }));
  // Makes sure the passes are under way before the cancelling starts.
  ASSERT_TRUE(silent.arrivals().WaitFor(kCount));
  std::set<unsigned int> withdrawn;
  // Calls the channel directly, because ChannelRig::Cancel would run on the IO task and there
  // would be no race. Counting down from 100 works against the passes, which take requests in
  // cookie order.
  std::thread canceller([&] {
    for (unsigned int cookie = kCount; cookie >= 1; --cookie)
      if (rig.channel->CancelSend(cookie)) withdrawn.insert(cookie);
  });
  // The set has no lock, so it is read after the join.
  canceller.join();
  for (unsigned int cookie = 1; cookie <= kCount; ++cookie)
    EXPECT_EQ(0, rig.channel->CancelSend(cookie)) << cookie;
  // What was not withdrawn must be reported: with 97 withdrawn, three reports are due. The wait
  // covers reports still on their way.
  ASSERT_TRUE(rig.sink->timed_out.WaitFor(static_cast<int>(kCount - withdrawn.size())));
  std::set<unsigned int> reported;
  for (const auto& t : rig.sink->TimeOutCookies()) {
    EXPECT_TRUE(reported.insert(t.first).second) << "reported twice: " << t.first;
    EXPECT_EQ(0u, withdrawn.count(t.first)) << "withdrawn and reported: " << t.first;
  }
  // Together with the two checks above, this proves that each of the 100 requests ended in exactly
  // one of the two ways.
  EXPECT_EQ(kCount, withdrawn.size() + reported.size());
  // Lets the IO task finish its current job before the peer's close count is read.
  ASSERT_TRUE(rig.Run([] {}));
  EXPECT_EQ(0, silent.closed()) << "every packet on the wire was whole";
}

TEST(TcpChannelConcurrent, ShortTimeOutsAreResentAtTheNextTick) {
  // A request whose time-out is below the timer's period is due again at
  // once, and one of a second at the next whole second: each is sent again
  // by the next tick, whether the timer is new, has run for a while, or
  // stopped when the last request ended and started anew.
  enum Before { kNothing, kRunningTimer, kStoppedTimer };
  struct Row {
    const char* name;
    Before before;
    unsigned int timeout_ms;
  } rows[] = {
      {"half a second, new timer", kNothing, 500},
      {"one second, timer running", kRunningTimer, 1000},
      {"one second, timer stopped and started again", kStoppedTimer, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FramedPeer silent(qdtest::AnswerNone());
    ChannelRig rig(Transport::kTcp);
    ConnectAndWait(rig, silent.port());
    switch (row.before) {
      case kNothing:
        break;
      case kRunningTimer:
        // Another request keeps the timer running; the one watched comes
        // between two ticks.
        ASSERT_EQ(1u, rig.Send(1, 5, 60000, 0));
        std::this_thread::sleep_for(milliseconds(400));
        break;
      case kStoppedTimer:
        // A request that leaves by its time-out; the tick after it finds
        // none left and stops the timer.
        ASSERT_EQ(1u, rig.Send(1, 1, 1000, 1));
        ASSERT_TRUE(rig.sink->timed_out.WaitFor(1));
        std::this_thread::sleep_for(milliseconds(1300));
        break;
    }
    const unsigned int id = row.before == kNothing ? 1 : 2;  // its cookie too
    ASSERT_EQ(id, rig.Send(id, 3, row.timeout_ms, 1));
    ASSERT_TRUE(rig.sink->timed_out.WaitFor(row.before == kStoppedTimer ? 2 : 1));
    std::vector<std::chrono::steady_clock::time_point> at = ArrivalsOf(silent.arrivals(), id);
    ASSERT_EQ(3u, at.size());
    EXPECT_LT(Seconds(at[1] - at[0]), 2.2);
    EXPECT_LT(Seconds(at[2] - at[1]), 2.2);
    EXPECT_LT(Seconds(rig.sink->TimeOuts().back().at - at[2]), 2.2);
    EXPECT_EQ(id, rig.sink->TimeOuts().back().cookie);
  }
}

TEST(TcpChannelConcurrent, RequestsQueuedWhileTheSocketIsFullGoOutOnceItDrains) {
  // The peer reads nothing at first, so that the channel's send queue
  // fills: a request that finds no room spends its try (and waits a
  // minute for the next), those queued meanwhile wait for room instead of
  // spending theirs. Once the peer reads, all but the few refused arrive,
  // whole and once each.
  int listener = qdtest::Listener(1);
  int small = 4096;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ChannelRig rig(Transport::kTcp);
  ConnectAndWait(rig, qdtest::LocalPort(listener));
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(rig.Run([&] {
    int fd = rig.channel->NativeSocket();
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  }));
  const unsigned int kCount = 60, kSize = 60000;  // 3.6 MB through a 1 MB queue
  ASSERT_TRUE(rig.Run([&] {
    for (unsigned int id = 1; id <= kCount; ++id)
      ASSERT_EQ(id, rig.SendOnTask(id, 2, 60000, 0, kSize));
  }));
  timeval idle{2, 0};  // reading ends when nothing came for two seconds
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  std::vector<unsigned int> ids;
  std::string packet(kSize, '\0');
  while (ids.size() < kCount && qdtest::RecvAll(peer, &packet[0], kSize)) {
    ASSERT_EQ(kSize, (static_cast<unsigned int>(static_cast<unsigned char>(packet[0])) << 8) |
                         static_cast<unsigned char>(packet[1]))
        << "packets arrive whole";
    ids.push_back(qdtest::RequestId(packet));
  }
  std::set<unsigned int> distinct(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), distinct.size()) << "none twice";
  EXPECT_GE(distinct.size(), kCount - 8) << "only a request that found the queue full waits";
  close(peer);
  close(listener);
}

TEST(TcpChannelConcurrent, CancelSendFromAnotherThreadWhileRequestsFlow) {
  // Requests are queued, sent, echoed and withdrawn on the IO task while
  // another thread withdraws the even cookies as they come: the IO task
  // withdraws the odd ones, and each even one is withdrawn exactly once, by
  // one side or the other. None times out.
  FramedPeer echo;
  ChannelRig rig(Transport::kTcp);
  const unsigned int kCount = 2000;
  std::vector<std::atomic<int>> by(kCount + 1);  // 1: the IO task, 2: the other thread
  std::atomic<unsigned int> settled{0};
  auto settle = [&](unsigned int cookie, int who) {
    int none = 0;
    EXPECT_TRUE(by[cookie].compare_exchange_strong(none, who)) << "withdrawn twice: " << cookie;
    ++settled;
  };
  rig.sink->on_recv = [&](const std::string& p) {
    unsigned int id = qdtest::RequestId(p);
    if (rig.channel->CancelSend(id)) settle(id, 1);
  };
  ConnectAndWait(rig, echo.port());
  std::atomic<unsigned int> queued{0};
  std::thread other([&] {
    while (settled.load() < kCount) {
      unsigned int upto = queued.load();
      for (unsigned int c = 2; c <= upto; c += 2)
        if (by[c].load() == 0 && rig.channel->CancelSend(c)) settle(c, 2);
    }
  });
  for (unsigned int burst = 0; burst < kCount / 100; ++burst) {
    ASSERT_TRUE(rig.Run([&] {
      for (unsigned int i = 0; i < 100; ++i) {
        unsigned int id = queued.load() + 1;
        ASSERT_EQ(id, rig.SendOnTask(id, 3, 5000, 1));
        queued.store(id);
      }
    }));
  }
  other.join();
  EXPECT_EQ(kCount, settled.load());
  for (unsigned int c = 1; c <= kCount; c += 2) EXPECT_EQ(1, by[c].load()) << c;
  ASSERT_TRUE(rig.Run([] {}));
  EXPECT_TRUE(rig.sink->TimeOuts().empty());
  for (unsigned int c = 1; c <= kCount; ++c) EXPECT_EQ(0, rig.channel->CancelSend(c)) << c;
}

}  // namespace
