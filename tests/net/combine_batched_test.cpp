// The framed socket in batched mode: the same packets and closes as the
// default mode for every way bytes may arrive, deliveries cut short by the
// sink, detaching with bytes read ahead, and a large send queue.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "quendal/combine_socket.h"
#include "support/combine_fixture.h"
#include "support/heap_bytes.h"
#include "support/log_capture.h"
#include "support/net_peers.h"

using namespace halvik::av;
using qdtest::BatchSettings;
using qdtest::CombineFixture;
using qdtest::HeapBytes;
using qdtest::Len2;
using qdtest::Len4;
using qdtest::Packet4;

namespace {

// Makes `p` a packet of its length whose body tells `number` and the
// position of each byte (in place: no allocation).
void Number(std::string* p, uint32_t number) {
  size_t total = p->size();
  (*p)[0] = static_cast<char>(total >> 24);
  (*p)[1] = static_cast<char>(total >> 16);
  (*p)[2] = static_cast<char>(total >> 8);
  (*p)[3] = static_cast<char>(total);
  for (size_t i = 4; i < total; ++i) (*p)[i] = static_cast<char>('a' + (number * 7 + i) % 26);
}

std::string Numbered(size_t total, uint32_t number) {
  std::string p(total, '\0');
  Number(&p, number);
  return p;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += p;
  return all;
}

// Resets the connection from the peer's side.
void Reset(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);
}

// One arrival pattern: pieces the peer sends, each taken by the socket
// before the next one goes (so that each arrives in an event of its own),
// and how the peer ends.
struct Arrival {
  const char* name;
  std::vector<std::string> pieces;
  enum { kStayOpen, kClose, kReset } end;
  std::vector<std::string> packets;  // what the sink must get, in order
  bool closed;                       // whether OnClose must follow
  const char* log;                   // a line the socket must log, or null
};

std::vector<Arrival> Arrivals() {
  std::vector<std::string> many;
  for (uint32_t i = 0; i < 300; ++i) many.push_back(Numbered(20 + i % 50, i));
  std::string split = Numbered(3000, 1);
  std::string big = Numbered(200000, 2);  // larger than any read-ahead below
  std::string bad("\0\0\0\3", 4);         // a head whose total is below the head length
  std::string after = Numbered(40, 3);
  return {
      {"many packets in one segment", {Join(many)}, Arrival::kStayOpen, many, false, nullptr},
      {"packet split across events",
       {split.substr(0, 10), split.substr(10, 1500), split.substr(1510)},
       Arrival::kStayOpen,
       {split},
       false,
       nullptr},
      {"head split across events",
       {many[0] + split.substr(0, 2), split.substr(2, 1), split.substr(3) + many[1]},
       Arrival::kStayOpen,
       {many[0], split, many[1]},
       false,
       nullptr},
      {"packet larger than the read-ahead",
       {many[2] + big.substr(0, 9000), big.substr(9000) + many[3]},
       Arrival::kStayOpen,
       {many[2], big, many[3]},
       false,
       "Reset m_uMaxRecvPacketSize[64->200128]"},
      {"bad length among good packets",
       {many[0] + many[1] + bad + after},
       Arrival::kStayOpen,
       {many[0], many[1]},
       true,
       "m_uRecvPacketTotalLen[3] < m_uPacketHeadLen[4]"},
      {"peer closes after the last full packet",
       {many[4] + many[5]},
       Arrival::kClose,
       {many[4], many[5]},
       true,
       nullptr},
      {"peer closes inside a packet",
       {many[4] + split.substr(0, 100)},
       Arrival::kClose,
       {many[4]},
       true,
       nullptr},
      {"peer resets inside a packet",
       {many[6] + many[7], split.substr(0, 700)},
       Arrival::kReset,
       {many[6], many[7]},
       true,
       nullptr},
  };
}

TEST(CombineBatchedConcurrent, ArrivalsGiveTheSamePacketsAndCloseAsTheDefaultMode) {
  BatchSettings small;
  small.read_ahead = 4096;
  BatchSettings standard;
  const struct {
    const char* name;
    const BatchSettings* batch;
  } modes[] = {
      {"default mode", nullptr}, {"batched, 64 KiB", &standard}, {"batched, 4 KiB", &small}};
  for (const Arrival& row : Arrivals()) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(row.name) + " / " + mode.name);
      qdtest::ResetLog();
      CombineFixture f(4, &Len4, 64, false, mode.batch);
      for (const std::string& piece : row.pieces) {
        ASSERT_TRUE(qdtest::SendAll(f.peer(), piece.data(), piece.size()));
        ASSERT_TRUE(f.Drained());
      }
      if (row.end == Arrival::kClose) close(f.ReleasePeer());
      if (row.end == Arrival::kReset) Reset(f.ReleasePeer());
      if (row.closed) {
        ASSERT_TRUE(f.sink_.closes.WaitFor(1));
      } else {
        ASSERT_TRUE(f.sink_.recvs.WaitFor(static_cast<int>(row.packets.size())));
      }
      ASSERT_TRUE(f.Run([] {}));  // anything still due has been delivered
      std::vector<std::string> got = f.sink_.Packets();
      ASSERT_EQ(row.packets.size(), got.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(row.packets[i], got[i]) << "packet " << i;
      EXPECT_EQ(row.closed ? 1 : 0, f.sink_.closes.count());
      if (row.log) {
        EXPECT_TRUE(qdtest::LogContains(row.log, "CombineTCP"));
      }
    }
  }
}

TEST(CombineBatchedConcurrent, SinkEndsTheSocketInTheMiddleOfABatch) {
  // Ten packets arrive in one segment; the sink acts at the fourth. Every
  // way of ending the socket stops the delivery at once; a plain Detach is
  // refused while packets are read ahead, and the delivery goes on. A new
  // length function set first changes nothing of what is handed over.
  enum Act { kClose, kDelete, kDetachWithUnread, kNewFunctionThenDetach, kPlainDetach };
  const struct {
    const char* name;
    Act act;
    size_t delivered;
  } rows[] = {{"close", kClose, 4},
              {"delete", kDelete, 4},
              {"detach with unread bytes", kDetachWithUnread, 4},
              {"new length function, then detach with unread bytes", kNewFunctionThenDetach, 4},
              {"plain detach (refused)", kPlainDetach, 10}};
  std::vector<std::string> packets;
  for (uint32_t i = 0; i < 10; ++i) packets.push_back(Numbered(30 + i, i));
  BatchSettings batch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    CombineFixture f(4, &Len4, 64, false, &batch);
    int detached = -2;
    unsigned char* unread = nullptr;
    unsigned int unread_len = 0;
    f.sink_.on_recv = [&](CQDICombineTCPSocket* s, int index) {
      if (index != 3) return;
      switch (row.act) {
        case kClose:
          EXPECT_EQ(1, s->Close());
          break;
        case kDelete:
          delete s;
          break;
        case kNewFunctionThenDetach:
          EXPECT_EQ(1, s->SetPacketLenFun(4, &Len4, 64));
          detached = s->DetachWithUnread(&unread, &unread_len);
          break;
        case kDetachWithUnread:
          detached = s->DetachWithUnread(&unread, &unread_len);
          break;
        case kPlainDetach:
          detached = s->Detach();
          break;
      }
    };
    if (row.act == kDelete) f.Forget();
    std::string all = Join(packets);
    ASSERT_TRUE(qdtest::SendAll(f.peer(), all.data(), all.size()));
    ASSERT_TRUE(f.sink_.recvs.WaitFor(static_cast<int>(row.delivered)));
    ASSERT_TRUE(f.Run([] {}));
    std::vector<std::string> got = f.sink_.Packets();
    ASSERT_EQ(row.delivered, got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(packets[i], got[i]) << i;
    EXPECT_EQ(0, f.sink_.closes.count()) << "the sink ended it: no OnClose";
    if (row.act == kClose || row.act == kDelete) {
      EXPECT_TRUE(qdtest::WaitClosed(f.peer()));
    } else if (row.act == kPlainDetach) {
      EXPECT_EQ(-1, detached);
      EXPECT_TRUE(qdtest::LogContains("Detach refused", "CombineTCP"));
    } else {
      ASSERT_GE(detached, 0);
      std::vector<std::string> rest(packets.begin() + 4, packets.end());
      EXPECT_EQ(Join(rest), std::string(reinterpret_cast<char*>(unread), unread_len));
      free(unread);
      // The handle is open and no longer the socket's.
      ASSERT_TRUE(qdtest::SendAll(detached, "live", 4));
      char buf[4];
      ASSERT_TRUE(qdtest::RecvAll(f.peer(), buf, 4));
      EXPECT_EQ(std::string("live"), std::string(buf, 4));
      close(detached);
    }
  }
}

TEST(CombineBatchedConcurrent, RepliesSentInsideOnRecvLeaveTogetherThenOnSend) {
  // Five packets in one segment, each answered inside OnRecv: the answers
  // leave together at the end of the delivery, in order, and one OnSend
  // follows (the queue is empty again).
  BatchSettings batch;
  CombineFixture f(4, &Len4, 64, false, &batch);
  ASSERT_TRUE(f.sink_.sends.WaitFor(1));
  int sends_before = f.sink_.sends.count();
  f.sink_.on_recv = [&](CQDICombineTCPSocket* s, int index) {
    std::string reply = Numbered(40, 100 + static_cast<uint32_t>(index));
    EXPECT_EQ(reply.size(), s->Send(reply.data(), static_cast<unsigned int>(reply.size())));
  };
  std::vector<std::string> in, out;
  for (uint32_t i = 0; i < 5; ++i) {
    in.push_back(Numbered(30, i));
    out.push_back(Numbered(40, 100 + i));
  }
  std::string all = Join(in);
  ASSERT_TRUE(qdtest::SendAll(f.peer(), all.data(), all.size()));
  std::string got(Join(out).size(), '\0');
  ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], got.size()));
  EXPECT_EQ(Join(out), got);
  ASSERT_TRUE(f.sink_.sends.WaitFor(sends_before + 1));
  ASSERT_TRUE(f.Run([] {}));
  EXPECT_EQ(5, f.sink_.recvs.count());
  EXPECT_EQ(sends_before + 1, f.sink_.sends.count()) << "one OnSend for the delivery";
}

// Replies a sink makes inside OnRecv, recorded as they are accepted.
struct ReplySink : CQDICombineTCPSocketSink {
  void OnRecv(const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s) override {
    reply(d, n, s, index++);
    recvs.Notify();
  }
  void OnSend(CQDICombineTCPSocket*) override {}
  void OnClose(CQDICombineTCPSocket*) override {}
  // Sends `len` bytes at `data`; what the socket accepts is what the peer
  // must get.
  void Send(CQDICombineTCPSocket* s, const void* data, unsigned int len) {
    if (s->Send(data, len) == len) accepted.append(static_cast<const char*>(data), len);
  }
  std::function<void(const unsigned char*, unsigned int, CQDICombineTCPSocket*, int)> reply;
  int index = 0;
  std::string accepted;
  qdtest::EventCounter recvs;
};

TEST(CombineBatchedConcurrent, EchoesOfTheDeliveredBytesLeaveInOrderWithOtherReplies) {
  // A reply that echoes the packet being delivered is sent from the bytes
  // read; echoes that follow one another go as one piece, anything else
  // (another reply, an echo out of turn) goes after them. Whatever the mix,
  // and whether or not the system takes everything at once (a small send
  // buffer and a peer that reads only at the end), the peer gets every
  // accepted reply in order; bytes that wait keep the socket from being
  // detached or switched out of batched mode.
  const struct {
    const char* name;
    int packets;
    size_t size;
    bool small_send_buffer;
    std::function<void(ReplySink*, const unsigned char*, unsigned int, CQDICombineTCPSocket*, int)>
        reply;
  } rows[] = {
      {"every packet echoed", 50, 120, false,
       [](ReplySink* k, const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int) {
         k->Send(s, d, n);
       }},
      {"echoes and other replies in turn", 50, 120, false,
       [](ReplySink* k, const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int i) {
         if (i % 2 == 0) {
           k->Send(s, d, n);
         } else {
           std::string other = Numbered(33, static_cast<uint32_t>(i));
           k->Send(s, other.data(), 33);
         }
       }},
      {"every other packet echoed", 50, 120, false,
       [](ReplySink* k, const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int i) {
         if (i % 2 == 0) k->Send(s, d, n);
       }},
      {"each packet echoed twice", 50, 120, false,
       [](ReplySink* k, const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int) {
         k->Send(s, d, n);
         k->Send(s, d, n);
       }},
      {"echoes wait: detaching and leaving batched mode are refused", 10, 120, false,
       [](ReplySink* k, const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int i) {
         k->Send(s, d, n);
         if (i != 9) return;
         unsigned char* unread = nullptr;
         unsigned int unread_len = 0;
         EXPECT_EQ(-1, s->DetachWithUnread(&unread, &unread_len));
         EXPECT_EQ(-1, s->Detach());
         EXPECT_EQ(0, s->SetBatchMode(0, 0, 0));
       }},
      {"echoes of 150 KB to a peer that reads at the end", 150, 1000, true,
       [](ReplySink* k, const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int) {
         k->Send(s, d, n);
       }},
      {"echoes and other replies, 150 KB, to a peer that reads at the end", 150, 1000, true,
       [](ReplySink* k, const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int i) {
         if (i % 50 == 49) {
           std::string other = Numbered(50, static_cast<uint32_t>(i));
           k->Send(s, other.data(), 50);
         }
         k->Send(s, d, n);
       }},
  };
  BatchSettings batch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    CombineFixture f(4, &Len4, 64, false, &batch);
    ReplySink sink;
    sink.reply = [&](const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int i) {
      row.reply(&sink, d, n, s, i);
    };
    ASSERT_TRUE(f.Run([&] {
      f.socket()->SetSink(&sink);
      if (row.small_send_buffer) {
        f.socket()->SetSendBufSize(4096);
        f.socket()->SetNoDelay(1);
      }
    }));
    if (row.small_send_buffer) {
      int small = 32768;
      setsockopt(f.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    std::vector<std::string> in;
    for (int i = 0; i < row.packets; ++i)
      in.push_back(Numbered(row.size, static_cast<uint32_t>(i)));
    std::string all = Join(in);
    ASSERT_TRUE(qdtest::SendAll(f.peer(), all.data(), all.size()));
    ASSERT_TRUE(sink.recvs.WaitFor(row.packets));
    std::string want;
    ASSERT_TRUE(f.Run([&] { want = sink.accepted; }));
    ASSERT_FALSE(want.empty());
    std::string got(want.size(), '\0');
    ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], got.size()));
    EXPECT_TRUE(want == got) << "the peer's bytes differ from the replies accepted";
    ASSERT_TRUE(f.Run([&] { f.socket()->SetSink(&f.sink_); }));
  }
}

TEST(CombineBatchedConcurrent, SinkChangesTheFramingInTheMiddleOfABatch) {
  // A 2-byte-head packet and two more bytes fill the 4-byte read-ahead; at
  // the first packet the sink switches to 4-byte heads. The new function
  // judges what is sent from then on (an echo of the delivered bytes, which
  // it does not frame, is refused), and the two bytes left, too few for the
  // new head, wait for the rest of their packet instead of being framed
  // past the bytes read.
  BatchSettings batch;
  batch.read_ahead = 4;
  CombineFixture f(2, &Len2, 64, false, &batch);
  ReplySink sink;
  std::vector<std::string> got;  // on the IO task until the end
  unsigned int echoed = 1;
  sink.reply = [&](const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s, int i) {
    got.emplace_back(reinterpret_cast<const char*>(d), n);
    if (i != 0) return;
    EXPECT_EQ(1, s->SetPacketLenFun(4, &Len4, 64));
    echoed = s->Send(d, n);
  };
  ASSERT_TRUE(f.Run([&] { f.socket()->SetSink(&sink); }));
  qdtest::ResetLog();
  const std::string first("\0\2\0\0", 4), rest("\0\10abcd", 6);
  ASSERT_TRUE(qdtest::SendAll(f.peer(), first.data(), first.size()));
  ASSERT_TRUE(sink.recvs.WaitFor(1));
  ASSERT_TRUE(f.Drained());
  ASSERT_TRUE(qdtest::SendAll(f.peer(), rest.data(), rest.size()));
  ASSERT_TRUE(sink.recvs.WaitFor(2));
  ASSERT_TRUE(f.Run([&] { f.socket()->SetSink(&f.sink_); }));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(first.substr(0, 2), got[0]);
  EXPECT_EQ(first.substr(2) + rest, got[1]);
  EXPECT_EQ(0u, echoed);
  EXPECT_TRUE(qdtest::LogContains("Send ulen[2] ,but len is error", "CombineTCP"));
  EXPECT_EQ(0, f.sink_.closes.count());
}

TEST(CombineBatchedConcurrent, DetachHandsOverThePartReadAhead) {
  // One packet and a half arrive; the half is held by the socket. Handed
  // over with the handle, it joins what the peer sends next into the whole
  // packet: no byte is lost, in either mode.
  std::string first = Numbered(50, 1), second = Numbered(2000, 2);
  BatchSettings batch;
  const BatchSettings* modes[] = {nullptr, &batch};
  for (const BatchSettings* mode : modes) {
    SCOPED_TRACE(mode ? "batched" : "default mode");
    qdtest::ResetLog();
    CombineFixture f(4, &Len4, 64, false, mode);
    std::string in = first + second.substr(0, 700);
    ASSERT_TRUE(qdtest::SendAll(f.peer(), in.data(), in.size()));
    ASSERT_TRUE(f.sink_.recvs.WaitFor(1));
    ASSERT_TRUE(f.Drained());
    int fd = -2;
    unsigned char* unread = nullptr;
    unsigned int unread_len = 0;
    ASSERT_TRUE(f.Run([&] {
      if (mode) {
        EXPECT_EQ(-1, f.socket()->Detach()) << "refused: bytes are read ahead";
        EXPECT_TRUE(qdtest::LogContains(
            "Detach refused: 700 bytes received and not delivered, 0 bytes not sent"));
      }
      EXPECT_EQ(-1, f.socket()->DetachWithUnread(nullptr, &unread_len));
      fd = f.socket()->DetachWithUnread(&unread, &unread_len);
      unsigned char* more = nullptr;
      unsigned int more_len = 1;
      EXPECT_EQ(-1, f.socket()->DetachWithUnread(&more, &more_len)) << "no handle left";
      EXPECT_EQ(nullptr, more);
      EXPECT_EQ(0u, more_len);
    }));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(700u, unread_len);
    std::string got(reinterpret_cast<char*>(unread), unread_len);
    free(unread);
    ASSERT_TRUE(qdtest::SendAll(f.peer(), second.data() + 700, second.size() - 700));
    std::string rest(second.size() - 700, '\0');
    ASSERT_TRUE(qdtest::RecvAll(fd, &rest[0], rest.size()));
    EXPECT_EQ(second, got + rest);
    close(fd);
    EXPECT_EQ(1, f.sink_.recvs.count());
  }
}

TEST(CombineBatchedConcurrent, SlowReaderWithHundredMegabytesQueued) {
  // The peer reads nothing while 100 MB of packets are sent: the socket
  // queues them (copied once: the memory grows by what is queued, not
  // twice that), refuses to be detached, and then hands every byte out in
  // order as the peer reads, followed by OnSend.
  const size_t kPacket = 1000, kCount = 100 * 1000;
  BatchSettings batch;
  CombineFixture f(4, &Len4, 64, false, &batch);
  ASSERT_TRUE(f.sink_.sends.WaitFor(1));
  size_t before = HeapBytes();
  size_t after = 0;
  ASSERT_TRUE(f.Run([&] {
    std::string p(kPacket, '\0');
    for (uint32_t i = 0; i < kCount; ++i) {
      Number(&p, i);
      ASSERT_EQ(kPacket, f.socket()->Send(p.data(), static_cast<unsigned int>(kPacket))) << i;
    }
    after = HeapBytes();
    unsigned char* unread = nullptr;
    unsigned int unread_len = 0;
    EXPECT_EQ(-1, f.socket()->DetachWithUnread(&unread, &unread_len)) << "bytes wait to be sent";
    EXPECT_EQ(-1, f.socket()->Detach());
  }));
  const size_t queued = kPacket * kCount;
  EXPECT_LT(after - before, queued + queued / 50) << "grew " << (after - before) << " bytes";
  int sends_before = f.sink_.sends.count();
  std::string got(kPacket, '\0'), want(kPacket, '\0');
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], kPacket)) << i;
    Number(&want, i);
    ASSERT_EQ(want, got) << i;
  }
  EXPECT_TRUE(f.sink_.sends.WaitFor(sends_before + 1)) << "OnSend once the queue is empty";
}

TEST(CombineBatchedConcurrent, SendLimitRefusesUntilTheQueueDrains) {
  BatchSettings batch;
  batch.send_limit = 20000;
  CombineFixture f(4, &Len4, 64, false, &batch);
  ASSERT_TRUE(f.sink_.sends.WaitFor(1));
  std::string p = Numbered(1000, 0);
  unsigned int accepted = 0;
  qdtest::ResetLog();
  ASSERT_TRUE(f.Run([&] {
    f.socket()->SetSendBufSize(4096);
    while (accepted < 100000 && f.socket()->Send(p.data(), 1000) == 1000) ++accepted;
  }));
  ASSERT_LT(accepted, 100000u) << "the limit was reached";
  EXPECT_EQ(0u, qdtest::CapturedLines().size()) << "a refusal for the limit logs nothing";
  int sends_before = f.sink_.sends.count();
  std::string got(1000, '\0');
  for (unsigned int i = 0; i < accepted; ++i) ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], 1000));
  ASSERT_TRUE(f.sink_.sends.WaitFor(sends_before + 1));
  ASSERT_TRUE(f.Run([&] { EXPECT_EQ(1000u, f.socket()->Send(p.data(), 1000)); }));
  ASSERT_TRUE(qdtest::RecvAll(f.peer(), &got[0], 1000));
  EXPECT_EQ(p, got);
}

TEST(CombineBatchedConcurrent, SettingsAreRefusedWhileBytesArePending) {
  CombineFixture f(4, &Len4, 64);
  std::string half = Numbered(100, 0).substr(0, 30);
  ASSERT_TRUE(qdtest::SendAll(f.peer(), half.data(), half.size()));
  ASSERT_TRUE(f.Drained());
  ASSERT_TRUE(f.Run([&] {
    EXPECT_EQ(0, f.socket()->SetBatchMode(1, 0, 0)) << "a packet is half received";
    EXPECT_EQ(0, f.socket()->SetBatchMode(0, (16u << 20) + 1, 0)) << "read-ahead too large";
  }));
  std::string rest = Numbered(100, 0).substr(30);
  ASSERT_TRUE(qdtest::SendAll(f.peer(), rest.data(), rest.size()));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(1));
  // Nothing pending now: switched on, the next packets come in batches.
  ASSERT_TRUE(f.Run([&] { EXPECT_EQ(1, f.socket()->SetBatchMode(1, 16u << 20, 0)); }));
  std::string two = Numbered(60, 1) + Numbered(70, 2);
  ASSERT_TRUE(qdtest::SendAll(f.peer(), two.data(), two.size()));
  ASSERT_TRUE(f.sink_.recvs.WaitFor(3));
  EXPECT_EQ(Numbered(70, 2), f.sink_.Packets()[2]);
}

}  // namespace
