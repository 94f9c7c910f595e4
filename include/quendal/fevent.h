// The readiness loop ("file events"): a single-threaded socket multiplexer.
//
// A loop holds any number of registrations, one per handle. Each has an
// interest (read 2, write 4), the bits that stay after they fired (persistent),
// an event callback, an optional release callback and user data; one-shot
// registrations (qdfe_addonce) may carry a time-out. qdfe_loop waits once
// (epoll(7)) and dispatches, in ascending handle order; its work grows with
// the handles that are ready, not with the handles registered. A
// registration whose interest becomes empty is removed and its release
// callback runs.
//
// Handles are meant to be unregistered before they are closed. One closed
// while registered is reported with QDSOCKET_EVENT_EXCEPT (and so dropped)
// by a later poll that finds nothing else ready; the loop looks for such
// handles at most once a second. A handle that is not open when it is
// registered is reported the same way by the next poll.
//
// Threads: a loop has no lock. Every function must be called on the one thread
// that owns the loop (an IO task's thread), which is also where every callback
// runs. Callbacks may add, set, unset and remove registrations, their own
// included: the dispatch works from a copy and re-checks the live table after
// each callback. Freeing the loop from inside its own callback is not allowed.
#ifndef QUENDAL_FEVENT_H
#define QUENDAL_FEVENT_H

#include "quendal/export.h"

// Event bits reported by the loop; read and write are also interest bits.
#define QDSOCKET_EVENT_TIMEOUT 1  // a one-shot registration's time-out elapsed
#define QDSOCKET_EVENT_READ 2     // readable
#define QDSOCKET_EVENT_WRITE 4    // writable
#define QDSOCKET_EVENT_EXCEPT 8   // error, hang-up or bad handle (POLLERR/POLLHUP/POLLNVAL)
#define QDSOCKET_EVENT_READ_NOCLOSE \
  16  // sockets' SelectEvent only: read without end-of-stream check

QD_BEGIN_EXTERN_C

typedef struct qdfe_eventloop qdfe_eventloop_t;

// Called with the reported bits (may be 0 when an earlier callback of the same
// dispatch removed the interest).
typedef void (*qdfe_event_proc)(qdfe_eventloop_t* loop, int fd, int events, void* data);
// Called once when the loop drops a registration because its interest became
// empty (never by qdfe_clearup / qdfe_free).
typedef void (*qdfe_release_proc)(qdfe_eventloop_t* loop, int fd, void* data);

// A new empty loop, null when memory runs out. Any thread; the loop then
// belongs to the thread that uses it.
QD_EXPORT qdfe_eventloop_t* qdfe_alloc(void);

// Frees the loop (null accepted). Registrations are dropped without their
// release callbacks.
QD_EXPORT void qdfe_free(qdfe_eventloop_t* loop);

// Drops every registration without release callbacks; returns the loop.
QD_EXPORT qdfe_eventloop_t* qdfe_clearup(qdfe_eventloop_t* loop);

// Number of registrations (0 for a null loop).
QD_EXPORT int qdfe_fdsize(qdfe_eventloop_t* loop);

// 1 when `fd` is registered, else 0.
QD_EXPORT int qdfe_is_added(qdfe_eventloop_t* loop, int fd);

// Registers `fd` with `mask` (2 and/or 4); the bits in `persist` stay in the
// interest after they fired. Returns 0; 22 for interest 0 (or a null loop,
// callback or handle -1), 17 when `fd` is already registered, 12 when memory
// (or the system's allowance of watched handles) runs out (each logged, tag
// "fevent"; errno set too).
QD_EXPORT int qdfe_add(qdfe_eventloop_t* loop, int fd, int mask, int persist, qdfe_event_proc proc,
                       void* data, qdfe_release_proc release);

// Registers a one-shot `fd` (persistent 0) that reports QDSOCKET_EVENT_TIMEOUT
// when nothing fired within `timeout_ms` (0: no time-out). Results as qdfe_add.
QD_EXPORT int qdfe_addonce(qdfe_eventloop_t* loop, int fd, int mask, qdfe_event_proc proc,
                           void* data, unsigned int timeout_ms, qdfe_release_proc release);

// Adds `mask` to the interest of `fd`. 0, or 9 when it is not registered (logged).
QD_EXPORT int qdfe_set(qdfe_eventloop_t* loop, int fd, int mask);

// Removes `mask` from the interest; when nothing remains the registration is
// removed and its release callback is called before this returns. 0, or 9
// when `fd` is not registered (not logged).
QD_EXPORT int qdfe_unset(qdfe_eventloop_t* loop, int fd, int mask);

// One poll with a 1 ms time-out, then dispatch in ascending handle order.
// Returns the number of handles dispatched (0 when nothing happened or the
// loop is empty). At most 1024 ready handles are taken per poll; the others
// stay ready for the next one.
QD_EXPORT int qdfe_loop(qdfe_eventloop_t* loop);

QD_END_EXTERN_C

#ifdef __cplusplus
#include "quendal/refcount.h"

namespace halvik {
namespace av {

// A loop owned by an object, for registrations whose callback is a member
// function of a reference-counted object. Each registration holds one
// reference to its object, dropped when the loop releases the registration.
// Same thread rules as the loop.
class QD_EXPORT CFEventPump {
 public:
  // A member function of a CRefCount-derived class and an object it is
  // called on. The wrapper holds a reference to the object.
  class QD_EXPORT CFECallbackWraper {
   public:
    typedef void (CRefCount::*Method)(qdfe_eventloop_t* loop, int fd, int events);

    CFECallbackWraper() : m_pfn(nullptr), m_pObj(nullptr) {}
    CFECallbackWraper(Method fn, CRefCount* obj);
    template <class T>
    CFECallbackWraper(void (T::*fn)(qdfe_eventloop_t*, int, int), T* obj)
        : CFECallbackWraper(static_cast<Method>(fn), static_cast<CRefCount*>(obj)) {}
    CFECallbackWraper(const CFECallbackWraper& other);
    CFECallbackWraper& operator=(const CFECallbackWraper& other);
    ~CFECallbackWraper();

    Method m_pfn;
    CRefCount* m_pObj;
  };

  // Makes the loop (GetLoop gives null when memory ran out; every Add then
  // fails).
  CFEventPump();
  // Releases every registration still held (each drops its reference to its
  // object), then frees the loop.
  virtual ~CFEventPump();
  CFEventPump(const CFEventPump&) = delete;
  CFEventPump& operator=(const CFEventPump&) = delete;

  // Registers `fd`; the callback's member function is called on `obj` with
  // (loop, fd, bits). `obj` is referenced until the registration is released.
  // 1 on success; 0 when the loop refused (nothing stays referenced).
  unsigned char Add(int fd, int mask, int persist, CFECallbackWraper callback, CRefCount* obj);
  // The same as a one-shot registration with a time-out in ms (0: none).
  unsigned char AddOnce(int fd, int mask, CFECallbackWraper callback, CRefCount* obj,
                        unsigned int timeout_ms);
  // qdfe_set / qdfe_unset; 1 when they returned 0.
  unsigned char Set(int fd, int mask);
  unsigned char Unset(int fd, int mask);

  // The loop, for qdfe_loop and the other qdfe_* functions.
  qdfe_eventloop_t* GetLoop() const { return m_pLoop; }

 private:
  qdfe_eventloop_t* m_pLoop;
};

// The token that a socket registers as its user data: a thread-safe counted
// object pointing back at the object that registered it. That object clears
// the target before it drops its own reference, so that registrations the
// loop still holds find no target.
class QD_EXPORT CFEventProxy : public CRefCountSafe {
 public:
  explicit CFEventProxy(void* target) : m_pTarget(target) {}
  void* m_pTarget;

 protected:
  ~CFEventProxy() override {}
};

}  // namespace av
}  // namespace halvik
#endif  // __cplusplus

#endif  // QUENDAL_FEVENT_H
