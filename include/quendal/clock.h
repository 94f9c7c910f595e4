// Clocks and sleeping. All functions may be called from any thread and have
// no failure path.
#ifndef QUENDAL_CLOCK_H
#define QUENDAL_CLOCK_H

#include "quendal/export.h"

// A time of day: seconds since 1970-01-01 00:00:00 UTC, then microseconds
// within the second.
typedef struct qd_timeval {
  int tv_sec;
  int tv_usec;
} qd_timeval;

// The local time zone: minutes west of UTC (including the daylight bias while
// daylight time is in effect), then 1 when daylight time is in effect now.
typedef struct qd_timezone {
  int tz_minuteswest;
  int tz_dsttime;
} qd_timezone;

QD_BEGIN_EXTERN_C

// Milliseconds of the monotonic clock (from an arbitrary start). Every due
// time, time-out and the tick of each log line use it; it is not changed by
// setting the system time.
QD_EXPORT unsigned long long qd_gettickcount(void);

// Seconds since 1970-01-01 00:00:00 UTC (wall clock).
QD_EXPORT long long qd_time(void);

// Fills tv with the wall-clock time of day and tz with the local zone;
// either may be null. Returns 0.
QD_EXPORT int qd_gettimeofday(qd_timeval* tv, qd_timezone* tz);

// The same function under its second name.
QD_EXPORT int qd_gettimeofday4unix(qd_timeval* tv, qd_timezone* tz);

// Offset of local time from UTC in minutes, east positive (480 for UTC+8
// without daylight time).
QD_EXPORT long long qd_gettimeoffsetutc(void);

// Blocks the calling thread for ms milliseconds (nothing for ms <= 0).
// Returns 0. A cancellation point for qdthread_terminate.
QD_EXPORT int qd_msleep(int ms);

QD_END_EXTERN_C

#endif  // QUENDAL_CLOCK_H
