// Recursive mutex over caller-provided pthread mutex storage.
#include "quendal/lock.h"

#include <errno.h>

#include "quendal/log.h"

namespace {
const char kTag[] = "lock";

int BadArgument(int line, const char* what) {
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

int qdlock_lock(qdlock_t* p) {
  if (__builtin_expect(!p, 0)) return BadArgument(__LINE__, "lock");
  pthread_mutex_lock(p);
  return 0;
}

int qdlock_unlock(qdlock_t* p) {
  if (__builtin_expect(!p, 0)) return BadArgument(__LINE__, "unlock");
  pthread_mutex_unlock(p);
  return 0;
}
