// CQDLockRW: per-thread hold counts over the plain reader/writer lock.
#include "quendal/lockrw.h"

#include <sched.h>

#include "quendal/log.h"
#include "quendal/thread.h"

namespace halvik {
namespace av {

namespace {

unsigned long SelfId() {
  return static_cast<unsigned long>(qdthread_selfid());
}

}  // namespace

CQDLockRW::CQDLockRW() : m_hLock(qdrwlock_alloc()) {
  if (!m_hLock) qdsyslog(1, "lock", __LINE__, "failed to allocate the reader/writer lock!");
}

CQDLockRW::~CQDLockRW() {
  if (m_hLock) qdrwlock_destroy(m_hLock);
  m_hLock = nullptr;
  m_mapHolders.clear();
}

unsigned char CQDLockRW::IsLocked(unsigned char countNested) {
  for (;;) {
    {
      CQDAutolock guard(m_lockTable);
      qdstl::map<unsigned long, unsigned int>::iterator it = m_mapHolders.find(SelfId());
      if (it != m_mapHolders.end()) {
        if (countNested) ++it->second;
        return 1;
      }
      if (m_mapHolders.insert(SelfId(), 1u)) return 0;
    }
    // No memory for the entry: an unrecorded hold could never be released,
    // so wait for memory as a lock waits for its owner.
    sched_yield();
  }
}

unsigned char CQDLockRW::CountIfHolder(unsigned char countNested) {
  CQDAutolock guard(m_lockTable);
  qdstl::map<unsigned long, unsigned int>::iterator it = m_mapHolders.find(SelfId());
  if (it == m_mapHolders.end()) return 0;
  if (countNested) ++it->second;
  return 1;
}

unsigned char CQDLockRW::IsNeedUnLock() {
  CQDAutolock guard(m_lockTable);
  qdstl::map<unsigned long, unsigned int>::iterator it = m_mapHolders.find(SelfId());
  if (it == m_mapHolders.end()) return 0;
  if (--it->second != 0) return 0;
  m_mapHolders.erase(it);
  return 1;
}

void CQDLockRW::LockRD() {
  if (IsLocked(1)) return;
  if (m_hLock) qdrwlock_rdlock(m_hLock);
}

void CQDLockRW::LockRW() {
  if (IsLocked(0)) return;
  if (m_hLock) qdrwlock_wrlock(m_hLock);
}

void CQDLockRW::Unlock() {
  if (IsNeedUnLock() && m_hLock) qdrwlock_unlock(m_hLock);
}

unsigned char CQDLockRW::TryLockRD() {
  // A holder already has the underlying lock: the try is a nested LockRD.
  if (CountIfHolder(1)) return 1;
  if (!m_hLock || qdrwlock_tryrdlock(m_hLock) != 0) return 0;
  IsLocked(1);
  return 1;
}

unsigned char CQDLockRW::TryLockWR() {
  // A holder already has the underlying lock: the try is a nested LockRW.
  if (CountIfHolder(0)) return 1;
  if (!m_hLock || qdrwlock_tryrwlock(m_hLock) != 0) return 0;
  IsLocked(0);
  return 1;
}

}  // namespace av
}  // namespace halvik
