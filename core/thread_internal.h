// Library-internal thread functions (not exported).
#ifndef QUENDAL_CORE_THREAD_INTERNAL_H
#define QUENDAL_CORE_THREAD_INTERNAL_H

#include "quendal/thread.h"

// Stores value for the calling thread under any key, the reserved ones
// included (QDTHREAD_KEY_TASK is set this way by the task run loop). Result
// as qdthread_setspecific, without the reserved-key check.
int qdthread_setspecific_any(unsigned int key, void* value);

// Sets the record's auto close: the thread releases its own record when its
// entry function returns, and no one else may release it afterwards. Call it
// on the thread itself (a task destroyed on its own thread). Returns 0, or 22
// for a null t.
int qdthread_setautoclose(qdthread_t t);

#endif  // QUENDAL_CORE_THREAD_INTERNAL_H
