// msgpack-c packing into a fresh buffer, the way the BI benchmarks' peer
// sides make and free one block per operation as our serializers do.
#ifndef QUENDAL_BENCH_BI_MSGPACK_FRESH_H
#define QUENDAL_BENCH_BI_MSGPACK_FRESH_H

#include <benchmark/benchmark.h>
#include <msgpack.h>

namespace bench {

// Runs pack(&packer) over a new buffer, then frees the buffer.
template <class Pack>
void PackFresh(Pack pack) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  pack(&pk);
  benchmark::DoNotOptimize(sbuf.data);
  msgpack_sbuffer_destroy(&sbuf);
}

}  // namespace bench

#endif  // QUENDAL_BENCH_BI_MSGPACK_FRESH_H
