/*
 * Hands out a request body piece by piece, from a private memory copy or from a file through a
 * read-ahead buffer. SetBuffer or SetFileName picks the source; then GetData lends a pointer to
 * the next unsent bytes and Consume records how many were used. GetData does not advance by
 * itself, so calling it again without Consume gives the same bytes. m_ullSent is the position in
 * the body for both sources, and Rewind sets it back to the start.
 */
#include "quendal/http_data_reader.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "Http.DataReader";
// Largest piece of a memory body handed out at once.
const unsigned int kMaxMemoryPiece = 65536;
// Sizes tried, in order, for the read-ahead buffer.
const unsigned int kReadAheadSizes[] = {524288, 262144, 131072, 65536, 32768, 16384};

}  // namespace

CDataReader::CDataReader(unsigned long long id)
    : m_bMemory(false),
      m_ullTotal(0),
      m_ullSent(0),
      m_pFile(nullptr),
      m_pFileCacheBuf(nullptr),
      m_bufTmpMaxLen(0),
      m_dwReadPos(0),
      m_dwFilled(0),
      m_pMemBuf(nullptr),
      m_ullId(id) {}

CDataReader::~CDataReader() {
  delete m_pFile;
  free(m_pFileCacheBuf);
  free(m_pMemBuf);
}

// After a failed open the total stays 0, so GetData returns false even if a memory body was set
// before. A null name changes nothing.
bool CDataReader::SetFileName(const char* name) {
  if (!name) return false;
  if (m_pFile) {
    qdsyslog(1, kTag, __LINE__, "CDataReader::SetFileName,close file, %s", m_strFileName.c_str());
    delete m_pFile;
    m_pFile = nullptr;
  }
  m_strFileName = name;
  // A new body: nothing of the old one may be handed out.
  m_ullTotal = 0;
  m_ullSent = 0;
  m_dwReadPos = 0;
  m_dwFilled = 0;
  m_pFile = new (std::nothrow) qd::io::CFile();
  if (!m_pFile || !m_pFile->Open(name, "rb")) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] OpenFile Fail FileName[%s]", m_ullId, name);
    delete m_pFile;
    m_pFile = nullptr;
    return false;
  }
  long long size = m_pFile->GetSize();
  // An empty file is refused just like one that cannot be opened.
  if (size <= 0) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] OpenFile but len is 0,let's fail [%s]", m_ullId, name);
    delete m_pFile;
    m_pFile = nullptr;
    return false;
  }
  m_ullTotal = static_cast<unsigned long long>(size);
  m_bMemory = false;
  return true;
}

bool CDataReader::SetBuffer(unsigned int length, const char* data) {
  if (!data || length == 0) return false;
  // The copy is made before the old buffer is freed, so a failed allocation leaves the previous
  // body usable.
  char* copy = static_cast<char*>(malloc(length));
  if (!copy) return false;
  memcpy(copy, data, length);
  free(m_pMemBuf);
  m_pMemBuf = copy;
  m_ullTotal = length;
  m_bMemory = true;
  m_ullSent = 0;
  return true;
}

bool CDataReader::GetData(unsigned int& length, const char*& data) {
  if (m_bMemory) {
    if (m_ullSent >= m_ullTotal || !m_pMemBuf) return false;
    unsigned long long left = m_ullTotal - m_ullSent;
    // A body of 150000 bytes, consumed whole each time, comes as 65536, 65536 and 18928 bytes.
    length = left < kMaxMemoryPiece ? static_cast<unsigned int>(left) : kMaxMemoryPiece;
    data = m_pMemBuf + m_ullSent;
    return true;
  }
  // Allocated on first use and kept for later files; smaller sizes are tried only when larger ones
  // fail.
  if (!m_pFileCacheBuf) {
    for (unsigned int size : kReadAheadSizes) {
      m_pFileCacheBuf = static_cast<unsigned char*>(malloc(size));
      if (m_pFileCacheBuf) {
        m_bufTmpMaxLen = size;
        break;
      }
    }
    if (!m_pFileCacheBuf) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] malloc m_pFileCacheBuf fail", m_ullId);
      return false;
    }
    qdsyslog(3, kTag, __LINE__, "Id[%llu] m_bufTmpMaxLen =[%d]", m_ullId,
             static_cast<int>(m_bufTmpMaxLen));
  }
  if (!m_pFile || m_ullSent >= m_ullTotal) return false;
  // Leftovers go out before the file is read again: with 524288 bytes buffered and 1000 consumed,
  // this gives the remaining 523288.
  if (m_dwReadPos < m_dwFilled) {
    length = m_dwFilled - m_dwReadPos;
    data = reinterpret_cast<const char*>(m_pFileCacheBuf) + m_dwReadPos;
    return true;
  }
  // Never read past the total: a file that grew after opening still gives
  // exactly the body announced.
  unsigned long long left = m_ullTotal - m_ullSent;
  unsigned int want = left < m_bufTmpMaxLen ? static_cast<unsigned int>(left) : m_bufTmpMaxLen;
  // The file position is set from m_ullSent before each read, because Consume may have skipped
  // ahead or Rewind gone back.
  if (!m_pFile->Seek(static_cast<long long>(m_ullSent), qd::io::CFile::eSeekBegin)) return false;
  long long got = m_pFile->Read(m_pFileCacheBuf, want);
  if (got <= 0) return false;
  m_dwFilled = static_cast<unsigned int>(got);
  m_dwReadPos = 0;
  length = m_dwFilled;
  data = reinterpret_cast<const char*>(m_pFileCacheBuf);
  return true;
}

void CDataReader::Consume(unsigned long long n) {
  // A count beyond the rest of the body is ignored entirely. Subtracting is exact because
  // m_ullSent never exceeds m_ullTotal, while adding n could overflow.
  if (n > m_ullTotal - m_ullSent) return;
  if (!m_bMemory) {
    if (n <= m_dwFilled - m_dwReadPos) {
      m_dwReadPos += static_cast<unsigned int>(n);
    } else {
      // Beyond what is buffered (an upload offset, say): the next piece is
      // read from the file at the new position.
      m_dwReadPos = 0;
      m_dwFilled = 0;
    }
  }
  // Moves in step with m_dwReadPos, so buffered bytes still match their place in the file.
  m_ullSent += n;
  m_oSpeedMeter.Count(n);
}

void CDataReader::Rewind() {
  m_ullSent = 0;
  // The buffer may hold bytes from later in the file, so it is emptied to force a read from the
  // start.
  m_dwReadPos = 0;
  m_dwFilled = 0;
}

}  // namespace av
}  // namespace halvik
