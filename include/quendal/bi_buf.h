// BI values: owned byte blocks, narrow and UTF-16 strings, a growable byte
// buffer, and a reference-counted base whose references can hold a
// reader/writer lock.
//
// Every block these types own comes from the C heap (malloc/free). A block
// that changes hands (Attach, Detach, bi_get_buf into a pointer) is released
// by its new owner with free. Nothing here throws; failures are reported by a
// return value (1 success, 0 failure) or by an empty result. An empty value
// has length 0 and a null data pointer.
//
// Threads: the value types and CBIBuffer have no locking; one thread uses a
// value at a time. tag_st_obj's count is changed atomically.
#ifndef QUENDAL_BI_BUF_H
#define QUENDAL_BI_BUF_H

#include <atomic>

#include "quendal/export.h"

namespace halvik {
namespace av {

// Reference-counted base. Construction gives the creator a count of 1, which
// holds no lock. When a CQDLockRW is attached with setrwlock, every further
// reference taken with AddRef holds it for reading and every one taken with
// AddRef_w holds it for writing; each Release but the last gives one such
// hold back. Objects are created with new and delete themselves when the
// count reaches zero.
struct QD_EXPORT tag_st_obj {
  tag_st_obj();
  // Copies the lock pointer and the count as they stand.
  tag_st_obj(const tag_st_obj& other);
  tag_st_obj& operator=(const tag_st_obj& other);
  virtual ~tag_st_obj();

  // Stores the lock (a CQDLockRW*; null detaches). Not owned: the caller keeps
  // it alive as long as the object uses it.
  void setrwlock(void* lock);
  // Takes the lock for reading when one is attached and the count is at least
  // 1, then increments the count. Returns the new count.
  int AddRef();
  // Takes the lock for writing when one is attached, then increments the
  // count. Returns the new count.
  int AddRef_w();
  // Gives back one hold of the lock when one is attached and the count is at
  // least 2, then decrements the count. At zero the object deletes itself and
  // 1 is returned; otherwise 0.
  unsigned char Release();

  void* m_pLock;
  std::atomic<int> m_nRef;
};

// An owned byte block. The block holds exactly the bytes; no terminator is
// guaranteed. Every replacing operation frees the current block.
struct QD_EXPORT tag_bi_buf {
  tag_bi_buf();
  tag_bi_buf(const unsigned char* p, int n);
  tag_bi_buf(const tag_bi_buf& other);
  virtual ~tag_bi_buf();

  // n <= 0 or p null: empty. Otherwise a copy of the n bytes. p may point into
  // the current block.
  tag_bi_buf& assign(const unsigned char* p, int n);
  tag_bi_buf& operator=(const tag_bi_buf& other);
  // 1 when bi_buf_cmp of the two is 0.
  unsigned char operator==(const tag_bi_buf& other) const;
  // Frees the block; length 0, data null.
  void empty();

  int m_nLen;
  unsigned char* m_pData;
};

// An owned byte block of at most 255 bytes (8-bit length).
struct QD_EXPORT tag_bi_short_buf {
  tag_bi_short_buf();
  tag_bi_short_buf(const unsigned char* p, short n);
  tag_bi_short_buf(const tag_bi_short_buf& other);
  virtual ~tag_bi_short_buf();

  // n <= 0 or p null: empty. Otherwise a copy of the n bytes; the length keeps
  // the low eight bits of n (callers pass at most 255).
  tag_bi_short_buf& assign(const unsigned char* p, short n);
  tag_bi_short_buf& operator=(const tag_bi_short_buf& other);
  unsigned char operator==(const tag_bi_short_buf& other) const;
  void empty();

  unsigned char m_nLen;
  unsigned char* m_pData;
};

struct tag_bi_stru16;

// An owned narrow string (UTF-8 wherever it meets UTF-16). The length counts
// bytes without the terminator; the block holds length bytes and a NUL.
struct QD_EXPORT tag_bi_str {
  tag_bi_str();
  tag_bi_str(const char* s);
  tag_bi_str(const tag_bi_str& other);
  tag_bi_str(const tag_bi_stru16& other);
  virtual ~tag_bi_str();

  // Null or "" gives empty; else a copy of the text.
  tag_bi_str& operator=(const char* s);
  tag_bi_str& operator=(const tag_bi_str& other);
  // Converts the units to UTF-8; an empty source or a conversion that yields
  // nothing gives empty.
  tag_bi_str& operator=(const tag_bi_stru16& other);
  unsigned char operator==(const tag_bi_str& other) const;
  // The text, or null when empty.
  const char* c_str() const { return m_pData; }
  void empty();

  int m_nLen;
  char* m_pData;
};

// An owned UTF-16 string. The length counts 16-bit units; the block holds
// length units and a zero unit, in the machine's (little-endian) order.
struct QD_EXPORT tag_bi_stru16 {
  tag_bi_stru16();
  // Converts n UTF-8 bytes (n = 0xFFFFFFFF: strlen(s)). Null, n 0 or nothing
  // converted gives empty.
  tag_bi_stru16(const char* s, unsigned n);
  // Copies n units (n = 0xFFFFFFFF: up to the zero unit). Null or n 0 gives
  // empty.
  tag_bi_stru16(const char16_t* w, unsigned n);
  tag_bi_stru16(const tag_bi_stru16& other);
  virtual ~tag_bi_stru16();

  tag_bi_stru16& operator=(const tag_bi_stru16& other);
  // Converts the whole UTF-8 text; null, "" or nothing converted gives empty.
  tag_bi_stru16& operator=(const char* s);
  // 1 when the UTF-16 bi_str_cmp of the two is 0.
  unsigned char operator==(const tag_bi_stru16& other) const;
  void empty();

  int m_nLen;
  char16_t* m_pData;
};

struct bi_str_utf16;

// A narrow BI string with convenience forms.
struct QD_EXPORT bi_str_utf8 : public tag_bi_str {
  bi_str_utf8() {}
  bi_str_utf8(const char* s);
  // Converts the units to UTF-8 (empty when nothing converts).
  bi_str_utf8(const tag_bi_stru16& other);
  bi_str_utf8(const bi_str_utf8& other) : tag_bi_str(other) {}

  bi_str_utf8& operator=(const char* s);
  bi_str_utf8& operator=(const bi_str_utf8& other);
  // Converts the units to UTF-8; an empty result empties the string.
  bi_str_utf8& operator=(const bi_str_utf16& other);
  // Replaces the content with n bytes plus a terminator. With n = 0 the value
  // holds a one-byte block with the terminator, so c_str() yields "".
  bi_str_utf8& assign(const char* s, unsigned n);
  const char* c_str() const { return m_pData; }
  unsigned length() const { return static_cast<unsigned>(m_nLen); }
};

// A UTF-16 BI string with convenience forms.
struct QD_EXPORT bi_str_utf16 : public tag_bi_stru16 {
  bi_str_utf16() {}
  // UTF-8 input: assign(s, strlen(s)).
  bi_str_utf16(const char* s);
  bi_str_utf16(const char16_t* w, unsigned n);
  bi_str_utf16(const bi_str_utf16& other) : tag_bi_stru16(other) {}

  bi_str_utf16& operator=(const bi_str_utf16& other);
  // Null gives empty; else the units up to the zero unit.
  bi_str_utf16& operator=(const char16_t* w);
  // Null: returns 0 and leaves the string unchanged; else assign(s, strlen(s)).
  unsigned assign(const char* s);
  // Converts n UTF-8 bytes and returns the unit count (0 and empty when s is
  // null, n is 0 or nothing converts).
  unsigned assign(const char* s, unsigned n);
  // Copies n units and returns n (0 and empty when w is null or n is 0).
  unsigned assign(const char16_t* w, unsigned n);
  const char16_t* c_str() const { return m_pData; }
  unsigned length() const { return static_cast<unsigned>(m_nLen); }
};

// A growable byte buffer whose block is allocated in multiples of an
// allocation granularity (the alloc base, 1 by default).
class QD_EXPORT CBIBuffer {
 public:
  CBIBuffer();
  // Alloc base 1 (not copied), then a copy of the source's bytes.
  CBIBuffer(const CBIBuffer& other);
  ~CBIBuffer();

  // 0 is refused (returns 0); otherwise stores the granularity and returns 1.
  unsigned char SetAllocBase(unsigned base);
  unsigned char IsEmpty() const { return m_pData == nullptr ? 1 : 0; }
  // Frees the block; returns 1.
  unsigned char Empty();
  unsigned char* GetNativeBuf() const { return m_pData; }
  unsigned GetSize() const { return m_uSize; }
  unsigned GetCapacity() const { return m_uCapacity; }
  unsigned GetAllocBase() const { return m_uAllocBase; }

  // p equal to the own data pointer: 0, nothing changes. p null or n 0:
  // empties, 1. Else copies the n bytes (p may point into the own block): 1;
  // allocation failure: 0 and the buffer empty.
  unsigned char CopyFrom(const unsigned char* p, unsigned n);
  unsigned char CopyFromTXBuffer(CBIBuffer& other);
  CBIBuffer& operator=(const CBIBuffer& other);
  CBIBuffer& operator=(const tag_bi_buf& buf);
  // A new tag_bi_buf holding a copy of the bytes.
  operator tag_bi_buf() const;

  // p equal to the own data pointer: 0. Else empties and, when p is non-null
  // and n non-zero, takes ownership of p (a malloc'ed block of n bytes);
  // returns 1. With n = 0 the block p is not taken.
  unsigned char Attach(unsigned char* p, unsigned n);
  // Hands the block to the caller (who frees it with free) and empties.
  unsigned char* Detach();
  // n = 0 empties and returns null. Else makes the size n, keeping the first
  // min(old size, n) bytes; returns the data (null on allocation failure, the
  // buffer then empty). Bytes exposed by growing are unspecified.
  unsigned char* Resize(unsigned n);
  // Appends n bytes (p may point into the own block). p null or n 0: null,
  // nothing changes. Returns the data (null on allocation failure, the buffer
  // then empty).
  unsigned char* Append(const unsigned char* p, unsigned n);
  // Lexicographic comparison of this buffer against (p, n): -1, 0 or 1.
  // p null: -1.
  int Compare(const unsigned char* p, unsigned n) const;
  unsigned char GetAt(unsigned i, unsigned char* out) const;
  unsigned char SetAt(unsigned i, unsigned char v);
  // Exchanges all four fields, alloc base included.
  void Swap(CBIBuffer& other);

 private:
  // Makes the size n, taking a larger block when needed; *old receives the
  // replaced block (the caller copies from it and frees it) or null. False
  // when memory runs out (the buffer is then empty).
  bool AdjustBuffer(unsigned n, unsigned char** old);

  unsigned char* m_pData;
  unsigned m_uSize;
  unsigned m_uAllocBase;
  unsigned m_uCapacity;
};

// ---- free functions --------------------------------------------------------
// All return 1 on success and 0 on failure unless stated otherwise.

// Frees dst's block; copies src's bytes (src empty: dst empty, 1).
QD_EXPORT unsigned char bi_put_buf(tag_bi_buf& dst, CBIBuffer& src);
// The same with (p, n); n = 0 gives dst empty and 1.
QD_EXPORT unsigned char bi_put_buf(tag_bi_buf& dst, const unsigned char* p, unsigned n);
// src empty: 1 and dst unchanged. Else a copy of src.
QD_EXPORT unsigned char bi_put_buf(tag_bi_buf& dst, const tag_bi_buf& src);

// s null or n 0 (after n = 0xFFFFFFFF becomes strlen(s)): 0, dst unchanged.
// Else dst holds the n bytes plus a terminator.
QD_EXPORT unsigned char bi_put_str(tag_bi_str& dst, const char* s, unsigned n);
// src empty: 0, dst unchanged. Else a copy.
QD_EXPORT unsigned char bi_put_str(tag_bi_str& dst, const tag_bi_str& src);
// As the narrow form in units (0xFFFFFFFF measures up to the zero unit).
QD_EXPORT unsigned char bi_put_str(tag_bi_stru16& dst, const char16_t* w, unsigned n);
// Converts n UTF-8 bytes; nothing to convert or nothing converted: 0, dst
// unchanged.
QD_EXPORT unsigned char bi_put_str(tag_bi_stru16& dst, const char* s, unsigned n);
QD_EXPORT unsigned char bi_put_str(tag_bi_stru16& dst, const tag_bi_stru16& src);

// dst null or src empty: 0. Else copies src's bytes to dst, whose area must
// hold them.
QD_EXPORT unsigned char bi_get_buf(unsigned char* dst, const tag_bi_buf& src);
// out null or src empty: 0. Else *out is a new malloc'ed copy (the caller
// frees it with free).
QD_EXPORT unsigned char bi_get_buf(unsigned char** out, const tag_bi_buf& src);
// src empty or no room: 0. Else dst holds a copy.
QD_EXPORT unsigned char bi_get_buf(CBIBuffer& dst, const tag_bi_buf& src);

// Frees dst's block, moves src's block into dst and leaves src empty; 1.
QD_EXPORT unsigned char bi_detach_buf(tag_bi_buf& dst, tag_bi_buf& src);
QD_EXPORT unsigned char bi_detach_str(tag_bi_str& dst, tag_bi_str& src);
QD_EXPORT unsigned char bi_detach_str(tag_bi_stru16& dst, tag_bi_stru16& src);

// Different lengths: first length minus second. Else -1, 0 or 1 by the first
// differing byte (unsigned).
QD_EXPORT int bi_buf_cmp(const tag_bi_buf& a, const tag_bi_buf& b);
QD_EXPORT int bi_buf_cmp(const tag_bi_short_buf& a, const tag_bi_short_buf& b);
QD_EXPORT int bi_str_cmp(const tag_bi_str& a, const tag_bi_str& b);
// Lengths in units; equal lengths compare the stored bytes of the units.
QD_EXPORT int bi_str_cmp(const tag_bi_stru16& a, const tag_bi_stru16& b);

// out = a followed by b (out may be a or b).
QD_EXPORT void bi_combine_str(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& out);
QD_EXPORT void bi_combine_str(const tag_bi_stru16& a, const tag_bi_stru16& b, tag_bi_stru16& out);
// out = a and b joined with exactly one '/' at the seam (out may be a or b).
// Only '/' is a separator.
QD_EXPORT void bi_combine_path(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& out);
QD_EXPORT void bi_combine_path(const tag_bi_stru16& a, const tag_bi_stru16& b, tag_bi_stru16& out);
// Replaces every '\\' with '/'.
QD_EXPORT void bi_revise_backslash(tag_bi_str& s);
QD_EXPORT void bi_revise_backslash(tag_bi_stru16& s);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BUF_H
