// Threads, stop requests, thread names and thread-specific values.
//
// A thread made by qdthread_create carries a stop mark: qdthread_terminate
// sets it, and the thread's entry function is expected to poll
// qdthread_signaled() and return when it becomes true. All functions may be
// called from any thread. Failures are logged at error level with the module
// tag "thread".
#ifndef QUENDAL_THREAD_H
#define QUENDAL_THREAD_H

#include "quendal/export.h"

// Priority of a new thread. Any value other than 0 and 1 is time critical.
// A priority the system refuses (for want of privilege) is logged at warning
// level and the thread runs at normal priority.
typedef enum ethread_priority {
  ethread_priority_belownormal = 0,
  ethread_priority_normal = 1,
  ethread_priority_timecritical = 2
} ethread_priority;

// What a thread runs; its result is ignored.
typedef void* (*qdthread_entry_fn)(void* arg);

// Opaque thread record; null is no thread.
typedef struct qdthread_rec* qdthread_t;

// Keys of the thread-specific table. Callers use keys below
// QDTHREAD_KEY_RESERVED; the table holds up to QDTHREAD_MAX_KEYS of them.
#define QDTHREAD_MAX_KEYS 1024
#define QDTHREAD_KEY_RESERVED 0x80000000u
// Reserved keys (readable with qdthread_getspecific): the thread's name, its
// own thread record, and the task whose run loop runs on it.
#define QDTHREAD_KEY_NAME 0x80000000u
#define QDTHREAD_KEY_RECORD 0x80000001u
#define QDTHREAD_KEY_TASK 0x80000002u

QD_BEGIN_EXTERN_C

// Starts a thread that runs entry(arg) at the given priority, with the
// default stack size. Returns its record, which the caller releases exactly
// once with qdthread_terminate or qdthread_closehandle. Null on failure: a
// null entry logs "thread create illegal argument!" and sets errno 22; no
// memory or no thread logs "out of memory!" (errno untouched).
QD_EXPORT qdthread_t qdthread_create(qdthread_entry_fn entry, void* arg, ethread_priority priority);

// Stops the thread and releases its record. Sets the stop mark; unless
// timeout_ms is 0, waits up to timeout_ms milliseconds (-1 means 10000) for
// the entry function to return; then, if it still runs, ends it by force
// (cancellation, which takes effect at the thread's next wait or sleep) and
// waits a bounded time for that. A thread that still does not end is left
// running and releases its record itself when it ends (logged at error
// level): the caller never hangs. Returns 0; a null t logs "thread terminate
// illegal argument!", sets errno 22 and returns 22. Called by the thread
// itself, it only sets the stop mark, and the thread frees its record when
// its entry function returns.
QD_EXPORT int qdthread_terminate(qdthread_t t, long long timeout_ms);

// Waits without limit until the thread's entry function has returned; 0.
// The record stays valid (release it afterwards). A failed wait logs
// "something wrong with thread you are waiting for!" and returns errno. A
// null t logs "thread waitfor illegal argument!", sets errno 22, returns 22.
QD_EXPORT int qdthread_waitfor(qdthread_t t);

// Releases the record without a stop request. When the thread has ended its
// resources are freed now; a thread that still runs keeps running and frees
// its record itself when it ends. Returns 0; a null t sets errno 22 and
// returns 22.
QD_EXPORT int qdthread_closehandle(qdthread_t t);

// For the calling thread: 1 when it was not started by qdthread_create or
// when its stop mark is set, else 0.
QD_EXPORT unsigned char qdthread_signaled(void);

// The stop mark of t (0 or 1). A null t sets errno 22 and returns 22.
QD_EXPORT unsigned char qdthread_signaled2(qdthread_t t);

// Names the calling thread: stores the pointer (not a copy: keep the text
// alive while the thread runs) and gives the system the first 15 bytes for
// debuggers. Result as qdthread_setspecific.
QD_EXPORT int qdthread_setname(const char* name);

// The calling thread's name, or null when none was set.
QD_EXPORT const char* qdthread_getname(void);

// Stores value for the calling thread under key. Returns 0 on success; 34
// (errno 34, logged "key[%u] exceeds max value[%u]!") for a key of
// QDTHREAD_KEY_RESERVED or more; 12 (errno 12, logged "out of memory!") when
// the key is new and the table already holds QDTHREAD_MAX_KEYS keys.
QD_EXPORT int qdthread_setspecific(unsigned int key, void* value);

// The calling thread's value for key (reserved keys included), or null when
// this thread stored none. Never logs.
QD_EXPORT void* qdthread_getspecific(unsigned int key);

// The kernel's id of the calling thread.
QD_EXPORT unsigned int qdthread_selfid(void);

QD_END_EXTERN_C

#endif  // QUENDAL_THREAD_H
