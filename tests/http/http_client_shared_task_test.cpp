// Clients on the caller's IO task (qd_create_httpclient_on): many on one
// thread, the task never stopped by a client, Cancel and deletion from
// another thread and from a callback, refusal on a task that does not run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "quendal/task_io.h"
#include "support/log_capture.h"
#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

class HttpClientSharedTaskConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = new CQDTaskIO("shared-io", 50, ethread_priority_normal);
    io_->Start();
  }
  void TearDown() override {
    io_->Stop();
    io_->Release();
  }

  ScriptedHttpPeer peer_;
  CQDTaskIO* io_ = nullptr;
};

TEST_F(HttpClientSharedTaskConcurrent, ManyClientsRunTogetherOnTheCallersThread) {
  ASSERT_TRUE(peer_.ok());
  const int kClients = 8;
  std::vector<std::unique_ptr<RecordingSink>> sinks;
  std::vector<IHttpClient*> clients;
  for (int i = 0; i < kClients; ++i) {
    sinks.push_back(std::make_unique<RecordingSink>());
    IHttpClient* c = qd_create_httpclient_on(nullptr, io_);
    ASSERT_NE(nullptr, c);
    c->SetSink(sinks.back().get());
    c->SetNotifyMask(31);
    clients.push_back(c);
  }
  // Each body drips for a while: they overlap only if they share the thread
  // without waiting for each other.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i]->Download(
        U(peer_.Url("/data/" + std::to_string(20000 + i) + "?drip=20")), nullptr));
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, sinks[i]->WaitComplete());
    EXPECT_EQ(PeerPattern(0, 20000 + i), BodyOf(clients[i]));
    for (unsigned int t : sinks[i]->Threads()) EXPECT_EQ(io_->GetThreadId(), t);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 20 pieces 20 ms apart each: one after another would take kClients * 0.4 s.
  EXPECT_LT(seconds, kClients * 0.4 / 2) << "the requests ran one after another";
  for (IHttpClient* c : clients) delete c;
  EXPECT_TRUE(io_->IsStarted());
}

TEST_F(HttpClientSharedTaskConcurrent, StopsAndDeletionLeaveTheTaskRunning) {
  ASSERT_TRUE(peer_.ok());
  RecordingSink sink;
  IHttpClient* client = qd_create_httpclient_on(nullptr, io_);
  client->SetSink(&sink);
  ASSERT_TRUE(client->Download(U(peer_.Url("/data/10")), nullptr));
  EXPECT_EQ(0, sink.WaitComplete(1));
  EXPECT_NE(-1, client->GetSocket());
  // Where the stop timer would end a task of the client's own, this one
  // only lets its connection go.
  static_cast<CQDHttpClient*>(client)->Stop(0);
  EXPECT_TRUE(io_->IsStarted());
  EXPECT_EQ(-1, client->GetSocket());
  ASSERT_TRUE(client->Download(U(peer_.Url("/data/20")), nullptr));
  EXPECT_EQ(0, sink.WaitComplete(2));
  EXPECT_EQ(PeerPattern(0, 20), BodyOf(client));
  // Cancel from this thread while a body drips; the task serves on.
  ASSERT_TRUE(client->Download(U(peer_.Url("/data/30000?cut=100&stall=1")), nullptr));
  ASSERT_TRUE(WaitForLog("dwResponseStatusCode[200]"));
  client->Cancel();
  EXPECT_EQ(-1, client->GetSocket());
  EXPECT_EQ(-1, sink.WaitComplete(3, 300));
  ASSERT_TRUE(client->Download(U(peer_.Url("/data/50")), nullptr));
  EXPECT_EQ(0, sink.WaitComplete(3));
  // Deleted mid-request from this thread.
  ASSERT_TRUE(client->Download(U(peer_.Url("/data/30000?cut=100&stall=1")), nullptr));
  delete client;
  EXPECT_TRUE(io_->IsStarted());
  RecordingSink other_sink;
  IHttpClient* other = qd_create_httpclient_on(nullptr, io_);
  other->SetSink(&other_sink);
  ASSERT_TRUE(other->Download(U(peer_.Url("/data/40")), nullptr));
  EXPECT_EQ(0, other_sink.WaitComplete());
  delete other;
}

TEST_F(HttpClientSharedTaskConcurrent, SinkMayDeleteItsClientWhileOthersGoOn) {
  ASSERT_TRUE(peer_.ok());
  CQDTaskBase* notify = QDTaskCreate("notify", 50, ethread_priority_normal);
  notify->Start();
  for (bool with_notify_task : {true, false}) {
    SCOPED_TRACE(with_notify_task ? "notify task" : "IO thread");
    RecordingSink doomed_sink;
    RecordingSink other_sink;
    IHttpClient* doomed = qd_create_httpclient_on(with_notify_task ? notify : nullptr, io_);
    IHttpClient* other = qd_create_httpclient_on(with_notify_task ? notify : nullptr, io_);
    doomed->SetSink(&doomed_sink);
    other->SetSink(&other_sink);
    std::atomic<bool> deleted{false};
    doomed_sink.on_complete = [&](IHttpClient* c, unsigned int) {
      delete c;
      deleted = true;
    };
    ASSERT_TRUE(other->Download(U(peer_.Url("/data/40000?drip=20")), nullptr));
    ASSERT_TRUE(doomed->Download(U(peer_.Url("/data/3000")), nullptr));
    EXPECT_EQ(0, doomed_sink.WaitComplete());
    for (int i = 0; i < 200 && !deleted; ++i) usleep(10000);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(0, other_sink.WaitComplete());
    EXPECT_EQ(PeerPattern(0, 40000), BodyOf(other));
    delete other;
  }
  notify->Stop();
  notify->Release();
}

TEST(HttpClientSharedTaskRefusal, ANullOrStoppedTaskIsRefused) {
  errno = 0;
  EXPECT_EQ(nullptr, qd_create_httpclient_on(nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
  CQDTaskIO* io = new CQDTaskIO("never-started", 50, ethread_priority_normal);
  IHttpClient* client = qd_create_httpclient_on(nullptr, io);
  ASSERT_NE(nullptr, client);
  ResetLog();
  EXPECT_FALSE(client->Download(U("http://127.0.0.1:1/x"), nullptr));
  EXPECT_TRUE(LogContains("the IO task does not run"));
  EXPECT_FALSE(client->IsRunning());
  delete client;
  io->Release();
}

}  // namespace
}  // namespace qdtest
