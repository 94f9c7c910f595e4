// CBIPack building and reading a 64-byte packet of integers and
// length-prefixed strings.
#include <benchmark/benchmark.h>

#include "quendal/bi_pack.h"

using namespace halvik::av;

namespace {

// 2+2+4+4+8 + (2+12) + (1+9) + (2+18) = 64 bytes.
void Build(CBIPack& p) {
  p.Adduint16(64, 1);
  p.Adduint16(0x0825, 1);
  p.Adduint32(123456789, 1);
  p.Adduint32(42, 0);
  p.Adduint64(9876543210ULL, 1);
  p.AddStrLenWord("user@example", 1);
  p.AddStrLenByte("sessionid");
  p.AddStrLenWord("quendal/0.1 linux!", 1);
}

void BM_BiPackBuild(benchmark::State& state) {
  for (auto _ : state) {
    CBIPack p;
    Build(p);
    CBIBuffer out;
    p.GetBufferOut(out);
    benchmark::DoNotOptimize(out.GetNativeBuf());
  }
  CBIPack p;
  Build(p);
  state.counters["bytes"] = p.GetBufferOutLen();
}

void BM_BiPackRead(benchmark::State& state) {
  CBIPack w;
  Build(w);
  CBIBuffer packet;
  w.GetBufferOut(packet);
  for (auto _ : state) {
    CBIPack r;
    r.SetBufferIn(packet, 1);
    unsigned short len = 0, cmd = 0, n = 0;
    unsigned a = 0, b = 0;
    unsigned long long c = 0;
    unsigned char* s = nullptr;
    unsigned char n8 = 0;
    r.Getuint16(len, 1, 1);
    r.Getuint16(cmd, 1, 1);
    r.Getuint32(a, 1, 1);
    r.Getuint32(b, 0, 1);
    r.Getuint64(c, 1, 1);
    r.Getuint16(n, 1, 1);
    r.GetBuf(&s, n, 1);
    r.Getuint8(n8, 1);
    r.GetBuf(&s, n8, 1);
    r.Getuint16(n, 1, 1);
    r.GetBuf(&s, n, 1);
    if (r.GetBufferByteLeft() != 0) state.SkipWithError("packet not read whole");
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
}

BENCHMARK(BM_BiPackBuild);
BENCHMARK(BM_BiPackRead);

}  // namespace
