// The SOCKS5 connect socket against a scripted proxy (exact bytes, answers
// real proxies do not give) and against real dante and microsocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quendal/proxy.h"
#include "support/connect_probe.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/proxy_daemons.h"
#include "support/scripted_peer.h"

using namespace halvik::av;

namespace {

using qdtest::Bytes;

const std::string kGranted = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x92});

// A scripted SOCKS5 proxy. Each field is what it sends at that step ("" =
// close there); every message it receives is noted, in order.
struct Socks5Script {
  // The defaults make a proxy that accepts everything: method 0 needs no authentication, and
  // status 0 in auth_reply accepts the credentials. A test overrides just the step it wants to go
  // differently.
  std::string method_reply = Bytes({5, 0});
  std::string auth_reply = Bytes({1, 0});
  std::string command_reply = kGranted;
  bool split_reply = false;  // send the command reply in three pieces
  bool silent = false;       // answer nothing at all
};

// Reads one command request (05 cmd 00 atyp addr port; IPv4, name or IPv6).
bool ReadRequest(qdtest::ScriptedConn& c, std::string* req) {
  std::string head, rest;
  if (!c.Read(4, &head)) return false;
  size_t more = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  if (head[3] == 3) {
    std::string len;
    if (!c.Read(1, &len)) return false;
    head += len;
    more = static_cast<unsigned char>(len[0]) + 2u;
  }
  if (!c.Read(more, &rest)) return false;
  *req = head + rest;
  return true;
}

qdtest::ScriptedPeer::Script Socks5Proxy(Socks5Script s) {
  return [s](qdtest::ScriptedConn& c, int) {
    std::string greeting, msg;
    if (!c.Read(3, &greeting)) return;
    c.Note(greeting);
    if (s.silent) return c.WaitClosed();
    if (s.method_reply.empty() || !c.Write(s.method_reply)) return;
    if (greeting[2] == 2 && s.method_reply[1] == 2) {
      std::string ulen, user, plen, pass;
      if (!c.Read(2, &ulen) || !c.Read(static_cast<unsigned char>(ulen[1]), &user) ||
          !c.Read(1, &plen) || !c.Read(static_cast<unsigned char>(plen[0]), &pass))
        return;
      c.Note(ulen + user + plen + pass);
      if (s.auth_reply.empty() || !c.Write(s.auth_reply)) return;
    }
    if (!ReadRequest(c, &msg)) return;
    c.Note(msg);
    if (s.command_reply.empty()) return;
    if (s.split_reply) {
      for (size_t at = 0; at < s.command_reply.size(); at += 4) {
        if (!c.Write(s.command_reply.substr(at, 4))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pieces, not one read
      }
    } else if (!c.Write(s.command_reply)) {
      return;
    }
    if (s.command_reply.compare(0, 3, Bytes({5, 0, 0})) == 0) c.Echo();
  };
}

qdtest::ConnectOutcome Socks5Connect(qdtest::IOTaskRunner& io, const char* proxy_host,
                                     unsigned short proxy_port, const char* user,
                                     const char* password, const char* target,
                                     unsigned short target_port, unsigned int timeout = 3000) {
  return qdtest::RunConnect(
      io,
      [&] {
        return QDCreateProxyCnnTCPSocket(QDPROXY_TYPE_SOCKS5, proxy_host, proxy_port, user,
                                         password);
      },
      target, target_port, timeout);
}

TEST(Socks5ProxyConcurrent, ScriptedExchanges) {
  qdtest::IOTaskRunner io;
  std::string target_ip = Bytes({1, 10, 0, 0, 1, 0x1F, 0x90});  // 10.0.0.1:8080
  Socks5Script plain;
  Socks5Script with_auth;
  with_auth.method_reply = Bytes({5, 2});
  Socks5Script split;
  split.split_reply = true;
  Socks5Script data_behind;
  data_behind.command_reply = kGranted + "HELLO";
  Socks5Script other_method;
  other_method.method_reply = Bytes({5, 2});
  Socks5Script no_method;
  no_method.method_reply = Bytes({5, 0xFF});
  Socks5Script wrong_version;
  wrong_version.method_reply = Bytes({4, 0});
  Socks5Script auth_refused;
  auth_refused.method_reply = Bytes({5, 2});
  auth_refused.auth_reply = Bytes({1, 1});
  Socks5Script refused;
  refused.command_reply = Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
  Socks5Script domain_reply;
  domain_reply.command_reply = Bytes({5, 0, 0, 3, 9}) + "localhost" + Bytes({0, 80}) + "HELLO";
  Socks5Script ipv6_reply;
  ipv6_reply.command_reply =
      Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}) + "HELLO";
  Socks5Script unknown_type_reply;
  unknown_type_reply.command_reply = Bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0});
  Socks5Script cut_short;
  cut_short.command_reply = Bytes({5, 0, 0, 1, 127, 0});
  Socks5Script silent;
  silent.silent = true;
  struct Row {
    const char* name;
    Socks5Script script;
    const char* user;
    const char* password;
    const char* target;
    bool success;
    std::vector<std::string> received;  // what the proxy got, in order
    std::string tunnel_first;
  } rows[] = {
      {"IPv4 target, no authentication",
       plain,
       nullptr,
       nullptr,
       "10.0.0.1",
       true,
       {Bytes({5, 1, 0}), Bytes({5, 1, 0}) + target_ip},
       ""},
      {"host name target",
       plain,
       nullptr,
       nullptr,
       "example.invalid",
       true,
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 15}) + "example.invalid" + Bytes({0x1F, 0x90})},
       ""},
      {"user and password",
       with_auth,
       "user",
       "secret",
       "10.0.0.1",
       true,
       {Bytes({5, 1, 2}), Bytes({1, 4}) + "user" + Bytes({6}) + "secret",
        Bytes({5, 1, 0}) + target_ip},
       ""},
      {"user without password",
       with_auth,
       "user",
       nullptr,
       "10.0.0.1",
       true,
       {Bytes({5, 1, 2}), Bytes({1, 4}) + "user" + Bytes({0}), Bytes({5, 1, 0}) + target_ip},
       ""},
      {"empty user offers no authentication",
       plain,
       "",
       "pw",
       "10.0.0.1",
       true,
       {Bytes({5, 1, 0}), Bytes({5, 1, 0}) + target_ip},
       ""},
      {"reply in pieces", split, nullptr, nullptr, "10.0.0.1", true, {}, ""},
      {"tunnel bytes right behind the reply are kept",
       data_behind,
       nullptr,
       nullptr,
       "10.0.0.1",
       true,
       {},
       "HELLO"},
      {"method other than offered",
       other_method,
       nullptr,
       nullptr,
       "10.0.0.1",
       false,
       {Bytes({5, 1, 0})},
       ""},
      {"no acceptable method", no_method, "user", "pw", "10.0.0.1", false, {Bytes({5, 1, 2})}, ""},
      {"wrong version", wrong_version, nullptr, nullptr, "10.0.0.1", false, {}, ""},
      {"credentials refused", auth_refused, "user", "bad", "10.0.0.1", false, {}, ""},
      {"command refused", refused, nullptr, nullptr, "10.0.0.1", false, {}, ""},
      {"domain-name reply address", domain_reply, nullptr, nullptr, "10.0.0.1", true, {}, "HELLO"},
      {"IPv6 reply address", ipv6_reply, nullptr, nullptr, "10.0.0.1", true, {}, "HELLO"},
      {"unknown reply address type",
       unknown_type_reply,
       nullptr,
       nullptr,
       "10.0.0.1",
       false,
       {},
       ""},
      {"IPv6 target",
       plain,
       nullptr,
       nullptr,
       "::1",
       true,
       {Bytes({5, 1, 0}),
        Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90})},
       ""},
      {"reply cut short", cut_short, nullptr, nullptr, "10.0.0.1", false, {}, ""},
      {"silent proxy times out", silent, nullptr, nullptr, "10.0.0.1", false, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    qdtest::ScriptedPeer proxy(Socks5Proxy(row.script));
    qdtest::ConnectOutcome out =
        Socks5Connect(io, "127.0.0.1", proxy.port(), row.user, row.password, row.target, 8080, 500);
    ASSERT_TRUE(out.started);
    EXPECT_EQ(1, out.calls);
    EXPECT_EQ(row.success ? 1 : 0, out.success);
    EXPECT_EQ(0, out.error) << "proxy outcomes carry 0";
    if (!row.received.empty()) {
      ASSERT_TRUE(proxy.WaitNotes(row.received.size()));
      EXPECT_EQ(row.received, proxy.notes());
    }
    if (row.password) {
      EXPECT_EQ(0u, qdtest::LogCount(row.password));
    }
    if (!row.success) {
      EXPECT_EQ(-1, out.handle);
      continue;
    }
    ASSERT_GE(out.handle, 0);
    if (!row.tunnel_first.empty()) {
      std::string first(row.tunnel_first.size(), '\0');
      EXPECT_TRUE(qdtest::RecvAll(out.handle, &first[0], first.size()));
      EXPECT_EQ(row.tunnel_first, first);
    }
    EXPECT_EQ("through the tunnel", qdtest::EchoThrough(out.handle, "through the tunnel"));
    close(out.handle);
  }
}

TEST(Socks5ProxyConcurrent, RefusedBeforeAnythingIsSent) {
  qdtest::IOTaskRunner io;
  qdtest::ScriptedPeer proxy(Socks5Proxy(Socks5Script()));
  // The request stores the name's length in one byte, so 255 is the longest name that fits and 256
  // has to be refused.
  std::string h255(255, 'h'), h256(256, 'h');
  qdtest::ExpectConnectsRefused(io,
                                [&] {
                                  return QDCreateProxyCnnTCPSocket(QDPROXY_TYPE_SOCKS5, "127.0.0.1",
                                                                   proxy.port(), nullptr, nullptr);
                                },
                                {{"host of 256 bytes", h256.c_str(), 80, 1000}});
  // Nothing was accepted, so the refusal came before a connection to the proxy was opened.
  EXPECT_EQ(0, proxy.accepted());
  qdtest::ConnectOutcome out =
      Socks5Connect(io, "127.0.0.1", proxy.port(), nullptr, nullptr, h255.c_str(), 80);
  EXPECT_EQ(1, out.success) << "255 bytes still fit";
  if (out.handle >= 0) close(out.handle);
  // Note 0 is the greeting and note 1 the request: 5 bytes in front, 255 of name and 2 of port,
  // 262 in all.
  ASSERT_TRUE(proxy.WaitNotes(2));
  EXPECT_EQ(Bytes({5, 1, 0, 3, 255}) + h255 + Bytes({0, 80}), proxy.notes()[1]);
}

TEST(Socks5ProxyConcurrent, UnreachableProxy) {
  qdtest::IOTaskRunner io;
  qdtest::RefusingPort refusing;
  SCOPED_TRACE("refused: told later");
  qdtest::ConnectOutcome out =
      Socks5Connect(io, "127.0.0.1", refusing.port(), nullptr, nullptr, "10.0.0.1", 80);
  EXPECT_TRUE(out.started);
  EXPECT_EQ(1, out.calls);
  EXPECT_EQ(0, out.success);
  EXPECT_EQ(0, out.error);

  SCOPED_TRACE("no address: told during Connect, and the sink may delete the socket there");
  // Uses a sink of its own instead of Socks5Connect because the callback count has to be read in
  // the same task call as Connect.
  qdtest::ConnectSink sink;
  sink.delete_socket = true;
  ASSERT_TRUE(io.Run([&] {
    CQDITCPCnnSocket* s =
        QDCreateProxyCnnTCPSocket(QDPROXY_TYPE_SOCKS5, "0.0.0.0", 1080, nullptr, nullptr);
    s->SetSink(&sink);
    // Returns 1 although the failure has already been told and the sink has deleted the socket; s
    // must not be used from here on.
    EXPECT_EQ(1, s->Connect("10.0.0.1", 80, 1000));
    EXPECT_EQ(1, sink.calls.count());
  }));
  EXPECT_EQ(0, sink.success);
  EXPECT_EQ(0, sink.error);
}

// Real proxies, to a loopback echo peer, by address and by name.
void RunRealSocks5(qdtest::ProxyDaemon& daemon, const char* user, const char* password) {
  // An ASSERT in a helper returns from the helper only, so the calling test carries on after it.
  ASSERT_TRUE(daemon.started()) << daemon.error();
  qdtest::IOTaskRunner io;
  qdtest::EchoPeer echo;
  // The address travels as four bytes, while "localhost" is sent as a name for the proxy to look
  // up, which covers both request forms.
  for (const char* target : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(target);
    qdtest::ConnectOutcome out =
        Socks5Connect(io, "127.0.0.1", daemon.port(), user, password, target, echo.port());
    ASSERT_TRUE(out.started);
    EXPECT_EQ(1, out.calls);
    ASSERT_EQ(1, out.success);
    EXPECT_EQ("hello through socks", qdtest::EchoThrough(out.handle, "hello through socks"));
    close(out.handle);
  }
  // Without a user there are no credentials to get wrong, so this part is skipped.
  if (user) {
    SCOPED_TRACE("wrong password");
    qdtest::ConnectOutcome out =
        Socks5Connect(io, "127.0.0.1", daemon.port(), user, "wrong", "127.0.0.1", echo.port());
    EXPECT_EQ(1, out.calls);
    EXPECT_EQ(0, out.success);
    EXPECT_EQ(0, out.error);
  }
}

TEST(Socks5ProxyConcurrent, DanteWithoutAuthentication) {
  qdtest::DanteDaemon dante(false);
  RunRealSocks5(dante, nullptr, nullptr);
}

TEST(Socks5ProxyConcurrent, DanteWithUserPassword) {
  // Declared before the daemon and so destroyed after it: the account exists for as long as dante
  // may check a login against it.
  qdtest::ThrowawayUser account;
  ASSERT_TRUE(account.ok()) << account.error();
  qdtest::DanteDaemon dante(true);
  RunRealSocks5(dante, account.name().c_str(), account.password().c_str());
}

TEST(Socks5ProxyConcurrent, MicrosocksWithUserPassword) {
  qdtest::MicrosocksDaemon microsocks("bob", "hunter2");
  RunRealSocks5(microsocks, "bob", "hunter2");
  // The earlier runner belonged to the helper and is gone, so a new one is needed. The exchange
  // ends at the choice of method, so nothing has to listen on port 80.
  qdtest::IOTaskRunner io;
  qdtest::ConnectOutcome out =
      Socks5Connect(io, "127.0.0.1", microsocks.port(), nullptr, nullptr, "127.0.0.1", 80);
  EXPECT_EQ(0, out.success) << "without credentials microsocks offers no method";
}

}  // namespace
