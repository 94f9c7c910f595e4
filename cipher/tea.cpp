// TeaEncryptECB / TeaDecryptECB: one 8-byte block, 16 cycles.
#include "quendal/tea.h"

#include "cipher/tea_block.h"

namespace tea = halvik::av::tea;

void TeaEncryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out) {
  // The key is 16 bytes, read as four big-endian words.
  const tea::Key k(key);
  // The block is loaded whole before storing, so in and out may coincide.
  tea::StoreBlock(out, tea::Encrypt(tea::LoadBlock(in), k));
}

void TeaDecryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out) {
  const tea::Key k(key);
  tea::StoreBlock(out, tea::Decrypt(tea::LoadBlock(in), k));
}
