/*
 * Turns messages into thrown Failures or a warning line on standard error, with Format to build
 * their text.
 */
#include "failure.h"

#include <stdarg.h>
#include <stdio.h>

namespace quendal_tool {

void Fail(const std::string& what) {
  throw Failure(kExitFailed, what);
}

void FailWith(ExitCode code, const std::string& what) {
  throw Failure(code, what);
}

void BadUsage(const std::string& what) {
  throw Failure(kExitUsage, what);
}

void Warn(const std::string& command, const std::string& what) {
  fprintf(stderr, "quendal %s: warning: %s\n", command.c_str(), what.c_str());
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  // This call only measures, and it uses up ap, so the second needs its own copy. A result of 0 or
  // less gives "".
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(&s[0], s.size() + 1, fmt, again);
  va_end(again);
  return s;
}

}  // namespace quendal_tool
