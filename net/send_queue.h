// CQDSendQueue: the bytes a stream socket has taken for sending and not yet
// handed to the system, in order, as a list of fixed-size chunks. Each byte
// is copied once, on the way in; the way out is one gathered send over the
// chunks (no further copy). A chunk is freed, or kept for reuse by the
// thread's next queue, as soon as its last byte has gone, so an empty queue
// holds no memory.
//
// Not thread-safe: the owner locks around every call when several threads
// use one queue.
#ifndef QUENDAL_NET_SEND_QUEUE_H
#define QUENDAL_NET_SEND_QUEUE_H

#include <stddef.h>
#include <string.h>
#include <sys/uio.h>

#include <deque>

namespace halvik {
namespace av {

class CQDSendQueue {
 public:
  // Bytes of an ordinary chunk; a larger piece gets a chunk of its own size.
  static const size_t kChunkSize = size_t{64} * 1024;

  CQDSendQueue() = default;
  ~CQDSendQueue();
  CQDSendQueue(const CQDSendQueue&) = delete;
  CQDSendQueue& operator=(const CQDSendQueue&) = delete;

  // Bytes queued.
  size_t Size() const { return m_uSize; }
  bool Empty() const { return m_uSize == 0; }

  // Copies `len` bytes to the end. False (nothing queued) when memory runs out.
  bool Append(const void* data, size_t len) {
    if (!m_pLast || m_pLast->size - m_pLast->end < len) return AppendToNewChunk(data, len);
    memcpy(m_pLast->data + m_pLast->end, data, len);
    m_pLast->end += len;
    m_uSize += len;
    return true;
  }

  // Fills up to `max_pieces` entries of `iov` with the first bytes in order,
  // at most `max_bytes` of them; returns the number of entries.
  int Gather(struct iovec* iov, int max_pieces, size_t max_bytes) const;

  // Drops the first `n` bytes (at most Size()).
  void Consume(size_t n);

  // Drops everything.
  void Clear();

 private:
  struct Chunk {
    unsigned char* data;
    size_t size;
    size_t begin;  // first byte not yet sent
    size_t end;    // end of the bytes written
  };
  void FreeChunk(const Chunk& c);
  bool AppendToNewChunk(const void* data, size_t len);

  std::deque<Chunk> m_chunks;
  Chunk* m_pLast = nullptr;  // the last chunk (a deque keeps its address), null when none
  size_t m_uSize = 0;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SEND_QUEUE_H
