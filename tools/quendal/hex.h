// Hexadecimal text of byte blocks, through the library's codecs.
#ifndef QUENDAL_TOOLS_QUENDAL_HEX_H
#define QUENDAL_TOOLS_QUENDAL_HEX_H

#include <stddef.h>

#include <string>

namespace quendal_tool {

// Two upper-case digits per byte, high nibble first ("" for no bytes).
std::string ToHex(const void* data, size_t n);

// The bytes of a text of hexadecimal digit pairs (either case; "" gives no
// bytes). False, out unchanged, for an odd number of digits or another
// character.
bool FromHex(const std::string& text, std::string& out);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_HEX_H
