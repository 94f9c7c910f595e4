// The framed socket on an IO task, against a plain loopback peer.
#include "quendal/combine_socket.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quendal/task_io.h"
#include "support/combine_fixture.h"
#include "support/log_capture.h"
#include "support/net_peers.h"

using namespace halvik::av;

namespace {

unsigned char Reject(const unsigned char*, unsigned int, unsigned int*) {
  return 0;
}

using qdtest::CombineFixture;
using qdtest::Len2;
using qdtest::Len4;
using qdtest::Packet2;
using qdtest::Packet4;

TEST(CombineSocketConcurrent, PacketsSplitAndJoined) {
  CombineFixture f(2, &Len2, 64);
  // One packet in three pieces, each taken by the socket before the next.
  std::string p1 = Packet2("split packet");
  ASSERT_TRUE(qdtest::SendAll(f.peer(), p1.data(), 1));
  ASSERT_TRUE(f.Drained());
  ASSERT_TRUE(qdtest::SendAll(f.peer(), p1.data() + 1, 4));
  ASSERT_TRUE(f.Drained());
  EXPECT_EQ(0, f.sink_.recvs.count()) << "no delivery before the packet is whole";
  ASSERT_TRUE(qdtest::SendAll(f.peer(), p1.data() + 5, p1.size() - 5));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(1));
  // Two packets and a head-only packet in one write.
  std::string joined = Packet2("first") + Packet2("second") + Packet2("");
  ASSERT_TRUE(qdtest::SendAll(f.peer(), joined.data(), joined.size()));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(4));
  std::vector<std::string> got = f.sink_.Packets();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(p1, got[0]);
  EXPECT_EQ(Packet2("first"), got[1]);
  EXPECT_EQ(Packet2("second"), got[2]);
  EXPECT_EQ(std::string("\x00\x02", 2), got[3]) << "a head-only packet is delivered";
  EXPECT_EQ(0, f.sink_.closes.count());
}

TEST(CombineSocketConcurrent, GrowsPastInitialSizeKeepingBytes) {
  qdtest::ResetLog();
  CombineFixture f(4, &Len4, 64);
  std::string big = Packet4(5000, 'g');
  for (size_t i = 4; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The head first, so that its bytes are held when the buffer grows.
  ASSERT_TRUE(qdtest::SendAll(f.peer(), big.data(), 4));
  ASSERT_TRUE(f.Drained());
  ASSERT_TRUE(qdtest::SendAll(f.peer(), big.data() + 4, big.size() - 4));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(1));
  EXPECT_EQ(big, f.sink_.Packets()[0]);
  EXPECT_TRUE(qdtest::LogContains("Reset m_uMaxRecvPacketSize[64->5128]", "CombineTCP"));

  // New settings on the buffer that exists: a larger size grows it, a
  // smaller one keeps its capacity. Neither packet below needs a growth of
  // its own (and a buffer smaller than recorded would be overrun).
  struct Row {
    unsigned int setting;
    size_t packet;
  } rows[] = {{9000, 8000}, {16, 8500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    ASSERT_TRUE(f.Run([&] { EXPECT_EQ(1, f.socket()->SetPacketLenFun(4, &Len4, row.setting)); }));
    int before = f.sink_.recvs.count();
    std::string p = Packet4(row.packet, 'h');
    ASSERT_TRUE(qdtest::SendAll(f.peer(), p.data(), p.size()));
    ASSERT_TRUE(f.sink_.recvs.WaitFor(before + 1));
    EXPECT_EQ(p, f.sink_.Packets().back());
    EXPECT_EQ(1u, qdtest::LogCount("Reset m_uMaxRecvPacketSize[")) << "no further growth";
  }
}

TEST(CombineSocketConcurrent, BadHeadsCloseCleanly) {
  struct Row {
    const char* name;
    unsigned int head;
    QDGetPacketLenFun fun;
    std::string bytes;
    const char* log;
  } rows[] = {
      {"total below head", 2, &Len2, std::string("\x00\x01zz", 4),
       "m_uRecvPacketTotalLen[1] < m_uPacketHeadLen[2]"},
      {"function rejects", 2, &Reject, std::string("ab", 2), "m_pgetpklenfun fail"},
      {"exactly the maximum", 4, &Len4, Packet4(MAX_PACKET_LEN, 'x').substr(0, 64),
       "m_uRecvPacketTotalLen[1048576] > MAX_PACKET_LEN[1048576]"},
      {"garbage head", 4, &Len4, std::string("\xff\xff\xff\xff garbage", 12),
       "> MAX_PACKET_LEN[1048576]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    CombineFixture f(row.head, row.fun, 64);
    ASSERT_TRUE(qdtest::SendAll(f.peer(), row.bytes.data(), row.bytes.size()));
    ASSERT_TRUE(f.sink_.closes.WaitFor(1));
    EXPECT_TRUE(qdtest::WaitClosed(f.peer())) << "the peer sees the close";
    EXPECT_TRUE(qdtest::LogContains(row.log, "CombineTCP"));
    EXPECT_EQ(0, f.sink_.recvs.count());
  }
}

TEST(CombineSocketConcurrent, KeepsOnePartialPacketAndRefusesTheNext) {
  CombineFixture f(4, &Len4, 64);
  ASSERT_TRUE(f.sink_.sends.WaitFor(1));  // the first writable event
  std::string pkt = Packet4(200000, 'k');
  unsigned int refused_after = 0;
  ASSERT_TRUE(f.Run([&] {
    f.socket()->SetSendBufSize(4096);
    // The peer reads nothing: sooner or later a packet is kept in part and
    // the next one is refused.
    for (unsigned int i = 0; i < 200; ++i) {
      unsigned int r = f.socket()->Send(pkt.data(), static_cast<unsigned int>(pkt.size()));
      if (r == 0) {
        refused_after = i;
        break;
      }
      EXPECT_EQ(pkt.size(), r);
    }
  }));
  ASSERT_GT(refused_after, 0u);
  int sends_before = f.sink_.sends.count();
  // The sends that went out whole before the kept one say nothing about
  // the socket now: no OnSend while the packet is kept.
  ASSERT_TRUE(f.Run([] {}));
  ASSERT_TRUE(f.Run([] {}));
  EXPECT_EQ(sends_before, f.sink_.sends.count()) << "no OnSend while a packet is kept";
  // Drain everything that was accepted: refused_after whole packets.
  std::string got(pkt.size(), '\0');
  for (unsigned int i = 0; i < refused_after; ++i) {
    ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], got.size())) << i;
    ASSERT_EQ(pkt, got) << i;
  }
  ASSERT_TRUE(f.sink_.sends.WaitFor(sends_before + 1)) << "OnSend once the queue is empty";
  ASSERT_TRUE(f.Run([&] {
    EXPECT_EQ(pkt.size(), f.socket()->Send(pkt.data(), static_cast<unsigned int>(pkt.size())));
  }));
  ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], got.size()));
}

TEST(CombineSocketConcurrent, SendRefusals) {
  qdtest::ResetLog();
  CombineFixture f(4, &Len4, 64, /*multithread=*/true);
  std::string good = Packet4(16, 'a');
  std::string liar = good;
  liar[3] = 17;  // the head says 17, the call says 16
  std::string huge = Packet4(MAX_PACKET_LEN, 'h');
  ASSERT_TRUE(f.Run([&] {
    EXPECT_EQ(0u, f.socket()->Send(liar.data(), 16));
    EXPECT_EQ(0u, f.socket()->Send(huge.data(), MAX_PACKET_LEN));
    EXPECT_EQ(16u, f.socket()->Send(good.data(), 16));
  }));
  EXPECT_TRUE(qdtest::LogContains("Send ulen[16] ,but len is error,why ???????????"));
  EXPECT_TRUE(qdtest::LogContains("Send ulen[1048576] > MAX_PACKET_LEN[1048576]"));
  std::string got(16, '\0');
  ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], 16));
  EXPECT_EQ(good, got);

  // Settings that cannot work are refused and change nothing.
  ASSERT_TRUE(f.Run([&] {
    EXPECT_EQ(0, f.socket()->SetPacketLenFun(0, &Len4, 64));
    EXPECT_EQ(0, f.socket()->SetPacketLenFun(4, nullptr, 64));
    EXPECT_EQ(0, f.socket()->SetPacketLenFun(8, &Len4, 7));
  }));
  std::string p = Packet4(8, 'z');
  ASSERT_TRUE(qdtest::SendAll(f.peer(), p.data(), p.size()));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(1));
  EXPECT_EQ(p, f.sink_.Packets()[0]);
}

TEST(CombineSocketConcurrent, NewConnectionStartsWithNoHalfPacket) {
  CombineFixture f(4, &Len4, 64);
  ASSERT_TRUE(f.sink_.sends.WaitFor(1));
  // Half a packet in, and one kept in part on the way out (the peer reads
  // nothing), then the socket is closed and given a new connection.
  std::string half = Packet4(100, 'o').substr(0, 40);
  ASSERT_TRUE(qdtest::SendAll(f.peer(), half.data(), half.size()));
  ASSERT_TRUE(f.Drained());
  std::string big = Packet4(200000, 'k');
  bool kept = false;
  ASSERT_TRUE(f.Run([&] {
    f.socket()->SetSendBufSize(4096);
    for (int i = 0; i < 200 && !kept; ++i)
      kept = f.socket()->Send(big.data(), static_cast<unsigned int>(big.size())) == 0;
  }));
  ASSERT_TRUE(kept) << "a packet is kept in part and the next refused";
  qdtest::SocketPair fresh;
  int fd = fresh.ReleaseA();
  std::string out = Packet4(16, 'n');
  ASSERT_TRUE(f.Run([&] {
    EXPECT_EQ(1, f.socket()->Close());
    f.socket()->Attach(fd);
    f.socket()->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
    EXPECT_EQ(out.size(), f.socket()->Send(out.data(), static_cast<unsigned int>(out.size())))
        << "nothing of the old connection is pending";
  }));
  std::string got(out.size(), '\0');
  ASSERT_TRUE(qdtest::RecvAll(fresh.b, &got[0], got.size()));
  EXPECT_EQ(out, got) << "the new stream starts with the new packet";
  std::string in = Packet4(20, 'i');
  ASSERT_TRUE(qdtest::SendAll(fresh.b, in.data(), in.size()));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(1));
  EXPECT_EQ(in, f.sink_.Packets()[0]) << "the new stream's first packet is read whole";
  EXPECT_EQ(0, f.sink_.closes.count());
}

// The receive tells the end of the stream, in whatever state reading is:
// before the socket is set up, in the middle of a packet, and after the
// caller paused and resumed reading.
TEST(CombineSocketConcurrent, EndOfStreamIsNoticedInEveryReadState) {
  {
    SCOPED_TRACE("not set up");
    qdtest::IOTaskRunner io;
    qdtest::SocketPair pair;
    qdtest::CombineSink sink;
    CQDICombineTCPSocket* socket = nullptr;
    int fd = pair.ReleaseA();
    ASSERT_TRUE(io.Run([&] {
      socket = QDCreateCombineTCPSocket();
      socket->SetSink(&sink);
      socket->Attach(fd);
      socket->SelectEvent(QDSOCKET_EVENT_READ, 0);
    }));
    close(pair.ReleaseB());
    EXPECT_TRUE(sink.closes.WaitFor(1));
    ASSERT_TRUE(io.Run([&] { delete socket; }));
  }
  {
    SCOPED_TRACE("in the middle of a body");
    CombineFixture f(4, &Len4, 64);
    std::string p = Packet4(50, 'm');
    ASSERT_TRUE(qdtest::SendAll(f.peer(), p.data(), 10));
    ASSERT_TRUE(f.Drained());
    shutdown(f.peer(), SHUT_WR);
    EXPECT_TRUE(f.sink_.closes.WaitFor(1));
    EXPECT_EQ(0, f.sink_.recvs.count());
  }
  {
    SCOPED_TRACE("reading paused, then resumed");
    CombineFixture f(4, &Len4, 64);
    ASSERT_TRUE(f.Run([&] { f.socket()->SelectEvent(QDSOCKET_EVENT_READ, 1); }));
    std::string p = Packet4(30, 'r');
    ASSERT_TRUE(qdtest::SendAll(f.peer(), p.data(), p.size()));
    shutdown(f.peer(), SHUT_WR);
    // Every byte and the end sit in the socket's queue before a pass runs.
    int outq = 1;
    for (int i = 0; i < 5000 && ioctl(f.peer(), SIOCOUTQ, &outq) == 0 && outq > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0, outq);
    ASSERT_TRUE(f.Run([] {}));
    EXPECT_EQ(0, f.sink_.recvs.count()) << "nothing is read while reading is paused";
    EXPECT_EQ(0, f.sink_.closes.count());
    ASSERT_TRUE(f.Run([&] { f.socket()->SelectEvent(QDSOCKET_EVENT_READ, 0); }));
    ASSERT_TRUE(f.sink_.closes.WaitFor(1));
    ASSERT_EQ(1u, f.sink_.Packets().size());
    EXPECT_EQ(p, f.sink_.Packets()[0]) << "the packet before the end is delivered first";
  }
}

TEST(CombineSocketConcurrent, DeleteInsideOnRecv) {
  CombineFixture f(2, &Len2, 64);
  f.sink_.delete_on_recv = true;
  f.Forget();
  std::string two = Packet2("one") + Packet2("two");
  ASSERT_TRUE(qdtest::SendAll(f.peer(), two.data(), two.size()));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(1));
  ASSERT_TRUE(qdtest::WaitClosed(f.peer())) << "the deleted socket closed its handle";
  ASSERT_TRUE(f.Run([] {}));
  EXPECT_EQ(1, f.sink_.recvs.count());
  EXPECT_EQ(0, f.sink_.closes.count());
}

}  // namespace

namespace {

// Packets of the threaded send test: a 2-byte head, the sender's number, a
// 4-byte sequence number and a filler that depends on both.
std::string SenderPacket(unsigned char sender, uint32_t seq, size_t total) {
  std::string p(total, '\0');
  p[0] = static_cast<char>(total >> 8);
  p[1] = static_cast<char>(total & 0xFF);
  p[2] = static_cast<char>(sender);
  for (int i = 0; i < 4; ++i) p[3 + i] = static_cast<char>(seq >> (8 * i));
  for (size_t i = 7; i < total; ++i) p[i] = static_cast<char>(sender * 31 + seq + i);
  return p;
}

// Two threads send while the IO task runs and the peer sends the other way.
// In batched mode a small queue limit makes sends refused as a kept packet
// does in the default mode.
void SendFromOtherThreads(const qdtest::BatchSettings* batch) {
  CombineFixture f(2, &Len2, 64, /*multithread=*/true, batch);
  ASSERT_TRUE(f.sink_.sends.WaitFor(1));
  // A small system buffer, so that packets are kept in part and later ones
  // refused while the IO task drains the rest.
  ASSERT_TRUE(f.Run([&] { f.socket()->SetSendBufSize(4096); }));

  const int kSenders = 2;
  const uint32_t kPackets = 400;
  const size_t kSize = 1500;
  std::atomic<int> bad_results{0};
  std::atomic<bool> gave_up{false};
  std::vector<std::thread> senders;
  std::thread writer;
  // A failed assertion below leaves the test early: stop and join the
  // threads then too (a joinable thread left behind ends the whole binary).
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& senders;
    std::thread& writer;
    ~Joiner() {
      stop = true;
      for (std::thread& t : senders)
        if (t.joinable()) t.join();
      if (writer.joinable()) writer.join();
    }
  } joiner{gave_up, senders, writer};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (uint32_t seq = 0; seq < kPackets && !gave_up; ++seq) {
        std::string p = SenderPacket(static_cast<unsigned char>(s), seq, kSize);
        for (;;) {
          unsigned int r = f.socket()->Send(p.data(), static_cast<unsigned int>(p.size()));
          if (r == p.size()) break;
          if (r != 0) ++bad_results;
          if (std::chrono::steady_clock::now() > deadline) {
            gave_up = true;
            break;
          }
          std::this_thread::yield();  // refused while a packet is kept: offer it again
        }
      }
    });
  }
  // Meanwhile the peer sends packets the other way, so the task also
  // dispatches reads while the senders run.
  writer = std::thread([&] {
    for (int i = 0; i < 200; ++i) {
      std::string p = Packet2("in " + std::to_string(i));
      if (!qdtest::SendAll(f.peer(), p.data(), p.size())) break;
    }
  });

  uint32_t next[kSenders] = {0, 0};
  std::string got(kSize, '\0');
  for (uint32_t n = 0; n < kSenders * kPackets && !gave_up; ++n) {
    ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], 2)) << "packet " << n;
    size_t total = (static_cast<unsigned char>(got[0]) << 8) | static_cast<unsigned char>(got[1]);
    ASSERT_EQ(kSize, total) << "packet " << n << ": packets must not interleave";
    ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[2], kSize - 2)) << "packet " << n;
    unsigned char s = static_cast<unsigned char>(got[2]);
    ASSERT_LT(s, kSenders) << "packet " << n;
    ASSERT_EQ(SenderPacket(s, next[s], kSize), got) << "packet " << n << " of sender " << int(s);
    ++next[s];
  }
  for (std::thread& t : senders) t.join();
  writer.join();
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(0, bad_results.load()) << "Send returns the length or 0";
  EXPECT_EQ(kPackets, next[0]);
  EXPECT_EQ(kPackets, next[1]);
  ASSERT_TRUE(f.sink_.recvs.WaitFor(200));
  // Writable events keep coming for sends made on other threads: the queue
  // drained, so one more send is followed by OnSend on the task.
  int sends_before = f.sink_.sends.count();
  std::string last = SenderPacket(0, kPackets, kSize);
  EXPECT_EQ(kSize, f.socket()->Send(last.data(), static_cast<unsigned int>(kSize)));
  ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], kSize));
  EXPECT_EQ(last, got);
  EXPECT_TRUE(f.sink_.sends.WaitFor(sends_before + 1));
}

TEST(CombineSocketConcurrent, SendFromOtherThreadsWhileTheTaskRuns) {
  SendFromOtherThreads(nullptr);
}

TEST(CombineSocketConcurrent, BatchedSendFromOtherThreadsWhileTheTaskRuns) {
  qdtest::BatchSettings batch;
  batch.send_limit = 16 * 1024;
  SendFromOtherThreads(&batch);
}

}  // namespace
