// The library's internal microsecond clock on CLOCK_MONOTONIC, for waits and
// deadlines finer than the exported millisecond tick (qd_gettickcount). It
// never goes back and does not follow changes of the system time.
#ifndef QUENDAL_CORE_MONOTONIC_CLOCK_H
#define QUENDAL_CORE_MONOTONIC_CLOCK_H

#include <stdint.h>
#include <time.h>

// Microseconds since an unspecified start (the system's boot); any thread.
inline uint64_t qd_monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

#endif  // QUENDAL_CORE_MONOTONIC_CLOCK_H
