// The SOCKS5 UDP socket against a scripted proxy and relay (datagram
// headers both ways, foreign and malformed datagrams) and against real
// dante (with and without user/password) and microsocks (which refuses).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "quendal/net.h"
#include "quendal/proxy.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/proxy_daemons.h"
#include "support/scripted_peer.h"

using namespace halvik::av;

namespace {

using qdtest::Bytes;

// inet_addr returns the address in network byte order, the form the sink's ip values are compared
// in. Ports are plain host numbers, such as 4242.
uint32_t Ip(const char* dotted) {
  return inet_addr(dotted);
}

struct Datagram {
  std::string data;
  unsigned int ip;
  unsigned short port;
};

// Keeps the datagrams in order of arrival, each with the sender reported for it. The lock is
// released before Notify, so a woken test can call Got at once.
struct UdpSink : CQDIUDPSocketSink {
  void OnBind(unsigned char ok, unsigned int ip, unsigned short port, CQDIUDPSocket*) override {
    {
      std::lock_guard<std::mutex> l(m);
      success = ok;
      bind_ip = ip;
      bind_port = port;
    }
    binds.Notify();
  }
  void OnRecv(const unsigned char* d, unsigned int n, unsigned int ip, unsigned short port,
              CQDIUDPSocket*) override {
    {
      std::lock_guard<std::mutex> l(m);
      got.push_back({std::string(reinterpret_cast<const char*>(d), n), ip, port});
    }
    recvs.Notify();
  }
  std::vector<Datagram> Got() {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  std::mutex m;
  int success = -1;
  // Address and port start at 1 because a failed bind reports 0 for both; starting at 0 would hide
  // a callback that did not set them.
  unsigned int bind_ip = 1;
  unsigned short bind_port = 1;
  std::vector<Datagram> got;
  qdtest::EventCounter binds, recvs;
};

// A SOCKS5 UDP socket for the proxy, created on the task; OnBind is not
// told before Create returns.
CQDIUDPSocket* CreateOnTask(qdtest::IOTaskRunner& io, UdpSink* sink, unsigned short proxy_port,
                            const char* user = nullptr, const char* password = nullptr) {
  CQDIUDPSocket* s = nullptr;
  io.Run([&] {
    s = QDCreateProxyUDPSocket(QDPROXY_TYPE_SOCKS5, "127.0.0.1", proxy_port, user, password);
    // Leaves s null, and the callers that assert on the result stop there. A failed Create is only
    // recorded, and the socket is still returned for deletion.
    if (!s) return;
    s->SetSink(sink);
    EXPECT_EQ(1, s->Create(2000, 0, 0));
    // The proxy's answer needs the loop, which cannot go on before this lambda returns, so a count
    // of 0 here does not depend on timing.
    EXPECT_EQ(0, sink->binds.count()) << "told once the relay is granted";
  });
  return s;
}

void DeleteOnTask(qdtest::IOTaskRunner& io, CQDIUDPSocket* s) {
  // Deleted on the task, the thread whose loop the socket is registered with, and while the
  // caller's sink still exists.
  io.Run([&] { delete s; });
}

// Through a real relay to a loopback UDP echo peer, by text and by value.
void RunRealRelay(qdtest::ProxyDaemon& daemon, const char* user, const char* password) {
  ASSERT_TRUE(daemon.started()) << daemon.error();
  qdtest::IOTaskRunner io;
  qdtest::UdpEchoPeer echo;
  UdpSink sink;
  CQDIUDPSocket* s = CreateOnTask(io, &sink, daemon.port(), user, password);
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(sink.binds.WaitFor(1));
  EXPECT_EQ(1, sink.success);
  EXPECT_NE(0u, sink.bind_port);
  io.Run([&] {
    // One send through each overload, text address and numeric address. Both return the payload
    // size, without the header that goes in front.
    EXPECT_EQ(4, s->SendTo("127.0.0.1", echo.port(), "ping", 4));
    EXPECT_EQ(4, s->SendTo(Ip("127.0.0.1"), echo.port(), "pong", 4));
  });
  // Each datagram is stored before its Notify, so after two notifications got[0] and got[1] exist.
  ASSERT_TRUE(sink.recvs.WaitFor(2));
  std::vector<Datagram> got = sink.Got();
  EXPECT_EQ("ping", got[0].data);
  EXPECT_EQ("pong", got[1].data);
  for (const Datagram& d : got) {
    // The address and port have to be the echo peer's, although the datagram itself came from the
    // relay.
    EXPECT_EQ(Ip("127.0.0.1"), d.ip) << "the sender named in the relay's header";
    EXPECT_EQ(echo.port(), d.port);
  }
  DeleteOnTask(io, s);
}

TEST(Socks5UdpConcurrent, DanteRelayWithoutAuthentication) {
  qdtest::DanteDaemon dante(false);
  RunRealRelay(dante, nullptr, nullptr);
}

TEST(Socks5UdpConcurrent, DanteRelayWithUserPassword) {
  // The account has to outlive the daemon that checks it, which the order of declaration ensures.
  qdtest::ThrowawayUser account;
  ASSERT_TRUE(account.ok()) << account.error();
  qdtest::DanteDaemon dante(true);
  RunRealRelay(dante, account.name().c_str(), account.password().c_str());
}

TEST(Socks5UdpConcurrent, MicrosocksRefusesTheAssociation) {
  qdtest::MicrosocksDaemon microsocks("bob", "hunter2");
  ASSERT_TRUE(microsocks.started()) << microsocks.error();
  qdtest::IOTaskRunner io;
  UdpSink sink;
  CQDIUDPSocket* s = CreateOnTask(io, &sink, microsocks.port(), "bob", "hunter2");
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(sink.binds.WaitFor(1));
  // A refused association is told through OnBind as well, with 0 for success, address and port.
  EXPECT_EQ(0, sink.success);
  EXPECT_EQ(0u, sink.bind_ip);
  EXPECT_EQ(0u, sink.bind_port);
  // After the failure the object can still be called: sending returns 0, and the test still has to
  // delete it.
  io.Run([&] { EXPECT_EQ(0, s->SendTo("127.0.0.1", 9, "x", 1)); });
  DeleteOnTask(io, s);
}

// A scripted proxy that grants UDP ASSOCIATE with `relay` and notes the
// request; the control connection then stays open (or is closed when
// `close_after`).
qdtest::ScriptedPeer::Script Associating(qdtest::UdpEndpoint* relay, bool close_after = false) {
  // Keeps a pointer to the relay, so the endpoint must outlive the proxy; the tests declare it
  // first for that reason.
  return [relay, close_after](qdtest::ScriptedConn& c, int) {
    std::string greeting, req;
    // The greeting is 3 bytes. The request is 10: version, command, reserved and type, then 4
    // bytes of IPv4 address and 2 of port.
    if (!c.Read(3, &greeting) || !c.Write(Bytes({5, 0})) || !c.Read(10, &req)) return;
    c.Note(req);
    if (!c.Write(Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + qdtest::PortBytes(relay->port()))) return;
    // Returning ends the control connection, so without close_after the script stays here until
    // the client closes it.
    if (!close_after) c.WaitClosed();
  };
}

TEST(Socks5UdpConcurrent, ScriptedRelayHeaders) {
  qdtest::IOTaskRunner io;
  qdtest::UdpEndpoint relay, stranger;
  qdtest::ScriptedPeer proxy(Associating(&relay));
  UdpSink sink;
  CQDIUDPSocket* s = nullptr;
  io.Run([&] {
    s = QDCreateProxyUDPSocket(QDPROXY_TYPE_SOCKS5, "127.0.0.1", proxy.port(), nullptr, nullptr);
    s->SetSink(&sink);
    ASSERT_EQ(1, s->Create(2000, Ip("127.0.0.1"), 0));
    SCOPED_TRACE("before the association");
    // Still in the same task call as Create, so the grant cannot have been handled yet. Both
    // overloads have to refuse by returning 0.
    EXPECT_EQ(0, s->SendTo("127.0.0.1", 9, "x", 1));
    EXPECT_EQ(0, s->SendTo(Ip("127.0.0.1"), 9, "x", 1));
  });
  ASSERT_TRUE(sink.binds.WaitFor(1));
  ASSERT_EQ(1, sink.success);
  EXPECT_EQ(Ip("127.0.0.1"), sink.bind_ip);
  ASSERT_TRUE(proxy.WaitNotes(1));
  // Command 3 is UDP ASSOCIATE. The address is sent as zeros, though a local one was given to
  // Create; only the port is filled in.
  EXPECT_EQ(Bytes({5, 3, 0, 1, 0, 0, 0, 0}) + qdtest::PortBytes(sink.bind_port), proxy.notes()[0])
      << "the association names the local port";

  SCOPED_TRACE("datagrams to the relay carry the header");
  std::string big(81920, 'b');
  io.Run([&] {
    // Returns 1 for the one payload byte, although eleven bytes reach the relay.
    EXPECT_EQ(1, s->SendTo("10.0.0.1", 53, "a", 1));
    EXPECT_EQ(1, s->SendTo("example.invalid", 53, "b", 1));
    EXPECT_EQ(1, s->SendTo(Ip("10.0.0.1"), 53, "c", 1));
    // This value is also what inet_addr returns for text it cannot parse. The expected bytes below
    // carry it as a 15-character name, not as an IPv4 address.
    EXPECT_EQ(1, s->SendTo(0xFFFFFFFFu, 53, "d", 1));
    // An IPv4 header takes 10 bytes, so 81911 bytes of payload make 81921, one more than 81920.
    EXPECT_EQ(0, s->SendTo("10.0.0.1", 53, big.data(), 81920 - 9)) << "one byte too many";
    // A name of 256 bytes does not fit the one-byte length. The calls after it try a null host,
    // address 0, port 0 and an empty payload, and each must return 0.
    EXPECT_EQ(0, s->SendTo(std::string(256, 'n').c_str(), 53, "e", 1));
    EXPECT_EQ(0, s->SendTo(nullptr, 53, "e", 1));
    EXPECT_EQ(0, s->SendTo(0u, 53, "e", 1));
    EXPECT_EQ(0, s->SendTo("10.0.0.1", 0, "e", 1));
    EXPECT_EQ(0, s->SendTo("10.0.0.1", 53, "e", 0));
  });
  // Two reserved zeros, the fragment byte, the address type, address and port, then the payload.
  // Port 53 is written as 0, 53.
  std::string expect[] = {
      Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "a",
      Bytes({0, 0, 0, 3, 15}) + "example.invalid" + Bytes({0, 53}) + "b",
      Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "c",
      Bytes({0, 0, 0, 3, 15}) + "255.255.255.255" + Bytes({0, 53}) + "d",
  };
  for (const std::string& e : expect) {
    std::string d;
    ASSERT_TRUE(relay.Recv(&d));
    EXPECT_EQ(e, d);
  }

  SCOPED_TRACE("datagrams from the relay");
  std::string from_4242 = Bytes({0, 0, 0, 1, 127, 0, 0, 1}) + qdtest::PortBytes(4242);
  // Only the first and the last row may reach the sink. The ones between break one condition each:
  // fragment, reserved bytes, empty payload, address type or source.
  struct Row {
    const char* name;
    qdtest::UdpEndpoint* from;
    std::string bytes;
  } rows[] = {
      {"accepted", &relay, from_4242 + "hello"},
      {"fragment byte not zero", &relay, Bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 1}) + "frag"},
      {"reserved bytes not zero", &relay, Bytes({1, 0, 0, 1, 127, 0, 0, 1, 0, 1}) + "rsv"},
      {"header only", &relay, from_4242},
      {"name address", &relay, Bytes({0, 0, 0, 3, 1, 'x', 0, 1}) + "name"},
      {"not from the relay", &stranger, from_4242 + "stranger"},
      {"the last one", &relay, from_4242 + "last"},
  };
  // The stranger's bytes are as well formed as the accepted ones, so only the source address can
  // get them dropped.
  for (const Row& row : rows) ASSERT_TRUE(row.from->SendTo(sink.bind_port, row.bytes)) << row.name;
  ASSERT_TRUE(sink.recvs.WaitFor(2));
  // Every datagram was sent before "last" and from this thread: once "last"
  // is in, the others have been handled.
  std::vector<Datagram> got = sink.Got();
  // Exactly two, so a bad datagram that was let through would be seen here and not just shift the
  // order.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("hello", got[0].data);
  EXPECT_EQ(Ip("127.0.0.1"), got[0].ip);
  EXPECT_EQ(4242, got[0].port);
  EXPECT_EQ("last", got[1].data);
  DeleteOnTask(io, s);
}

TEST(Socks5UdpConcurrent, ControlConnectionClosedByTheProxy) {
  qdtest::IOTaskRunner io;
  qdtest::UdpEndpoint relay;
  // With true the script returns right after the grant, so the proxy hangs up on an association
  // that has already succeeded.
  qdtest::ScriptedPeer proxy(Associating(&relay, true));
  qdtest::ResetLog();
  UdpSink sink;
  CQDIUDPSocket* s = CreateOnTask(io, &sink, proxy.port());
  ASSERT_TRUE(sink.binds.WaitFor(1));
  EXPECT_EQ(1, sink.success);
  // The log line is the only sign of the close that the test can wait for; the sink's count has to
  // stay at the one OnBind.
  EXPECT_TRUE(qdtest::WaitForLog("closed by the proxy"));
  EXPECT_EQ(1, sink.binds.count()) << "no further OnBind";
  DeleteOnTask(io, s);
}

TEST(Socks5UdpConcurrent, AssociationFailures) {
  qdtest::IOTaskRunner io;
  qdtest::RefusingPort refusing;
  // Agrees on the method and reads the whole request before refusing it with code 7, so the
  // failure comes at the last step. The other port fails at the first, when connecting.
  qdtest::ScriptedPeer refusing_proxy([](qdtest::ScriptedConn& c, int) {
    std::string greeting, req;
    if (c.Read(3, &greeting) && c.Write(Bytes({5, 0})) && c.Read(10, &req))
      c.Write(Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  });
  for (unsigned short port : {refusing.port(), refusing_proxy.port()}) {
    SCOPED_TRACE(port == refusing.port() ? "proxy refuses the connection"
                                         : "proxy refuses the command");
    // A new sink for each port, since CreateOnTask expects the count of binds to start at 0.
    UdpSink sink;
    CQDIUDPSocket* s = CreateOnTask(io, &sink, port);
    ASSERT_TRUE(sink.binds.WaitFor(1));
    EXPECT_EQ(0, sink.success);
    EXPECT_EQ(0u, sink.bind_ip);
    EXPECT_EQ(0u, sink.bind_port);
    DeleteOnTask(io, s);
  }
}

}  // namespace
