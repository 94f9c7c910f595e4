/*
 * Calls the logger in a process without a hook, then installs a null one; the hook state is
 * shared, so the order of steps matters.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdarg.h>

#include "quendal/log.h"

namespace {

// syslogv takes a va_list, which only a variadic function can build.
int CallSyslogv(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = syslogv(level, "test", __LINE__, format, args);
  va_end(args);
  return rc;
}

TEST(LogWithoutHookTest, CallsAreDroppedAndANullHookKeepsLoggingOff) {
  errno = 0;
  for (int level : {-1, 0, 1, 4, 99})
    qdsyslog(level, "test", __LINE__, "dropped %s %d", "line", level);
  qdsyslog(1, nullptr, 0, "no tag");
  EXPECT_EQ(0, CallSyslogv(1, "dropped %d", 1));
  EXPECT_EQ(0, errno);
  StopLog();

  EXPECT_EQ(0, syslog_hook(nullptr));  // accepted: logging stays off
  EXPECT_EQ(0, CallSyslogv(0, "still dropped"));
  qdsyslog(0, "test", __LINE__, "still dropped");
  errno = 0;
  // The null hook already took the place, so a real one is refused with 17.
  EXPECT_EQ(17, syslog_hook([](int, const char*, int, const char*, int) { return 1; }));
  EXPECT_EQ(17, errno);
  EXPECT_EQ(0, CallSyslogv(0, "the null hook stays"));
}

}  // namespace
