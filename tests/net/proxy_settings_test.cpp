// The global proxy setting and the factories that follow it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quendal/proxy.h"
#include "support/connect_probe.h"
#include "support/net_peers.h"
#include "support/scripted_peer.h"

using namespace halvik::av;

namespace {

// A proxy that accepts every CONNECT and then echoes.
qdtest::ScriptedPeer::Script AcceptingHttpProxy() {
  // The connection index is ignored, so this proxy can serve as many connects as a test makes.
  return [](qdtest::ScriptedConn& c, int) {
    std::string head;
    if (!c.ReadUntil("\r\n\r\n", &head)) return;
    // Notes the request line alone. The search cannot miss, because the head was read up to a
    // double CR LF.
    c.Note(head.substr(0, head.find("\r\n")));
    if (c.Write("HTTP/1.1 200 OK\r\n\r\n")) c.Echo();
  };
}

// Connects a socket from QDCreateCnnTCPSocket to the echo peer and says
// whether it arrived and echoes.
bool GlobalConnectWorks(qdtest::IOTaskRunner& io, unsigned short echo_port) {
  // A true result does not tell which way the connection went, since the accepting proxy echoes
  // just as the peer does. The tests therefore also check accepted() on both sides.
  qdtest::ConnectOutcome out = qdtest::RunConnect(
      io, [] { return QDCreateCnnTCPSocket(); }, "127.0.0.1", echo_port, 3000);
  // The echo is tried after a successful connect only, as a failed one leaves no handle to talk
  // through.
  bool ok = out.success == 1 && qdtest::EchoThrough(out.handle, "ping") == "ping";
  if (out.handle >= 0) close(out.handle);
  return ok;
}

struct BindSink : CQDIUDPSocketSink {
  void OnBind(unsigned char ok, unsigned int, unsigned short, CQDIUDPSocket*) override {
    // Set before the count is raised, so whoever sees the count also finds the result.
    success = ok;
    binds.Notify();
  }
  void OnRecv(const unsigned char*, unsigned int, unsigned int, unsigned short,
              CQDIUDPSocket*) override {}
  // Starts at -1 to keep "OnBind never came" apart from a reported failure of 0.
  int success = -1;
  qdtest::EventCounter binds;
};

// Whether a UDP socket from `make` binds directly: OnBind(1) arrives inside
// Create, as only a direct socket does it.
bool BindsDirectly(qdtest::IOTaskRunner& io, CQDIUDPSocket* (*make)()) {
  bool direct = false;
  // Everything happens in one call on the task, so work queued there cannot run between Create and
  // the check. An OnBind that arrives later is not counted.
  io.Run([&] {
    CQDIUDPSocket* s = make();
    if (!s) return;
    // The sink lives on the stack; the socket is deleted before this scope ends, so it never holds
    // a dangling sink.
    BindSink sink;
    s->SetSink(&sink);
    direct = s->Create(1000, 0, 0) == 1 && sink.binds.count() == 1 && sink.success == 1;
    delete s;
  });
  return direct;
}

CQDIUDPSocket* GlobalUdp() {
  return QDCreateUDPSocket();
}

// The whole life of the process-wide setting, from its initial state (each
// test runs in a process of its own).
TEST(ProxySettingsConcurrent, GlobalSettingRules) {
  // Whatever the test ends with, later tests in the same process connect
  // directly again.
  struct DirectAtEnd {
    // Runs on an early exit through ASSERT too. The object is declared first and so destroyed
    // last, after the runner and the peers. The stored texts remain, since null keeps them; type
    // and port are what gets reset.
    ~DirectAtEnd() { QDSetGlobalProxyInfo(QDPROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr); }
  } direct_at_end;
  qdtest::IOTaskRunner io;
  qdtest::EchoPeer echo;
  qdtest::ScriptedPeer proxy(AcceptingHttpProxy());
  QDProxyType type = QDPROXY_TYPE_HTTP;
  // Deliberately invalid pointers, like the HTTP type and port 1 beside them: the checks below
  // pass only if the getter really overwrites all five values.
  char* host = reinterpret_cast<char*>(1);
  char* user = reinterpret_cast<char*>(1);
  char* password = reinterpret_cast<char*>(1);
  unsigned short port = 1;

  // The traces in this test share one scope and pile up, so a failure prints the earlier titles
  // too. The newest one names the step that failed.
  SCOPED_TRACE("initially: no proxy");
  QDGetGlobalProxyInfo(type, &host, &port, &user, &password);
  EXPECT_EQ(QDPROXY_TYPE_NONE, type);
  EXPECT_EQ(nullptr, host);
  EXPECT_EQ(0, port);
  EXPECT_EQ(nullptr, user);
  EXPECT_EQ(nullptr, password);
  // This direct connect is the first one the echo peer accepts; the later counts of 1 and 2 build
  // on it.
  EXPECT_TRUE(GlobalConnectWorks(io, echo.port()));

  SCOPED_TRACE("HTTP without a host stored");
  // No host has been stored yet in this process, so null leaves the setting without one. The TCP
  // factory then gives null instead of quietly connecting directly.
  QDSetGlobalProxyInfo(QDPROXY_TYPE_HTTP, nullptr, proxy.port(), nullptr, nullptr);
  io.Run([] { EXPECT_EQ(nullptr, QDCreateCnnTCPSocket()); });
  EXPECT_TRUE(BindsDirectly(io, &GlobalUdp)) << "HTTP proxies carry no datagrams";

  SCOPED_TRACE("HTTP with a host");
  QDSetGlobalProxyInfo(QDPROXY_TYPE_HTTP, "127.0.0.1", proxy.port(), "user", "pw");
  QDGetGlobalProxyInfo(type, &host, &port, &user, &password);
  EXPECT_EQ(QDPROXY_TYPE_HTTP, type);
  EXPECT_STREQ("127.0.0.1", host);
  EXPECT_EQ(proxy.port(), port);
  EXPECT_STREQ("user", user);
  EXPECT_STREQ("pw", password);
  EXPECT_TRUE(GlobalConnectWorks(io, echo.port())) << "echoed by the proxy itself";
  ASSERT_TRUE(proxy.WaitNotes(1));
  // The proxy was asked for the echo peer's address, though it never goes there.
  EXPECT_EQ("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1", proxy.notes()[0]);
  EXPECT_EQ(1, echo.accepted()) << "only the direct connect so far";

  SCOPED_TRACE("NONE with null texts keeps the texts and switches the type");
  // The getter hands out the stored pointer and not a copy, which the pointer comparison below
  // relies on. The test therefore does not free it.
  char* old_host = host;
  QDSetGlobalProxyInfo(QDPROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr);
  QDGetGlobalProxyInfo(type, &host, &port, &user, &password);
  EXPECT_EQ(QDPROXY_TYPE_NONE, type);
  EXPECT_EQ(0, port);
  EXPECT_EQ(old_host, host) << "the stored copy itself";
  EXPECT_STREQ("user", user);
  EXPECT_STREQ("pw", password);
  EXPECT_TRUE(GlobalConnectWorks(io, echo.port()));
  EXPECT_EQ(2, echo.accepted());
  EXPECT_EQ(1, proxy.accepted());

  SCOPED_TRACE("out pointers may be null");
  // Set to another value first, so that the check sees a real write through the reference.
  type = QDPROXY_TYPE_HTTP;
  QDGetGlobalProxyInfo(type, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(QDPROXY_TYPE_NONE, type);

  SCOPED_TRACE("empty texts keep the old ones; port 0 makes SOCKS5 unusable");
  // The host from the earlier step is still stored, so port 0 alone makes this setting unusable.
  // Unlike with HTTP, the UDP factory fails too, because SOCKS5 also carries datagrams.
  QDSetGlobalProxyInfo(QDPROXY_TYPE_SOCKS5, "", 0, "", "");
  QDGetGlobalProxyInfo(type, &host, &port, &user, &password);
  EXPECT_EQ(QDPROXY_TYPE_SOCKS5, type);
  EXPECT_STREQ("127.0.0.1", host);
  EXPECT_STREQ("user", user);
  io.Run([] {
    EXPECT_EQ(nullptr, QDCreateCnnTCPSocket());
    EXPECT_EQ(nullptr, QDCreateUDPSocket());
  });

  SCOPED_TRACE("an unknown type gives nothing");
  // Host and port are both usable here, so the null results come from the type alone.
  QDSetGlobalProxyInfo(static_cast<QDProxyType>(7), nullptr, 1080, nullptr, nullptr);
  io.Run([] {
    EXPECT_EQ(nullptr, QDCreateCnnTCPSocket());
    EXPECT_EQ(nullptr, QDCreateUDPSocket());
  });
}

TEST(ProxySettings, FactoryConfigurations) {
  std::string u255(255, 'u'), u256(256, 'u');
  // The limit covers user, colon and password together: 125 + 1 + 1 = 127 still fits, 126 + 1 + 1
  // = 128 does not. The variable names give the total and not the length of the user.
  std::string c127(127 - 2, 'c'), c128(128 - 2, 'c');  // "c...:" + one password byte
  struct Row {
    const char* name;
    QDProxyType type;
    const char* host;
    unsigned short port;
    const char* user;
    const char* password;
    // Kept apart because an unusable HTTP proxy stops the TCP socket while UDP goes direct and is
    // still made. With SOCKS5 both fall together.
    bool cnn, udp;  // a socket is made
  } rows[] = {
      {"none", QDPROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr, true, true},
      {"HTTP", QDPROXY_TYPE_HTTP, "127.0.0.1", 3128, "u", "p", true, true},
      {"HTTP without host", QDPROXY_TYPE_HTTP, nullptr, 3128, nullptr, nullptr, false, true},
      {"HTTP with port 0", QDPROXY_TYPE_HTTP, "127.0.0.1", 0, nullptr, nullptr, false, true},
      {"HTTP credentials of 127", QDPROXY_TYPE_HTTP, "h", 1, c127.c_str(), "p", true, true},
      {"HTTP credentials of 128", QDPROXY_TYPE_HTTP, "h", 1, c128.c_str(), "p", false, true},
      {"SOCKS5", QDPROXY_TYPE_SOCKS5, "127.0.0.1", 1080, nullptr, nullptr, true, true},
      {"SOCKS5 with an empty host", QDPROXY_TYPE_SOCKS5, "", 1080, nullptr, nullptr, false, false},
      {"SOCKS5 user of 255", QDPROXY_TYPE_SOCKS5, "h", 1, u255.c_str(), u255.c_str(), true, true},
      {"SOCKS5 user of 256", QDPROXY_TYPE_SOCKS5, "h", 1, u256.c_str(), "p", false, false},
      {"SOCKS5 password of 256", QDPROXY_TYPE_SOCKS5, "h", 1, "u", u256.c_str(), false, false},
      {"unknown type", static_cast<QDProxyType>(3), "h", 1, nullptr, nullptr, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The sockets are made and never connected, so a placeholder host such as "h" will do. SOCKS5
    // sends the length of user and password in one byte each, hence the rows at 255 and 256.
    CQDITCPCnnSocket* cnn = QDCreateProxyCnnTCPSocket(r.type, r.host, r.port, r.user, r.password);
    CQDIUDPSocket* udp = QDCreateProxyUDPSocket(r.type, r.host, r.port, r.user, r.password);
    EXPECT_EQ(r.cnn, cnn != nullptr);
    EXPECT_EQ(r.udp, udp != nullptr);
    // Deleting null does nothing, so rows that expect no socket need no branch.
    delete cnn;
    delete udp;
  }
}

}  // namespace
