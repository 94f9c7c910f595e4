// What the readiness loop tests share: a recorder of every callback of the
// registrations that point at it, and a fixture that owns one loop and
// registers handles with the recorder.
#ifndef QUENDAL_TESTS_SUPPORT_FEVENT_RECORDER_H
#define QUENDAL_TESTS_SUPPORT_FEVENT_RECORDER_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "quendal/fevent.h"

namespace qdtest {

struct FeventRecorder {
  struct Event {
    int fd;
    int bits;
  };
  std::vector<Event> events;
  std::map<int, int> released;  // fd -> release calls
  std::function<void(qdfe_eventloop_t*, int, int)> on_event;

  static void Proc(qdfe_eventloop_t* loop, int fd, int bits, void* data) {
    auto* r = static_cast<FeventRecorder*>(data);
    r->events.push_back({fd, bits});
    if (r->on_event) r->on_event(loop, fd, bits);
  }
  static void Release(qdfe_eventloop_t*, int fd, void* data) {
    ++static_cast<FeventRecorder*>(data)->released[fd];
  }
  // The bits of the first event of `fd`, or -1 when it had none.
  int BitsOf(int fd) const {
    for (const Event& e : events)
      if (e.fd == fd) return e.bits;
    return -1;
  }
};

class FeventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = qdfe_alloc();
    ASSERT_NE(nullptr, loop_);
  }
  void TearDown() override { qdfe_free(loop_); }
  // Registers `fd` with the recorder as its callback and release.
  int Add(int fd, int mask, int persist) {
    return qdfe_add(loop_, fd, mask, persist, &FeventRecorder::Proc, &rec_,
                    &FeventRecorder::Release);
  }
  qdfe_eventloop_t* loop_ = nullptr;
  FeventRecorder rec_;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_FEVENT_RECORDER_H
