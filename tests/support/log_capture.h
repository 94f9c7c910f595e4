// Log capture for tests.
//
// A log hook can be installed only once per process, so the test main
// installs one hook before any test runs; it forwards every line to this
// capture. Tests read, search and reset the captured lines. Thread-safe.
#ifndef QUENDAL_TESTS_SUPPORT_LOG_CAPTURE_H
#define QUENDAL_TESTS_SUPPORT_LOG_CAPTURE_H

#include <chrono>
#include <string>
#include <vector>

namespace qdtest {

struct CapturedLine {
  int level;
  std::string tag;
  int line;
  std::string text;  // the whole line, prefix included
  int prefixlen;

  // The formatted message behind the prefix.
  std::string message() const { return text.substr(static_cast<size_t>(prefixlen)); }
};

// Installs the capturing hook; called once by the test main. Returns the
// result of syslog_hook (0 on the first call).
int InstallLogCapture();

// Drops every captured line.
void ResetLog();

// A copy of every line captured since the last reset, in order.
std::vector<CapturedLine> CapturedLines();

// True when a captured line's message contains `needle` (and, when `tag` is
// not empty, the line carries that module tag).
bool LogContains(const std::string& needle, const std::string& tag = std::string());

// Number of captured lines whose message contains `needle`.
size_t LogCount(const std::string& needle);

// Waits until a line containing `needle` is captured or `timeout` passes;
// returns whether it was seen. For lines logged by other threads.
bool WaitForLog(const std::string& needle,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// While alive, lines are also echoed to stderr (for debugging a test).
class ScopedLogEcho {
 public:
  ScopedLogEcho();
  ~ScopedLogEcho();
  ScopedLogEcho(const ScopedLogEcho&) = delete;
  ScopedLogEcho& operator=(const ScopedLogEcho&) = delete;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_LOG_CAPTURE_H
