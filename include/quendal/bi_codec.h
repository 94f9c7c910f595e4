// BI codecs: hexadecimal text of byte blocks, the 23-character base-48 hash
// text of 16-byte identifiers, hash names against GUID names, character-set
// conversions into BI strings, and 64-bit numbers to and from decimal text.
//
// Every function returns 1 on success and 0 on refusal; a refused call leaves
// its output as it was unless stated otherwise. No state: any thread.
#ifndef QUENDAL_BI_CODEC_H
#define QUENDAL_BI_CODEC_H

#include "quendal/bi_buf.h"
#include "quendal/export.h"

namespace halvik {
namespace av {

// out = the 2n upper-case hex digits of the bytes, high nibble first. n = 0:
// 1 and out unchanged.
QD_EXPORT unsigned char bi_encode16(const void* data, unsigned n, tag_bi_stru16& out);
QD_EXPORT unsigned char bi_encode16(const tag_bi_buf& in, tag_bi_stru16& out);
// out = the n/2 bytes of n hex digits (either case). n < 1, odd, or a
// character that is not a hex digit: 0.
QD_EXPORT unsigned char bi_decode16(const char* text, int n, tag_bi_buf& out);
QD_EXPORT unsigned char bi_decode16(const tag_bi_str& in, tag_bi_buf& out);

// The 23-character hash text of a 16-byte identifier (a little-endian
// 128-bit number written in base 48, least significant digit first, over
// "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ~@$%`(){}[]_"). Not 16 bytes: 0.
QD_EXPORT unsigned char bi_encodehash(const tag_bi_buf& in, tag_bi_str& out);
// The 16 bytes of a 23-unit hash text (letters in either case). Another
// length or a character outside the alphabet: 0.
QD_EXPORT unsigned char bi_decodehash(const tag_bi_stru16& in, tag_bi_buf& out);

// A hash name (23-character hash text and a 4-character tail) to the GUID
// name: the identifier's 32 upper-case hex digits followed by the tail. 0
// when the head is not a hash text.
QD_EXPORT unsigned char bi_hashname2guidname(const tag_bi_stru16& hash, tag_bi_str& guid);
// A GUID name (32 hex digits, dashes and braces allowed, and a 4- or
// 5-character tail) to the hash name. A name that is not of that form is
// copied unchanged. Always 1.
QD_EXPORT unsigned char bi_guidname2hashname(const tag_bi_str& guid, tag_bi_str& hash);

// Character-set conversions of n input units into a BI string; 0 (out
// unchanged) when nothing is produced.
QD_EXPORT unsigned char bi_gbk2utf16(const char* text, unsigned n, tag_bi_stru16& out);
QD_EXPORT unsigned char bi_utf82utf16(const char* text, unsigned n, tag_bi_stru16& out);
QD_EXPORT unsigned char bi_utf162gbk(const char16_t* text, unsigned n, tag_bi_str& out);
QD_EXPORT unsigned char bi_utf162utf8(const char16_t* text, unsigned n, tag_bi_str& out);

// Empties out, then fills it with the decimal text of v (the signed form
// writes the unsigned value of v's bits: -1 gives 18446744073709551615).
QD_EXPORT unsigned char bi_int642str(long long v, tag_bi_str& out);
QD_EXPORT unsigned char bi_uint642str(unsigned long long v, tag_bi_str& out);
// v = 0, then the strict parse of the text (see qd_str2uint64).
QD_EXPORT unsigned char bi_str2uint64(const char* text, unsigned long long& v);

// Logs "===== -> BrokenCodec Fail! <- =====" five times at error level
// (tag "bimess"); returns 0.
QD_EXPORT int BrokenCodec_debug();

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_CODEC_H
