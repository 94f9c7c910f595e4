// The log against the plain C idiom, the sides in turns (support/compare.h):
// - a dropped line (no hook yet, then a hook with the level set below the
//   line's) against a level check in the caller before an fprintf;
// - a delivered line: the whole line built and handed to a hook that drops
//   it, against one fprintf of the same fields (local time, tick, level,
//   thread name and id, tag and source line, message) to a stream on
//   /dev/null with a large buffer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "quendal/clock.h"
#include "quendal/log.h"
#include "quendal/thread.h"
#include "support/compare.h"

namespace {

int g_peer_level = 1;  // the peer's own level setting
FILE* g_null = nullptr;

int DiscardingHook(int, const char*, int, const char* text, int) {
  benchmark::DoNotOptimize(text);
  return 0;
}

// The peer: the same fields in one fprintf.
__attribute__((noinline)) void PeerLine(int level, const char* tag, int line, int value) {
  static const char* const kLevels[] = {"[important   ]", "[error   ]", "[warning ]", "[notice  ]",
                                        "[debug   ]"};
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "[%Y-%m-%d %H:%M:%S]", &local);
  const char* name = qdthread_getname();
  fprintf(g_null, "%s[%llu]%s[%s:%d][%s:%d]: value %d of %s\n", stamp,
          static_cast<unsigned long long>(qd_gettickcount()), kLevels[level],
          name ? name : "unnamed thread", static_cast<int>(qdthread_selfid()), tag, line, value,
          "a line");
}

#define PEER_LOG(level, tag, line, value)                           \
  do {                                                              \
    if ((level) <= g_peer_level) PeerLine(level, tag, line, value); \
  } while (0)

void Dropped(benchmark::State& state, const char* title) {
  int v = 0;
  bench::Comparison(state, title)
      .Loop("quendal qdsyslog",
            bench::Times([&] { qdsyslog(4, "bench", __LINE__, "value %d of %s", v++, "a line"); }))
      .Loop("quendal function call", bench::Times([&] {
              (qdsyslog)(4, "bench", __LINE__, "value %d of %s", v++, "a line");
            }))
      .Loop("level check + fprintf", bench::Times([&] {
              PEER_LOG(4, "bench", __LINE__, v++);
              benchmark::ClobberMemory();
            }))
      .Run();
}

void BM_DroppedWithoutHook(benchmark::State& state) {
  Dropped(state, "dropped line, no hook installed");
}

void BM_DroppedBelowLevel(benchmark::State& state) {
  if (syslog_hook(&DiscardingHook) != 0) {
    state.SkipWithError("hook not installed");
    return;
  }
  syslog_setlevel(1);
  Dropped(state, "dropped line, level above the log level");
}

void BM_DeliveredLine(benchmark::State& state) {
  syslog_setlevel(4);
  g_peer_level = 4;
  int v = 0;
  bench::Comparison(state, "delivered line, discarded by the receiver")
      .Loop("quendal qdsyslog",
            bench::Times([&] { qdsyslog(4, "bench", __LINE__, "value %d of %s", v++, "a line"); }))
      .Loop("fprintf to /dev/null", bench::Times([&] { PEER_LOG(4, "bench", __LINE__, v++); }))
      .Run();
  g_peer_level = 1;
}

}  // namespace

// Registration order matters: the hook is installed by the second one.
BENCHMARK(BM_DroppedWithoutHook)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DroppedBelowLevel)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliveredLine)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  static char buffer[1 << 16];
  g_null = fopen("/dev/null", "w");
  if (!g_null) return 1;
  setvbuf(g_null, buffer, _IOFBF, sizeof(buffer));
  // A threaded program, as every user of the library is: the stream's lock
  // and the allocator take their threaded paths.
  bench::StartParkedThread();
  int rc = bench::Main(argc, argv);
  fclose(g_null);
  return rc;
}
