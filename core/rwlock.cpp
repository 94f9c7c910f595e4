// Reader/writer lock made of two recursive mutexes, an auto-reset event and
// a table of the read holds of each thread.
//
// The gate is held by a writer for the whole write; readers pass through it
// (a reader that enters while a writer is announced keeps it until it leaves,
// so the writer is next). The table lock guards every counter and is always
// taken after the gate, or alone.
#include "quendal/rwlock.h"

#include <errno.h>
#include <stdint.h>

#include <map>
#include <new>

#include "quendal/event.h"
#include "quendal/lock.h"
#include "quendal/log.h"
#include "quendal/thread.h"

struct qdrwlock_rec {
  qdlock_t gate;
  qdlock_t table_lock;
  qdevent_t drain;           // signaled when the last read goes while a writer waits
  uint32_t writer = 0;       // the thread that holds the write lock; read and written under the gate
  uint32_t gate_reader = 0;  // a reader that kept the gate; under the gate
  uint32_t gate_holds = 0;   // how often gate_reader kept it; under the gate
  std::map<uint32_t, uint32_t> holds;  // thread id -> read holds; under the table lock
  int32_t writers = 0;  // writers announced, waiting or inside; under the table lock
  int32_t readers = 0;  // all read holds; under the table lock
};

namespace {
const char kTag[] = "lock";

int BadArgument(int line, const char* what) {
  qdsyslog(1, kTag, line, "%s illegal argument!", what);
  errno = EBADF;
  return EBADF;
}

class TableGuard {
 public:
  explicit TableGuard(qdrwlock_t l) : m_l(l) { qdlock_lock(&m_l->table_lock); }
  ~TableGuard() { qdlock_unlock(&m_l->table_lock); }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  qdrwlock_t m_l;
};

// Ends every successful read acquisition; the caller holds the gate.
void RegisterRead(qdrwlock_t l, uint32_t self) {
  int32_t writers;
  {
    TableGuard g(l);
    ++l->holds[self];
    writers = l->writers;
    ++l->readers;
  }
  if (writers == 0 && l->gate_reader != self) {
    qdlock_unlock(&l->gate);
  } else {
    // Keep the gate: the announced writer comes next. Each kept hold is
    // given back by one unlock of this reader.
    l->gate_reader = self;
    ++l->gate_holds;
  }
}

// Ends every write acquisition; the caller holds the gate. Waits until no
// read hold is left. The count is checked again after every wake, so a
// signal left over from an earlier drain cannot let the writer in early.
int WaitForReaders(qdrwlock_t l, uint32_t self) {
  l->writer = self;
  for (;;) {
    int32_t readers;
    {
      TableGuard g(l);
      readers = l->readers;
    }
    if (readers == 0) {
      qdevent_reset(l->drain);
      return 0;
    }
    int rc = qdevent_wait(l->drain);
    if (rc != 0) {
      qdsyslog(1, kTag, __LINE__, "something wrong with lock!");
      l->writer = 0;
      qdlock_unlock(&l->gate);
      TableGuard g(l);
      --l->writers;
      return rc;
    }
  }
}

// Drops one read hold of self; the caller holds the table lock.
void DropRead(qdrwlock_t l, uint32_t self) {
  auto it = l->holds.find(self);
  if (it == l->holds.end()) return;
  if (--it->second == 0) l->holds.erase(it);
  int32_t before = l->readers--;
  if (l->writers != 0 && before == 1) qdevent_signal(l->drain);
}
}  // namespace

qdrwlock_t qdrwlock_alloc(void) {
  qdrwlock_rec* l = new (std::nothrow) qdrwlock_rec;
  if (!l) {
    qdsyslog(1, kTag, __LINE__, "out of memory!");
    return nullptr;
  }
  l->drain = qdevent_create(0, 0);
  if (!l->drain) {
    qdsyslog(1, kTag, __LINE__, "failed to create event for new thread!");
    delete l;
    return nullptr;
  }
  qdlock_init(&l->gate);
  qdlock_init(&l->table_lock);
  return l;
}

int qdrwlock_destroy(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "destroy");
  qdevent_destory(l->drain);
  qdlock_destroy(&l->table_lock);
  qdlock_destroy(&l->gate);
  delete l;
  return 0;
}

int qdrwlock_tryrdlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "tryrdlock");
  if (qdlock_trylock(&l->gate) != 0) {
    errno = EBUSY;
    return EBUSY;
  }
  RegisterRead(l, qdthread_selfid());
  return 0;
}

int qdrwlock_rdlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "rdlock");
  uint32_t self = qdthread_selfid();
  if (qdlock_trylock(&l->gate) == 0) {
    RegisterRead(l, self);
    return 0;
  }
  {
    TableGuard g(l);
    auto it = l->holds.find(self);
    if (it != l->holds.end()) {
      // A recursive read passes even while a writer waits.
      ++it->second;
      ++l->readers;
      return 0;
    }
    if (l->writers == 0) {
      // The gate is only passing another reader's registration.
      l->holds[self] = 1;
      ++l->readers;
      return 0;
    }
  }
  qdlock_lock(&l->gate);
  RegisterRead(l, self);
  return 0;
}

int qdrwlock_tryrwlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "tryrwlock");
  {
    TableGuard g(l);
    ++l->writers;
  }
  if (qdlock_trylock(&l->gate) != 0) {
    {
      TableGuard g(l);
      --l->writers;
    }
    errno = EBUSY;
    return EBUSY;
  }
  return WaitForReaders(l, qdthread_selfid());
}

int qdrwlock_wrlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "wrlock");
  {
    TableGuard g(l);
    ++l->writers;
  }
  qdlock_lock(&l->gate);
  return WaitForReaders(l, qdthread_selfid());
}

int qdrwlock_unlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "unlock");
  uint32_t self = qdthread_selfid();
  if (qdlock_trylock(&l->gate) != 0) {
    // A writer or a gate-holding reader is inside: this is a plain read hold.
    TableGuard g(l);
    DropRead(l, self);
    return 0;
  }
  if (l->writer == self) {
    {
      TableGuard g(l);
      if (l->writers-- == 1) l->writer = 0;
    }
    qdlock_unlock(&l->gate);  // the try
    qdlock_unlock(&l->gate);  // the write hold
    return 0;
  }
  if (l->gate_reader != self) {
    {
      TableGuard g(l);
      DropRead(l, self);
    }
    qdlock_unlock(&l->gate);  // the try
    return 0;
  }
  // The gate-holding reader gives back one read hold and one kept gate hold.
  if (--l->gate_holds == 0) l->gate_reader = 0;
  {
    TableGuard g(l);
    DropRead(l, self);
  }
  qdlock_unlock(&l->gate);  // the try
  qdlock_unlock(&l->gate);  // the kept gate
  return 0;
}
