/*
 * Feeds text through iconv and throws the output away, to learn at which byte a conversion stops,
 * or to read a single character. Each call opens its own converter, whose destructor closes it
 * again. IsUtf8 is a scan towards UTF-32LE that has to reach the end of the input.
 */
#include "charset.h"

#include <errno.h>
#include <iconv.h>

#include "failure.h"

namespace quendal_tool {

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

class Converter {
 public:
  Converter(const char* from, const char* to) : m_cd(iconv_open(to, from)) {
    // Throwing from the constructor means the destructor does not run, so iconv_close never gets
    // the failure value.
    if (m_cd == kNoConverter) Fail(Format("the C library cannot convert %s to %s", from, to));
  }
  ~Converter() { iconv_close(m_cd); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  iconv_t get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

}  // namespace

ScanResult Scan(const char* from, const char* to, const void* data, size_t n) {
  Converter cv(from, to);
  char* in = const_cast<char*>(static_cast<const char*>(data));
  size_t left = n;
  char scratch[1 << 14];
  ScanResult result;
  while (left > 0) {
    char* out = scratch;
    size_t room = sizeof(scratch);
    if (iconv(cv.get(), &in, &left, &out, &room) != size_t(-1)) break;
    // A full scratch buffer is no error: iconv has already moved in and left forward, so the next
    // pass goes on from there and reuses the buffer.
    if (errno == E2BIG) continue;
    result.stop = errno == EINVAL ? Stop::kTruncated : Stop::kInvalid;
    result.offset = n - left;
    return result;
  }
  return result;
}

bool IsUtf8(const void* data, size_t n) {
  return Scan("UTF-8", "UTF-32LE", data, n).stop == Stop::kNone;
}

long CodePointAt(const char* from, const void* data, size_t n) {
  Converter cv(from, "UTF-32LE");
  char* in = const_cast<char*>(static_cast<const char*>(data));
  size_t left = n < 8 ? n : 8;
  unsigned char unit[4];
  char* out = reinterpret_cast<char*>(unit);
  size_t room = sizeof(unit);
  // Room for one character: E2BIG after it is expected.
  iconv(cv.get(), &in, &left, &out, &room);
  // Unused room means that no whole character came out.
  if (room != 0) return -1;
  return long(unit[0]) | (long(unit[1]) << 8) | (long(unit[2]) << 16) | (long(unit[3]) << 24);
}

}  // namespace quendal_tool
