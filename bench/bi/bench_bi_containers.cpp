// A record of 20 small entries (integers, short strings, a 100-byte block and
// one nested container of 5 integers) written and read as a bi_bundler and
// as the same content in msgpack-c. The pairs run in one process; the ratio
// lines at the end give msgpack-c's time over ours (above 1: we are faster).
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"

using namespace halvik::av;

namespace {

unsigned char g_block[100];

bi_bundler* MakeBundle() {
  bi_bundler* b = nullptr;
  bi_create_bundler(&b);
  b->put_dword7("id", 123456);
  b->put_dword7("port", 5060);
  b->put_dword8("ip", 0x0A000001);
  b->put_dword7("seq", 42);
  b->put_qword9("uin", 9876543210ULL);
  b->put_qword9("time", 1700000000123ULL);
  b->put_qword10("flags", 0xF0F0F0F0ULL);
  b->put_word5("ver", 3);
  b->put_word6("cmd", 0x0825);
  b->put_byte2("type", 1);
  b->put_byte3("mode", 2);
  b->put_byte4("prio", 7);
  b->put_str("name", "alice", 5);
  b->put_str("host", "example.org", 11);
  b->put_str("lang", "en", 2);
  b->put_str("os", "linux", 5);
  b->put_str("app", "quendal", 7);
  b->put_str("cc", "DE", 2);
  b->put_buf("blob", g_block, sizeof(g_block));
  bi_array* a = nullptr;
  b->put_new_array("list", &a);
  for (unsigned i = 0; i < 5; ++i) a->insert_dword7(-1, 100 + i);
  a->Release();
  return b;
}

void PackKey(msgpack_packer* pk, const char* key) {
  size_t n = strlen(key);
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, key, n);
}

void PackStr(msgpack_packer* pk, const char* key, const char* value) {
  PackKey(pk, key);
  size_t n = strlen(value);
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, value, n);
}

void PackRecord(msgpack_packer* pk) {
  msgpack_pack_map(pk, 20);
  PackKey(pk, "id");
  msgpack_pack_uint32(pk, 123456);
  PackKey(pk, "port");
  msgpack_pack_uint32(pk, 5060);
  PackKey(pk, "ip");
  msgpack_pack_uint32(pk, 0x0A000001);
  PackKey(pk, "seq");
  msgpack_pack_uint32(pk, 42);
  PackKey(pk, "uin");
  msgpack_pack_uint64(pk, 9876543210ULL);
  PackKey(pk, "time");
  msgpack_pack_uint64(pk, 1700000000123ULL);
  PackKey(pk, "flags");
  msgpack_pack_uint64(pk, 0xF0F0F0F0ULL);
  PackKey(pk, "ver");
  msgpack_pack_uint16(pk, 3);
  PackKey(pk, "cmd");
  msgpack_pack_uint16(pk, 0x0825);
  PackKey(pk, "type");
  msgpack_pack_uint8(pk, 1);
  PackKey(pk, "mode");
  msgpack_pack_uint8(pk, 2);
  PackKey(pk, "prio");
  msgpack_pack_uint8(pk, 7);
  PackStr(pk, "name", "alice");
  PackStr(pk, "host", "example.org");
  PackStr(pk, "lang", "en");
  PackStr(pk, "os", "linux");
  PackStr(pk, "app", "quendal");
  PackStr(pk, "cc", "DE");
  PackKey(pk, "blob");
  msgpack_pack_bin(pk, sizeof(g_block));
  msgpack_pack_bin_body(pk, g_block, sizeof(g_block));
  PackKey(pk, "list");
  msgpack_pack_array(pk, 5);
  for (unsigned i = 0; i < 5; ++i) msgpack_pack_uint32(pk, 100 + i);
}

std::map<std::string, double> g_ns;

void BM_BiBundlerSerialize(benchmark::State& state) {
  bi_bundler* b = MakeBundle();
  for (auto _ : state) {
    void* data = nullptr;
    int size = 0;
    b->serialize(&data, &size);
    benchmark::DoNotOptimize(data);
    free(data);
  }
  b->Release();
}

void BM_MsgpackPack(benchmark::State& state) {
  for (auto _ : state) {
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    PackRecord(&pk);
    benchmark::DoNotOptimize(sbuf.data);
    msgpack_sbuffer_destroy(&sbuf);
  }
}

void BM_BiBundlerDeserialize(benchmark::State& state) {
  bi_bundler* src = MakeBundle();
  void* data = nullptr;
  int size = 0;
  src->serialize(&data, &size);
  src->Release();
  state.counters["bytes"] = size;
  for (auto _ : state) {
    bi_bundler* b = nullptr;
    bi_create_bundler(&b);
    if (!b->deserialize(data, size)) state.SkipWithError("deserialize failed");
    benchmark::DoNotOptimize(b);
    b->Release();
  }
  free(data);
}

void BM_MsgpackUnpack(benchmark::State& state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  PackRecord(&pk);
  state.counters["bytes"] = double(sbuf.size);
  for (auto _ : state) {
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    if (msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) != MSGPACK_UNPACK_SUCCESS) {
      state.SkipWithError("unpack failed");
    }
    benchmark::DoNotOptimize(result.data.via.map.size);
    msgpack_unpacked_destroy(&result);
  }
  msgpack_sbuffer_destroy(&sbuf);
}

BENCHMARK(BM_BiBundlerSerialize);
BENCHMARK(BM_MsgpackPack);
BENCHMARK(BM_BiBundlerDeserialize);
BENCHMARK(BM_MsgpackUnpack);

// Collects the real time per iteration of each run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void PrintRatio(const char* what, const char* ours, const char* peer) {
  auto a = g_ns.find(ours), b = g_ns.find(peer);
  if (a == g_ns.end() || b == g_ns.end() || a->second <= 0) return;
  printf("ratio %-12s msgpack-c / bi_bundler = %.2f  (%.0f ns vs %.0f ns)\n", what,
         b->second / a->second, b->second, a->second);
}

}  // namespace

int main(int argc, char** argv) {
  memset(g_block, 0x5A, sizeof(g_block));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio("serialize", "BM_BiBundlerSerialize", "BM_MsgpackPack");
  PrintRatio("deserialize", "BM_BiBundlerDeserialize", "BM_MsgpackUnpack");
  benchmark::Shutdown();
  return 0;
}
