// TEA block cipher (16 cycles), its two padded chaining modes, the 4-byte
// frame cipher and the text form of an encrypted user number.
//
// Byte layouts are fixed whatever the host's byte order: blocks and keys are
// read as 32-bit big-endian words. The padded message that both chaining
// modes encrypt is
//
//   head (1 byte: low 3 bits the pad count p, high 5 bits random)
//   pad (p random bytes) | salt (2 random bytes) | data (n bytes) | 7 zeros
//
// with p = (8 - (n + 10) % 8) % 8, so a ciphertext is n + 10 + p bytes, a
// multiple of 8 and at least 16. Random bytes are the low 8 bits of
// successive qd_rand() values.
//
// No function keeps state of its own; all may be called from any thread on
// distinct buffers. Keys always come from the caller.
#ifndef QUENDAL_TEA_H
#define QUENDAL_TEA_H

#include "quendal/export.h"
#include "quendal/stream.h"

QD_BEGIN_EXTERN_C

// Encrypts one 8-byte block `in` with the 16-byte `key` into the 8-byte `out`
// (16 cycles of TEA, delta 0x9E3779B9). `out` may equal `in`. All three
// pointers must be valid; nothing is checked.
QD_EXPORT void TeaEncryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out);

// Inverse of TeaEncryptECB. `out` may equal `in`.
QD_EXPORT void TeaDecryptECB(const unsigned char* in, const unsigned char* key, unsigned char* out);

// Ciphertext length of both chaining modes for a message of n bytes:
// n + 10 + p (16 for n = 0..6, 24 for 7..14, ...). Returns -1 for a negative
// n or one whose ciphertext length would not fit an int.
QD_EXPORT int zr_symmetry_encrypt2_len(int n);

// First mode: cipher-block chaining with a zero initial vector over the
// padded message. Writes zr_symmetry_encrypt2_len(n) bytes to `out`, which the
// caller provides (the size is not checked), and sets *out_len to that count.
// A negative n, a null `out` or `key`, or a null `in` with n > 0 writes
// nothing and sets *out_len (when not null) to 0.
QD_EXPORT void zr_symmetry_encrypt(const char* in, int n, const char* key, char* out, int* out_len);

// Decrypts a first-mode ciphertext of `len` bytes. On entry *out_len is the
// capacity of `out`; on success it is set to the message length and 1 is
// returned. Returns 0 (refused) for a length that is not a multiple of 8 or
// below 16, an impossible pad count, a capacity below the message length, a
// tail that is not zero, or a null argument. No byte is read beyond `len` or
// written beyond the capacity; after a refusal `out` and *out_len are not to
// be relied on.
QD_EXPORT unsigned char zr_symmetry_decrypt(const char* in, int len, const char* key, char* out,
                                            int* out_len);

// Second mode: X(i) = P(i) ^ C(i-1), C(i) = E(X(i)) ^ X(i-1), with C(-1) and
// X(-1) zero. Same contract as zr_symmetry_encrypt.
QD_EXPORT void zr_symmetry_encrypt2(const char* in, int n, const char* key, char* out,
                                    int* out_len);

// Decrypts a second-mode ciphertext. Same contract as zr_symmetry_decrypt.
QD_EXPORT unsigned char zr_symmetry_decrypt2(const char* in, int len, const char* key, char* out,
                                             int* out_len);

// Frame cipher on a 4-byte frame of two 16-bit words (host order), changed in
// place, with a key of four 16-bit words: the TEA cycle on 16-bit words,
// 32 cycles, all arithmetic modulo 2^16, cycle constant 0x9E37 (the high half
// of the TEA delta); decryption starts from the sum 32 * 0x9E37 = 0xC6E0.
QD_EXPORT void _4bytesEncryptAFrame(unsigned short* frame, const unsigned short* key);

// Inverse of _4bytesEncryptAFrame with the same key. Both pointers must be
// valid.
QD_EXPORT void _4bytesDecryptAFrame(unsigned short* frame, const unsigned short* key);

QD_END_EXTERN_C

namespace halvik {
namespace av {

// Encrypts the 4 bytes of `uin` (little-endian, whatever the host) with
// zr_symmetry_encrypt2 and the 16-byte `key`, and stores the 16-byte result
// as text in `result`, replacing its content. The text takes 6 bits at a
// time, most significant first (no fill characters), each as one character
// of A-Z a-z 0-9, except that 34, 62 and 63 become "ia", "ib" and "ic": a bare
// 'i' never appears, and the text is 22 characters plus one for each such
// pair. A null key leaves `result` empty. Returns 0. Any thread; `result`
// must not be used elsewhere meanwhile.
QD_EXPORT int store_encrypt_uin_new(const signed char* key, unsigned int uin, qd::stream& result);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TEA_H
