// CQDLockRW: a reader/writer lock that a thread may take again while it holds
// it, and its scope guards CQDAutolockReadonly and CQDAutolockReadWrite.
//
// The lock counts, per thread, how often that thread has taken it (the
// underlying qdrwlock keeps these counts in the calling thread's own table,
// so a nested hold touches nothing shared), and the thread's last release
// gives the lock back. The first acquisition fixes the mode: a thread that
// holds the lock for reading and asks for writing keeps its read hold (no
// upgrade), and a nested LockRW is not counted.
//
// Every operation may be called from any thread. The object must outlive
// every hold; its destructor does not release holds. Not copyable.
#ifndef QUENDAL_LOCKRW_H
#define QUENDAL_LOCKRW_H

#include "quendal/export.h"
#include "quendal/rwlock.h"

namespace halvik {
namespace av {

struct QD_EXPORT CQDLockRW {
 public:
  // An unlocked lock. Should the underlying lock not be allocated (out of
  // memory), the failure is logged and the operations exclude nothing.
  CQDLockRW();
  // Destroys the underlying lock and forgets every holder.
  ~CQDLockRW();
  CQDLockRW(const CQDLockRW&) = delete;
  CQDLockRW& operator=(const CQDLockRW&) = delete;

  // Takes the lock for reading. On a thread that already holds it (in any
  // mode) it only counts one more hold.
  void LockRD();
  // Takes the lock for writing. On a thread that already holds it (in any
  // mode) it neither counts nor waits.
  void LockRW();
  // Gives back one hold of the calling thread; the last one releases the
  // underlying lock. Ignored on a thread that holds nothing.
  void Unlock();
  // Takes the lock for reading without waiting for a writer: 1 when taken,
  // 0 when not. A successful try counts like LockRD, so Unlock releases it;
  // on a thread that already holds the lock it is a nested LockRD (1).
  unsigned char TryLockRD();
  // Tries to take the lock for writing: 0 when another writer is inside;
  // otherwise 1, once the active readers of other threads are gone. A
  // successful try counts like LockRW, so Unlock releases it; on a thread
  // that already holds the lock it is a nested LockRW (1, not counted).
  unsigned char TryLockWR();

 private:
  // Whether the calling thread holds the lock (in any mode).
  unsigned char IsLocked() const;

  qdrwlock_t m_hLock;  // the underlying lock; it keeps each thread's holds
};

// Scope guard: LockRD in the constructor, Unlock in the destructor.
class QD_EXPORT CQDAutolockReadonly {
 public:
  explicit CQDAutolockReadonly(CQDLockRW& lock) : m_pLock(&lock) { m_pLock->LockRD(); }
  ~CQDAutolockReadonly() { m_pLock->Unlock(); }
  CQDAutolockReadonly(const CQDAutolockReadonly&) = delete;
  CQDAutolockReadonly& operator=(const CQDAutolockReadonly&) = delete;

 private:
  CQDLockRW* m_pLock;
};

// Scope guard: LockRW in the constructor, Unlock in the destructor.
class QD_EXPORT CQDAutolockReadWrite {
 public:
  explicit CQDAutolockReadWrite(CQDLockRW& lock) : m_pLock(&lock) { m_pLock->LockRW(); }
  ~CQDAutolockReadWrite() { m_pLock->Unlock(); }
  CQDAutolockReadWrite(const CQDAutolockReadWrite&) = delete;
  CQDAutolockReadWrite& operator=(const CQDAutolockReadWrite&) = delete;

 private:
  CQDLockRW* m_pLock;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_LOCKRW_H
