// Inline core of the 16-cycle TEA block function, shared by the block and
// chaining functions so that the chaining loops keep everything in registers.
#ifndef QUENDAL_CIPHER_TEA_BLOCK_H
#define QUENDAL_CIPHER_TEA_BLOCK_H

#include <stdint.h>

namespace halvik {
namespace av {
namespace tea {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 16;
constexpr uint32_t kDecryptSum = kDelta * kCycles;  // 0xE3779B90 modulo 2^32

// Big-endian word access, byte by byte: the result does not depend on the
// host's byte order or on the alignment of p.
inline uint32_t LoadBE32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void StoreBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The key as four big-endian words k0..k3.
struct Key {
  uint32_t k[4];
  explicit Key(const unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) k[i] = LoadBE32(bytes + 4 * i);
  }
};

// One block held as two words (y = bytes 0..3, z = bytes 4..7).
struct Block {
  uint32_t y;
  uint32_t z;
};

inline Block LoadBlock(const unsigned char* p) {
  return Block{LoadBE32(p), LoadBE32(p + 4)};
}

inline void StoreBlock(unsigned char* p, Block b) {
  StoreBE32(p, b.y);
  StoreBE32(p + 4, b.z);
}

inline Block Encrypt(Block b, const Key& key) {
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t y = b.y, z = b.z, sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  return Block{y, z};
}

inline Block Decrypt(Block b, const Key& key) {
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t y = b.y, z = b.z, sum = kDecryptSum;
  for (int i = 0; i < kCycles; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
  return Block{y, z};
}

inline Block Xor(Block a, Block b) {
  return Block{a.y ^ b.y, a.z ^ b.z};
}

}  // namespace tea
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CIPHER_TEA_BLOCK_H
