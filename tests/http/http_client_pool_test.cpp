// The process's pool of idle connections: clients take each other's idle
// connections on one task and across tasks (nginx's access log names the
// connection), never two at once, stale ones are dropped or retried once, and
// the limits and the idle time-out hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/http_pool.h"
#include "quendal/task_io.h"
#include "support/log_capture.h"
#include "support/tls_peers.h"
#include "tests/http/http_client_fixture.h"
#include "tests/http/tls_served_file.h"

using namespace halvik::av;

namespace qdtest {
namespace {

// A client with its sink; on `io` when given, else on a task of its own.
struct Fetcher {
  explicit Fetcher(CQDTaskIO* io) {
    client = io ? qd_create_httpclient_on(nullptr, io) : qd_create_httpclient(nullptr);
    client->SetSink(&sink);
    client->SetTimeOut(3000, 5000, 3);
    qd_httpclient_set_ca(client, SharedCertificates().ca_file().c_str());
  }
  ~Fetcher() { delete client; }
  int Get(const std::string& url) {
    if (!client->Download(U(url), nullptr)) return -2;
    return sink.WaitComplete(++done);
  }
  RecordingSink sink;
  IHttpClient* client = nullptr;
  size_t done = 0;
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CHttpPool::Instance().CloseAll();
    qd_httpclient_set_pool_limits(CHttpPool::kDefaultPerKey, CHttpPool::kDefaultTotal);
    qd_httpclient_set_pool_idle_timeout(CHttpPool::kDefaultIdleMs);
    io_ = new CQDTaskIO("pool-io", 50, ethread_priority_normal);
    io_->Start();
  }
  void TearDown() override {
    io_->Stop();
    io_->Release();
    CHttpPool::Instance().CloseAll();
    qd_httpclient_set_pool_limits(CHttpPool::kDefaultPerKey, CHttpPool::kDefaultTotal);
    qd_httpclient_set_pool_idle_timeout(CHttpPool::kDefaultIdleMs);
  }
  static HttpPoolKey PlainKey(unsigned short port) {
    HttpPoolKey key;
    key.host = "127.0.0.1";
    key.port = port;
    return key;
  }

  CQDTaskIO* io_ = nullptr;
};

class HttpClientPoolConcurrent : public PoolTest, protected TlsServedFile {
 protected:
  static void SetUpTestSuite() { Serve(300 * 1024 + 17, 9); }
  static void TearDownTestSuite() { Unserve(); }
  void SetUp() override {
    PoolTest::SetUp();
    ASSERT_TRUE(Ready());
  }
  static std::string Url(TlsNginx::Listener which, const std::string& path) {
    return std::string(which == TlsNginx::kPlainHttp ? "http://" : "https://") +
           "localhost:" + std::to_string(nginx_->port(which)) + path;
  }
};

TEST_F(HttpClientPoolConcurrent, ClientsTakeEachOthersIdleConnections) {
  struct Row {
    const char* name;
    TlsNginx::Listener listener;
    bool shared_task;  // both clients on io_, else each on a task of its own
  } rows[] = {
      {"https, tasks of their own", TlsNginx::kGood, false},
      {"https, one shared task", TlsNginx::kGood, true},
      {"http, tasks of their own", TlsNginx::kPlainHttp, false},
      {"http, one shared task", TlsNginx::kPlainHttp, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHttpPool::Instance().CloseAll();
    ResetLog();
    auto first = std::make_unique<Fetcher>(row.shared_task ? io_ : nullptr);
    ASSERT_EQ(0, first->Get(Url(row.listener, "/file.bin?first")));
    EXPECT_TRUE(BodyOf(first->client) == *file_);
    first.reset();  // its connection goes to the pool
    EXPECT_EQ(1u, CHttpPool::Instance().IdleCount());
    Fetcher second(row.shared_task ? io_ : nullptr);
    second.client->SetNotifyMask(HTTPNOTIFY_CONNECTED);
    ASSERT_EQ(0, second.Get(Url(row.listener, "/file.bin?second")));
    EXPECT_TRUE(BodyOf(second.client) == *file_);
    EXPECT_EQ(1u, LogCount("<<<<>>>> Success")) << "one connect for both";
    EXPECT_TRUE(LogContains("a pooled connection to [localhost:"));
    EXPECT_EQ((std::vector<std::string>{"connected", "complete 0"}), second.sink.Events());
    std::vector<std::string> conns = nginx_->Connections(nginx_->port(row.listener));
    ASSERT_GE(conns.size(), 2u);
    EXPECT_EQ(conns[conns.size() - 2], conns.back());
  }
}

TEST_F(HttpClientPoolConcurrent, ManyThreadsNeverShareAConnectionAtOnce) {
  // Four threads, each a client of its own after another, over https: no
  // more connections than clients at once, every body whole.
  const int kThreads = 4;
  const int kRounds = 6;
  size_t before = nginx_->Connections(nginx_->port(TlsNginx::kGood)).size();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Half of them on the shared task, half on tasks of their own.
        Fetcher f(t % 2 ? io_ : nullptr);
        if (f.Get(Url(TlsNginx::kGood, "/file.bin?t" + std::to_string(t))) == 0 &&
            BodyOf(f.client) == *file_)
          ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * kRounds, good.load());
  std::vector<std::string> conns = nginx_->Connections(nginx_->port(TlsNginx::kGood));
  ASSERT_EQ(before + kThreads * kRounds, conns.size());
  std::set<std::string> distinct(conns.begin() + static_cast<std::ptrdiff_t>(before), conns.end());
  EXPECT_LE(distinct.size(), static_cast<size_t>(kThreads));
}

class HttpClientPool : public PoolTest {
 protected:
  ScriptedHttpPeer peer_;
};

TEST_F(HttpClientPool, StaleConnectionsAreDroppedOrRetriedOnce) {
  ASSERT_TRUE(peer_.ok());
  struct Row {
    const char* name;
    const char* first;   // the path that leaves the connection behind
    const char* second;  // the next request (stale=1: the peer drops it unanswered)
    bool retried;        // the second request needs a retry
  } rows[] = {
      {"the server closed it while parked: closed, not handed out", "/data/10?once=1", "/data/20",
       false},
      {"the server closes it when used: once more on a new one", "/data/10", "/data/20?stale=1",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHttpPool::Instance().CloseAll();
    {
      Fetcher first(io_);
      ASSERT_EQ(0, first.Get(peer_.Url(row.first)));
    }
    // The once=1 peer's close is on its way: wait until the socket sees it.
    for (int i = 0; i < 100 && !row.retried; ++i) {
      HttpPooledConn c;
      HttpPoolKey key = PlainKey(peer_.port());
      if (!CHttpPool::Instance().Take(key, c)) break;
      CHttpPool::Instance().Put(key, std::move(c));
      usleep(10000);
    }
    ResetLog();
    Fetcher second(io_);
    EXPECT_EQ(0, second.Get(peer_.Url(row.second)));
    EXPECT_EQ(PeerPattern(0, 20), BodyOf(second.client));
    EXPECT_EQ(row.retried, LogContains("a pooled connection to [127.0.0.1:"));
    EXPECT_EQ(row.retried ? 1u : 0u, LogCount("RetryConnect URL["));
    EXPECT_EQ(1u, LogCount("<<<<>>>> Success"));
  }
}

TEST_F(HttpClientPool, LimitsAndIdleTimeout) {
  ASSERT_TRUE(peer_.ok());
  const HttpPoolKey key = PlainKey(peer_.port());
  struct Row {
    const char* name;
    unsigned int per_host, total;
    size_t kept;  // of four connections let go at once
  } rows[] = {
      {"per host", 2, 64, 2},
      {"in all", 6, 3, 3},
      {"off", 0, 64, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHttpPool::Instance().CloseAll();
    qd_httpclient_set_pool_limits(row.per_host, row.total);
    std::vector<std::unique_ptr<Fetcher>> four;
    for (int i = 0; i < 4; ++i) four.push_back(std::make_unique<Fetcher>(io_));
    // Dripping bodies: four connections at once.
    for (auto& f : four)
      ASSERT_TRUE(f->client->Download(U(peer_.Url("/data/2000?drip=10")), nullptr));
    for (auto& f : four) EXPECT_EQ(0, f->sink.WaitComplete());
    four.clear();
    EXPECT_EQ(row.kept, CHttpPool::Instance().IdleCount(&key));
  }
  // The idle time-out closes what waits, on the pool's own time.
  qd_httpclient_set_pool_limits(CHttpPool::kDefaultPerKey, CHttpPool::kDefaultTotal);
  {
    Fetcher f(io_);
    ASSERT_EQ(0, f.Get(peer_.Url("/data/10")));
  }
  ASSERT_EQ(1u, CHttpPool::Instance().IdleCount(&key));
  qd_httpclient_set_pool_idle_timeout(300);
  EXPECT_EQ(1u, CHttpPool::Instance().IdleCount(&key));
  for (int i = 0; i < 300 && CHttpPool::Instance().IdleCount(&key) != 0; ++i) usleep(10000);
  EXPECT_EQ(0u, CHttpPool::Instance().IdleCount(&key));
}

}  // namespace
}  // namespace qdtest
