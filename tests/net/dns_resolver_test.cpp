// Name-taking connects on an IO task against a scripted DNS server on
// loopback: the answers and failures a lookup can get, the task serving on
// while a lookup waits, the address race, the cache and the lookup setting.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client_fixture.h"
#include "quendal/http_client.h"
#include "quendal/http_connector.h"
#include "quendal/list.h"
#include "quendal/net.h"
#include "quendal/proxy.h"
#include "quendal/socket.h"
#include "quendal/task_io.h"
#include "support/connect_probe.h"
#include "support/dns_peer.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/proxy_daemons.h"

using namespace halvik::av;

namespace {

// The address text of a connected handle's peer.
std::string PeerOf(int fd) {
  qd::strutf8 text;
  unsigned short port = 0;
  // A failed call gives "?", which equals no address in the test tables, so the comparison fails
  // with readable text.
  if (!qdsocket_getpeername6(fd, &text, &port)) return "?";
  return text.c_str();
}

// The count takes in "." and "..", and the handle that opendir itself holds. That surplus is the
// same at each call, so results are good for comparing with each other, not as an absolute number.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

// Records the one outcome of a connect, on the task's thread, for the test thread to read. The
// fields are atomics, and Notify comes last, so a test that has waited on `calls` sees success,
// error and handle already filled in.
struct CnnSink : CQDITCPCnnSocketSink {
  void OnConnected(unsigned char ok, CQDITCPCnnSocket* s, unsigned char err) override {
    success = ok;
    error = err;
    // Detach takes the handle out of the socket, so destroying the socket no longer closes it.
    // From here on the test owns it and has to close it, or the handle counts taken by some tests
    // would be off.
    handle = s->Detach();
    calls.Notify();
  }
  // -1 stands for "no callback yet", which keeps it apart from the 0 of a failed connect.
  std::atomic<int> success{-1}, error{-1}, handle{-1};
  qdtest::EventCounter calls;
};

// Connects to name:port through a new socket, kept in `socket`, on the task
// of `io`; waits for the outcome.
void ConnectOn(qdtest::IOTaskRunner& io, std::unique_ptr<CQDITCPCnnSocket>& socket, CnnSink* sink,
               const char* name, unsigned short port, unsigned int timeout = 5000) {
  // The socket is created, given its sink and started on the task's own thread. A failed ASSERT
  // here returns from this helper alone, so a caller that must stop as well has to check for it.
  ASSERT_TRUE(io.Run([&] {
    socket.reset(QDCreateNoneProxyCnnTCPSocket());
    socket->SetSink(sink);
    // A return of 1 says that the attempt has begun. Even a name that turns out not to exist
    // passes here, and its failure comes later through the sink.
    EXPECT_EQ(1, socket->Connect(name, port, timeout));
  }));
  // The wait is longer than the default 5000 ms connect time-out, so a connect that runs out of
  // time still reports before the wait gives up.
  ASSERT_TRUE(sink->calls.WaitFor(1, std::chrono::milliseconds(10000)));
}

// Gives each test a scripted DNS server, an IO task and one connect socket. The resolver's
// settings, cache and log belong to the process, so SetUp puts them in a known state and TearDown
// takes the resolver away from the server before it is destroyed. A test connects, closes the
// handle it got, then calls Drop before it connects again.
class DnsConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    qdtest::ResetLog();
    // Without this an answer cached by an earlier test could serve a name here, and the checks on
    // the number of queries would fail.
    QDFlushDnsCache();
    QDSetHappyEyeballsInfo(50, 250);
    QDSetDnsCacheInfo(600, 5000, 4096);
    ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 2000, QDDNS_FAMILY_PREFER_IPV6));
  }
  void TearDown() override {
    // Whatever runs later in this process asks nobody off the machine.
    QDSetGlobalDnsInfo("127.0.0.1:9", 0, QDDNS_FAMILY_PREFER_IPV6);
    // Answers of this test's server must not serve a later test that uses the same name.
    QDFlushDnsCache();
  }

  // Connects to name:port on the IO task; waits for the outcome.
  void Connect(CnnSink* sink, const char* name, unsigned short port, unsigned int timeout = 5000) {
    ConnectOn(io, socket, sink, name, port, timeout);
  }
  // The socket is destroyed on the task it was created and used on. Run returns after the lambda
  // has run, so handles counted after Drop no longer include those of the socket.
  void Drop() {
    io.Run([&] { socket.reset(); });
  }
  // The handles open once the task's lookups are set up (its timer handle,
  // the resolver), for a check that nothing more stays open.
  int WarmFds() {
    // A full connect is made to set the lookups up. Its target refuses, so no connected handle is
    // left over, and the inner scope ends before the count so that the refusing port is gone too.
    // Call it after the test has opened its own listeners, so that they are in both counts.
    qdtest::DnsRecord r;
    r.a = {"127.0.0.1"};
    dns.Set("warm.test", r);
    {
      qdtest::RefusingPort refusing;
      CnnSink sink;
      Connect(&sink, "warm.test", refusing.port());
      Drop();
    }
    return OpenFds();
  }

  // Members are destroyed in reverse order: the socket, then the task, then the server. The server
  // thus outlives the task that sends it questions.
  qdtest::DnsPeer dns;
  qdtest::IOTaskRunner io{"dnstest"};
  std::unique_ptr<CQDITCPCnnSocket> socket;
};

TEST_F(DnsConcurrent, AnswersAndFailuresReachTheConnect) {
  int v4 = qdtest::TryListener(64, "127.0.0.1", 0);
  ASSERT_GE(v4, 0);
  unsigned short port = qdtest::LocalPort(v4);
  // The IPv6 listener takes the port the system chose for the IPv4 one. One port number then
  // serves both families, and the peer's address tells which of them the connect used.
  int v6 = qdtest::TryListener(64, "::1", port);
  ASSERT_GE(v6, 0) << "IPv6 loopback";
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  dns.Set("a.test", r);
  r = {};
  r.aaaa = {"::1"};
  dns.Set("aaaa.test", r);
  r = {};
  r.a = {"127.0.0.1"};
  r.aaaa = {"::1"};
  dns.Set("both.test", r);
  r = {};
  // The chain has two steps: chain.test to step.test to end.test, which has the address 127.0.0.1.
  // The record is not reset between the first two names, since just the alias differs.
  r.cname = "step.test";
  dns.Set("chain.test", r);
  r.cname = "end.test";
  dns.Set("step.test", r);
  r = {};
  r.a = {"127.0.0.1"};
  dns.Set("end.test", r);
  r = {};
  r.rcode = 2;
  dns.Set("servfail.test", r);
  r = {};
  r.a = {"127.0.0.1"};
  r.aaaa = {"::1"};
  r.truncate = true;
  dns.Set("big.test", r);
  r = {};
  r.a = {"127.0.0.1"};
  // 300 ms is well inside the 600 ms lookup time-out set below, so this late answer must still be
  // used.
  r.delay_ms = 300;
  dns.Set("slow.test", r);
  r = {};
  r.never = true;
  dns.Set("silent.test", r);
  // With 600 ms the lookup of silent.test gives up long before the 5000 ms connect time-out. It
  // therefore ends as a failed lookup with error 1, not as a connect time-out, which is reported
  // as error 0.
  ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 600, QDDNS_FAMILY_PREFER_IPV6));

  // The server has no record for nx.test and answers that the name does not exist. The names with
  // both families expect ::1, because the setting prefers IPv6, while a.test still connects
  // although it has no IPv6 address.
  struct Row {
    const char* name;
    int success, error;
    const char* peer;  // the address connected to
    const char* log;   // a line that must be there
  } rows[] = {
      {"a.test", 1, 0, "127.0.0.1", "qdsocket_connect dns[a.test->127.0.0.1]"},
      {"aaaa.test", 1, 0, "::1", "qdsocket_connect dns[aaaa.test->::1]"},
      {"both.test", 1, 0, "::1", nullptr},
      {"chain.test", 1, 0, "127.0.0.1", nullptr},
      {"nx.test", 0, 1, nullptr, "qdsocket_connect dns[nx.test] fail: "},
      {"servfail.test", 0, 1, nullptr, "qdsocket_connect dns[servfail.test] fail: "},
      {"big.test", 1, 0, "::1", nullptr},
      {"slow.test", 1, 0, "127.0.0.1", nullptr},
      {"silent.test", 0, 1, nullptr, "qdsocket_connect dns[silent.test] fail: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is emptied for each row, so a line found below was written by this row's connect.
    qdtest::ResetLog();
    CnnSink sink;
    Connect(&sink, row.name, port);
    EXPECT_EQ(row.success, sink.success);
    EXPECT_EQ(row.error, sink.error);
    if (row.peer) {
      EXPECT_EQ(row.peer, PeerOf(sink.handle));
    }
    if (row.log) {
      EXPECT_TRUE(qdtest::LogContains(row.log)) << row.log;
    }
    if (sink.handle >= 0) close(sink.handle);
    Drop();
  }
  EXPECT_GE(dns.TcpQueries(), 1) << "the truncated answer was asked again over TCP";
  close(v4);
  close(v6);
}

// The IO task goes on serving its other sockets while a lookup waits.
struct PingPong : CQDITCPSocketSink {
  // Each byte that comes back from the echo peer is answered with another one, so the exchange
  // keeps itself going for as long as the task dispatches reads. Once `stop` is set the next byte
  // is counted but not answered, and the exchange ends.
  void OnRecv(CQDITCPSocket* s) override {
    char buf[64];
    int n = s->Recv(buf, sizeof(buf));
    if (n > 0) {
      ++round_trips;
      if (!stop) s->Send("x", 1);
    }
  }
  void OnSend(CQDITCPSocket*) override {}
  void OnClose(CQDITCPSocket*) override {}
  std::atomic<int> round_trips{0};
  std::atomic<bool> stop{false};
};

TEST_F(DnsConcurrent, TheTaskServesOnWhileALookupWaits) {
  qdtest::EchoPeer echo;
  int listener = qdtest::TryListener(64, "127.0.0.1", 0);
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  // The answer is held for 3 seconds, below both the 8000 ms lookup time-out and the 10000 ms
  // connect time-out, so the connect has to succeed in the end.
  r.delay_ms = 3000;
  dns.Set("held.test", r);
  ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 8000, QDDNS_FAMILY_IPV4_ONLY));
  PingPong pp;
  std::unique_ptr<CQDITCPSocket> stream;
  int fd = qdtest::ConnectTo(echo.port());
  ASSERT_GE(fd, 0);
  CnnSink sink;
  ASSERT_TRUE(io.Run([&] {
    stream.reset(QDCreateTCPSocket());
    stream->SetSink(&pp);
    stream->Attach(fd);
    // The first byte sets the exchange off; after it OnRecv does the sending. It is under way on
    // the same task that starts the lookup below.
    stream->Send("x", 1);
    socket.reset(QDCreateNoneProxyCnnTCPSocket());
    socket->SetSink(&sink);
    EXPECT_EQ(1, socket->Connect("held.test", qdtest::LocalPort(listener), 10000));
  }));
  ASSERT_TRUE(sink.calls.WaitFor(1, std::chrono::milliseconds(10000)));
  // The count is read as soon as the connect reports and before the exchange is stopped, so it
  // covers the time the answer was held. A task blocked in the lookup would have made next to no
  // round trips.
  int during = pp.round_trips.load();
  pp.stop = true;
  EXPECT_EQ(1, sink.success);
  EXPECT_GT(during, 10) << "round trips while the answer was held";
  if (sink.handle >= 0) close(sink.handle);
  io.Run([&] {
    stream.reset();
    socket.reset();
  });
  close(listener);
}

TEST_F(DnsConcurrent, ADeadFirstAddressIsRacedPastAndEveryLoserClosed) {
  // IPv4 first; its port does not answer (full backlog), the IPv6 one does.
  qdtest::BlackholePeer blackhole;
  if (!blackhole.works()) GTEST_SKIP() << "a full backlog does not make connects hang here";
  // The live listener sits on the port number of the dead one. The same name and port then lead to
  // an IPv4 address that hangs and an IPv6 address that accepts.
  int v6 = qdtest::TryListener(64, "::1", blackhole.port());
  ASSERT_GE(v6, 0);
  struct Row {
    const char* name;
    int aaaa_delay_ms;
  } rows[] = {
      {"answers together", 0},
      {"the live family answers while the dead attempt runs", 100},
  };
  int before = WarmFds();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::DnsRecord r;
    r.a = {"127.0.0.1"};
    r.aaaa = {"::1"};
    r.aaaa_delay_ms = row.aaaa_delay_ms;
    dns.Set("race.test", r);
    // The second row uses the same name with another delay. A cached answer from the first row
    // would hide that delay.
    QDFlushDnsCache();
    ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 2000, QDDNS_FAMILY_PREFER_IPV4));
    CnnSink sink;
    // The connect may take 20 seconds, but Connect waits 10 for the outcome. A race that sat out
    // the dead address would therefore fail at that wait, before the checks below.
    Connect(&sink, "race.test", blackhole.port(), 20000);
    EXPECT_EQ(1, sink.success) << "not waiting out the 20 s time-out";
    EXPECT_EQ("::1", PeerOf(sink.handle));
    if (sink.handle >= 0) close(sink.handle);
    Drop();
    // By now the winner's handle and the socket are closed, so a count above `before` would mean
    // that a losing attempt left its handle open.
    EXPECT_EQ(before, OpenFds()) << "the pending IPv4 attempt was closed";
  }
  close(v6);
}

TEST_F(DnsConcurrent, EveryAddressRefusedFailsAfterTryingEach) {
  qdtest::RefusingPort refusing;
  qdtest::DnsRecord r;
  // Two IPv4 addresses and one IPv6 address make three attempts, the number the log line below
  // must give. Stopping at the first refusal would give a smaller one.
  r.a = {"127.0.0.1", "127.0.0.2"};
  r.aaaa = {"::1"};
  dns.Set("refused.test", r);
  int before = WarmFds();
  CnnSink sink;
  Connect(&sink, "refused.test", refusing.port());
  EXPECT_EQ(0, sink.success);
  EXPECT_EQ(1, sink.error);
  EXPECT_TRUE(qdtest::LogContains("failed after 3 attempts"));
  Drop();
  EXPECT_EQ(before, OpenFds());
}

TEST_F(DnsConcurrent, TheConnectTimeOutCoversTheLookup) {
  qdtest::DnsRecord r;
  r.never = true;
  dns.Set("silent.test", r);
  CnnSink sink;
  // The 300 ms given to the connect run out before the 2000 ms lookup time-out from SetUp. That is
  // why the error is 0 here, where a lookup that gives up by itself reports 1.
  Connect(&sink, "silent.test", 80, 300);
  EXPECT_EQ(0, sink.success);
  EXPECT_EQ(0, sink.error) << "a time-out";
  Drop();
}

TEST_F(DnsConcurrent, TheCacheKeepsAnswersForTheirTtlAndFailuresBriefly) {
  int listener = qdtest::TryListener(64, "127.0.0.1", 0);
  unsigned short port = qdtest::LocalPort(listener);
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  r.ttl = 1;
  dns.Set("short.test", r);
  r.ttl = 300;
  dns.Set("long.test", r);
  // The second value drops from the 5000 of SetUp to 300. It is how long a failure is remembered,
  // in milliseconds, and has to lie below the 500 ms wait of the last step.
  QDSetDnsCacheInfo(600, 300, 4096);
  // With IPv4 alone a lookup asks one question, so `asked` goes up by one for each lookup that
  // reaches the server.
  ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 2000, QDDNS_FAMILY_IPV4_ONLY));
  // The steps run in order and `asked` is a running total per name. short.test has a TTL of 1
  // second, so after 1200 ms its total goes from 1 to 2. gone.test is still at 1 when repeated at
  // once, and reaches 2 after 500 ms, past the 300 ms for failures.
  struct Step {
    const char* name;
    int wait_ms;  // before the connect
    int asked;    // queries the server has seen for the name afterwards
    int success;
  } steps[] = {
      {"long.test", 0, 1, 1},   {"long.test", 0, 1, 1},      // within the TTL: nobody asked
      {"short.test", 0, 1, 1},  {"short.test", 1200, 2, 1},  // after the TTL: asked again
      {"gone.test", 0, 1, 0},   {"gone.test", 0, 1, 0},      // NXDOMAIN remembered
      {"gone.test", 500, 2, 0},                              // ... only briefly
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " after " + std::to_string(s.wait_ms) + " ms");
    if (s.wait_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.wait_ms));
    CnnSink sink;
    Connect(&sink, s.name, port);
    EXPECT_EQ(s.success, sink.success);
    EXPECT_EQ(s.asked, dns.Queries(s.name));
    if (sink.handle >= 0) close(sink.handle);
    Drop();
  }
  // The cache is the process's: another task finds the answer too.
  qdtest::IOTaskRunner other("dnstest2");
  CnnSink sink;
  std::unique_ptr<CQDITCPCnnSocket> s;
  ASSERT_TRUE(other.Run([&] {
    s.reset(QDCreateNoneProxyCnnTCPSocket());
    s->SetSink(&sink);
    s->Connect("long.test", port, 5000);
  }));
  ASSERT_TRUE(sink.calls.WaitFor(1));
  // The total is still 1: long.test has a TTL of 300 seconds, and the second task was served from
  // the answer the first one fetched.
  EXPECT_EQ(1, dns.Queries("long.test"));
  if (sink.handle >= 0) close(sink.handle);
  other.Run([&] { s.reset(); });
  close(listener);
}

TEST_F(DnsConcurrent, PlainConnectOnAnIoTaskNeverWaitsForALookup) {
  int listener = qdtest::TryListener(64, "127.0.0.1", 0);
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  r.delay_ms = 200;
  dns.Set("later.test", r);
  ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 2000, QDDNS_FAMILY_IPV4_ONLY));
  int first = -1, err = 0;
  ASSERT_TRUE(io.Run([&] {
    int fd = qdsocket_create(1);
    first = qdsocket_connect(fd, "later.test", qdtest::LocalPort(listener));
    // errno is saved before the handle is closed, since closing may change it.
    err = errno;
    qdsocket_close(fd);
  }));
  EXPECT_EQ(0, first);
  EXPECT_EQ(EAGAIN, err);
  EXPECT_TRUE(qdtest::LogContains("qdsocket_connect dns[later.test] fail: not known yet"));
  // The lookup went on in the background; its answer serves the next call.
  int second = 0;
  // Up to 100 tries 50 ms apart allow 5 seconds for an answer that the server holds for 200 ms.
  // Each try runs on the task and uses a new handle.
  for (int i = 0; i < 100 && second != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(io.Run([&] {
      int fd = qdsocket_create(1);
      second = qdsocket_connect(fd, "later.test", qdtest::LocalPort(listener));
      qdsocket_close(fd);
    }));
  }
  EXPECT_EQ(1, second);
  // One query in total: the calls made while the lookup was pending did not start another, and the
  // one that connected used its answer.
  EXPECT_EQ(1, dns.Queries("later.test"));
  close(listener);
}

TEST_F(DnsConcurrent, HostsFileAndSpecialNamesNeedNoServer) {
  int listener = qdtest::TryListener(64, "127.0.0.1", 0);
  // The names cover upper case with a final dot, a name below localhost, and one ending in
  // .invalid, which must fail. The server has no records at all here, and the check after the loop
  // shows that it was never asked.
  struct Row {
    const char* name;
    int success;
  } rows[] = {{"localhost", 1}, {"LOCALHOST.", 1}, {"db.localhost", 1}, {"x.invalid", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CnnSink sink;
    Connect(&sink, row.name, qdtest::LocalPort(listener));
    EXPECT_EQ(row.success, sink.success);
    if (sink.handle >= 0) close(sink.handle);
    Drop();
  }
  EXPECT_EQ(0, dns.Queries());
  close(listener);
}

TEST(DnsSetting, ServerListsParseOrAreRefused) {
  // `kept` is the list as it reads back, in one uniform form: port 53 is filled in where none was
  // given, IPv6 addresses get brackets, and the space after a comma is gone.
  struct Row {
    const char* text;
    unsigned char ok;
    const char* kept;
  } rows[] = {
      {"127.0.0.1", 1, "127.0.0.1:53"},
      {"127.0.0.1:5353, [::1]:54", 1, "127.0.0.1:5353,[::1]:54"},
      {"::1", 1, "[::1]:53"},
      {"", 1, ""},
      {"127.0.0.1:0", 0, nullptr},
      {"127.0.0.1:70000", 0, nullptr},
      {"[::1", 0, nullptr},
      {"name.test", 0, nullptr},
      {"127.0.0.1,", 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // A known setting goes in first, so that a refused list can be shown to leave servers,
    // time-out and family as they were. Its time-out of 0 reads back as 5000.
    ASSERT_EQ(1, QDSetGlobalDnsInfo("10.0.0.1", 0, QDDNS_FAMILY_PREFER_IPV6));
    EXPECT_EQ(row.ok, QDSetGlobalDnsInfo(row.text, 1234, QDDNS_FAMILY_IPV4_ONLY));
    char servers[128];
    unsigned int timeout = 0;
    QDDnsFamily family = QDDNS_FAMILY_PREFER_IPV6;
    QDGetGlobalDnsInfo(servers, sizeof(servers), &timeout, &family);
    EXPECT_STREQ(row.ok ? row.kept : "10.0.0.1:53", servers);
    EXPECT_EQ(row.ok ? 1234u : 5000u, timeout);
    EXPECT_EQ(row.ok ? QDDNS_FAMILY_IPV4_ONLY : QDDNS_FAMILY_PREFER_IPV6, family);
  }
  EXPECT_EQ(0, QDSetGlobalDnsInfo(nullptr, 0, static_cast<QDDnsFamily>(7)));
  EXPECT_EQ(0, QDSetHappyEyeballsInfo(50, 0));
  QDSetGlobalDnsInfo("127.0.0.1:9", 0, QDDNS_FAMILY_PREFER_IPV6);
}

// Run by CTest in a process of its own, so that this is the first lookup.
TEST(DnsSetting, ServersComeFromTheEnvironmentAtTheFirstLookup) {
  qdtest::DnsPeer dns;
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  dns.Set("env.test", r);
  // The first server in the list is not the test's own, so the lookup has to move on to the second
  // to succeed. The variable is set before the first call that reads the setting.
  setenv("QUENDAL_DNS_SERVERS", ("127.0.0.1:9," + dns.address()).c_str(), 1);
  char servers[128];
  QDGetGlobalDnsInfo(servers, sizeof(servers), nullptr, nullptr);
  if (std::string(servers) != "127.0.0.1:9," + dns.address())
    GTEST_SKIP() << "a lookup setting was made before in this process";
  int listener = qdtest::TryListener(64, "127.0.0.1", 0);
  qdtest::IOTaskRunner io("dnsenv");
  CnnSink sink;
  std::unique_ptr<CQDITCPCnnSocket> s;
  // An ASSERT that fails inside ConnectOn leaves just that function. The wrapper makes it end this
  // test too, instead of going on with a sink that was never called.
  ASSERT_NO_FATAL_FAILURE(ConnectOn(io, s, &sink, "env.test", qdtest::LocalPort(listener)));
  EXPECT_EQ(1, sink.success);
  EXPECT_GE(dns.Queries("env.test"), 1);
  if (sink.handle >= 0) close(sink.handle);
  io.Run([&] { s.reset(); });
  close(listener);
}

}  // namespace

namespace {

// The connector's counterpart of CnnSink. The handle arrives as an argument and is the test's to
// close, and Notify again comes after the fields are set.
struct ConnectorSink : CHttpTCPConnectorSink {
  void OnTCPConnected(unsigned char ok, int fd) override {
    success = ok;
    handle = fd;
    calls.Notify();
  }
  std::atomic<int> success{-1}, handle{-1};
  qdtest::EventCounter calls;
};

TEST_F(DnsConcurrent, HttpConnectorLooksUpWithoutBlockingAndRacesTheAddresses) {
  qdtest::BlackholePeer blackhole;
  if (!blackhole.works()) GTEST_SKIP() << "a full backlog does not make connects hang here";
  int v6 = qdtest::TryListener(64, "::1", blackhole.port());
  ASSERT_GE(v6, 0);
  int v4 = qdtest::TryListener(64, "127.0.0.1", 0);
  unsigned short live = qdtest::LocalPort(v4);
  // Two ports are in play. On the blackhole's port IPv4 hangs and IPv6 accepts, while on `live`
  // both families accept, so there the order of the answers alone decides the winner.
  int v6_live = qdtest::TryListener(64, "::1", live);
  ASSERT_GE(v6_live, 0);
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  r.aaaa = {"::1"};
  r.delay_ms = 100;
  dns.Set("www.test", r);
  r.delay_ms = 0;
  r.aaaa_delay_ms = 1000;
  dns.Set("late6.test", r);
  struct Row {
    const char* name;
    std::vector<const char*> hosts;
    unsigned short port;
    QDDnsFamily family;
    // What Connect itself returns. True promises one call to the sink later, even when every host
    // fails. False means that the failure was known at once and the sink is not called, which is
    // why that row has a success of -1.
    bool returned;
    int success;
    const char* peer;  // the winner's address
    const char* log;
  } rows[] = {
      {"a name answered late, first address dead",
       {"www.test"},
       blackhole.port(),
       QDDNS_FAMILY_PREFER_IPV4,
       true,
       1,
       "::1",
       "Id[7] gethostbyname for host [www.test]->[1][::1]"},
      {"the preferred family late: the other goes after the resolution delay",
       {"late6.test"},
       live,
       QDDNS_FAMILY_PREFER_IPV6,
       true,
       1,
       "127.0.0.1",
       "Id[7] Start Connect To [127.0.0.1:"},
      {"no host gives an address",
       {"nx.test", "gone.test"},
       blackhole.port(),
       QDDNS_FAMILY_PREFER_IPV4,
       true,
       0,
       nullptr,
       "Id[7] gethostbyname fail for host [gone.test]"},
      {"answered at once: a plain false",
       {"x.invalid"},
       blackhole.port(),
       QDDNS_FAMILY_PREFER_IPV4,
       false,
       -1,
       nullptr,
       "Id[7] gethostbyname fail for host [x.invalid]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 3000, row.family));
    ConnectorSink sink;
    std::unique_ptr<CHttpTCPConnector> c;
    bool returned = false;
    ASSERT_TRUE(io.Run([&] {
      // The 7 is the number that the expected log lines carry as Id[7].
      c.reset(new CHttpTCPConnector(7, false));
      c->SetSink(&sink);
      qdstl::list<qd::strutf8> hosts;
      for (const char* h : row.hosts) hosts.push_back(qd::strutf8(h));
      returned = c->Connect(hosts, row.port, 20000);
    }));
    EXPECT_EQ(row.returned, returned);
    if (row.returned) {
      ASSERT_TRUE(sink.calls.WaitFor(1, std::chrono::milliseconds(10000)));
      EXPECT_EQ(row.success, sink.success);
      if (row.peer) {
        EXPECT_EQ(row.peer, PeerOf(sink.handle));
      }
    }
    EXPECT_TRUE(qdtest::LogContains(row.log)) << row.log;
    if (sink.handle >= 0) close(sink.handle);
    io.Run([&] { c.reset(); });
    // The connector is destroyed before the calls are counted, so a second report, or one after a
    // plain false, would show up here.
    EXPECT_EQ(row.returned ? 1 : 0, sink.calls.count());
  }
  close(v6);
  close(v4);
  close(v6_live);
}

TEST_F(DnsConcurrent, ProxiesNamedByANameAreLookedUpOnTheLoop) {
  qdtest::DanteDaemon dante(false);
  ASSERT_TRUE(dante.started()) << dante.error();
  qdtest::TinyproxyDaemon tinyproxy("", "");
  ASSERT_TRUE(tinyproxy.started()) << tinyproxy.error();
  qdtest::EchoPeer echo;
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  dns.Set("proxy.test", r);
  struct Row {
    const char* name;
    QDProxyType type;
    const char* host;
    unsigned short port;
    int success;
  } rows[] = {
      {"SOCKS5", QDPROXY_TYPE_SOCKS5, "proxy.test", dante.port(), 1},
      {"HTTP", QDPROXY_TYPE_HTTP, "proxy.test", tinyproxy.port(), 1},
      {"SOCKS5, no such proxy", QDPROXY_TYPE_SOCKS5, "noproxy.test", dante.port(), 0},
      {"HTTP, no such proxy", QDPROXY_TYPE_HTTP, "noproxy.test", tinyproxy.port(), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    // The destination is given as an address, which leaves the proxy's host as the one name to
    // look up.
    qdtest::ConnectOutcome out = qdtest::RunConnect(
        io,
        [&] { return QDCreateProxyCnnTCPSocket(row.type, row.host, row.port, nullptr, nullptr); },
        "127.0.0.1", echo.port(), 3000);
    ASSERT_TRUE(out.started);
    EXPECT_EQ(row.success, out.success);
    // The error is 0 in the failing rows as well. A proxy name that cannot be found is not
    // reported with the 1 that a direct connect gives for its own name.
    EXPECT_EQ(0, out.error);
    if (row.success == 1) {
      // The text has to travel through the proxy to the echo peer and back, which shows that the
      // handle is past the proxy's handshake and ready for data.
      EXPECT_EQ("by name", qdtest::EchoThrough(out.handle, "by name"));
      close(out.handle);
    } else {
      EXPECT_TRUE(qdtest::LogContains("proxy noproxy.test:")) << "the reason is logged";
    }
  }
}

}  // namespace

namespace {

// The search domains are read when the resolver opens a channel, which a
// change of the servers makes it do.
TEST(DnsSearchConcurrent, ShortNamesGoThroughTheSearchDomains) {
  // LOCALDOMAIN replaces the system's search list, so the result does not depend on the machine's
  // own configuration. It has to be set before the servers are, as that is when the list is read.
  setenv("LOCALDOMAIN", "corp.test", 1);
  qdtest::DnsPeer dns;
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  // The record exists under the full name alone. The connect asks for "db", so it can succeed only
  // if corp.test is appended.
  dns.Set("db.corp.test", r);
  ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 2000, QDDNS_FAMILY_IPV4_ONLY));
  int listener = qdtest::TryListener(64, "127.0.0.1", 0);
  qdtest::IOTaskRunner io("dnssearch");
  CnnSink sink;
  std::unique_ptr<CQDITCPCnnSocket> s;
  ASSERT_NO_FATAL_FAILURE(ConnectOn(io, s, &sink, "db", qdtest::LocalPort(listener)));
  EXPECT_EQ(1, sink.success);
  EXPECT_EQ(1, dns.Queries("db.corp.test"));
  if (sink.handle >= 0) close(sink.handle);
  io.Run([&] { s.reset(); });
  close(listener);
  QDSetGlobalDnsInfo("127.0.0.1:9", 0, QDDNS_FAMILY_PREFER_IPV6);
  unsetenv("LOCALDOMAIN");
}

}  // namespace

namespace {

// The HTTP client over a name looked up on its IO task: a download, and a
// name that does not exist ending in the connect failure code.
TEST_F(DnsConcurrent, HttpClientDownloadsFromANameAndFailsOnOneThatDoesNotExist) {
  qdtest::ScriptedHttpPeer peer;
  ASSERT_TRUE(peer.ok());
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  r.delay_ms = 50;
  dns.Set("web.test", r);
  struct Row {
    const char* host;
    int code;
  } rows[] = {{"web.test", HTTPCLIENT_OK}, {"nx.test", HTTPCLIENT_CONNECT_FAILED}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // The sink is declared before the client, and the client is deleted at the end of the row, so
    // the sink is there for as long as the client may call it.
    qdtest::RecordingSink sink;
    IHttpClient* client = qd_create_httpclient(nullptr);
    client->SetSink(&sink);
    client->SetTimeOut(3000, 5000, 2);
    std::string url =
        std::string("http://") + row.host + ":" + std::to_string(peer.port()) + "/data/100";
    ASSERT_TRUE(client->Download(qd::strutf16(qd::strutf8(url.c_str())), nullptr));
    EXPECT_EQ(row.code, sink.WaitComplete());
    if (row.code == HTTPCLIENT_OK) {
      char* data = nullptr;
      unsigned int len = 0;
      EXPECT_EQ(1, client->GetDownloadedBuffer(&data, &len));
      EXPECT_EQ(100u, len);
    }
    delete client;
  }
}

}  // namespace

namespace {

// Addresses set for a host and port answer before the hosts file, the
// special names, the cache and the servers, for connect sockets and the
// HTTP connector alike; other ports, and the families the setting leaves
// out, are not served from them.
TEST_F(DnsConcurrent, OverridesAnswerForTheirHostAndPort) {
  int v4 = qdtest::TryListener(64, "127.0.0.1", 0);
  ASSERT_GE(v4, 0);
  unsigned short port = qdtest::LocalPort(v4);
  int v6 = qdtest::TryListener(64, "::1", port);
  ASSERT_GE(v6, 0) << "IPv6 loopback";
  qdtest::DnsRecord r;
  r.a = {"127.0.0.1"};
  dns.Set("cached.test", r);
  dns.Set("other-port.test", r);
  const std::string p = std::to_string(port);
  // `asked` is the server's total for the host, not the count of this row. cached.test expects 2
  // because the warm-up below asked for A and AAAA, so its override added nothing. other-port.test
  // expects 1, as its row is limited to IPv4 and asks for A alone.
  struct Row {
    const char* name;
    const char* host;    // connected to, at `port`
    const char* set[2];  // host, addresses set for `port`
    const char* any[2];  // host, addresses set for every port
    QDDnsFamily family;
    bool connector;  // through the HTTP connector, else a connect socket
    int success;
    const char* peer;
    int asked;                   // queries (A and AAAA) the server saw for the host
    const char* log;             // a line that must be there
    bool set_elsewhere = false;  // `set` is for another port
  } rows[] = {
      {"a name no server knows",
       "ov.test",
       {"ov.test", "127.0.0.1"},
       {},
       QDDNS_FAMILY_PREFER_IPV6,
       false,
       1,
       "127.0.0.1",
       0,
       nullptr},
      {"an IPv6 address in brackets, any case and a final dot",
       "OV6.test.",
       {"ov6.TEST", "[::1]"},
       {},
       QDDNS_FAMILY_PREFER_IPV6,
       false,
       1,
       "::1",
       0,
       nullptr},
      {"the family setting picks from the list",
       "two.test",
       {"two.test", "::1, 127.0.0.1"},
       {},
       QDDNS_FAMILY_IPV4_ONLY,
       false,
       1,
       "127.0.0.1",
       0,
       nullptr},
      {"the entry for every port",
       "any.test",
       {},
       {"any.test", "::1"},
       QDDNS_FAMILY_PREFER_IPV6,
       false,
       1,
       "::1",
       0,
       nullptr},
      {"the port's own entry before the one for every port",
       "both.test",
       {"both.test", "127.0.0.1"},
       {"both.test", "::1"},
       QDDNS_FAMILY_PREFER_IPV6,
       false,
       1,
       "127.0.0.1",
       0,
       nullptr},
      {"before the cache",
       "cached.test",
       {"cached.test", "::1"},
       {},
       QDDNS_FAMILY_PREFER_IPV6,
       false,
       1,
       "::1",
       2,
       nullptr},
      {"before the special names: no address of the family",
       "localhost",
       {"localhost", "127.0.0.1"},
       {},
       QDDNS_FAMILY_IPV6_ONLY,
       false,
       0,
       nullptr,
       0,
       "lookup of localhost (AAAA) failed (not found): no address of this family in the "
       "override for port "},
      {"another port's entry does not count",
       "other-port.test",
       {"other-port.test", "::1"},
       {},
       QDDNS_FAMILY_IPV4_ONLY,
       false,
       1,
       "127.0.0.1",
       1,
       nullptr,
       true},
      {"the HTTP connector",
       "web.test",
       {"web.test", "::1,127.0.0.1"},
       {},
       QDDNS_FAMILY_PREFER_IPV4,
       true,
       1,
       "127.0.0.1",
       0,
       nullptr},
  };
  // The cache holds the server's answer first.
  {
    CnnSink warm;
    Connect(&warm, "cached.test", port);
    if (warm.handle >= 0) close(warm.handle);
    Drop();
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    ASSERT_EQ(1, QDSetGlobalDnsInfo(dns.address().c_str(), 2000, row.family));
    // An entry for port + 1 must leave the connect to `port` to the server.
    unsigned short set_port = row.set_elsewhere ? port + 1 : port;
    if (row.set[0]) {
      ASSERT_EQ(1, QDSetDnsOverride(row.set[0], set_port, row.set[1]));
    }
    if (row.any[0]) {
      // Port 0 makes the entry count for every port.
      ASSERT_EQ(1, QDSetDnsOverride(row.any[0], 0, row.any[1]));
    }
    int success = -1, handle = -1;
    if (row.connector) {
      ConnectorSink sink;
      std::unique_ptr<CHttpTCPConnector> c;
      ASSERT_TRUE(io.Run([&] {
        c.reset(new CHttpTCPConnector(9, false));
        c->SetSink(&sink);
        qdstl::list<qd::strutf8> hosts;
        hosts.push_back(qd::strutf8(row.host));
        EXPECT_TRUE(c->Connect(hosts, port, 5000));
      }));
      ASSERT_TRUE(sink.calls.WaitFor(1, std::chrono::milliseconds(10000)));
      success = sink.success;
      handle = sink.handle;
      io.Run([&] { c.reset(); });
    } else {
      CnnSink sink;
      Connect(&sink, row.host, port);
      success = sink.success;
      handle = sink.handle;
      Drop();
    }
    EXPECT_EQ(row.success, success);
    if (row.peer) {
      EXPECT_EQ(row.peer, PeerOf(handle));
    }
    EXPECT_EQ(row.asked, dns.Queries(row.host));
    if (row.log) {
      EXPECT_TRUE(qdtest::LogContains(row.log)) << row.log;
    }
    if (handle >= 0) close(handle);
    // A null host with port 0 clears every entry, so no row sees the overrides of an earlier one.
    QDClearDnsOverride(nullptr, 0);
  }
  // Cleared, a name is the server's again.
  ASSERT_EQ(1, QDSetDnsOverride("ov.test", port, "127.0.0.1"));
  QDClearDnsOverride("ov.test", port);
  CnnSink sink;
  Connect(&sink, "ov.test", port);
  EXPECT_EQ(0, sink.success);
  // The first row connected to ov.test without a single query, so both of these come from the
  // connect just made, after the entry was cleared.
  EXPECT_EQ(2, dns.Queries("ov.test")) << "A and AAAA";
  EXPECT_TRUE(
      qdtest::LogContains("lookup of ov.test (AAAA) failed (not found): the name does "
                          "not exist"));
  Drop();
  close(v4);
  close(v6);
}

TEST(DnsSetting, OverridesOfNamesWithAddressListsOnly) {
  struct Row {
    const char* name;
    const char* host;
    const char* addresses;
    unsigned char ok;
  } rows[] = {
      {"IPv4 and bracketed IPv6", "a.test", "127.0.0.1, [::1]", 1},
      {"bare IPv6", "a.test", "::1", 1},
      {"no host", nullptr, "127.0.0.1", 0},
      {"empty host", "", "127.0.0.1", 0},
      {"a host that is an address", "10.0.0.1", "127.0.0.1", 0},
      {"an IPv6 host", "[::1]", "127.0.0.1", 0},
      {"no list", "a.test", nullptr, 0},
      {"empty list", "a.test", "", 0},
      {"an empty entry", "a.test", "127.0.0.1,", 0},
      {"a name in the list", "a.test", "b.test", 0},
      {"an unclosed bracket", "a.test", "[::1", 0},
      {"a port in the list", "a.test", "127.0.0.1:80", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.ok, QDSetDnsOverride(row.host, 80, row.addresses));
  }
  // The accepted rows left an entry for a.test in the process, where later tests would find it.
  QDClearDnsOverride(nullptr, 0);
}

}  // namespace
