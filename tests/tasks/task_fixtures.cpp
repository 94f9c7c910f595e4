/*
 * Wraps lambdas in counted targets to build calls, and runs one on a task's thread while the
 * caller waits.
 */
#include "tasks/task_fixtures.h"

#include <chrono>
#include <memory>

namespace qdtest {

std::atomic<int> CountedArg::s_live{0};
std::atomic<int> FnTarget::s_live{0};
std::atomic<int> Tracked::s_live{0};

CScopeCall FnCall(std::function<int(CRefCount*)> fn, CRefCount* arg, FnTarget** target) {
  FnTarget* t = new FnTarget(std::move(fn));
  CScopeCall call = CScopeCall::Make<FnTarget, CRefCount>(t, t, &FnTarget::Run, arg);
  if (target) *target = t;
  // Drops the creating reference, so the call alone keeps the target alive and *target is valid
  // only while some copy of the call exists.
  t->Release();
  return call;
}

CScopeCall FnCall(std::function<void()> fn) {
  return FnCall([fn](CRefCount*) {
    fn();
    return 0;
  });
}

bool RunOn(CQDTaskBase* task, std::function<void()> fn) {
  // Shared with the call, so a run after the timeout still finds a live promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  if (CQDTaskBase::PushTask(task, FnCall([fn, done] {
                              fn();
                              done->set_value();
                            })) == 0)
    return false;
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

}  // namespace qdtest
