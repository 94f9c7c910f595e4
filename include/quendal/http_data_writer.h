// HttpResponseDataWriter: collects the body of an HTTP response, either in a
// file (through a write cache of up to 512000 bytes) or in a growing memory
// buffer of at most 102400000 bytes. The cache is taken on the first write,
// no larger than that write needs (10240 bytes at least), and grows as the
// body goes on. A reader that carries a long body's bytes in a pipe may
// have them moved to the file past the cache (WriteFromPipe).
//
// A new writer keeps the body in memory; a successful OpenFile switches it to
// the file. Failures are reported by a false result and logged with the tag
// "Http.DataWriter"; nothing throws. The writer owns its file, its cache and
// its memory buffer; closing the file (CloseFile, OpenFile of another file,
// destruction) writes the cached bytes first.
//
// Threads: one object is used by one thread at a time (the client's IO task).
#ifndef QUENDAL_HTTP_DATA_WRITER_H
#define QUENDAL_HTTP_DATA_WRITER_H

#include "quendal/cfile.h"
#include "quendal/export.h"
#include "quendal/speed_meter.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

class QD_EXPORT HttpResponseDataWriter {
 public:
  // The most bytes a memory body may hold.
  static constexpr unsigned int MAX_MEMORY_LEN = 102400000;

  // A writer in memory mode, without a buffer; `id` is the request id shown in
  // the log lines.
  explicit HttpResponseDataWriter(unsigned long long id);
  // Flushes and closes the file, and frees the buffers.
  ~HttpResponseDataWriter();
  HttpResponseDataWriter(const HttpResponseDataWriter&) = delete;
  HttpResponseDataWriter& operator=(const HttpResponseDataWriter&) = delete;

  // Opens `name` (UTF-8 path) for appending, creating it when missing, and
  // puts the writer in file mode; a file opened before is flushed and closed
  // first. The length is then the file's size. False for a null
  // name or when the file does not open (no file is then held, and writes
  // fail until a file opens).
  bool OpenFile(const char* name);
  // Appends `length` bytes. False for null data or length 0; in file mode
  // without an open file, when the cache cannot be allocated or the file
  // takes fewer bytes; in memory mode when the body would pass
  // MAX_MEMORY_LEN or memory runs out. A failed write adds nothing to the
  // memory body; in file mode bytes the file took before the failure stay.
  bool Write(const char* data, unsigned int length);
  // The body's length: in file mode with an open file, the file's size when
  // it was opened plus every byte written since (cached bytes included);
  // otherwise the bytes in the memory buffer.
  unsigned long long GetLength() const;
  // Empties the body: in memory mode the buffer is kept for reuse; in file
  // mode the file is truncated to 0 bytes and the cached bytes are dropped.
  // False in file mode without an open file, or when the file could not be
  // truncated (the file is then closed).
  bool SetLength0();
  // Writes the cached bytes to the file. False when the file took fewer
  // bytes (they stay cached); true when there is nothing to write.
  bool Flush();
  // Flushes and closes the file (the name stays); the writer stays in file
  // mode. Does nothing without a file.
  void CloseFile();

  // True after OpenFile was called: the body goes to a file.
  bool IsFileMode() const { return m_bFileMode; }
  // The name given to OpenFile (empty in memory mode).
  const qd::strutf8& GetFileName() const { return m_strFileName; }
  // The memory body: the buffer (null before the first memory write) and the
  // bytes in it. The buffer stays owned by the writer and valid until the
  // next Write or the writer's destruction.
  const char* GetMemBuffer() const { return m_pMemBuf; }
  unsigned int GetMemLength() const { return m_dwMemUsed; }
  // Bytes the memory buffer holds in all (used and spare).
  unsigned int GetMemCapacity() const { return m_dwMemUsed + m_dwMemFree; }
  // The time of the first Write (SpeedMeter::Now), 0 before it.
  unsigned int GetFirstWriteTime() const { return m_dwFirstWriteTime; }
  // Counts every byte given to Write.
  SpeedMeter& GetSpeedMeter() { return m_oSpeedMeter; }

  // Room in the write cache for the next bytes of the file body, so that a
  // reader can receive them in place instead of handing them to Write:
  // returns where they go and sets `room` to how many fit (at least 1). A
  // full cache is written to the file first and then grows as Write grows
  // it. Null (and `room` 0) in memory mode, without an open file, or when
  // the cache cannot be had or its bytes cannot be written out; Write then
  // reports the same failure.
  char* GetFileCacheRoom(unsigned int& room);
  // Takes `length` bytes put at the pointer GetFileCacheRoom returned, as
  // Write would have taken them. False, taking nothing, for length 0, more
  // than the room, or without an open file.
  bool CommitFileCacheRoom(unsigned int length);

  // Moves `length` bytes from the pipe `pipe_fd` (the read end) to the end
  // of the file without a copy through user space (splice), after the
  // cached bytes, and counts them as Write would. Returns the bytes moved
  // (all of `length` on success). Fewer, with errno set, when the file
  // refused them or failed: EINVAL or ENOSYS when it takes no spliced bytes
  // at all (the bytes then stay in the pipe; Write takes them instead), any
  // other error a write failure. -1 (errno EBADF) in memory mode or
  // without an open file, or when the cached bytes cannot be written; -1
  // with the system's errno when the file's descriptor cannot be prepared.
  long long WriteFromPipe(int pipe_fd, unsigned int length);

 private:
  bool WriteToFile(const char* data, unsigned int length);
  bool WriteToMemory(const char* data, unsigned int length);
  // Replaces the write cache, which must be empty, by one of the largest
  // size up to `wanted` that memory allows (the smallest size at least).
  // False, without a cache, when not even that can be had.
  bool AllocFileCache(unsigned int wanted);

  bool m_bFileMode;
  unsigned int m_dwFirstWriteTime;
  qd::strutf8 m_strFileName;
  qd::io::CFile* m_pFile;
  char* m_pFileCacheBuf;
  unsigned int m_dwFileCacheBufLen;
  unsigned int m_dwCached;
  char* m_pMemBuf;
  unsigned int m_dwMemStep;
  unsigned int m_dwMemUsed;
  unsigned int m_dwMemFree;
  unsigned long long m_ullId;
  SpeedMeter m_oSpeedMeter;
  // Bytes of the open file: its size at OpenFile plus the bytes written since.
  unsigned long long m_ullFileLen;
  bool m_bFirstWriteDone;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_DATA_WRITER_H
