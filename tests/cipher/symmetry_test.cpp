// The padded chaining modes: lengths, byte layout (checked with the textbook
// cipher), round trips and every refusal of the decryption.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "quendal/tea.h"
#include "textbook_tea.h"

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

struct Mode {
  const char* name;
  bool second;
  void (*encrypt)(const char*, int, const char*, char*, int*);
  unsigned char (*decrypt)(const char*, int, const char*, char*, int*);
};
const Mode kModes[] = {
    {"first mode", false, &zr_symmetry_encrypt, &zr_symmetry_decrypt},
    {"second mode", true, &zr_symmetry_encrypt2, &zr_symmetry_decrypt2},
};

const char* C(const unsigned char* p) {
  return reinterpret_cast<const char*>(p);
}
char* C(unsigned char* p) {
  return reinterpret_cast<char*>(p);
}

Bytes Encrypt(const Mode& mode, const Bytes& msg) {
  // Exactly the advertised size, so that the sanitizer sees any overrun.
  Bytes out(static_cast<size_t>(zr_symmetry_encrypt2_len(static_cast<int>(msg.size()))));
  int out_len = -1;
  mode.encrypt(C(msg.data()), static_cast<int>(msg.size()), C(kKey), C(out.data()), &out_len);
  EXPECT_EQ(out_len, static_cast<int>(out.size()));
  return out;
}

// Decrypts into a buffer of exactly `capacity` bytes.
unsigned char Decrypt(const Mode& mode, const Bytes& cipher, int capacity, Bytes* msg) {
  Bytes out(static_cast<size_t>(capacity));
  int len = capacity;
  const unsigned char ok =
      mode.decrypt(C(cipher.data()), static_cast<int>(cipher.size()), C(kKey), C(out.data()), &len);
  if (ok) {
    EXPECT_GE(len, 0);
    EXPECT_LE(len, capacity);
    out.resize(static_cast<size_t>(len));
  }
  *msg = out;
  return ok;
}

Bytes RandomBytes(std::mt19937& gen, size_t n) {
  Bytes b(n);
  for (unsigned char& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

TEST(Symmetry, CiphertextLength) {
  const struct {
    int n;
    int len;
  } rows[] = {{0, 16},  {1, 16},  {6, 16},  {7, 24},      {14, 24}, {15, 32},
              {22, 32}, {23, 40}, {30, 40}, {1000, 1016}, {-1, -1}, {0x7fffffff, -1}};
  for (const auto& row : rows) {
    EXPECT_EQ(zr_symmetry_encrypt2_len(row.n), row.len) << "n = " << row.n;
  }
}

// Every length 0..40 in both modes: the padded message under the textbook
// cipher has the documented layout, and decryption gives the message back.
TEST(Symmetry, RoundTripAndLayoutForEveryLengthUpTo40) {
  std::mt19937 gen(7);
  for (const Mode& mode : kModes) {
    for (int n = 0; n <= 40; ++n) {
      SCOPED_TRACE(std::string(mode.name) + ", n = " + std::to_string(n));
      const Bytes msg = RandomBytes(gen, static_cast<size_t>(n));
      const Bytes cipher = Encrypt(mode, msg);
      ASSERT_EQ(cipher.size() % 8, 0u);

      const Bytes padded = textbook::UnchainPadded(cipher, kKey, mode.second);
      const int pad = padded[0] & 7;
      EXPECT_EQ(pad, (8 - (n + 10) % 8) % 8);
      ASSERT_EQ(padded.size(), static_cast<size_t>(n + 10 + pad));
      EXPECT_EQ(Bytes(padded.begin() + 3 + pad, padded.end() - 7), msg);
      EXPECT_EQ(Bytes(padded.end() - 7, padded.end()), Bytes(7, 0));

      Bytes back;
      ASSERT_EQ(Decrypt(mode, cipher, n, &back), 1);
      EXPECT_EQ(back, msg);
    }
  }
}

TEST(Symmetry, SameMessageEncryptsDifferentlyEachTime) {
  const Bytes msg = {'s', 'a', 'm', 'e'};
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Bytes a = Encrypt(mode, msg);
    const Bytes b = Encrypt(mode, msg);
    EXPECT_NE(a, b);
    Bytes back;
    ASSERT_EQ(Decrypt(mode, a, 4, &back), 1);
    EXPECT_EQ(back, msg);
    ASSERT_EQ(Decrypt(mode, b, 4, &back), 1);
    EXPECT_EQ(back, msg);
  }
}

// A 16-byte first-mode/second-mode ciphertext whose first block carries the
// head byte `head` (both modes encrypt the first block alike).
Bytes CraftedTwoBlocks(unsigned char head) {
  Bytes plain(16, 0);
  plain[0] = head;
  Bytes c(16);
  textbook::Block(plain.data(), kKey, c.data(), false);
  unsigned char x[8];
  for (int j = 0; j < 8; ++j) x[j] = plain[8 + j] ^ c[j];
  textbook::Block(x, kKey, c.data() + 8, false);
  return c;
}

TEST(Symmetry, DecryptionRefusals) {
  std::mt19937 gen(99);
  const Bytes msg = RandomBytes(gen, 21);  // 32-byte ciphertext
  for (const Mode& mode : kModes) {
    const Mode& other = mode.second ? kModes[0] : kModes[1];
    const Bytes cipher = Encrypt(mode, msg);
    Bytes changed_last = cipher;
    changed_last.back() ^= 0x01;
    const struct {
      const char* what;
      Bytes cipher;
      int capacity;
    } rows[] = {
        {"length 8", Bytes(cipher.begin(), cipher.begin() + 8), 64},
        {"length 15", Bytes(cipher.begin(), cipher.begin() + 15), 64},
        {"length 20", Bytes(cipher.begin(), cipher.begin() + 20), 64},
        {"length 0", Bytes(), 64},
        {"capacity one byte short", cipher, 20},
        {"negative capacity", cipher, -1},
        {"changed last block", changed_last, 64},
        {"other mode's ciphertext", Encrypt(other, msg), 64},
        {"pad count leaves a negative length", CraftedTwoBlocks(0x07), 64},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(mode.name) + ": " + row.what);
      Bytes out(64, 0xA5);
      int len = row.capacity;
      EXPECT_EQ(mode.decrypt(C(row.cipher.data()), static_cast<int>(row.cipher.size()), C(kKey),
                             C(out.data()), &len),
                0);
      // Refusals decided before the message is reached write nothing.
      if (strcmp(row.what, "changed last block") != 0 &&
          strcmp(row.what, "other mode's ciphertext") != 0) {
        EXPECT_EQ(out, Bytes(64, 0xA5));
      }
    }
  }
}

// Nothing is written beyond the message, even with room to spare; a crafted
// pad count that still leaves a valid length decrypts.
TEST(Symmetry, DecryptionStaysWithinTheMessage) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Bytes msg = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const Bytes cipher = Encrypt(mode, msg);
    Bytes out(40, 0xA5);
    int len = 40;
    ASSERT_EQ(mode.decrypt(C(cipher.data()), static_cast<int>(cipher.size()), C(kKey),
                           C(out.data()), &len),
              1);
    ASSERT_EQ(len, 11);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), msg);
    EXPECT_EQ(Bytes(out.begin() + 11, out.end()), Bytes(29, 0xA5));

    // Head 0x06 in 16 bytes: six pad bytes, two salt bytes, no data. Only
    // the first mode's chaining was used to craft it, so the second mode's
    // tail check refuses it.
    Bytes empty;
    EXPECT_EQ(Decrypt(mode, CraftedTwoBlocks(0x06), 0, &empty), mode.second ? 0 : 1);
  }
}

TEST(Symmetry, NullArguments) {
  const Bytes cipher = Encrypt(kModes[0], Bytes{1, 2, 3});
  char out[16];
  int len = 16;
  EXPECT_EQ(zr_symmetry_decrypt(nullptr, 16, C(kKey), out, &len), 0);
  EXPECT_EQ(zr_symmetry_decrypt(C(cipher.data()), 16, nullptr, out, &len), 0);
  EXPECT_EQ(zr_symmetry_decrypt(C(cipher.data()), 16, C(kKey), out, nullptr), 0);
  EXPECT_EQ(zr_symmetry_decrypt(C(cipher.data()), 16, C(kKey), nullptr, &len), 0);

  int out_len = 99;
  zr_symmetry_encrypt2(nullptr, 5, C(kKey), out, &out_len);
  EXPECT_EQ(out_len, 0);
  out_len = 99;
  zr_symmetry_encrypt2("abc", -1, C(kKey), out, &out_len);
  EXPECT_EQ(out_len, 0);
}

}  // namespace
