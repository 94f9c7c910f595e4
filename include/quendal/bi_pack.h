// CBIPack: builds byte packets field by field into a growing output block,
// or reads packets field by field from an input block.
//
// One pack does one job at a time: the first building operation (or
// GetBufferOut) makes it a builder, the first reading operation (or
// SetBufferIn) makes it a reader, and operations of the other kind then fail
// (0) until Reset. Every operation returns 1 on success and 0 on failure
// unless stated otherwise; nothing throws.
//
// Byte order: for 16-, 32- and 64-bit values a set `net` flag means network
// order (most significant byte first), a clear flag the host's own order.
// The tags of AddTLV and the length heads of its value forms are always
// network order.
//
// Reading never goes past the input: a read that needs more bytes than are
// left fails with 0, stores nothing and leaves the read position where it
// was. The pointer forms (GetBuf into a pointer, GetString, the UTF-16
// GetStrWordLenHead, GetTLV into a pointer) point into the caller's memory
// and are refused unless the input was attached.
//
// Threads: no locking; one thread uses a pack at a time.
#ifndef QUENDAL_BI_PACK_H
#define QUENDAL_BI_PACK_H

#include <stddef.h>
#include <string.h>

#include "quendal/bi_buf.h"
#include "quendal/export.h"
#include "quendal/qdstring.h"

namespace halvik {
namespace av {

namespace qd {
// Value form of a tag-length-value element: the value is preceded by a 1-,
// 2- or 4-byte length; any other value means no length head.
enum BIPackDataType {
  BIPackData_None = 0,
  BIPackData_LenByte = 1,
  BIPackData_LenWord = 2,
  BIPackData_LenDWord = 3
};
}  // namespace qd

class QD_EXPORT CBIPack {
 public:
  enum RunMode { RunMode_None = 0, RunMode_Pack = 1, RunMode_Unpack = 2 };

  CBIPack();
  // Frees the output block and, unless attached, the input block.
  virtual ~CBIPack();
  // A pack owns blocks; it cannot be copied.
  CBIPack(const CBIPack&) = delete;
  CBIPack& operator=(const CBIPack&) = delete;

  RunMode GetRunMode() const { return m_eRunMode; }
  // The output block's growth step; 0 is taken as 1. 512 by default.
  void SetGrowLen(unsigned n);
  // Frees every block, clears every count and flag, run mode 0, grow 512.
  void Reset();

  // ---- output ----
  unsigned GetBufferOutLen() const { return m_uUsed; }
  unsigned GetBufferOutCapacity() const { return m_uCapacity; }
  // Hands the output block to b (b's old content is freed) and forgets it;
  // 0 when there is no output block. Sets the building mode on a fresh pack.
  unsigned char GetBufferOut(CBIBuffer& b);
  unsigned char GetBufferOut(tag_bi_buf& b);
  // Copies the output bytes to dst (which must hold them) and stores their
  // count in n. 0 (n = 0) when not building or nothing was written.
  unsigned char CopyBufferOut(unsigned char* dst, unsigned& n) const;
  // Replaces b's content by a copy of the output; 0 when not building.
  unsigned char CopyBufferOut(CBIBuffer& b) const;
  // Copies the whole input (from offset 0) to dst; 0 (n = 0) when not
  // reading or there is no input.
  unsigned char CopyDecodeBufferOut(unsigned char* dst, unsigned& n) const;

  // ---- input ----
  // Sets the input (reading mode; does nothing in building mode). attach set:
  // the pack reads p itself, which must stay valid and unchanged while the
  // pack or pointers obtained from it are used; clear: a private copy.
  void SetBufferIn(const unsigned char* p, unsigned n, unsigned char attach);
  void SetBufferIn(CBIBuffer& b, unsigned char attach);
  // Bytes left to read (0 when not reading).
  int GetBufferByteLeft() const;
  unsigned GetReadPos() const { return m_uReadPos; }

  // ---- building ----
  // Adduint8 to Adduint64, AddBuf of a pointer, AddStr and the three
  // AddStrLen forms of a char string are inline: with room in the output
  // block they store their bytes directly; the first write, growing the
  // block and refusals go through the library. The library also keeps them
  // as symbols (QD_EXPORT on each: inline members are hidden otherwise) for
  // programs built when they were not inline.
  QD_EXPORT unsigned char Adduint8(unsigned char v);
  QD_EXPORT unsigned char Adduint16(unsigned short v, unsigned char net);
  QD_EXPORT unsigned char Adduint32(unsigned v, unsigned char net);
  QD_EXPORT unsigned char Adduint64(unsigned long long v, unsigned char net);
  // Overwrites two written bytes at off (for back-patching); needs off + 2 <=
  // the bytes written. Checks no run mode.
  unsigned char Setuint16(unsigned short v, unsigned off, unsigned char net);
  // n bytes of p; n = 0 writes nothing and succeeds (p may then be null).
  QD_EXPORT unsigned char AddBuf(const unsigned char* p, unsigned n);
  unsigned char AddBuf(CBIBuffer& b);
  unsigned char AddPack(CBIPack& other);
  // Length-prefixed forms. A length that does not fit its head (over 255
  // for a byte head, over 65535 for a word head) is refused: 0, nothing
  // written.
  unsigned char AddBufLenByte(CBIBuffer& b);
  unsigned char AddBufLenWord(CBIBuffer& b, unsigned char net);
  unsigned char AddBufLenDWord(CBIBuffer& b, unsigned char net);
  // Strings (null refused): raw bytes, bytes and an end byte, or a length
  // head and the bytes, never a terminator.
  QD_EXPORT unsigned char AddStr(const char* s);
  unsigned char AddStrEndChar(const char* s, unsigned char end);
  QD_EXPORT unsigned char AddStrLenByte(const char* s);
  QD_EXPORT unsigned char AddStrLenWord(const char* s, unsigned char net);
  // Length head = 2 x units (a byte count), then the units as stored
  // (little-endian); net affects only the head.
  unsigned char AddStrLenWord(const tag_bi_stru16& s, unsigned char net);
  QD_EXPORT unsigned char AddStrLenDWord(const char* s, unsigned char net);
  // Tag (1 byte, or 2 or 4 bytes in network order), then the value form t.
  unsigned char AddTLV(unsigned char tag, CBIBuffer& v, qd::BIPackDataType t);
  unsigned char AddTLV(unsigned short tag, CBIBuffer& v, qd::BIPackDataType t);
  unsigned char AddTLV(unsigned tag, CBIBuffer& v, qd::BIPackDataType t);

  // ---- reading ----
  // `advance` says whether the read position moves past what was read.
  unsigned char Getuint8(unsigned char& v, unsigned char advance);
  unsigned char Getuint16(unsigned short& v, unsigned char net, unsigned char advance);
  unsigned char Getuint32(unsigned& v, unsigned char net, unsigned char advance);
  unsigned char Getuint64(unsigned long long& v, unsigned char net, unsigned char advance);
  // Copies n bytes to dst. dst null or n < 0: 0.
  unsigned char GetBuf(unsigned char* dst, int n, unsigned char advance);
  // *p points at the n bytes inside the attached input (no copy).
  unsigned char GetBuf(unsigned char** p, int n, unsigned char advance);
  // n bytes (attached input only) copied to dst, no terminator added. The
  // third argument is not used.
  unsigned char GetString(char* dst, int n, unsigned char unused, unsigned char advance);
  // n bytes (attached input only) decoded as UTF-8 (utf8 set) or GBK into
  // out; 1 once the bytes were read, whatever the decoding gives.
  unsigned char GetString(qd::strutf16& out, int n, unsigned char utf8, unsigned char advance);
  // A 2-byte network-order length, then that many bytes into s (with a
  // terminator). On failure s is empty and nothing is consumed.
  unsigned char GetStrWordLenHead(tag_bi_str& s, unsigned char advance);
  // The same (attached input only), the bytes decoded as UTF-8.
  unsigned char GetStrWordLenHead(tag_bi_stru16& s, unsigned char advance);
  unsigned char GetBufWordLenHead(tag_bi_buf& b, unsigned char advance);
  // Tag, then the value form t into v. With net set, everything is consumed
  // and every head is network order, which is what AddTLV writes.
  unsigned char GetTLV(unsigned char& tag, CBIBuffer& v, qd::BIPackDataType t, unsigned char net);
  unsigned char GetTLV(unsigned short& tag, CBIBuffer& v, qd::BIPackDataType t, unsigned char net);
  unsigned char GetTLV(unsigned& tag, CBIBuffer& v, qd::BIPackDataType t, unsigned char net);
  // The same with the value as a pointer into the attached input and its
  // length in n (for a form without head, n is the value length to take).
  unsigned char GetTLV(unsigned char& tag, unsigned char** p, unsigned& n, qd::BIPackDataType t,
                       unsigned char net);
  unsigned char GetTLV(unsigned short& tag, unsigned char** p, unsigned& n, qd::BIPackDataType t,
                       unsigned char net);
  unsigned char GetTLV(unsigned& tag, unsigned char** p, unsigned& n, qd::BIPackDataType t,
                       unsigned char net);
  unsigned char JumpByte();
  unsigned char JumpWord();
  unsigned char JumpDWord();
  // Skips n bytes; 0 when n < 0 or fewer remain.
  unsigned char JumpBuf(int n);
  // Distance from the read position to the first byte c, or the bytes left
  // when c does not occur; -1 when nothing is left. Moves nothing.
  int CheckBufEndChar(unsigned char c) const;

 protected:
  unsigned char CheckRunMode(RunMode m);
  unsigned char CheckOutOverflow(unsigned n) const;
  unsigned char AddVBuf(CBIBuffer& v, qd::BIPackDataType t);
  unsigned char GetVBuf(CBIBuffer& v, qd::BIPackDataType t, unsigned char net);
  unsigned char GetVBuf(unsigned char** p, unsigned& n, qd::BIPackDataType t, unsigned char net);

 private:
  // The inline writers' fast path: true in building mode when n (> 0) more
  // bytes fit into the output block and stay within the size limit. When it
  // is false the writers take the general path, which sets the mode, grows
  // the block or refuses.
  bool HasRoom(size_t n) const;
  // The n bytes at p, v's bytes, or the head and the n bytes of s, when
  // HasRoom; else 0, nothing written.
  unsigned char PutRaw(const void* p, size_t n);
  template <typename T>
  unsigned char PutFixed(T v);
  template <typename Head>
  unsigned char PutWithHead(Head head, const char* s, size_t n);
  // v with its bytes in network order when net is set, else v itself.
  static unsigned short InOrder(unsigned short v, unsigned char net);
  static unsigned InOrder(unsigned v, unsigned char net);
  static unsigned long long InOrder(unsigned long long v, unsigned char net);
  // The general paths of the inline writers: AddBuf, and the strings with
  // a head of 0 (none), 1, 2 or 4 bytes.
  unsigned char PutBuf(const unsigned char* p, unsigned n);
  unsigned char PutStr(const char* s, unsigned head, unsigned char net);
  unsigned char CheckBuffer(unsigned n);
  unsigned char GrowBuffer(unsigned capacity);
  unsigned char Put(const void* p, unsigned n);
  unsigned char PutInt(unsigned long long v, unsigned width, unsigned char net);
  unsigned char PeekInt(unsigned long long& v, unsigned width, unsigned char net,
                        unsigned char advance);
  unsigned char FitsHead(unsigned n, qd::BIPackDataType t) const;
  void FreeInput();

  unsigned m_uUsed;
  unsigned m_uCapacity;
  unsigned char* m_pOut;
  const unsigned char* m_pIn;
  unsigned m_uReadPos;
  unsigned m_uInLen;
  unsigned m_uGrowLen;
  unsigned char m_bAttached;
  RunMode m_eRunMode;
};

// ---- inline building --------------------------------------------------------

// 0x3FFFFFFF is the size limit of every write and of the bytes written.
inline bool CBIPack::HasRoom(size_t n) const {
  return m_eRunMode == RunMode_Pack && n != 0 && (m_uUsed | n) <= 0x3FFFFFFFu &&
         m_uCapacity - m_uUsed >= n;
}

inline unsigned short CBIPack::InOrder(unsigned short v, unsigned char net) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return net ? __builtin_bswap16(v) : v;
#else
  (void)net;
  return v;
#endif
}

inline unsigned CBIPack::InOrder(unsigned v, unsigned char net) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return net ? __builtin_bswap32(v) : v;
#else
  (void)net;
  return v;
#endif
}

inline unsigned long long CBIPack::InOrder(unsigned long long v, unsigned char net) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return net ? __builtin_bswap64(v) : v;
#else
  (void)net;
  return v;
#endif
}

inline unsigned char CBIPack::PutRaw(const void* p, size_t n) {
  if (!HasRoom(n)) return 0;
  memcpy(m_pOut + m_uUsed, p, n);
  m_uUsed += static_cast<unsigned>(n);
  return 1;
}

template <typename T>
inline unsigned char CBIPack::PutFixed(T v) {
  return PutRaw(&v, sizeof v);
}

template <typename Head>
inline unsigned char CBIPack::PutWithHead(Head head, const char* s, size_t n) {
  if (!HasRoom(sizeof head + n)) return 0;
  memcpy(m_pOut + m_uUsed, &head, sizeof head);
  memcpy(m_pOut + m_uUsed + sizeof head, s, n);
  m_uUsed += static_cast<unsigned>(sizeof head + n);
  return 1;
}

inline unsigned char CBIPack::Adduint8(unsigned char v) {
  return PutFixed(v) || PutInt(v, 1, 0);
}

inline unsigned char CBIPack::Adduint16(unsigned short v, unsigned char net) {
  return PutFixed(InOrder(v, net)) || PutInt(v, 2, net);
}

inline unsigned char CBIPack::Adduint32(unsigned v, unsigned char net) {
  return PutFixed(InOrder(v, net)) || PutInt(v, 4, net);
}

inline unsigned char CBIPack::Adduint64(unsigned long long v, unsigned char net) {
  return PutFixed(InOrder(v, net)) || PutInt(v, 8, net);
}

inline unsigned char CBIPack::AddBuf(const unsigned char* p, unsigned n) {
  return (p != nullptr && PutRaw(p, n)) || PutBuf(p, n);
}

inline unsigned char CBIPack::AddStr(const char* s) {
  return (s != nullptr && PutRaw(s, strlen(s))) || PutStr(s, 0, 0);
}

inline unsigned char CBIPack::AddStrLenByte(const char* s) {
  if (s != nullptr) {
    const size_t n = strlen(s);
    if (n <= 0xFFu && PutWithHead(static_cast<unsigned char>(n), s, n)) return 1;
  }
  return PutStr(s, 1, 0);
}

inline unsigned char CBIPack::AddStrLenWord(const char* s, unsigned char net) {
  if (s != nullptr) {
    const size_t n = strlen(s);
    if (n <= 0xFFFFu && PutWithHead(InOrder(static_cast<unsigned short>(n), net), s, n)) return 1;
  }
  return PutStr(s, 2, net);
}

inline unsigned char CBIPack::AddStrLenDWord(const char* s, unsigned char net) {
  if (s != nullptr) {
    const size_t n = strlen(s);
    if (n <= 0x3FFFFFFFu && PutWithHead(InOrder(static_cast<unsigned>(n), net), s, n)) return 1;
  }
  return PutStr(s, 4, net);
}

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_PACK_H
