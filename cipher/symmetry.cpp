// The two padded chaining modes of TEA (zr_symmetry_*).
//
// Encryption builds the padded message on the fly: the random head, pad and
// salt come first, then the data, then seven zero bytes; each 8-byte block is
// encrypted and written as soon as it is complete. Blocks that lie wholly in
// the data are read straight from the caller's buffer.
#include <limits.h>
#include <stddef.h>

#include "cipher/tea_block.h"
#include "quendal/random.h"
#include "quendal/tea.h"

namespace halvik {
namespace av {
namespace tea {
namespace {

constexpr int kHeadLen = 1;  // pad count and random bits
constexpr int kSaltLen = 2;
constexpr int kTailLen = 7;  // zero bytes after the data
constexpr int kMaxPad = 7;
constexpr int kOverhead = kHeadLen + kSaltLen + kTailLen;  // 10

inline int PadCount(int n) {
  return (8 - (n + kOverhead) % 8) % 8;
}

inline unsigned char RandomByte() {
  return static_cast<unsigned char>(qd_rand() & 0xFF);
}

// Chaining state of both modes. First mode: C(i) = E(P(i) ^ C(i-1)).
// Second mode: X(i) = P(i) ^ C(i-1), C(i) = E(X(i)) ^ X(i-1).
template <bool kSecondMode>
struct Chain {
  const Key& key;
  Block prev_c{0, 0};
  Block prev_x{0, 0};

  Block EncryptNext(Block p) {
    const Block x = Xor(p, prev_c);
    Block c = Encrypt(x, key);
    if (kSecondMode) {
      c = Xor(c, prev_x);
      prev_x = x;
    }
    prev_c = c;
    return c;
  }

  Block DecryptNext(Block c) {
    const Block x = Decrypt(kSecondMode ? Xor(c, prev_x) : c, key);
    const Block p = Xor(x, prev_c);
    prev_x = x;
    prev_c = c;
    return p;
  }
};

template <bool kSecondMode>
void EncryptPadded(const unsigned char* in, int n, const unsigned char* key_bytes,
                   unsigned char* out, int* out_len) {
  if (out_len) *out_len = 0;
  if (n < 0 || n > INT_MAX - kOverhead - kMaxPad || !key_bytes || !out || (!in && n > 0)) return;

  const int pad = PadCount(n);
  unsigned char prefix[kHeadLen + kMaxPad + kSaltLen] = {};
  prefix[0] = static_cast<unsigned char>((RandomByte() & 0xF8) | pad);
  for (int i = 0; i < pad + kSaltLen; ++i) prefix[kHeadLen + i] = RandomByte();

  const size_t head = size_t(kHeadLen) + size_t(pad) + size_t(kSaltLen);  // data offset
  const size_t data_end = head + static_cast<size_t>(n);
  const size_t total = data_end + kTailLen;  // a multiple of 8

  const Key key(key_bytes);
  Chain<kSecondMode> chain{key};
  for (size_t off = 0; off < total; off += 8) {
    Block p;
    if (off >= head && off + 8 <= data_end) {
      p = LoadBlock(in + (off - head));
    } else {
      unsigned char tmp[8];
      for (size_t j = 0; j < 8; ++j) {
        const size_t pos = off + j;
        tmp[j] = pos < head ? prefix[pos] : pos < data_end ? in[pos - head] : 0;
      }
      p = LoadBlock(tmp);
    }
    StoreBlock(out + off, chain.EncryptNext(p));
    if (out_len) *out_len = static_cast<int>(off + 8);
  }
}

template <bool kSecondMode>
unsigned char DecryptPadded(const unsigned char* in, int len, const unsigned char* key_bytes,
                            unsigned char* out, int* out_len) {
  if (!in || !key_bytes || !out_len) return 0;
  if (len < 16 || len % 8 != 0) return 0;

  const Key key(key_bytes);
  Chain<kSecondMode> chain{key};
  unsigned char first[8];
  StoreBlock(first, chain.DecryptNext(LoadBlock(in)));

  const int pad = first[0] & kMaxPad;
  const int msg_len = len - pad - kOverhead;
  const int capacity = *out_len;
  // Nothing is written before the capacity is known to suffice.
  if (msg_len < 0 || msg_len > capacity || (!out && msg_len > 0)) return 0;
  *out_len = msg_len;

  const size_t head = size_t(kHeadLen) + size_t(pad) + size_t(kSaltLen);
  const size_t data_end = head + static_cast<size_t>(msg_len);
  const size_t total = static_cast<size_t>(len);  // == data_end + kTailLen
  unsigned char tail_bits = 0;

  for (size_t off = 0; off < total; off += 8) {
    unsigned char tmp[8];
    const unsigned char* plain = first;
    if (off > 0) {
      const Block p = chain.DecryptNext(LoadBlock(in + off));
      if (off >= head && off + 8 <= data_end) {
        StoreBlock(out + (off - head), p);
        continue;
      }
      StoreBlock(tmp, p);
      plain = tmp;
    }
    for (size_t j = 0; j < 8; ++j) {
      const size_t pos = off + j;
      if (pos < head) continue;
      if (pos < data_end) {
        // out is null only when msg_len is 0, and then no position is data.
        out[pos - head] = plain[j];  // NOLINT(clang-analyzer-core.NullDereference)
      } else {
        tail_bits |= plain[j];
      }
    }
  }
  return tail_bits == 0 ? 1 : 0;
}

}  // namespace
}  // namespace tea
}  // namespace av
}  // namespace halvik

namespace tea = halvik::av::tea;

int zr_symmetry_encrypt2_len(int n) {
  if (n < 0 || n > INT_MAX - tea::kOverhead - tea::kMaxPad) return -1;
  return n + tea::kOverhead + tea::PadCount(n);
}

void zr_symmetry_encrypt(const char* in, int n, const char* key, char* out, int* out_len) {
  tea::EncryptPadded<false>(reinterpret_cast<const unsigned char*>(in), n,
                            reinterpret_cast<const unsigned char*>(key),
                            reinterpret_cast<unsigned char*>(out), out_len);
}

unsigned char zr_symmetry_decrypt(const char* in, int len, const char* key, char* out,
                                  int* out_len) {
  return tea::DecryptPadded<false>(reinterpret_cast<const unsigned char*>(in), len,
                                   reinterpret_cast<const unsigned char*>(key),
                                   reinterpret_cast<unsigned char*>(out), out_len);
}

void zr_symmetry_encrypt2(const char* in, int n, const char* key, char* out, int* out_len) {
  tea::EncryptPadded<true>(reinterpret_cast<const unsigned char*>(in), n,
                           reinterpret_cast<const unsigned char*>(key),
                           reinterpret_cast<unsigned char*>(out), out_len);
}

unsigned char zr_symmetry_decrypt2(const char* in, int len, const char* key, char* out,
                                   int* out_len) {
  return tea::DecryptPadded<true>(reinterpret_cast<const unsigned char*>(in), len,
                                  reinterpret_cast<const unsigned char*>(key),
                                  reinterpret_cast<unsigned char*>(out), out_len);
}
