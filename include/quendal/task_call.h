// Cross-thread method records: a method called on the wrong thread packs its
// arguments into a record and re-posts itself to its object's task.
//
// A class C whose object lives on a task (it keeps a reference to the task
// and a CScopeHolder<C> that it clears in its destructor) writes one line in
// its body, one line per method that other threads may call, and one line at
// the top of each such method:
//
//   class CQDEcho : public CRefCountSafe {
//    public:
//     void Say(const char* text, int times);
//     QD_TASK_CALLS(CQDEcho, m_pTask, m_pHolder)   // after the members' declarations
//     QD_TASK_CALL_RECORD(CQDEcho, Say)             // record qd_task_call_CQDEchoSay
//     ...
//   };
//
//   void CQDEcho::Say(const char* text, int times) {
//     if (QD_TASK_CALL_REPOST(CQDEcho, Say, text, times)) return;  // posted
//     ... the body, now on the task thread (or the task has no thread id yet
//         being the same: see below) ...
//   }
//
// QD_TASK_CALL_REPOST returns true when it posted the call (the caller's
// thread is not the task's, or the task's loop has not started yet), false
// when the caller is on the task's thread or there is no task: then the body
// runs directly. A posted call runs M again on the task thread with owned
// copies of the arguments: C strings (const char*, const char16_t*) are
// copied as strings (null stays null), everything else is copied by value
// (the class's own string types included). When the holder reports the
// object gone by then, nothing runs and the record is simply deleted.
//
// The methods must not be overloaded (the record names one of them), must
// not take non-const references, and their result is dropped.
#ifndef QUENDAL_TASK_CALL_H
#define QUENDAL_TASK_CALL_H

#include <stddef.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quendal/export.h"
#include "quendal/refcount.h"
#include "quendal/scope_call.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

class CQDEvent;

// Base of every record: which method it replays, the function that replays
// it, the target object, and an optional event posted after the replay (for
// a caller that chose to wait; it is not posted when the call is dropped,
// so wait with a time-out). The argument copies follow in the derived
// record.
struct QD_EXPORT qd_task_call_base {
  typedef void (*thunk_fn)(qd_task_call_base* record);

  qd_task_call_base(const char* method, thunk_fn thunk, void* target)
      : m_szMethod(method), m_pfnThunk(thunk), m_pTarget(target), m_pDoneEvent(nullptr) {}
  virtual ~qd_task_call_base();
  qd_task_call_base(const qd_task_call_base&) = delete;
  qd_task_call_base& operator=(const qd_task_call_base&) = delete;

  const char* m_szMethod;  // static text: the method's name
  thunk_fn m_pfnThunk;
  void* m_pTarget;
  CQDEvent* m_pDoneEvent;  // not owned
};

// The argument of a re-posted call: owns one record (deleted with it).
class QD_EXPORT tagCallTaskArg : public CRefCountSafe {
 public:
  explicit tagCallTaskArg(qd_task_call_base* record = nullptr) : m_pRecord(record) {}
  ~tagCallTaskArg() override;

  // Runs the record's thunk (and posts its done event). Returns 0.
  int Run();

  qd_task_call_base* m_pRecord;
};

// Posts {holder, object, dispatch, a new tagCallTaskArg owning record} to
// task. Returns the task id; 0 when the post was refused (logged at level 1
// with the method name; the record is deleted). Any thread.
QD_EXPORT unsigned int qd_task_call_push(CQDTaskBase* task, CRefCount* holder, void* object,
                                         const CScopeMethod& dispatch, qd_task_call_base* record);

// How an argument is kept in a record: by value, except C strings, which are
// copied into owned strings. Specialise it for another type that must not be
// kept as it is passed.
template <class T>
struct qd_task_call_store {
  typedef typename std::decay<T>::type type;
  static const type& get(const type& v) { return v; }
};

template <class Ch>
struct qd_task_call_cstr {
  struct type {
    type(const Ch* p)
        : null(p == nullptr),
          text(p ? p : std::basic_string<Ch>()) {}  // NOLINT: implicit on purpose
    bool null;
    std::basic_string<Ch> text;
  };
  static const Ch* get(const type& v) { return v.null ? nullptr : v.text.c_str(); }
};
template <>
struct qd_task_call_store<const char*> : qd_task_call_cstr<char> {};
template <>
struct qd_task_call_store<const char16_t*> : qd_task_call_cstr<char16_t> {};

// The record of one method M of class C, derived from the class's record
// base B.
template <class B, class MP, MP M>
struct qd_task_call_method;

template <class B, class R, class C, class... Args, R (C::*M)(Args...)>
struct qd_task_call_method<B, R (C::*)(Args...), M> : B {
  template <class... A>
  qd_task_call_method(const char* name, C* target, A&&... args)
      : B(name, &qd_task_call_method::Thunk, target), m_args(std::forward<A>(args)...) {}

  static void Thunk(qd_task_call_base* record) {
    qd_task_call_method* self = static_cast<qd_task_call_method*>(record);
    self->Replay(std::index_sequence_for<Args...>());
  }

 private:
  template <size_t... I>
  void Replay(std::index_sequence<I...>) {
    (static_cast<C*>(this->m_pTarget)->*M)(qd_task_call_store<Args>::get(std::get<I>(m_args))...);
  }

  std::tuple<typename qd_task_call_store<Args>::type...> m_args;
};

// Builds the record of method M and posts it when the calling thread is not
// the task's. True when posted (or dropped), false when the body should run
// here.
template <class Record, class C, class... A>
bool qd_task_call_repost(C* self, const char* name, A&&... args) {
  CQDTaskBase* task = self->qd_task_call_task();
  if (!task || task->GetThreadId() == qdthread_selfid()) return false;
  qd_task_call_push(task, self->qd_task_call_holder(), self,
                    CScopeMethod::Bind<C, tagCallTaskArg>(&C::qd_task_call_dispatch),
                    new Record(name, self, std::forward<A>(args)...));
  return true;
}

}  // namespace av
}  // namespace halvik

// In the body of class C: declares the record base qd_task_call_base_C, the
// dispatcher, and how to find the object's task and holder (two expressions
// over the object's members, for example m_pTask and m_pHolder).
#define QD_TASK_CALLS(C, task_expr, holder_expr)                   \
  struct qd_task_call_base_##C : ::halvik::av::qd_task_call_base { \
    using ::halvik::av::qd_task_call_base::qd_task_call_base;      \
  };                                                               \
  int qd_task_call_dispatch(::halvik::av::tagCallTaskArg* arg) {   \
    return arg->Run();                                             \
  }                                                                \
  ::halvik::av::CQDTaskBase* qd_task_call_task() const {           \
    return (task_expr);                                            \
  }                                                                \
  ::halvik::av::CRefCount* qd_task_call_holder() const {           \
    return (holder_expr);                                          \
  }

// In the body of class C, after QD_TASK_CALLS and after M's declaration:
// declares the record qd_task_call_CM of method M.
#define QD_TASK_CALL_RECORD(C, M)                                                          \
  struct qd_task_call_##C##M                                                               \
      : ::halvik::av::qd_task_call_method<qd_task_call_base_##C, decltype(&C::M), &C::M> { \
    using ::halvik::av::qd_task_call_method<qd_task_call_base_##C, decltype(&C::M),        \
                                            &C::M>::qd_task_call_method;                   \
  };

// At the top of method M of class C, with M's parameters: true when the
// call was posted to the object's task (return at once), false when the body
// runs here.
#define QD_TASK_CALL_REPOST(C, M, ...) \
  ::halvik::av::qd_task_call_repost<qd_task_call_##C##M>(this, #M, ##__VA_ARGS__)

#endif  // QUENDAL_TASK_CALL_H
