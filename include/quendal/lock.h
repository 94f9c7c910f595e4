// Recursive mutex: plain functions over caller-provided storage, and the
// small C++ wrappers CQDLock, CQDAutolock, CQDAutolockex and CQDAutoTrylock.
//
// The mutex is recursive: the thread that holds it may lock it again (and
// must unlock it as often); a trylock by the holder succeeds. All functions
// may be called from any thread. Failures are logged at error level with the
// module tag "lock".
#ifndef QUENDAL_LOCK_H
#define QUENDAL_LOCK_H

#include <pthread.h>

#include "quendal/export.h"

// Storage of one mutex. Provide it (static, member, heap) and initialise it
// with qdlock_init before any other use; qdlock_destroy ends its life.
typedef pthread_mutex_t qdlock_t;

QD_BEGIN_EXTERN_C

// Initialises the recursive mutex at p in place. Returns p (null for a null p).
QD_EXPORT qdlock_t* qdlock_init(qdlock_t* p);

// Destroys the mutex at p; it must not be held. Returns 0; a null p logs
// "destroy illegal argument!", sets errno 9 and returns 9.
QD_EXPORT int qdlock_destroy(qdlock_t* p);

// Locks without waiting: 0 when the calling thread now holds the mutex (also
// when it already held it), 1 when another thread holds it. Null: logs
// "trylock illegal argument!", errno 9, returns 9.
QD_EXPORT int qdlock_trylock(qdlock_t* p);

// Waits for the mutex; 0. Null: logs "lock illegal argument!", errno 9, 9.
QD_EXPORT int qdlock_lock(qdlock_t* p);

// Releases one hold of the calling thread; 0. Null: logs
// "unlock illegal argument!", errno 9, returns 9.
QD_EXPORT int qdlock_unlock(qdlock_t* p);

QD_END_EXTERN_C

#ifdef __cplusplus
namespace halvik {
namespace av {

// One recursive mutex held by value. Copies never share the source's mutex:
// a copy is a fresh, unlocked mutex, and assignment copies nothing.
class CQDLock {
 public:
  CQDLock() { qdlock_init(&m_lock); }
  CQDLock(const CQDLock&) { qdlock_init(&m_lock); }
  CQDLock& operator=(const CQDLock&) { return *this; }
  ~CQDLock() { qdlock_destroy(&m_lock); }

  // Waits for the mutex (recursive). The held mutex is never null, so these
  // go to the platform directly, as qdlock_lock and qdlock_unlock would.
  void Lock() { pthread_mutex_lock(&m_lock); }
  // Releases one hold.
  void Unlock() { pthread_mutex_unlock(&m_lock); }
  // True when the calling thread got (or already had) the mutex.
  bool Try() { return qdlock_trylock(&m_lock) == 0; }

 private:
  qdlock_t m_lock;
};

// Scope guard: locks in the constructor, unlocks in the destructor.
class CQDAutolock {
 public:
  explicit CQDAutolock(CQDLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CQDAutolock() { m_lock.Unlock(); }
  CQDAutolock(const CQDAutolock&) = delete;
  CQDAutolock& operator=(const CQDAutolock&) = delete;

 private:
  CQDLock& m_lock;
};

// Scope guard over an optional lock: does nothing for a null pointer.
class CQDAutolockex {
 public:
  explicit CQDAutolockex(CQDLock* lock) : m_pLock(lock) {
    if (m_pLock) m_pLock->Lock();
  }
  ~CQDAutolockex() {
    if (m_pLock) m_pLock->Unlock();
  }
  CQDAutolockex(const CQDAutolockex&) = delete;
  CQDAutolockex& operator=(const CQDAutolockex&) = delete;

 private:
  CQDLock* m_pLock;
};

// Scope guard that tries once; the destructor unlocks only when the try
// succeeded. IsLocked() tells the outcome.
class CQDAutoTrylock {
 public:
  explicit CQDAutoTrylock(CQDLock& lock) : m_lock(lock), m_bLocked(lock.Try() ? 1 : 0) {}
  ~CQDAutoTrylock() {
    if (m_bLocked) m_lock.Unlock();
  }
  CQDAutoTrylock(const CQDAutoTrylock&) = delete;
  CQDAutoTrylock& operator=(const CQDAutoTrylock&) = delete;

  bool IsLocked() const { return m_bLocked != 0; }

 private:
  CQDLock& m_lock;
  unsigned char m_bLocked;
};

}  // namespace av
}  // namespace halvik
#endif  // __cplusplus

#endif  // QUENDAL_LOCK_H
