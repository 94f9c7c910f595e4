/*
 * Collects each line the log hook receives in one process-wide list and lets tests search it.
 * CaptureHook appends under g_mutex and then wakes WaitForLog; the other functions read or clear
 * the list under the same mutex. InstallLogCapture has to run first, or nothing arrives.
 */
#include "support/log_capture.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "quendal/log.h"

namespace qdtest {
namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<CapturedLine> g_lines;
std::atomic<int> g_echo{0};

int CaptureHook(int level, const char* tag, int line, const char* text, int prefixlen) {
  if (g_echo.load() > 0) std::fprintf(stderr, "%s\n", text);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(CapturedLine{level, tag ? tag : "", line, text ? text : "", prefixlen});
  }
  // Notified after the lock's scope has ended, so a woken waiter does not run straight into a held
  // mutex.
  g_cv.notify_all();
  return 0;
}

bool Matches(const CapturedLine& l, const std::string& needle, const std::string& tag) {
  // Callers hold g_mutex. The search covers the message behind the prefix, and an empty tag
  // accepts any line.
  return l.message().find(needle) != std::string::npos && (tag.empty() || l.tag == tag);
}

}  // namespace

int InstallLogCapture() {
  return syslog_hook(&CaptureHook);
}

void ResetLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

std::vector<CapturedLine> CapturedLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

bool LogContains(const std::string& needle, const std::string& tag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& l : g_lines)
    if (Matches(l, needle, tag)) return true;
  return false;
}

size_t LogCount(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const auto& l : g_lines)
    if (Matches(l, needle, std::string())) ++n;
  return n;
}

bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The list is checked before the first wait, so a line captured before the call counts too; call
  // ResetLog first to wait for a new one.
  return g_cv.wait_for(lock, timeout, [&] {
    for (const auto& l : g_lines)
      if (Matches(l, needle, std::string())) return true;
    return false;
  });
}

ScopedLogEcho::ScopedLogEcho() {
  // A count, not a flag, so nested echoes last until the outermost ends.
  g_echo.fetch_add(1);
}
ScopedLogEcho::~ScopedLogEcho() {
  g_echo.fetch_sub(1);
}

}  // namespace qdtest
