// TeaEncryptECB / TeaDecryptECB against fixed vectors and a textbook TEA.
#include "quendal/tea.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>

#include "textbook_tea.h"

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

void FromHex(const char* hex, unsigned char* out) {
  for (size_t i = 0; hex[2 * i]; ++i) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out[i] = static_cast<unsigned char>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
}

// The textbook code itself, at the published 32 cycles, gives the published
// vector for a zero key and block.
TEST(TeaBlock, TextbookReferenceMatchesPublishedVector) {
  uint32_t v[2] = {0, 0};
  const uint32_t k[4] = {0, 0, 0, 0};
  textbook::Encipher(v, k, 32);
  EXPECT_EQ(v[0], 0x41EA3A0Au);
  EXPECT_EQ(v[1], 0x94BAA940u);
}

// 16-cycle vectors, computed separately from the published algorithm.
TEST(TeaBlock, KnownAnswers) {
  struct Row {
    const char* plain;
    const char* key;
    const char* cipher;
  } rows[] = {
      {"0000000000000000", "00000000000000000000000000000000", "a889f798182d8083"},
      {"0123456789abcdef", "00112233445566778899aabbccddeeff", "7cf6c0032c4af316"},
      {"ffffffffffffffff", "ffffffffffffffffffffffffffffffff", "b06c79416d10fe9f"},
      {"8000000000000001", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "edc50fcd851ac675"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    unsigned char plain[8], key[16], out[8], back[8];
    FromHex(row.plain, plain);
    FromHex(row.key, key);
    TeaEncryptECB(plain, key, out);
    EXPECT_EQ(Hex(out, 8), row.cipher);
    TeaDecryptECB(out, key, back);
    EXPECT_EQ(Hex(back, 8), row.plain);
  }
}

// Random blocks and keys, unaligned buffers and in-place use agree with the
// textbook cipher.
TEST(TeaBlock, AgreesWithTextbookTea) {
  std::mt19937 gen(12345);
  alignas(8) unsigned char buf[64];
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    for (unsigned char& b : buf) b = static_cast<unsigned char>(gen());
    unsigned char* plain = buf + 1 + round % 7;  // odd offsets too
    const unsigned char* key = buf + 20 + round % 5;
    unsigned char expected[8], back[8];
    textbook::Block(plain, key, expected, false);
    unsigned char saved[8];
    memcpy(saved, plain, 8);
    TeaEncryptECB(plain, key, plain);  // in place
    ASSERT_EQ(Hex(plain, 8), Hex(expected, 8));
    textbook::Block(plain, key, back, true);
    ASSERT_EQ(Hex(back, 8), Hex(saved, 8));
    TeaDecryptECB(plain, key, plain);
    ASSERT_EQ(Hex(plain, 8), Hex(saved, 8));
  }
}

}  // namespace
