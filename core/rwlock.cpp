// Reader/writer lock: reader words that count the threads holding a read
// lock and carry the writer bit, a mutex and two condition variables for
// those who must wait, and each thread's own holds in a thread-local table.
//
// A lock starts with one reader word, alone on its cache line. When readers
// keep meeting each other on it (compare-and-swaps that fail because another
// reader got in first), the lock spreads: it gains more words, each on a
// cache line of its own, and every thread reads through the word its own
// ticket picks, so readers on different threads stop sharing a line. A hold
// keeps the word it was taken on until it goes.
//
// The writer bit is set in every word while any writer is announced (waiting
// or inside), and changes only under the mutex. A thread's first read is one
// compare-and-swap on its word while the bit is clear; its last read unlock
// is one more. Recursive reads, and every hold of a thread beyond its first,
// touch only the calling thread's table, so they pass a waiting writer and
// cost no shared write. Writers, and the readers who meet the bit, wait under
// the mutex.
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

// Reader words of a spread lock, and the failed compare-and-swaps among
// readers after which a lock spreads.
const unsigned kWords = 8;
const uint32_t kSpreadAfter = 16;

// One reader word: reading threads | kWriterBit.
struct alignas(64) ReaderWord {
  std::atomic<uint32_t> value{0};
};

// The holds of one thread on one lock, and the reader word its read hold
// was taken on. A read taken while the thread holds the write lock is
// counted here only (the writer excludes everyone).
struct Holds {
  uint32_t reads;
  uint32_t writes;
  uint32_t word;
};

}  // namespace

struct qdrwlock_rec {
  ReaderWord first;  // word 0, the only one until the lock spreads
  // Words 1 .. kWords - 1 once the lock has spread (set once, under the
  // mutex; freed with the lock). Read on every first read: its own line.
  alignas(64) std::atomic<ReaderWord*> more{nullptr};
  alignas(64) std::mutex mutex;        // guards what follows; the writer bit changes under it
  std::condition_variable readers_cv;  // readers waiting for the writer bit to clear
  std::condition_variable writers_cv;  // writers waiting for the writer inside or the readers
  int32_t writers = 0;                 // announced writers, inside one included
  bool writer_inside = false;
  std::atomic<uint32_t> contended{0};  // failed compare-and-swaps among readers
  // Holds of threads whose thread-local table was full, by thread.
  std::map<const void*, Holds> overflow;

  ~qdrwlock_rec() { delete[] more.load(std::memory_order_relaxed); }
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

const unsigned kCached = 8;

struct HoldEntry {
  const qdrwlock_rec* lock;
  Holds holds;
};

// Plain data, zero-initialised: no constructor runs on a thread's first use.
// The most recent entry is the last one, so that the lock a thread took last
// is found without a search.
struct ThreadHolds {
  unsigned used;
  unsigned overflowed;  // entries of this thread in locks' overflow maps
  uint32_t ticket;      // 1 + which reader word of a spread lock; 0: none yet
  HoldEntry entries[kCached];
};

// Initial-exec: one load from the thread pointer, without a call into the
// dynamic linker on every lock and unlock. The table is small enough for the
// static TLS room the C library keeps for libraries loaded later.
__attribute__((tls_model("initial-exec"))) thread_local ThreadHolds t_holds;

std::atomic<uint32_t> g_tickets{0};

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

// The entries below the most recent one, then the overflow map.
__attribute__((noinline)) Holds* FindOlderHolds(ThreadHolds& t, qdrwlock_rec* l) {
  for (unsigned i = t.used - 1; i-- > 0;)
    if (t.entries[i].lock == l) return &t.entries[i].holds;
  return t.overflowed == 0 ? nullptr : FindOverflowHolds(l);
}

// The calling thread's (t's) holds of l, or null when it holds nothing.
inline Holds* FindHolds(ThreadHolds& t, qdrwlock_rec* l) {
  if (t.used != 0) {
    HoldEntry& top = t.entries[t.used - 1];
    if (top.lock == l) return &top.holds;
  } else if (t.overflowed == 0) {
    return nullptr;
  }
  return FindOlderHolds(t, l);
}

__attribute__((noinline)) Holds* AddOverflowHolds(ThreadHolds& t, qdrwlock_rec* l,
                                                  const Holds& holds) {
  for (;;) {
    try {
      std::lock_guard<std::mutex> g(l->mutex);
      Holds* h = &l->overflow.emplace(SelfToken(), holds).first->second;
      ++t.overflowed;
      return h;
    } catch (const std::bad_alloc&) {
      // An unrecorded hold could never be given back: wait for memory as
      // a lock waits for its owner.
      sched_yield();
    }
  }
}

// A new entry for l with these holds (t has none yet); it becomes the most
// recent one.
inline void AddHolds(ThreadHolds& t, qdrwlock_rec* l, const Holds& holds) {
  if (t.used == kCached) {
    AddOverflowHolds(t, l, holds);
    return;
  }
  HoldEntry& e = t.entries[t.used++];
  e.lock = l;
  e.holds = holds;
}

__attribute__((noinline)) void RemoveOverflowHolds(ThreadHolds& t, qdrwlock_rec* l) {
  std::lock_guard<std::mutex> g(l->mutex);
  l->overflow.erase(SelfToken());
  --t.overflowed;
}

__attribute__((noinline)) void RemoveOlderHolds(ThreadHolds& t, qdrwlock_rec* l, Holds* h) {
  for (unsigned i = 0; i < t.used; ++i) {
    if (&t.entries[i].holds == h) {
      t.entries[i] = t.entries[--t.used];
      return;
    }
  }
  RemoveOverflowHolds(t, l);
}

// Forgets t's entry h of l. Call it before the last hold goes: afterwards
// another thread may destroy the lock.
inline void RemoveHolds(ThreadHolds& t, qdrwlock_rec* l, Holds* h) {
  if (t.used != 0 && &t.entries[t.used - 1].holds == h) {
    --t.used;
    return;
  }
  RemoveOlderHolds(t, l, h);
}

// ---- the reader words ----

inline ReaderWord& WordAt(qdrwlock_rec* l, uint32_t i, ReaderWord* more) {
  return i == 0 ? l->first : more[i - 1];
}

// Words in use; the caller holds the mutex (the count changes under it).
unsigned WordCount(const qdrwlock_rec* l) {
  return l->more.load(std::memory_order_relaxed) == nullptr ? 1 : kWords;
}

// The word the calling thread reads through on l: word 0 until l spreads.
inline uint32_t WordFor(ThreadHolds& t, ReaderWord* more) {
  if (more == nullptr) return 0;
  if (t.ticket == 0) t.ticket = 1 + g_tickets.fetch_add(1, std::memory_order_relaxed) % kWords;
  return t.ticket - 1;
}

// Gives l its further reader words (they start with the writer bit when a
// writer is announced). Allocation failure leaves it with one word.
__attribute__((noinline)) void Spread(qdrwlock_rec* l) {
  std::lock_guard<std::mutex> g(l->mutex);
  if (l->more.load(std::memory_order_relaxed) != nullptr) return;
  ReaderWord* more = new (std::nothrow) ReaderWord[kWords - 1];
  if (more == nullptr) return;
  if (l->writers > 0) {
    for (unsigned i = 0; i + 1 < kWords; ++i)
      more[i].value.store(kWriterBit, std::memory_order_relaxed);
  }
  l->more.store(more, std::memory_order_release);
}

// A compare-and-swap on word w lost to another reader. Past kSpreadAfter
// such races on word 0 the lock spreads. The caller holds a read hold or
// none, but not the mutex.
__attribute__((noinline)) void NoteRace(qdrwlock_rec* l, ReaderWord& w) {
  if (&w != &l->first || l->more.load(std::memory_order_relaxed) != nullptr) return;
  if (l->contended.fetch_add(1, std::memory_order_relaxed) + 1 == kSpreadAfter) Spread(l);
}

// One read on word w while the writer bit is clear. Races count towards
// spreading the lock unless the caller holds the mutex (may_spread false).
inline bool TryAcquireShared(qdrwlock_rec* l, ReaderWord& w, bool may_spread) {
  uint32_t s = w.value.load(std::memory_order_relaxed);
  while (!(s & kWriterBit)) {
    if (w.value.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
      return true;
    if (may_spread && !(s & kWriterBit)) NoteRace(l, w);
  }
  return false;
}

__attribute__((noinline)) void AcquireSharedSlow(qdrwlock_rec* l, ReaderWord& w) {
  std::unique_lock<std::mutex> g(l->mutex);
  // The bit changes only under the mutex, so a clear seen here cannot be
  // missed by the wait.
  l->readers_cv.wait(g, [l, &w] { return TryAcquireShared(l, w, false); });
}

// Whether no word counts a reader; the caller holds the mutex.
bool NoReaders(qdrwlock_rec* l) {
  ReaderWord* more = l->more.load(std::memory_order_relaxed);
  for (unsigned i = 0, n = WordCount(l); i < n; ++i)
    if (WordAt(l, i, more).value.load(std::memory_order_acquire) & kReaderMask) return false;
  return true;
}

__attribute__((noinline)) void ReleaseSharedSlow(qdrwlock_rec* l, ReaderWord& w) {
  // A writer waits for the readers: leave under the mutex, so that it sees
  // the last reader gone only once this thread has stopped touching the
  // lock (the writer may destroy it next).
  std::lock_guard<std::mutex> g(l->mutex);
  w.value.fetch_sub(1, std::memory_order_release);
  if (NoReaders(l)) l->writers_cv.notify_all();
}

// Races are noted before the hold goes: afterwards the lock may be gone.
inline void ReleaseShared(qdrwlock_rec* l, ReaderWord& w) {
  uint32_t s = w.value.load(std::memory_order_relaxed);
  while (!(s & kWriterBit)) {
    if (w.value.compare_exchange_weak(s, s - 1, std::memory_order_release,
                                      std::memory_order_relaxed))
      return;
    if (!(s & kWriterBit)) NoteRace(l, w);
  }
  ReleaseSharedSlow(l, w);
}

// Announces a writer; the caller holds the mutex. The first one sets the
// bit in every word.
void Announce(qdrwlock_rec* l) {
  if (l->writers++ != 0) return;
  ReaderWord* more = l->more.load(std::memory_order_relaxed);
  for (unsigned i = 0, n = WordCount(l); i < n; ++i)
    WordAt(l, i, more).value.fetch_or(kWriterBit, std::memory_order_relaxed);
}

// Waits until this announced writer is the only one inside and the readers
// are gone; the caller holds the mutex in g.
void EnterAsWriter(qdrwlock_rec* l, std::unique_lock<std::mutex>& g) {
  l->writers_cv.wait(g, [l] { return !l->writer_inside; });
  l->writer_inside = true;
  l->writers_cv.wait(g, [l] { return NoReaders(l); });
}

void ReleaseExclusive(qdrwlock_rec* l) {
  std::lock_guard<std::mutex> g(l->mutex);
  l->writer_inside = false;
  if (--l->writers == 0) {
    // No writer left: the readers may come in.
    ReaderWord* more = l->more.load(std::memory_order_relaxed);
    for (unsigned i = 0, n = WordCount(l); i < n; ++i)
      WordAt(l, i, more).value.fetch_and(kReaderMask, std::memory_order_release);
    l->readers_cv.notify_all();
  } else {
    // Writers go first: the bit stays and the next writer comes in.
    l->writers_cv.notify_all();
  }
}

// A first read of the calling thread (t) on l: the word is picked, taken
// (waiting for writers unless try_only), and the hold recorded.
inline bool AcquireFirstRead(ThreadHolds& t, qdrwlock_rec* l, bool try_only) {
  ReaderWord* more = l->more.load(std::memory_order_acquire);
  uint32_t word = WordFor(t, more);
  ReaderWord& w = WordAt(l, word, more);
  if (!TryAcquireShared(l, w, true)) {
    if (try_only) return false;
    AcquireSharedSlow(l, w);
  }
  AddHolds(t, l, Holds{1, 0, word});
  return true;
}

}  // namespace

bool qdrwlock_held(qdrwlock_t l) {
  return FindHolds(t_holds, l) != nullptr;
}

unsigned qdrwlock_reader_words(qdrwlock_t l) {
  std::lock_guard<std::mutex> g(l->mutex);
  return WordCount(l);
}

void qdrwlock_spread(qdrwlock_t l) {
  Spread(l);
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
  // already (qdrwlock_rdlock lets that one pass). Word 0 always carries the
  // bit.
  if (l->first.value.load(std::memory_order_relaxed) & kWriterBit) return Refuse(EBUSY);
  if (h) {
    ++h->reads;
    return 0;
  }
  return AcquireFirstRead(t, l, true) ? 0 : Refuse(EBUSY);
}

namespace {

// qdrwlock_rdlock past its fast path: a hold older than the thread's most
// recent one, a spread lock, readers racing, a writer, a full table.
__attribute__((noinline)) int ReadLockSlow(ThreadHolds& t, qdrwlock_rec* l) {
  Holds* h = FindHolds(t, l);
  if (h) {
    // A recursive read, or a read by the writer: the thread is inside.
    ++h->reads;
    return 0;
  }
  AcquireFirstRead(t, l, false);
  return 0;
}

}  // namespace

int qdrwlock_rdlock_nonnull(qdrwlock_t l) {
  ThreadHolds& t = t_holds;
  if (t.used != 0) {
    HoldEntry& top = t.entries[t.used - 1];
    if (top.lock == l) {
      ++top.holds.reads;
      return 0;
    }
  } else if (t.overflowed == 0 && l->more.load(std::memory_order_relaxed) == nullptr) {
    // The thread holds no lock and l has one word: a first read, one
    // compare-and-swap.
    uint32_t s = l->first.value.load(std::memory_order_relaxed);
    if (!(s & kWriterBit)) {
      if (l->first.value.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
        HoldEntry& e = t.entries[t.used++];
        e.lock = l;
        e.holds = Holds{1, 0, 0};
        return 0;
      }
      if (!(s & kWriterBit)) NoteRace(l, l->first);
    }
  }
  return ReadLockSlow(t, l);
}

int qdrwlock_rdlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "rdlock");
  return qdrwlock_rdlock_nonnull(l);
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
  {
    std::unique_lock<std::mutex> g(l->mutex);
    if (try_only && l->writers != 0) return Refuse(EBUSY);
    Announce(l);
    EnterAsWriter(l, g);
  }
  AddHolds(t, l, Holds{0, 1, 0});
  return 0;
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

namespace {

// qdrwlock_unlock past its fast path.
__attribute__((noinline)) int UnlockSlow(ThreadHolds& t, qdrwlock_rec* l) {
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
    uint32_t word = h->word;
    RemoveHolds(t, l, h);
    ReleaseShared(l, WordAt(l, word, l->more.load(std::memory_order_acquire)));
  }
  return 0;
}

}  // namespace

int qdrwlock_unlock_nonnull(qdrwlock_t l) {
  ThreadHolds& t = t_holds;
  if (t.used != 0) {
    HoldEntry& top = t.entries[t.used - 1];
    if (top.lock == l && top.holds.writes == 0) {
      if (top.holds.reads > 1) {
        --top.holds.reads;
        return 0;
      }
      // The thread's last read, with no writer announced: one compare-and-
      // swap. The entry is the thread's own and goes right after it (nobody
      // else looks at it). A word other than 0 means this thread saw the
      // lock spread, so it sees the further words too.
      uint32_t word = top.holds.word;
      ReaderWord& w =
          WordAt(l, word, word == 0 ? nullptr : l->more.load(std::memory_order_relaxed));
      uint32_t s = w.value.load(std::memory_order_relaxed);
      if (!(s & kWriterBit)) {
        if (w.value.compare_exchange_strong(s, s - 1, std::memory_order_release,
                                            std::memory_order_relaxed)) {
          --t.used;
          return 0;
        }
        if (!(s & kWriterBit)) NoteRace(l, w);  // still held here
      }
    }
  }
  return UnlockSlow(t, l);
}

int qdrwlock_unlock(qdrwlock_t l) {
  if (!l) return BadArgument(__LINE__, "unlock");
  return qdrwlock_unlock_nonnull(l);
}
