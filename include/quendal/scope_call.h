// Bound calls and their holders.
//
// A CScopeCall is an object, one of its methods, one reference-counted
// argument and a holder. When the call runs it first asks the holder whether
// the object still lives (IsValid); if not, it returns 9 and calls nothing.
// An object that may be the target of queued calls owns a CScopeHolder that
// points at it and clears it in its destructor, so calls still queued then
// find the holder invalid instead of calling into a dead object.
//
// Threads: a CScopeCall is a value; copying it takes references on its
// holder and argument (atomic when they derive from CRefCountSafe). Use one
// CScopeCall from one thread at a time.
#ifndef QUENDAL_SCOPE_CALL_H
#define QUENDAL_SCOPE_CALL_H

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "quendal/export.h"
#include "quendal/refcount.h"

namespace halvik {
namespace av {

namespace scope_call_detail {
template <class T>
struct identity {
  typedef T type;
};
}  // namespace scope_call_detail

// The method of a bound call: a member function of the object's class that
// takes one argument (CRefCount* or a pointer to a class derived from it)
// and returns int. Empty until bound.
class CScopeMethod {
 public:
  CScopeMethod() : m_pfnInvoke(nullptr) { std::memset(m_storage, 0, sizeof(m_storage)); }

  // Binds `method` of class T. The argument is handed to it as A* (a plain
  // static cast from CRefCount*): the caller pairs each method with an
  // argument of the type it takes.
  template <class T, class A>
  static CScopeMethod Bind(int (T::*method)(A*)) {
    static_assert(std::is_base_of<CRefCount, A>::value || std::is_same<CRefCount, A>::value,
                  "the argument of a bound method must derive from CRefCount");
    typedef int (T::*Method)(A*);
    static_assert(sizeof(Method) <= sizeof(m_storage), "member function pointer too large");
    CScopeMethod m;
    ::new (static_cast<void*>(m.m_storage)) Method(method);
    m.m_pfnInvoke = &InvokeAs<T, A>;
    return m;
  }

  // True once bound.
  bool IsSet() const { return m_pfnInvoke != nullptr; }

  // Calls the bound method on object (which must be a T*) with arg.
  int Invoke(void* object, CRefCount* arg) const { return m_pfnInvoke(m_storage, object, arg); }

 private:
  typedef int (*InvokeFn)(const unsigned char* storage, void* object, CRefCount* arg);

  template <class T, class A>
  static int InvokeAs(const unsigned char* storage, void* object, CRefCount* arg) {
    // Read in place: this frame keeps no stack copy, so a call that is
    // unwound by a forced thread end leaves no stale stack state behind.
    typedef int (T::*Method)(A*);
    const Method* method = std::launder(reinterpret_cast<const Method*>(storage));
    return (static_cast<T*>(object)->**method)(static_cast<A*>(arg));
  }

  InvokeFn m_pfnInvoke;
  alignas(void*) unsigned char m_storage[2 * sizeof(void*)];
};

// A bound call: five public fields in this order: holder, object, method,
// argument, result. The call holds one reference on its holder and one on its
// argument (when not null).
struct QD_EXPORT CScopeCall {
  CRefCount* m_pHolder;   // asked IsValid() before the call; referenced
  void* m_pObject;        // the object whose method is called (not referenced)
  CScopeMethod m_method;  // what is called
  CRefCount* m_pArg;      // the one argument; referenced
  int* m_pResult;         // where the method's result goes, or null

  // All fields zero.
  CScopeCall();
  // Copies the fields, then takes a reference on holder and argument.
  CScopeCall(const CScopeCall& other);
  // Takes over the fields (and their references); `other` is left empty.
  CScopeCall(CScopeCall&& other) noexcept;
  // References the source's holder and argument first, then releases its
  // own, then copies the fields (safe for self-assignment).
  CScopeCall& operator=(const CScopeCall& other);
  // Releases its own references and takes over those of `other`.
  CScopeCall& operator=(CScopeCall&& other) noexcept;
  // Releases holder and argument.
  ~CScopeCall();

  // References p (when not null), releases the old argument, stores p.
  void setArg(CRefCount* p);
  // The same for the holder.
  void setHolder(CRefCount* p);

  // Sets object and method (references nothing).
  template <class T, class A>
  void setMethod(typename scope_call_detail::identity<T>::type* object, int (T::*method)(A*)) {
    m_pObject = object;
    m_method = CScopeMethod::Bind(method);
  }

  // Runs the call: when the holder is null, the method unset or
  // holder->IsValid() false, returns 9 without calling. Otherwise calls the
  // method with the argument, stores the result through m_pResult when it is
  // not null, and returns it. Runs on the calling thread.
  int operator()() const;

  // A complete call: {holder, object, method, arg, result}, with references
  // on holder and arg.
  template <class T, class A>
  static CScopeCall Make(CRefCount* holder, typename scope_call_detail::identity<T>::type* object,
                         int (T::*method)(A*),
                         typename scope_call_detail::identity<A>::type* arg = nullptr,
                         int* result = nullptr) {
    CScopeCall call;
    call.setHolder(holder);
    call.setMethod<T, A>(object, method);
    call.setArg(arg);
    call.m_pResult = result;
    return call;
  }
};

// The holder of an object of class T that may be the target of queued calls.
// The object creates it in its constructor (count 1, target = the object),
// hands it to every bound call it makes as the holder, and in its destructor
// calls Clear() and releases its reference. Queued calls then see IsValid()
// false; the holder is freed with the last call that refers to it.
//
// Threads: IsValid and Clear may race (the target is atomic), but Clear does
// not wait for a call that is already running: destroy the object on the
// thread where its calls run.
template <class T, int N = 0, class Base = CRefCountSafe>
class CScopeHolder : public Base {
 public:
  explicit CScopeHolder(T* target) : m_pTarget(target) {}

  // A holder is never the holder of calls made for itself.
  CRefCount* SafeInstance() override { return nullptr; }
  // True while the target is set.
  unsigned char IsValid() override {
    return m_pTarget.load(std::memory_order_acquire) != nullptr ? 1 : 0;
  }

  T* GetTarget() const { return m_pTarget.load(std::memory_order_acquire); }
  // Clears the target: later calls do nothing.
  void Clear() { m_pTarget.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<T*> m_pTarget;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_SCOPE_CALL_H
