/*
 * Turns bytes into hexadecimal digits and back by way of the library's base16 codec, moving the
 * results from its buffer types into std::string.
 */
#include "hex.h"

#include <limits.h>

#include <new>

#include "quendal/bi_buf.h"
#include "quendal/bi_codec.h"

namespace quendal_tool {

using halvik::av::tag_bi_buf;
using halvik::av::tag_bi_stru16;

std::string ToHex(const void* data, size_t n) {
  std::string text;
  // The codec takes an unsigned count: longer blocks go in pieces.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    unsigned piece = n > (1u << 30) ? (1u << 30) : unsigned(n);
    tag_bi_stru16 digits;
    if (!halvik::av::bi_encode16(p, piece, digits)) throw std::bad_alloc();
    for (int i = 0; i < digits.m_nLen; ++i) text += char(digits.m_pData[i]);
    p += piece;
    n -= piece;
  }
  return text;
}

bool FromHex(const std::string& text, std::string& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  // The decoder takes an int length, so a longer text is refused before the cast could change its
  // value.
  if (text.size() > size_t(INT_MAX)) return false;
  tag_bi_buf bytes;
  if (!halvik::av::bi_decode16(text.data(), int(text.size()), bytes)) return false;
  // Assigned only after decoding has succeeded, which leaves out untouched on failure.
  out.assign(reinterpret_cast<const char*>(bytes.m_pData), size_t(bytes.m_nLen));
  return true;
}

}  // namespace quendal_tool
