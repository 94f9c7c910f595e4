// A record of 20 small entries (integers, short strings, a 100-byte block and
// one nested container of 5 integers) written and read as a bi_bundler and
// as the same content in msgpack-c, the sides in turns (support/compare.h).
// Serializing is measured twice: from a bundle built beforehand, and with
// the building of the bundle (msgpack-c always packs from the values).
//
// --probe=<quendal|msgpack>:<deserialize|build|serialize>:<count> runs one
// side's operation <count> times and exits, so that cachegrind can count
// its instructions and data references per bundle (see
// cachegrind_per_bundle.sh).
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "msgpack_fresh.h"
#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"
#include "support/compare.h"

using namespace halvik::av;

namespace {

// Holds one record in two hand-written forms, MakeBundle for the bi_bundler side and PackRecord
// for the msgpack-c side, and measures turning each into bytes and back. The two lists have to
// stay equal entry by entry, or the sides no longer do the same work. The BM_ functions hand their
// loops to bench::Comparison, while Probe runs the operations in a plain counted loop. Both forms
// read g_block, which main fills before either path starts.
unsigned char g_block[100];

// Returns a new bundle that the caller owns and must give back with Release.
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

// Writes the length head, then the bytes. Both calls must get the same n, since a reader takes
// that many bytes as the string: "port" gives a one-byte head for 4 and four bytes of text.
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
  // The head promises 20 pairs, and msgpack-c does not check that while packing. With one pair
  // fewer, the unpacking in Packed runs out of bytes; with one more, it stops before the last
  // pair.
  msgpack_pack_map(pk, 20);
  PackKey(pk, "id");
  // The integer packers pick the shortest form for the value, not for the type: 42 takes one byte,
  // 5060 three and 123456 five.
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

// Every side produces a fresh heap block and frees it, as serialize hands
// its block to the caller.
void SerializeOnce(bi_bundler* b) {
  void* data = nullptr;
  int size = 0;
  b->serialize(&data, &size);
  benchmark::DoNotOptimize(data);
  free(data);
}

// Keeps the packed bytes together with the tree decoded from them, as ready input for the loops.
// Strings in the tree point into sbuf, so the buffer must live as long as the tree. Share it by
// reference, as the loops do, since the destructor frees both members.
struct Packed {
  Packed() {
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    PackRecord(&pk);
    msgpack_unpacked_init(&tree);
    size_t off = 0;
    ok = msgpack_unpack_next(&tree, sbuf.data, sbuf.size, &off) == MSGPACK_UNPACK_SUCCESS;
  }
  ~Packed() {
    msgpack_unpacked_destroy(&tree);
    msgpack_sbuffer_destroy(&sbuf);
  }
  msgpack_sbuffer sbuf;
  msgpack_unpacked tree;
  bool ok = false;
};

void BM_SerializeExisting(benchmark::State& state) {
  bi_bundler* b = MakeBundle();
  Packed packed;
  if (!packed.ok) state.SkipWithError("msgpack unpack failed");
  bench::Comparison(state, "serialize an existing 20-entry bundle")
      .Loop("quendal", bench::Times([b] { SerializeOnce(b); }))
      .Loop("msgpack-c values", bench::Times([] { bench::PackFresh(PackRecord); }))
      .Loop("msgpack-c object", bench::Times([&packed] {
              // Packs from the decoded tree, so this row starts from data already held in
              // containers, as the bundle row does; the row before it starts from constants.
              bench::PackFresh(
                  [&](msgpack_packer* pk) { msgpack_pack_object(pk, packed.tree.data); });
            }))
      .Goal(2.0)
      .Run();
  b->Release();
}

void BM_BuildAndSerialize(benchmark::State& state) {
  bench::Comparison(state, "build and serialize a 20-entry bundle")
      .Loop("quendal", bench::Times([] {
              bi_bundler* b = MakeBundle();
              SerializeOnce(b);
              // Release is inside the timed loop, so each pass also pays for giving up the bundle.
              b->Release();
            }))
      .Loop("msgpack-c values", bench::Times([] { bench::PackFresh(PackRecord); }))
      .Goal(0.6)
      .Run();
}

void BM_Deserialize(benchmark::State& state) {
  bi_bundler* src = MakeBundle();
  void* data = nullptr;
  int size = 0;
  src->serialize(&data, &size);
  src->Release();
  Packed packed;
  bool ok = packed.ok;
  bench::Comparison(state, "deserialize a 20-entry bundle")
      .Loop("quendal", bench::Times([&] {
              bi_bundler* b = nullptr;
              bi_create_bundler(&b);
              // The call stands left of && so that it runs on every pass, while ok, once false,
              // stays false. With the operands swapped, one failure would make the later passes
              // skip the reading and look fast.
              ok = b->deserialize(data, size) && ok;
              benchmark::DoNotOptimize(b);
              b->Release();
            }))
      .Loop("msgpack-c", bench::Times([&] {
              msgpack_unpacked result;
              msgpack_unpacked_init(&result);
              size_t off = 0;
              ok = msgpack_unpack_next(&result, packed.sbuf.data, packed.sbuf.size, &off) ==
                       MSGPACK_UNPACK_SUCCESS &&
                   ok;
              benchmark::DoNotOptimize(result.data.via.map.size);
              msgpack_unpacked_destroy(&result);
            }))
      .Goal(1.0)
      .Run();
  if (!ok) state.SkipWithError("a side failed to read its block");
  state.counters["quendal_bytes"] = size;
  state.counters["msgpack_bytes"] = static_cast<double>(packed.sbuf.size);
  free(data);
}

// --probe: one side's operation `count` times; 0 on success, 2 for a bad
// argument, 1 when a side failed.
int Probe(const char* arg) {
  char who[16] = {0}, what[16] = {0};
  long long count = 0;
  // "quendal:build:1000" fills who, what and a count of 1000. Width 15 leaves room for the
  // terminator in the 16-byte arrays; a longer name then misses its colon and returns 2, as an
  // empty name or a count below 1 does.
  if (sscanf(arg, "%15[^:]:%15[^:]:%lld", who, what, &count) != 3 || count <= 0) return 2;
  const bool ours = strcmp(who, "quendal") == 0;
  if (!ours && strcmp(who, "msgpack") != 0) return 2;
  bool ok = true;
  if (strcmp(what, "deserialize") == 0) {
    Packed packed;
    bi_bundler* src = MakeBundle();
    void* data = nullptr;
    int size = 0;
    // If packing failed, serialize is skipped, the loop does not start and free gets a null
    // pointer, which it accepts. Both inputs are made whichever side was named, so the setup is
    // the same for the two.
    ok = packed.ok && src->serialize(&data, &size);
    src->Release();
    for (long long i = 0; ok && i < count; ++i) {
      if (ours) {
        bi_bundler* b = nullptr;
        bi_create_bundler(&b);
        ok = b->deserialize(data, size);
        benchmark::DoNotOptimize(b);
        b->Release();
      } else {
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        size_t off = 0;
        ok = msgpack_unpack_next(&result, packed.sbuf.data, packed.sbuf.size, &off) ==
             MSGPACK_UNPACK_SUCCESS;
        benchmark::DoNotOptimize(result.data.via.map.size);
        msgpack_unpacked_destroy(&result);
      }
    }
    free(data);
  } else if (strcmp(what, "build") == 0) {
    // A pass here covers building, serializing and releasing, as in BM_BuildAndSerialize.
    for (long long i = 0; i < count; ++i) {
      if (ours) {
        bi_bundler* b = MakeBundle();
        SerializeOnce(b);
        b->Release();
      } else {
        bench::PackFresh(PackRecord);
      }
    }
  } else if (strcmp(what, "serialize") == 0) {
    // Built for the msgpack side too, which does not use it, so the work outside the loop is
    // equal.
    bi_bundler* b = MakeBundle();
    for (long long i = 0; i < count; ++i) {
      if (ours) {
        SerializeOnce(b);
      } else {
        bench::PackFresh(PackRecord);
      }
    }
    b->Release();
  } else {
    return 2;
  }
  return ok ? 0 : 1;
}

}  // namespace

// One iteration is enough for the framework, because these functions leave the repeating to
// Comparison.
BENCHMARK(BM_SerializeExisting)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndSerialize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deserialize)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  memset(g_block, 0x5A, sizeof(g_block));
  for (int i = 1; i < argc; ++i) {
    // The prefix is 8 characters long, so Probe gets the text after the equals sign. A probe ends
    // the program here, before bench::Main sees the arguments.
    if (strncmp(argv[i], "--probe=", 8) == 0) return Probe(argv[i] + 8);
  }
  return bench::Main(argc, argv);
}
