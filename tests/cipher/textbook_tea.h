// Textbook TEA on 32-bit words with a cycle count, written from the
// published algorithm and independent of the library's code, plus the
// byte helpers the cipher tests share.
#ifndef QUENDAL_TESTS_CIPHER_TEXTBOOK_TEA_H
#define QUENDAL_TESTS_CIPHER_TEXTBOOK_TEA_H

#include <stdint.h>

#include <string>
#include <vector>

namespace textbook {

inline void Encipher(uint32_t v[2], const uint32_t k[4], int cycles) {
  uint32_t y = v[0], z = v[1], sum = 0;
  const uint32_t delta = 0x9E3779B9;
  for (int n = cycles; n-- > 0;) {
    sum += delta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  v[0] = y;
  v[1] = z;
}

inline void Decipher(uint32_t v[2], const uint32_t k[4], int cycles) {
  uint32_t y = v[0], z = v[1];
  const uint32_t delta = 0x9E3779B9;
  uint32_t sum = delta * static_cast<uint32_t>(cycles);
  for (int n = cycles; n-- > 0;) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= delta;
  }
  v[0] = y;
  v[1] = z;
}

inline uint32_t BE32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// One 8-byte block through the 16-cycle cipher, bytes as big-endian words.
inline void Block(const unsigned char* in, const unsigned char* key, unsigned char* out,
                  bool decrypt) {
  uint32_t v[2] = {BE32(in), BE32(in + 4)};
  const uint32_t k[4] = {BE32(key), BE32(key + 4), BE32(key + 8), BE32(key + 12)};
  if (decrypt) {
    Decipher(v, k, 16);
  } else {
    Encipher(v, k, 16);
  }
  PutBE32(out, v[0]);
  PutBE32(out + 4, v[1]);
}

// Decrypts a whole ciphertext of either chaining mode back to the padded
// message (head, pad, salt, data, seven zeros), without any check.
inline std::vector<unsigned char> UnchainPadded(const std::vector<unsigned char>& c,
                                                const unsigned char* key, bool second_mode) {
  std::vector<unsigned char> p(c.size());
  unsigned char prev_c[8] = {0}, prev_x[8] = {0};
  for (size_t off = 0; off + 8 <= c.size(); off += 8) {
    unsigned char in[8], x[8];
    for (int j = 0; j < 8; ++j) in[j] = c[off + j] ^ (second_mode ? prev_x[j] : 0);
    Block(in, key, x, true);
    for (int j = 0; j < 8; ++j) {
      p[off + j] = x[j] ^ prev_c[j];
      prev_x[j] = x[j];
      prev_c[j] = c[off + j];
    }
  }
  return p;
}

}  // namespace textbook

#endif  // QUENDAL_TESTS_CIPHER_TEXTBOOK_TEA_H
