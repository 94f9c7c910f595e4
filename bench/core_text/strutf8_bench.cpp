// strutf8 append and find against std::string, the sides in turns
// (support/compare.h).
#include <benchmark/benchmark.h>

#include <string>

#include "quendal/qdstring.h"
#include "support/compare.h"

namespace {

using halvik::av::qd::strutf8;

// Both append benchmarks build the same 65536 bytes: 4096 pieces of 16 here, or 4096 * 16 single
// characters, so their MiB/s can be compared.
constexpr int kPieces = 4096;
// The array holds 17 bytes with its terminator, so the appends pass 16 explicitly.
const char kPiece[] = "0123456789abcdef";  // 16 bytes

void BM_AppendPieces(benchmark::State& state) {
  bench::Comparison(state, "append 4096 pieces of 16 bytes to an empty string")
      .Bytes(kPieces * 16)
      .Loop("quendal strutf8", bench::Times([] {
              // The string is made anew on every pass, so its growth from empty and its release
              // are part of the time.
              strutf8 s;
              for (int i = 0; i < kPieces; ++i) s.append(kPiece, 16);
              benchmark::DoNotOptimize(s.c_str());
            }))
      .Loop("std::string", bench::Times([] {
              std::string s;
              for (int i = 0; i < kPieces; ++i) s.append(kPiece, 16);
              benchmark::DoNotOptimize(s.c_str());
            }))
      .Run();
}

void BM_AppendChars(benchmark::State& state) {
  bench::Comparison(state, "append 65536 single characters to an empty string")
      .Bytes(kPieces * 16)
      .Goal(1.0)
      .Loop("quendal strutf8", bench::Times([] {
              strutf8 s;
              // The low four bits of i pick the letter: 'a' to 'p', then 'a' again at i = 16.
              for (int i = 0; i < kPieces * 16; ++i) s.append(static_cast<char>('a' + (i & 15)));
              benchmark::DoNotOptimize(s.c_str());
            }))
      .Loop("std::string", bench::Times([] {
              std::string s;
              for (int i = 0; i < kPieces * 16; ++i) s.push_back(static_cast<char>('a' + (i & 15)));
              benchmark::DoNotOptimize(s.c_str());
            }))
      .Run();
}

// A 64 KB haystack of near misses with the needle at its end. Argument 0:
// a needle whose first byte is frequent (every near miss starts like it);
// 1: a needle of 60 bytes (failure table on the heap).
struct Haystack {
  std::string hay, needle;
};

Haystack Make(int which) {
  Haystack h;
  h.needle = which == 0 ? "GET /index.html HTTP/1.1" : std::string(59, 'a') + "b";
  // A near miss differs from the needle only in its last byte. For argument 0 it is 23 matching
  // bytes plus "x ", 25 in all; 2622 of them make 65550 bytes, the first length not below 65536.
  std::string miss = h.needle.substr(0, h.needle.size() - 1) + "x ";
  while (h.hay.size() < 64 * 1024) h.hay += miss;
  // The only full match: no near miss contains the needle's ending ("1.1" or "b"), so the whole
  // haystack must be searched.
  h.hay += h.needle;
  return h;
}

void BM_Find(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Haystack h = Make(which);
  strutf8 s(h.hay.c_str());
  const int want = static_cast<int>(h.hay.size() - h.needle.size());
  bool right = true;
  bench::Comparison c(state, which == 0 ? "find a 24-byte needle at the end of 64 KiB"
                                        : "find a 60-byte needle at the end of 64 KiB");
  if (which == 0) c.Goal(1.0);
  c.Bytes(static_cast<double>(h.hay.size()))
      .Loop("quendal strutf8", bench::Times([&] {
              int pos = s.find(h.needle.c_str());
              benchmark::DoNotOptimize(pos);
              // One wrong position keeps the flag false for good; the error is raised only after
              // Run, outside the timed code.
              right = right && pos == want;
            }))
      .Loop("std::string", bench::Times([&] {
              size_t pos = h.hay.find(h.needle);
              benchmark::DoNotOptimize(pos);
            }))
      .Run();
  if (!right) state.SkipWithError("wrong position");
}

}  // namespace

BENCHMARK(BM_AppendPieces)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendChars)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
