#include "net/send_queue.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

namespace halvik {
namespace av {

namespace {

// Ordinary chunks that queues of this thread gave back, for the next ones:
// sockets that drain their queue every pass do not call malloc each time.
// A few are kept; the rest go back to the C heap.
class ChunkPool {
 public:
  ~ChunkPool() {
    for (unsigned char* p : m_free) free(p);
  }
  unsigned char* Take() {
    if (m_free.empty()) return static_cast<unsigned char*>(malloc(CQDSendQueue::kChunkSize));
    unsigned char* p = m_free.back();
    m_free.pop_back();
    return p;
  }
  void Give(unsigned char* p) {
    if (m_free.size() < m_free.capacity()) {
      m_free.push_back(p);  // within the room reserved: cannot fail
      return;
    }
    free(p);
  }
  ChunkPool() {
    try {
      m_free.reserve(kKeep);
    } catch (const std::bad_alloc&) {
      // No room: every chunk goes straight back to the C heap.
    }
  }

 private:
  static const size_t kKeep = 16;
  std::vector<unsigned char*> m_free;
};

ChunkPool& Pool() {
  static thread_local ChunkPool pool;
  return pool;
}

}  // namespace

CQDSendQueue::~CQDSendQueue() {
  Clear();
}

void CQDSendQueue::FreeChunk(const Chunk& c) {
  if (c.size == kChunkSize)
    Pool().Give(c.data);
  else
    free(c.data);
}

bool CQDSendQueue::AppendToNewChunk(const void* data, size_t len) {
  // What does not fit the last chunk goes to a new one; a piece larger than
  // a chunk gets one of its own size.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t room = m_pLast ? m_pLast->size - m_pLast->end : 0;
  size_t rest = len - room;
  size_t size = rest > kChunkSize ? rest : kChunkSize;
  unsigned char* block =
      size == kChunkSize ? Pool().Take() : static_cast<unsigned char*>(malloc(size));
  if (!block) return false;
  try {
    m_chunks.push_back({block, size, 0, 0});
  } catch (const std::bad_alloc&) {
    FreeChunk({block, size, 0, 0});
    return false;
  }
  if (room > 0) {
    memcpy(m_pLast->data + m_pLast->end, p, room);
    m_pLast->end += room;
  }
  m_pLast = &m_chunks.back();
  memcpy(m_pLast->data, p + room, rest);
  m_pLast->end = rest;
  m_uSize += len;
  return true;
}

int CQDSendQueue::Gather(struct iovec* iov, int max_pieces, size_t max_bytes) const {
  int n = 0;
  for (const Chunk& c : m_chunks) {
    if (n >= max_pieces || max_bytes == 0) break;
    size_t len = std::min(c.end - c.begin, max_bytes);
    if (len == 0) continue;
    iov[n].iov_base = c.data + c.begin;
    iov[n].iov_len = len;
    max_bytes -= len;
    ++n;
  }
  return n;
}

void CQDSendQueue::Consume(size_t n) {
  n = std::min(n, m_uSize);
  m_uSize -= n;
  // Every chunk whose bytes have all gone is given back at once.
  while (!m_chunks.empty()) {
    Chunk& c = m_chunks.front();
    size_t take = std::min(n, c.end - c.begin);
    c.begin += take;
    n -= take;
    if (c.begin < c.end) break;
    FreeChunk(c);
    if (&c == m_pLast) m_pLast = nullptr;
    m_chunks.pop_front();
  }
}

void CQDSendQueue::Clear() {
  for (const Chunk& c : m_chunks) FreeChunk(c);
  m_chunks.clear();
  m_pLast = nullptr;
  m_uSize = 0;
}

}  // namespace av
}  // namespace halvik
