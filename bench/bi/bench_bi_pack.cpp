// CBIPack building and reading a 64-byte packet of integers and
// length-prefixed strings, against msgpack-c packing and reading the same
// eight values, the sides in turns (support/compare.h). msgpack-c has no
// byte-order choice and its own length heads, so its packet differs in
// form; the work (eight values into a fresh heap block, and out of it
// again) is the same. Goal: building at least 1.0x.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include "msgpack_fresh.h"
#include "quendal/bi_pack.h"
#include "support/compare.h"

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

void PackStr(msgpack_packer* pk, const char* text, size_t n) {
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, text, n);
}

void MsgpackBuild(msgpack_packer* pk) {
  msgpack_pack_uint16(pk, 64);
  msgpack_pack_uint16(pk, 0x0825);
  msgpack_pack_uint32(pk, 123456789);
  msgpack_pack_uint32(pk, 42);
  msgpack_pack_uint64(pk, 9876543210ULL);
  PackStr(pk, "user@example", 12);
  PackStr(pk, "sessionid", 9);
  PackStr(pk, "quendal/0.1 linux!", 18);
}

void BM_Build(benchmark::State& state) {
  bench::Comparison(state, "build a 64-byte packet of 8 values")
      .Loop("quendal CBIPack", bench::Times([] {
              CBIPack p;
              Build(p);
              CBIBuffer out;
              p.GetBufferOut(out);
              benchmark::DoNotOptimize(out.GetNativeBuf());
            }))
      .Loop("msgpack-c packer", bench::Times([] { bench::PackFresh(MsgpackBuild); }))
      .Goal(1.0)
      .Run();
  CBIPack p;
  Build(p);
  state.counters["bytes"] = p.GetBufferOutLen();
}

bool ReadPacket(CBIBuffer& packet) {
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
  benchmark::DoNotOptimize(s);
  benchmark::DoNotOptimize(c);
  return r.GetBufferByteLeft() == 0;
}

// Reads the eight values with one reused result, as a reader of a stream
// of values would.
bool MsgpackRead(const msgpack_sbuffer& sbuf) {
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  size_t off = 0;
  int values = 0;
  while (msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) == MSGPACK_UNPACK_SUCCESS) {
    benchmark::DoNotOptimize(result.data.via.u64);
    ++values;
  }
  msgpack_unpacked_destroy(&result);
  return values == 8 && off == sbuf.size;
}

void BM_Read(benchmark::State& state) {
  CBIPack w;
  Build(w);
  CBIBuffer packet;
  w.GetBufferOut(packet);
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  MsgpackBuild(&pk);
  bool ok = true;
  bench::Comparison(state, "read the 8 values of the packet")
      .Loop("quendal CBIPack", bench::Times([&] { ok = ReadPacket(packet) && ok; }))
      .Loop("msgpack-c unpack", bench::Times([&] { ok = MsgpackRead(sbuf) && ok; }))
      .Run();
  if (!ok) state.SkipWithError("packet not read whole");
  msgpack_sbuffer_destroy(&sbuf);
}

}  // namespace

BENCHMARK(BM_Build)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_COMPARE_MAIN()
