// The log: builds one line per call and hands it to the host's hook.
#include "quendal/log.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "quendal/clock.h"
#include "quendal/thread.h"

int qd_syslog_maxlevel = INT_MIN;

namespace {

// Room of a line without the "..." mark; the buffer adds the mark and a NUL.
const int kLineLimit = 10240;
const int kBufferSize = 10247;

std::atomic<qd_syslog_hook_fn> g_hook{nullptr};
std::atomic<bool> g_hook_installed{false};
std::atomic<qd_regulartime_hook_fn> g_regular_hook{nullptr};
std::atomic<bool> g_regular_installed{false};
std::atomic<int> g_level{4};
std::atomic<unsigned char> g_stop{0};
std::mutex g_gate_mutex;  // serialises the updates of qd_syslog_maxlevel

// Recomputes the inline gate after the hook or the level changed.
void UpdateGate() {
  std::lock_guard<std::mutex> lock(g_gate_mutex);
  int gate =
      g_hook.load(std::memory_order_acquire) ? g_level.load(std::memory_order_relaxed) : INT_MIN;
  __atomic_store_n(&qd_syslog_maxlevel, gate, __ATOMIC_RELAXED);
}

const char* const kLevelTags[] = {"[important   ]", "[error   ]", "[warning ]", "[notice  ]",
                                  "[debug   ]"};

const char* LevelTag(int level) {
  if (level < 0) level = 0;
  if (level > 4) level = 4;
  return kLevelTags[level];
}

// Appends the local time of t as "[%Y-%m-%d %H:%M:%S]"; returns the new length.
int AppendLocalTime(char* buf, int len, int room, time_t t) {
  struct tm local;
  if (!localtime_r(&t, &local)) return len;
  return len + static_cast<int>(strftime(buf + len, static_cast<size_t>(room - len),
                                         "[%Y-%m-%d %H:%M:%S]", &local));
}

// Appends formatted text, never past `room`; returns the new length.
__attribute__((format(printf, 4, 5))) int AppendF(char* buf, int len, int room, const char* format,
                                                  ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf + len, static_cast<size_t>(room - len), format, args);
  va_end(args);
  if (n < 0) return len;
  return n < room - len ? len + n : room - 1;
}

// Length of text[0, n) without a UTF-8 character cut short at its end.
int CutAtCharacter(const char* text, int n) {
  int i = n;
  int continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return n;
  unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  int needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (needed > 1 && continuation + 1 < needed) return i - 1;
  return n;
}

int BuildAndDeliver(qd_syslog_hook_fn hook, int level, const char* tag, int line,
                    const char* format, va_list args) {
  char buf[kBufferSize];
  int len = 0;
  len = AppendLocalTime(buf, len, kLineLimit, time(nullptr));
  if (qd_regulartime_hook_fn regular = g_regular_hook.load(std::memory_order_acquire)) {
    char scratch[128];
    int n = AppendLocalTime(scratch, 0, sizeof(scratch), static_cast<time_t>(regular()));
    memcpy(buf + len, scratch, static_cast<size_t>(n));
    len += n;
  }
  const char* name = qdthread_getname();
  len = AppendF(buf, len, kLineLimit, "[%llu]%s[%s:%d][%s:%d]: ", qd_gettickcount(),
                LevelTag(level), name ? name : "unnamed thread",
                static_cast<int>(qdthread_selfid()), tag ? tag : "", line);
  const int prefix = len;
  const int room = kLineLimit - prefix;

  int message = 0;
  if (format) {
    int saved_errno = errno;
    message = vsnprintf(buf + prefix, static_cast<size_t>(kBufferSize - prefix), format, args);
    errno = saved_errno;
    if (message < 0) message = 0;
  }
  if (message < room) {
    len = prefix + message;
  } else {
    // Cut to the limit (an exact fit is marked too), never inside a character.
    len = prefix + CutAtCharacter(buf + prefix, room);
    memcpy(buf + len, "...", 3);
    len += 3;
  }
  buf[len] = '\0';
  return hook(level, tag ? tag : "", line, buf, prefix);
}

}  // namespace

void(qdsyslog)(int level, const char* tag, int line, const char* format, ...) {
  // One load decides: the gate is INT_MIN without a hook, else the level.
  if (__builtin_expect(level > __atomic_load_n(&qd_syslog_maxlevel, __ATOMIC_RELAXED), 1)) return;
  qd_syslog_hook_fn hook = g_hook.load(std::memory_order_acquire);
  if (!hook) return;
  va_list args;
  va_start(args, format);
  BuildAndDeliver(hook, level, tag, line, format, args);
  va_end(args);
}

int syslogv(int level, const char* tag, int line, const char* format, va_list args) {
  qd_syslog_hook_fn hook = g_hook.load(std::memory_order_acquire);
  if (!hook) return 0;
  return BuildAndDeliver(hook, level, tag, line, format, args);
}

int syslog_setlevel(int level) {
  g_level.store(level, std::memory_order_relaxed);
  UpdateGate();
  return 0;
}

int syslog_hook(qd_syslog_hook_fn hook) {
  if (g_hook_installed.exchange(true)) {
    errno = EEXIST;
    return EEXIST;
  }
  g_hook.store(hook, std::memory_order_release);
  UpdateGate();
  return 0;
}

int sysregulartime_hook(qd_regulartime_hook_fn hook) {
  if (g_regular_installed.exchange(true)) {
    errno = EEXIST;
    return EEXIST;
  }
  g_regular_hook.store(hook, std::memory_order_release);
  return 0;
}

void StopLog(void) {
  g_stop.store(1, std::memory_order_relaxed);
}
