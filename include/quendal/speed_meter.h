// SpeedMeter: counts bytes moved and reports the average rate since the
// first count, for progress notifications.
//
// Times are milliseconds on the monotonic clock, cut to their low 32 bits
// (qd_gettickcount() & 0xFFFFFFFF); differences are taken modulo 2^32, so a
// meter keeps working across the wrap of that value.
//
// Threads: a value without locks; one object is used by one thread at a time.
#ifndef QUENDAL_SPEED_METER_H
#define QUENDAL_SPEED_METER_H

#include <stdint.h>

#include "quendal/export.h"

namespace halvik {
namespace av {

class QD_EXPORT SpeedMeter {
 public:
  // Nothing counted yet.
  SpeedMeter();

  // Adds n bytes to the total and to the bytes since the last report. The
  // first call (even with n = 0) takes the current time as the start time and
  // as the time of the last report.
  void Count(unsigned long long n);
  // Bytes per second averaged from the first count to `now`, into `speed`
  // (0 when `now` is not after the start time, or before any count), and the
  // bytes counted since the previous report into `delta`, which then start
  // again from 0.
  void Report(unsigned int now, unsigned long long& speed, unsigned long long& delta);

  // Every byte counted so far.
  unsigned long long GetTotal() const { return m_ullTotal; }
  // The time of the first count; 0 before it.
  unsigned int GetStartTime() const { return m_dwStartTime; }
  // The time of the last report that had a speed (the start time before one).
  unsigned int GetLastReportTime() const { return m_dwLastReportTime; }

  // The current time in the meter's unit: the low 32 bits of qd_gettickcount.
  static unsigned int Now();

 private:
  unsigned int m_dwStartTime;
  unsigned long long m_ullTotal;
  unsigned long long m_ullSinceReport;
  unsigned int m_dwLastReportTime;
  bool m_bStarted;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_SPEED_METER_H
