// Thread-specific values: a process-wide table of keys, each mapped to one
// slot of a per-thread slot array.
//
// Caller keys (below QDTHREAD_KEY_RESERVED) get a slot the first time any
// thread sets a value for them; the sorted table has room for
// QDTHREAD_MAX_KEYS of them and never gives a slot back. The three reserved
// keys have fixed slots of their own after those, so a caller that fills the
// table cannot keep threads from being named or tasks from starting, and the
// log line reads the thread name without taking the table lock.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <algorithm>

#include "core/thread_internal.h"
#include "quendal/lock.h"
#include "quendal/log.h"
#include "quendal/thread.h"

namespace {
const char kTag[] = "thread";
const uint32_t kReservedCount = 3;
const uint32_t kSlotCount = QDTHREAD_MAX_KEYS + kReservedCount;

struct KeyEntry {
  uint32_t key;
  uint32_t slot;
};

// The table lives from library load to unload. Its lock is initialised
// statically, so static initialisers elsewhere in the library may already
// use it; unloading empties the table and destroys the lock.
struct KeyTable {
  qdlock_t lock;
  KeyEntry entries[QDTHREAD_MAX_KEYS];
  uint32_t count;
};

KeyTable g_table = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {}, 0};

struct KeyTableUnload {
  ~KeyTableUnload() {
    qdlock_lock(&g_table.lock);
    g_table.count = 0;
    qdlock_unlock(&g_table.lock);
    qdlock_destroy(&g_table.lock);
  }
} g_unload;

thread_local void* t_slots[kSlotCount];

bool IsReserved(uint32_t key) {
  return key >= QDTHREAD_KEY_RESERVED && key < QDTHREAD_KEY_RESERVED + kReservedCount;
}

KeyEntry* Find(uint32_t key) {
  KeyEntry* end = g_table.entries + g_table.count;
  KeyEntry* it = std::lower_bound(g_table.entries, end, key,
                                  [](const KeyEntry& e, uint32_t k) { return e.key < k; });
  return (it != end && it->key == key) ? it : nullptr;
}
}  // namespace

int qdthread_setspecific_any(unsigned int key, void* value) {
  if (IsReserved(key)) {
    t_slots[QDTHREAD_MAX_KEYS + (key - QDTHREAD_KEY_RESERVED)] = value;
    return 0;
  }
  uint32_t slot;
  qdlock_lock(&g_table.lock);
  KeyEntry* found = Find(key);
  if (found) {
    slot = found->slot;
  } else {
    if (g_table.count >= QDTHREAD_MAX_KEYS) {
      qdlock_unlock(&g_table.lock);
      qdsyslog(1, kTag, __LINE__, "out of memory!");
      errno = ENOMEM;
      return ENOMEM;
    }
    KeyEntry* end = g_table.entries + g_table.count;
    KeyEntry* at = std::lower_bound(g_table.entries, end, key,
                                    [](const KeyEntry& e, uint32_t k) { return e.key < k; });
    std::move_backward(at, end, end + 1);
    // Slots are handed out in order and never given back, so the next free
    // slot is the number of keys.
    slot = g_table.count;
    *at = KeyEntry{key, slot};
    ++g_table.count;
  }
  qdlock_unlock(&g_table.lock);
  t_slots[slot] = value;
  return 0;
}

int qdthread_setspecific(unsigned int key, void* value) {
  if (key >= QDTHREAD_KEY_RESERVED) {
    qdsyslog(1, kTag, __LINE__, "key[%u] exceeds max value[%u]!", key, QDTHREAD_KEY_RESERVED);
    errno = ERANGE;
    return ERANGE;
  }
  return qdthread_setspecific_any(key, value);
}

void* qdthread_getspecific(unsigned int key) {
  if (IsReserved(key)) return t_slots[QDTHREAD_MAX_KEYS + (key - QDTHREAD_KEY_RESERVED)];
  qdlock_lock(&g_table.lock);
  KeyEntry* found = Find(key);
  uint32_t slot = found ? found->slot : kSlotCount;
  qdlock_unlock(&g_table.lock);
  return slot < kSlotCount ? t_slots[slot] : nullptr;
}

int qdthread_setname(const char* name) {
  int rc = qdthread_setspecific_any(QDTHREAD_KEY_NAME, const_cast<char*>(name));
  if (rc == 0 && name) {
    // The system keeps at most 15 bytes; cut at a character boundary.
    char shortname[16];
    size_t n = 0;
    while (n < 15 && name[n]) ++n;
    if (name[n]) {
      while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::copy(name, name + n, shortname);
    shortname[n] = '\0';
    pthread_setname_np(pthread_self(), shortname);
  }
  return rc;
}

const char* qdthread_getname(void) {
  return static_cast<const char*>(
      t_slots[QDTHREAD_MAX_KEYS + (QDTHREAD_KEY_NAME - QDTHREAD_KEY_RESERVED)]);
}
