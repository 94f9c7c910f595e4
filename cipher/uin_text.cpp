// store_encrypt_uin_new: an encrypted user number as printable text.
#include "quendal/tea.h"

namespace halvik {
namespace av {
namespace {

// 6-bit values 0..61; 34 ('i') and 62, 63 are written as two characters.
const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kEscapedI = 34;

// Appends the text of one 6-bit value; returns the characters written.
inline int PutValue(unsigned v, unsigned char* text) {
  if (v == kEscapedI || v >= 62) {
    text[0] = 'i';
    text[1] = static_cast<unsigned char>(v == kEscapedI ? 'a' : v == 62 ? 'b' : 'c');
    return 2;
  }
  text[0] = static_cast<unsigned char>(kDigits[v]);
  return 1;
}

}  // namespace

int store_encrypt_uin_new(const signed char* key, unsigned int uin, qd::stream& result) {
  const unsigned char plain[4] = {
      static_cast<unsigned char>(uin), static_cast<unsigned char>(uin >> 8),
      static_cast<unsigned char>(uin >> 16), static_cast<unsigned char>(uin >> 24)};
  char cipher[512];
  int cipher_len = 0;
  zr_symmetry_encrypt2(reinterpret_cast<const char*>(plain), 4, reinterpret_cast<const char*>(key),
                       cipher, &cipher_len);

  // At most two characters per 6 bits.
  unsigned char text[(512 * 8 / 6 + 1) * 2];
  int n = 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(cipher);
  int i = 0;
  for (; i + 3 <= cipher_len; i += 3) {
    n += PutValue(b[i] >> 2, text + n);
    n += PutValue(((b[i] & 3u) << 4) | (b[i + 1] >> 4), text + n);
    n += PutValue(((b[i + 1] & 15u) << 2) | (b[i + 2] >> 6), text + n);
    n += PutValue(b[i + 2] & 63u, text + n);
  }
  const int rest = cipher_len - i;
  if (rest == 1) {
    n += PutValue(b[i] >> 2, text + n);
    n += PutValue((b[i] & 3u) << 4, text + n);
  } else if (rest == 2) {
    n += PutValue(b[i] >> 2, text + n);
    n += PutValue(((b[i] & 3u) << 4) | (b[i + 1] >> 4), text + n);
    n += PutValue((b[i + 1] & 15u) << 2, text + n);
  }
  result.assign(text, static_cast<uint32_t>(n));
  return 0;
}

}  // namespace av
}  // namespace halvik
