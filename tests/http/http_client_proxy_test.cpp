// The HTTP client through the global proxy: real SOCKS5 (microsocks) and
// HTTP CONNECT (tinyproxy) daemons, and one direct try when the proxy is down.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "quendal/proxy.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/proxy_daemons.h"
#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

// The port at the other end of the client's connection.
unsigned short PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  // A negative descriptor or a failed getpeername gives 0, a port no TCP server listens on, so the
  // caller's comparison fails instead of reading an unfilled address.
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  // sin_port is in network byte order: on a little-endian machine 8080 (0x1F90) would read as
  // 0x901F, 36895.
  return ntohs(a.sin_port);
}

class HttpClientProxy : public HttpClientTest {
 protected:
  void TearDown() override {
    // The proxy setting is global and outlives the fixture, while the daemons end with their
    // test's body; left set, it would point a later test's client at a proxy that is gone.
    QDSetGlobalProxyInfo(QDPROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr);
    HttpClientTest::TearDown();
  }
  // A download through the proxy at `port`; the connection ends at it.
  void DownloadVia(QDProxyType type, unsigned short port, const char* user, const char* pw) {
    ASSERT_TRUE(peer_.ok());
    QDSetGlobalProxyInfo(type, "127.0.0.1", port, user, pw);
    client_->SetUseProxy(1);
    EXPECT_EQ(0, Get(peer_.Url("/data/50000"), tmp_.Path("f")));
    EXPECT_EQ(PeerPattern(0, 50000), ReadFileBytes(tmp_.Path("f")));
    // The remote end must be the proxy's port; a client that had gone direct would show
    // peer_.port() here.
    EXPECT_EQ(port, PeerPort(client_->GetSocket()));
    // The kept tunnel serves the next request.
    EXPECT_EQ(0, Get(peer_.Url("/data/10")));
    EXPECT_EQ(PeerPattern(0, 10), Body());
    // The callers reset the log just before this helper, so the count covers both downloads; a
    // second connect would make it 2.
    EXPECT_EQ(1u, LogCount("<<<<>>>> Success"));
  }

  ScriptedHttpPeer peer_;
};

TEST_F(HttpClientProxy, ThroughSocks5) {
  MicrosocksDaemon proxy("qduser", "qdsecret");
  ASSERT_TRUE(proxy.started()) << proxy.error();
  ResetLog();
  DownloadVia(QDPROXY_TYPE_SOCKS5, proxy.port(), "qduser", "qdsecret");
}

TEST_F(HttpClientProxy, ThroughHttpConnect) {
  TinyproxyDaemon proxy("qduser", "qdsecret");
  ASSERT_TRUE(proxy.started()) << proxy.error();
  ResetLog();
  DownloadVia(QDPROXY_TYPE_HTTP, proxy.port(), "qduser", "qdsecret");
}

TEST_F(HttpClientProxy, ProxyDownGetsOneDirectTry) {
  ASSERT_TRUE(peer_.ok());
  RefusingPort down;
  QDSetGlobalProxyInfo(QDPROXY_TYPE_SOCKS5, "127.0.0.1", down.port(), nullptr, nullptr);
  client_->SetUseProxy(1);
  ResetLog();
  EXPECT_EQ(0, Get(peer_.Url("/data/100")));
  EXPECT_EQ(PeerPattern(0, 100), Body());
  EXPECT_EQ(1u, LogCount("RetryConnect had used proxy, try no proxy"));
  // The socket ends at the peer itself, so the answer came without the proxy.
  EXPECT_EQ(peer_.port(), PeerPort(client_->GetSocket()));
}

TEST_F(HttpClientProxy, WithoutFallbackNothingLeavesOutsideTheProxy) {
  ASSERT_TRUE(peer_.ok());
  RefusingPort down;
  // This daemon is up but wants another password than the row gives, so a failed login is tested
  // as well as a failed connect.
  MicrosocksDaemon refusing("qduser", "qdsecret");
  ASSERT_TRUE(refusing.started()) << refusing.error();
  struct Row {
    const char* name;
    unsigned short port;
    const char* password;
  } rows[] = {
      {"proxy down", down.port(), nullptr},
      {"credentials refused", refusing.port(), "wrong"},
  };
  EXPECT_EQ(EINVAL, qd_httpclient_set_proxy_fallback(nullptr, 0));
  ASSERT_EQ(0, qd_httpclient_set_proxy_fallback(client_, 0));
  client_->SetUseProxy(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDSetGlobalProxyInfo(QDPROXY_TYPE_SOCKS5, "127.0.0.1", row.port,
                         row.password ? "qduser" : nullptr, row.password);
    ResetLog();
    EXPECT_EQ(5, Get(peer_.Url("/data/100")));
    EXPECT_EQ(0u, LogCount("RetryConnect had used proxy"));
    EXPECT_TRUE(LogContains("a direct connection is not allowed"));
  }
  // Checked from the peer's side after both rows: a direct try that logged nothing would still
  // show up here.
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace qdtest
