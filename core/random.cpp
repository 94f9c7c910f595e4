// A small linear congruential generator shared by the process.
#include "quendal/random.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "quendal/clock.h"

namespace {
std::atomic<uint32_t> g_state{0};

uint32_t Seed() {
  return static_cast<uint32_t>(qd_time()) * static_cast<uint32_t>(getpid()) +
         static_cast<uint32_t>(qd_gettickcount());
}
}  // namespace

int qd_rand(void) {
  // Seeded once, even when the first calls race (a static local's
  // initialisation runs exactly once); the state advances atomically, so
  // concurrent callers each get their own step.
  static const bool seeded = (g_state.store(Seed(), std::memory_order_relaxed), true);
  (void)seeded;
  uint32_t state = g_state.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = state * 214013u + 2531011u;
  } while (!g_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & 0x7FFF);
}

unsigned int* qd_rand16(void) {
  unsigned int* block = static_cast<unsigned int*>(malloc(16));
  if (!block) return nullptr;
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned int>(qd_rand());
  return block;
}
