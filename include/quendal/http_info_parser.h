// CHttpInfoParser: reading header fields, ranges, file names and the
// multipart layout out of raw HTTP/1.1 heads, and building the head of a
// server response.
//
// A head is the raw text of a request or response head: a first line and
// header lines, each ended by CR LF. Field names are matched without regard
// to ASCII case, and only at the start of a line after the first.
//
// Every function is static, keeps no state and may be called from any
// thread. A result of type unsigned char is 1 for success and 0 for failure;
// on failure outputs may be partly written (as each function says). Nothing
// throws.
#ifndef QUENDAL_HTTP_INFO_PARSER_H
#define QUENDAL_HTTP_INFO_PARSER_H

#include "quendal/export.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

class QD_EXPORT CHttpInfoParser {
 public:
  // The value of the first field `name` in `head` (found as LF + name + ":",
  // else as LF + name + " :"): the text after the colon up to the next LF (or,
  // on a last line without LF, up to the next ';'), trimmed of spaces, tabs,
  // CR and LF at both ends. Fails for a null name, a missing field, or a last
  // line with neither LF nor ';'; `value` is then left as it was.
  static unsigned char QueryInfo(const qd::strutf8& head, const char* name, qd::strutf8& value);
  // The same value read as an unsigned 32-bit number (qd_str2uint32: decimal
  // or 0x-hexadecimal). Fails for a missing field or a text that is no number
  // of that range; `value` then holds what was read (wrapped).
  static unsigned char QueryInfo(const qd::strutf8& head, const char* name, unsigned int& value);
  // The first byte of a `Range` request ('bytes=500-999' gives 500). Fails
  // without a Range field, without "bytes=" and "-", or when the text between
  // them is no unsigned 64-bit number.
  static unsigned char GetRange(const qd::strutf8& head, unsigned long long& start);
  // The quoted file name of the `Content-Disposition` field (filename="...")
  // unchanged. Fails without the field, its filename=" or the closing quote.
  static unsigned char GetDispositionFileName(const qd::strutf8& head, qd::strutf8& name);
  // Where the body of a received request starts. `data` holds `len` bytes:
  // the head and any body bytes after it; nothing beyond them is read (no
  // closing NUL is needed, NUL bytes may occur). For a plain request:
  // headBegin 0, headLen up to and including the blank line, contentLen the
  // Content-Length field (0 without one). For a multipart/form-data request:
  // `boundary` the boundary text, headLen up to and including the blank line
  // of the first part counted from the headBegin the caller passed in, and
  // contentLen the Content-Length less the bytes in front of that part's
  // data. Fails for null data or len 0, without a blank line, for a
  // Content-Length that is not plain decimal, for a missing or empty boundary
  // or part line, and when the Content-Length is below the bytes in front of
  // the part's data or headBegin lies beyond its end. On failure contentLen
  // and boundary may be written.
  static unsigned char GetHttpHeadInfo(const char* data, unsigned int len, unsigned int& headBegin,
                                       unsigned int& headLen, unsigned long long& contentLen,
                                       qd::strutf8& boundary);
  // The last component of a path (separators '/' and '\'): empty when the
  // path ends with a separator, the whole path without one. Fails for an
  // empty path.
  static unsigned char GetPureFileName(const qd::strutf16& path, qd::strutf16& name);
  // A complete response head: the status line ("OK" for 200 and 206, else
  // "Error") and the server line, "Content-Encoding: gzip" when `gzip` is
  // set, "Content-Range: bytes start-(total-1)/total" when `rangeStart` is
  // not 0, "Content-Length: total - rangeStart", the `extra` header lines
  // (each ended by CR LF), the Connection line for `keepAlive`, and the blank
  // line. Gives an empty text when `rangeStart` is negative, or not 0 and not
  // below `total`, and when `extra` is not a sequence of non-empty lines each
  // ended by CR LF (no other CR or LF).
  static qd::strutf8 MakeSvrResHead(unsigned int code, const qd::strutf8& extra,
                                    unsigned long long total, unsigned char keepAlive,
                                    unsigned char gzip, long long rangeStart);
  // The same without extra header lines.
  static qd::strutf8 MakeSvrResHead(unsigned int code, unsigned long long total,
                                    unsigned char keepAlive, unsigned char gzip,
                                    long long rangeStart);
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_INFO_PARSER_H
