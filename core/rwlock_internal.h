// Library-internal reader/writer lock functions (not exported).
#ifndef QUENDAL_CORE_RWLOCK_INTERNAL_H
#define QUENDAL_CORE_RWLOCK_INTERNAL_H

#include "quendal/rwlock.h"

// Whether the calling thread holds l, for reading or for writing. l must be
// a valid lock.
bool qdrwlock_held(qdrwlock_t l);

// qdrwlock_rdlock and qdrwlock_unlock on a lock that is not null, called
// directly rather than through the exported symbols.
int qdrwlock_rdlock_nonnull(qdrwlock_t l);
int qdrwlock_unlock_nonnull(qdrwlock_t l);

// For tests: the reader words l counts its readers on (1 until readers race
// on the first one, then more), and spreading l at once as racing readers
// would.
unsigned qdrwlock_reader_words(qdrwlock_t l);
void qdrwlock_spread(qdrwlock_t l);

#endif  // QUENDAL_CORE_RWLOCK_INTERNAL_H
