// store_encrypt_uin_new: the text decodes back to a second-mode ciphertext of
// the user number's four little-endian bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quendal/stream.h"
#include "quendal/tea.h"

namespace {

namespace qd = halvik::av::qd;

// Reads the text back into 6-bit values; false on a character the alphabet
// never writes (a bare 'i', '+', '/', '=' or anything else).
bool DecodeValues(const std::string& text, std::vector<unsigned>* values) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 'i') {
      if (i + 1 >= text.size()) return false;
      const char next = text[++i];
      if (next == 'a') {
        values->push_back(34);
      } else if (next == 'b') {
        values->push_back(62);
      } else if (next == 'c') {
        values->push_back(63);
      } else {
        return false;
      }
      continue;
    }
    const size_t v = kDigits.find(text[i]);
    if (v == std::string::npos) return false;
    values->push_back(static_cast<unsigned>(v));
  }
  return true;
}

TEST(UinText, TextIsTheEncryptedNumberInTheEscapedAlphabet) {
  std::mt19937 gen(11);
  signed char key[16];
  int pairs_seen = 0;
  qd::stream text;
  text.assign(reinterpret_cast<const unsigned char*>("old content"), 11);
  for (int round = 0; round < 300; ++round) {
    for (auto& k : key) k = static_cast<signed char>(gen());
    const unsigned uin = round == 0 ? 0u : round == 1 ? 0xFFFFFFFFu : static_cast<unsigned>(gen());
    SCOPED_TRACE("uin " + std::to_string(uin));
    ASSERT_EQ(halvik::av::store_encrypt_uin_new(key, uin, text), 0);
    const std::string s(text.tos8(), text.size());

    std::vector<unsigned> values;
    ASSERT_TRUE(DecodeValues(s, &values)) << s;
    // 16 bytes make 22 values; each 34, 62 or 63 takes one more character.
    ASSERT_EQ(values.size(), 22u) << s;
    size_t escaped = 0;
    for (unsigned v : values) escaped += (v == 34 || v >= 62) ? 1 : 0;
    EXPECT_EQ(s.size(), 22 + escaped);
    pairs_seen += static_cast<int>(escaped);

    // Bits back to bytes: 128 bits in 22 values, the last value's low 4 bits
    // are fill and must be zero.
    std::vector<unsigned char> cipher;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned v : values) {
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        cipher.push_back(static_cast<unsigned char>(acc >> bits));
        acc &= (1u << bits) - 1;
      }
    }
    ASSERT_EQ(cipher.size(), 16u);
    EXPECT_EQ(acc, 0u);

    unsigned char plain[16];
    int len = 16;
    ASSERT_EQ(zr_symmetry_decrypt2(reinterpret_cast<const char*>(cipher.data()), 16,
                                   reinterpret_cast<const char*>(key),
                                   reinterpret_cast<char*>(plain), &len),
              1);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(plain[0], uin & 0xFF);
    EXPECT_EQ(plain[1], (uin >> 8) & 0xFF);
    EXPECT_EQ(plain[2], (uin >> 16) & 0xFF);
    EXPECT_EQ(plain[3], uin >> 24);
  }
  // With 300 random texts the pairs do occur (about 3 in 64 values).
  EXPECT_GT(pairs_seen, 0);
}

}  // namespace
