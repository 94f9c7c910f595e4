// The HTTP client's request life: notifications and their threads, keeping
// the connection, refusals, cancelling, deleting from a callback, the stop
// race, uploads, forms, redirects and progress.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "support/log_capture.h"
#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

class HttpClientRequests : public HttpClientTest {
 protected:
  // gtest builds a new fixture for each test, so the peer's list of requests starts empty every
  // time.
  ScriptedHttpPeer peer_;
};

TEST_F(HttpClientRequests, NotificationsByMaskOnTheNotifyThread) {
  ASSERT_TRUE(peer_.ok());
  EXPECT_EQ(0, Get(peer_.Url("/data/5000")));
  EXPECT_EQ(PeerPattern(0, 5000), Body());
  EXPECT_EQ(std::vector<std::string>{"complete 0"}, sink_.Events());
  EXPECT_EQ(0u, client_->GetId());

  // 31 sets the five low bits (1+2+4+8+16); tests below use 2 alone for "connected" and 16 alone
  // for progress.
  client_->SetNotifyMask(31);
  EXPECT_EQ(0, Get(peer_.Url("/data/6000"), tmp_.Path("f")));
  std::vector<std::string> want = {"connecting 127.0.0.1", "connected", "start 0 6000",
                                   "complete 0"};
  std::vector<std::string> got = sink_.Events();
  // The sink keeps its events across requests, so the first entry is still the "complete 0" of the
  // download above.
  got.erase(got.begin());
  EXPECT_EQ(want, got);
  // Progress calls are recorded apart from the events, which is why the wanted list has none.
  ASSERT_FALSE(sink_.Progress().empty());
  EXPECT_EQ(6000u, sink_.Progress().back().done);
  for (unsigned int t : sink_.Threads()) EXPECT_EQ(notify_->GetThreadId(), t);
  EXPECT_EQ(PeerPattern(0, 6000), ReadFileBytes(tmp_.Path("f")));
  EXPECT_EQ(200u, client_->GetStatusCode());
}

TEST_F(HttpClientRequests, WithoutNotifyTaskTheSinkRunsOnTheIOThread) {
  ASSERT_TRUE(peer_.ok());
  RecordingSink sink;
  IHttpClient* client = qd_create_httpclient(nullptr);
  client->SetSink(&sink);
  client->SetNotifyMask(31);
  ASSERT_TRUE(client->Download(U(peer_.Url("/data/100")), nullptr));
  EXPECT_EQ(0, sink.WaitComplete());
  std::vector<unsigned int> threads = sink.Threads();
  ASSERT_FALSE(threads.empty());
  for (unsigned int t : threads) {
    // The IO thread's id is not known here, so the test asks for one thread throughout that is not
    // the caller's.
    EXPECT_EQ(threads[0], t);
    EXPECT_NE(qdthread_selfid(), t);
  }
  // The client holds a pointer to the sink, so it goes before the sink leaves scope.
  delete client;
}

TEST_F(HttpClientRequests, RefusalsStartNothing) {
  ASSERT_TRUE(peer_.ok());
  // Each of these calls has something missing, such as the URL, the file path, the data or the
  // hosts, and must return false at once instead of failing later through the sink.
  EXPECT_FALSE(client_->Download(qd::strutf16(), nullptr));
  EXPECT_FALSE(client_->Download(qd::strutf8("http://x/"), qd::strutf8(), nullptr, 0));
  EXPECT_FALSE(client_->Upload(qd::strutf8(peer_.Url("/").c_str()), "x", 0));
  EXPECT_FALSE(client_->UploadFormData(U(peer_.Url("/")), u"f", nullptr));
  EXPECT_FALSE(client_->HttpRequestToBuffer(U(peer_.Url("/")), 7, nullptr, 0));
  qdstl::list<qd::strutf8> none;
  EXPECT_FALSE(client_->Download(U("/x"), U("80"), none, U(tmp_.Path("f")), nullptr, 0));
  // A refused Post names its real cause.
  ResetLog();
  client_->Post(nullptr, 80, qd::strutf8("GET / HTTP/1.1\r\n\r\n"), qd::strutf8());
  EXPECT_TRUE(LogContains("Error Post, the host is null"));
  EXPECT_FALSE(LogContains("m_bRunning"));
  EXPECT_FALSE(client_->IsRunning());
  // While one request runs, every other is refused.
  ASSERT_TRUE(client_->Download(U(peer_.Url("/data/20000?drip=20")), nullptr));
  EXPECT_FALSE(client_->Download(U(peer_.Url("/data/1")), nullptr));
  EXPECT_FALSE(client_->Upload(qd::strutf8(peer_.Url("/").c_str()), "x", 1));
  EXPECT_EQ(0, sink_.WaitComplete(1));
  // The only event is the dripping download's own: none of the refused calls, before or during it,
  // reported a completion.
  EXPECT_EQ(std::vector<std::string>{"complete 0"}, sink_.Events());
}

TEST_F(HttpClientRequests, RefusedUrlsSendNothing) {
  ASSERT_TRUE(peer_.ok());
  std::string port = std::to_string(peer_.port());
  // The port and path are appended to each entry. In the second one they land behind the '#', so
  // the port under test stays 99999, above the limit of 65535.
  const char* urls[] = {"ftp://127.0.0.1:", "http://127.0.0.1:99999/x#",
                        "http://127.0.0.1 :", "http://127.0.0.1]:"};
  for (const char* u : urls) {
    SCOPED_TRACE(u);
    EXPECT_EQ(10, Get(u + port + "/data/10"));
  }
  EXPECT_TRUE(peer_.Requests().empty());
  // A host list with a port that is no port.
  qdstl::list<qd::strutf8> hosts;
  hosts.push_back("127.0.0.1");
  // 65616 is 65536 + 80: cut to 16 bits it would pass as port 80, so the range has to be checked
  // before narrowing.
  ASSERT_TRUE(client_->Download(U("/data/10"), U("65616"), hosts, U(tmp_.Path("f")), nullptr, 0));
  // Download accepted the call, so the bad port arrives as completion code 10. completes_ numbers
  // the completions awaited so far; a direct call must advance it, or the wait would be met by an
  // earlier request.
  EXPECT_EQ(10, sink_.WaitComplete(++completes_));
  // And one that is.
  ASSERT_TRUE(client_->Download(U("/data/10"), U(port), hosts, U(tmp_.Path("f")), nullptr, 0));
  EXPECT_EQ(0, sink_.WaitComplete(++completes_));
  EXPECT_EQ(PeerPattern(0, 10), ReadFileBytes(tmp_.Path("f")));
}

TEST_F(HttpClientRequests, KeepsTheConnectionForTheSameHostAndPort) {
  ASSERT_TRUE(peer_.ok());
  ResetLog();
  client_->SetNotifyMask(2);
  EXPECT_EQ(0, Get(peer_.Url("/data/10")));
  int fd = client_->GetSocket();
  EXPECT_NE(-1, fd);
  EXPECT_EQ(0, Get(peer_.Url("/data/20")));
  // An equal descriptor is not proof by itself, as the system hands out freed numbers again; the
  // single connect in the log settles it.
  EXPECT_EQ(fd, client_->GetSocket());
  EXPECT_EQ(1u, LogCount("<<<<>>>> Success"));
  EXPECT_EQ(PeerPattern(0, 20), Body());
  // "localhost" is another host name: a new connection.
  EXPECT_EQ(0, Get("http://localhost:" + std::to_string(peer_.port()) + "/data/30"));
  EXPECT_TRUE(LogContains("is not in request list, can NOT reuse tcp"));
  EXPECT_EQ(2u, LogCount("<<<<>>>> Success"));
  // Every request was told connected, the reused one too.
  size_t connected = 0;
  for (const std::string& e : sink_.Events()) connected += e == "connected";
  // Three requests over two connects still give three events.
  EXPECT_EQ(3u, connected);
}

TEST_F(HttpClientRequests, CancelReportsNothingAndTheClientServesOn) {
  ASSERT_TRUE(peer_.ok());
  ASSERT_TRUE(client_->Download(U(peer_.Url("/data/30000?cut=100&stall=1")), nullptr));
  // Waiting for the logged status makes Cancel strike after the response has begun, not before the
  // request is sent.
  ASSERT_TRUE(WaitForLog("dwResponseStatusCode[200]"));
  client_->Cancel();
  EXPECT_FALSE(client_->IsRunning());
  // -1 means that no completion came within the 500 ms.
  EXPECT_EQ(-1, sink_.WaitComplete(1, 500));
  EXPECT_EQ(0, Get(peer_.Url("/data/50")));
  EXPECT_EQ(PeerPattern(0, 50), Body());
}

TEST_F(HttpClientRequests, SinkMayDeleteTheClientOnEitherThread) {
  ASSERT_TRUE(peer_.ok());
  for (bool with_notify_task : {true, false}) {
    SCOPED_TRACE(with_notify_task ? "notify task" : "IO thread");
    RecordingSink sink;
    IHttpClient* client = qd_create_httpclient(with_notify_task ? notify_ : nullptr);
    client->SetSink(&sink);
    client->SetNotifyMask(31);
    std::atomic<bool> deleted{false};
    sink.on_complete = [&](IHttpClient* c, unsigned int) {
      // The client is destroyed inside its own callback, so the code that called the sink must not
      // touch the client once this returns.
      delete c;
      deleted = true;
    };
    ASSERT_TRUE(client->Download(U(peer_.Url("/data/3000")), nullptr));
    EXPECT_EQ(0, sink.WaitComplete());
    // The flag is set after delete returns, so a destructor stuck waiting for its own thread would
    // use up the 200 x 10 ms = 2 s and fail the next check.
    for (int i = 0; i < 200 && !deleted; ++i) usleep(10000);
    EXPECT_TRUE(deleted);
  }
  // In the synchronous redirect call, on the IO thread, inside the receive.
  RecordingSink sink;
  IHttpClient* client = qd_create_httpclient(notify_);
  struct Deleter : RecordingSink {
    std::atomic<bool> gone{false};
    void OnRedirected(IHttpClient* c, qd::strutf16&) override {
      delete c;
      gone = true;
    }
  } deleter;
  client->SetSink(&deleter);
  client->SetSyncRedirect(1);
  ASSERT_TRUE(client->Download(U(peer_.Url("/raw/location-https")), nullptr));
  // The client is gone before any completion could be awaited, so the flag is the only signal; the
  // limit is 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !deleter.gone; ++i) usleep(10000);
  EXPECT_TRUE(deleter.gone);
}

TEST_F(HttpClientRequests, SyncRedirectMayChangeTheTarget) {
  ASSERT_TRUE(peer_.ok());
  client_->SetSyncRedirect(1);
  std::string to = peer_.Url("/data/77");
  qd::strutf16 target = U(to);
  // The sink keeps a bare pointer into target, which therefore has to be a named variable that
  // lives until the redirect arrives during Get.
  sink_.rewrite_redirect = target.c_str();
  EXPECT_EQ(0, Get(peer_.Url("/raw/location-https")));
  EXPECT_EQ(PeerPattern(0, 77), Body());
  // The event shows the address the server sent, while the 77 bytes above show that the rewritten
  // one was fetched.
  EXPECT_EQ("redirected https://127.0.0.1/", sink_.Events()[0]);
}

TEST_F(HttpClientRequests, UploadsFromMemoryFileOffsetAndForm) {
  ASSERT_TRUE(peer_.ok());
  std::string url = peer_.Url("/up");
  std::string data = PeerPattern(0, 100000);
  WriteFileBytes(tmp_.Path("up.bin"), data);
  WriteFileBytes(tmp_.Path("empty"), "");

  // Only 70000 of the buffer's 100000 bytes are offered; the peer's answer repeats the length it
  // received.
  ASSERT_TRUE(client_->Upload(qd::strutf8(url.c_str()), data.data(), 70000));
  EXPECT_EQ(0, sink_.WaitComplete(++completes_));
  EXPECT_EQ("ok 70000", Body());
  ASSERT_TRUE(client_->Upload(U(url), U(tmp_.Path("up.bin"))));
  EXPECT_EQ(0, sink_.WaitComplete(++completes_));
  EXPECT_EQ("ok 100000", Body());
  ASSERT_TRUE(client_->Upload(U(url), U(tmp_.Path("up.bin")), 40000));
  EXPECT_EQ(0, sink_.WaitComplete(++completes_));
  // Starting at offset 40000 leaves 100000 - 40000 = 60000 bytes to send.
  EXPECT_EQ("ok 60000", Body());
  ASSERT_TRUE(client_->Upload(U(url), U(tmp_.Path("empty"))));
  // An empty or missing file is not refused by the call itself: Upload returns true and the
  // request ends with code 10.
  EXPECT_EQ(10, sink_.WaitComplete(++completes_));
  ASSERT_TRUE(client_->Upload(U(url), U(tmp_.Path("missing"))));
  EXPECT_EQ(10, sink_.WaitComplete(++completes_));

  // Fields gather in the client until the next UploadFormData, which sends them and drops them.
  client_->AddFormData(u"a", u"1");
  client_->AddFormData(u"b", u"two");
  ASSERT_TRUE(client_->UploadFormData(U(url), u"file", data.data(), 5000, u"dir/x.bin"));
  EXPECT_EQ(0, sink_.WaitComplete(++completes_));
  ASSERT_TRUE(client_->UploadFormData(U(url), u"doc", qd::strutf16(tmp_.Path("up.bin").c_str())));
  EXPECT_EQ(0, sink_.WaitComplete(++completes_));
  client_->AddFormData(u"only", u"field");
  // With neither a part name nor a file the form is valid and carries the fields alone; a part
  // name without a file is refused, as RefusalsStartNothing shows.
  ASSERT_TRUE(client_->UploadFormData(U(url), nullptr, nullptr));
  EXPECT_EQ(0, sink_.WaitComplete(++completes_));

  std::vector<std::string> reqs = peer_.Requests();
  // Eight uploads were started, but the empty and the missing file sent nothing, which leaves six;
  // the indexes below follow that order.
  ASSERT_EQ(6u, reqs.size());
  auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
  EXPECT_EQ(data.substr(0, 70000), body(reqs[0]));
  EXPECT_EQ(data, body(reqs[1]));
  EXPECT_NE(std::string::npos, reqs[2].find("\r\nRange: bytes=40000-\r\n"));
  EXPECT_EQ(data.substr(40000), body(reqs[2]));
  // The first form: both fields, the file part, the data, the closing line.
  const std::string& f = reqs[3];
  size_t b = f.find("boundary=");
  ASSERT_NE(std::string::npos, b);
  // The 9 skips "boundary=" itself, and the boundary is 6 characters long. It is read from the
  // request because it differs for each form.
  std::string boundary = f.substr(b + 9, 6);
  // The whole body is compared, so every line break and dash counts. The path "dir/x.bin" is sent
  // as its last part only.
  EXPECT_EQ("--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                boundary + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
                "binary\r\n\r\n" +
                data.substr(0, 5000) + "\r\n--" + boundary + "--\r\n\r\n",
            body(f));
  EXPECT_NE(std::string::npos, body(reqs[4]).find("filename=\"up.bin\"\r\n"));
  EXPECT_NE(std::string::npos, body(reqs[4]).find(data));
  EXPECT_EQ(std::string::npos, body(reqs[5]).find("name=\"a\""));
  EXPECT_NE(std::string::npos, body(reqs[5]).find("name=\"only\"\r\n\r\nfield\r\n"));
  // Forms serve one request: the boundary is new each time.
  EXPECT_EQ(std::string::npos, reqs[5].find("boundary=" + boundary));
}

TEST_F(HttpClientRequests, ProgressOverAThreeSecondDrip) {
  ASSERT_TRUE(peer_.ok());
  client_->SetNotifyMask(16);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Get(peer_.Url("/data/300000?drip=150"), tmp_.Path("f")));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<ProgressCall> calls = sink_.Progress();
  ASSERT_GE(calls.size(), 2u);
  // About one call a second plus the closing one: a download of 3.2 s may give at most 3 + 2 = 5.
  EXPECT_LE(calls.size(), static_cast<size_t>(seconds) + 2);
  // The last call is left out because it comes with the end of the body, however soon after the
  // one before; with 4 calls only the first two gaps are measured. 0.9 allows some timer slack.
  for (size_t i = 1; i + 1 < calls.size(); ++i)
    EXPECT_GE(std::chrono::duration<double>(calls[i].at - calls[i - 1].at).count(), 0.9);
  unsigned long long sum = 0;
  for (const ProgressCall& c : calls) {
    EXPECT_EQ(300000u, c.total);
    sum += c.delta;
  }
  EXPECT_EQ(300000u, calls.back().done);
  // The deltas must add up to the full size, so no byte is reported twice or left out between
  // calls.
  EXPECT_EQ(300000u, sum);
  EXPECT_GT(calls.back().speed, 0u);
}

TEST(HttpClientConcurrent, RequestsRacingTheStopAllComplete) {
  ScriptedHttpPeer peer;
  ASSERT_TRUE(peer.ok());
  RecordingSink sink;
  IHttpClient* client = qd_create_httpclient(nullptr);
  client->SetSink(&sink);
  // Stop is called on the implementation class, so the interface pointer is cast down to it.
  CQDHttpClient* impl = static_cast<CQDHttpClient*>(client);
  qd::strutf16 url(peer.Url("/data/10").c_str());
  for (size_t i = 1; i <= 30; ++i) {
    SCOPED_TRACE(i);
    // Stop may run before, during or after the Download below; in each case the request must be
    // accepted and complete with 0, and the next round must be able to start again.
    std::thread stopper([impl] { impl->Stop(0); });
    ASSERT_TRUE(client->Download(url, nullptr));
    stopper.join();
    // One sink serves all rounds, so round i waits for the i-th completion; a request lost to the
    // stop would time out here after 10 s.
    ASSERT_EQ(0, sink.WaitComplete(i, 10000));
  }
  delete client;
}

}  // namespace
}  // namespace qdtest
