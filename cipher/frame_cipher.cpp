// _4bytesEncryptAFrame / _4bytesDecryptAFrame: the TEA cycle on two 16-bit
// words, 32 cycles, everything modulo 2^16.
//
// Frame delta: 0x9E37, the high half of the TEA delta 0x9E3779B9 (odd, so the
// 32 running sums are distinct). The decryption sum starts at
// 32 * 0x9E37 modulo 2^16 = 0xC6E0.
#include <stdint.h>

#include "quendal/tea.h"

namespace {

constexpr uint32_t kFrameDelta = 0x9E37u;
constexpr int kFrameCycles = 32;
constexpr uint32_t kMask = 0xFFFFu;

// The low 16 bits of a sum, xor or left shift depend only on the low 16
// bits of the operands, so masking once per update is exact; the right shift
// needs a masked operand, which y and z always are.
inline uint32_t Mix(uint32_t v, uint32_t sum, uint32_t ka, uint32_t kb) {
  return ((v << 4) + ka) ^ (v + sum) ^ ((v >> 5) + kb);
}

}  // namespace

void _4bytesEncryptAFrame(unsigned short* frame, const unsigned short* key) {
  uint32_t y = frame[0], z = frame[1], sum = 0;
  const uint32_t k0 = key[0], k1 = key[1], k2 = key[2], k3 = key[3];
  for (int i = 0; i < kFrameCycles; ++i) {
    sum = (sum + kFrameDelta) & kMask;
    y = (y + Mix(z, sum, k0, k1)) & kMask;
    z = (z + Mix(y, sum, k2, k3)) & kMask;
  }
  frame[0] = static_cast<unsigned short>(y);
  frame[1] = static_cast<unsigned short>(z);
}

void _4bytesDecryptAFrame(unsigned short* frame, const unsigned short* key) {
  uint32_t y = frame[0], z = frame[1], sum = (kFrameDelta * kFrameCycles) & kMask;
  const uint32_t k0 = key[0], k1 = key[1], k2 = key[2], k3 = key[3];
  for (int i = 0; i < kFrameCycles; ++i) {
    z = (z - Mix(y, sum, k2, k3)) & kMask;
    y = (y - Mix(z, sum, k0, k1)) & kMask;
    sum = (sum - kFrameDelta) & kMask;
  }
  frame[0] = static_cast<unsigned short>(y);
  frame[1] = static_cast<unsigned short>(z);
}
