// Logging: every line goes to one hook that the host installs.
//
// Without a hook, or with a level above the level set by syslog_setlevel
// (default 4), a log call costs one comparison and formats nothing. All
// functions here may be called from any thread; qdsyslog and syslogv take no
// lock (syslog_setlevel and syslog_hook briefly take an internal one).
#ifndef QUENDAL_LOG_H
#define QUENDAL_LOG_H

#include <stdarg.h>

#include "quendal/export.h"

QD_BEGIN_EXTERN_C

// Receives every finished log line. `text` is the whole NUL-terminated line;
// the formatted message starts at offset `prefixlen` in it. The value it
// returns is passed back by syslogv. Called on the logging thread, so it must
// be safe to call from any thread.
typedef int (*qd_syslog_hook_fn)(int level, const char* tag, int line, const char* text,
                                 int prefixlen);

// A second clock shown in each line: seconds since 1970-01-01 00:00:00 UTC.
typedef unsigned int (*qd_regulartime_hook_fn)(void);

// Builds one line from `format` and hands it to the hook when a hook is
// installed and `level` is not above the log level. Levels: 0 important,
// 1 error, 2 warning, 3 notice, 4 debug; a level below 0 carries the tag of
// level 0 and one above 4 the tag of level 4. A null tag is logged as "" and
// a null format logs an empty message.
QD_EXPORT void qdsyslog(int level, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The highest level that is delivered: the log level while a hook is
// installed, INT_MIN while none is. Set by the library only; read by the
// inline check below so that a dropped call costs one comparison.
QD_EXPORT extern int qd_syslog_maxlevel;

// Builds the line and calls the hook, returning the hook's result; returns 0
// and does nothing without a hook. Does not apply the level filter.
QD_EXPORT int syslogv(int level, const char* tag, int line, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Sets the log level (lines with a greater level are dropped). Returns 0.
QD_EXPORT int syslog_setlevel(int level);

// Installs the log hook once per process. Returns 0, or 17 (errno 17) when a
// hook is already installed, which then stays. A null hook is accepted and
// leaves logging off for good.
QD_EXPORT int syslog_hook(qd_syslog_hook_fn hook);

// Installs the regular-time hook under the same once-only rule as syslog_hook.
QD_EXPORT int sysregulartime_hook(qd_regulartime_hook_fn hook);

// Sets the stop mark. Logging goes on; nothing else reads the mark.
QD_EXPORT void StopLog(void);

QD_END_EXTERN_C

// qdsyslog(...) first compares the level inline (the level argument is
// evaluated once); only a line that will be delivered makes the call.
// `&qdsyslog` and `(qdsyslog)(...)` name the function itself.
#if defined(__GNUC__) && !defined(QUENDAL_NO_INLINE_LOG_CHECK)
#define qdsyslog(level, ...)                                                                \
  __extension__({                                                                           \
    int qd_syslog_level_ = (level);                                                         \
    if (__builtin_expect(                                                                   \
            qd_syslog_level_ <= __atomic_load_n(&qd_syslog_maxlevel, __ATOMIC_RELAXED), 0)) \
      (qdsyslog)(qd_syslog_level_, __VA_ARGS__);                                            \
  })
#endif

#endif  // QUENDAL_LOG_H
