// The response data writer in memory mode: 100,000,000 bytes in 10240-byte
// writes, against std::string::append of the same pieces.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/http/interleave.h"
#include "quendal/http_data_writer.h"

namespace {

constexpr unsigned kTotal = 100000000;
constexpr unsigned kPiece = 10240;
char g_piece[kPiece];

void Quendal(benchmark::State& state) {
  for (auto _ : state) {
    halvik::av::HttpResponseDataWriter writer(1);
    for (unsigned done = 0; done < kTotal; done += kPiece) {
      const unsigned n = kTotal - done < kPiece ? kTotal - done : kPiece;
      if (!writer.Write(g_piece, n)) state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(writer.GetMemBuffer());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void StdString(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (unsigned done = 0; done < kTotal; done += kPiece) {
      const unsigned n = kTotal - done < kPiece ? kTotal - done : kPiece;
      s.append(g_piece, n);
    }
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

}  // namespace

int main(int argc, char** argv) {
  qdbench::PairRegistry::Get().Add({"memory_100MB", "std_string", false, 1.0}, Quendal, StdString);
  return qdbench::RunPairs(argc, argv, 1.0);
}
