// A recording sink and a client fixture for the HTTP client's tests.
#ifndef QUENDAL_TESTS_HTTP_HTTP_CLIENT_FIXTURE_H
#define QUENDAL_TESTS_HTTP_HTTP_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quendal/http_client.h"
#include "quendal/task.h"
#include "quendal/thread.h"
#include "support/http_peers.h"

namespace qdtest {

// The text as a UTF-16 string, as URLs are given.
inline halvik::av::qd::strutf16 U(const std::string& s) {
  return halvik::av::qd::strutf16(s.c_str());
}

// The memory body of `client`'s last request; "" when it has none.
inline std::string BodyOf(halvik::av::IHttpClient* client) {
  char* data = nullptr;
  unsigned int len = 0;
  if (!client->GetDownloadedBuffer(&data, &len)) return std::string();
  return std::string(data, len);
}

// Runs an HTTP client against a sink that writes down each notification, so a test can send a
// request, block until it completes and then inspect what was reported. Notifications arrive on
// other threads than the test's, so the sink's records share one mutex and readers get copies.
// Completion codes pile up in order, and the fixture counts its requests to wait for the matching
// one. A test that calls the client directly has to advance that count itself before it goes on to
// use Get.
struct ProgressCall {
  unsigned long long done, total, delta;
  unsigned int speed;
  std::chrono::steady_clock::time_point at;
};

// Records every notification with the thread it came on.
class RecordingSink : public halvik::av::IHttpClientSink {
 public:
  void OnConnecting(halvik::av::IHttpClient*, const halvik::av::qd::strutf16& host) override {
    Add("connecting " + std::string(halvik::av::qd::strutf8(host).c_str()));
  }
  void OnConnected(halvik::av::IHttpClient*) override { Add("connected"); }
  void OnDownloadStart(halvik::av::IHttpClient* client, unsigned int present,
                       unsigned int total) override {
    Add("start " + std::to_string(present) + " " + std::to_string(total));
    // Last: the hook may delete the client.
    if (on_start) on_start(client);
  }
  void OnProgress(halvik::av::IHttpClient*, unsigned long long done, unsigned long long total,
                  unsigned int speed, unsigned long long delta) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress.push_back({done, total, delta, speed, std::chrono::steady_clock::now()});
    threads.push_back(halvik_thread());
  }
  void OnRedirected(halvik::av::IHttpClient*, halvik::av::qd::strutf16& url) override {
    Add("redirected " + std::string(halvik::av::qd::strutf8(url).c_str()));
    if (rewrite_redirect) url = halvik::av::qd::strutf16(rewrite_redirect);
  }
  void OnDownloadComplete(halvik::av::IHttpClient* client, unsigned int code) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      codes.push_back(code);
      events.push_back("complete " + std::to_string(code));
      threads.push_back(halvik_thread());
      cv_.notify_all();
    }
    // Last: the hook may end the test's use of this sink.
    if (on_complete) on_complete(client, code);
  }

  // Waits for the n-th OnDownloadComplete; its code, or -1 after timeout.
  int WaitComplete(size_t n = 1, int timeout_ms = 30000) {
    // n counts from 1 because codes[n - 1] is read; a completion that came before the call
    // satisfies the wait at once.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return codes.size() >= n; }))
      return -1;
    return static_cast<int>(codes[n - 1]);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events;
  }
  std::vector<ProgressCall> Progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress;
  }
  std::vector<unsigned int> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads;
  }

  const char16_t* rewrite_redirect = nullptr;
  std::function<void(halvik::av::IHttpClient*, unsigned int)> on_complete;
  std::function<void(halvik::av::IHttpClient*)> on_start;

 private:
  static unsigned int halvik_thread() { return qdthread_selfid(); }
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(e);
    threads.push_back(halvik_thread());
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events;
  std::vector<unsigned int> codes;
  std::vector<ProgressCall> progress;
  std::vector<unsigned int> threads;
};

// A notify task and a client with a recording sink, short time-outs.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notify_ = halvik::av::QDTaskCreate("notify", 50, ethread_priority_normal);
    notify_->Start();
    client_ = qd_create_httpclient(notify_);
    client_->SetSink(&sink_);
    client_->SetTimeOut(3000, 5000, 3);
  }
  void TearDown() override {
    // The client was created with the notify task, so it goes first, while that task still runs.
    delete client_;
    client_ = nullptr;
    notify_->Stop();
    notify_->Release();
  }

  // A download into file (or memory when file is empty); the result code.
  int Get(const std::string& url, const std::string& file = std::string(), bool resume = false) {
    unsigned char ok =
        file.empty()
            ? client_->Download(halvik::av::qd::strutf16(url.c_str()), nullptr)
            : client_->Download(halvik::av::qd::strutf8(url.c_str()),
                                halvik::av::qd::strutf8(file.c_str()), nullptr, resume ? 1 : 0);
    if (!ok) return -2;
    return sink_.WaitComplete(++completes_);
  }
  // The memory body of the last request.
  std::string Body() { return BodyOf(client_); }

  TempFolder tmp_;
  RecordingSink sink_;
  halvik::av::CQDTaskBase* notify_ = nullptr;
  halvik::av::IHttpClient* client_ = nullptr;
  size_t completes_ = 0;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_HTTP_HTTP_CLIENT_FIXTURE_H
