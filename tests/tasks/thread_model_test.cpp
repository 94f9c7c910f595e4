// CQDThreadModelBase: delivery order, drop-oldest with a blocked handler,
// the two-buffer block form, start and stop.
#include "quendal/thread_model.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"

using namespace halvik::av;

namespace {

// Records every block; the first handler call can be held until released.
class Recorder : public CQDThreadModelBase {
 public:
  Recorder() : CQDThreadModelBase("recorder") {}
  ~Recorder() override { Stop(); }

  void HoldFirst() { m_bHold = true; }
  void Release() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_bHold = false;
    m_cv.notify_all();
  }
  // Waits until the handler is inside its first call or has seen n blocks.
  bool WaitInside() {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cv.wait_for(g, std::chrono::seconds(5), [&] { return m_bInside; });
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cv.wait_for(g, std::chrono::seconds(5), [&] { return m_got.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_got;
  }
  std::vector<unsigned long long> Tags() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_tags;
  }

 protected:
  void OnThreadHandle(void* data, unsigned int len, unsigned int zero,
                      unsigned long long tag) override {
    std::unique_lock<std::mutex> g(m_mutex);
    EXPECT_EQ(0u, zero);
    m_bInside = true;
    m_cv.notify_all();
    m_cv.wait(g, [&] { return !m_bHold; });
    m_got.emplace_back(static_cast<const char*>(data), len);
    m_tags.push_back(tag);
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bHold = false;
  bool m_bInside = false;
  std::vector<std::string> m_got;
  std::vector<unsigned long long> m_tags;
};

unsigned Put(Recorder& r, const char* text, unsigned long long tag) {
  return r.Write(const_cast<char*>(text), unsigned(strlen(text)), tag);
}

}  // namespace

TEST(ThreadModelConcurrent, BlockedHandlerDropsTheOldestWaitingBlocks) {
  Recorder r;
  ASSERT_EQ(1u, r.Start(7, 8));
  r.HoldFirst();
  ASSERT_EQ(1u, Put(r, "X", 0));
  ASSERT_TRUE(r.WaitInside());  // the worker holds X in its handler
  const char* names[] = {"A", "B", "C", "D", "E"};
  for (unsigned i = 0; i < 5; ++i) ASSERT_EQ(1u, Put(r, names[i], 10 + i));
  r.Release();
  ASSERT_TRUE(r.WaitFor(4));
  r.Stop();
  EXPECT_EQ((std::vector<std::string>{"X", "C", "D", "E"}), r.Got());
  EXPECT_EQ((std::vector<unsigned long long>{0, 12, 13, 14}), r.Tags());
}

TEST(ThreadModelConcurrent, TwoBufferBlockAndInOrderDelivery) {
  Recorder r;
  ASSERT_EQ(1u, r.Start(0, 0));
  CBIBuffer head, body, none;
  head.CopyFrom(reinterpret_cast<const unsigned char*>("hhh"), 3);
  body.CopyFrom(reinterpret_cast<const unsigned char*>("bbbbb"), 5);
  EXPECT_EQ(0u, r.Write(none, head, 1));
  ASSERT_EQ(1u, r.Write(body, head, 99));
  ASSERT_TRUE(r.WaitFor(1));
  std::string want("\x03\x00\x00\x00hhhbbbbb", 12);
  EXPECT_EQ(want, r.Got()[0]);
  EXPECT_EQ(99u, r.Tags()[0]);
  // A body without a head still carries the 4-byte length 0.
  ASSERT_EQ(1u, r.Write(body, none, 2));
  ASSERT_TRUE(r.WaitFor(2));
  EXPECT_EQ(std::string("\0\0\0\0bbbbb", 9), r.Got()[1]);
  // Blocks written one at a time, each after the previous was handled,
  // all arrive in order.
  for (int i = 0; i < 20; ++i) {
    std::string s = "m" + std::to_string(i);
    ASSERT_EQ(1u, Put(r, s.c_str(), unsigned(i)));
    ASSERT_TRUE(r.WaitFor(size_t(3 + i)));
  }
  std::vector<std::string> got = r.Got();
  for (int i = 0; i < 20; ++i) EXPECT_EQ("m" + std::to_string(i), got[size_t(2 + i)]);
}

TEST(ThreadModelConcurrent, EmptyWritesAndWakeUpsCallNoHandler) {
  Recorder r;
  ASSERT_EQ(1u, r.Start(0, 0));
  EXPECT_EQ(0u, r.Write(nullptr, 3, 0));
  EXPECT_EQ(0u, r.Write(const_cast<char*>("x"), 0, 0));
  EXPECT_EQ(1u, r.ForceTimeOut());
  // A later block is the first and only one handled.
  ASSERT_EQ(1u, Put(r, "only", 5));
  ASSERT_TRUE(r.WaitFor(1));
  r.Stop();
  EXPECT_EQ((std::vector<std::string>{"only"}), r.Got());
}

TEST(ThreadModelConcurrent, StartStopLifecycle) {
  qdtest::ResetLog();
  Recorder idle;
  EXPECT_EQ(1u, idle.Stop());
  EXPECT_EQ(0u, qdtest::LogCount("::Stop()"));

  Recorder r;
  ASSERT_EQ(1u, r.Start(3, 4));
  EXPECT_EQ(1u, r.Start(5, 6));  // already running: one thread
  EXPECT_EQ(1u, qdtest::LogCount("Thread["));
  EXPECT_TRUE(qdtest::LogContains(":recorder]::Start(3, 4)", "threadmodel"));
  EXPECT_EQ(1u, r.Stop());
  EXPECT_TRUE(qdtest::LogContains(":recorder]::Stop()", "threadmodel"));
  // It can be started again and still works.
  ASSERT_EQ(1u, r.Start(0, 0));
  ASSERT_EQ(1u, Put(r, "again", 1));
  ASSERT_TRUE(r.WaitFor(1));
}
