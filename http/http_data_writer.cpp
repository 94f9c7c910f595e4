#include "quendal/http_data_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "Http.DataWriter";
// Sizes of the write cache, smallest first. A file's cache starts at the
// smallest that holds the first write and moves one size up each time it
// fills, so that a short body takes no more memory than it needs and a long
// one is written to the file in pieces of the largest size. When memory is
// short, a smaller size than the one wanted is taken.
const unsigned int kWriteCacheSizes[] = {10240, 51200, 102400, 204800, 512000};
const unsigned int kWriteCacheCount = sizeof(kWriteCacheSizes) / sizeof(kWriteCacheSizes[0]);
const unsigned int kWriteCacheMax = kWriteCacheSizes[kWriteCacheCount - 1];
// Growth step of the memory buffer. The buffer also grows by at least a
// quarter of what it holds, so that a large body is moved a few dozen times
// on its way to the limit, not once per step.
const unsigned int kMemStep = 102400;

}  // namespace

HttpResponseDataWriter::HttpResponseDataWriter(unsigned long long id)
    : m_bFileMode(false),
      m_dwFirstWriteTime(0),
      m_pFile(nullptr),
      m_pFileCacheBuf(nullptr),
      m_dwFileCacheBufLen(0),
      m_dwCached(0),
      m_pMemBuf(nullptr),
      m_dwMemStep(kMemStep),
      m_dwMemUsed(0),
      m_dwMemFree(0),
      m_ullId(id),
      m_ullFileLen(0),
      m_bFirstWriteDone(false) {}

HttpResponseDataWriter::~HttpResponseDataWriter() {
  CloseFile();
  free(m_pFileCacheBuf);
  free(m_pMemBuf);
}

bool HttpResponseDataWriter::OpenFile(const char* name) {
  if (!name) return false;
  // Bytes cached for the file open so far go there first.
  (void)Flush();
  m_strFileName = name;
  m_bFileMode = true;
  m_dwCached = 0;
  m_ullFileLen = 0;
  if (m_pFile) {
    m_pFile->Close();
  } else {
    m_pFile = new (std::nothrow) qd::io::CFile();
  }
  if (!m_pFile || !m_pFile->Open(name, "ab")) {
    delete m_pFile;
    m_pFile = nullptr;
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Open file Fail [%s]", m_ullId, name);
    return false;
  }
  // The write cache is the only buffer: the stream writes straight through,
  // so no byte is copied twice and a write that passed the cache is in the
  // file when it returns.
  (void)setvbuf(*m_pFile, nullptr, _IONBF, 0);
  // A pipe or a device has no size: its length counts the bytes written.
  long long size = m_pFile->GetSize();
  m_ullFileLen = size > 0 ? static_cast<unsigned long long>(size) : 0;
  qdsyslog(4, kTag, __LINE__, "Id[%llu] HttpResponseDataWriter Open File [%s]", m_ullId, name);
  return true;
}

bool HttpResponseDataWriter::Write(const char* data, unsigned int length) {
  if (!data || length == 0) return false;
  if (!m_bFirstWriteDone) {
    m_bFirstWriteDone = true;
    m_dwFirstWriteTime = SpeedMeter::Now();
  }
  m_oSpeedMeter.Count(length);
  return m_bFileMode ? WriteToFile(data, length) : WriteToMemory(data, length);
}

bool HttpResponseDataWriter::AllocFileCache(unsigned int wanted) {
  // The cache is empty here. It goes before its successor is taken, so that
  // the allocator can give the same memory again; then the largest size up
  // to `wanted` that can be had.
  free(m_pFileCacheBuf);
  m_pFileCacheBuf = nullptr;
  m_dwFileCacheBufLen = 0;
  for (unsigned int i = kWriteCacheCount; i-- > 0;) {
    const unsigned int size = kWriteCacheSizes[i];
    if (size > wanted && i > 0) continue;
    m_pFileCacheBuf = static_cast<char*>(malloc(size));
    if (!m_pFileCacheBuf) continue;
    m_dwFileCacheBufLen = size;
    qdsyslog(3, kTag, __LINE__, "Id[%llu] m_dwFileCacheBufLen =[%d]", m_ullId,
             static_cast<int>(size));
    return true;
  }
  qdsyslog(1, kTag, __LINE__, "Id[%llu] malloc m_pFileCacheBuf fail", m_ullId);
  return false;
}

namespace {
// The cache size wanted for a write of `length` bytes: the smallest that
// holds it (the largest when none does), and above `now` when given.
unsigned int CacheSizeFor(unsigned int length, unsigned int now) {
  for (unsigned int size : kWriteCacheSizes) {
    if (size >= length && size > now) return size;
  }
  return kWriteCacheMax;
}
}  // namespace

bool HttpResponseDataWriter::WriteToFile(const char* data, unsigned int length) {
  if (!m_pFile) return false;
  if (!m_pFileCacheBuf && !AllocFileCache(CacheSizeFor(length, 0))) return false;
  if (length > m_dwFileCacheBufLen - m_dwCached) {
    // The cache goes first. Below its largest size it then moves one size
    // up and takes the new bytes when they fit; otherwise they go straight
    // to the file. Either way no byte is copied twice.
    if (!Flush()) return false;
    if (m_dwFileCacheBufLen == kWriteCacheMax ||
        !AllocFileCache(CacheSizeFor(length, m_dwFileCacheBufLen)) ||
        length > m_dwFileCacheBufLen) {
      long long put = m_pFile->Write(reinterpret_cast<const unsigned char*>(data), length);
      if (put > 0) m_ullFileLen += static_cast<unsigned long long>(put);
      return put == static_cast<long long>(length);
    }
  }
  memcpy(m_pFileCacheBuf + m_dwCached, data, length);
  m_dwCached += length;
  m_ullFileLen += length;
  return true;
}

char* HttpResponseDataWriter::GetFileCacheRoom(unsigned int& room) {
  room = 0;
  if (!m_bFileMode || !m_pFile) return nullptr;
  if (!m_pFileCacheBuf && !AllocFileCache(kWriteCacheSizes[0])) return nullptr;
  if (m_dwCached == m_dwFileCacheBufLen) {
    if (!Flush()) return nullptr;
    // Below its largest size the cache moves one size up, as for a write
    // that does not fit.
    if (m_dwFileCacheBufLen < kWriteCacheMax &&
        !AllocFileCache(CacheSizeFor(0, m_dwFileCacheBufLen)))
      return nullptr;
  }
  room = m_dwFileCacheBufLen - m_dwCached;
  return m_pFileCacheBuf + m_dwCached;
}

bool HttpResponseDataWriter::CommitFileCacheRoom(unsigned int length) {
  if (length == 0 || !m_bFileMode || !m_pFile || length > m_dwFileCacheBufLen - m_dwCached)
    return false;
  if (!m_bFirstWriteDone) {
    m_bFirstWriteDone = true;
    m_dwFirstWriteTime = SpeedMeter::Now();
  }
  m_oSpeedMeter.Count(length);
  m_dwCached += length;
  m_ullFileLen += length;
  return true;
}

long long HttpResponseDataWriter::WriteFromPipe(int pipe_fd, unsigned int length) {
  if (!m_bFileMode || !m_pFile || !Flush()) {
    errno = EBADF;
    return -1;
  }
  if (length == 0) return 0;
  const int fd = fileno(*m_pFile);
  // The file is opened for appending, which splice refuses: for the call
  // the descriptor loses O_APPEND and its position goes to the end, where
  // an append would land. Files that cannot seek (pipes, devices) have no
  // position to care for.
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  const bool appending = (flags & O_APPEND) != 0;
  if (appending && fcntl(fd, F_SETFL, flags & ~O_APPEND) == -1) return -1;
  if (lseek(fd, 0, SEEK_END) == -1 && errno != ESPIPE) {
    const int why = errno;
    if (appending) (void)fcntl(fd, F_SETFL, flags);
    errno = why;
    return -1;
  }
  unsigned int moved = 0;
  int why = 0;
  while (moved < length) {
    const ssize_t n = splice(pipe_fd, nullptr, fd, nullptr, length - moved, SPLICE_F_MOVE);
    if (n > 0) {
      moved += static_cast<unsigned int>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      why = n < 0 ? errno : EIO;
      break;
    }
  }
  if (appending) (void)fcntl(fd, F_SETFL, flags);
  if (moved > 0) {
    if (!m_bFirstWriteDone) {
      m_bFirstWriteDone = true;
      m_dwFirstWriteTime = SpeedMeter::Now();
    }
    m_oSpeedMeter.Count(moved);
    m_ullFileLen += moved;
  }
  if (moved < length) {
    char text[128];
    qdsyslog(moved == 0 && (why == EINVAL || why == ENOSYS) ? 4 : 1, kTag, __LINE__,
             "Id[%llu] spliced [%u] of [%u] bytes to [%s]: %s", m_ullId, moved, length,
             m_strFileName.c_str(), strerror_r(why, text, sizeof(text)));
    errno = why;
  }
  return moved;
}

bool HttpResponseDataWriter::WriteToMemory(const char* data, unsigned int length) {
  const unsigned long long wanted = static_cast<unsigned long long>(m_dwMemUsed) + length;
  if (wanted > MAX_MEMORY_LEN) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Recv Buf Len[%llu] > MAX[%d],FAIL ", m_ullId, wanted,
             static_cast<int>(MAX_MEMORY_LEN));
    return false;
  }
  // The first block holds exactly the first write. A write that does not
  // fit behind the used bytes grows the block by the largest of the write,
  // the step and a quarter of the used bytes, never past the limit.
  unsigned int extra = 0;
  if (!m_pMemBuf) {
    extra = length;
  } else if (length > m_dwMemFree) {
    extra = length > m_dwMemStep ? length : m_dwMemStep;
    if (m_dwMemUsed / 4 > extra) extra = m_dwMemUsed / 4;
    if (extra > MAX_MEMORY_LEN - m_dwMemUsed) extra = MAX_MEMORY_LEN - m_dwMemUsed;
  }
  if (extra > 0) {
    char* grown = static_cast<char*>(realloc(m_pMemBuf, m_dwMemUsed + extra));
    if (!grown) return false;
    m_pMemBuf = grown;
    m_dwMemFree = extra;
  }
  memcpy(m_pMemBuf + m_dwMemUsed, data, length);
  m_dwMemUsed += length;
  m_dwMemFree -= length;
  return true;
}

unsigned long long HttpResponseDataWriter::GetLength() const {
  if (m_bFileMode && m_pFile) return m_ullFileLen;
  return m_dwMemUsed;
}

bool HttpResponseDataWriter::SetLength0() {
  if (!m_bFileMode) {
    m_dwMemFree += m_dwMemUsed;
    m_dwMemUsed = 0;
    return true;
  }
  if (!m_pFile) return false;
  m_dwCached = 0;
  if (!m_pFile->SetSize(0) || m_pFile->GetSize() != 0) {
    delete m_pFile;
    m_pFile = nullptr;
    qdsyslog(1, kTag, __LINE__, "Id[%llu]SetLength0 FAIL [%s]", m_ullId, m_strFileName.c_str());
    return false;
  }
  m_ullFileLen = 0;
  return true;
}

bool HttpResponseDataWriter::Flush() {
  if (!m_bFileMode || !m_pFile) return true;
  if (m_dwCached > 0) {
    // The file is opened for appending: every write lands at its end, also
    // on files that cannot seek (pipes), so the position needs no care here.
    long long put =
        m_pFile->Write(reinterpret_cast<const unsigned char*>(m_pFileCacheBuf), m_dwCached);
    if (put != static_cast<long long>(m_dwCached)) {
      if (put > 0) {
        // Keep what the file did not take, in order, for a later try.
        unsigned int taken = static_cast<unsigned int>(put);
        memmove(m_pFileCacheBuf, m_pFileCacheBuf + taken, m_dwCached - taken);
        m_dwCached -= taken;
      }
      return false;
    }
    m_dwCached = 0;
  }
  // Also hand the stream's own buffer to the system, so that the bytes are
  // in the file when Flush returns.
  return m_pFile->Flush() != 0;
}

void HttpResponseDataWriter::CloseFile() {
  if (!m_pFile) return;
  (void)Flush();
  delete m_pFile;
  m_pFile = nullptr;
  m_dwCached = 0;
}

}  // namespace av
}  // namespace halvik
