// The HTTP client over https: against nginx with certificates of a test CA
// (good, expired, for another name, self-signed, TLS 1.0 only, no TLS), a
// scripted TLS server that ends bodies with or without close_notify, a peer
// that breaks the handshake off, and tinyproxy's CONNECT tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "quendal/proxy.h"
#include "support/log_capture.h"
#include "support/proxy_daemons.h"
#include "support/scripted_peer.h"
#include "support/tls_peers.h"
#include "tests/http/http_client_fixture.h"
#include "tests/http/tls_served_file.h"

using namespace halvik::av;

namespace qdtest {
namespace {

// The suite shares one nginx and one served file, while the fixture sets up the client for each
// test. The access log therefore grows across tests, and a test that looks for its own request has
// to mark it with a query of its own.
class HttpClientTls : public HttpClientTest, protected TlsServedFile {
 protected:
  // 2097485 bytes: an odd size, so the file never ends on the edge of an even-sized buffer.
  static void SetUpTestSuite() { Serve(2 * 1024 * 1024 + 333, 5); }
  static void TearDownTestSuite() { Unserve(); }
  // The base goes first because the CA is set on its client_. Every test thus starts out trusting
  // the test CA.
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_TRUE(Ready());
    ASSERT_EQ(0, qd_httpclient_set_ca(client_, SharedCertificates().ca_file().c_str()));
  }
  // The proxy setting is global and would outlive the test that made it. Clearing it here also
  // covers a test that stops at a failed assertion.
  void TearDown() override {
    QDSetGlobalProxyInfo(QDPROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr);
    HttpClientTest::TearDown();
  }
  // Every listener but kPlainHttp gets an https URL. The host is a parameter because it is the
  // name the certificate is checked against.
  static std::string Url(TlsNginx::Listener which, const std::string& path,
                         const char* host = "localhost") {
    return std::string(which == TlsNginx::kPlainHttp ? "http://" : "https://") + host + ":" +
           std::to_string(nginx_->port(which)) + path;
  }
  // Whether any request nginx logged holds `text`.
  static bool Logged(const std::string& text) {
    for (const std::string& line : nginx_->AccessLog())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(HttpClientTls, DownloadsByteIdenticalPlainChunkedAndResumed) {
  struct Row {
    const char* name;
    std::string url;
    bool to_file;
    size_t held;  // bytes of the file already in the response file (resume)
  } rows[] = {
      {"length, to a file", Url(TlsNginx::kGood, "/file.bin"), true, 0},
      {"length, by address, to memory", Url(TlsNginx::kGood, "/file.bin", "127.0.0.1"), false, 0},
      {"chunked, to memory", Url(TlsNginx::kGood, "/chunked/file.bin"), false, 0},
      {"range resume", Url(TlsNginx::kGood, "/file.bin"), true, 1000001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = tmp_.Path("out");
    // A row with nothing held starts from an empty file. The resume row starts with 1000001 of the
    // 2097485 bytes, which leaves 1097484 to fetch.
    if (row.to_file) WriteFileBytes(out, file_->substr(0, row.held));
    EXPECT_EQ(0, Get(row.url, row.to_file ? out : std::string(), row.held > 0));
    std::string got = row.to_file ? ReadFileBytes(out) : Body();
    EXPECT_TRUE(got == *file_) << got.size() << " bytes of " << file_->size();
  }
  // This reads the status of the last request, so the resume row has to stay last in the table.
  EXPECT_EQ(206u, client_->GetStatusCode()) << "the resume asked for the rest only";
}

TEST_F(HttpClientTls, BadCertificatesEndWithTheTlsCodeAndSendNothing) {
  // SetUp gave client_ the test CA, so the row where that CA is unknown needs a second client. The
  // server's certificate is the good one there; only the trust differs.
  IHttpClient* no_ca = qd_create_httpclient(notify_);
  RecordingSink no_ca_sink;
  no_ca->SetSink(&no_ca_sink);
  struct Row {
    const char* name;
    IHttpClient* client;
    RecordingSink* sink;
    TlsNginx::Listener listener;
    const char* reason;
  } rows[] = {
      {"expired", client_, &sink_, TlsNginx::kExpired, "certificate expired"},
      {"other name", client_, &sink_, TlsNginx::kOtherName, "name mismatch"},
      {"self-signed", client_, &sink_, TlsNginx::kSelfSigned, "unknown issuer"},
      {"CA not trusted", no_ca, &no_ca_sink, TlsNginx::kGood, "unknown issuer"},
  };
  size_t no_ca_completes = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetLog();
    // The row's index makes each path unique in the log. The loop variable has to be a reference,
    // or the pointer difference would mean nothing.
    std::string path = "/file.bin?secret-" + std::to_string(&row - rows);
    ASSERT_TRUE(row.client->Download(qd::strutf16(Url(row.listener, path).c_str()), nullptr));
    // WaitComplete takes the running number of completions on one sink, so each client is counted
    // separately.
    size_t n = row.client == client_ ? ++completes_ : ++no_ca_completes;
    EXPECT_EQ(HTTPCLIENT_TLS_FAILED, row.sink->WaitComplete(n));
    EXPECT_TRUE(LogContains("failed: " + std::string(row.reason), "qdhttp"));
    EXPECT_FALSE(Logged(path)) << "the request reached the server";
  }
  delete no_ca;
}

TEST_F(HttpClientTls, RefusedHandshakesFailOnceWithoutWaiting) {
  // Reads the ClientHello's record header, then closes.
  ScriptedPeer midway([](ScriptedConn& conn, int) {
    std::string header;
    conn.Read(5, &header);
  });
  struct Row {
    const char* name;
    unsigned short port;
    const char* reason;
  } rows[] = {
      {"plain HTTP on the https port", nginx_->port(TlsNginx::kPlainHttp), "handshake failed"},
      {"TLS 1.0 only", nginx_->port(TlsNginx::kTls10Only), "protocol version"},
      {"closed mid-handshake", midway.port(), "connection closed during the handshake"},
  };
  // A wait for the receive time-out would outlast the completion wait.
  client_->SetTimeOut(3000, 60000, 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetLog();
    std::string url = "https://localhost:" + std::to_string(row.port) + "/file.bin";
    ASSERT_TRUE(client_->Download(qd::strutf16(url.c_str()), nullptr));
    // The wait of 20 s is shorter than the receive time-out of 60 s set above; a client that sat
    // the time-out out would miss it.
    EXPECT_EQ(HTTPCLIENT_TLS_FAILED, sink_.WaitComplete(++completes_, 20000));
    EXPECT_TRUE(LogContains("failed: " + std::string(row.reason), "qdhttp"));
    EXPECT_EQ(1u, LogCount("<<<<>>>> Success")) << "one connection, no retry";
  }
  // The peer's own count confirms, independently of the log, that the handshake it broke off was
  // not tried again.
  EXPECT_EQ(1, midway.accepted());
}

// Without a length or chunks the close itself marks the end of the body, and only close_notify
// tells a finished body from a cut one. With a length, the count decides: 5000 of 5000 bytes is
// complete even when the connection is cut, 5000 of 9000 is not. The chunked row sends one full
// chunk, hex 1388 or 5000 bytes, but no closing zero chunk.
TEST_F(HttpClientTls, BodyCutWithoutCloseNotifyIsAnError) {
  const std::string body(5000, 'z');
  struct Row {
    const char* name;
    TlsScriptPeer::Mode mode;
    std::string response;
    int code;
  } rows[] = {
      {"to the close, close_notify", TlsScriptPeer::kRespondThenNotify,
       "HTTP/1.1 200 OK\r\n\r\n" + body, HTTPCLIENT_OK},
      {"to the close, cut", TlsScriptPeer::kRespondThenCut, "HTTP/1.1 200 OK\r\n\r\n" + body,
       HTTPCLIENT_TLS_FAILED},
      // Framed bodies cut short are retried, and fail when every try is cut.
      {"length, cut", TlsScriptPeer::kRespondThenCut,
       "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + body, HTTPCLIENT_CONNECT_FAILED},
      {"chunked, cut", TlsScriptPeer::kRespondThenCut,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + body + "\r\n",
       HTTPCLIENT_CONNECT_FAILED},
      {"length, whole, then cut", TlsScriptPeer::kRespondThenCut,
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + body,
       HTTPCLIENT_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has a peer of its own, because its mode and response are fixed when it is made.
    TlsScriptPeer peer(row.mode, row.response);
    ASSERT_TRUE(peer.ok()) << peer.error();
    std::string url = "https://localhost:" + std::to_string(peer.port()) + "/";
    EXPECT_EQ(row.code, Get(url));
    if (row.code == HTTPCLIENT_OK) {
      EXPECT_EQ(body, Body());
    }
  }
}

TEST_F(HttpClientTls, KeepAliveReusesOneTlsConnectionPerHostAndPort) {
  EXPECT_EQ(0, Get(Url(TlsNginx::kGood, "/file.bin?a")));
  EXPECT_EQ(0, Get(Url(TlsNginx::kGood, "/file.bin?b")));
  std::vector<std::string> conns = nginx_->Connections(nginx_->port(TlsNginx::kGood));
  // Guards the index two from the end on the next line.
  ASSERT_GE(conns.size(), 2u);
  EXPECT_EQ(conns[conns.size() - 2], conns.back()) << "both on one connection";
  // Another port and plain http each take a new connection; the first
  // port's connection waited in the pool meanwhile and serves it again.
  EXPECT_EQ(0, Get(Url(TlsNginx::kGoodNoKeepAlive, "/file.bin?c")));
  EXPECT_EQ(0, Get(Url(TlsNginx::kPlainHttp, "/file.bin?d")));
  // Cleared just before the request, so the pool message can only come from this one.
  ResetLog();
  EXPECT_EQ(0, Get(Url(TlsNginx::kGood, "/file.bin?e")));
  EXPECT_TRUE(LogContains("a pooled connection to [localhost:"));
  // The list is read again; its last two entries are now the requests ?b and ?e, with the ones to
  // other ports made between them.
  conns = nginx_->Connections(nginx_->port(TlsNginx::kGood));
  EXPECT_EQ(conns[conns.size() - 2], conns.back());
  EXPECT_TRUE(Body() == *file_);
}

// The credentials are set on the client, not on one request, so the client itself has to hold them
// back when the redirect leaves https. The log shows both requests with the two header values they
// carried.
TEST_F(HttpClientTls, RedirectToHttpIsFollowedWithoutCredentials) {
  ASSERT_TRUE(client_->AddHeader(qd::strutf16(u"Authorization"), qd::strutf16(u"Basic c2VjcmV0")));
  ASSERT_TRUE(client_->AddHeader(qd::strutf16(u"Cookie"), qd::strutf16(u"sid=tasty")));
  EXPECT_EQ(0, Get(Url(TlsNginx::kGood, "/to-plain/file.bin")));
  EXPECT_TRUE(Body() == *file_);
  bool first = false, second = false;
  for (const std::string& line : nginx_->AccessLog()) {
    if (line.find("/to-plain/file.bin") != std::string::npos)
      first = line.find("\"Basic c2VjcmV0\" \"sid=tasty\"") != std::string::npos;
    // Lines in this log begin with the listener's port. The blanks around the path keep out
    // "/to-plain/file.bin" and requests with a query, and nginx writes "-" for a header that was
    // not sent.
    if (line.rfind(std::to_string(nginx_->port(TlsNginx::kPlainHttp)) + " ", 0) == 0 &&
        line.find(" /file.bin ") != std::string::npos)
      second = line.find("\"-\" \"-\"") != std::string::npos;
  }
  EXPECT_TRUE(first) << "the credentials go to the first URL";
  EXPECT_TRUE(second) << "and not to the http one it redirects to";
}

TEST_F(HttpClientTls, ThroughConnectProxyVerifiedAgainstTheTarget) {
  TinyproxyDaemon proxy("", "");
  ASSERT_TRUE(proxy.started()) << proxy.error();
  // This only names the proxy; the client goes through it once SetUseProxy is on.
  QDSetGlobalProxyInfo(QDPROXY_TYPE_HTTP, "127.0.0.1", proxy.port(), nullptr, nullptr);
  client_->SetUseProxy(1);
  ResetLog();
  EXPECT_EQ(0, Get(Url(TlsNginx::kGood, "/file.bin?proxied"), tmp_.Path("f")));
  EXPECT_TRUE(ReadFileBytes(tmp_.Path("f")) == *file_);
  EXPECT_TRUE(Logged("/file.bin?proxied"));
  // The name checked is the target's: one the certificate does not carry
  // fails inside the tunnel as it does without it.
  EXPECT_EQ(HTTPCLIENT_TLS_FAILED, Get(Url(TlsNginx::kOtherName, "/file.bin?proxied-other")));
  EXPECT_TRUE(LogContains("failed: name mismatch", "qdhttp"));
  EXPECT_FALSE(Logged("proxied-other"));
}

TEST_F(HttpClientTls, ExtraCaSettingAndItsFailures) {
  // The results are errno values: on Linux 22 is EINVAL, for the missing client, and 2 is ENOENT,
  // for the missing file.
  EXPECT_EQ(22, qd_httpclient_set_ca(nullptr, "/tmp"));
  EXPECT_EQ(2, qd_httpclient_set_ca(client_, "/nonexistent/ca.pem"));
  // A folder works as a file does.
  ASSERT_EQ(0, qd_httpclient_set_ca(client_, SharedCertificates().ca_dir().c_str()));
  EXPECT_EQ(0, Get(Url(TlsNginx::kGood, "/file.bin")));
  // A file without a certificate: TLS cannot be set up, nothing is sent.
  ResetLog();
  // Setting a file that exists succeeds whatever it holds. That this one is a key and not a
  // certificate comes out only when a request needs TLS.
  ASSERT_EQ(0, qd_httpclient_set_ca(client_, SharedCertificates().good.key.c_str()));
  EXPECT_EQ(HTTPCLIENT_TLS_FAILED, Get(Url(TlsNginx::kGood, "/file.bin?no-ca")));
  EXPECT_TRUE(LogContains("TLS cannot be set up", "qdhttp"));
  EXPECT_FALSE(Logged("no-ca"));
  // Without an extra CA the test CA is unknown.
  ASSERT_EQ(0, qd_httpclient_set_ca(client_, nullptr));
  // The same URL worked earlier in this test, so a connection accepted under a former CA setting
  // must not serve this request.
  EXPECT_EQ(HTTPCLIENT_TLS_FAILED, Get(Url(TlsNginx::kGood, "/file.bin")));
}

}  // namespace
}  // namespace qdtest
