// The response data writer in memory mode: 100,000,000 bytes in 10240-byte
// writes, against std::string::append of the same pieces, the sides in
// turns (support/compare.h).
#include <benchmark/benchmark.h>

#include <string>

#include "quendal/http_data_writer.h"
#include "support/compare.h"

namespace {

constexpr unsigned kTotal = 100000000;
constexpr unsigned kPiece = 10240;
char g_piece[kPiece];

void BM_MemoryWriter(benchmark::State& state) {
  bool ok = true;
  bench::Comparison(state, "memory writer, 100 MB in 10240-byte writes")
      .Bytes(kTotal)
      .Goal(1.0)
      .Loop("quendal", bench::Times([&] {
              // Built inside the timed pass and given no file, so it collects in memory and its
              // growth from empty counts, as does that of the string below.
              halvik::av::HttpResponseDataWriter writer(1);
              for (unsigned done = 0; done < kTotal; done += kPiece) {
                // The last piece is short: 9765 full pieces make 99,993,600 bytes, which leaves
                // 6400 for the 9766th write.
                const unsigned n = kTotal - done < kPiece ? kTotal - done : kPiece;
                // The write stands before ok so that it still runs after an earlier failure; the
                // other order would skip the remaining writes and make the pass look fast.
                ok = writer.Write(g_piece, n) && ok;
              }
              benchmark::DoNotOptimize(writer.GetMemBuffer());
            }))
      .Loop("std::string", bench::Times([] {
              std::string s;
              for (unsigned done = 0; done < kTotal; done += kPiece) {
                const unsigned n = kTotal - done < kPiece ? kTotal - done : kPiece;
                s.append(g_piece, n);
              }
              benchmark::DoNotOptimize(s.data());
            }))
      .Run();
  if (!ok) state.SkipWithError("write failed");
}

}  // namespace

BENCHMARK(BM_MemoryWriter)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
