// Objects that receive calls through a task queue, with a reference-counted
// proxy that outlives them: a call still queued when the object is gone runs
// nothing and only frees its record.
//
//   class CViewer : public CAsynCall {
//     struct ShowRecord : qd_task_call_method<qd_task_call_base,
//                                             decltype(&CViewer::Show), &CViewer::Show> {
//       using qd_task_call_method::qd_task_call_method;
//     };
//    public:
//     void Show(int page);
//     void ShowLater(CQDTaskBase* task, int page) {
//       PostAsynCall(task, new ShowRecord("Show", this, page));
//     }
//   };
//
// Threads: the proxy's count is atomic; destroy the object on the thread
// where its proxied calls run (a call already running is not waited for).
#ifndef QUENDAL_ASYN_CALL_H
#define QUENDAL_ASYN_CALL_H

#include <atomic>

#include "quendal/export.h"
#include "quendal/refcount.h"
#include "quendal/task.h"
#include "quendal/task_call.h"

namespace halvik {
namespace av {

class CAsynCallProxy;

// The argument of a proxied call: carries one call record (the record's
// thunk replays the call). AsynCall takes the record over and deletes it;
// a record that never reached AsynCall (the task died first) is deleted with
// the argument.
class QD_EXPORT CAsynCallArg : public CRefCountSafe {
 public:
  explicit CAsynCallArg(qd_task_call_base* record = nullptr) : m_pRecord(record) {}
  ~CAsynCallArg() override;

  qd_task_call_base* m_pRecord;
};

// Base of objects with proxied calls. Holds one reference to its proxy.
class QD_EXPORT CAsynCall {
 public:
  // Creates the proxy (count 1, host = this object).
  CAsynCall();
  // Clears the proxy's host and releases the proxy.
  virtual ~CAsynCall();
  CAsynCall(const CAsynCall&) = delete;
  CAsynCall& operator=(const CAsynCall&) = delete;

  CAsynCallProxy* GetProxy() const { return m_pProxy; }

 protected:
  // Posts record (owned from here on) to task through the proxy. Returns the
  // task id, 0 when refused (the record is deleted). Any thread.
  unsigned int PostAsynCall(CQDTaskBase* task, qd_task_call_base* record);

  CAsynCallProxy* m_pProxy;
};

// Outlives its host; every proxied call runs through AsynCall.
class QD_EXPORT CAsynCallProxy : public CRefCountSafe {
 public:
  // Count 1, no host.
  CAsynCallProxy() : m_pHost(nullptr) {}

  void SetHost(void* host) { m_pHost.store(host, std::memory_order_release); }
  void* GetHost() const { return m_pHost.load(std::memory_order_acquire); }

  // Takes the record out of arg; runs its thunk when the host is still set;
  // deletes the record either way. Returns 0.
  int AsynCall(CAsynCallArg* arg);

 private:
  std::atomic<void*> m_pHost;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_ASYN_CALL_H
