// Reader/writer lock: many readers or one writer, writers first: while a
// writer waits, threads that do not read yet wait behind it. Read holds are
// recursive per thread (a recursive read passes even while a writer waits);
// write holds are recursive, and a read taken by the writer counts as one
// more hold of its own. A thread that holds a read lock cannot take the write
// lock on the same lock (the call fails with 35, EDEADLK, instead of waiting
// for itself).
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

// A new unlocked lock, or null when memory runs out ("out of memory!").
// Release it with qdrwlock_destroy.
QD_EXPORT qdrwlock_t qdrwlock_alloc(void);

// Releases the lock; nobody may hold or wait for it. 0; null: logs
// "destroy illegal argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_destroy(qdrwlock_t l);

// Read-locks without waiting for a writer: 0 when read-locked, 16 (errno 16)
// when a writer holds the lock or waits for it (also for a thread that
// reads already); the writer itself gets a nested hold. Null: "tryrdlock illegal
// argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_tryrdlock(qdrwlock_t l);

// Read-locks, waiting for a writer when needed; 0. Null: "rdlock illegal
// argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_rdlock(qdrwlock_t l);

// Tries to write-lock: 16 (errno 16) when another writer holds the lock or
// waits for it; otherwise claims it (new readers wait from then on) and
// waits until the active readers are gone, then returns 0. The writer gets
// a nested hold (0); a reader gets 35 (errno 35). Null: "tryrwlock illegal
// argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_tryrwlock(qdrwlock_t l);

// Write-locks, waiting for other writers and for all readers; 0. The writer
// gets a nested hold; a thread that reads gets 35 (errno 35). Null: "wrlock
// illegal argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_wrlock(qdrwlock_t l);

// Releases one hold of the calling thread (reads the writer took go before
// its write holds); 0, also when the thread holds nothing. Null: "unlock
// illegal argument!", errno 9, returns 9.
QD_EXPORT int qdrwlock_unlock(qdrwlock_t l);

QD_END_EXTERN_C

#endif  // QUENDAL_RWLOCK_H
