// BI codecs: hex text, base-48 hash text, hash and GUID names, character
// sets and 64-bit numbers.
#include "quendal/bi_codec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bi/bi_text.h"
#include "quendal/log.h"
#include "quendal/numbers.h"

namespace halvik {
namespace av {

namespace {

// Both alphabets are indexed by digit value, so their order is part of the text format: moving one
// character changes how existing names encode and decode.
const char kHexDigits[] = "0123456789ABCDEF";
const char kHashAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ~@$%`(){}[]_";
// 23 digits are the fewest that hold 128 bits in base 48: 48^22 is below 2^128 and 48^23 is above
// it.
const int kHashDigits = 23;
const int kIdBytes = 16;

// Takes hex digits of either case, so 'b' and 'B' both give 11, and returns -1 for anything else;
// bi_decode16 relies on that -1 to refuse bad text before it allocates.
int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// Digit value of a hash character (lower-case letters taken as upper case),
// or -1.
int HashValue(unsigned c) {
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  // strchr also matches the terminating zero, which would come back as digit 48, so 0 is turned
  // away first. Units above 0x7F go too, since strchr narrows its argument to char and a wide unit
  // could then match an ASCII character.
  if (c == 0 || c > 0x7F) return -1;
  const char* hit = strchr(kHashAlphabet, int(c));
  return hit == nullptr ? -1 : int(hit - kHashAlphabet);
}

// Writes the 23 hash characters of the 16 identifier bytes into text.
void EncodeHash(const unsigned char* id, char* text) {
  // The identifier is read as one 128-bit little-endian number in 16-bit words, the lowest word
  // first, whatever the machine's byte order.
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = unsigned(id[2 * i]) | (unsigned(id[2 * i + 1]) << 8);
  int top = 7;
  int n = 0;
  // Each round divides the whole number by 48 and emits the remainder, so the least significant
  // digit comes first. An identifier of first byte 49 and zeros elsewhere leaves remainder 1, then
  // 1, and the text is "11" followed by 21 zeros.
  while (top >= 0 && n < kHashDigits) {
    while (top >= 0 && words[top] == 0) --top;
    if (top < 0) break;
    unsigned rem = 0;
    for (int i = top; i >= 0; --i) {
      // rem is at most 47, so cur stays below 48 * 65536 and fits 32 bits.
      unsigned cur = rem * 65536u + words[i];
      words[i] = cur / 48;
      rem = cur % 48;
    }
    text[n++] = kHashAlphabet[rem];
  }
  while (n < kHashDigits) text[n++] = '0';
  text[kHashDigits] = 0;
}

// Decodes 23 digit values (least significant first) into 16 bytes; a number
// of 2^128 or more keeps its low 16 bytes.
void DecodeHash(unsigned* digits, unsigned char* id) {
  memset(id, 0, kIdBytes);
  int top = kHashDigits - 1;
  int n = 0;
  // The reverse long division: each pass divides the base-48 number by 256 in place, destroying
  // digits, and the remainder is the next byte. Digits 1, 1 give 1 * 48 + 1 = 49 as the first
  // byte; once the number reaches zero, the bytes left keep the zeros of the memset.
  while (n < kIdBytes) {
    while (top >= 0 && digits[top] == 0) --top;
    if (top < 0) break;
    unsigned rem = 0;
    for (int i = top; i >= 0; --i) {
      unsigned cur = rem * 48u + digits[i];
      digits[i] = cur / 256;
      rem = cur % 256;
    }
    id[n++] = static_cast<unsigned char>(rem);
  }
}

}  // namespace

unsigned char bi_encode16(const void* data, unsigned n, tag_bi_stru16& out) {
  // Empty input succeeds without touching out, so earlier text in it stays.
  if (n == 0) return 1;
  // The limit keeps 2 * n within int and the allocation at no more than 0x7FFFFFFE bytes.
  if (data == nullptr || n > 0x1FFFFFFFu) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  char16_t* text = static_cast<char16_t*>(malloc((size_t(n) * 2 + 1) * sizeof(char16_t)));
  if (text == nullptr) return 0;
  for (unsigned i = 0; i < n; ++i) {
    text[2 * i] = char16_t(kHexDigits[p[i] >> 4]);
    text[2 * i + 1] = char16_t(kHexDigits[p[i] & 0x0F]);
  }
  text[2 * size_t(n)] = 0;
  // The old text is released only once the new one is complete, so a failure above leaves out as
  // it was.
  free(out.m_pData);
  out.m_pData = text;
  out.m_nLen = static_cast<int>(2 * n);
  return 1;
}

unsigned char bi_encode16(const tag_bi_buf& in, tag_bi_stru16& out) {
  return bi_encode16(in.m_pData, in.m_nLen > 0 ? unsigned(in.m_nLen) : 0, out);
}

unsigned char bi_decode16(const char* text, int n, tag_bi_buf& out) {
  if (text == nullptr || n < 1 || (n & 1) != 0) return 0;
  // All digits are checked before the allocation, so bad text needs no cleanup and leaves out
  // unchanged.
  for (int i = 0; i < n; ++i) {
    if (HexValue(static_cast<unsigned char>(text[i])) < 0) return 0;
  }
  unsigned char* bytes = static_cast<unsigned char*>(malloc(size_t(n) / 2));
  if (bytes == nullptr) return 0;
  for (int i = 0; i < n / 2; ++i) {
    // Every digit was checked above, so both values are 0 to 15.
    const unsigned hi = unsigned(HexValue(static_cast<unsigned char>(text[2 * i])));
    const unsigned lo = unsigned(HexValue(static_cast<unsigned char>(text[2 * i + 1])));
    bytes[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  free(out.m_pData);
  out.m_pData = bytes;
  out.m_nLen = n / 2;
  return 1;
}

unsigned char bi_decode16(const tag_bi_str& in, tag_bi_buf& out) {
  return bi_decode16(in.m_pData, in.m_nLen, out);
}

unsigned char bi_encodehash(const tag_bi_buf& in, tag_bi_str& out) {
  if (in.m_nLen != kIdBytes || in.m_pData == nullptr) return 0;
  char text[kHashDigits + 1];
  EncodeHash(in.m_pData, text);
  return bi_put_str(out, text, kHashDigits);
}

unsigned char bi_decodehash(const tag_bi_stru16& in, tag_bi_buf& out) {
  // The length must be exactly 23; an extension has to be cut off first, as bi_hashname2guidname
  // does.
  if (in.m_nLen != kHashDigits || in.m_pData == nullptr) return 0;
  unsigned digits[kHashDigits];
  for (int i = 0; i < kHashDigits; ++i) {
    int v = HashValue(in.m_pData[i]);
    if (v < 0) return 0;
    digits[i] = unsigned(v);
  }
  unsigned char id[kIdBytes];
  DecodeHash(digits, id);
  return bi_put_buf(out, id, kIdBytes);
}

// Splits off the last 4 units as a tail and turns the rest into 32 hex digits. As bi_decodehash
// accepts only 23 units, just names of 27 units convert: 23 + 4 become 32 digits plus the tail.
unsigned char bi_hashname2guidname(const tag_bi_stru16& hash, tag_bi_str& guid) {
  if (hash.m_nLen <= 4 || hash.m_pData == nullptr) return 0;
  int headLen = hash.m_nLen - 4;
  tag_bi_stru16 head(hash.m_pData, unsigned(headLen));
  tag_bi_stru16 tail(hash.m_pData + headLen, 4u);
  tag_bi_buf id;
  if (!bi_decodehash(head, id)) return 0;
  tag_bi_stru16 hex16;
  if (!bi_encode16(id, hex16)) return 0;
  tag_bi_str hex(hex16);
  tag_bi_str tail8(tail);
  if (hex.m_nLen != 32 || tail8.m_pData == nullptr) return 0;
  char area[50];
  (void)snprintf(area, sizeof(area), "%s%s", hex.m_pData, tail8.m_pData);
  return bi_put_str(guid, area, 0xFFFFFFFFu);
}

// A name that does not fit the expected shape is copied through unchanged and still returns 1, so
// success does not mean that a conversion took place.
unsigned char bi_guidname2hashname(const tag_bi_str& guid, tag_bi_str& hash) {
  const int n = guid.m_nLen;
  // The lengths count optional punctuation: 42, for example, is 32 digits, a 4-character tail, 4
  // dashes and 2 braces.
  if (n != 36 && n != 37 && n != 41 && n != 42 && n != 43) {
    // hash and guid may be the same object; then it already holds the result and is not assigned
    // to itself.
    if (&hash != &guid) hash = guid;
    return 1;
  }
  char kept[44];
  int k = 0;
  for (int i = 0; i < n; ++i) {
    char c = guid.m_pData[i];
    if (c == '-' || c == '{' || c == '}') continue;
    // Zeros directly after the 32 digits are dropped, because k stays at 32 while they are
    // skipped. An unpunctuated name of 37 characters with one such zero keeps 36.
    if (c == '0' && k == 32) continue;
    kept[k++] = c;
  }
  tag_bi_buf id;
  // The length test comes first, so 32 characters of kept are known to be filled before they are
  // decoded.
  if ((k != 36 && k != 37) || !bi_decode16(kept, 32, id)) {
    if (&hash != &guid) hash = guid;
    return 1;
  }
  char text[kHashDigits + 6];
  EncodeHash(id.m_pData, text);
  // The tail of 4 or 5 characters overwrites the terminator EncodeHash wrote, so the text is no
  // longer zero-terminated and its length, 27 or 28, is passed explicitly.
  memcpy(text + kHashDigits, kept + 32, size_t(k - 32));
  bi_put_str(hash, text, unsigned(kHashDigits + k - 32));
  return 1;
}

namespace {

// Converts n units of text with `convert` into out through bi_put_str; 0
// (out unchanged) when there is nothing to convert or nothing converts.
template <typename In, typename Unit, typename Out>
unsigned char ConvertInto(const In* text, unsigned n,
                          unsigned (*convert)(const In*, unsigned, Unit**), Out& out) {
  Unit* units = nullptr;
  unsigned got = (text != nullptr && n > 0) ? convert(text, n, &units) : 0;
  unsigned char r = got > 0 ? bi_put_str(out, units, got) : 0;
  // The converter's buffer belongs to this function and is released on every path; it is still
  // null when no conversion ran.
  free(units);
  return r;
}

// Empties out, then stores the decimal text that `format` makes of v;
// returns format's result.
template <typename V>
unsigned char NumberInto(V v, unsigned char (*format)(V, char**, int*), tag_bi_str& out) {
  // Clearing first means a failed format leaves out empty rather than holding an earlier number.
  out.empty();
  char* text = nullptr;
  int len = 0;
  unsigned char r = format(v, &text, &len);
  if (r && text != nullptr && len > 0) bi_put_str(out, text, unsigned(len));
  free(text);
  return r;
}

}  // namespace

unsigned char bi_gbk2utf16(const char* text, unsigned n, tag_bi_stru16& out) {
  return ConvertInto(text, n, &bi_text_gbk_to_utf16, out);
}

unsigned char bi_utf82utf16(const char* text, unsigned n, tag_bi_stru16& out) {
  return ConvertInto(text, n, &bi_text_utf8_to_utf16, out);
}

unsigned char bi_utf162gbk(const char16_t* text, unsigned n, tag_bi_str& out) {
  return ConvertInto(text, n, &bi_text_utf16_to_gbk, out);
}

unsigned char bi_utf162utf8(const char16_t* text, unsigned n, tag_bi_str& out) {
  return ConvertInto(text, n, &bi_text_utf16_to_utf8, out);
}

unsigned char bi_int642str(long long v, tag_bi_str& out) {
  return NumberInto(v, &qd_int642str, out);
}

unsigned char bi_uint642str(unsigned long long v, tag_bi_str& out) {
  return NumberInto(v, &qd_uint642str, out);
}

unsigned char bi_str2uint64(const char* text, unsigned long long& v) {
  // Set before parsing, so v does not keep the caller's old value if the parser fails without
  // writing it.
  v = 0;
  return qd_str2uint64(text, &v);
}

int BrokenCodec_debug() {
  // The counter is passed as the line argument, so the same message is logged five times, numbered
  // 420 to 424, wherever this code stands.
  for (int line = 420; line <= 424; ++line)
    qdsyslog(1, "bimess", line, "===== -> BrokenCodec Fail! <- =====");
  return 0;
}

}  // namespace av
}  // namespace halvik
