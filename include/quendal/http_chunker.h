// Chunker: decoder of the chunked transfer coding of an HTTP/1.1 response
// body. It is fed every run of received body bytes in order, writes the chunk
// data to a response data writer and tells when the body has ended.
//
// Accepted framing: a size line of 1 to MAXNUM_SIZE hexadecimal digits (a
// value below 2^63), then optional spaces or tabs, an optional extension
// after ';' (at most 4096 bytes after the digits in all), and CR LF; then exactly that many data
// bytes, then exactly CR LF. A size of 0 is the last chunk. Without trailers the body ends at the
// byte after the last chunk's digits (the rest of the input is not read);
// with trailers it ends at the blank line that closes the trailer section (an
// empty section, a lone CR LF, counts). A CR at the end of one call and an LF
// at the start of the next form a CR LF.
//
// Failures (bad framing, a trailer section above MAX_TRAILER_LEN bytes, a
// failed write) return false after a notice with the tag "Http"; the decoder
// keeps its state but must not be fed again for that body; a trailer section
// that was too long is dropped, so the state after a failure does not depend
// on how the input was split. Nothing throws.
//
// Threads: one object is used by one thread at a time.
#ifndef QUENDAL_HTTP_CHUNKER_H
#define QUENDAL_HTTP_CHUNKER_H

#include <stdint.h>

#include "quendal/export.h"

namespace halvik {
namespace av {

class HttpResponseDataWriter;

class QD_EXPORT Chunker {
 public:
  // The most hexadecimal digits of a chunk size.
  static constexpr int MAXNUM_SIZE = 16;
  // The most bytes of a trailer section (its closing blank line included).
  static constexpr unsigned int MAX_TRAILER_LEN = 2048;

  // A decoder at the start of a body; `id` is the request id shown in the log
  // lines.
  explicit Chunker(unsigned long long id);
  // Frees the trailer buffer.
  ~Chunker();
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // Decodes `len` bytes at `data`. `withTrailer` tells that the response head
  // announced trailer fields. Chunk data goes to `writer` (not owned), whose
  // Write must succeed. Sets `complete` when the body has ended; once it has,
  // further calls write nothing and set it again. Returns false for null
  // data, len 0, a null writer, bad framing or a failed write; true when all
  // the bytes were taken (or the body ended inside them).
  bool Decode(bool withTrailer, const char* data, unsigned int len, HttpResponseDataWriter* writer,
              bool& complete);

  // The trailer section stored after the last chunk (its closing blank line
  // included; NUL-terminated); null before a trailer byte arrived. Stays
  // valid until the decoder is destroyed.
  const char* GetTrailerBuf() const { return m_pTrailerBuf; }
  unsigned int GetTrailerLen() const { return m_dwTrailerLen; }

 private:
  // The states of the decoder, one per part of a chunk.
  enum eChunkState {
    eChunkStateSize = 0,       // hex digits of a size line
    eChunkStateSizeLine = 1,   // the rest of a size line, up to its CR LF
    eChunkStateData = 2,       // chunk data
    eChunkStateAfterData = 3,  // the CR LF after chunk data (or the last size line)
    eChunkStateTrailer = 4     // the trailer section
  };

  bool StepSize(bool withTrailer, const char*& p, const char* end, bool& complete);
  bool StepSizeLine(const char*& p, const char* end);
  bool StepData(const char*& p, const char* end, HttpResponseDataWriter* writer);
  bool StepAfterData(const char*& p, const char* end);
  bool StepTrailer(const char*& p, const char* end, bool& complete);
  bool CountLineRest();

  eChunkState m_eState;
  char m_szDigits[MAXNUM_SIZE + 1];
  int m_nDigits;
  unsigned long long m_ullChunkSize;
  unsigned long long m_ullBytesLeft;
  char m_cPrev;
  char* m_pTrailerBuf;
  unsigned int m_dwTrailerLen;
  unsigned int m_dwTrailerBufTotalLen;
  unsigned long long m_ullId;
  // The size line has reached its ';' extension.
  bool m_bInExtension;
  // The body has ended.
  bool m_bEnded;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_CHUNKER_H
