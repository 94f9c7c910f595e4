// GBK (code page 936) <-> UTF-16 through the C library's iconv.
//
// Each thread keeps its own pair of conversion descriptors, opened on first
// use and closed when the thread ends, so calls from many threads never share
// a descriptor and no call pays for iconv_open.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include "core/string_storage.h"
#include "quendal/encoding.h"

namespace halvik {
namespace av {

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char kUtf16Name[] = "UTF-16LE";
#else
const char kUtf16Name[] = "UTF-16BE";
#endif

// iconv_open reports failure as (iconv_t)-1.
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)

// Opens the code page 936 side by the name that carries its tables (0x80 is
// the euro sign); "GBK" where the library knows only that name.
iconv_t OpenCp936(bool to_gbk) {
  static const char* const kNames[] = {"CP936", "GBK"};
  for (const char* name : kNames) {
    iconv_t cd = to_gbk ? iconv_open(name, kUtf16Name) : iconv_open(kUtf16Name, name);
    if (cd != kNoDescriptor) return cd;
  }
  return kNoDescriptor;
}

class ThreadConverters {
 public:
  ~ThreadConverters() {
    if (m_decoder != kNoDescriptor) iconv_close(m_decoder);
    if (m_encoder != kNoDescriptor) iconv_close(m_encoder);
  }
  // GBK to UTF-16, or kNoDescriptor when the C library has no such converter.
  iconv_t Decoder() {
    if (m_decoder == kNoDescriptor && !m_bDecoderTried) {
      m_bDecoderTried = true;
      m_decoder = OpenCp936(false);
    }
    return m_decoder;
  }
  // UTF-16 to GBK, or kNoDescriptor.
  iconv_t Encoder() {
    if (m_encoder == kNoDescriptor && !m_bEncoderTried) {
      m_bEncoderTried = true;
      m_encoder = OpenCp936(true);
    }
    return m_encoder;
  }

 private:
  iconv_t m_decoder = kNoDescriptor;
  iconv_t m_encoder = kNoDescriptor;
  bool m_bDecoderTried = false;
  bool m_bEncoderTried = false;
};

thread_local ThreadConverters t_converters;

inline bool IsGbkLead(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}
inline bool IsGbkTrail(unsigned char b) {
  return b >= 0x40 && b <= 0xFE && b != 0x7F;
}

// Converts GBK bytes (from the first non-ASCII byte on) into at most cap
// units. A byte sequence the tables do not map becomes one '?' (a lead byte
// and a trail byte together, anything else alone). Returns the units
// written, or -1 when the converter is missing or fails.
long DecodeGbk(const unsigned char* src, size_t len, char16_t* dst, size_t cap) {
  iconv_t cd = t_converters.Decoder();
  if (cd == kNoDescriptor) return -1;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(src));
  size_t inleft = len;
  char* out = reinterpret_cast<char*>(dst);
  size_t outleft = cap * sizeof(char16_t);
  while (inleft > 0) {
    if (iconv(cd, &in, &inleft, &out, &outleft) != static_cast<size_t>(-1)) break;
    if ((errno != EILSEQ && errno != EINVAL) || outleft < sizeof(char16_t)) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    size_t skip = (inleft >= 2 && IsGbkLead(p[0]) && IsGbkTrail(p[1])) ? 2 : 1;
    const char16_t q = u'?';
    memcpy(out, &q, sizeof(q));
    out += sizeof(q);
    outleft -= sizeof(q);
    in += skip;
    inleft -= skip;
  }
  return static_cast<long>((out - reinterpret_cast<char*>(dst)) /
                           static_cast<long>(sizeof(char16_t)));
}

// The converter's stand-in: ASCII stays, every other byte becomes '?' and
// takes the byte after it along.
size_t FallbackGbk(const unsigned char* src, size_t len, char16_t* dst) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    if (src[i] < 0x80) {
      dst[o++] = src[i];
    } else {
      dst[o++] = u'?';
      ++i;
    }
  }
  return o;
}

// UTF-16 units (from the first non-ASCII unit on) to GBK, into at most cap
// bytes. A unit the tables cannot represent becomes '?' (one per unit, so
// an unmapped surrogate pair gives two). Returns the bytes written or -1.
long EncodeGbk(const char16_t* src, size_t len, unsigned char* dst, size_t cap) {
  iconv_t cd = t_converters.Encoder();
  if (cd == kNoDescriptor) return -1;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(src));
  size_t inleft = len * sizeof(char16_t);
  char* out = reinterpret_cast<char*>(dst);
  size_t outleft = cap;
  while (inleft > 0) {
    if (iconv(cd, &in, &inleft, &out, &outleft) != static_cast<size_t>(-1)) break;
    if ((errno != EILSEQ && errno != EINVAL) || outleft < 1 || inleft < sizeof(char16_t)) return -1;
    *out++ = '?';
    --outleft;
    in += sizeof(char16_t);
    inleft -= sizeof(char16_t);
  }
  return static_cast<long>(out - reinterpret_cast<char*>(dst));
}

size_t FallbackUtf16(const char16_t* src, size_t len, unsigned char* dst) {
  for (size_t i = 0; i < len; ++i)
    dst[i] = src[i] < 0x80 ? static_cast<unsigned char>(src[i]) : '?';
  return len;
}

// GBK to UTF-16 into dst (len units of room); returns the units written.
size_t GbkToUtf16(const unsigned char* src, size_t len, char16_t* dst) {
  size_t p = 0;
  while (p < len && src[p] < 0x80) {
    dst[p] = src[p];
    ++p;
  }
  if (p == len) return p;
  long n = DecodeGbk(src + p, len - p, dst + p, len - p);
  if (n <= 0) return p + FallbackGbk(src + p, len - p, dst + p);
  return p + static_cast<size_t>(n);
}

// UTF-16 to GBK into dst (2 x len bytes of room); returns the bytes written.
size_t Utf16ToGbk(const char16_t* src, size_t len, unsigned char* dst) {
  size_t p = 0;
  while (p < len && src[p] < 0x80) {
    dst[p] = static_cast<unsigned char>(src[p]);
    ++p;
  }
  if (p == len) return p;
  long n = EncodeGbk(src + p, len - p, dst + p, 2 * len - p);
  if (n <= 0) return p + FallbackUtf16(src + p, len - p, dst + p);
  return p + static_cast<size_t>(n);
}

}  // namespace

unsigned char qdgbk2utf16(const char* src, unsigned int len, qd::strutf16& out) {
  if (src == nullptr || len == 0 || len > qd::storage::kMaxLength) return 0;
  if (out.resize(len) != len) return 0;
  size_t n = GbkToUtf16(reinterpret_cast<const unsigned char*>(src), len, out.data());
  out.resize(static_cast<uint32_t>(n));
  return n != 0 ? 1 : 0;
}

unsigned int qdgbk2utf16(const char* src, unsigned int len, char16_t** out) {
  if (src == nullptr || len == 0 || out == nullptr || len > qd::storage::kMaxLength) return 0;
  char16_t* buf = static_cast<char16_t*>(malloc((static_cast<size_t>(len) + 1) * sizeof(char16_t)));
  if (buf == nullptr) return 0;
  size_t n = GbkToUtf16(reinterpret_cast<const unsigned char*>(src), len, buf);
  buf[n] = 0;
  *out = buf;
  return static_cast<unsigned int>(n);
}

unsigned char qdutf162gbk(const char16_t* src, unsigned int len, qd::strutf8& out) {
  if (src == nullptr || len == 0 || len > qd::storage::kMaxLength / 2) return 0;
  if (out.resize(2 * len) != 2 * len) return 0;
  size_t n = Utf16ToGbk(src, len, reinterpret_cast<unsigned char*>(out.data()));
  out.resize(static_cast<uint32_t>(n));
  return n != 0 ? 1 : 0;
}

unsigned int qdutf162gbk(const char16_t* src, unsigned int len, char** out) {
  if (src == nullptr || len == 0 || out == nullptr || len > qd::storage::kMaxLength / 2) return 0;
  char* buf = static_cast<char*>(malloc(2 * static_cast<size_t>(len) + 1));
  if (buf == nullptr) return 0;
  size_t n = Utf16ToGbk(src, len, reinterpret_cast<unsigned char*>(buf));
  buf[n] = 0;
  *out = buf;
  return static_cast<unsigned int>(n);
}

}  // namespace av
}  // namespace halvik
