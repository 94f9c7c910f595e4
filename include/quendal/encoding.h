// Text conversion between UTF-8, UTF-16 (char16_t units, host byte order)
// and GBK (the Simplified Chinese double-byte code page 936).
//
// Every conversion has two forms:
// - string form: writes the result into a string object, replacing its
//   content, and returns 1 on success, 0 (string unchanged) otherwise;
// - buffer form: stores a block from malloc in *out and returns the number of
//   units produced; the caller frees the block with free. 0 means nothing was
//   converted and nothing was stored.
// Inputs are a pointer and a length in input units (bytes for UTF-8 and GBK,
// 16-bit units for UTF-16); they need no terminator and may hold zero units.
//
// UTF-8 is decoded by the library: each invalid or truncated sequence becomes
// U+FFFD. UTF-16 is encoded to UTF-8 by the library: the unit 0 becomes the
// two bytes C0 80 (so the output holds no zero byte before its end) and an
// unpaired surrogate becomes a three-byte sequence. GBK goes through the C
// library's converter with code page 936 tables (0x80 is the euro sign); a
// character that the tables cannot represent becomes '?'.
//
// Threads: all functions are reentrant and may be called from any number of
// threads at once; none logs.
#ifndef QUENDAL_ENCODING_H
#define QUENDAL_ENCODING_H

#include "quendal/export.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

// UTF-8 to UTF-16. Returns 0 (output unchanged) for a null source, len 0 or
// a lack of memory.
QD_EXPORT unsigned char qdutf82utf16(const char* src, unsigned int len, qd::strutf16& out);
// Buffer form: the block holds the units and a terminating 0 unit that the
// count excludes. Returns 0 without allocating for a null source, len 0, a
// null out or a lack of memory.
QD_EXPORT unsigned int qdutf82utf16(const char* src, unsigned int len, char16_t** out);

// UTF-16 to UTF-8. Returns 0 (output unchanged) for a null source, len 0 or a
// lack of memory.
QD_EXPORT unsigned char qdutf162utf8(const char16_t* src, unsigned int len, qd::strutf8& out);
// Buffer form: the block holds the bytes and a terminating 0 byte that the
// count excludes. Returns 0 without allocating for a null source, len 0, a
// null out or a lack of memory.
QD_EXPORT unsigned int qdutf162utf8(const char16_t* src, unsigned int len, char** out);

// GBK to UTF-16. Returns 0 (output unchanged) for a null source, len 0, a
// lack of memory, or when nothing was produced.
QD_EXPORT unsigned char qdgbk2utf16(const char* src, unsigned int len, qd::strutf16& out);
// Buffer form: a block of len + 1 units (the units produced, then a 0 unit
// that the count excludes). Returns 0 without allocating for a null source,
// len 0, a null out or a lack of memory.
QD_EXPORT unsigned int qdgbk2utf16(const char* src, unsigned int len, char16_t** out);

// UTF-16 to GBK. Returns 0 (output unchanged) for a null source, len 0, a
// lack of memory, or when nothing was produced.
QD_EXPORT unsigned char qdutf162gbk(const char16_t* src, unsigned int len, qd::strutf8& out);
// Buffer form: a block of 2 x len + 1 bytes (the bytes produced, then a 0
// byte that the count excludes). Returns 0 without allocating for a null
// source, len 0, a null out or a lack of memory.
QD_EXPORT unsigned int qdutf162gbk(const char16_t* src, unsigned int len, char** out);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_ENCODING_H
