// The HTTP client over HTTP/2, against nginx's http2 listener beside its
// HTTP/1.1 one: the same bytes and result codes for every download form,
// the head as HTTP/1.1 text, streams of many clients on one connection,
// a client deleted mid-stream, and the setting that turns HTTP/2 off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
#include "tests/http/tls_served_file.h"

using namespace halvik::av;

namespace qdtest {
namespace {

// Downloads and uploads over TLS, from nginx, nghttpd and a scripted HTTP/2 server, and checks the
// bytes, result codes, logs and the connections used. The served file is set up once for a suite
// and shared by its tests, while each test gets a new client that is given the test certificates'
// CA before its first request. The first tests run one client at a time; the later ones put
// several on one IO task to watch streams share a connection. The HTTP/2 switch and the pool
// limits are not tied to a client, so a test that changes them has to put them back.
class HttpClientHttp2 : public HttpClientTest, protected TlsServedFile {
 protected:
  // The file is 3145805 bytes long. The concurrent fixture below inherits this pair, so its suite
  // serves and removes a file of its own.
  static void SetUpTestSuite() { Serve(3 * 1024 * 1024 + 77, 11); }
  static void TearDownTestSuite() { Unserve(); }
  // The base part comes first because it creates client_. If a check here fails, the test body is
  // skipped but TearDown still runs and deletes that client.
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_TRUE(Ready());
    ASSERT_EQ(0, qd_httpclient_set_ca(client_, SharedCertificates().ca_file().c_str()));
    qd_httpclient_set_http2(1);
  }
  // Switches HTTP/2 on again for whatever runs next, since a test may have turned it off and may
  // have ended early.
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
};

// Runs each row over both listeners, so a difference between the protocols shows as one of the two
// passes failing.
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
      // With held at 0 this leaves an empty file and the download does not resume. With 1000001
      // the file holds that many right bytes and 2145804 remain to be fetched.
      if (row.to_file) WriteFileBytes(file, file_->substr(0, row.held));
      // The log grows over the whole suite, so the count taken now is the index of the first line
      // this request will add.
      size_t before = Protocols(nginx_->port(listener)).size();
      EXPECT_EQ(row.code, Get(Url(listener, row.path), row.to_file ? file : "", row.held > 0));
      if (row.code == 0) {
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
        EXPECT_TRUE((row.to_file ? ReadFileBytes(file) : Body()) == *file_);
      }
      std::vector<std::string> protocols = Protocols(nginx_->port(listener));
      ASSERT_GT(protocols.size(), before);
      // Looks at the first new line only. For the redirected row that is the request the listener
      // answered with the redirect, not the plain one that followed.
      EXPECT_EQ(h2 ? "HTTP/2.0" : "HTTP/1.1", protocols[before]);
      qd::strutf16 head;
      client_->GetResponseHead(head);
      // The head reads as HTTP/1.1 text in both passes, whatever nginx logged, so callers that
      // parse it need not know the protocol.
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
    // Upload does not go through Get, so the completion has to be counted here. A missed count
    // would make the next wait return this request's code at once.
    EXPECT_EQ(HTTPCLIENT_BAD_RESPONSE, sink_.WaitComplete(++completes_));
    EXPECT_EQ(405u, client_->GetStatusCode());
  }
}

// Asks the listener that speaks HTTP/2 to others, so the HTTP/1.1 in its log can only come from
// the client's setting. Exactly one new line also rules out a first try over HTTP/2.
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

// All rows use one client and one peer, so the reset and the GOAWAY are met with connections from
// earlier requests possibly still open.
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
    // Clears the lines of the row before, so that each expected text must come from this request.
    ResetLog();
    EXPECT_EQ(row.code, Get(peer.Url(row.path)));
    EXPECT_TRUE(LogContains(row.logged));
  }
  // This is the body of the table's last row, the request retried after GOAWAY. A row added behind
  // it would change what is checked here.
  EXPECT_EQ(PeerPattern(0, 1000), Body());
  // The reset stream's connection serves on.
  EXPECT_EQ(0, Get(peer.Url("/data/10")));
  EXPECT_EQ(PeerPattern(0, 10), Body());
}

// Checks how HTTP/2 header blocks become the HTTP/1.1 text that GetResponseHead returns, and that
// oversized ones fail their request without spoiling later ones.
TEST_F(HttpClientHttp2, FramingTrailersAndHeadsFromAScriptedServer) {
  H2FaultPeer peer;
  ASSERT_TRUE(peer.ok());
  // Builds 40 lines of 74 bytes, 2960 in all. The row looks for them as one piece, so a field
  // lost, reordered or damaged where the block was split makes the search fail.
  const std::string fields = [] {
    std::string f;
    for (int i = 0; i < 40; ++i)
      f += "x-field-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ": " +
           std::string(60, 'v') + "\r\n";
    return f;
  }();
  struct Row {
    const char* name;
    const char* path;
    int code;
    std::string in_head;  // found in the head after the request, when not empty
    const char* logged;
  } rows[] = {
      {"a head block split across CONTINUATION frames", "/continuation", 0, fields, ""},
      {"a trailer is appended to the head", "/trailer", 0,
       "\r\n\r\nx-checksum: c0ffee\r\nx-parts: 1\r\n\r\n", ""},
      {"a trailer past the chunked coding's bound", "/big-trailer", HTTPCLIENT_BAD_RESPONSE, "",
       "the HTTP/2 trailer passes [2048] bytes"},
      {"an oversized header list", "/big-head", HTTPCLIENT_BAD_RESPONSE, "",
       "not recv Head Complete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetLog();
    // Stops the test on a wrong code, as the body and head checks below depend on it.
    ASSERT_EQ(row.code, Get(peer.Url(row.path)));
    if (row.code == 0) {
      EXPECT_EQ(PeerPattern(0, 1000), Body());
      qd::strutf16 wide;
      ASSERT_TRUE(client_->GetResponseHead(wide));
      // The copy is needed: the converted string is a temporary and its c_str() ends with this
      // statement.
      std::string head = qd::strutf8(wide).c_str();
      EXPECT_EQ(0u, head.rfind("HTTP/1.1 200 OK\r\n", 0)) << head;
      EXPECT_NE(std::string::npos, head.find(row.in_head)) << head;
      // Holds with and without a trailer, because the appended trailer closes with a blank line of
      // its own.
      EXPECT_EQ("\r\n\r\n", head.substr(head.size() - 4));
    }
    if (*row.logged) {
      EXPECT_TRUE(LogContains(row.logged));
    }
  }
  // The connection the failures reset serves on.
  EXPECT_EQ(0, Get(peer.Url("/data/10")));
  EXPECT_EQ(PeerPattern(0, 10), Body());
}

// The pushed stream must neither disturb the answer that was asked for nor be taken up. The second
// request asks the peer how many pushed streams it saw refused, and the body is that number as
// text.
TEST_F(HttpClientHttp2, PushedStreamsAreRefused) {
  // The server pushes before it acknowledges the client's "no push".
  H2FaultPeer peer({"--push"});
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(0, Get(peer.Url("/push")));
  EXPECT_EQ(PeerPattern(0, 1000), Body());
  EXPECT_EQ(0, Get(peer.Url("/refused")));
  EXPECT_EQ("1", Body()) << "the pushed stream was reset";
}

// The echo proves that the whole body arrived in order. Its 200000 bytes also exceed the 65535 an
// HTTP/2 connection starts with, so the upload has to wait for the connection's window as well as
// the stream's.
TEST_F(HttpClientHttp2, AWindowThatOpensLateTakesTheUpload) {
  // No byte of a body may go before the server opens the stream's window.
  H2FaultPeer peer({"--initial-window", "0"});
  ASSERT_TRUE(peer.ok());
  std::string data = RandomBytes(200000, 5);
  WriteFileBytes(tmp_.Path("up.bin"), data);
  std::string url = peer.Url("/echo");
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from a file" : "from memory");
    // The two overloads differ in their arguments: two UTF-16 strings name a URL and a file, while
    // a UTF-8 URL goes with a pointer and a length.
    ASSERT_TRUE(from_file ? client_->Upload(qd::strutf16(url.c_str()),
                                            qd::strutf16(tmp_.Path("up.bin").c_str()))
                          : client_->Upload(qd::strutf8(url.c_str()), data.data(),
                                            static_cast<unsigned int>(data.size())));
    EXPECT_EQ(0, sink_.WaitComplete(++completes_));
    EXPECT_TRUE(Body() == data);
  }
}

// Repeats the main download forms against a second, independent HTTP/2 server, so that nothing
// rests on the habits of nginx alone.
TEST_F(HttpClientHttp2, NghttpdServesTheSameBytes) {
  NghttpdPeer nghttpd(files_->path());
  ASSERT_TRUE(nghttpd.started()) << nghttpd.error();
  std::string file = tmp_.Path("n.bin");
  struct Row {
    const char* name;
    bool to_file;
    size_t held;
  } rows[] = {{"to memory", false, 0}, {"to a file", true, 0}, {"resumed", true, 1000001}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetLog();
    if (row.to_file) WriteFileBytes(file, file_->substr(0, row.held));
    EXPECT_EQ(0, Get(nghttpd.Url("/file.bin"), row.to_file ? file : "", row.held > 0));
    EXPECT_TRUE((row.to_file ? ReadFileBytes(file) : Body()) == *file_);
  }
  EXPECT_EQ(HTTPCLIENT_NOT_FOUND, Get(nghttpd.Url("/missing.bin")));
}

class HttpClientHttp2Concurrent : public HttpClientHttp2 {
 protected:
  // n clients on one IO task of the test's (sinks on that task's thread).
  struct TaskClients {
    // The task is started before the clients are created on it. Each client gets its own sink, at
    // the same index, so completions can be told apart.
    explicit TaskClients(int n) : io(new CQDTaskIO("h2-io", 50, ethread_priority_normal)) {
      io->Start();
      for (int i = 0; i < n; ++i) {
        sinks.push_back(std::make_unique<RecordingSink>());
        clients.push_back(qd_create_httpclient_on(nullptr, io));
        clients.back()->SetSink(sinks.back().get());
        qd_httpclient_set_ca(clients.back(), SharedCertificates().ca_file().c_str());
      }
    }
    // Clients are deleted while their task still runs, then the task is stopped and released. The
    // sinks are members and go last, after everything that could call them.
    ~TaskClients() {
      for (IHttpClient* c : clients) delete c;
      io->Stop();
      io->Release();
    }
    std::string Body(size_t i) { return BodyOf(clients[i]); }
    CQDTaskIO* io;
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    std::vector<IHttpClient*> clients;
  };
};

// Four requests overlap in each row. With one stream per connection the expected number is the
// smaller of 4 and the per-host limit: 2, 1 and 4 for limits of 2, 1 and 6. Where streams are
// plentiful it is 1.
TEST_F(HttpClientHttp2Concurrent, RequestsBeyondTheStreamLimitOpenConnectionsUpToThePerHostLimit) {
  H2FaultPeer one_stream({"--max-streams", "1"});
  H2FaultPeer many_streams;
  ASSERT_TRUE(one_stream.ok() && many_streams.ok());
  struct Row {
    const char* name;
    H2FaultPeer* peer;
    unsigned int per_host;
    size_t connections;
  } rows[] = {
      {"one stream each, room for two connections", &one_stream, 2, 2},
      {"one stream each, room for one connection: the others wait", &one_stream, 1, 1},
      {"one stream each, room for six: one each", &one_stream, 6, 4},
      {"many streams: clients started together share one", &many_streams, 6, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The limits are global, so they are set before this row's clients start and put back to the
    // defaults after the loop.
    qd_httpclient_set_pool_limits(row.per_host, CHttpPool::kDefaultTotal);
    TaskClients task(4);
    // All at once, and each answer comes late, so that they overlap.
    for (IHttpClient* c : task.clients)
      ASSERT_TRUE(c->Download(qd::strutf16(row.peer->Url("/slow/5000").c_str()), nullptr));
    std::set<std::string> serials;
    for (size_t i = 0; i < task.clients.size(); ++i) {
      EXPECT_EQ(0, task.sinks[i]->WaitComplete());
      EXPECT_EQ(PeerPattern(0, 5000), task.Body(i));
      qd::strutf8 serial;
      // The peer names the serving connection in this header. Equal names fall together in the
      // set, so its size is the number of connections used.
      EXPECT_TRUE(task.clients[i]->QueryInfo(qd::strutf8("x-connection"), serial, 1));
      serials.insert(serial.c_str());
    }
    EXPECT_EQ(row.connections, serials.size());
  }
  qd_httpclient_set_pool_limits(CHttpPool::kDefaultPerKey, CHttpPool::kDefaultTotal);
}

TEST_F(HttpClientHttp2Concurrent, ASinkDeletesItsClientMidStreamAndTheOthersGoOn) {
  // The doomed stream gets its head and a little of its body; the rest
  // would come later, while the connection serves the others.
  H2FaultPeer peer;
  ASSERT_TRUE(peer.ok());
  CQDTaskBase* notify = QDTaskCreate("notify", 50, ethread_priority_normal);
  notify->Start();
  // The peer outlives both passes and its count of resets goes on, so the expected answer is "1"
  // after the first pass and "2" after the second.
  int variant = 0;
  for (bool with_notify_task : {false, true}) {
    SCOPED_TRACE(with_notify_task ? "sink on a notify task" : "sink on the IO thread");
    ++variant;
    TaskClients task(3);
    RecordingSink doomed_sink;
    IHttpClient* doomed = qd_create_httpclient_on(with_notify_task ? notify : nullptr, task.io);
    doomed->SetSink(&doomed_sink);
    // The client is deleted from within the download-start notification, so the mask has to
    // include it.
    doomed->SetNotifyMask(HTTPNOTIFY_DOWNLOADSTART);
    qd_httpclient_set_ca(doomed, SharedCertificates().ca_file().c_str());
    std::atomic<bool> deleted{false};
    std::atomic<bool> completed{false};
    doomed_sink.on_complete = [&](IHttpClient*, unsigned int) { completed = true; };
    // The hook owns the delete, and nothing else in the test deletes this client. The flag is set
    // only after delete has returned, so the waiting test thread never sees it halfway.
    doomed_sink.on_start = [&](IHttpClient* c) {
      delete c;
      deleted = true;
    };
    std::string data = peer.Url("/data/200000");
    // The doomed request goes in between the others, so its stream is reset while neighbours on
    // both sides are in use.
    ASSERT_TRUE(task.clients[0]->Download(qd::strutf16(data.c_str()), nullptr));
    ASSERT_TRUE(doomed->Download(qd::strutf16(peer.Url("/drip/100000").c_str()), nullptr));
    for (size_t i = 1; i < task.clients.size(); ++i)
      ASSERT_TRUE(task.clients[i]->Download(qd::strutf16(data.c_str()), nullptr));
    std::set<std::string> serials;
    for (size_t i = 0; i < task.clients.size(); ++i) {
      EXPECT_EQ(0, task.sinks[i]->WaitComplete());
      EXPECT_EQ(PeerPattern(0, 200000), task.Body(i));
      qd::strutf8 serial;
      EXPECT_TRUE(task.clients[i]->QueryInfo(qd::strutf8("x-connection"), serial, 1));
      serials.insert(serial.c_str());
    }
    EXPECT_EQ(1u, serials.size()) << "every stream on one connection";
    // On the notify task the delete runs on another thread and may come after the other answers,
    // so up to 2 seconds are allowed for it.
    for (int i = 0; i < 200 && !deleted; ++i) usleep(10000);
    EXPECT_TRUE(deleted);
    // A deleted client must not report a completion, not even a failed one.
    EXPECT_FALSE(completed);
    // The server saw the doomed stream reset, and the connection serves on.
    ASSERT_TRUE(task.clients[0]->Download(qd::strutf16(peer.Url("/resets").c_str()), nullptr));
    // This is client 0's second completion on the same sink; waiting for the first would return at
    // once with the old code.
    EXPECT_EQ(0, task.sinks[0]->WaitComplete(2));
    EXPECT_EQ(std::to_string(variant), task.Body(0));
  }
  notify->Stop();
  notify->Release();
}

TEST_F(HttpClientHttp2Concurrent, ABodyReadInBatchesHoldsNoAnswerBackWhenItPauses) {
  // 1 MiB of a 4 MiB body comes at once, then nothing for 3 s: its reads
  // go in batches, and while it pauses the small answer of another stream
  // on the connection is read as it comes, not when the body goes on.
  H2FaultPeer peer;
  ASSERT_TRUE(peer.ok());
  const size_t size = 4 * 1024 * 1024;
  TaskClients task(2);
  ResetLog();
  std::string big = peer.Url("/pause/" + std::to_string(size));
  ASSERT_TRUE(task.clients[0]->Download(qd::strutf16(big.c_str()), nullptr));
  // The small request must not start before the large body is read in batches, or it would not
  // meet the case under test.
  ASSERT_TRUE(WaitForLog("reads in batches"));
  ASSERT_TRUE(task.clients[1]->Download(qd::strutf16(peer.Url("/data/10").c_str()), nullptr));
  // The 2 seconds are less than the pause of 3, so an answer held back until the large body goes
  // on would miss the limit.
  EXPECT_EQ(0, task.sinks[1]->WaitComplete(1, 2000));
  EXPECT_EQ(PeerPattern(0, 10), task.Body(1));
  // A wait of 0 ms only looks: -1 means no completion has been recorded yet, which shows that the
  // small answer overtook the large one.
  EXPECT_EQ(-1, task.sinks[0]->WaitComplete(1, 0)) << "the big body is still paused";
  EXPECT_EQ(0, task.sinks[0]->WaitComplete());
  EXPECT_TRUE(task.Body(0) == PeerPattern(0, size));
}

// Reuses a connection that is already open, then starts two full rounds on it and deletes one
// client during the second.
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
      // Taking the last client keeps the indexes of clients and sinks in step. Its sink stays in
      // the vector until the task has stopped.
      delete clients[kClients - 1];
      clients.pop_back();
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(i);
      // Client 0 made one request before the rounds, so it is one ahead: it waits for its 2nd and
      // 3rd completion, the others for their 1st and 2nd.
      EXPECT_EQ(0, sinks[i]->WaitComplete(static_cast<size_t>(round + (i == 0 ? 2 : 1))));
      char* data = nullptr;
      unsigned int len = 0;
      ASSERT_TRUE(clients[i]->GetDownloadedBuffer(&data, &len));
      EXPECT_TRUE(std::string(data, len) == *file_);
    }
  }
  std::vector<std::string> conns = nginx_->Connections(port);
  // At least 1 + 8 + 7 = 16 new entries are due. The deleted client's last request may or may not
  // be logged, so this is a lower bound.
  ASSERT_GE(conns.size(), before + 1 + kClients + kClients - 1);
  // Skips the entries older than this test, then folds the rest into distinct connections.
  std::set<std::string> distinct(conns.begin() + static_cast<std::ptrdiff_t>(before), conns.end());
  EXPECT_EQ(1u, distinct.size()) << "every stream on one connection";
  // Clients go first, while their task can still run, and only then is the task stopped and
  // released.
  for (IHttpClient* c : clients) delete c;
  io->Stop();
  io->Release();
}

}  // namespace
}  // namespace qdtest
