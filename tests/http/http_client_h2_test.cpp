// The HTTP client over HTTP/2, against nginx's http2 listener beside its
// HTTP/1.1 one: the same bytes and result codes for every download form,
// the head as HTTP/1.1 text, streams of many clients on one connection,
// a client deleted mid-stream, and the setting that turns HTTP/2 off.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/http2_conn.h"
#include "http/http_pool.h"
#include "quendal/task_io.h"
#include "support/log_capture.h"
#include "support/tls_peers.h"
#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

class HttpClientHttp2 : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempFolder();
    file_ = new std::string(RandomBytes(3 * 1024 * 1024 + 77, 11));
    WriteFileBytes(files_->Path("file.bin"), *file_);
    nginx_ = new TlsNginx(files_->path());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete file_;
    delete files_;
  }
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_TRUE(SharedCertificates().ok()) << SharedCertificates().error();
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
    ASSERT_EQ(0, qd_httpclient_set_ca(client_, SharedCertificates().ca_file().c_str()));
    qd_httpclient_set_http2(1);
  }
  void TearDown() override {
    qd_httpclient_set_http2(1);
    HttpClientTest::TearDown();
  }
  static std::string Url(TlsNginx::Listener which, const std::string& path) {
    return "https://localhost:" + std::to_string(nginx_->port(which)) + path;
  }
  // The protocols nginx logged for requests to `port`.
  static std::vector<std::string> Protocols(unsigned short port) {
    std::vector<std::string> out;
    for (const std::string& line : nginx_->AccessLog())
      if (line.rfind(std::to_string(port) + " ", 0) == 0)
        out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  }

  static TempFolder* files_;
  static std::string* file_;
  static TlsNginx* nginx_;
};

TempFolder* HttpClientHttp2::files_ = nullptr;
std::string* HttpClientHttp2::file_ = nullptr;
TlsNginx* HttpClientHttp2::nginx_ = nullptr;

TEST_F(HttpClientHttp2, TheSameBytesAndCodesAsOverHttp11) {
  struct Row {
    const char* name;
    const char* path;
    bool to_file;
    size_t held;  // bytes of the file already in the response file (resume)
    int code;
  } rows[] = {
      {"length, to a file", "/file.bin", true, 0, 0},
      {"length, to memory", "/file.bin", false, 0, 0},
      {"no length (chunked over HTTP/1.1), to memory", "/chunked/file.bin", false, 0, 0},
      {"resumed with a range", "/file.bin", true, 1000001, 0},
      {"not found", "/missing.bin", false, 0, HTTPCLIENT_NOT_FOUND},
      {"redirected to plain http", "/to-plain/file.bin", false, 0, 0},
  };
  for (const Row& row : rows) {
    for (TlsNginx::Listener listener : {TlsNginx::kGood, TlsNginx::kGoodHttp2}) {
      bool h2 = listener == TlsNginx::kGoodHttp2;
      SCOPED_TRACE(std::string(row.name) + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
      std::string file = tmp_.Path(std::string("f") + (h2 ? "2" : "1"));
      if (row.to_file) WriteFileBytes(file, file_->substr(0, row.held));
      size_t before = Protocols(nginx_->port(listener)).size();
      EXPECT_EQ(row.code, Get(Url(listener, row.path), row.to_file ? file : "", row.held > 0));
      if (row.code == 0) {
        EXPECT_TRUE((row.to_file ? ReadFileBytes(file) : Body()) == *file_);
      }
      std::vector<std::string> protocols = Protocols(nginx_->port(listener));
      ASSERT_GT(protocols.size(), before);
      EXPECT_EQ(h2 ? "HTTP/2.0" : "HTTP/1.1", protocols[before]);
      qd::strutf16 head;
      client_->GetResponseHead(head);
      EXPECT_EQ(0u, std::string(qd::strutf8(head).c_str()).rfind("HTTP/1.1 ", 0));
    }
  }
}

TEST_F(HttpClientHttp2, UploadsAndPostsGetTheSameAnswer) {
  // nginx serves no POST on static files: both protocols end alike.
  std::string data = RandomBytes(100000, 3);
  for (TlsNginx::Listener listener : {TlsNginx::kGood, TlsNginx::kGoodHttp2}) {
    SCOPED_TRACE(listener == TlsNginx::kGoodHttp2 ? "HTTP/2" : "HTTP/1.1");
    ASSERT_TRUE(client_->Upload(qd::strutf8(Url(listener, "/file.bin").c_str()), data.data(),
                                static_cast<unsigned int>(data.size())));
    EXPECT_EQ(HTTPCLIENT_BAD_RESPONSE, sink_.WaitComplete(++completes_));
    EXPECT_EQ(405u, client_->GetStatusCode());
  }
}

TEST_F(HttpClientHttp2, TurnedOffEveryRequestSpeaksHttp11) {
  qd_httpclient_set_http2(0);
  unsigned short port = nginx_->port(TlsNginx::kGoodHttp2);
  size_t before = Protocols(port).size();
  EXPECT_EQ(0, Get(Url(TlsNginx::kGoodHttp2, "/file.bin")));
  EXPECT_TRUE(Body() == *file_);
  std::vector<std::string> protocols = Protocols(port);
  ASSERT_EQ(before + 1, protocols.size());
  EXPECT_EQ("HTTP/1.1", protocols.back());
}

TEST_F(HttpClientHttp2, ResetAndGoawayFromAScriptedServer) {
  H2FaultPeer peer;
  ASSERT_TRUE(peer.ok());
  struct Row {
    const char* name;
    const char* path;
    int code;
    const char* logged;
  } rows[] = {
      {"a plain answer", "/data/70000", 0, "speaks HTTP/2"},
      {"RST_STREAM mid-body ends that request", "/rst", HTTPCLIENT_CONNECT_FAILED,
       "the server reset the HTTP/2 stream: error [2]"},
      {"GOAWAY before the stream: retried on a new connection", "/goaway", 0,
       "the HTTP/2 server did not process the request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetLog();
    EXPECT_EQ(row.code, Get(peer.Url(row.path)));
    EXPECT_TRUE(LogContains(row.logged));
  }
  EXPECT_EQ(PeerPattern(0, 1000), Body());
  // The reset stream's connection serves on.
  EXPECT_EQ(0, Get(peer.Url("/data/10")));
  EXPECT_EQ(PeerPattern(0, 10), Body());
}

class HttpClientHttp2Concurrent : public HttpClientHttp2 {};

TEST_F(HttpClientHttp2Concurrent, ClientsOnOneTaskShareOneConnection) {
  CQDTaskIO* io = new CQDTaskIO("h2-io", 50, ethread_priority_normal);
  io->Start();
  const int kClients = 8;
  std::vector<std::unique_ptr<RecordingSink>> sinks;
  std::vector<IHttpClient*> clients;
  for (int i = 0; i < kClients; ++i) {
    sinks.push_back(std::make_unique<RecordingSink>());
    IHttpClient* c = qd_create_httpclient_on(nullptr, io);
    c->SetSink(sinks.back().get());
    qd_httpclient_set_ca(c, SharedCertificates().ca_file().c_str());
    clients.push_back(c);
  }
  unsigned short port = nginx_->port(TlsNginx::kGoodHttp2);
  size_t before = nginx_->Connections(port).size();
  // One first, so that the others find its connection.
  std::string url = Url(TlsNginx::kGoodHttp2, "/file.bin");
  ASSERT_TRUE(clients[0]->Download(qd::strutf16(url.c_str()), nullptr));
  EXPECT_EQ(0, sinks[0]->WaitComplete());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i)
      ASSERT_TRUE(clients[i]->Download(qd::strutf16(url.c_str()), nullptr));
    // One of them goes away mid-stream; the others are not disturbed.
    if (round == 1) {
      delete clients[kClients - 1];
      clients.pop_back();
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(0, sinks[i]->WaitComplete(static_cast<size_t>(round + (i == 0 ? 2 : 1))));
      char* data = nullptr;
      unsigned int len = 0;
      ASSERT_TRUE(clients[i]->GetDownloadedBuffer(&data, &len));
      EXPECT_TRUE(std::string(data, len) == *file_);
    }
  }
  std::vector<std::string> conns = nginx_->Connections(port);
  ASSERT_GE(conns.size(), before + 1 + kClients + kClients - 1);
  std::set<std::string> distinct(conns.begin() + static_cast<std::ptrdiff_t>(before), conns.end());
  EXPECT_EQ(1u, distinct.size()) << "every stream on one connection";
  for (IHttpClient* c : clients) delete c;
  io->Stop();
  io->Release();
}

}  // namespace
}  // namespace qdtest
