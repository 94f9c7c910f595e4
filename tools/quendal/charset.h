// Where a text stops being convertible, found with the C library's iconv.
// The tool converts through the library; this only locates the sequences
// that the library's converters would replace, so that they can be named.
#ifndef QUENDAL_TOOLS_QUENDAL_CHARSET_H
#define QUENDAL_TOOLS_QUENDAL_CHARSET_H

#include <stddef.h>

#include <string>

namespace quendal_tool {

// Why a conversion stopped.
enum class Stop {
  kNone,       // everything converts
  kInvalid,    // a sequence the source encoding does not allow, or a
               // character the target cannot represent
  kTruncated,  // a sequence cut off by the end of the input
};

struct ScanResult {
  Stop stop = Stop::kNone;
  size_t offset = 0;  // input byte where the conversion stopped
};

// Converts (data, n) from the iconv encoding `from` to `to` and says where it
// stops. Fails (exit code 1) when the C library has no such converter.
ScanResult Scan(const char* from, const char* to, const void* data, size_t n);

// True when (data, n) is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsUtf8(const void* data, size_t n);

// The code point of the character that starts at data[0] in the iconv
// encoding `from` (n bytes available), or -1 when none can be read there.
long CodePointAt(const char* from, const void* data, size_t n);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_CHARSET_H
