// Strict number parsing, number-to-text and UTF-16 length.
#include "quendal/numbers.h"

#include <stdio.h>
#include <stdlib.h>

#include <limits>
#include <type_traits>

namespace {

// Returns -1 for a character that is no digit in the chosen base, which is what ends the digit
// loop in StrictParse.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accumulates with wrap-around in the unsigned form of T; the parse fails
// once the magnitude passes T's largest positive value (for signed T also
// for negative numbers), but goes on so that *out holds what accumulated.
template <typename T>
unsigned char StrictParse(const char* text, T* out) {
  using U = typename std::make_unsigned<T>::type;
  const bool is_signed = std::is_signed<T>::value;
  const U limit = static_cast<U>(std::numeric_limits<T>::max());
  if (!out) return 0;
  *out = 0;
  if (!text || !*text) return 0;
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  // A minus sign is consumed only for signed T. For unsigned T it stays in place, the digit loop
  // stops at once, and the call fails with *out at 0.
  if (*p == '+') {
    ++p;
  } else if (*p == '-' && is_signed) {
    negative = true;
    ++p;
  }
  bool hex = false;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    hex = true;
    p += 2;
  }
  const U base = hex ? 16 : 10;
  bool failed = false;
  U acc = 0;
  for (int d; (d = DigitValue(*p, hex)) >= 0; ++p) {
    const U digit = static_cast<U>(d);
    // The test runs before the multiplication, because acc * base + digit could wrap and look
    // small again. For int, with acc at 214748364, a digit 7 passes since (2147483647 - 7) / 10 is
    // 214748364, while a digit 8 gives 214748363 and fails.
    if (acc > (limit - digit) / base) failed = true;
    acc = static_cast<U>(acc * base + digit);
  }
  // Negating in U wraps by definition, where negating a signed T could overflow.
  if (negative) acc = static_cast<U>(U(0) - acc);
  *out = static_cast<T>(acc);
  while (*p == ' ') ++p;
  // Only trailing spaces may follow the digits: "12a" leaves 12 in *out but returns 0.
  return (!failed && *p == '\0') ? 1 : 0;
}

// On success the caller owns *text and must release it with free(); on failure neither output is
// written. The 21 bytes hold the longest value, 18446744073709551615 with its 20 digits, and the
// NUL.
unsigned char ToText(unsigned long long v, char** text, int* len) {
  if (!text || !len) return 0;
  char* block = static_cast<char*>(malloc(21));
  if (!block) return 0;
  *len = snprintf(block, 21, "%llu", v);
  *text = block;
  return 1;
}

}  // namespace

// An empty string passes, as no character in it fails the test.
unsigned char qd_isalldigit(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return 0;
  return 1;
}

unsigned char qd_uint642str(unsigned long long v, char** text, int* len) {
  return ToText(v, text, len);
}

unsigned char qd_int642str(long long v, char** text, int* len) {
  return ToText(static_cast<unsigned long long>(v), text, len);
}

unsigned char qd_str2int(const char* text, int* out) {
  return StrictParse(text, out);
}
unsigned char qd_str2uint32(const char* text, unsigned int* out) {
  return StrictParse(text, out);
}
unsigned char qd_str2int64(const char* text, long long* out) {
  return StrictParse(text, out);
}
unsigned char qd_str2uint64(const char* text, unsigned long long* out) {
  return StrictParse(text, out);
}

long long qd_strtoll(const char* text, char** end, int base) {
  return strtoll(text, end, base);
}

unsigned long long qd_strtoull(const char* text, char** end, int base) {
  return strtoull(text, end, base);
}

// Counts UTF-16 code units, so a surrogate pair adds two.
int qd_strlen(const char16_t* text) {
  if (!text) return 0;
  int n = 0;
  while (text[n]) ++n;
  return n;
}
