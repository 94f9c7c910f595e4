// UTF-8 <-> UTF-16 conversions into string objects and malloc'ed buffers.
#include "quendal/encoding.h"

#include <stdlib.h>

#include "core/string_storage.h"
#include "core/utf8_codec.h"

namespace halvik {
namespace av {

// Converts text between UTF-8 and UTF-16, each direction either into a string object or into a
// malloc'ed, zero-terminated buffer that the caller must free. Decoding tries an estimated size
// first and retries with the worst case on overflow, while encoding measures the exact length
// before it writes. Null or empty input gives 0, and the buffer forms return the length without
// the terminator.
unsigned char qdutf82utf16(const char* src, unsigned int len, qd::strutf16& out) {
  if (src == nullptr || len == 0 || len > qd::storage::kMaxLength) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  // Sized from a quick count, exact for valid input; invalid input that
  // needs more falls back to the worst case of one unit per byte.
  size_t hint = codec::Utf8UnitsHint(s, len);
  // Starting at kOverflow sends a hint of 0 straight to the worst-case pass.
  size_t units = codec::kOverflow;
  if (hint != 0) {
    if (out.resize(static_cast<uint32_t>(hint)) != hint) return 0;
    units = codec::Utf8Decode(s, len, out.data(), hint);
  }
  if (units == codec::kOverflow) {
    if (out.resize(len) != len) {
      out.clear();
      return 0;
    }
    units = codec::Utf8Decode(s, len, out.data(), len);
  }
  out.resize(static_cast<uint32_t>(units));
  return 1;
}

unsigned int qdutf82utf16(const char* src, unsigned int len, char16_t** out) {
  if (src == nullptr || len == 0 || out == nullptr || len > qd::storage::kMaxLength) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  size_t hint = codec::Utf8UnitsHint(s, len);
  char16_t* buf = static_cast<char16_t*>(malloc((hint + 1) * sizeof(char16_t)));
  if (buf == nullptr) return 0;
  // The limit is hint, not hint + 1, which keeps the last unit free for the terminator.
  size_t units = codec::Utf8Decode(s, len, buf, hint);
  if (units == codec::kOverflow) {
    char16_t* bigger =
        static_cast<char16_t*>(realloc(buf, (static_cast<size_t>(len) + 1) * sizeof(char16_t)));
    if (bigger == nullptr) {
      // A failed realloc leaves the old block allocated, so it must be freed here.
      free(buf);
      return 0;
    }
    buf = bigger;
    units = codec::Utf8Decode(s, len, buf, len);
  }
  buf[units] = 0;
  *out = buf;
  return static_cast<unsigned int>(units);
}

unsigned char qdutf162utf8(const char16_t* src, unsigned int len, qd::strutf8& out) {
  if (src == nullptr || len == 0) return 0;
  size_t n = codec::Utf16EncodedLength(src, len);
  // The limit applies to the encoded length, not to len, because the text can grow: the single
  // unit U+20AC takes 3 bytes.
  if (n > qd::storage::kMaxLength) return 0;
  if (out.resize(static_cast<uint32_t>(n)) != n) return 0;
  codec::Utf16Encode(src, len, reinterpret_cast<uint8_t*>(out.data()), n);
  return 1;
}

unsigned int qdutf162utf8(const char16_t* src, unsigned int len, char** out) {
  if (src == nullptr || len == 0 || out == nullptr) return 0;
  size_t n = codec::Utf16EncodedLength(src, len);
  if (n > qd::storage::kMaxLength) return 0;
  char* buf = static_cast<char*>(malloc(n + 1));
  if (buf == nullptr) return 0;
  codec::Utf16Encode(src, len, reinterpret_cast<uint8_t*>(buf), n);
  buf[n] = 0;
  *out = buf;
  // The caller's pointer is written only on success, so after a 0 it must not be read or freed.
  return static_cast<unsigned int>(n);
}

}  // namespace av
}  // namespace halvik
