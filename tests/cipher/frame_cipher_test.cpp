// The 4-byte frame cipher: fixed vectors (frame delta 0x9E37, computed
// separately) and round trips.
#include <gtest/gtest.h>

#include <random>

#include "quendal/tea.h"

namespace {

TEST(FrameCipher, KnownAnswersAndRoundTrip) {
  const struct {
    unsigned short plain[2];
    unsigned short key[4];
    unsigned short cipher[2];
  } rows[] = {
      {{0x1234, 0xabcd}, {0x0102, 0x0304, 0x0506, 0x0708}, {0xbfa4, 0xbd66}},
      {{0x0000, 0x0000}, {0x0000, 0x0000, 0x0000, 0x0000}, {0x984e, 0x401e}},
      {{0xffff, 0x0001}, {0xffff, 0xfffe, 0x8000, 0x7fff}, {0xa83c, 0x06c9}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.plain[0]);
    unsigned short frame[2] = {row.plain[0], row.plain[1]};
    // Encryption overwrites the frame in place, so the decryption below starts from the ciphertext
    // just checked, not from the table.
    _4bytesEncryptAFrame(frame, row.key);
    EXPECT_EQ(frame[0], row.cipher[0]);
    EXPECT_EQ(frame[1], row.cipher[1]);
    _4bytesDecryptAFrame(frame, row.key);
    EXPECT_EQ(frame[0], row.plain[0]);
    EXPECT_EQ(frame[1], row.plain[1]);
  }
}

TEST(FrameCipher, RandomFramesRoundTrip) {
  std::mt19937 gen(3);
  int unchanged = 0;
  for (int i = 0; i < 1000; ++i) {
    unsigned short key[4], frame[2], orig[2];
    for (auto& k : key) k = static_cast<unsigned short>(gen());
    // orig keeps the plaintext, because both calls overwrite frame.
    for (int j = 0; j < 2; ++j) orig[j] = frame[j] = static_cast<unsigned short>(gen());
    _4bytesEncryptAFrame(frame, key);
    if (frame[0] == orig[0] && frame[1] == orig[1]) ++unchanged;
    _4bytesDecryptAFrame(frame, key);
    ASSERT_EQ(frame[0], orig[0]) << "round " << i;
    ASSERT_EQ(frame[1], orig[1]) << "round " << i;
  }
  // A random 32-bit frame should encrypt to itself about once in 2^32 tries, so one chance hit is
  // tolerated. The round trip alone would also pass if both functions did nothing; this count
  // would then be 1000.
  EXPECT_LT(unchanged, 2);
}

}  // namespace
