// Uses the installed library through its umbrella header: installs a log hook
// and logs one line, which must arrive.
#include <quendal/quendal.h>

#include <cstdio>
#include <cstring>

namespace {
int g_seen = 0;
int Hook(int, const char*, int, const char* text, int) {
  if (std::strstr(text, "consumer says hello")) g_seen = 1;
  return 0;
}
}  // namespace

int main() {
  if (syslog_hook(&Hook) != 0) return 1;
  qdsyslog(3, "consumer", __LINE__, "consumer says %s", "hello");
  std::printf("consumer: %s\n", g_seen ? "ok" : "no log line");
  return g_seen ? 0 : 1;
}
