// CQDLockRW: per-thread hold counts over the plain reader/writer lock, which
// keeps them in each thread's own table.
//
// Over qdrwlock a nested read only counts and a read by the writer counts as
// a nested hold; Unlock gives back the thread's holds one by one and the
// last one releases the lock. What CQDLockRW adds is that a thread already
// holding the lock never waits again: a nested LockRW (or TryLockWR) does
// nothing, and a nested LockRD (or TryLockRD) only counts.
#include "quendal/lockrw.h"

#include "core/rwlock_internal.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

CQDLockRW::CQDLockRW() : m_hLock(qdrwlock_alloc()) {
  if (!m_hLock) qdsyslog(1, "lock", __LINE__, "failed to allocate the reader/writer lock!");
}

CQDLockRW::~CQDLockRW() {
  if (m_hLock) qdrwlock_destroy(m_hLock);
  m_hLock = nullptr;
}

unsigned char CQDLockRW::IsLocked() const {
  return m_hLock && qdrwlock_held(m_hLock) ? 1 : 0;
}

void CQDLockRW::LockRD() {
  // On a holder this only counts (a recursive read passes a waiting writer).
  if (m_hLock) qdrwlock_rdlock_nonnull(m_hLock);
}

void CQDLockRW::LockRW() {
  if (m_hLock && !IsLocked()) qdrwlock_wrlock(m_hLock);
}

void CQDLockRW::Unlock() {
  // A thread that holds nothing is ignored by the lock itself.
  if (m_hLock) qdrwlock_unlock_nonnull(m_hLock);
}

unsigned char CQDLockRW::TryLockRD() {
  if (!m_hLock) return 0;
  // A holder already has the lock: the try is a nested LockRD.
  if (IsLocked()) return qdrwlock_rdlock(m_hLock) == 0 ? 1 : 0;
  return qdrwlock_tryrdlock(m_hLock) == 0 ? 1 : 0;
}

unsigned char CQDLockRW::TryLockWR() {
  if (!m_hLock) return 0;
  // A holder already has the lock: the try is a nested LockRW.
  if (IsLocked()) return 1;
  return qdrwlock_tryrwlock(m_hLock) == 0 ? 1 : 0;
}

}  // namespace av
}  // namespace halvik
