// Small fixtures shared by the task tests: counted objects, a call built
// from a lambda, a task whose pass can be driven by hand.
#ifndef QUENDAL_TESTS_TASKS_TASK_FIXTURES_H
#define QUENDAL_TESTS_TASKS_TASK_FIXTURES_H

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "quendal/scope_call.h"
#include "quendal/task.h"

namespace qdtest {

using halvik::av::CQDTaskBase;
using halvik::av::CRefCount;
using halvik::av::CRefCountSafe;
using halvik::av::CScopeCall;

// Counts live instances, so tests can see that every reference was released.
class CountedArg : public CRefCountSafe {
 public:
  explicit CountedArg(std::function<void()> on_destroy = nullptr)
      : m_onDestroy(std::move(on_destroy)) {
    ++s_live;
  }
  ~CountedArg() override {
    --s_live;
    if (m_onDestroy) m_onDestroy();
  }
  static std::atomic<int> s_live;

 private:
  std::function<void()> m_onDestroy;
};

// A copyable value that counts its live copies (an argument of recorded
// calls, to see that every copy was freed).
struct Tracked {
  Tracked() { ++s_live; }
  Tracked(const Tracked&) { ++s_live; }
  ~Tracked() { --s_live; }
  static std::atomic<int> s_live;
};

// A target whose method runs a lambda; it is also its own holder unless
// Invalidate() was called.
class FnTarget : public CRefCountSafe {
 public:
  explicit FnTarget(std::function<int(CRefCount*)> fn) : m_fn(std::move(fn)) { ++s_live; }
  ~FnTarget() override { --s_live; }
  int Run(CRefCount* arg) { return m_fn(arg); }
  unsigned char IsValid() override { return m_valid.load() ? 1 : 0; }
  void Invalidate() { m_valid = false; }
  static std::atomic<int> s_live;

 private:
  std::function<int(CRefCount*)> m_fn;
  std::atomic<bool> m_valid{true};
};

// A call that runs fn; holder and object are a new FnTarget (returned in
// *target when asked, without a reference), arg is optional.
CScopeCall FnCall(std::function<int(CRefCount*)> fn, CRefCount* arg = nullptr,
                  FnTarget** target = nullptr);
CScopeCall FnCall(std::function<void()> fn);

// Records labels in order, from any thread.
class Journal {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(s);
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_items;
};

// A task whose pass the test runs by hand (no thread).
class ManualTask : public CQDTaskBase {
 public:
  explicit ManualTask(const char* name = "manual")
      : CQDTaskBase(name, 10, ethread_priority_normal) {}
  bool Pass() { return Eachloop() != 0; }
  using CQDTaskBase::GetNextDueWaitUs;
  using CQDTaskBase::HasImmediateWork;
};

// Runs fn on the task thread and waits for it (up to 10 s).
bool RunOn(CQDTaskBase* task, std::function<void()> fn);

}  // namespace qdtest

#endif  // QUENDAL_TESTS_TASKS_TASK_FIXTURES_H
