// A dropped log call: first without any hook, then with a hook installed and
// the level set below the call's level. Both must format nothing.
#include <benchmark/benchmark.h>

#include "quendal/log.h"

namespace {

int CountingHook(int, const char*, int, const char*, int) {
  static int lines = 0;
  return ++lines;
}

void BM_DroppedLog_NoHook(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    qdsyslog(4, "bench", __LINE__, "value %d of %s", i++, "a dropped line");
  }
}

// The same through the function itself, past the inline check (as a caller
// holding a pointer to qdsyslog would).
void BM_DroppedLog_NoHook_FunctionCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    (qdsyslog)(4, "bench", __LINE__, "value %d of %s", i++, "a dropped line");
  }
}

bool InstallHook() {
  static const bool installed = syslog_hook(&CountingHook) == 0;
  return installed;
}

void BM_DroppedLog_AboveLevel(benchmark::State& state) {
  if (!InstallHook()) {
    state.SkipWithError("hook not installed");
    return;
  }
  syslog_setlevel(1);
  int i = 0;
  for (auto _ : state) {
    qdsyslog(4, "bench", __LINE__, "value %d of %s", i++, "a dropped line");
  }
  syslog_setlevel(4);
}

void BM_DroppedLog_AboveLevel_FunctionCall(benchmark::State& state) {
  if (!InstallHook()) {
    state.SkipWithError("hook not installed");
    return;
  }
  syslog_setlevel(1);
  int i = 0;
  for (auto _ : state) {
    (qdsyslog)(4, "bench", __LINE__, "value %d of %s", i++, "a dropped line");
  }
  syslog_setlevel(4);
}

// Reference: a call through a function pointer the compiler cannot inline.
__attribute__((noinline)) void EmptyCall(int level, const char*, int, const char*, int) {
  benchmark::ClobberMemory();
  (void)level;
}

void BM_ReferenceEmptyCall(benchmark::State& state) {
  void (*volatile fn)(int, const char*, int, const char*, int) = &EmptyCall;
  int i = 0;
  for (auto _ : state) {
    fn(4, "bench", __LINE__, "value %d of %s", i++);
  }
}

}  // namespace

// Registration order matters: no hook exists until the third benchmark.
BENCHMARK(BM_DroppedLog_NoHook);
BENCHMARK(BM_DroppedLog_NoHook_FunctionCall);
BENCHMARK(BM_DroppedLog_AboveLevel);
BENCHMARK(BM_DroppedLog_AboveLevel_FunctionCall);
BENCHMARK(BM_ReferenceEmptyCall);
BENCHMARK_MAIN();
