// Reading an HTTP/1.1 response head: the status line, header fields, the
// body's length and the Content-Range of a partial answer.
//
// A head is the text up to and including its blank line. Pure functions;
// any thread.
#ifndef QUENDAL_HTTP_HTTP_RESPONSE_HEAD_H
#define QUENDAL_HTTP_HTTP_RESPONSE_HEAD_H

#include <stdint.h>

#include <string>
#include <string_view>

namespace halvik {
namespace av {

// The status code of a status line "HTTP/1.x NNN[ reason]" (the version in
// any case). False when the head does not start with "HTTP/1." and a digit,
// or the code is not three digits followed by a blank or the line's end.
bool ParseStatusLine(std::string_view head, unsigned int& code);

// The value of the first field called name (ASCII case ignored, at the start
// of a line after the first, the colon right after the name or after one
// blank), up to the end of its line without the CR; trimmed of blanks, tabs,
// CR and LF when trim is set. False when the field is missing or its value
// is empty.
bool FindField(std::string_view head, std::string_view name, std::string& value, bool trim);

// The values of every field called name, trimmed and joined with ", " (a
// list field sent on several lines reads as one); false when there is none.
bool FindFieldList(std::string_view head, std::string_view name, std::string& joined);

// The length of the head at the start of buf, its blank line included: the
// first line that is empty, ended by CR LF or by a bare LF (RFC 9112 lets a
// recipient take either). npos while the blank line has not arrived.
size_t HeadLength(std::string_view buf);

// A decimal number of at most 19 digits with nothing else around it but
// blanks and tabs.
bool ParseDecimal64(std::string_view text, uint64_t& value);

enum eContentLength {
  eContentLengthNone = 0,  // no Content-Length field
  eContentLengthOk = 1,
  eContentLengthBad = 2  // not plain decimal, or fields that differ
};
// Every Content-Length field of the head: one value, or why not.
eContentLength ReadContentLength(std::string_view head, uint64_t& length);

// A Content-Range value: "bytes S-E/T" (T may be '*') or "bytes */T".
struct ContentRange {
  bool unsatisfied = false;  // the "*/T" form of a 416
  uint64_t start = 0;
  uint64_t end = 0;  // last byte, inclusive
  bool total_known = false;
  uint64_t total = 0;
};
bool ParseContentRange(std::string_view value, ContentRange& range);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_RESPONSE_HEAD_H
