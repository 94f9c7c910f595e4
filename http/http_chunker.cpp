#include "quendal/http_chunker.h"

#include <stdlib.h>
#include <string.h>

#include "http/http_text.h"
#include "quendal/http_data_writer.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "Http";

// The most bytes of a size line after its digits, up to its CR LF: the
// blanks and the extension, which nothing here reads.
const int kMaxSizeLineRest = 4096;

}  // namespace

Chunker::Chunker(unsigned long long id)
    : m_eState(eChunkStateSize),
      m_szDigits(),
      m_nDigits(0),
      m_ullChunkSize(0),
      m_ullBytesLeft(0),
      m_cPrev(0),
      m_pTrailerBuf(nullptr),
      m_dwTrailerLen(0),
      m_dwTrailerBufTotalLen(0),
      m_ullId(id),
      m_bInExtension(false),
      m_bEnded(false) {}

Chunker::~Chunker() {
  free(m_pTrailerBuf);
}

bool Chunker::Decode(bool withTrailer, const char* data, unsigned int len,
                     HttpResponseDataWriter* writer, bool& complete) {
  if (!data || len == 0 || !writer) return false;
  complete = false;
  if (m_bEnded) {
    complete = true;
    return true;
  }
  const char* p = data;
  const char* const end = data + len;
  while (p < end) {
    bool ok = true;
    switch (m_eState) {
      case eChunkStateSize:
        ok = StepSize(withTrailer, p, end, complete);
        break;
      case eChunkStateSizeLine:
        ok = StepSizeLine(p, end);
        break;
      case eChunkStateData:
        ok = StepData(p, end, writer);
        break;
      case eChunkStateAfterData:
        ok = StepAfterData(p, end);
        break;
      case eChunkStateTrailer:
        ok = StepTrailer(p, end, complete);
        break;
    }
    if (!ok) return false;
    if (complete) {
      m_bEnded = true;
      return true;
    }
  }
  return true;
}

// Hex digits of a size line; the first other byte ends the number and must
// be a blank, the ';' of an extension or the CR of the line end.
bool Chunker::StepSize(bool withTrailer, const char*& p, const char* end, bool& complete) {
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (HexDigitValue(c) < 0) break;
    if (m_nDigits == MAXNUM_SIZE) {
      qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker HexDigit > MAXNUM_SIZE[%d]", m_ullId,
               MAXNUM_SIZE);
      return false;
    }
    m_szDigits[m_nDigits++] = static_cast<char>(c);
    ++p;
  }
  if (p == end) return true;  // more digits may follow in the next call
  if (m_nDigits == 0) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker HexDigitLen = 0 [%d]", m_ullId, 0);
    return false;
  }
  m_szDigits[m_nDigits] = 0;
  const char next = *p;
  if (next != ' ' && next != '\t' && next != ';' && next != '\r') {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker bad byte [0x%02x] after size [%s]", m_ullId,
             static_cast<unsigned char>(next), m_szDigits);
    return false;
  }
  // A size of 2^63 or more is refused: no body is that long, and the
  // arithmetic on it could wrap.
  if (m_nDigits == MAXNUM_SIZE && HexDigitValue(static_cast<unsigned char>(m_szDigits[0])) >= 8) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker size [0x%s] too large", m_ullId, m_szDigits);
    return false;
  }
  unsigned long long size = 0;
  for (int i = 0; i < m_nDigits; ++i) {
    size = (size << 4) | static_cast<unsigned long long>(
                             HexDigitValue(static_cast<unsigned char>(m_szDigits[i])));
  }
  m_ullChunkSize = size;
  m_ullBytesLeft = size;
  m_nDigits = 0;
  qdsyslog(4, kTag, __LINE__, "Id[%llu] Chunker HexDigitLen = [%llu]", m_ullId, size);
  if (size != 0) {
    m_bInExtension = false;
    m_eState = eChunkStateSizeLine;
  } else if (withTrailer) {
    // The rest of the last chunk's size line, extension included, is skipped.
    m_eState = eChunkStateAfterData;
  } else {
    complete = true;
  }
  return true;
}

// After the digits: blanks, then either the CR LF or a ';' extension that
// runs to the CR LF.
bool Chunker::StepSizeLine(const char*& p, const char* end) {
  while (p < end) {
    const char c = *p++;
    if (m_cPrev == '\r' && c == '\n') {
      m_cPrev = 0;
      m_nDigits = 0;
      m_eState = eChunkStateData;
      return true;
    }
    if (!CountLineRest()) return false;
    if (!m_bInExtension) {
      if (m_cPrev == '\r' || (c != ' ' && c != '\t' && c != ';' && c != '\r')) {
        qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker bad byte [0x%02x] in size line", m_ullId,
                 static_cast<unsigned char>(c));
        return false;
      }
      if (c == ';') m_bInExtension = true;
    }
    m_cPrev = c;
  }
  return true;
}

bool Chunker::StepData(const char*& p, const char* end, HttpResponseDataWriter* writer) {
  unsigned long long given = static_cast<unsigned long long>(end - p);
  unsigned int n = static_cast<unsigned int>(given < m_ullBytesLeft ? given : m_ullBytesLeft);
  if (!writer->Write(p, n)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Error Chunker Write Fail,dwLen=[%u]", m_ullId, n);
    return false;
  }
  p += n;
  m_ullBytesLeft -= n;
  if (m_ullBytesLeft == 0) m_eState = eChunkStateAfterData;
  return true;
}

// After chunk data exactly CR LF must follow. After the last chunk's digits
// (chunk size 0) the rest of its size line is skipped up to the CR LF.
bool Chunker::StepAfterData(const char*& p, const char* end) {
  const bool lastSizeLine = m_ullChunkSize == 0;
  while (p < end) {
    const char c = *p++;
    if (m_cPrev == '\r' && c == '\n') {
      m_cPrev = 0;
      m_nDigits = 0;
      if (lastSizeLine) {
        m_eState = eChunkStateTrailer;
      } else {
        m_ullChunkSize = 0;
        m_eState = eChunkStateSize;
      }
      return true;
    }
    if (!lastSizeLine && (m_cPrev == '\r' || c != '\r')) {
      qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker bad byte [0x%02x] after chunk data", m_ullId,
               static_cast<unsigned char>(c));
      return false;
    }
    if (lastSizeLine && !CountLineRest()) return false;
    m_cPrev = c;
  }
  return true;
}

// The trailer section: stored up to and including its closing blank line.
// Counts one byte of a size line after its digits (m_nDigits serves as the
// count once the digits are read); false (logged) past the limit. The CR of
// the line end counts too, so the limit holds for the bytes before it.
bool Chunker::CountLineRest() {
  if (++m_nDigits <= kMaxSizeLineRest + 1) return true;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker size line longer than [%d] bytes after its size",
           m_ullId, kMaxSizeLineRest);
  return false;
}

bool Chunker::StepTrailer(const char*& p, const char* end, bool& complete) {
  if (!m_pTrailerBuf) {
    m_pTrailerBuf = static_cast<char*>(calloc(MAX_TRAILER_LEN + 1, 1));
    if (!m_pTrailerBuf) {
      qdsyslog(3, kTag, __LINE__, "Id[%llu] Chunker trailer buffer not allocated", m_ullId);
      return false;
    }
    m_dwTrailerBufTotalLen = MAX_TRAILER_LEN;
  }
  // Only the bytes up to the end of the section belong to it: find that end
  // in the stored text followed by the new bytes.
  const unsigned int avail = static_cast<unsigned int>(end - p);
  unsigned int take = avail;
  bool found = false;
  for (unsigned int i = 0; i < avail; ++i) {
    // The section ends with a blank line: a CR LF at its very start (no
    // fields) or a CR LF CR LF.
    unsigned int pos = m_dwTrailerLen + i;  // index of this byte in the section
    if (p[i] != '\n') continue;
    auto at = [&](unsigned int k) -> char {
      return k < m_dwTrailerLen ? m_pTrailerBuf[k] : p[k - m_dwTrailerLen];
    };
    if ((pos == 1 && at(0) == '\r') ||
        (pos >= 3 && at(pos - 1) == '\r' && at(pos - 2) == '\n' && at(pos - 3) == '\r')) {
      take = i + 1;
      found = true;
      break;
    }
  }
  if (m_dwTrailerLen + take > m_dwTrailerBufTotalLen) {
    qdsyslog(3, kTag, __LINE__,
             "Id[%llu] Error Chunker dwToReadData[%u] > m_dwTrailerBufTotalLen[%u],Let bComplete",
             m_ullId, take, m_dwTrailerBufTotalLen);
    // A section too long is dropped whole, however its bytes were split.
    m_dwTrailerLen = 0;
    m_pTrailerBuf[0] = 0;
    return false;
  }
  memcpy(m_pTrailerBuf + m_dwTrailerLen, p, take);
  m_dwTrailerLen += take;
  m_pTrailerBuf[m_dwTrailerLen] = 0;
  p += take;
  if (found) {
    complete = true;
    qdsyslog(3, kTag, __LINE__, "Find \r\n\r\n,Trailer End,bComplete[%d]", 1);
  } else {
    p = end;
  }
  return true;
}

}  // namespace av
}  // namespace halvik
