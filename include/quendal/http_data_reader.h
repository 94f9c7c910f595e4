// CDataReader: the body of an HTTP request, handed out in pieces from a file
// (through a read-ahead buffer of up to 512 KiB) or from a memory copy (in
// pieces of at most 65536 bytes), for the HTTP client to send.
//
// The reader keeps the position of the next byte to send ("sent"): GetData
// gives the piece that starts there, Consume moves it on by the bytes that
// really went out, Rewind starts again from byte 0.
//
// Failures are reported by a false result and logged with the tag
// "Http.DataReader"; nothing throws. The reader owns its file, its buffer and
// its copy, and frees them when destroyed.
//
// Threads: one object is used by one thread at a time (the client's IO task).
#ifndef QUENDAL_HTTP_DATA_READER_H
#define QUENDAL_HTTP_DATA_READER_H

#include "quendal/cfile.h"
#include "quendal/export.h"
#include "quendal/speed_meter.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

class QD_EXPORT CDataReader {
 public:
  // An empty reader; `id` is the request id shown in the log lines.
  explicit CDataReader(unsigned long long id);
  // Closes the file and frees the buffers.
  ~CDataReader();
  CDataReader(const CDataReader&) = delete;
  CDataReader& operator=(const CDataReader&) = delete;

  // Makes the file `name` (UTF-8 path) the body, opened for reading; a file
  // opened before is closed first. False for a null name, a file that does
  // not open, or an empty file (which is closed again). On success the total
  // is the file's size and nothing is sent yet.
  bool SetFileName(const char* name);
  // Makes a copy of `length` bytes at `data` the body. False for null data,
  // length 0 or when memory runs out.
  bool SetBuffer(unsigned int length, const char* data);

  // The piece of the body that starts at the next byte to send: `data` points
  // into the reader's buffer or copy and stays valid until the next
  // GetData, Rewind, SetFileName or SetBuffer; `length` is at least 1. False
  // when everything is sent, there is no body, the read-ahead buffer cannot
  // be allocated, or the file gives no bytes at that position (for example
  // because it was cut short after it was opened).
  bool GetData(unsigned int& length, const char*& data);
  // Marks n more bytes as sent (n may span several pieces). Ignored when the
  // total would be passed. Counted by the speed meter.
  void Consume(unsigned long long n);
  // Every byte of the body is marked as sent (also true for a reader without
  // a body).
  bool IsAllSent() const { return m_ullSent == m_ullTotal; }
  // Starts again from byte 0 (also when the body began at an offset).
  void Rewind();

  // The body's length in bytes; 0 before a body was set.
  unsigned long long GetTotal() const { return m_ullTotal; }
  // Bytes marked as sent: the position of the next byte to send.
  unsigned long long GetSent() const { return m_ullSent; }
  // True for a memory body, false for a file body.
  bool IsMemory() const { return m_bMemory; }
  // The upload file's name (empty for a memory body).
  const qd::strutf8& GetFileName() const { return m_strFileName; }
  // Counts the bytes marked as sent.
  SpeedMeter& GetSpeedMeter() { return m_oSpeedMeter; }

 private:
  bool m_bMemory;
  unsigned long long m_ullTotal;
  unsigned long long m_ullSent;
  qd::strutf8 m_strFileName;
  qd::io::CFile* m_pFile;
  unsigned char* m_pFileCacheBuf;
  unsigned int m_bufTmpMaxLen;
  unsigned int m_dwReadPos;
  unsigned int m_dwFilled;
  SpeedMeter m_oSpeedMeter;
  char* m_pMemBuf;
  unsigned long long m_ullId;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_DATA_READER_H
