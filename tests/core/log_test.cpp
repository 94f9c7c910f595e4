/*
 * Logs lines with known arguments and checks what the log capture support received: prefix layout,
 * level filter, hooks, cutting of long messages and whole lines under threads. Each test starts
 * from an empty capture (qdtest::ResetLog), logs, then reads the lines back through
 * qdtest::CapturedLines, LinesWith or LogContains. The level and the hooks outlive a single test,
 * so the fixture puts the level back afterwards, and the hook tests allow for a hook that is
 * already in place.
 */
#include "quendal/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quendal/clock.h"
#include "quendal/thread.h"
#include "support/log_capture.h"

namespace {

// Matches 21 characters: 19 for date and time plus the two brackets.
// RegularTimeHookAddsASecondTime skips the same 21 to reach the second time.
const char kTime[] = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";

// Restores the default log level when a test ends.
class QdsyslogTest : public ::testing::Test {
 protected:
  // Tests expect exactly one line with a given message, so lines left from an earlier test must go
  // first.
  void SetUp() override { qdtest::ResetLog(); }
  void TearDown() override { syslog_setlevel(4); }
};

// Lets a test call syslogv, which wants a va_list, with plain arguments. The result is kept in rc
// because va_end has to run before the return.
int CallSyslogv(int level, const char* tag, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = syslogv(level, tag, line, format, args);
  va_end(args);
  return rc;
}

// The captured lines whose message is exactly `message`.
std::vector<qdtest::CapturedLine> LinesWith(const std::string& message) {
  std::vector<qdtest::CapturedLine> found;
  for (const auto& l : qdtest::CapturedLines())
    if (l.message() == message) found.push_back(l);
  return found;
}

TEST_F(QdsyslogTest, LineHasTheFixedShapeOnAnUnnamedThread) {
  // The ticks taken before and after the thread bracket the tick printed in the line, so the test
  // needs no fixed time.
  unsigned long long before = qd_gettickcount();
  unsigned int tid = 0;
  // A fresh thread has not called qdthread_setname, hence the "unnamed thread" in the pattern. The
  // join also makes tid and the captured line ready to read below.
  std::thread([&] {
    tid = static_cast<unsigned int>(syscall(SYS_gettid));
    qdsyslog(1, "thread", 148, "thread create %s!", "illegal argument");
  }).join();
  unsigned long long after = qd_gettickcount();

  auto lines = LinesWith("thread create illegal argument!");
  ASSERT_EQ(1u, lines.size());
  const auto& l = lines[0];
  EXPECT_EQ(1, l.level);
  EXPECT_EQ("thread", l.tag);
  EXPECT_EQ(148, l.line);
  // A regular-time hook, when some test installed one, adds a second time.
  std::regex shape(std::string("^") + kTime + "(" + kTime +
                   R"()?\[(\d+)\]\[error   \]\[unnamed thread:(\d+)\]\[thread:148\]: )"
                   "thread create illegal argument!$");
  // Groups: m[1] is the optional second time, m[2] the tick, m[3] the thread id.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l.text, m, shape)) << l.text;
  // prefixlen is also the offset of the first message byte in the full text.
  EXPECT_EQ(static_cast<size_t>(l.prefixlen), l.text.find("thread create"));
  unsigned long long tick = std::stoull(m[2]);
  EXPECT_GE(tick, before);
  EXPECT_LE(tick, after);
  EXPECT_EQ(std::to_string(tid), m[3].str());

  // The first time is the local time now.
  struct tm shown = {};
  ASSERT_NE(nullptr, strptime(l.text.c_str(), "[%Y-%m-%d %H:%M:%S]", &shown));
  // strptime leaves this field at 0 here, which would mean "no summer time"; -1 makes mktime work
  // it out, else the result could be an hour off.
  shown.tm_isdst = -1;
  EXPECT_LE(std::llabs(static_cast<long long>(mktime(&shown)) - qd_time()), 2);
}

TEST_F(QdsyslogTest, NamedThreadAndEveryLevelTag) {
  struct Row {
    int level;
    const char* tag;
  } rows[] = {
      {0, "[important   ]"}, {1, "[error   ]"},      {2, "[warning ]"}, {3, "[notice  ]"},
      {4, "[debug   ]"},     {-3, "[important   ]"},  // out of range: the nearest level's tag
      {9, "[debug   ]"},
  };
  // The filter drops levels above the one set, so row 9 would be lost at the default of 4.
  syslog_setlevel(9);
  std::thread([&] {
    qdthread_setname("worker-1");
    for (const Row& row : rows) qdsyslog(row.level, "log", 1, "level %d", row.level);
  }).join();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    auto lines = LinesWith("level " + std::to_string(row.level));
    ASSERT_EQ(1u, lines.size());
    // The "]" in front closes the previous field, so the level tag must follow it directly and the
    // thread name must come right after the tag.
    EXPECT_NE(std::string::npos, lines[0].text.find(std::string("]") + row.tag + "[worker-1:"))
        << lines[0].text;
    // Only the printed tag is clamped: the hook still gets -3 or 9 as passed.
    EXPECT_EQ(row.level, lines[0].level);
  }
}

TEST_F(QdsyslogTest, LevelFilterAppliesToQdsyslogOnly) {
  // At 1, level 2 is dropped while 1 and -1 pass, as lower numbers matter more.
  syslog_setlevel(1);
  qdsyslog(2, "log", 1, "filtered warning");
  qdsyslog(1, "log", 1, "passing error");
  qdsyslog(-1, "log", 1, "passing negative");
  CallSyslogv(3, "log", 1, "syslogv %s", "ignores the level");
  EXPECT_FALSE(qdtest::LogContains("filtered warning"));
  EXPECT_TRUE(qdtest::LogContains("passing error"));
  EXPECT_TRUE(qdtest::LogContains("passing negative"));
  EXPECT_TRUE(qdtest::LogContains("syslogv ignores the level"));
  // Even level 0 is above -1, so this silences qdsyslog for level 0 too.
  syslog_setlevel(-1);
  qdsyslog(0, "log", 1, "filtered important");
  EXPECT_FALSE(qdtest::LogContains("filtered important"));
}

TEST_F(QdsyslogTest, HooksAreInstalledOnceAndNullsAreHarmless) {
  errno = 0;
  // 17 comes back both as the result and in errno, because a hook is in place already. The refused
  // one must not replace it: the line logged below still has to reach the capture.
  EXPECT_EQ(17, syslog_hook([](int, const char*, int, const char*, int) { return 5; }));
  EXPECT_EQ(17, errno);
  EXPECT_EQ(17, syslog_hook(nullptr));
  qdsyslog(3, "log", 2, "still captured");
  EXPECT_TRUE(qdtest::LogContains("still captured", "log"));

  StopLog();  // sets a mark only: logging goes on
  qdsyslog(3, "log", 2, "after StopLog");
  EXPECT_TRUE(qdtest::LogContains("after StopLog"));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  const char* no_format = nullptr;
  qdsyslog(1, nullptr, 7, no_format);
#pragma GCC diagnostic pop
  // The two lines logged earlier in this test are captured too, so the one with null tag and
  // format is the last.
  auto lines = qdtest::CapturedLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("", lines.back().message());
  EXPECT_EQ("", lines.back().tag);
  EXPECT_NE(std::string::npos, lines.back().text.find("][:7]: "));
}

TEST_F(QdsyslogTest, RegularTimeHookAddsASecondTime) {
  auto hook = []() -> unsigned int { return 1700000000u; };
  int rc = sysregulartime_hook(hook);
  // The hook can be set once per process, so a repeated run gets 17 here and can't know which time
  // the earlier hook returns.
  if (rc == 17) GTEST_SKIP() << "installed earlier in this process";
  ASSERT_EQ(0, rc);
  errno = 0;
  EXPECT_EQ(17, sysregulartime_hook(hook));
  EXPECT_EQ(17, errno);
  qdsyslog(3, "log", 3, "with regular time");
  auto lines = LinesWith("with regular time");
  ASSERT_EQ(1u, lines.size());
  time_t t = 1700000000;
  struct tm local;
  // The log prints local time, so the expected text is built in the zone of the machine instead of
  // being written out.
  localtime_r(&t, &local);
  char expected[64];
  strftime(expected, sizeof(expected), "[%Y-%m-%d %H:%M:%S]", &local);
  EXPECT_EQ(std::string(expected), lines[0].text.substr(21, strlen(expected))) << lines[0].text;
  EXPECT_TRUE(std::regex_search(lines[0].text,
                                std::regex(std::string("^") + kTime + kTime + R"(\[\d+\])")));
}

TEST_F(QdsyslogTest, LongMessagesAreCutAtTheLimitWithoutBrokenCharacters) {
  // The room for the message is 10240 bytes minus the prefix; learn the
  // prefix from a probe logged the same way (the tick may grow a digit, so
  // retry when the prefixes differ).
  struct Row {
    const char* name;
    int keep_a;        // 'a' bytes before the tail, relative to the room
    const char* tail;  // appended after them
    // A character that does not fit is dropped whole. With room - 2 letters before a 3-byte
    // character, two of its bytes would fit and both go; with room - 3 it fits and stays.
    int expect_a;      // 'a' bytes kept, relative to the room
    const char* expect_tail;
    const char* mark;  // "..." or ""
  } rows[] = {
      {"shorter than the room", -1, "", -1, "", ""},
      {"exactly the room", 0, "", 0, "", "..."},
      {"far longer", 20000, "", 0, "", "..."},
      {"cut inside a 2-byte character", -1, "\xC3\xA9tail", -1, "", "..."},
      {"whole 2-byte character at the end", -2, "\xC3\xA9tail", -2, "\xC3\xA9", "..."},
      {"cut after 2 bytes of a 3-byte character", -2, "\xE4\xB8\xADx", -2, "", "..."},
      {"cut after 1 byte of a 3-byte character", -1, "\xE4\xB8\xADx", -1, "", "..."},
      {"cut after 3 bytes of a 4-byte character", -3, "\xF0\x9F\x98\x80x", -3, "", "..."},
      {"whole 3-byte character at the end", -3, "\xE4\xB8\xADx", -3, "\xE4\xB8\xAD", "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool checked = false;
    for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
      qdtest::ResetLog();
      qdsyslog(2, "cut", 9, "%s", "probe");
      auto probe = qdtest::CapturedLines();
      ASSERT_EQ(1u, probe.size());
      const int room = 10240 - probe[0].prefixlen;
      // Values above 1000 are absolute counts, others are offsets. With a prefix of 80 bytes the
      // room is 10160, so -3 gives 10157 letters and 20000 stays 20000.
      int count_a = row.keep_a > 1000 ? row.keep_a : room + row.keep_a;
      std::string message = std::string(static_cast<size_t>(count_a), 'a') + row.tail;
      qdsyslog(2, "cut", 9, "%s", message.c_str());
      auto lines = qdtest::CapturedLines();
      ASSERT_EQ(2u, lines.size());
      // The expected text was computed from the probe's prefix; with another length it would be
      // wrong by a byte. After three such tries the test fails through checked.
      if (lines[1].prefixlen != probe[0].prefixlen) continue;
      // The mark comes on top of the room, so a cut line can reach 10243 bytes. A message that
      // just fills the room is marked already; the longest unmarked one has room - 1 bytes.
      std::string expected =
          std::string(static_cast<size_t>(room + row.expect_a), 'a') + row.expect_tail + row.mark;
      EXPECT_EQ(expected.size(), lines[1].message().size());
      EXPECT_TRUE(expected == lines[1].message());
      EXPECT_EQ(static_cast<size_t>(lines[1].prefixlen) + expected.size(), lines[1].text.size());
      checked = true;
    }
    EXPECT_TRUE(checked);
  }
}

TEST(QdsyslogConcurrent, LinesFromManyThreadsArriveWhole) {
  // This test does not use the fixture, so it has to clear the capture itself.
  qdtest::ResetLog();
  static const char* const kNames[] = {"logger-0", "logger-1", "logger-2", "logger-3"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      qdthread_setname(kNames[i]);
      for (int n = 0; n < 200; ++n) qdsyslog(3, "conc", n, "line %d from %s", n, kNames[i]);
    });
  }
  for (auto& t : threads) t.join();
  int whole = 0;
  for (const auto& l : qdtest::CapturedLines()) {
    if (l.tag != "conc") continue;
    // The line number carries n, so the expected message can be rebuilt for each name. A line
    // counts only when its message and its prefix name the same thread; text mixed from two
    // threads matches none. Four threads with 200 lines each give 800.
    for (const char* name : kNames) {
      std::string expected_msg = "line " + std::to_string(l.line) + " from " + name;
      if (l.message() == expected_msg &&
          l.text.find(std::string("[") + name + ":") != std::string::npos)
        ++whole;
    }
  }
  EXPECT_EQ(800, whole);
}

}  // namespace
