// The HTTP connector on an IO task against loopback peers: unique addresses,
// falling through to the next address at once and after a failed attempt,
// and what it reports when nothing connects.
#include "quendal/http_connector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quendal/proxy.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/proxy_daemons.h"

using halvik::av::CHttpTCPConnector;
using halvik::av::CHttpTCPConnectorSink;
using halvik::av::QDPROXY_TYPE_NONE;
using halvik::av::QDPROXY_TYPE_SOCKS5;
using halvik::av::QDSetGlobalProxyInfo;
namespace qd = halvik::av::qd;
namespace qdstl = halvik::av::qdstl;

namespace {

struct ConnectorSink : CHttpTCPConnectorSink {
  void OnTCPConnected(unsigned char success, int handle) override {
    {
      std::lock_guard<std::mutex> l(m);
      calls.emplace_back(success, handle);
    }
    done.Notify();
  }
  std::pair<int, int> First() {
    std::lock_guard<std::mutex> l(m);
    return calls.empty() ? std::make_pair(-1, -1) : calls.front();
  }
  std::mutex m;
  std::vector<std::pair<int, int>> calls;
  qdtest::EventCounter done;
};

// "ip:port" of a socket's local (peer = false) or remote end.
std::string EndOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (r != 0) return "?";
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The handle works: bytes sent come back from the echo peer behind it.
bool Echoes(int fd) {
  return qdtest::SendAll(fd, "ping", 4) && [&] {
    char buf[4];
    return qdtest::RecvAll(fd, buf, 4) && std::string(buf, 4) == "ping";
  }();
}

class HttpConnectorConcurrent : public ::testing::Test {
 protected:
  void SetUp() override { qdtest::ResetLog(); }
  void TearDown() override { Delete(); }

  // Makes the connector on the task and calls Connect; Connect's result.
  bool Start(std::initializer_list<const char*> hosts, unsigned short port, int timeout,
             ConnectorSink* sink, bool* connected = nullptr, const char* bindIp = nullptr,
             bool useProxy = false) {
    bool result = false;
    EXPECT_TRUE(io.Run([&] {
      connector = new CHttpTCPConnector(77, useProxy);
      connector->SetSink(sink);
      if (bindIp) connector->SetIpAndPort2Bind(bindIp, 0);
      qdstl::list<qd::strutf8> list;
      for (const char* h : hosts) list.push_back(qd::strutf8(h));
      result = connector->Connect(list, port, timeout);
      addresses.clear();
      for (const qd::strutf8& a : connector->GetAddresses()) addresses.push_back(a.c_str());
    }));
    if (connected) *connected = result;
    return result;
  }
  void Delete() {
    EXPECT_TRUE(io.Run([&] {
      delete connector;
      connector = nullptr;
    }));
  }
  // "[ip:port]" as the log lines show an address.
  static std::string Addr(const char* ip, unsigned short port) {
    return std::string("[") + ip + ":" + std::to_string(port) + "]";
  }

  qdtest::IOTaskRunner io{"httpconn"};
  CHttpTCPConnector* connector = nullptr;
  std::vector<std::string> addresses;  // after Connect
};

}  // namespace

TEST_F(HttpConnectorConcurrent, OneAddressPerHostListAndTheHandleOutlivesTheConnector) {
  qdtest::EchoPeer echo;
  ConnectorSink sink;
  ASSERT_TRUE(Start({"localhost", "127.0.0.1", "localhost"}, echo.port(), 0, &sink));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses);
  EXPECT_EQ(1u, qdtest::LogCount("unique ip of vecIPs:127.0.0.1"));
  EXPECT_TRUE(
      qdtest::LogContains("Id[77] Start Connect To " + Addr("127.0.0.1", echo.port()), "Http"));
  ASSERT_TRUE(sink.done.WaitFor(1));
  auto [success, handle] = sink.First();
  EXPECT_EQ(1, success);
  ASSERT_GE(handle, 0);
  Delete();
  EXPECT_TRUE(Echoes(handle));
  close(handle);
  EXPECT_EQ(1, sink.done.count());
}

TEST_F(HttpConnectorConcurrent, AddressFailingAtOnceFallsThroughInsideConnect) {
  qdtest::EchoPeer echo;
  ConnectorSink sink;
  // A TCP connect to the broadcast address fails in the connect call itself.
  ASSERT_TRUE(Start({"255.255.255.255", "127.0.0.1"}, echo.port(), 0, &sink));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses);
  EXPECT_TRUE(qdtest::LogContains(
      "Id[77] InternalConnect To " + Addr("255.255.255.255", echo.port()) + " failed", "Http"));
  EXPECT_TRUE(qdtest::LogContains(
      "Id[77] Connect To Next IP " + Addr("127.0.0.1", echo.port()) + " ", "Http"));
  ASSERT_TRUE(sink.done.WaitFor(1));
  EXPECT_EQ(1, sink.First().first);
  close(sink.First().second);

  // When every address fails at once, Connect says so and the sink hears
  // nothing.
  Delete();
  ConnectorSink none;
  EXPECT_FALSE(Start({"255.255.255.255"}, echo.port(), 0, &none));
  EXPECT_FALSE(none.done.WaitFor(1, std::chrono::milliseconds(0)));
}

TEST_F(HttpConnectorConcurrent, FailedAttemptsGoToTheNextAddress) {
  // Both failures take the same road: refused (an answer) and timed out (a
  // full backlog, no answer). The next address has the same port on
  // 127.0.0.2.
  qdtest::RefusingPort refusing;
  qdtest::BlackholePeer blackhole;
  ASSERT_TRUE(blackhole.works()) << "a full backlog does not make connects hang on this kernel";
  for (unsigned short port : {refusing.port(), blackhole.port()}) {
    SCOPED_TRACE(port == refusing.port() ? "refused" : "timed out");
    qdtest::ResetLog();
    qdtest::EchoPeer next("127.0.0.2", port);
    ConnectorSink sink;
    ASSERT_TRUE(Start({"127.0.0.1", "127.0.0.2"}, port, 300, &sink));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), addresses);
    ASSERT_TRUE(sink.done.WaitFor(1));
    auto [success, handle] = sink.First();
    ASSERT_EQ(1, success);
    EXPECT_EQ("127.0.0.2:" + std::to_string(port), EndOf(handle, true));
    EXPECT_TRUE(
        qdtest::LogContains("Id[77] Connect To Next IP " + Addr("127.0.0.2", port), "Http"));
    EXPECT_TRUE(Echoes(handle));
    close(handle);
    Delete();
  }
}

TEST_F(HttpConnectorConcurrent, LastAddressFailingReportsFailure) {
  qdtest::RefusingPort refusing;
  ConnectorSink sink;
  ASSERT_TRUE(Start({"127.0.0.1"}, refusing.port(), 0, &sink));
  ASSERT_TRUE(sink.done.WaitFor(1));
  EXPECT_EQ(std::make_pair(0, -1), sink.First());
}

TEST_F(HttpConnectorConcurrent, NothingToTryReturnsFalse) {
  ConnectorSink sink;
  EXPECT_FALSE(Start({"127.0.0.1"}, 0, 0, &sink));
  Delete();
  EXPECT_FALSE(Start({}, 80, 0, &sink));
  EXPECT_EQ(1u, qdtest::LogCount("Id[77] Connect:strIPs is empty or wPort[0] is 0"));
  EXPECT_EQ(1u, qdtest::LogCount("Id[77] Connect:strIPs is empty or wPort[80] is 0"));
  EXPECT_FALSE(qdtest::LogContains("gethostbyname of ip")) << "nothing may be resolved";
  Delete();

  EXPECT_FALSE(Start({"a.invalid", "b.invalid"}, 80, 0, &sink));
  EXPECT_EQ(1u, qdtest::LogCount("Id[77] gethostbyname fail for host [a.invalid]"));
  EXPECT_EQ(1u, qdtest::LogCount("Id[77] gethostbyname fail for host [b.invalid]"));
  EXPECT_FALSE(sink.done.WaitFor(1, std::chrono::milliseconds(0)));
}

TEST_F(HttpConnectorConcurrent, DeletionMidAttemptCallsNoSink) {
  qdtest::BlackholePeer blackhole;
  ASSERT_TRUE(blackhole.works()) << "a full backlog does not make connects hang on this kernel";
  ConnectorSink deleted;
  ASSERT_TRUE(Start({"127.0.0.1"}, blackhole.port(), 100, &deleted));
  Delete();
  // A second attempt with a longer time-out on the same task: when it has
  // timed out, the deleted one's shorter time-out has long passed.
  ConnectorSink later;
  ASSERT_TRUE(Start({"127.0.0.1"}, blackhole.port(), 300, &later));
  ASSERT_TRUE(later.done.WaitFor(1));
  EXPECT_EQ(std::make_pair(0, -1), later.First());
  EXPECT_EQ(0, deleted.done.count());
}

TEST_F(HttpConnectorConcurrent, BindsTheGivenAddress) {
  qdtest::EchoPeer echo;
  ConnectorSink sink;
  ASSERT_TRUE(Start({"127.0.0.1"}, echo.port(), 0, &sink, nullptr, "127.0.0.3"));
  ASSERT_TRUE(sink.done.WaitFor(1));
  int handle = sink.First().second;
  ASSERT_GE(handle, 0);
  EXPECT_EQ("127.0.0.3", EndOf(handle, false).substr(0, 9));
  close(handle);
}

// With proxy use set, every attempt goes through the global proxy: the handle
// is the proxy's tunnel to the echo peer, not a direct connection.
TEST_F(HttpConnectorConcurrent, UseProxyConnectsThroughTheGlobalSocks5Proxy) {
  qdtest::EchoPeer echo;
  qdtest::MicrosocksDaemon proxy("qduser", "qdsecret");
  ASSERT_TRUE(proxy.started()) << proxy.error();
  QDSetGlobalProxyInfo(QDPROXY_TYPE_SOCKS5, "127.0.0.1", proxy.port(), "qduser", "qdsecret");
  ConnectorSink sink;
  bool connected = false;
  Start({"127.0.0.1"}, echo.port(), 0, &sink, &connected, nullptr, true);
  QDSetGlobalProxyInfo(QDPROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(sink.done.WaitFor(1));
  auto [success, handle] = sink.First();
  EXPECT_EQ(1, success);
  ASSERT_GE(handle, 0);
  Delete();
  EXPECT_EQ(Addr("127.0.0.1", proxy.port()), "[" + EndOf(handle, true) + "]");
  EXPECT_TRUE(Echoes(handle));
  close(handle);
}
