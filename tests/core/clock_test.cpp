/*
 * Checks the library's tick, sleep, time of day and zone offset against the system clocks, then
 * the range and spread of its random numbers. Clock results are bracketed between readings taken
 * before and after, so the order of the calls matters. The zone test switches TZ for the whole
 * process through a scoped guard, one row at a time. The last test draws random numbers from four
 * threads at once.
 */
#include "quendal/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quendal/random.h"

namespace {

// Sets TZ for the scope and restores it after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    m_had = old != nullptr;
    // Copied, because the setenv below may invalidate the pointer from getenv.
    if (old) m_old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_had)
      setenv("TZ", m_old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, so the destructor knows whether to set or unset it.
  bool m_had = false;
  std::string m_old;
};

TEST(QdClockTest, TickIsMonotonicMilliseconds) {
  unsigned long long a = qd_gettickcount();
  EXPECT_EQ(0, qd_msleep(50));
  unsigned long long b = qd_gettickcount();
  EXPECT_GE(b - a, 50u);
  EXPECT_LT(b - a, 2000u);
  // The tick is the monotonic clock in milliseconds.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long mono =
      static_cast<unsigned long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  // mono was read after b, and both round down to whole milliseconds, so b cannot be ahead.
  EXPECT_LE(b, mono);
  EXPECT_LT(mono - b, 1000u);

  a = qd_gettickcount();
  EXPECT_EQ(0, qd_msleep(0));
  // A negative wait must return at once; taken as unsigned it would last for weeks.
  EXPECT_EQ(0, qd_msleep(-5));
  EXPECT_LT(qd_gettickcount() - a, 200u);
}

TEST(QdClockTest, TimeOfDayMatchesWallClock) {
  // The -1 values are outside the ranges checked below, so a field left unwritten fails.
  qd_timeval tv{-1, -1};
  qd_timezone tz{-1, -1};
  long long before = qd_time();
  EXPECT_EQ(0, qd_gettimeofday(&tv, &tz));
  // time() reads the kernel's coarse clock, which may still show the last
  // second just after the precise clock has passed it: the upper bound comes
  // from the precise clock.
  timespec now_ts;
  clock_gettime(CLOCK_REALTIME, &now_ts);
  long long after = now_ts.tv_sec;
  EXPECT_GE(tv.tv_sec, before);
  EXPECT_LE(tv.tv_sec, after);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_TRUE(tz.tz_dsttime == 0 || tz.tz_dsttime == 1);
  EXPECT_EQ(0, qd_gettimeofday4unix(&tv, nullptr));
  EXPECT_EQ(0, qd_gettimeofday(nullptr, nullptr));
}

TEST(QdClockTest, ZoneOffsetFromUtc) {
  struct Row {
    const char* tz;
    int minuteswest;
    int dst;
  } rows[] = {
      {"UTC0", 0, 0},
      {"CST-8", -480, 0},
      {"EST5", 300, 0},
      {"IST-5:30", -330, 0},
      // Daylight time all year: standard UTC-3, daylight one hour ahead.
      {"AAA3BBB,J1/0,J365/25", 120, 1},
  };
  // POSIX TZ offsets count westward: IST-5:30 lies 330 minutes east, hence -330. In the last row
  // standard time is 180 west and daylight time takes off 60, giving 120.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz);
    ScopedTimeZone zone(row.tz);
    qd_timezone tz{-1, -1};
    qd_gettimeofday(nullptr, &tz);
    EXPECT_EQ(row.minuteswest, tz.tz_minuteswest);
    EXPECT_EQ(row.dst, tz.tz_dsttime);
    EXPECT_EQ(-row.minuteswest, qd_gettimeoffsetutc());
  }
}

TEST(QdRandomTest, ValuesStayInRange) {
  int seen_high = 0;
  int distinct_from_first = 0;
  int first = qd_rand();
  for (int i = 0; i < 1000; ++i) {
    int v = qd_rand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
    // 16384 halves the range, so about 500 of 1000 draws should land here; the bound of 300 leaves
    // ample room for chance.
    if (v >= 16384) ++seen_high;
    if (v != first) ++distinct_from_first;
  }
  EXPECT_GT(seen_high, 300);
  EXPECT_GT(distinct_from_first, 990);
  unsigned int* block = qd_rand16();
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 4; ++i) EXPECT_LE(block[i], 32767u);
  // The block of four values comes from the heap and belongs to the caller.
  free(block);
}

TEST(QdRandomConcurrent, RacingFirstUseAndCalls) {
  std::vector<std::thread> threads;
  std::atomic<int> out_of_range{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 10000; ++n) {
        int v = qd_rand();
        if (v < 0 || v > 32767) out_of_range.fetch_add(1);
      }
      free(qd_rand16());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, out_of_range.load());
}

}  // namespace
