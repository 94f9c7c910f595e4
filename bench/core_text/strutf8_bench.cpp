// strutf8 append and find against std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "quendal/qdstring.h"

namespace {

using halvik::av::qd::strutf8;

constexpr int kPieces = 4096;
const char kPiece[] = "0123456789abcdef";  // 16 bytes

void BM_AppendPieces_Strutf8(benchmark::State& state) {
  for (auto _ : state) {
    strutf8 s;
    for (int i = 0; i < kPieces; ++i) s.append(kPiece, 16);
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kPieces * 16);
}

void BM_AppendPieces_StdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < kPieces; ++i) s.append(kPiece, 16);
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kPieces * 16);
}

void BM_AppendChars_Strutf8(benchmark::State& state) {
  for (auto _ : state) {
    strutf8 s;
    for (int i = 0; i < kPieces * 16; ++i) s.append(static_cast<char>('a' + (i & 15)));
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kPieces * 16);
}

void BM_AppendChars_StdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < kPieces * 16; ++i) s.push_back(static_cast<char>('a' + (i & 15)));
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kPieces * 16);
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
  std::string miss = h.needle.substr(0, h.needle.size() - 1) + "x ";
  while (h.hay.size() < 64 * 1024) h.hay += miss;
  h.hay += h.needle;
  return h;
}

void BM_Find_Strutf8(benchmark::State& state) {
  Haystack h = Make(static_cast<int>(state.range(0)));
  strutf8 s(h.hay.c_str());
  int pos = 0;
  for (auto _ : state) {
    pos = s.find(h.needle.c_str());
    benchmark::DoNotOptimize(pos);
  }
  if (pos != static_cast<int>(h.hay.size() - h.needle.size()))
    state.SkipWithError("wrong position");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.hay.size()));
}

void BM_Find_StdString(benchmark::State& state) {
  Haystack h = Make(static_cast<int>(state.range(0)));
  size_t pos = 0;
  for (auto _ : state) {
    pos = h.hay.find(h.needle);
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.hay.size()));
}

}  // namespace

BENCHMARK(BM_AppendPieces_Strutf8);
BENCHMARK(BM_AppendPieces_StdString);
BENCHMARK(BM_AppendChars_Strutf8);
BENCHMARK(BM_AppendChars_StdString);
BENCHMARK(BM_Find_Strutf8)->Arg(0)->Arg(1);
BENCHMARK(BM_Find_StdString)->Arg(0)->Arg(1);
