// Throughput of zr_symmetry_encrypt2 / zr_symmetry_decrypt2 against a
// textbook 16-cycle TEA in cipher-block chaining (zero initial vector, the
// same big-endian byte layout), on 64 KiB and 64 MiB messages. After the
// run, prints each library figure as a ratio of the textbook figure.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quendal/tea.h"

namespace {

const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// ---- textbook TEA, 16 cycles, cipher-block chaining ----
inline uint32_t BE32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void TextbookCbcEncrypt(const unsigned char* in, size_t n, const unsigned char* key,
                        unsigned char* out) {
  const uint32_t k[4] = {BE32(key), BE32(key + 4), BE32(key + 8), BE32(key + 12)};
  uint32_t cy = 0, cz = 0;
  for (size_t off = 0; off + 8 <= n; off += 8) {
    uint32_t y = BE32(in + off) ^ cy, z = BE32(in + off + 4) ^ cz, sum = 0;
    for (int i = 0; i < 16; ++i) {
      sum += 0x9E3779B9;
      y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
      z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
    PutBE32(out + off, cy = y);
    PutBE32(out + off + 4, cz = z);
  }
}

void TextbookCbcDecrypt(const unsigned char* in, size_t n, const unsigned char* key,
                        unsigned char* out) {
  const uint32_t k[4] = {BE32(key), BE32(key + 4), BE32(key + 8), BE32(key + 12)};
  uint32_t cy = 0, cz = 0;
  for (size_t off = 0; off + 8 <= n; off += 8) {
    const uint32_t c0 = BE32(in + off), c1 = BE32(in + off + 4);
    uint32_t y = c0, z = c1, sum = 0xE3779B90;
    for (int i = 0; i < 16; ++i) {
      z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
      y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
      sum -= 0x9E3779B9;
    }
    PutBE32(out + off, y ^ cy);
    PutBE32(out + off + 4, z ^ cz);
    cy = c0;
    cz = c1;
  }
}

std::vector<unsigned char> Message(size_t n) {
  std::vector<unsigned char> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 131 + 7);
  return m;
}

void BM_Textbook_Encrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto msg = Message(n);
  std::vector<unsigned char> out(n);
  for (auto _ : state) {
    TextbookCbcEncrypt(msg.data(), n, kKey, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Textbook_Decrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto msg = Message(n);
  std::vector<unsigned char> cipher(n), out(n);
  TextbookCbcEncrypt(msg.data(), n, kKey, cipher.data());
  for (auto _ : state) {
    TextbookCbcDecrypt(cipher.data(), n, kKey, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Quendal_Encrypt2(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto msg = Message(static_cast<size_t>(n));
  std::vector<char> out(static_cast<size_t>(zr_symmetry_encrypt2_len(n)));
  for (auto _ : state) {
    int len = 0;
    zr_symmetry_encrypt2(reinterpret_cast<const char*>(msg.data()), n,
                         reinterpret_cast<const char*>(kKey), out.data(), &len);
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Quendal_Decrypt2(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto msg = Message(static_cast<size_t>(n));
  std::vector<char> cipher(static_cast<size_t>(zr_symmetry_encrypt2_len(n)));
  int cipher_len = 0;
  zr_symmetry_encrypt2(reinterpret_cast<const char*>(msg.data()), n,
                       reinterpret_cast<const char*>(kKey), cipher.data(), &cipher_len);
  std::vector<char> out(static_cast<size_t>(n));
  for (auto _ : state) {
    int len = n;
    const unsigned char ok = zr_symmetry_decrypt2(
        cipher.data(), cipher_len, reinterpret_cast<const char*>(kKey), out.data(), &len);
    if (!ok || len != n) state.SkipWithError("decryption refused");
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

constexpr int64_t k64KiB = 64 << 10;
constexpr int64_t k64MiB = 64 << 20;

BENCHMARK(BM_Textbook_Encrypt)->Arg(k64KiB)->Arg(k64MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Quendal_Encrypt2)->Arg(k64KiB)->Arg(k64MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Textbook_Decrypt)->Arg(k64KiB)->Arg(k64MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Quendal_Decrypt2)->Arg(k64KiB)->Arg(k64MiB)->Unit(benchmark::kMicrosecond);

// Console output as usual, plus the bytes per second of every run kept for
// the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  void PrintRatios() const {
    const char* pairs[][2] = {{"BM_Quendal_Encrypt2", "BM_Textbook_Encrypt"},
                              {"BM_Quendal_Decrypt2", "BM_Textbook_Decrypt"}};
    std::printf("\nthroughput against the textbook loop (goal: at least 0.90)\n");
    for (const auto& pair : pairs) {
      for (const char* size : {"/65536", "/67108864"}) {
        const auto ours = rates_.find(std::string(pair[0]) + size);
        const auto peer = rates_.find(std::string(pair[1]) + size);
        if (ours == rates_.end() || peer == rates_.end() || peer->second <= 0) continue;
        std::printf("  %-30s %8.1f MB/s  textbook %8.1f MB/s  ratio %.2f\n", ours->first.c_str(),
                    ours->second / 1e6, peer->second / 1e6, ours->second / peer->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
