// Library-internal reader/writer lock functions (not exported).
#ifndef QUENDAL_CORE_RWLOCK_INTERNAL_H
#define QUENDAL_CORE_RWLOCK_INTERNAL_H

#include "quendal/rwlock.h"

// Whether the calling thread holds l, for reading or for writing. l must be
// a valid lock.
bool qdrwlock_held(qdrwlock_t l);

#endif  // QUENDAL_CORE_RWLOCK_INTERNAL_H
