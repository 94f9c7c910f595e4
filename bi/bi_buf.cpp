// BI values: byte blocks, strings, CBIBuffer and the free functions over them.
#include "quendal/bi_buf.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "bi/bi_text.h"
#include "quendal/lockrw.h"

namespace halvik {
namespace av {

namespace {

// A new block holding n bytes of p followed by `pad` zero bytes; null when
// memory runs out.
unsigned char* DupBytes(const void* p, size_t n, size_t pad) {
  // With n and pad both 0, malloc may return null, which would look like a failure. Callers that
  // pass no pad rule out n == 0 first.
  unsigned char* b = static_cast<unsigned char*>(malloc(n + pad));
  if (b == nullptr) return nullptr;
  // The test allows a null p when n is 0, as bi_str_utf8::assign passes it.
  if (n > 0) memcpy(b, p, n);
  if (pad > 0) memset(b + n, 0, pad);
  return b;
}

// Orders by length first and by bytes only at equal length, so this is not alphabetical order: "b"
// against "aa" gives 1 - 2 = -1. Unequal lengths return their difference, so callers may rely on
// the sign but not on -1 or 1. Equal lengths of zero or less count as equal without reading the
// pointers.
int CompareBlocks(int la, const void* pa, int lb, const void* pb) {
  if (la != lb) return la - lb;
  if (la <= 0) return 0;
  int r = memcmp(pa, pb, static_cast<size_t>(la));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Takes ownership of `block`, which must come from malloc, and frees the old data. Anything still
// needed from the old data must be copied before the call. A null block forces the length to 0
// whatever n says, so a failed allocation leaves a consistent empty value.
template <typename T>
void Replace(T*& data, int& len, T* block, int n) {
  free(data);
  data = block;
  len = block == nullptr ? 0 : n;
}

// Stores n units of w plus a zero unit in (data, len); 0 on allocation
// failure (the target then empty).
unsigned char StoreUnits(char16_t*& data, int& len, const char16_t* w, unsigned n) {
  // The count is in units and the copy in bytes: 3 units take 6 bytes plus 2 for the zero unit.
  char16_t* b = reinterpret_cast<char16_t*>(DupBytes(w, size_t(n) * 2, 2));
  // The copy exists before the old block is freed, so w may point into the text being replaced.
  Replace(data, len, b, static_cast<int>(n));
  return b != nullptr ? 1 : 0;
}

// Same order as StoreUnits: copy first, then free. The closing zero is not part of the length.
// With n == 0 it still stores a one-byte block, so the pointer is then non-null with length 0.
unsigned char StoreBytes(char*& data, int& len, const char* s, unsigned n) {
  char* b = reinterpret_cast<char*>(DupBytes(s, n, 1));
  Replace(data, len, b, static_cast<int>(n));
  return b != nullptr ? 1 : 0;
}

// Units of a zero-terminated UTF-16 text.
unsigned U16Len(const char16_t* w) {
  // Counts 16-bit units, not characters, so a surrogate pair adds 2. The text must be terminated,
  // as nothing else ends the count.
  unsigned n = 0;
  while (w[n] != 0) ++n;
  return n;
}

// Replaces (data, len) by the UTF-8 conversion of n units; empty when
// nothing converts.
void AssignFromUnits(char*& data, int& len, const char16_t* w, unsigned n) {
  // Starts as null so that the free below does no harm when the converter was not called.
  char* out = nullptr;
  unsigned got = (w != nullptr && n > 0) ? bi_text_utf16_to_utf8(w, n, &out) : 0;
  if (got == 0) {
    free(out);
    Replace<char>(data, len, nullptr, 0);
    return;
  }
  // The converted text is copied into a block of its own with a closing zero, and the converter's
  // buffer is freed in either outcome.
  StoreBytes(data, len, out, got);
  free(out);
}

// Replaces (data, len) by the UTF-16 conversion of n UTF-8 bytes; empty when
// nothing converts. Returns the unit count.
unsigned AssignFromUtf8(char16_t*& data, int& len, const char* s, unsigned n) {
  char16_t* out = nullptr;
  unsigned got = (s != nullptr && n > 0) ? bi_text_utf8_to_utf16(s, n, &out) : 0;
  if (got == 0) {
    free(out);
    Replace<char16_t>(data, len, nullptr, 0);
    return 0;
  }
  unsigned char ok = StoreUnits(data, len, out, got);
  free(out);
  // When the copy failed the target is empty, so the result is 0 and still agrees with the stored
  // length.
  return ok ? got : 0;
}

}  // namespace

// ---- tag_st_obj ------------------------------------------------------------

tag_st_obj::tag_st_obj() : m_pLock(nullptr), m_nRef(1) {}

tag_st_obj::tag_st_obj(const tag_st_obj& other)
    : m_pLock(other.m_pLock), m_nRef(other.m_nRef.load()) {}

tag_st_obj& tag_st_obj::operator=(const tag_st_obj& other) {
  if (this == &other) return *this;
  m_pLock = other.m_pLock;
  m_nRef.store(other.m_nRef.load());
  return *this;
}

tag_st_obj::~tag_st_obj() {}

// Only stores the pointer; the destructor doesn't free the lock, so its owner must keep it alive
// as long as the object. Set it while the count is 1: a second reference taken without a lock
// would make Release call Unlock for a lock that was never taken.
void tag_st_obj::setrwlock(void* lock) {
  m_pLock = lock;
}

// With a lock set, each reference beyond the first also holds the lock. From count 1, AddRef takes
// LockRD and goes to 2; the next Release sees 2, unlocks and goes back to 1; the last one sees 1
// and deletes without unlocking.
int tag_st_obj::AddRef() {
  if (m_pLock != nullptr && m_nRef.load() >= 1) static_cast<CQDLockRW*>(m_pLock)->LockRD();
  return ++m_nRef;
}

// As AddRef, but takes LockRW and doesn't look at the count. Release undoes both kinds with the
// same Unlock.
int tag_st_obj::AddRef_w() {
  if (m_pLock != nullptr) static_cast<CQDLockRW*>(m_pLock)->LockRW();
  return ++m_nRef;
}

unsigned char tag_st_obj::Release() {
  // Unlock comes before the decrement, because once this reference is given up another holder may
  // delete the object.
  if (m_pLock != nullptr && m_nRef.load() >= 2) static_cast<CQDLockRW*>(m_pLock)->Unlock();
  if (--m_nRef == 0) {
    // The object must have come from new. The result 1 tells the caller that it is gone and must
    // not be touched again.
    delete this;
    return 1;
  }
  return 0;
}

// ---- tag_bi_buf ------------------------------------------------------------

tag_bi_buf::tag_bi_buf() : m_nLen(0), m_pData(nullptr) {}
// The pointer must be null before assign runs, since assign frees whatever m_pData holds. The
// other constructors here clear it for the same reason.
tag_bi_buf::tag_bi_buf(const unsigned char* p, int n) : m_nLen(0), m_pData(nullptr) {
  assign(p, n);
}
tag_bi_buf::tag_bi_buf(const tag_bi_buf& other) : m_nLen(0), m_pData(nullptr) {
  *this = other;
}
tag_bi_buf::~tag_bi_buf() {
  free(m_pData);
}

// A null p or an n of zero or less empties the value. Otherwise the block gets two zero bytes that
// the length leaves out: n = 1 allocates 3 bytes and stores length 1. The bytes are copied before
// the old block goes, so p may point into it.
tag_bi_buf& tag_bi_buf::assign(const unsigned char* p, int n) {
  unsigned char* b = (p == nullptr || n <= 0) ? nullptr : DupBytes(p, size_t(n), 2);
  Replace(m_pData, m_nLen, b, n);
  return *this;
}

// The copy has exactly m_nLen bytes, without the two zero bytes assign adds, so readers must go by
// the length and not look for an end mark.
tag_bi_buf& tag_bi_buf::operator=(const tag_bi_buf& other) {
  if (&other == this) return *this;
  unsigned char* b = other.m_nLen <= 0 ? nullptr : DupBytes(other.m_pData, size_t(other.m_nLen), 0);
  Replace(m_pData, m_nLen, b, other.m_nLen);
  return *this;
}

unsigned char tag_bi_buf::operator==(const tag_bi_buf& other) const {
  return bi_buf_cmp(*this, other) == 0 ? 1 : 0;
}

void tag_bi_buf::empty() {
  Replace<unsigned char>(m_pData, m_nLen, nullptr, 0);
}

// ---- tag_bi_short_buf ------------------------------------------------------

tag_bi_short_buf::tag_bi_short_buf() : m_nLen(0), m_pData(nullptr) {}
tag_bi_short_buf::tag_bi_short_buf(const unsigned char* p, short n) : m_nLen(0), m_pData(nullptr) {
  assign(p, n);
}
tag_bi_short_buf::tag_bi_short_buf(const tag_bi_short_buf& other) : m_nLen(0), m_pData(nullptr) {
  *this = other;
}
tag_bi_short_buf::~tag_bi_short_buf() {
  free(m_pData);
}

tag_bi_short_buf& tag_bi_short_buf::assign(const unsigned char* p, short n) {
  unsigned char* b = (p == nullptr || n <= 0) ? nullptr : DupBytes(p, size_t(n), 2);
  // Freed only now that b holds the copy, so p may point into the old block.
  free(m_pData);
  m_pData = b;
  m_nLen = b == nullptr ? 0 : static_cast<unsigned char>(n & 0xFF);
  return *this;
}

tag_bi_short_buf& tag_bi_short_buf::operator=(const tag_bi_short_buf& other) {
  if (&other == this) return *this;
  unsigned char* b = other.m_nLen == 0 ? nullptr : DupBytes(other.m_pData, other.m_nLen, 0);
  free(m_pData);
  m_pData = b;
  m_nLen = b == nullptr ? 0 : other.m_nLen;
  return *this;
}

unsigned char tag_bi_short_buf::operator==(const tag_bi_short_buf& other) const {
  return bi_buf_cmp(*this, other) == 0 ? 1 : 0;
}

void tag_bi_short_buf::empty() {
  free(m_pData);
  m_pData = nullptr;
  m_nLen = 0;
}

// ---- tag_bi_str ------------------------------------------------------------

tag_bi_str::tag_bi_str() : m_nLen(0), m_pData(nullptr) {}
tag_bi_str::tag_bi_str(const char* s) : m_nLen(0), m_pData(nullptr) {
  *this = s;
}
tag_bi_str::tag_bi_str(const tag_bi_str& other) : m_nLen(0), m_pData(nullptr) {
  *this = other;
}
tag_bi_str::tag_bi_str(const tag_bi_stru16& other) : m_nLen(0), m_pData(nullptr) {
  *this = other;
}
tag_bi_str::~tag_bi_str() {
  free(m_pData);
}

// An empty text is stored as a null pointer with length 0, so whoever reads m_pData must be ready
// for null. The text is copied before the old block is freed, so s may be part of this string.
tag_bi_str& tag_bi_str::operator=(const char* s) {
  if (s == nullptr || *s == 0) {
    empty();
  } else {
    StoreBytes(m_pData, m_nLen, s, static_cast<unsigned>(strlen(s)));
  }
  return *this;
}

tag_bi_str& tag_bi_str::operator=(const tag_bi_str& other) {
  if (&other == this) return *this;
  if (other.m_nLen <= 0) {
    empty();
  } else {
    // Copies by length and not up to the first zero, so zero bytes inside the text survive.
    StoreBytes(m_pData, m_nLen, other.m_pData, static_cast<unsigned>(other.m_nLen));
  }
  return *this;
}

tag_bi_str& tag_bi_str::operator=(const tag_bi_stru16& other) {
  AssignFromUnits(m_pData, m_nLen, other.m_pData, other.m_nLen > 0 ? unsigned(other.m_nLen) : 0);
  return *this;
}

unsigned char tag_bi_str::operator==(const tag_bi_str& other) const {
  return bi_str_cmp(*this, other) == 0 ? 1 : 0;
}

void tag_bi_str::empty() {
  Replace<char>(m_pData, m_nLen, nullptr, 0);
}

// ---- tag_bi_stru16 ---------------------------------------------------------

tag_bi_stru16::tag_bi_stru16() : m_nLen(0), m_pData(nullptr) {}

// An n of 0xFFFFFFFF means that s is zero-terminated and gets measured here. With another n
// exactly that many bytes are converted and no terminator is needed. Null or n == 0 leaves the
// string empty.
tag_bi_stru16::tag_bi_stru16(const char* s, unsigned n) : m_nLen(0), m_pData(nullptr) {
  if (s == nullptr || n == 0) return;
  if (n == 0xFFFFFFFFu) n = static_cast<unsigned>(strlen(s));
  AssignFromUtf8(m_pData, m_nLen, s, n);
}

tag_bi_stru16::tag_bi_stru16(const char16_t* w, unsigned n) : m_nLen(0), m_pData(nullptr) {
  if (w == nullptr || n == 0) return;
  if (n == 0xFFFFFFFFu) n = U16Len(w);
  // Measuring may have found an empty text; the test then keeps the pointer null instead of
  // storing a lone zero unit.
  if (n > 0) StoreUnits(m_pData, m_nLen, w, n);
}

tag_bi_stru16::tag_bi_stru16(const tag_bi_stru16& other) : m_nLen(0), m_pData(nullptr) {
  *this = other;
}

tag_bi_stru16::~tag_bi_stru16() {
  free(m_pData);
}

tag_bi_stru16& tag_bi_stru16::operator=(const tag_bi_stru16& other) {
  if (&other == this) return *this;
  if (other.m_nLen <= 0) {
    empty();
  } else {
    StoreUnits(m_pData, m_nLen, other.m_pData, static_cast<unsigned>(other.m_nLen));
  }
  return *this;
}

tag_bi_stru16& tag_bi_stru16::operator=(const char* s) {
  if (s == nullptr || *s == 0) {
    empty();
  } else {
    AssignFromUtf8(m_pData, m_nLen, s, static_cast<unsigned>(strlen(s)));
  }
  return *this;
}

unsigned char tag_bi_stru16::operator==(const tag_bi_stru16& other) const {
  return bi_str_cmp(*this, other) == 0 ? 1 : 0;
}

void tag_bi_stru16::empty() {
  Replace<char16_t>(m_pData, m_nLen, nullptr, 0);
}

// ---- bi_str_utf8 -----------------------------------------------------------

bi_str_utf8::bi_str_utf8(const char* s) {
  // Names the base operator on purpose: it turns "" into a null pointer, while this class's own
  // operator= stores "" as a one-byte block.
  tag_bi_str::operator=(s);
}

bi_str_utf8::bi_str_utf8(const tag_bi_stru16& other) {
  AssignFromUnits(m_pData, m_nLen, other.m_pData, other.m_nLen > 0 ? unsigned(other.m_nLen) : 0);
}

bi_str_utf8& bi_str_utf8::operator=(const char* s) {
  if (s == nullptr) {
    empty();
  } else {
    // No test for an empty text, so assigning "" gives a non-null pointer to a zero byte, and only
    // a null s gives a null pointer.
    StoreBytes(m_pData, m_nLen, s, static_cast<unsigned>(strlen(s)));
  }
  return *this;
}

bi_str_utf8& bi_str_utf8::operator=(const bi_str_utf8& other) {
  tag_bi_str::operator=(other);
  return *this;
}

bi_str_utf8& bi_str_utf8::operator=(const bi_str_utf16& other) {
  AssignFromUnits(m_pData, m_nLen, other.m_pData, other.m_nLen > 0 ? unsigned(other.m_nLen) : 0);
  return *this;
}

// Takes n bytes as they are, zeros included. A null s counts as n = 0 and stores a one-byte empty
// text, so the pointer is null afterwards only if memory ran out.
bi_str_utf8& bi_str_utf8::assign(const char* s, unsigned n) {
  if (s == nullptr) n = 0;
  StoreBytes(m_pData, m_nLen, s, n);
  return *this;
}

// ---- bi_str_utf16 ----------------------------------------------------------

bi_str_utf16::bi_str_utf16(const char* s) {
  if (s != nullptr) assign(s, static_cast<unsigned>(strlen(s)));
}

// Here n is a plain count. 0xFFFFFFFF is not a mark for zero-terminated text, as it is in
// tag_bi_stru16, but exceeds the limit in assign and gives an empty string.
bi_str_utf16::bi_str_utf16(const char16_t* w, unsigned n) {
  if (w != nullptr) assign(w, n);
}

bi_str_utf16& bi_str_utf16::operator=(const bi_str_utf16& other) {
  tag_bi_stru16::operator=(other);
  return *this;
}

bi_str_utf16& bi_str_utf16::operator=(const char16_t* w) {
  if (w == nullptr) {
    empty();
  } else {
    assign(w, U16Len(w));
  }
  return *this;
}

unsigned bi_str_utf16::assign(const char* s) {
  // A null s leaves the present text as it was, whereas the overload with a count empties it.
  if (s == nullptr) return 0;
  return assign(s, static_cast<unsigned>(strlen(s)));
}

unsigned bi_str_utf16::assign(const char* s, unsigned n) {
  return AssignFromUtf8(m_pData, m_nLen, s, n);
}

unsigned bi_str_utf16::assign(const char16_t* w, unsigned n) {
  // The upper limit keeps the unit count, with its closing zero unit, within an int.
  if (w == nullptr || n == 0 || n > 0x7FFFFFFEu) {
    empty();
    return 0;
  }
  return StoreUnits(m_pData, m_nLen, w, n) ? n : 0;
}

// ---- CBIBuffer -------------------------------------------------------------

CBIBuffer::CBIBuffer() : m_pData(nullptr), m_uSize(0), m_uAllocBase(1), m_uCapacity(0) {}

// Copies the bytes only; the new buffer has an alloc base of 1, whatever the other one uses.
CBIBuffer::CBIBuffer(const CBIBuffer& other)
    : m_pData(nullptr), m_uSize(0), m_uAllocBase(1), m_uCapacity(0) {
  CopyFrom(other.m_pData, other.m_uSize);
}

CBIBuffer::~CBIBuffer() {
  Empty();
}

// The base sets the step in which capacity grows, from the next new block on. At size 10,
// appending one byte gives capacity 11 with base 1, but 256 with base 256, so the next 245 bytes
// need no allocation. Zero is refused because AdjustBuffer divides by the base.
unsigned char CBIBuffer::SetAllocBase(unsigned base) {
  if (base == 0) return 0;
  m_uAllocBase = base;
  return 1;
}

// The alloc base stays as set. This also resets the capacity, without which AdjustBuffer would
// misjudge the room it has.
unsigned char CBIBuffer::Empty() {
  free(m_pData);
  m_pData = nullptr;
  m_uSize = 0;
  m_uCapacity = 0;
  return 1;
}

// Within the capacity the block stays and only the size changes. Otherwise a
// block of the next multiple of the alloc base is taken and becomes the data;
// the old block is handed back untouched in *old so that the caller can copy
// from it before freeing it. On allocation failure the buffer is left empty
// (the old block freed) and false is returned.
bool CBIBuffer::AdjustBuffer(unsigned n, unsigned char** old) {
  *old = nullptr;
  if (n <= m_uCapacity && m_pData != nullptr) {
    m_uSize = n;
    return true;
  }
  // Rounds n up to a multiple of the base: with base 64, n = 100 gives 99 / 64 + 1 = 2 steps, so
  // 128, and n = 64 gives exactly 64. The 64-bit arithmetic lets a result beyond 32 bits be
  // noticed below. n must be at least 1, as n - 1 would wrap; all callers see to that.
  uint64_t cap = uint64_t(m_uAllocBase) * ((uint64_t(n) - 1) / m_uAllocBase + 1);
  unsigned char* b =
      cap <= 0xFFFFFFFFu ? static_cast<unsigned char*>(malloc(size_t(cap))) : nullptr;
  if (b == nullptr) {
    Empty();
    return false;
  }
  *old = m_pData;
  m_pData = b;
  m_uSize = n;
  m_uCapacity = static_cast<unsigned>(cap);
  return true;
}

unsigned char CBIBuffer::CopyFrom(const unsigned char* p, unsigned n) {
  // Copying the buffer onto itself changes nothing and reports 0. A null p on a buffer without
  // data ends here too.
  if (p == m_pData) return 0;
  if (p == nullptr || n == 0) return Empty();
  unsigned char* old = nullptr;
  if (!AdjustBuffer(n, &old)) return 0;
  // memmove, since p may lie inside a block that was kept. If a new block was taken, p may lie in
  // the old one, which is why that is freed only afterwards.
  memmove(m_pData, p, n);
  free(old);
  return 1;
}

// Copies despite the non-const parameter; `other` keeps its data.
unsigned char CBIBuffer::CopyFromTXBuffer(CBIBuffer& other) {
  return CopyFrom(other.m_pData, other.m_uSize);
}

CBIBuffer& CBIBuffer::operator=(const CBIBuffer& other) {
  if (this == &other) return *this;
  CopyFrom(other.m_pData, other.m_uSize);
  return *this;
}

CBIBuffer& CBIBuffer::operator=(const tag_bi_buf& buf) {
  CopyFrom(buf.m_pData, buf.m_nLen > 0 ? unsigned(buf.m_nLen) : 0);
  return *this;
}

// Gives an independent copy. It comes out empty when the size exceeds 0x7FFFFFFF or memory runs
// out, and nothing reports that.
CBIBuffer::operator tag_bi_buf() const {
  tag_bi_buf b;
  bi_put_buf(b, m_pData, m_uSize);
  return b;
}

// On taking p the buffer owns it and will free it, so it must come from malloc. With n == 0 the
// buffer is just emptied and p stays with the caller.
unsigned char CBIBuffer::Attach(unsigned char* p, unsigned n) {
  // Without this test Empty would free the very block that is then attached.
  if (p == m_pData) return 0;
  Empty();
  if (p != nullptr && n != 0) {
    m_pData = p;
    m_uSize = n;
    m_uCapacity = n;
  }
  return 1;
}

// The caller becomes the owner and must call free. The size is reset as well, so it has to be read
// before.
unsigned char* CBIBuffer::Detach() {
  unsigned char* p = m_pData;
  m_pData = nullptr;
  m_uSize = 0;
  m_uCapacity = 0;
  return p;
}

// Keeps the first bytes up to the smaller of the old and new size; added bytes are not
// initialised. Shrinking keeps the block and its capacity. If no memory can be had, the old
// contents are lost too, because AdjustBuffer empties the buffer.
unsigned char* CBIBuffer::Resize(unsigned n) {
  if (n == 0) {
    Empty();
    return nullptr;
  }
  // Must be worked out before AdjustBuffer, which overwrites m_uSize.
  unsigned keep = m_uSize < n ? m_uSize : n;
  unsigned char* old = nullptr;
  if (!AdjustBuffer(n, &old)) return nullptr;
  if (old != nullptr) {
    if (keep > 0) memcpy(m_pData, old, keep);
    free(old);
  }
  return m_pData;
}

unsigned char* CBIBuffer::Append(const unsigned char* p, unsigned n) {
  if (p == nullptr || n == 0) return nullptr;
  // Keeps oldSize + n from wrapping round to a small size, which the copies below would overrun.
  if (n > 0xFFFFFFFFu - m_uSize) return nullptr;
  unsigned oldSize = m_uSize;
  unsigned char* old = nullptr;
  if (!AdjustBuffer(oldSize + n, &old)) return nullptr;
  // The contents moved to a new block. p may point into the old one, so that is freed only after
  // both copies.
  if (old != nullptr) {
    if (oldSize > 0) memcpy(m_pData, old, oldSize);
    memcpy(m_pData + oldSize, p, n);
    free(old);
  } else {
    // Either the block had room or there was none before. p may lie in the same block, hence
    // memmove.
    memmove(m_pData + oldSize, p, n);
  }
  return m_pData;
}

// Compares bytes first and length last, unlike bi_buf_cmp: {2} against {1, 1} gives 1 here, but -1
// there. A null p gives -1 even when the buffer is empty.
int CBIBuffer::Compare(const unsigned char* p, unsigned n) const {
  if (p == nullptr) return -1;
  unsigned common = m_uSize < n ? m_uSize : n;
  if (common > 0) {
    int r = memcmp(m_pData, p, common);
    if (r != 0) return r < 0 ? -1 : 1;
  }
  if (m_uSize == n) return 0;
  return m_uSize < n ? -1 : 1;
}

unsigned char CBIBuffer::GetAt(unsigned i, unsigned char* out) const {
  // The range test also covers an empty buffer, whose data pointer is null.
  if (out == nullptr || i >= m_uSize) return 0;
  *out = m_pData[i];
  return 1;
}

unsigned char CBIBuffer::SetAt(unsigned i, unsigned char v) {
  if (i >= m_uSize) return 0;
  m_pData[i] = v;
  return 1;
}

void CBIBuffer::Swap(CBIBuffer& other) {
  std::swap(m_pData, other.m_pData);
  std::swap(m_uSize, other.m_uSize);
  // The base goes along with the block, so each buffer goes on growing in the step its contents
  // had.
  std::swap(m_uAllocBase, other.m_uAllocBase);
  std::swap(m_uCapacity, other.m_uCapacity);
}

// ---- free functions --------------------------------------------------------

unsigned char bi_put_buf(tag_bi_buf& dst, CBIBuffer& src) {
  return bi_put_buf(dst, src.GetNativeBuf(), src.GetSize());
}

// n == 0 empties dst and counts as success. A null p with bytes announced, or an n too large for
// the int length, also empties dst but returns 0.
unsigned char bi_put_buf(tag_bi_buf& dst, const unsigned char* p, unsigned n) {
  if (n == 0 || p == nullptr || n > 0x7FFFFFFFu) {
    dst.empty();
    return n == 0 ? 1 : 0;
  }
  unsigned char* b = DupBytes(p, n, 0);
  Replace(dst.m_pData, dst.m_nLen, b, static_cast<int>(n));
  return b != nullptr ? 1 : 0;
}

unsigned char bi_put_buf(tag_bi_buf& dst, const tag_bi_buf& src) {
  // An empty src counts as success but leaves dst with what it held; the pointer form above would
  // empty it. Callers that reuse dst should empty it first.
  if (src.m_nLen <= 0 || src.m_pData == nullptr) return 1;
  if (&src == &dst) return 1;
  return bi_put_buf(dst, src.m_pData, static_cast<unsigned>(src.m_nLen));
}

unsigned char bi_put_str(tag_bi_str& dst, const char* s, unsigned n) {
  if (s == nullptr) return 0;
  if (n == 0xFFFFFFFFu) n = static_cast<unsigned>(strlen(s));
  // Empty or oversized input returns 0 and leaves dst unchanged, so 0 doesn't mean that dst is
  // empty.
  if (n == 0 || n > 0x7FFFFFFEu) return 0;
  return StoreBytes(dst.m_pData, dst.m_nLen, s, n);
}

unsigned char bi_put_str(tag_bi_str& dst, const tag_bi_str& src) {
  if (src.m_nLen <= 0) return 0;
  if (&src == &dst) return 1;
  return StoreBytes(dst.m_pData, dst.m_nLen, src.m_pData, static_cast<unsigned>(src.m_nLen));
}

unsigned char bi_put_str(tag_bi_stru16& dst, const char16_t* w, unsigned n) {
  if (w == nullptr) return 0;
  if (n == 0xFFFFFFFFu) n = U16Len(w);
  // The limit is half that of bytes because bi_str_cmp doubles the length in an int: 0x3FFFFFFE *
  // 2 = 0x7FFFFFFC still fits.
  if (n == 0 || n > 0x3FFFFFFEu) return 0;
  return StoreUnits(dst.m_pData, dst.m_nLen, w, n);
}

unsigned char bi_put_str(tag_bi_stru16& dst, const char* s, unsigned n) {
  if (s == nullptr) return 0;
  if (n == 0xFFFFFFFFu) n = static_cast<unsigned>(strlen(s));
  if (n == 0) return 0;
  char16_t* out = nullptr;
  unsigned got = bi_text_utf8_to_utf16(s, n, &out);
  // Goes through the unit overload to get its limit and its own copy. If nothing converts, dst
  // keeps its old text.
  unsigned char r = got > 0 ? bi_put_str(dst, out, got) : 0;
  free(out);
  return r;
}

unsigned char bi_put_str(tag_bi_stru16& dst, const tag_bi_stru16& src) {
  if (src.m_nLen <= 0) return 0;
  if (&src == &dst) return 1;
  return StoreUnits(dst.m_pData, dst.m_nLen, src.m_pData, static_cast<unsigned>(src.m_nLen));
}

// The caller must provide at least src.m_nLen bytes at dst; no size is passed that could be
// tested.
unsigned char bi_get_buf(unsigned char* dst, const tag_bi_buf& src) {
  if (dst == nullptr || src.m_nLen <= 0 || src.m_pData == nullptr) return 0;
  memcpy(dst, src.m_pData, size_t(src.m_nLen));
  return 1;
}

// On success the caller owns *out and must call free on it. On failure *out is not written.
unsigned char bi_get_buf(unsigned char** out, const tag_bi_buf& src) {
  if (out == nullptr || src.m_nLen <= 0 || src.m_pData == nullptr) return 0;
  unsigned char* b = DupBytes(src.m_pData, size_t(src.m_nLen), 0);
  if (b == nullptr) return 0;
  *out = b;
  return 1;
}

unsigned char bi_get_buf(CBIBuffer& dst, const tag_bi_buf& src) {
  if (src.m_nLen <= 0 || src.m_pData == nullptr) return 0;
  // Resize comes first because it may replace the block; the native pointer must be fetched after
  // it.
  if (dst.Resize(static_cast<unsigned>(src.m_nLen)) == nullptr) return 0;
  memcpy(dst.GetNativeBuf(), src.m_pData, size_t(src.m_nLen));
  return 1;
}

namespace {
// Frees dst's block and moves src's block and length into dst, leaving src
// empty; a value moved onto itself stays as it is.
template <typename V>
unsigned char MoveBlock(V& dst, V& src) {
  if (&dst == &src) return 1;
  free(dst.m_pData);
  dst.m_pData = src.m_pData;
  dst.m_nLen = src.m_nLen;
  src.m_pData = nullptr;
  src.m_nLen = 0;
  return 1;
}
}  // namespace

// Only the pointer changes hands, nothing is copied, so this can't run out of memory and pointers
// into src's bytes stay good through dst.
unsigned char bi_detach_buf(tag_bi_buf& dst, tag_bi_buf& src) {
  return MoveBlock(dst, src);
}
unsigned char bi_detach_str(tag_bi_str& dst, tag_bi_str& src) {
  return MoveBlock(dst, src);
}
unsigned char bi_detach_str(tag_bi_stru16& dst, tag_bi_stru16& src) {
  return MoveBlock(dst, src);
}

int bi_buf_cmp(const tag_bi_buf& a, const tag_bi_buf& b) {
  return CompareBlocks(a.m_nLen, a.m_pData, b.m_nLen, b.m_pData);
}

int bi_buf_cmp(const tag_bi_short_buf& a, const tag_bi_short_buf& b) {
  return CompareBlocks(a.m_nLen, a.m_pData, b.m_nLen, b.m_pData);
}

int bi_str_cmp(const tag_bi_str& a, const tag_bi_str& b) {
  return CompareBlocks(a.m_nLen, a.m_pData, b.m_nLen, b.m_pData);
}

int bi_str_cmp(const tag_bi_stru16& a, const tag_bi_stru16& b) {
  // Returns the difference in units, before the lengths are doubled into bytes. Equal lengths are
  // compared byte by byte, so on a little-endian machine 0x0100 sorts before 0x0002. The order is
  // fixed, but it is not that of the unit values.
  if (a.m_nLen != b.m_nLen) return a.m_nLen - b.m_nLen;
  return CompareBlocks(a.m_nLen * 2, a.m_pData, b.m_nLen * 2, b.m_pData);
}

namespace {

// Builds a fresh block of la + sep + lb units (the first skip units of b
// dropped) and moves it into (data, len); out may alias an input.
template <typename T>
void Join(const T* a, int la, T sep, bool withSep, const T* b, int lb, int skip, T*& data,
          int& len) {
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  // Keeps lb - skip from going negative when b is shorter than the part to drop.
  if (lb < skip) skip = lb;
  // Counts the result without its closing zero: "ab", a separator and "c" give n = 4 and a block
  // of 5 units.
  size_t n = size_t(la) + (withSep ? 1 : 0) + size_t(lb - skip);
  T* block = static_cast<T*>(malloc((n + 1) * sizeof(T)));
  if (block == nullptr) {
    Replace<T>(data, len, nullptr, 0);
    return;
  }
  T* w = block;
  if (la > 0) memcpy(w, a, size_t(la) * sizeof(T));
  w += la;
  if (withSep) *w++ = sep;
  if (lb - skip > 0) memcpy(w, b + skip, size_t(lb - skip) * sizeof(T));
  block[n] = 0;
  // Has to come last: it frees the target's old block, which a or b may still point into.
  Replace(data, len, block, static_cast<int>(n));
}

// Puts exactly one slash at the joint: "a" and "b" get one added, "a/" and "b" stay as they are,
// and "a/" and "/b" lose the second. Slashes elsewhere are not touched. An empty side counts as
// having no slash, so "" and "b" give "/b", and "a" and "" give "a/".
template <typename T>
void JoinPath(const T* a, int la, const T* b, int lb, T*& data, int& len) {
  bool aEnds = la > 0 && a[la - 1] == T('/');
  bool bStarts = lb > 0 && b[0] == T('/');
  Join<T>(a, la, T('/'), !aEnds && !bStarts, b, lb, (aEnds && bStarts) ? 1 : 0, data, len);
}

}  // namespace

// Two empty inputs still give a block with just the closing zero, so out has a non-null pointer
// and length 0.
void bi_combine_str(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& out) {
  Join<char>(a.m_pData, a.m_nLen, 0, false, b.m_pData, b.m_nLen, 0, out.m_pData, out.m_nLen);
}

void bi_combine_str(const tag_bi_stru16& a, const tag_bi_stru16& b, tag_bi_stru16& out) {
  Join<char16_t>(a.m_pData, a.m_nLen, 0, false, b.m_pData, b.m_nLen, 0, out.m_pData, out.m_nLen);
}

// Only '/' counts as a separator. Paths with backslashes need bi_revise_backslash first, or "a\"
// and "b" become "a\/b".
void bi_combine_path(const tag_bi_str& a, const tag_bi_str& b, tag_bi_str& out) {
  JoinPath<char>(a.m_pData, a.m_nLen, b.m_pData, b.m_nLen, out.m_pData, out.m_nLen);
}

void bi_combine_path(const tag_bi_stru16& a, const tag_bi_stru16& b, tag_bi_stru16& out) {
  JoinPath<char16_t>(a.m_pData, a.m_nLen, b.m_pData, b.m_nLen, out.m_pData, out.m_nLen);
}

// Works in place. In UTF-8 the bytes of a multi-byte character are all 0x80 or above, so none of
// them can be mistaken for a backslash.
void bi_revise_backslash(tag_bi_str& s) {
  for (int i = 0; i < s.m_nLen; ++i) {
    if (s.m_pData[i] == '\\') s.m_pData[i] = '/';
  }
}

void bi_revise_backslash(tag_bi_stru16& s) {
  tag_bi_str narrow(s);
  bi_revise_backslash(narrow);
  // Assigns a zero-terminated text, so the result ends at the first zero character. If the
  // conversion gave nothing, m_pData is null and s becomes empty.
  s = narrow.m_pData;
}

}  // namespace av
}  // namespace halvik
