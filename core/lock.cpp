// Recursive mutex over caller-provided pthread mutex storage.
#include "quendal/lock.h"

#include <errno.h>

#include "quendal/log.h"

namespace {
const char kTag[] = "lock";

__attribute__((noinline, cold)) int BadArgument(int line, const char* what) {
  qdsyslog(1, kTag, line, "%s illegal argument!", what);
  errno = EBADF;
  return EBADF;
}
}  // namespace

qdlock_t* qdlock_init(qdlock_t* p) {
  if (!p) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(p, &attr);
  pthread_mutexattr_destroy(&attr);
  return p;
}

int qdlock_destroy(qdlock_t* p) {
  if (!p) return BadArgument(__LINE__, "destroy");
  pthread_mutex_destroy(p);
  return 0;
}

int qdlock_trylock(qdlock_t* p) {
  if (!p) return BadArgument(__LINE__, "trylock");
  return pthread_mutex_trylock(p) == 0 ? 0 : 1;
}

// Lock and unlock are the library's hottest path: they end in a tail
// jump straight to the C library (on an initialised recursive mutex the
// pthread functions return 0, which is the result here too). The jump goes
// through these pointers, filled when the library is loaded, rather than
// through a second procedure-linkage stub after the caller's own.
int (*volatile g_mutex_lock)(pthread_mutex_t*) = &pthread_mutex_lock;
int (*volatile g_mutex_unlock)(pthread_mutex_t*) = &pthread_mutex_unlock;

int qdlock_lock(qdlock_t* p) {
  if (__builtin_expect(!p, 0)) return BadArgument(__LINE__, "lock");
  return g_mutex_lock(p);
}

int qdlock_unlock(qdlock_t* p) {
  if (__builtin_expect(!p, 0)) return BadArgument(__LINE__, "unlock");
  return g_mutex_unlock(p);
}
