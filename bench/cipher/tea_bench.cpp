// Throughput of zr_symmetry_encrypt2 / zr_symmetry_decrypt2 against a
// textbook 16-cycle TEA in cipher-block chaining (zero initial vector, the
// same big-endian byte layout), on 64 KiB and 64 MiB messages, the sides in
// turns (support/compare.h). The goal is a ratio of at least 0.90.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "quendal/tea.h"
#include "support/compare.h"

namespace {

// Times encryption and decryption of a generated message under this one key, with the library's
// functions on one side and the TEA written out below on the other. Each decrypt loop reads
// ciphertext that its own side made beforehand, so the two ciphertexts never have to match. The
// textbook functions handle whole 8-byte blocks only, which both message sizes consist of.
const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// ---- textbook TEA, 16 cycles, cipher-block chaining ----
inline uint32_t BE32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit. The first four key bytes give 0x10325476.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Each block is XORed with the ciphertext of the block before, kept in cy and cz, and then goes
// through the cycles. A tail shorter than 8 bytes is neither read nor written; 65536 bytes make
// 8192 full blocks.
void TextbookCbcEncrypt(const unsigned char* in, size_t n, const unsigned char* key,
                        unsigned char* out) {
  const uint32_t k[4] = {BE32(key), BE32(key + 4), BE32(key + 8), BE32(key + 12)};
  uint32_t cy = 0, cz = 0;
  for (size_t off = 0; off + 8 <= n; off += 8) {
    uint32_t y = BE32(in + off) ^ cy, z = BE32(in + off + 4) ^ cz, sum = 0;
    for (int i = 0; i < 16; ++i) {
      sum += 0x9E3779B9;
      y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
      // Uses the y changed just above, so the order of the two lines matters and decryption has to
      // undo z first.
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
    // The sum the encryptor ends with: 16 times 0x9E3779B9, cut to 32 bits. Stepping down from it
    // meets the same sums in reverse.
    uint32_t y = c0, z = c1, sum = 0xE3779B90;
    for (int i = 0; i < 16; ++i) {
      z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
      y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
      sum -= 0x9E3779B9;
    }
    PutBE32(out + off, y ^ cy);
    PutBE32(out + off + 4, z ^ cz);
    // The chain continues with the ciphertext, not the plaintext; c0 and c1 still hold it even if
    // out and in are the same buffer.
    cy = c0;
    cz = c1;
  }
}

std::vector<unsigned char> Message(size_t n) {
  std::vector<unsigned char> m(n);
  // Keeps the low byte, so the message starts 7, 138, 13 and is the same on every run.
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 131 + 7);
  return m;
}

void BM_Encrypt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto msg = Message(static_cast<size_t>(n));
  std::vector<unsigned char> textbook(static_cast<size_t>(n));
  // Sized by the library's own length function, as its output need not be n bytes long like the
  // textbook's.
  std::vector<char> ours(static_cast<size_t>(zr_symmetry_encrypt2_len(n)));
  bench::Comparison(state, "encrypt " + std::to_string(n) + " bytes")
      .Bytes(n)
      .Goal(0.9)
      .Loop("quendal encrypt2", bench::Times([&] {
              int len = 0;
              zr_symmetry_encrypt2(reinterpret_cast<const char*>(msg.data()), n,
                                   reinterpret_cast<const char*>(kKey), ours.data(), &len);
              benchmark::DoNotOptimize(len);
              benchmark::ClobberMemory();
            }))
      .Loop("textbook CBC", bench::Times([&] {
              TextbookCbcEncrypt(msg.data(), static_cast<size_t>(n), kKey, textbook.data());
              benchmark::DoNotOptimize(textbook.data());
              benchmark::ClobberMemory();
            }))
      .Run();
}

void BM_Decrypt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto msg = Message(static_cast<size_t>(n));
  std::vector<unsigned char> textbook_cipher(static_cast<size_t>(n)),
      textbook(static_cast<size_t>(n));
  TextbookCbcEncrypt(msg.data(), static_cast<size_t>(n), kKey, textbook_cipher.data());
  std::vector<char> cipher(static_cast<size_t>(zr_symmetry_encrypt2_len(n)));
  int cipher_len = 0;
  zr_symmetry_encrypt2(reinterpret_cast<const char*>(msg.data()), n,
                       reinterpret_cast<const char*>(kKey), cipher.data(), &cipher_len);
  std::vector<char> ours(static_cast<size_t>(n));
  bool ok = true;
  bench::Comparison(state, "decrypt " + std::to_string(n) + " bytes")
      .Bytes(n)
      .Goal(0.9)
      .Loop("quendal decrypt2", bench::Times([&] {
              // Set to n again for each pass, and it must equal n afterwards for the pass to
              // count. The call comes before && ok, so a failure is remembered without skipping
              // later work.
              int len = n;
              ok = zr_symmetry_decrypt2(cipher.data(), cipher_len,
                                        reinterpret_cast<const char*>(kKey), ours.data(), &len) &&
                   len == n && ok;
              benchmark::DoNotOptimize(len);
              benchmark::ClobberMemory();
            }))
      .Loop("textbook CBC", bench::Times([&] {
              TextbookCbcDecrypt(textbook_cipher.data(), static_cast<size_t>(n), kKey,
                                 textbook.data());
              benchmark::DoNotOptimize(textbook.data());
              benchmark::ClobberMemory();
            }))
      .Run();
  if (!ok) state.SkipWithError("decryption refused");
}

constexpr int64_t k64KiB = 64 << 10;
// This is 67108864, which still fits the int that the benchmarks turn the argument into.
constexpr int64_t k64MiB = 64 << 20;

}  // namespace

BENCHMARK(BM_Encrypt)->Arg(k64KiB)->Arg(k64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Arg(k64KiB)->Arg(k64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
