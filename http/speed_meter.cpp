/*
 * Adds up counted amounts and reports the average speed since the first Count, plus the amount
 * since the previous Report. The clock starts at the first Count, not at construction.
 */
#include "quendal/speed_meter.h"

#include "quendal/clock.h"

namespace halvik {
namespace av {

SpeedMeter::SpeedMeter()
    : m_dwStartTime(0),
      m_ullTotal(0),
      m_ullSinceReport(0),
      m_dwLastReportTime(0),
      m_bStarted(false) {}

unsigned int SpeedMeter::Now() {
  return static_cast<unsigned int>(qd_gettickcount() & 0xFFFFFFFFu);
}

void SpeedMeter::Count(unsigned long long n) {
  if (!m_bStarted) {
    m_bStarted = true;
    m_dwStartTime = Now();
    m_dwLastReportTime = m_dwStartTime;
  }
  m_ullTotal += n;
  m_ullSinceReport += n;
}

void SpeedMeter::Report(unsigned int now, unsigned long long& speed, unsigned long long& delta) {
  delta = m_ullSinceReport;
  m_ullSinceReport = 0;
  speed = 0;
  if (!m_bStarted) return;
  // "After" modulo 2^32: a difference in the upper half is a time before the
  // start.
  unsigned int elapsed = now - m_dwStartTime;
  // Also keeps the division below from dividing by zero. A start of 0xFFFFFF00 and a now of 0x100
  // give 0x200, so a wrapped clock does no harm.
  if (elapsed == 0 || elapsed >= 0x80000000u) return;
  m_dwLastReportTime = now;
  speed = m_ullTotal * 1000 / elapsed;
}

}  // namespace av
}  // namespace halvik
