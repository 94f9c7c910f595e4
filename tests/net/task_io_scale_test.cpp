// One IO task with many sockets: 10,000 loopback connections at once (their
// far ends in a child process), and a bounded run of connects, sends,
// detaches and closes in random order.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quendal/combine_socket.h"
#include "quendal/fevent.h"
#include "quendal/socket.h"
#include "quendal/task_io.h"
#include "support/combine_fixture.h"
#include "support/net_peers.h"

using namespace halvik::av;

namespace {

// Open handles of the process.
int OpenHandles() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the directory's own handle
}

// The count is read inside Run, on the task itself. When the lambda does not run, n stays -1,
// which equals neither 0 nor 10000, so the checks on those sizes fail.
int LoopSize(qdtest::IOTaskRunner* io) {
  int n = -1;
  io->Run([&] { n = qdfe_fdsize(CQDTaskIO::GetFevent()); });
  return n;
}

// The packet that connection `id` sends as its `seq`-th.
std::string PacketOf(uint32_t id, uint32_t seq) {
  // For id 7 and seq 1 the body is 7/1, and Packet2 puts a head of 00 05 before it, since the
  // length counts its own two bytes. Receivers rebuild the packet from id and count instead of
  // keeping what was sent.
  return qdtest::Packet2(std::to_string(id) + "/" + std::to_string(seq));
}

// Many framed sockets on one task; runs on the task's thread except where
// the test thread waits on the counters.
class ManySink : public CQDICombineTCPSocketSink {
 public:
  void OnRecv(const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s) override {
    auto it = m_index.find(s);
    if (it == m_index.end()) {
      ++stale;
    } else {
      uint32_t id = it->second;
      // m_got[id] is the sequence number expected next, so an echo that is repeated, out of order
      // or meant for another connection fails to match. The count advances even after a mismatch.
      if (std::string(reinterpret_cast<const char*>(d), n) != PacketOf(id, m_got[id])) ++wrong;
      ++m_got[id];
    }
    // Notified last, so that a test thread woken by the count finds this packet already checked.
    // Stale events are counted here too.
    recvs.Notify();
  }
  void OnSend(CQDICombineTCPSocket*) override {}
  void OnClose(CQDICombineTCPSocket* s) override {
    auto it = m_index.find(s);
    if (it == m_index.end())
      ++stale;
    else
      ++m_closed[it->second];
    closes.Notify();
  }
  void Add(CQDICombineTCPSocket* s, uint32_t id) {
    m_index[s] = id;
    // Both vectors grow together and keep their old counts; id 4 on an empty sink makes five
    // slots. The entry has to exist before the first event, so the test adds a socket before
    // attaching it.
    m_got.resize(std::max<size_t>(m_got.size(), id + 1));
    m_closed.resize(m_got.size());
  }
  int Closed(uint32_t id) const { return m_closed[id]; }
  std::atomic<int> stale{0}, wrong{0};
  qdtest::EventCounter recvs, closes;

 private:
  std::unordered_map<CQDICombineTCPSocket*, uint32_t> m_index;
  std::vector<uint32_t> m_got;
  std::vector<int> m_closed;
};

TEST(TaskIOScaleConcurrent, TenThousandConnectionsOnOneTask) {
  const uint32_t kConns = 10000;
  const auto kWait = std::chrono::seconds(60);
  qdtest::ChildEchoPeer peer;
  ASSERT_TRUE(peer.running()) << "the echo process did not start";
  qdtest::IOTaskRunner io("scale");
  std::vector<int> fds;
  for (uint32_t i = 0; i < kConns; ++i) {
    int fd = qdtest::ConnectTo(peer.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // Every other socket in batched mode; each sends its first packet.
  ManySink sink;
  std::vector<CQDICombineTCPSocket*> sockets(kConns, nullptr);
  for (uint32_t from = 0; from < kConns; from += 1000) {
    ASSERT_TRUE(io.Run([&] {
      for (uint32_t i = from; i < from + 1000 && i < kConns; ++i) {
        CQDICombineTCPSocket* s = QDCreateCombineTCPSocket();
        sockets[i] = s;
        sink.Add(s, i);
        s->SetSink(&sink);
        s->SetPacketLenFun(2, &qdtest::Len2, 64);
        if (i % 2 == 0) s->SetBatchMode(1, 0, 0);
        s->Attach(fds[i]);
        s->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
        std::string p = PacketOf(i, 0);
        EXPECT_EQ(p.size(), s->Send(p.data(), static_cast<unsigned int>(p.size())));
      }
    }));
  }
  ASSERT_TRUE(sink.recvs.WaitFor(static_cast<int>(kConns), kWait)) << sink.recvs.count();
  EXPECT_EQ(static_cast<int>(kConns), LoopSize(&io));
  // A second packet on every connection: the loop keeps serving them all.
  ASSERT_TRUE(io.Run([&] {
    for (uint32_t i = 0; i < kConns; ++i) {
      std::string p = PacketOf(i, 1);
      sockets[i]->Send(p.data(), static_cast<unsigned int>(p.size()));
    }
  }));
  ASSERT_TRUE(sink.recvs.WaitFor(static_cast<int>(2 * kConns), kWait)) << sink.recvs.count();
  // The far ends all go at once: every socket hears its close once.
  peer.Kill();
  ASSERT_TRUE(sink.closes.WaitFor(static_cast<int>(kConns), kWait)) << sink.closes.count();
  ASSERT_TRUE(io.Run([&] {
    for (uint32_t i = 0; i < kConns; ++i) EXPECT_EQ(1, sink.Closed(i)) << "connection " << i;
  }));
  // The socket objects still exist here, so it is the close that took them out of the loop, not
  // their destructors.
  EXPECT_EQ(0, LoopSize(&io)) << "closed sockets leave the loop";
  // Deleted on the task that serves them, and before the sink goes, which was declared after the
  // task and so is destroyed first.
  ASSERT_TRUE(io.Run([&] {
    for (CQDICombineTCPSocket* s : sockets) delete s;
  }));
  EXPECT_EQ(0, sink.stale.load());
  EXPECT_EQ(0, sink.wrong.load());
  EXPECT_EQ(2 * static_cast<int>(kConns), sink.recvs.count());
}

// Connections made, used, detached and closed in random order on one task,
// while their handle numbers are reused at once. Every event must reach the
// live socket it belongs to, in order; nothing may be left behind.
class Stress : public CQDITCPCnnSocketSink, public CQDICombineTCPSocketSink {
 public:
  Stress(unsigned short port, uint32_t seed) : m_port(port), m_rand(seed) {}

  // Some random steps (on the task).
  void Steps(int n) {
    for (int i = 0; i < n; ++i) {
      // Out of six draws two connect, two send, one closes and one detaches, so additions and
      // removals are tried equally often.
      switch (m_rand() % 6) {
        case 0:
        case 1:
          Connect();
          break;
        case 2:
        case 3:
          SendOne();
          break;
        case 4:
          CloseOne();
          break;
        default:
          DetachOne();
          break;
      }
    }
  }
  // Ends everything (on the task).
  void EndAll() {
    for (CQDITCPCnnSocket* c : m_connecting) delete c;
    m_connecting.clear();
    for (auto& kv : m_live) delete kv.first;
    m_live.clear();
  }

  void OnConnected(unsigned char success, CQDITCPCnnSocket* c, unsigned char) override {
    // An object that is no longer in the set was deleted earlier, so its pointer is only counted
    // and not used.
    if (!m_connecting.erase(c)) {
      ++stale;
      return;
    }
    // Detach takes the handle out before the delete, so that the framed socket can go on with the
    // same connection. A failed connect yields -1 and ends below.
    int fd = success ? c->Detach() : -1;
    delete c;
    if (fd < 0) return;  // the peer's backlog was full for a moment
    CQDICombineTCPSocket* s = QDCreateCombineTCPSocket();
    s->SetSink(this);
    s->SetPacketLenFun(2, &qdtest::Len2, 64);
    if (m_rand() % 2) s->SetBatchMode(1, 0, 0);
    s->Attach(fd);
    s->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
    // Pointers and handle numbers come round again, but each connection gets a fresh id, so an
    // echo left from an earlier one does not match the packets expected here.
    m_live[s] = Conn{m_nextId++, 0, 0};
    ++connected;
  }
  void OnRecv(const unsigned char* d, unsigned int n, CQDICombineTCPSocket* s) override {
    auto it = m_live.find(s);
    if (it == m_live.end()) {
      ++stale;
      return;
    }
    Conn& c = it->second;
    // An echo needs a send before it: with sent 2 and received 2 the next packet is wrong whatever
    // it holds.
    if (c.received >= c.sent ||
        std::string(reinterpret_cast<const char*>(d), n) != PacketOf(c.id, c.received))
      ++wrong;
    ++c.received;
    ++echoes;
  }
  void OnSend(CQDICombineTCPSocket* s) override {
    if (!m_live.count(s)) ++stale;
  }
  void OnClose(CQDICombineTCPSocket* s) override {
    // The entry goes before the object, so a later event with this pointer counts as stale unless
    // a new socket has taken the same address.
    if (!m_live.erase(s)) {
      ++stale;
      return;
    }
    ++peer_closes;
    delete s;  // inside its own notification
  }

  int stale = 0, wrong = 0, connected = 0, echoes = 0, peer_closes = 0;

 private:
  struct Conn {
    uint32_t id;
    uint32_t sent;
    uint32_t received;
  };
  void Connect() {
    if (m_connecting.size() + m_live.size() >= 200) return;
    CQDITCPCnnSocket* c = QDCreateNoneProxyCnnTCPSocket();
    c->SetSink(this);
    // The set gets the object only after Connect has returned, so OnConnected must not come from
    // inside that call; it would be counted as stale.
    if (c->Connect("127.0.0.1", m_port, 5000))
      m_connecting.insert(c);
    else
      delete c;
  }
  CQDICombineTCPSocket* AnyLive() {
    if (m_live.empty()) return nullptr;
    auto it = m_live.begin();
    std::advance(it, static_cast<long>(m_rand() % m_live.size()));
    return it->first;
  }
  void SendOne() {
    CQDICombineTCPSocket* s = AnyLive();
    if (!s) return;
    Conn& c = m_live[s];
    std::string p = PacketOf(c.id, c.sent);
    // sent advances only when the whole packet was taken, so a refused packet's number is used
    // again by the next send and the peer sees no gap.
    if (s->Send(p.data(), static_cast<unsigned int>(p.size())) == p.size()) ++c.sent;
  }
  void CloseOne() {
    if (m_rand() % 2 && !m_connecting.empty()) {
      auto it = m_connecting.begin();
      delete *it;
      m_connecting.erase(it);
      return;
    }
    CQDICombineTCPSocket* s = AnyLive();
    if (!s) return;
    m_live.erase(s);
    delete s;
  }
  void DetachOne() {
    CQDICombineTCPSocket* s = AnyLive();
    if (!s) return;
    unsigned char* unread = nullptr;
    unsigned int len = 0;
    int fd = s->DetachWithUnread(&unread, &len);
    // The buffer is freed on both paths, before the handle is looked at; free accepts null, so an
    // untouched pointer does no harm.
    free(unread);
    if (fd < 0) return;  // bytes still wait to be sent: it stays
    close(fd);
    m_live.erase(s);
    delete s;
  }

  unsigned short m_port;
  std::mt19937 m_rand;
  uint32_t m_nextId = 0;
  std::set<CQDITCPCnnSocket*> m_connecting;
  std::map<CQDICombineTCPSocket*, Conn> m_live;
};

TEST(TaskIOScaleConcurrent, ConnectSendDetachAndCloseInRandomOrder) {
  const auto kRun = std::chrono::seconds(30);
  // Taken before the echo process starts, so the peer's own handles must be gone too by the final
  // count.
  int handles_before = OpenHandles();
  qdtest::ChildEchoPeer peer;
  ASSERT_TRUE(peer.running()) << "the echo process did not start";
  // The seed differs from run to run; the trace prints it with a failure so that the same draws
  // can be repeated.
  uint32_t seed = static_cast<uint32_t>(std::random_device()());
  SCOPED_TRACE("seed " + std::to_string(seed));
  {
    qdtest::IOTaskRunner io("stress");
    int loop_before = LoopSize(&io);
    Stress stress(peer.port(), seed);
    // Twenty steps at a time, so that the task can deliver events between the batches.
    auto end = std::chrono::steady_clock::now() + kRun;
    while (std::chrono::steady_clock::now() < end) ASSERT_TRUE(io.Run([&] { stress.Steps(20); }));
    ASSERT_TRUE(io.Run([&] { stress.EndAll(); }));
    EXPECT_EQ(loop_before, LoopSize(&io)) << "every registration is gone";
    ASSERT_TRUE(io.Run([&] {
      EXPECT_EQ(0, stress.stale) << "an event reached a socket that was gone";
      EXPECT_EQ(0, stress.wrong) << "an echo reached the wrong socket or came out of order";
      EXPECT_GT(stress.connected, 100);
      EXPECT_GT(stress.echoes, 1000);
      EXPECT_EQ(0, stress.peer_closes) << "the echo process closes nothing";
    }));
  }
  peer.Kill();
  EXPECT_EQ(handles_before, OpenHandles()) << "no handle is left open";
}

}  // namespace
