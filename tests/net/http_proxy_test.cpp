// The HTTP CONNECT tunnel socket against a scripted proxy (exact requests,
// answers real proxies do not give) and against real tinyproxy and squid.
#include <gtest/gtest.h>
#include <unistd.h>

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

std::string PlainRequest(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
         "\r\nAccept: */*\r\nContent-Type: text/html\r\nProxy-Connection: "
         "Keep-Alive\r\nContent-length: 0\r\n\r\n";
}

// Same head as PlainRequest with one more header between Host and Accept. `basic` is the finished
// base64 text of "user:password"; nothing is encoded here, so the expected value stays independent
// of the code under test.
std::string AuthRequest(const std::string& target, const std::string& basic) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic " +
         basic +
         "\r\nAccept: */*\r\nContent-Type: text/html\r\nProxy-Connection: "
         "Keep-Alive\r\nContent-length: 0\r\n\r\n";
}

const char kEstablished[] = "HTTP/1.1 200 Connection established\r\nProxy-Agent: t\r\n\r\n";
const char kAuthRequired[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
    "realm=\"t\"\r\nContent-Length: 0\r\n\r\n";

// A scripted proxy: notes each request head, then answers connection i with
// answers[i] (the last one for any later connection); "" closes at once.
// After an answer starting "HTTP/1.1 200" or "HTTP/1.0 200" it echoes.
qdtest::ScriptedPeer::Script Answering(std::vector<std::string> answers) {
  // The answers are captured by value because the script runs after this function has returned and
  // its parameter is gone.
  return [answers](qdtest::ScriptedConn& c, int i) {
    std::string head;
    // A client that leaves before sending a whole head adds no note, so the notes count complete
    // requests and not connections.
    if (!c.ReadUntil("\r\n\r\n", &head)) return;
    c.Note(head);
    // Clamps the index to the last answer: with two answers, connections 0, 1 and 2 get answers 0,
    // 1 and 1. The list must hold at least one entry, since size() - 1 would wrap around on an
    // empty one.
    const std::string& a = answers[std::min<size_t>(static_cast<size_t>(i), answers.size() - 1)];
    // Keeps the connection open without a byte until the client gives up, so the client's own
    // timeout has to end the attempt.
    if (a == "silent") return c.WaitClosed();
    if (a.empty() || !c.Write(a)) return;
    // "HTTP/1.1 " is nine characters, so the status code starts at offset 9. In "HTTP/1.1200" the
    // three characters there are "00" and a CR, so that answer gets no echo.
    if (a.compare(9, 3, "200") == 0) c.Echo();
  };
}

// Connects through the HTTP proxy at `port` to `target_port`.
qdtest::ConnectOutcome ConnectThrough(qdtest::IOTaskRunner& io, unsigned short port,
                                      const char* user, const char* password, const char* target,
                                      unsigned short target_port, unsigned int timeout = 3000) {
  return qdtest::RunConnect(
      io,
      [&] {
        // The proxy's address and the credentials are fixed when the socket is made. The target is
        // passed on separately and reaches the proxy as the host:port text of the CONNECT line.
        return QDCreateProxyCnnTCPSocket(QDPROXY_TYPE_HTTP, "127.0.0.1", port, user, password);
      },
      target, target_port, timeout);
}

TEST(HttpProxyConcurrent, ScriptedAnswers) {
  qdtest::IOTaskRunner io;
  struct Row {
    const char* name;
    std::vector<std::string> answers;
    const char* user;
    const char* password;
    bool success;
    // Connections the proxy must have accepted. A retry with credentials opens a second
    // connection, so 407 then 200 counts 2, while a 407 without a user stays at 1.
    int connections;
    std::string tunnel_first;  // what the tunnel gives first, before the echo
  } rows[] = {
      {"200 opens the tunnel", {kEstablished}, nullptr, nullptr, true, 1, ""},
      {"HTTP/1.0 200, bytes right behind the head are kept",
       {"HTTP/1.0 200 OK\r\n\r\nHELLO"},
       nullptr,
       nullptr,
       true,
       1,
       "HELLO"},
      {"status line without reason, bare LF lines",
       {"HTTP/1.1 200\nX: y\n\n"},
       nullptr,
       nullptr,
       true,
       1,
       ""},
      {"407 then 200 with credentials",
       {kAuthRequired, kEstablished},
       "Aladdin",
       "open sesame",
       true,
       2,
       ""},
      {"401 then 200 with credentials",
       {"HTTP/1.1 401 Unauthorized\r\n\r\n", kEstablished},
       "u",
       "p",
       true,
       2,
       ""},
      {"407 without a user fails", {kAuthRequired, kEstablished}, nullptr, "pw", false, 1, ""},
      {"407 twice fails", {kAuthRequired}, "u", "p", false, 2, ""},
      {"status line without a blank fails",
       {"HTTP/1.1200\r\n\r\n"},
       nullptr,
       nullptr,
       false,
       1,
       ""},
      {"no HTTP status line fails", {"SSH-2.0-x 200 y\r\n\r\n"}, nullptr, nullptr, false, 1, ""},
      {"500 fails", {"HTTP/1.1 500 Unable to connect\r\n\r\n"}, nullptr, nullptr, false, 1, ""},
      {"403 with a user fails at once", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, "u", "p", false, 1, ""},
      {"closed without an answer fails", {""}, nullptr, nullptr, false, 1, ""},
      {"head longer than 4096 bytes fails",
       {"HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'x') + "\r\n\r\n"},
       nullptr,
       nullptr,
       false,
       1,
       ""},
      {"silent proxy times out", {"silent"}, nullptr, nullptr, false, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh proxy for each row makes both accepted() and the index into the answers start at
    // zero.
    qdtest::ScriptedPeer proxy(Answering(row.answers));
    // Nothing has to listen on port 4242: the scripted proxy echoes by itself and never contacts
    // the target. The short timeout keeps the silent row from holding up the test.
    qdtest::ConnectOutcome out =
        ConnectThrough(io, proxy.port(), row.user, row.password, "127.0.0.1", 4242, 500);
    // Bad answers still count as started, because Connect has accepted the request by then and the
    // failure arrives through the sink.
    ASSERT_TRUE(out.started);
    // The retry stays hidden from the caller: two connections to the proxy still end in one
    // callback.
    EXPECT_EQ(1, out.calls);
    EXPECT_EQ(row.success ? 1 : 0, out.success);
    EXPECT_EQ(0, out.error) << "proxy outcomes carry 0";
    EXPECT_EQ(row.connections, proxy.accepted());
    if (row.success) {
      ASSERT_GE(out.handle, 0);
      if (!row.tunnel_first.empty()) {
        // These bytes came in together with the proxy's head and must be read before the echo
        // check. Left unread, "HELLO" would come back in front of the echoed text and the
        // comparison would fail.
        std::string first(row.tunnel_first.size(), '\0');
        EXPECT_TRUE(qdtest::RecvAll(out.handle, &first[0], first.size()));
        EXPECT_EQ(row.tunnel_first, first);
      }
      EXPECT_EQ("through the tunnel", qdtest::EchoThrough(out.handle, "through the tunnel"));
      // On success the handle belongs to the test, which has to close it. On failure it is -1 and
      // there is nothing to close.
      close(out.handle);
    } else {
      EXPECT_EQ(-1, out.handle);
    }
  }
}

TEST(HttpProxyConcurrent, RequestTextsAndCredentials) {
  qdtest::IOTaskRunner io;
  // The rows cover the three base64 endings: "Aladdin:open sesame" has 19 bytes and ends in two
  // padding signs, "u:" has 2 and ":Pw7x" has 5, which gives one, and "ab:Q9z" has 6 and needs
  // none.
  struct Row {
    const char* user;
    const char* password;
    const char* basic;
  } rows[] = {
      {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"u", nullptr, "dTo="},    // no password: "u:"
      {"", "Pw7x", "OlB3N3g="},  // an empty user counts as configured
      {"ab", "Q9z", "YWI6UTl6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.basic);
    // Clearing the log in each round ties the counts below to this row's credentials.
    qdtest::ResetLog();
    // The 407 forces both requests out: the first must go without credentials even though a user
    // is configured, and the second must carry them.
    qdtest::ScriptedPeer proxy(Answering({kAuthRequired, kEstablished}));
    qdtest::ConnectOutcome out =
        ConnectThrough(io, proxy.port(), row.user, row.password, "127.0.0.1", 8080);
    EXPECT_EQ(1, out.success);
    if (out.handle >= 0) close(out.handle);
    // Must be an ASSERT: with fewer than two notes, heads[1] below would read past the end of the
    // vector.
    ASSERT_TRUE(proxy.WaitNotes(2));
    std::vector<std::string> heads = proxy.notes();
    EXPECT_EQ(PlainRequest("127.0.0.1:8080"), heads[0]);
    EXPECT_EQ(AuthRequest("127.0.0.1:8080", row.basic), heads[1]);
    // Neither the password nor the credentials ever reach the log.
    EXPECT_EQ(0u, qdtest::LogCount(row.basic));
    // The row without a password has no text to search for.
    if (row.password) {
      EXPECT_EQ(0u, qdtest::LogCount(row.password));
    }
    // Shows that the log was really being captured, without which the zero counts above would
    // prove nothing.
    EXPECT_TRUE(qdtest::LogContains("answered 407"));
  }
}

TEST(HttpProxyConcurrent, RefusedBeforeAnythingIsSent) {
  qdtest::IOTaskRunner io;
  qdtest::ScriptedPeer proxy(Answering({kEstablished}));
  // With port 8080 the request without credentials holds a host of 64
  // characters at most (254 bytes in all; 65 would make 256).
  std::string longest(64, 'h');
  // With ":8080" the target is five characters longer than the host and stands in the request
  // twice: 116 + 2 * 69 = 254 for 64 characters, 116 + 2 * 70 = 256 for 65. The length grows in
  // steps of two, so 255 itself cannot be hit here.
  std::string too_long(65, 'h');
  qdtest::ExpectConnectsRefused(io,
                                [&] {
                                  // A CR LF in the host would begin a new header line inside the
                                  // request, and a blank would end the target early in the CONNECT
                                  // line.
                                  return QDCreateProxyCnnTCPSocket(QDPROXY_TYPE_HTTP, "127.0.0.1",
                                                                   proxy.port(), nullptr, nullptr);
                                },
                                {{"CR LF in the host", "a\r\nX: y", 80, 1000},
                                 {"blank in the host", "a b", 80, 1000},
                                 {"request over 255", too_long.c_str(), 8080, 1000}});
  // Has to come before the good connect below, which raises the count. Zero shows that the refusal
  // happens before any TCP connection to the proxy.
  EXPECT_EQ(0, proxy.accepted());
  // The longest host that fits goes out whole.
  qdtest::ConnectOutcome out =
      ConnectThrough(io, proxy.port(), nullptr, nullptr, longest.c_str(), 8080);
  EXPECT_TRUE(out.started);
  EXPECT_EQ(1, out.success);
  if (out.handle >= 0) close(out.handle);
  ASSERT_TRUE(proxy.WaitNotes(1));
  EXPECT_EQ(PlainRequest(longest + ":8080"), proxy.notes()[0]);
}

TEST(HttpProxyConcurrent, ProxyThatRefusesConnections) {
  qdtest::IOTaskRunner io;
  qdtest::RefusingPort refusing;
  qdtest::ConnectOutcome out =
      ConnectThrough(io, refusing.port(), nullptr, nullptr, "127.0.0.1", 80);
  // The refused TCP connection is no failure of Connect itself. It is reported later through the
  // sink, with error 0 like the other proxy outcomes and not with a system error code.
  ASSERT_TRUE(out.started);
  EXPECT_EQ(1, out.calls);
  EXPECT_EQ(0, out.success);
  EXPECT_EQ(0, out.error);
}

// Real proxies: each credentials case through one daemon to an echo peer.
struct RealCase {
  const char* name;
  // Null means that no credentials are configured. An empty string would count as a user.
  const char* user;
  const char* password;
  bool success;
};

void RunRealCases(qdtest::ProxyDaemon& daemon, const std::vector<RealCase>& cases) {
  // ASSERT leaves just this helper. The calling test goes on, so its log checks still run and fail
  // as well when the daemon did not start.
  ASSERT_TRUE(daemon.started()) << daemon.error();
  qdtest::IOTaskRunner io;
  // The real target behind the proxy, shared by all cases; here the proxy has to relay the bytes
  // instead of echoing them itself.
  qdtest::EchoPeer echo;
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.name);
    qdtest::ConnectOutcome out =
        ConnectThrough(io, daemon.port(), c.user, c.password, "127.0.0.1", echo.port());
    ASSERT_TRUE(out.started);
    EXPECT_EQ(1, out.calls);
    EXPECT_EQ(c.success ? 1 : 0, out.success);
    EXPECT_EQ(0, out.error);
    if (c.success) {
      EXPECT_EQ("hello through the proxy",
                qdtest::EchoThrough(out.handle, "hello through the proxy"));
      close(out.handle);
    }
  }
}

TEST(HttpProxyConcurrent, TinyproxyTunnel) {
  qdtest::TinyproxyDaemon tinyproxy("", "");
  RunRealCases(tinyproxy, {{"no authentication", nullptr, nullptr, true}});
}

TEST(HttpProxyConcurrent, TinyproxyBasicAuth) {
  qdtest::TinyproxyDaemon tinyproxy("alice", "s3cret");
  qdtest::ResetLog();
  // The three cases share one daemon and one log, so the checks below look at the sum: the 407 can
  // come from the first case, the 401 needs the refused password.
  RunRealCases(tinyproxy, {{"right credentials after the 407", "alice", "s3cret", true},
                           {"wrong password", "alice", "wrong", false},
                           {"no credentials", nullptr, nullptr, false}});
  EXPECT_TRUE(qdtest::LogContains("answered 407"));
  EXPECT_TRUE(qdtest::LogContains("answered 401")) << "tinyproxy refuses wrong credentials so";
  EXPECT_EQ(0u, qdtest::LogCount("s3cret"));
}

TEST(HttpProxyConcurrent, SquidBasicAuth) {
  qdtest::SquidDaemon squid("alice", "s3cret");
  qdtest::ResetLog();
  RunRealCases(squid, {{"right credentials after the 407", "alice", "s3cret", true},
                       {"wrong password", "alice", "wrong", false},
                       {"no credentials", nullptr, nullptr, false}});
  // Unlike the tinyproxy test, this one expects no particular status for the wrong password, just
  // the 407 and a failed connect.
  EXPECT_TRUE(qdtest::LogContains("answered 407"));
  EXPECT_EQ(0u, qdtest::LogCount("s3cret"));
}

}  // namespace
