// The library's own UTF-8 decoder and encoder (internal).
//
// Decoding turns each invalid or truncated sequence into U+FFFD, taking the
// longest prefix that could have begun a valid sequence (at least one byte)
// as one error. Encoding writes the unit 0 as C0 80, a surrogate pair as four
// bytes and any unpaired surrogate as three bytes. Both use 16-byte SIMD
// steps for runs of ASCII where the target has SSE2; the decoder takes runs
// of three-byte characters 8 at a time where the processor has SSSE3.
#ifndef QUENDAL_CORE_UTF8_CODEC_H
#define QUENDAL_CORE_UTF8_CODEC_H

#include <stddef.h>
#include <stdint.h>

namespace halvik {
namespace av {
namespace codec {

// Returned by Utf8Decode when the output would not fit.
constexpr size_t kOverflow = static_cast<size_t>(-1);

// Units the decoder produces for n bytes of valid UTF-8 (for invalid input
// the count may be too small or too large; Utf8Decode then reports overflow
// or returns fewer units). At most n.
size_t Utf8UnitsHint(const uint8_t* s, size_t n);

// Decodes n bytes into at most cap units; returns the number written, or
// kOverflow when cap units do not suffice. cap = n always suffices.
size_t Utf8Decode(const uint8_t* s, size_t n, char16_t* out, size_t cap);

// Exact number of bytes Utf16Encode writes for n units.
size_t Utf16EncodedLength(const char16_t* s, size_t n);

// Writes the UTF-8 form of n units into out, which holds out_len =
// Utf16EncodedLength(s, n) bytes; writes exactly those bytes, no terminator.
void Utf16Encode(const char16_t* s, size_t n, uint8_t* out, size_t out_len);

}  // namespace codec
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CORE_UTF8_CODEC_H
