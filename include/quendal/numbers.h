// Strict text-to-number parsers, number-to-text, and the length of a UTF-16
// text. All functions may be called from any thread.
#ifndef QUENDAL_NUMBERS_H
#define QUENDAL_NUMBERS_H

#ifndef __cplusplus
#include <uchar.h>
#endif

#include "quendal/export.h"

QD_BEGIN_EXTERN_C

// 1 when every character of text is '0' to '9' (also for ""), else 0; 0 for
// a null text.
QD_EXPORT unsigned char qd_isalldigit(const char* text);

// Writes v in decimal into a new 21-byte block and stores it in *text and
// its length in *len. Returns 1; 0 (nothing allocated) when an out pointer
// is null or memory runs out. The caller releases *text with free.
QD_EXPORT unsigned char qd_uint642str(unsigned long long v, char** text, int* len);

// As qd_uint642str, writing the unsigned value of v's bits: -1 gives
// "18446744073709551615".
QD_EXPORT unsigned char qd_int642str(long long v, char** text, int* len);

// Strict parsers. Rules: leading and trailing spaces (0x20 only) are
// skipped; then an optional sign ('+' or '-'; unsigned forms: '+' only);
// then "0x"/"0X" and hexadecimal digits, or decimal digits ("010" is ten).
// The result is 1 only when the whole text was read and the magnitude does
// not exceed the largest positive value of the type (so "-2147483648" is
// refused by qd_str2int). A null or empty text gives 0. *out always holds
// what was accumulated (wrapped, negated for '-'), 0 for a null or empty
// text; a text of only spaces, a sign or "0x" gives 1 with 0.
QD_EXPORT unsigned char qd_str2int(const char* text, int* out);
QD_EXPORT unsigned char qd_str2uint32(const char* text, unsigned int* out);
QD_EXPORT unsigned char qd_str2int64(const char* text, long long* out);
QD_EXPORT unsigned char qd_str2uint64(const char* text, unsigned long long* out);

// The C library's strtoll and strtoull, unchanged.
QD_EXPORT long long qd_strtoll(const char* text, char** end, int base);
QD_EXPORT unsigned long long qd_strtoull(const char* text, char** end, int base);

// Number of 16-bit units before the first 0 unit; 0 for a null pointer.
QD_EXPORT int qd_strlen(const char16_t* text);

QD_END_EXTERN_C

#endif  // QUENDAL_NUMBERS_H
