// Reader/writer lock: one atomic word for the readers and the writer bit,
// a mutex and two condition variables for those who must wait, and each
// thread's own holds in a thread-local table.
//
// The word counts the threads that hold a read lock and carries the writer
// bit, set while any writer is announced (waiting or inside). A thread's
// first read is one compare-and-swap on the word while the bit is clear;
// its last read unlock is one more. Recursive reads, and every hold of a
// thread beyond its first, touch only the calling thread's table, so they
// pass a waiting writer and cost no shared write. Writers and the readers
// who meet the bit wait under the mutex; the bit only changes under it.
#include "quendal/rwlock.h"

#include <errno.h>
#include <sched.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "core/rwlock_internal.h"
#include "quendal/log.h"

namespace {

const uint32_t kWriterBit = 1u << 31;
const uint32_t kReaderMask = kWriterBit - 1;

// The holds of one thread on one lock. A read taken while the thread holds
// the write lock is counted here only (the writer excludes everyone).
struct Holds {
  uint32_t reads;
  uint32_t writes;
};

}  // namespace

struct qdrwlock_rec {
  std::atomic<uint32_t> state{0};      // reading threads | kWriterBit
  std::mutex mutex;                    // guards what follows; the writer bit changes under it
  std::condition_variable readers_cv;  // readers waiting for the writer bit to clear
  std::condition_variable writers_cv;  // writers waiting for the writer inside or the readers
  int32_t writers = 0;                 // announced writers, inside one included
  bool writer_inside = false;
  // Holds of threads whose thread-local table was full, by thread.
  std::map<const void*, Holds> overflow;
};

namespace {

const char kTag[] = "lock";

int BadArgument(int line, const char* what) {
  qdsyslog(1, kTag, line, "%s illegal argument!", what);
  errno = EBADF;
  return EBADF;
}

int Refuse(int code) {
  errno = code;
  return code;
}

// ---- the calling thread's holds ----

const unsigned kCached = 16;

struct HoldEntry {
  const qdrwlock_rec* lock;
  Holds holds;
};

// Plain data, zero-initialised: no constructor runs on a thread's first use.
struct ThreadHolds {
  HoldEntry entries[kCached];
  unsigned used;
  unsigned overflowed;  // entries of this thread in locks' overflow maps
};

thread_local ThreadHolds t_holds;

const void* SelfToken() {
  return &t_holds;
}

__attribute__((noinline)) Holds* FindOverflowHolds(qdrwlock_rec* l) {
  std::lock_guard<std::mutex> g(l->mutex);
  auto it = l->overflow.find(SelfToken());
  // Only this thread touches its own node's value; other threads only add
  // and remove other nodes, which leaves this one in place.
  return it == l->overflow.end() ? nullptr : &it->second;
}

// The calling thread's (t's) holds of l, or null when it holds nothing.
inline Holds* FindHolds(ThreadHolds& t, qdrwlock_rec* l) {
  for (unsigned i = 0; i < t.used; ++i)
    if (t.entries[i].lock == l) return &t.entries[i].holds;
  return t.overflowed == 0 ? nullptr : FindOverflowHolds(l);
}

__attribute__((noinline)) Holds* AddOverflowHolds(ThreadHolds& t, qdrwlock_rec* l) {
  for (;;) {
    try {
      std::lock_guard<std::mutex> g(l->mutex);
      Holds* h = &l->overflow.emplace(SelfToken(), Holds{0, 0}).first->second;
      ++t.overflowed;
      return h;
    } catch (const std::bad_alloc&) {
      // An unrecorded hold could never be given back: wait for memory as
      // a lock waits for its owner.
      sched_yield();
    }
  }
}

// A new entry without holds for l (t has none yet).
inline Holds* AddHolds(ThreadHolds& t, qdrwlock_rec* l) {
  if (t.used == kCached) return AddOverflowHolds(t, l);
  HoldEntry& e = t.entries[t.used++];
  e.lock = l;
  e.holds = Holds{0, 0};
  return &e.holds;
}

__attribute__((noinline)) void RemoveOverflowHolds(ThreadHolds& t, qdrwlock_rec* l) {
  std::lock_guard<std::mutex> g(l->mutex);
  l->overflow.erase(SelfToken());
  --t.overflowed;
}

// Forgets t's entry h of l. Call it before the last hold goes: afterwards
// another thread may destroy the lock.
inline void RemoveHolds(ThreadHolds& t, qdrwlock_rec* l, Holds* h) {
  for (unsigned i = 0; i < t.used; ++i) {
    if (&t.entries[i].holds == h) {
      t.entries[i] = t.entries[--t.used];
      return;
    }
  }
  RemoveOverflowHolds(t, l);
}

// ---- the shared word ----

bool TryAcquireShared(qdrwlock_rec* l) {
  uint32_t s = l->state.load(std::memory_order_relaxed);
  while (!(s & kWriterBit)) {
    if (l->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return true;
  }
  return false;
}

void AcquireShared(qdrwlock_rec* l) {
  if (TryAcquireShared(l)) return;
  std::unique_lock<std::mutex> g(l->mutex);
  // The bit changes only under the mutex, so a clear seen here cannot be
  // missed by the wait.
  l->readers_cv.wait(g, [l] { return TryAcquireShared(l); });
}

void ReleaseShared(qdrwlock_rec* l) {
  uint32_t s = l->state.load(std::memory_order_relaxed);
  while (!(s & kWriterBit)) {
    if (l->state.compare_exchange_weak(s, s - 1, std::memory_order_release,
                                       std::memory_order_relaxed))
      return;
  }
  // A writer waits for the readers: leave under the mutex, so that it sees
  // the last reader gone only once this thread has stopped touching the
  // lock (the writer may destroy it next).
  std::lock_guard<std::mutex> g(l->mutex);
  uint32_t before = l->state.fetch_sub(1, std::memory_order_release);
  if ((before & kReaderMask) == 1) l->writers_cv.notify_all();
}

// Announces a writer; the caller holds the mutex.
void Announce(qdrwlock_rec* l) {
  ++l->writers;
  l->state.fetch_or(kWriterBit, std::memory_order_relaxed);
}

// Waits until this announced writer is the only one inside and the readers
// are gone; the caller holds the mutex in g.
void EnterAsWriter(qdrwlock_rec* l, std::unique_lock<std::mutex>& g) {
  l->writers_cv.wait(g, [l] { return !l->writer_inside; });
  l->writer_inside = true;
  l->writers_cv.wait(g,
                     [l] { return (l->state.load(std::memory_order_acquire) & kReaderMask) == 0; });
}

void ReleaseExclusive(qdrwlock_rec* l) {
  std::lock_guard<std::mutex> g(l->mutex);
  l->writer_inside = false;
  if (--l->writers == 0) {
    // No writer left: the readers may come in.
    l->state.fetch_and(kReaderMask, std::memory_order_release);
    l->readers_cv.notify_all();
  } else {
    // Writers go first: the bit stays and the next writer comes in.
    l->writers_cv.notify_all();
  }
}

}  // namespace

bool qdrwlock_held(qdrwlock_t l) {
  return FindHolds(t_holds, l) != nullptr;
}

qdrwlock_t qdrwlock_alloc(void) {
  qdrwlock_rec* l = new (std::nothrow) qdrwlock_rec;
  if (!l) qdsyslog(1, kTag, __LINE__, "out of memory!");
  return l;
}

int qdrwlock_destroy(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "destroy");
  delete l;
  return 0;
}

int qdrwlock_tryrdlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "tryrdlock");
  ThreadHolds& t = t_holds;
  Holds* h = FindHolds(t, l);
  if (h && h->writes > 0) {
    ++h->reads;
    return 0;
  }
  // Refused whenever a writer is announced, also to a thread that reads
  // already (qdrwlock_rdlock lets that one pass).
  if (l->state.load(std::memory_order_relaxed) & kWriterBit) return Refuse(EBUSY);
  if (h) {
    ++h->reads;
    return 0;
  }
  h = AddHolds(t, l);
  if (!TryAcquireShared(l)) {
    RemoveHolds(t, l, h);
    return Refuse(EBUSY);
  }
  h->reads = 1;
  return 0;
}

int qdrwlock_rdlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "rdlock");
  ThreadHolds& t = t_holds;
  Holds* h = FindHolds(t, l);
  if (h) {
    // A recursive read, or a read by the writer: the thread is inside.
    ++h->reads;
    return 0;
  }
  h = AddHolds(t, l);
  AcquireShared(l);
  h->reads = 1;
  return 0;
}

namespace {

// Both write acquisitions: a nested hold of the writer, 35 for a reader, or
// the lock taken (try: only when no other writer is announced, else 16).
int AcquireWrite(qdrwlock_t l, bool try_only) {
  ThreadHolds& t = t_holds;
  Holds* h = FindHolds(t, l);
  if (h && h->writes > 0) {
    ++h->writes;
    return 0;
  }
  if (h) return Refuse(EDEADLK);  // it would wait for its own read hold
  h = AddHolds(t, l);
  {
    std::unique_lock<std::mutex> g(l->mutex);
    if (!try_only || l->writers == 0) {
      Announce(l);
      EnterAsWriter(l, g);
      h->writes = 1;
      return 0;
    }
  }
  RemoveHolds(t, l, h);
  return Refuse(EBUSY);
}

}  // namespace

int qdrwlock_tryrwlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "tryrwlock");
  return AcquireWrite(l, true);
}

int qdrwlock_wrlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "wrlock");
  return AcquireWrite(l, false);
}

int qdrwlock_unlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "unlock");
  ThreadHolds& t = t_holds;
  Holds* h = FindHolds(t, l);
  if (!h) return 0;  // the calling thread holds nothing
  if (h->writes > 0) {
    // Reads taken under the write lock go first, then the write holds.
    if (h->reads > 0) {
      --h->reads;
    } else if (--h->writes == 0) {
      RemoveHolds(t, l, h);
      ReleaseExclusive(l);
    }
    return 0;
  }
  if (--h->reads == 0) {
    RemoveHolds(t, l, h);
    ReleaseShared(l);
  }
  return 0;
}
