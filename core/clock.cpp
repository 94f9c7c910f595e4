// Clocks and sleeping.
#include "quendal/clock.h"

#include <errno.h>
#include <time.h>

#include "core/sanitizer.h"

namespace {
int GetTimeOfDay(qd_timeval* tv, qd_timezone* tz) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (tv) {
    tv->tv_sec = static_cast<int>(now.tv_sec);
    tv->tv_usec = static_cast<int>(now.tv_nsec / 1000);
  }
  if (tz) {
    // tm_gmtoff is the offset east of UTC in seconds, daylight time included.
    struct tm local;
    time_t t = now.tv_sec;
    if (localtime_r(&t, &local)) {
      tz->tz_minuteswest = static_cast<int>(-local.tm_gmtoff / 60);
      tz->tz_dsttime = local.tm_isdst > 0 ? 1 : 0;
    } else {
      tz->tz_minuteswest = 0;
      tz->tz_dsttime = 0;
    }
  }
  return 0;
}
}  // namespace

unsigned long long qd_gettickcount(void) {
  // The monotonic clock needs no first-use calibration: there is no shared
  // state to set up, so concurrent first calls cannot race.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
         static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
}

long long qd_time(void) {
  return static_cast<long long>(time(nullptr));
}

int qd_gettimeofday(qd_timeval* tv, qd_timezone* tz) {
  return GetTimeOfDay(tv, tz);
}

int qd_gettimeofday4unix(qd_timeval* tv, qd_timezone* tz) {
  return GetTimeOfDay(tv, tz);
}

long long qd_gettimeoffsetutc(void) {
  qd_timezone tz;
  GetTimeOfDay(nullptr, &tz);
  return -static_cast<long long>(tz.tz_minuteswest);
}

// A cancellation point: its frame keeps no sanitizer-poisoned locals, so a
// thread ended by force while sleeping here unwinds cleanly under ASan.
QD_NO_SANITIZE_ADDRESS int qd_msleep(int ms) {
  if (ms <= 0) return 0;
  timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  int saved_errno = errno;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved_errno;
  return 0;
}
