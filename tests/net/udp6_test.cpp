// The UDP socket by address texts: an echo over ::1, sockets of one family
// and of both, what a sink that knows only the IPv4 calls still gets, an
// attached IPv6 handle, and the recovery of an IPv6 handle after a receive
// error. Peers are plain sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "quendal/net.h"
#include "quendal/socket.h"
#include "support/log_capture.h"
#include "support/net_peers.h"

using namespace halvik::av;

namespace {

// Records what the text calls tell; echoes every datagram back to its
// sender with SendTo6 when `echo` is set.
struct TextSink : CQDIUDPSocketSink {
  void OnBind(unsigned char, unsigned int, unsigned short, CQDIUDPSocket*) override {
    ++ipv4_calls;
  }
  void OnRecv(const unsigned char*, unsigned int, unsigned int, unsigned short,
              CQDIUDPSocket*) override {
    ++ipv4_calls;
  }
  void OnBind6(unsigned char ok, const char* ip, unsigned short port,
               CQDIUDPSocket* socket) override {
    (void)socket;
    bound = ok;
    bound_ip = ip;
    bound_port = port;
    binds.Notify();
  }
  void OnRecv6(const unsigned char* data, unsigned int len, const char* ip, unsigned short port,
               CQDIUDPSocket* socket) override {
    std::string d(reinterpret_cast<const char*>(data), len);
    {
      std::lock_guard<std::mutex> l(m);
      froms.push_back(std::string(ip) + " " + std::to_string(port) + " " + d);
    }
    if (echo) sent = socket->SendTo6(ip, port, d.data(), len);
    recvs.Notify();
  }
  std::string From(size_t i) {
    std::lock_guard<std::mutex> l(m);
    return i < froms.size() ? froms[i] : std::string();
  }

  bool echo = true;
  int ipv4_calls = 0;
  int bound = -1;
  std::string bound_ip;
  unsigned short bound_port = 0;
  int sent = 0;
  std::mutex m;
  std::vector<std::string> froms;  // "ip port data"
  qdtest::EventCounter binds, recvs;
};

// Knows only the IPv4 calls: the defaults of the text calls serve it.
struct PlainSink : CQDIUDPSocketSink {
  void OnBind(unsigned char ok, unsigned int ip_, unsigned short port_, CQDIUDPSocket*) override {
    bound = ok;
    ip = ip_;
    port = port_;
  }
  void OnRecv(const unsigned char* data, unsigned int len, unsigned int ip_, unsigned short port_,
              CQDIUDPSocket*) override {
    std::lock_guard<std::mutex> l(m);
    got.push_back(std::string(reinterpret_cast<const char*>(data), len));
    from_ip = ip_;
    from_port = port_;
    recvs.Notify();
  }
  int bound = -1;
  unsigned int ip = 1;
  unsigned short port = 0;
  std::mutex m;
  std::vector<std::string> got;
  unsigned int from_ip = 0;
  unsigned short from_port = 0;
  qdtest::EventCounter recvs;
};

TEST(Udp6Concurrent, EchoOverIpv6Loopback) {
  qdtest::IOTaskRunner io;
  TextSink sink;
  CQDIUDPSocket* s = nullptr;
  char name[64] = {0};
  unsigned short name_port = 0;
  ASSERT_TRUE(io.Run([&] {
    s = QDCreateNoneProxyUDPSocket();
    s->SetSink(&sink);
    EXPECT_EQ(1, s->Create6(0, "::1", 0));
    EXPECT_EQ(1, sink.binds.count()) << "OnBind6 comes before Create6 returns";
    EXPECT_EQ(1, s->GetSockName6(name, sizeof(name), &name_port));
  }));
  EXPECT_EQ(1, sink.bound);
  EXPECT_EQ("::1", sink.bound_ip);
  EXPECT_NE(0, sink.bound_port);
  EXPECT_STREQ("::1", name);
  EXPECT_EQ(sink.bound_port, name_port);
  qdtest::LoopbackUdpPeer peer(AF_INET6);
  for (int i = 0; i < 5; ++i) {
    std::string ping = "ping " + std::to_string(i);
    ASSERT_TRUE(peer.Send(sink.bound_port, ping));
    EXPECT_EQ(ping, peer.Recv()) << "the echo came back";
    EXPECT_EQ("::1 " + std::to_string(peer.port()) + " " + ping, sink.From(static_cast<size_t>(i)));
  }
  EXPECT_EQ(0, sink.ipv4_calls) << "a text socket reports through the text calls only";
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

TEST(Udp6Concurrent, OneFamilyOrBothFromTheAddressGiven) {
  struct Row {
    const char* name;
    const char* ip;        // given to Create6
    const char* bound_ip;  // reported by OnBind6
    bool reaches4, reaches6;
  } rows[] = {
      {"IPv6 loopback", "::1", "::1", false, true},
      {"IPv6 in brackets", "[::1]", "::1", false, true},
      {"IPv4 loopback", "127.0.0.1", "127.0.0.1", true, false},
      {"both families (null)", nullptr, "::", true, true},
      {"both families (empty)", "", "::", true, true},
  };
  qdtest::IOTaskRunner io;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextSink sink;
    CQDIUDPSocket* s = nullptr;
    ASSERT_TRUE(io.Run([&] {
      s = QDCreateNoneProxyUDPSocket();
      s->SetSink(&sink);
      EXPECT_EQ(1, s->Create6(0, row.ip, 0));
    }));
    EXPECT_EQ(row.bound_ip, sink.bound_ip);
    int received = 0;
    for (int family : {AF_INET, AF_INET6}) {
      qdtest::LoopbackUdpPeer peer(family);
      bool reaches = family == AF_INET6 ? row.reaches6 : row.reaches4;
      if (reaches) {
        // The sender comes as the family's own text (IPv4 unmapped), and
        // the echo reaches it.
        ASSERT_TRUE(peer.Send(sink.bound_port, "hi"));
        EXPECT_EQ("hi", peer.Recv());
        ++received;
        ASSERT_TRUE(sink.recvs.WaitFor(received));
        EXPECT_EQ(std::string(peer.loopback()) + " " + std::to_string(peer.port()) + " hi",
                  sink.From(static_cast<size_t>(received - 1)));
      } else {
        int sent = 1;
        ASSERT_TRUE(io.Run([&] { sent = s->SendTo6(peer.loopback(), peer.port(), "x", 1); }));
        EXPECT_LE(sent, 0) << "a family the socket cannot reach";
      }
    }
    ASSERT_TRUE(io.Run([&] { delete s; }));
  }
}

TEST(Udp6Concurrent, RefusalsOfTheTextCalls) {
  qdtest::IOTaskRunner io;
  qdtest::LoopbackUdpPeer taken(AF_INET6);
  TextSink sink;
  ASSERT_TRUE(io.Run([&] {
    CQDIUDPSocket* s = QDCreateNoneProxyUDPSocket();
    s->SetSink(&sink);
    struct Create {
      const char* name;
      const char* ip;
      unsigned short port;
    } creates[] = {
        {"not an address", "not an address", 0},
        {"a name", "localhost", 0},
        {"an unclosed bracket", "[::1", 0},
        {"a port in use", "::1", taken.port()},
    };
    for (const Create& c : creates) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(0, s->Create6(0, c.ip, c.port));
    }
    EXPECT_EQ(0, sink.binds.count()) << "no OnBind6 for a socket that was not made";
    char buf[16], ip[64];
    EXPECT_EQ(0, s->SendTo6("::1", taken.port(), "x", 1)) << "no handle";
    EXPECT_EQ(0, s->RecvFrom6(buf, sizeof(buf), ip, sizeof(ip), nullptr)) << "no handle";
    EXPECT_EQ(0, s->GetSockName6(ip, sizeof(ip), nullptr)) << "no handle";
    ASSERT_EQ(1, s->Create6(0, "::1", 0));
    struct Send {
      const char* name;
      const char* ip;
      unsigned short port;
      const char* data;
      unsigned int len;
    } sends[] = {
        {"port 0", "::1", 0, "x", 1},
        {"null address", nullptr, taken.port(), "x", 1},
        {"a name", "localhost", taken.port(), "x", 1},
        {"null data", "::1", taken.port(), nullptr, 1},
        {"length 0", "::1", taken.port(), "x", 0},
    };
    for (const Send& c : sends) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(0, s->SendTo6(c.ip, c.port, c.data, c.len));
    }
    delete s;
  }));
}

TEST(Udp6Concurrent, ASinkOfTheIpv4CallsKeepsItsIpv4Datagrams) {
  qdtest::IOTaskRunner io;
  PlainSink sink;
  CQDIUDPSocket* s = nullptr;
  ASSERT_TRUE(io.Run([&] {
    s = QDCreateNoneProxyUDPSocket();
    s->SetSink(&sink);
    EXPECT_EQ(1, s->Create6(0, nullptr, 0));
  }));
  EXPECT_EQ(1, sink.bound);
  EXPECT_EQ(0u, sink.ip) << "bound to any IPv6 address";
  ASSERT_NE(0, sink.port);
  qdtest::LoopbackUdpPeer v6(AF_INET6), v4(AF_INET);
  ASSERT_TRUE(v6.Send(sink.port, "from IPv6"));
  ASSERT_TRUE(v4.Send(sink.port, "from IPv4"));
  ASSERT_TRUE(sink.recvs.WaitFor(1));
  std::lock_guard<std::mutex> l(sink.m);
  EXPECT_EQ(std::vector<std::string>{"from IPv4"}, sink.got)
      << "the IPv6 sender has no IPv4 address to report";
  EXPECT_EQ(htonl(INADDR_LOOPBACK), sink.from_ip);
  EXPECT_EQ(v4.port(), sink.from_port);
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

TEST(Udp6Concurrent, AnAttachedIpv6HandleAndItsRecovery) {
  qdtest::IOTaskRunner io;
  qdtest::ResetLog();
  TextSink sink;
  sink.echo = false;
  CQDIUDPSocket* s = nullptr;
  int fd = qdsocket_create6(0, 0, AF_INET6);
  ASSERT_EQ(1, qdsocket_bind6(fd, "::1", 0));
  unsigned short port = 0;
  ASSERT_EQ(1, qdsocket_getsockname6(fd, nullptr, &port));
  ASSERT_TRUE(io.Run([&] {
    s = QDCreateNoneProxyUDPSocket();
    s->SetSink(&sink);
    EXPECT_EQ(1, s->Attach(fd));
  }));
  qdtest::LoopbackUdpPeer peer(AF_INET6);
  ASSERT_TRUE(peer.Send(port, "attached"));
  ASSERT_TRUE(sink.recvs.WaitFor(1));
  EXPECT_EQ("::1 " + std::to_string(peer.port()) + " attached", sink.From(0));

  // A socket made with Create6 recovers on its address after a receive
  // error (a datagram refused by a closed port).
  ASSERT_TRUE(io.Run([&] { EXPECT_EQ(1, s->Create6(0, "::1", 0)); }));
  port = sink.bound_port;
  unsigned short closed_port = 0;
  {
    qdtest::LoopbackUdpPeer gone(AF_INET6);
    closed_port = gone.port();
  }
  ASSERT_TRUE(io.Run([&] {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(closed_port);
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, connect(s->GetSocket(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    send(s->GetSocket(), "x", 1, MSG_NOSIGNAL);
  }));
  ASSERT_TRUE(qdtest::WaitForLog("Udp RecoverSocket success port["));
  ASSERT_TRUE(peer.Send(port, "recovered"));
  ASSERT_TRUE(sink.recvs.WaitFor(2));
  EXPECT_EQ("::1 " + std::to_string(peer.port()) + " recovered", sink.From(1));
  char name[64] = {0};
  unsigned short name_port = 0;
  ASSERT_TRUE(io.Run([&] { EXPECT_EQ(1, s->GetSockName6(name, sizeof(name), &name_port)); }));
  EXPECT_STREQ("::1", name);
  EXPECT_EQ(port, name_port);
  EXPECT_EQ(1, sink.binds.count()) << "Create6 told OnBind6, the recovery nothing";
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

}  // namespace
