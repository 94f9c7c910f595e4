// Reader/writer lock made of two recursive mutexes, an auto-reset event and
// a table of the read holds of each thread.
//
// The gate is held by a writer for the whole write; readers pass through it
// (a reader that enters while a writer is announced keeps it until it leaves,
// so the writer is next). The table lock guards every counter and is always
// taken after the gate, or alone.
#include "quendal/rwlock.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <new>
#include <utility>
#include <vector>

#include "quendal/event.h"
#include "quendal/lock.h"
#include "quendal/log.h"
#include "quendal/thread.h"

namespace {

// The read holds of each thread: a few entries, looked up linearly. Entries
// are removed at count 0 without giving memory back, so that a steady load
// of readers allocates nothing.
class ReadHolds {
 public:
  using Entry = std::pair<uint32_t, uint32_t>;  // thread id, hold count

  Entry* Find(uint32_t id) {
    for (Entry& e : m_entries)
      if (e.first == id) return &e;
    return nullptr;
  }
  // Adds one hold of id (a new entry with count 1 when absent).
  void Increment(uint32_t id) {
    if (Entry* e = Find(id))
      ++e->second;
    else
      m_entries.emplace_back(id, 1u);
  }
  // Drops one hold of the entry; removes it at 0.
  void Decrement(Entry* e) {
    if (--e->second == 0) {
      *e = m_entries.back();
      m_entries.pop_back();
    }
  }

 private:
  std::vector<Entry> m_entries;
};

}  // namespace

struct qdrwlock_rec {
  qdlock_t gate;
  qdlock_t table_lock;
  qdevent_t drain;      // signaled when the last read goes while a writer waits
  uint32_t writer = 0;  // the thread that holds the write lock; read and written under the gate
  uint32_t write_holds = 0;  // how often writer holds it (recursive writes); under the gate
  uint32_t gate_reader = 0;  // a reader that kept the gate; under the gate
  uint32_t gate_holds = 0;   // how often gate_reader kept it; under the gate
  ReadHolds holds;           // thread id -> read holds; under the table lock
  int32_t writers = 0;       // writers announced, waiting or inside; under the table lock
  int32_t readers = 0;       // all read holds; under the table lock
};

namespace {
const char kTag[] = "lock";

int BadArgument(int line, const char* what) {
  qdsyslog(1, kTag, line, "%s illegal argument!", what);
  errno = EBADF;
  return EBADF;
}

// The two mutexes are recursive qdlock mutexes that are never null; the hot
// paths take them through the platform calls directly.
inline bool TryGate(qdrwlock_t l) {
  return pthread_mutex_trylock(&l->gate) == 0;
}
inline void LockGate(qdrwlock_t l) {
  pthread_mutex_lock(&l->gate);
}
inline void UnlockGate(qdrwlock_t l) {
  pthread_mutex_unlock(&l->gate);
}

class TableGuard {
 public:
  explicit TableGuard(qdrwlock_t l) : m_l(l) { pthread_mutex_lock(&m_l->table_lock); }
  ~TableGuard() { pthread_mutex_unlock(&m_l->table_lock); }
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
    l->holds.Increment(self);
    writers = l->writers;
    ++l->readers;
  }
  if (writers == 0 && l->gate_reader != self) {
    UnlockGate(l);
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
      ++l->write_holds;
      return 0;
    }
    int rc = qdevent_wait(l->drain);
    if (rc != 0) {
      qdsyslog(1, kTag, __LINE__, "something wrong with lock!");
      if (l->write_holds == 0) l->writer = 0;
      UnlockGate(l);
      TableGuard g(l);
      --l->writers;
      return rc;
    }
  }
}

// Drops one read hold of self; the caller holds the table lock.
void DropRead(qdrwlock_t l, uint32_t self) {
  ReadHolds::Entry* e = l->holds.Find(self);
  if (!e) return;
  l->holds.Decrement(e);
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
  if (!TryGate(l)) {
    errno = EBUSY;
    return EBUSY;
  }
  RegisterRead(l, qdthread_selfid());
  return 0;
}

int qdrwlock_rdlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "rdlock");
  uint32_t self = qdthread_selfid();
  if (TryGate(l)) {
    RegisterRead(l, self);
    return 0;
  }
  {
    TableGuard g(l);
    if (ReadHolds::Entry* e = l->holds.Find(self)) {
      // A recursive read passes even while a writer waits.
      ++e->second;
      ++l->readers;
      return 0;
    }
    if (l->writers == 0) {
      // The gate is only passing another reader's registration.
      l->holds.Increment(self);
      ++l->readers;
      return 0;
    }
  }
  LockGate(l);
  RegisterRead(l, self);
  return 0;
}

int qdrwlock_tryrwlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "tryrwlock");
  {
    TableGuard g(l);
    ++l->writers;
  }
  if (!TryGate(l)) {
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
  LockGate(l);
  return WaitForReaders(l, qdthread_selfid());
}

int qdrwlock_unlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "unlock");
  uint32_t self = qdthread_selfid();
  if (!TryGate(l)) {
    // A writer or a gate-holding reader is inside: this is a plain read hold.
    TableGuard g(l);
    DropRead(l, self);
    return 0;
  }
  if (l->writer == self) {
    // The owner is cleared with its last write hold, not when the count of
    // announced writers drops: another writer may already wait for the gate.
    if (--l->write_holds == 0) l->writer = 0;
    {
      TableGuard g(l);
      --l->writers;
    }
    UnlockGate(l);  // the try
    UnlockGate(l);  // the write hold
    return 0;
  }
  if (l->gate_reader != self) {
    {
      TableGuard g(l);
      DropRead(l, self);
    }
    UnlockGate(l);  // the try
    return 0;
  }
  // The gate-holding reader gives back one read hold and one kept gate hold.
  if (--l->gate_holds == 0) l->gate_reader = 0;
  {
    TableGuard g(l);
    DropRead(l, self);
  }
  UnlockGate(l);  // the try
  UnlockGate(l);  // the kept gate
  return 0;
}
