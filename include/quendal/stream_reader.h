// IQDStreamReader: a readable, seekable byte source.
//
// Declared for callers that pass byte sources around; the library itself
// neither implements nor calls it. Implementations decide their own thread
// rules.
#ifndef QUENDAL_STREAM_READER_H
#define QUENDAL_STREAM_READER_H

class IQDStreamReader {
 public:
  virtual ~IQDStreamReader() {}

  // Reads up to `size` bytes into `buffer`; returns the bytes read, 0 at the
  // end, -1 on failure.
  virtual long long Read(unsigned char* buffer, long long size) = 0;
  // Moves the read position (whence: 0 from the start, 1 from the current
  // position, 2 from the end). 1 on success, 0 on failure.
  virtual unsigned char Seek(long long offset, int whence) = 0;
  // The read position, or -1.
  virtual long long GetPos() = 0;
  // The total size in bytes, or -1 when unknown.
  virtual long long GetSize() = 0;
  // A new, independent reader over the same bytes, owned by the caller; the
  // default says cloning is not supported by returning null.
  virtual IQDStreamReader* Clone() { return nullptr; }
};

#endif  // QUENDAL_STREAM_READER_H
