// CBIPack: packet builder and reader.
#include "quendal/bi_pack.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/encoding.h"

namespace halvik {
namespace av {

namespace {
const unsigned kDefaultGrowLen = 512;
const unsigned kMaxWrite = 0x3FFFFFFFu;

// The helpers below do the work of the members of the same purpose. Members
// of an exported class are called through the symbol table even from this
// file, so the building paths share these plain functions instead.

// The run mode rule of CheckRunMode.
bool TakeMode(CBIPack::RunMode& mode, CBIPack::RunMode m) {
  if (mode == CBIPack::RunMode_None) {
    mode = m;
    return true;
  }
  return mode == m;
}

// Gives the block `capacity` bytes (more than it has), the new ones zero.
bool Regrow(unsigned char*& block, unsigned& has, unsigned capacity) {
  void* b = block == nullptr ? malloc(capacity) : realloc(block, capacity);
  if (b == nullptr) return false;
  block = static_cast<unsigned char*>(b);
  memset(block + has, 0, capacity - has);
  has = capacity;
  return true;
}

// Makes room for n more bytes behind `used`. When the missing bytes d exceed
// the capacity the block grows by whole grow steps (one more than d needs);
// otherwise it doubles, which keeps reallocations logarithmic in the packet
// size.
bool MakeRoom(unsigned char*& block, unsigned& capacity, unsigned used, unsigned grow, unsigned n) {
  if (n > kMaxWrite || used > kMaxWrite) return false;
  if (capacity - used >= n) return true;
  const uint64_t d = uint64_t(used) + n - capacity;
  const uint64_t steps = d < grow ? 1 : d / grow + 1;
  const uint64_t want = capacity < d ? capacity + uint64_t(grow) * steps : 2 * uint64_t(capacity);
  if (want > 0xFFFFFFFFu) return false;
  return Regrow(block, capacity, static_cast<unsigned>(want));
}

void FreeInputBlock(const unsigned char*& in, unsigned char attached, unsigned& pos,
                    unsigned& len) {
  if (!attached) free(const_cast<unsigned char*>(in));
  in = nullptr;
  pos = 0;
  len = 0;
}
}  // namespace

// A new object is neither builder nor reader; the first adding or reading call decides through
// CheckRunMode. Building fills m_uUsed of the m_uCapacity bytes at m_pOut, reading moves
// m_uReadPos through the m_uInLen bytes at m_pIn.
CBIPack::CBIPack()
    : m_uUsed(0),
      m_uCapacity(0),
      m_pOut(nullptr),
      m_pIn(nullptr),
      m_uReadPos(0),
      m_uInLen(0),
      m_uGrowLen(kDefaultGrowLen),
      m_bAttached(0),
      m_eRunMode(RunMode_None) {}

CBIPack::~CBIPack() {
  free(m_pOut);
  FreeInputBlock(m_pIn, m_bAttached, m_uReadPos, m_uInLen);
}

void CBIPack::FreeInput() {
  FreeInputBlock(m_pIn, m_bAttached, m_uReadPos, m_uInLen);
}

unsigned char CBIPack::CheckRunMode(RunMode m) {
  return TakeMode(m_eRunMode, m) ? 1 : 0;
}

void CBIPack::SetGrowLen(unsigned n) {
  // CheckBuffer divides by the grow length, so 0 is turned into 1.
  m_uGrowLen = n == 0 ? 1 : n;
}

// Returns the object to its freshly constructed state, the default grow length included. This is
// the way to switch one object between building and reading.
void CBIPack::Reset() {
  free(m_pOut);
  m_pOut = nullptr;
  m_uUsed = 0;
  m_uCapacity = 0;
  // Must come before m_bAttached is cleared, or the caller's attached block would be freed as if
  // it were a copy.
  FreeInput();
  m_bAttached = 0;
  m_uGrowLen = kDefaultGrowLen;
  m_eRunMode = RunMode_None;
}

// ---- output block ----------------------------------------------------------

unsigned char CBIPack::GrowBuffer(unsigned capacity) {
  return Regrow(m_pOut, m_uCapacity, capacity) ? 1 : 0;
}

unsigned char CBIPack::CheckBuffer(unsigned n) {
  return MakeRoom(m_pOut, m_uCapacity, m_uUsed, m_uGrowLen, n) ? 1 : 0;
}

unsigned char CBIPack::Put(const void* p, unsigned n) {
  if (!MakeRoom(m_pOut, m_uCapacity, m_uUsed, m_uGrowLen, n)) return 0;
  if (n > 0) {
    memcpy(m_pOut + m_uUsed, p, n);
    m_uUsed += n;
  }
  return 1;
}

namespace {
// Writes the low `width` bytes of v into out in network or host order.
void EncodeInt(unsigned char* out, unsigned long long v, unsigned width, unsigned char net) {
  // Most significant byte first: 0x1234 with width 2 gives 0x12, then 0x34. A single byte has no
  // order, so width 1 shares this branch and the switch below is left with 2, 4 and, as its
  // default, 8.
  if (net || width == 1) {
    for (unsigned i = 0; i < width; ++i)
      out[i] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
    return;
  }
  switch (width) {
    case 2: {
      uint16_t x = static_cast<uint16_t>(v);
      // Copied with memcpy because out may lie at any offset in the packet and need not be
      // aligned.
      memcpy(out, &x, 2);
      break;
    }
    case 4: {
      uint32_t x = static_cast<uint32_t>(v);
      memcpy(out, &x, 4);
      break;
    }
    default: {
      uint64_t x = v;
      memcpy(out, &x, 8);
      break;
    }
  }
}

// Inverse of EncodeInt for the same width and order. In network order the bytes 0x12 0x34 build up
// as 0x12, then 0x1200 | 0x34 = 0x1234.
unsigned long long DecodeInt(const unsigned char* in, unsigned width, unsigned char net) {
  if (net || width == 1) {
    unsigned long long v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | in[i];
    return v;
  }
  switch (width) {
    case 2: {
      uint16_t x;
      memcpy(&x, in, 2);
      return x;
    }
    case 4: {
      uint32_t x;
      memcpy(&x, in, 4);
      return x;
    }
    default: {
      uint64_t x;
      memcpy(&x, in, 8);
      return x;
    }
  }
}
}  // namespace

unsigned char CBIPack::PutInt(unsigned long long v, unsigned width, unsigned char net) {
  if (!TakeMode(m_eRunMode, RunMode_Pack) ||
      !MakeRoom(m_pOut, m_uCapacity, m_uUsed, m_uGrowLen, width))
    return 0;
  EncodeInt(m_pOut + m_uUsed, v, width, net);
  m_uUsed += width;
  return 1;
}

unsigned char CBIPack::GetBufferOut(CBIBuffer& b) {
  if (!TakeMode(m_eRunMode, RunMode_Pack) || m_pOut == nullptr) return 0;
  unsigned char* block = m_pOut;
  unsigned used = m_uUsed;
  m_pOut = nullptr;
  m_uUsed = 0;
  m_uCapacity = 0;
  if (used == 0) {
    free(block);
    b.Empty();
  } else {
    b.Attach(block, used);
  }
  return 1;
}

unsigned char CBIPack::GetBufferOut(tag_bi_buf& b) {
  if (!TakeMode(m_eRunMode, RunMode_Pack) || m_pOut == nullptr) return 0;
  free(b.m_pData);
  b.m_pData = m_uUsed > 0 ? m_pOut : nullptr;
  b.m_nLen = static_cast<int>(m_uUsed);
  if (m_uUsed == 0) free(m_pOut);
  m_pOut = nullptr;
  m_uUsed = 0;
  m_uCapacity = 0;
  return 1;
}

// Copies the packet and keeps it, so building can go on. dst must have room for all m_uUsed bytes;
// n is output only and is set to 0 on failure. Being const, it tests the mode without setting it.
unsigned char CBIPack::CopyBufferOut(unsigned char* dst, unsigned& n) const {
  if (m_eRunMode != RunMode_Pack || m_pOut == nullptr || dst == nullptr) {
    n = 0;
    return 0;
  }
  memcpy(dst, m_pOut, m_uUsed);
  n = m_uUsed;
  return 1;
}

// Unlike the pointer form, an empty packet counts as success here and leaves b empty.
unsigned char CBIPack::CopyBufferOut(CBIBuffer& b) const {
  if (m_eRunMode != RunMode_Pack) return 0;
  b.Empty();
  if (m_pOut != nullptr && m_uUsed > 0 && !b.CopyFrom(m_pOut, m_uUsed)) return 0;
  return 1;
}

// Gives the whole input from its first byte, however far reading has moved m_uReadPos.
unsigned char CBIPack::CopyDecodeBufferOut(unsigned char* dst, unsigned& n) const {
  if (m_eRunMode != RunMode_Unpack || m_pIn == nullptr || dst == nullptr) {
    n = 0;
    return 0;
  }
  memcpy(dst, m_pIn, m_uInLen);
  n = m_uInLen;
  return 1;
}

// ---- input block -----------------------------------------------------------

void CBIPack::SetBufferIn(const unsigned char* p, unsigned n, unsigned char attach) {
  if (!CheckRunMode(RunMode_Unpack)) return;
  // Runs while m_bAttached still tells who owns the previous block; the flag for the new one is
  // set next.
  FreeInput();
  m_bAttached = attach ? 1 : 0;
  if (p == nullptr || n == 0) return;
  if (m_bAttached) {
    m_pIn = p;
  } else {
    unsigned char* copy = static_cast<unsigned char*>(malloc(n));
    if (copy == nullptr) return;
    memcpy(copy, p, n);
    m_pIn = copy;
  }
  m_uInLen = n;
  m_uReadPos = 0;
}

void CBIPack::SetBufferIn(CBIBuffer& b, unsigned char attach) {
  SetBufferIn(b.GetNativeBuf(), b.GetSize(), attach);
}

int CBIPack::GetBufferByteLeft() const {
  if (m_eRunMode != RunMode_Unpack) return 0;
  return static_cast<int>(m_uInLen - m_uReadPos);
}

// The check before every read. The read position never passes m_uInLen, so the difference cannot
// wrap, while adding n to the position could. With no input only a request for 0 bytes passes.
unsigned char CBIPack::CheckOutOverflow(unsigned n) const {
  return (m_pIn != nullptr || n == 0) && n <= m_uInLen - m_uReadPos ? 1 : 0;
}

// ---- building --------------------------------------------------------------

unsigned char CBIPack::Setuint16(unsigned short v, unsigned off, unsigned char net) {
  if (m_pOut == nullptr || m_uUsed < 2 || off > m_uUsed - 2) return 0;
  EncodeInt(m_pOut + off, v, 2, net);
  return 1;
}

unsigned char CBIPack::PutBuf(const unsigned char* p, unsigned n) {
  if (!TakeMode(m_eRunMode, RunMode_Pack)) return 0;
  if (n == 0) return 1;
  if (p == nullptr || !MakeRoom(m_pOut, m_uCapacity, m_uUsed, m_uGrowLen, n)) return 0;
  memcpy(m_pOut + m_uUsed, p, n);
  m_uUsed += n;
  return 1;
}

unsigned char CBIPack::AddBuf(CBIBuffer& b) {
  return AddBuf(b.GetNativeBuf(), b.GetSize());
}

// Appends what the other object has built and leaves it unchanged; one with no output adds nothing
// and succeeds. Adding an object to itself is refused because growing could move the very block
// being copied from.
unsigned char CBIPack::AddPack(CBIPack& other) {
  if (&other == this) return 0;
  return AddBuf(other.m_pOut, other.m_uUsed);
}

// Tells whether a length fits the head of form t. Callers ask before writing anything, so a value
// that is too long leaves the packet as it was. Without the test the cast to the head would cut
// it: 300 would become 44 in a byte.
unsigned char CBIPack::FitsHead(unsigned n, qd::BIPackDataType t) const {
  if (t == qd::BIPackData_LenByte) return n <= 0xFFu ? 1 : 0;
  if (t == qd::BIPackData_LenWord) return n <= 0xFFFFu ? 1 : 0;
  return 1;
}

unsigned char CBIPack::AddBufLenByte(CBIBuffer& b) {
  if (!FitsHead(b.GetSize(), qd::BIPackData_LenByte)) return 0;
  if (!Adduint8(static_cast<unsigned char>(b.GetSize()))) return 0;
  return AddBuf(b);
}

unsigned char CBIPack::AddBufLenWord(CBIBuffer& b, unsigned char net) {
  if (!FitsHead(b.GetSize(), qd::BIPackData_LenWord)) return 0;
  if (!Adduint16(static_cast<unsigned short>(b.GetSize()), net)) return 0;
  return AddBuf(b);
}

unsigned char CBIPack::AddBufLenDWord(CBIBuffer& b, unsigned char net) {
  if (!Adduint32(b.GetSize(), net)) return 0;
  return AddBuf(b);
}

namespace {
unsigned StrLen(const char* s) {
  // The scan stops one past kMaxWrite, so a longer text yields a length that CheckBuffer refuses.
  return static_cast<unsigned>(strnlen(s, 0x40000000u));
}
}  // namespace

unsigned char CBIPack::PutStr(const char* s, unsigned head, unsigned char net) {
  if (s == nullptr) return 0;
  unsigned n = StrLen(s);
  unsigned char ok = 1;
  switch (head) {
    case 1:
      ok = FitsHead(n, qd::BIPackData_LenByte) && PutInt(n, 1, 0);
      break;
    case 2:
      ok = FitsHead(n, qd::BIPackData_LenWord) && PutInt(n, 2, net);
      break;
    case 4:
      ok = PutInt(n, 4, net);
      break;
    default:
      break;
  }
  return ok && PutBuf(reinterpret_cast<const unsigned char*>(s), n);
}

unsigned char CBIPack::AddStrEndChar(const char* s, unsigned char end) {
  if (s == nullptr) return 0;
  if (!AddStr(s)) return 0;
  return Adduint8(end);
}

unsigned char CBIPack::AddStrLenWord(const tag_bi_stru16& s, unsigned char net) {
  unsigned units = s.m_nLen > 0 && s.m_pData != nullptr ? unsigned(s.m_nLen) : 0;
  // The head counts bytes, not UTF-16 units, so at most 32767 units (65534 bytes) fit. The units
  // are copied as they lie in memory; net affects only the head.
  if (units > 0xFFFFu / 2) return 0;
  unsigned n = units * 2;
  if (!Adduint16(static_cast<unsigned short>(n), net)) return 0;
  return AddBuf(reinterpret_cast<const unsigned char*>(s.m_pData), n);
}

// Multi-byte heads are written in network order here, which is what the readers expect with net
// set. A form without a head adds neither head nor value and only checks the mode.
unsigned char CBIPack::AddVBuf(CBIBuffer& v, qd::BIPackDataType t) {
  switch (t) {
    case qd::BIPackData_LenByte:
      return AddBufLenByte(v);
    case qd::BIPackData_LenWord:
      return AddBufLenWord(v, 1);
    case qd::BIPackData_LenDWord:
      return AddBufLenDWord(v, 1);
    default:
      return CheckRunMode(RunMode_Pack);
  }
}

unsigned char CBIPack::AddTLV(unsigned char tag, CBIBuffer& v, qd::BIPackDataType t) {
  // The length is tested before the tag goes out, so no tag is left behind for a value that its
  // head cannot describe.
  if (!FitsHead(v.GetSize(), t) || !Adduint8(tag)) return 0;
  return AddVBuf(v, t);
}

unsigned char CBIPack::AddTLV(unsigned short tag, CBIBuffer& v, qd::BIPackDataType t) {
  if (!FitsHead(v.GetSize(), t) || !Adduint16(tag, 1)) return 0;
  return AddVBuf(v, t);
}

unsigned char CBIPack::AddTLV(unsigned tag, CBIBuffer& v, qd::BIPackDataType t) {
  if (!FitsHead(v.GetSize(), t) || !Adduint32(tag, 1)) return 0;
  return AddVBuf(v, t);
}

// ---- reading ---------------------------------------------------------------

unsigned char CBIPack::PeekInt(unsigned long long& v, unsigned width, unsigned char net,
                               unsigned char advance) {
  // Shared by the integer getters. On failure neither v nor the position changes; without advance
  // the same bytes can be read again.
  if (!CheckRunMode(RunMode_Unpack) || !CheckOutOverflow(width)) return 0;
  v = DecodeInt(m_pIn + m_uReadPos, width, net);
  if (advance) m_uReadPos += width;
  return 1;
}

unsigned char CBIPack::Getuint8(unsigned char& v, unsigned char advance) {
  unsigned long long x;
  if (!PeekInt(x, 1, 0, advance)) return 0;
  v = static_cast<unsigned char>(x);
  return 1;
}

unsigned char CBIPack::Getuint16(unsigned short& v, unsigned char net, unsigned char advance) {
  unsigned long long x;
  if (!PeekInt(x, 2, net, advance)) return 0;
  v = static_cast<unsigned short>(x);
  return 1;
}

unsigned char CBIPack::Getuint32(unsigned& v, unsigned char net, unsigned char advance) {
  unsigned long long x;
  if (!PeekInt(x, 4, net, advance)) return 0;
  v = static_cast<unsigned>(x);
  return 1;
}

unsigned char CBIPack::Getuint64(unsigned long long& v, unsigned char net, unsigned char advance) {
  return PeekInt(v, 8, net, advance);
}

unsigned char CBIPack::GetBuf(unsigned char* dst, int n, unsigned char advance) {
  if (!CheckRunMode(RunMode_Unpack) || dst == nullptr || n < 0) return 0;
  if (!CheckOutOverflow(unsigned(n))) return 0;
  if (n > 0) memcpy(dst, m_pIn + m_uReadPos, size_t(n));
  if (advance) m_uReadPos += unsigned(n);
  return 1;
}

// Returns a pointer into the input instead of a copy, valid as long as the caller's block is. It
// works only on attached input and refuses a private copy.
unsigned char CBIPack::GetBuf(unsigned char** p, int n, unsigned char advance) {
  if (!CheckRunMode(RunMode_Unpack) || !m_bAttached || p == nullptr || n < 0) return 0;
  if (!CheckOutOverflow(unsigned(n))) return 0;
  *p = const_cast<unsigned char*>(m_pIn) + m_uReadPos;
  if (advance) m_uReadPos += unsigned(n);
  return 1;
}

// Copies exactly n bytes and adds no NUL. The bytes come through the pointer form of GetBuf, so
// the input must be attached; the unnamed argument is ignored.
unsigned char CBIPack::GetString(char* dst, int n, unsigned char, unsigned char advance) {
  if (dst == nullptr) return 0;
  unsigned char* p = nullptr;
  if (!GetBuf(&p, n, advance)) return 0;
  if (n > 0) memcpy(dst, p, size_t(n));
  return 1;
}

unsigned char CBIPack::GetString(qd::strutf16& out, int n, unsigned char utf8,
                                 unsigned char advance) {
  unsigned char* p = nullptr;
  if (!GetBuf(&p, n, advance)) return 0;
  // Converted into a local and moved at the end, so out keeps its old text when the bytes cannot
  // be read. With n of 0 it becomes empty.
  qd::strutf16 decoded;
  if (n > 0) {
    const char* text = reinterpret_cast<const char*>(p);
    if (utf8) {
      qdutf82utf16(text, unsigned(n), decoded);
    } else {
      qdgbk2utf16(text, unsigned(n), decoded);
    }
  }
  out = static_cast<qd::strutf16&&>(decoded);
  return 1;
}

unsigned char CBIPack::GetStrWordLenHead(tag_bi_str& s, unsigned char advance) {
  if (!CheckRunMode(RunMode_Unpack)) return 0;
  // The head is read with advance on in any case, and this saved position undoes it on failure or
  // when the caller only peeks. For 00 03 followed by three characters, an advancing call moves on
  // by 5 bytes and a peek by 0.
  unsigned start = m_uReadPos;
  unsigned short len = 0;
  unsigned char ok = Getuint16(len, 1, 1);
  // A length of 0 is valid: the text is emptied and the call succeeds with just the two-byte head
  // consumed.
  if (ok && len > 0) {
    ok = CheckOutOverflow(len) &&
         bi_put_str(s, reinterpret_cast<const char*>(m_pIn + m_uReadPos), len);
    if (ok) m_uReadPos += len;
  }
  if (!ok || len == 0) s.empty();
  if (!ok || !advance) m_uReadPos = start;
  return ok;
}

unsigned char CBIPack::GetStrWordLenHead(tag_bi_stru16& s, unsigned char advance) {
  if (!CheckRunMode(RunMode_Unpack)) return 0;
  unsigned start = m_uReadPos;
  unsigned short len = 0;
  unsigned char ok = Getuint16(len, 1, 1);
  if (ok && len > 0) {
    unsigned char* p = nullptr;
    // Unlike the tag_bi_str form, a non-empty text here needs attached input, since it goes
    // through the pointer form of GetBuf. That call also moves past the text; the saved start
    // takes the move back if storing fails.
    ok = GetBuf(&p, len, 1);
    if (ok) {
      s.empty();
      ok = bi_put_str(s, reinterpret_cast<const char*>(p), len);
    }
  }
  if (!ok || len == 0) s.empty();
  if (!ok || !advance) m_uReadPos = start;
  return ok;
}

unsigned char CBIPack::GetBufWordLenHead(tag_bi_buf& b, unsigned char advance) {
  if (!CheckRunMode(RunMode_Unpack)) return 0;
  unsigned start = m_uReadPos;
  unsigned short len = 0;
  unsigned char ok = Getuint16(len, 1, 1);
  if (ok && len > 0) {
    // The promised length is checked against the input before bi_put_buf is given the bytes, and
    // the position moves only once they are stored.
    ok = CheckOutOverflow(len) && bi_put_buf(b, m_pIn + m_uReadPos, len);
    if (ok) m_uReadPos += len;
  }
  if (!ok || len == 0) b.empty();
  if (!ok || !advance) m_uReadPos = start;
  return ok;
}

namespace {
// Reads the length head of value form t. Forms without a head give 0.
// In the TLV and value readers one flag, net, does two jobs: it picks network
// order for the multi-byte heads and tags, and it is also the advance of the
// one-byte reads and of the value. With it set, everything AddTLV wrote is
// consumed; the named local `advance` marks where it serves as the second.
template <typename Pack>
unsigned char ReadHead(Pack& pack, qd::BIPackDataType t, unsigned char net, unsigned& len,
                       bool& hasHead) {
  const unsigned char advance = net;
  hasHead = true;
  switch (t) {
    case qd::BIPackData_LenByte: {
      unsigned char l = 0;
      unsigned char ok = pack.Getuint8(l, advance);
      len = l;
      return ok;
    }
    case qd::BIPackData_LenWord: {
      unsigned short l = 0;
      unsigned char ok = pack.Getuint16(l, net, 1);
      len = l;
      return ok;
    }
    case qd::BIPackData_LenDWord:
      return pack.Getuint32(len, net, 1);
    default:
      hasHead = false;
      return 1;
  }
}
}  // namespace

// Reads a head and copies the value into v. With net set, the byte form and the input 02 AA BB,
// len is 2, v gets AA BB and the position moves by 3. When the value is refused, a head already
// passed stays consumed; there is no rewind as in GetBufWordLenHead.
unsigned char CBIPack::GetVBuf(CBIBuffer& v, qd::BIPackDataType t, unsigned char net) {
  unsigned len = 0;
  bool hasHead = false;
  unsigned char ok = ReadHead(*this, t, net, len, hasHead);
  if (!ok) len = 0;
  // A head that promises more than the input holds is refused before any
  // memory is taken for it.
  if (len > 0 && !CheckOutOverflow(len)) {
    v.Empty();
    return 0;
  }
  // A null result is an error only when bytes were asked for; for length 0 it is accepted.
  if (v.Resize(len) == nullptr && len > 0) return 0;
  const unsigned char advance = net;
  if (len > 0 && ok) return GetBuf(v.GetNativeBuf(), int(len), advance);
  return ok;
}

// Gives a pointer into attached input instead of copying. n works both ways: for a form without a
// head it must hold the value's length on entry, otherwise the head's length replaces it.
unsigned char CBIPack::GetVBuf(unsigned char** p, unsigned& n, qd::BIPackDataType t,
                               unsigned char net) {
  unsigned len = n;
  bool hasHead = false;
  unsigned char ok = ReadHead(*this, t, net, len, hasHead);
  if (!hasHead) {
    // Without a head ReadHead never touches the packet, so the mode has to be checked here.
    ok = CheckRunMode(RunMode_Unpack);
    len = n;
  }
  if (!ok) return 0;
  // Set before the value itself is checked, so after a later failure n holds the promised length.
  // For length 0 the call succeeds without setting *p.
  n = len;
  if (len == 0) return 1;
  // GetBuf takes an int, and a larger length would turn negative in the cast.
  if (len > 0x7FFFFFFFu) return 0;
  const unsigned char advance = net;
  return GetBuf(p, int(len), advance);
}

// Reads the tag, then leaves head and value to GetVBuf; the other overloads differ in tag width
// and in copying or pointing. t must be the form the value was written with, as nothing in the
// bytes names it. A failure after the tag does not move the position back to it.
unsigned char CBIPack::GetTLV(unsigned char& tag, CBIBuffer& v, qd::BIPackDataType t,
                              unsigned char net) {
  const unsigned char advance = net;
  if (!Getuint8(tag, advance)) return 0;
  return GetVBuf(v, t, net);
}

unsigned char CBIPack::GetTLV(unsigned short& tag, CBIBuffer& v, qd::BIPackDataType t,
                              unsigned char net) {
  if (!Getuint16(tag, net, 1)) return 0;
  return GetVBuf(v, t, net);
}

unsigned char CBIPack::GetTLV(unsigned& tag, CBIBuffer& v, qd::BIPackDataType t,
                              unsigned char net) {
  if (!Getuint32(tag, net, 1)) return 0;
  return GetVBuf(v, t, net);
}

unsigned char CBIPack::GetTLV(unsigned char& tag, unsigned char** p, unsigned& n,
                              qd::BIPackDataType t, unsigned char net) {
  const unsigned char advance = net;
  if (!Getuint8(tag, advance)) return 0;
  return GetVBuf(p, n, t, net);
}

unsigned char CBIPack::GetTLV(unsigned short& tag, unsigned char** p, unsigned& n,
                              qd::BIPackDataType t, unsigned char net) {
  if (!Getuint16(tag, net, 1)) return 0;
  return GetVBuf(p, n, t, net);
}

unsigned char CBIPack::GetTLV(unsigned& tag, unsigned char** p, unsigned& n, qd::BIPackDataType t,
                              unsigned char net) {
  if (!Getuint32(tag, net, 1)) return 0;
  return GetVBuf(p, n, t, net);
}

// Skips forward only: a negative n is refused, and a jump beyond the end fails without moving.
unsigned char CBIPack::JumpBuf(int n) {
  if (!CheckRunMode(RunMode_Unpack) || n < 0 || !CheckOutOverflow(unsigned(n))) return 0;
  m_uReadPos += unsigned(n);
  return 1;
}

unsigned char CBIPack::JumpByte() {
  return JumpBuf(1);
}
unsigned char CBIPack::JumpWord() {
  return JumpBuf(2);
}
unsigned char CBIPack::JumpDWord() {
  return JumpBuf(4);
}

// Distance from the read position to the first c, not counting c itself, and without moving. With
// "ab;c" left, ';' gives 2: read 2 bytes, then JumpByte passes the mark. If c is absent the result
// is the number of bytes left, and with nothing left it is -1.
int CBIPack::CheckBufEndChar(unsigned char c) const {
  if (m_pIn == nullptr || m_uReadPos >= m_uInLen) return -1;
  unsigned left = m_uInLen - m_uReadPos;
  const void* hit = memchr(m_pIn + m_uReadPos, c, left);
  if (hit == nullptr) return static_cast<int>(left);
  return static_cast<int>(static_cast<const unsigned char*>(hit) - (m_pIn + m_uReadPos));
}

// ---- the inline writers as symbols ----------------------------------------

namespace {
// Taking their addresses emits the writers defined inline in the header here
// too, as symbols of the library: programs built when they were out of line
// still find them.
typedef unsigned char (CBIPack::*StrWriter)(const char*, unsigned char);
typedef unsigned char (CBIPack::*BufWriter)(const unsigned char*, unsigned);
__attribute__((used)) const struct {
  unsigned char (CBIPack::*u8)(unsigned char);
  unsigned char (CBIPack::*u16)(unsigned short, unsigned char);
  unsigned char (CBIPack::*u32)(unsigned, unsigned char);
  unsigned char (CBIPack::*u64)(unsigned long long, unsigned char);
  BufWriter buf;
  unsigned char (CBIPack::*str)(const char*);
  unsigned char (CBIPack::*strByte)(const char*);
  StrWriter strWord;
  StrWriter strDWord;
} kInlineWriters = {&CBIPack::Adduint8,      &CBIPack::Adduint16,     &CBIPack::Adduint32,
                    &CBIPack::Adduint64,     &CBIPack::AddBuf,        &CBIPack::AddStr,
                    &CBIPack::AddStrLenByte, &CBIPack::AddStrLenWord, &CBIPack::AddStrLenDWord};
}  // namespace

}  // namespace av
}  // namespace halvik
