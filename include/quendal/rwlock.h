// Reader/writer lock: many readers or one writer. Read holds are recursive
// per thread (a recursive read passes even while a writer waits); write holds
// are recursive. A thread must not take the write lock while it holds a read
// hold on the same lock, nor mix read and write holds on one lock.
//
// All functions may be called from any thread. Failures are logged at error
// level with the module tag "lock". For a lock that a thread may take again
// in any mode, use CQDLockRW.
#ifndef QUENDAL_RWLOCK_H
#define QUENDAL_RWLOCK_H

#include "quendal/export.h"

// Opaque reader/writer lock; null is no lock.
typedef struct qdrwlock_rec* qdrwlock_t;

QD_BEGIN_EXTERN_C

// A new unlocked lock, or null when memory runs out ("out of memory!") or
// its event cannot be made ("failed to create event for new thread!").
// Release it with qdrwlock_destroy.
QD_EXPORT qdrwlock_t qdrwlock_alloc(void);

// Releases the lock; nobody may hold or wait for it. 0; null: logs
// "destroy illegal argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_destroy(qdrwlock_t l);

// Read-locks without waiting for a writer: 0 when read-locked, 16 (errno 16)
// when a writer holds or claimed the lock. Null: "tryrdlock illegal
// argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_tryrdlock(qdrwlock_t l);

// Read-locks, waiting for a writer when needed; 0. Null: "rdlock illegal
// argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_rdlock(qdrwlock_t l);

// Tries to write-lock: 16 (errno 16) when another writer is inside;
// otherwise takes the writer's gate and waits until the active readers are
// gone, then returns 0. Null: "tryrwlock illegal argument!", errno 9, 9.
QD_EXPORT int qdrwlock_tryrwlock(qdrwlock_t l);

// Write-locks, waiting for other writers and for all readers; 0, or the
// error of the wait for the readers. Null: "wrlock illegal argument!",
// errno 9, returns 9.
QD_EXPORT int qdrwlock_wrlock(qdrwlock_t l);

// Releases one read or write hold of the calling thread; 0. l must be a
// valid lock.
QD_EXPORT int qdrwlock_unlock(qdrwlock_t l);

QD_END_EXTERN_C

#endif  // QUENDAL_RWLOCK_H
