// The SOCKS5 UDP socket over IPv6: real dante on ::1 and 127.0.0.1 relaying
// to UDP echo peers of both families, and a scripted proxy whose relay is
// IPv6 (datagram headers of address type 4 both ways, which local sockets
// can reach which relays).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quendal/proxy.h"
#include "quendal/socket.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/proxy_daemons.h"
#include "support/scripted_peer.h"

using namespace halvik::av;

namespace {

using qdtest::Bytes;

// The 16 bytes of an IPv6 address text.
std::string V6Bytes(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 16);
}

bool IsV6(const std::string& ip) {
  return ip.find(':') != std::string::npos;
}

// The daemon's log, for a failure's message.
std::string LogOf(const qdtest::ProxyDaemon& d) {
  std::ifstream in(d.dir() + "/danted.log");
  std::ostringstream out;
  out << in.rdbuf();
  for (const qdtest::CapturedLine& l : qdtest::CapturedLines()) out << l.text << "\n";
  return out.str();
}

// Records both kinds of calls; senders as "ip port data".
struct Sink : CQDIUDPSocketSink {
  void OnBind(unsigned char ok, unsigned int, unsigned short port, CQDIUDPSocket*) override {
    Bound("value", ok, port);
  }
  void OnBind6(unsigned char ok, const char* ip, unsigned short port, CQDIUDPSocket*) override {
    Bound(std::string("text ") + ip, ok, port);
  }
  void OnRecv(const unsigned char* d, unsigned int n, unsigned int ip, unsigned short port,
              CQDIUDPSocket*) override {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &ip, text, sizeof(text));
    Got(std::string("value ") + text, d, n, port);
  }
  void OnRecv6(const unsigned char* d, unsigned int n, const char* ip, unsigned short port,
               CQDIUDPSocket*) override {
    Got(std::string("text ") + ip, d, n, port);
  }
  void Bound(const std::string& how, unsigned char ok, unsigned short port) {
    {
      std::lock_guard<std::mutex> l(m);
      bind_call = how;
      success = ok;
      bind_port = port;
    }
    binds.Notify();
  }
  void Got(const std::string& from, const unsigned char* d, unsigned int n, unsigned short port) {
    {
      std::lock_guard<std::mutex> l(m);
      got.push_back(from + " " + std::to_string(port) + " " +
                    std::string(reinterpret_cast<const char*>(d), n));
    }
    recvs.Notify();
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  std::mutex m;
  std::string bind_call;
  int success = -1;
  unsigned short bind_port = 0;
  std::vector<std::string> got;
  qdtest::EventCounter binds, recvs;
};

// A SOCKS5 UDP socket for proxy:port, made on the task with Create6 (of
// `local`) or, for a null `local`, with Create.
CQDIUDPSocket* Make(qdtest::IOTaskRunner& io, Sink* sink, const char* proxy, unsigned short port,
                    const char* local) {
  CQDIUDPSocket* s = nullptr;
  io.Run([&] {
    s = QDCreateProxyUDPSocket(QDPROXY_TYPE_SOCKS5, proxy, port, nullptr, nullptr);
    if (!s) return;
    s->SetSink(sink);
    EXPECT_EQ(1, local ? s->Create6(2000, local, 0) : s->Create(2000, 0, 0));
  });
  return s;
}

TEST(Socks5Udp6Concurrent, DanteRelaysBetweenBothFamilies) {
  struct Row {
    const char* name;
    const char* proxy;
    const char* target;
    const char* local;  // Create6's address; null for Create
    const char* heard;  // how datagrams from the target are told
  } rows[] = {
      {"IPv4 proxy, IPv4 target", "127.0.0.1", "127.0.0.1", "", "text"},
      {"IPv4 proxy, IPv6 target", "127.0.0.1", "::1", "", "text"},
      {"IPv6 proxy, IPv4 target", "::1", "127.0.0.1", "", "text"},
      {"IPv6 proxy, IPv6 target", "::1", "::1", "::1", "text"},
      {"IPv4 socket of Create, IPv6 target", "127.0.0.1", "::1", nullptr, "text"},
      {"IPv4 socket of Create, IPv4 target", "127.0.0.1", "127.0.0.1", nullptr, "value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::DanteDaemon dante(false, row.proxy, true);
    ASSERT_TRUE(dante.started()) << dante.error();
    qdtest::LoopbackUdpPeer echo(IsV6(row.target) ? AF_INET6 : AF_INET, true);
    qdtest::IOTaskRunner io;
    Sink sink;
    CQDIUDPSocket* s = Make(io, &sink, row.proxy, dante.port(), row.local);
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(sink.binds.WaitFor(1));
    EXPECT_EQ(1, sink.success) << LogOf(dante);
    EXPECT_EQ(row.local ? "text " + std::string(*row.local ? row.local : "::") : "value",
              sink.bind_call);
    EXPECT_NE(0, sink.bind_port);
    std::string bracketed = IsV6(row.target) ? "[" + std::string(row.target) + "]" : row.target;
    io.Run([&] {
      EXPECT_EQ(4, s->SendTo6(row.target, echo.port(), "ping", 4));
      EXPECT_EQ(4, s->SendTo(bracketed.c_str(), echo.port(), "pong", 4));
    });
    ASSERT_TRUE(sink.recvs.WaitFor(2)) << LogOf(dante);
    std::string from =
        std::string(row.heard) + " " + row.target + " " + std::to_string(echo.port());
    EXPECT_EQ((std::vector<std::string>{from + " ping", from + " pong"}), sink.Got());
    io.Run([&] { delete s; });
  }
}

// A scripted proxy that grants UDP ASSOCIATE with a relay on ip:port (the
// reply of address type 1 or 4) and keeps the control connection open.
qdtest::ScriptedPeer::Script Granting(const std::string& ip, unsigned short port) {
  return [ip, port](qdtest::ScriptedConn& c, int) {
    std::string greeting, req;
    if (!c.Read(3, &greeting) || !c.Write(Bytes({5, 0})) || !c.Read(10, &req)) return;
    std::string reply =
        IsV6(ip) ? Bytes({5, 0, 0, 4}) + V6Bytes(ip.c_str()) : Bytes({5, 0, 0, 1, 127, 0, 0, 1});
    if (!c.Write(reply + qdtest::PortBytes(port))) return;
    c.WaitClosed();
  };
}

TEST(Socks5Udp6Concurrent, HeadersOfAnIpv6Relay) {
  qdtest::LoopbackUdpPeer relay(AF_INET6), stranger(AF_INET6);
  qdtest::ScriptedPeer proxy(Granting("::1", relay.port()));
  qdtest::IOTaskRunner io;
  Sink sink;
  CQDIUDPSocket* s = Make(io, &sink, "127.0.0.1", proxy.port(), "");
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(sink.binds.WaitFor(1));
  ASSERT_EQ(1, sink.success);

  SCOPED_TRACE("datagrams to the relay");
  io.Run([&] {
    EXPECT_EQ(1, s->SendTo6("2001:db8::1", 53, "a", 1));
    EXPECT_EQ(1, s->SendTo6("[::1]", 53, "b", 1));
    EXPECT_EQ(1, s->SendTo6("10.0.0.1", 53, "c", 1));
    EXPECT_EQ(1, s->SendTo("2001:db8::1", 53, "d", 1));
    EXPECT_EQ(0, s->SendTo6("example.invalid", 53, "e", 1)) << "no address";
    EXPECT_EQ(0, s->SendTo6(nullptr, 53, "e", 1));
    EXPECT_EQ(0, s->SendTo6("::1", 0, "e", 1));
    EXPECT_EQ(0, s->SendTo6("::1", 53, "e", 0));
  });
  std::string to_db8 = Bytes({0, 0, 0, 4}) + V6Bytes("2001:db8::1") + Bytes({0, 53});
  for (const std::string& e :
       {to_db8 + "a", Bytes({0, 0, 0, 4}) + V6Bytes("::1") + Bytes({0, 53}) + "b",
        Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "c", to_db8 + "d"})
    EXPECT_EQ(e, relay.Recv());

  SCOPED_TRACE("datagrams from the relay");
  std::string from_db8 = Bytes({0, 0, 0, 4}) + V6Bytes("2001:db8::5") + qdtest::PortBytes(4242);
  struct Row {
    const char* name;
    qdtest::LoopbackUdpPeer* from;
    std::string bytes;
  } rows[] = {
      {"IPv6 sender", &relay, from_db8 + "six"},
      {"IPv4 sender", &relay, Bytes({0, 0, 0, 1, 10, 0, 0, 9, 0, 7}) + "four"},
      {"IPv6 header only", &relay, from_db8},
      {"IPv6 header cut short", &relay, from_db8.substr(0, 12)},
      {"fragment byte not zero", &relay, Bytes({0, 0, 1, 4}) + V6Bytes("::1") + Bytes({0, 1, 'f'})},
      {"not from the relay", &stranger, from_db8 + "stranger"},
      {"the last one", &relay, from_db8 + "last"},
  };
  for (const Row& row : rows) ASSERT_TRUE(row.from->Send(sink.bind_port, row.bytes)) << row.name;
  ASSERT_TRUE(sink.recvs.WaitFor(3));
  EXPECT_EQ((std::vector<std::string>{"text 2001:db8::5 4242 six", "text 10.0.0.9 7 four",
                                      "text 2001:db8::5 4242 last"}),
            sink.Got());
  char buf[64];
  char ip[64];
  unsigned short port = 0;
  io.Run([&] {
    EXPECT_EQ(1, s->GetSockName6(ip, sizeof(ip), &port));
    EXPECT_EQ(sink.bind_port, port);
  });
  // RecvFrom6 reads what the loop has not taken: nothing is left here.
  io.Run([&] { EXPECT_EQ(0, s->RecvFrom6(buf, sizeof(buf), ip, sizeof(ip), &port)); });
  io.Run([&] { delete s; });
}

TEST(Socks5Udp6Concurrent, OnlyARelayTheLocalSocketCanReachIsTaken) {
  qdtest::LoopbackUdpPeer relay6(AF_INET6), relay4(AF_INET);
  struct Row {
    const char* name;
    const char* relay;
    const char* local;  // Create6's address; null for Create
    int success;
  } rows[] = {
      {"IPv6 relay, socket of Create", "::1", nullptr, 0},
      {"IPv6 relay, IPv4 socket", "::1", "127.0.0.1", 0},
      {"IPv4 relay, IPv6-only socket", "127.0.0.1", "::1", 0},
      {"IPv6 relay, IPv6-only socket", "::1", "::1", 1},
      {"IPv4 relay, socket of both families", "127.0.0.1", "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unsigned short port = IsV6(row.relay) ? relay6.port() : relay4.port();
    qdtest::ScriptedPeer proxy(Granting(row.relay, port));
    qdtest::IOTaskRunner io;
    Sink sink;
    CQDIUDPSocket* s = Make(io, &sink, "127.0.0.1", proxy.port(), row.local);
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(sink.binds.WaitFor(1));
    EXPECT_EQ(row.success, sink.success);
    EXPECT_EQ(row.local ? "text" : "value", sink.bind_call.substr(0, row.local ? 4 : 5));
    io.Run([&] { EXPECT_EQ(row.success, s->SendTo6("::1", 9, "x", 1)); });
    io.Run([&] { delete s; });
  }
}

}  // namespace
