// Storage policy shared by qd::strutf8, qd::strutf16 and qd::stream.
//
// A StorageRef works on an object's three fields (data, capacity, length) in
// place. The buffer holds capacity + 1 units and data[length] is 0 whenever a
// terminator is written; capacities are powers of two (except a block handed
// to stream::attach, which holds exactly its length). Every operation that
// cannot get memory returns false and leaves the fields as they were.
#ifndef QUENDAL_CORE_STRING_STORAGE_H
#define QUENDAL_CORE_STRING_STORAGE_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace halvik {
namespace av {
namespace qd {
namespace storage {

// Lengths stay below 2^31 - 1 units.
constexpr uint32_t kMaxLength = 0x7FFFFFFEu;

// Smallest power of two strictly greater than n (n at most 2^31 - 1).
inline uint32_t PowerOfTwoAbove(uint32_t n) {
  return n == 0 ? 1u : (1u << (32 - __builtin_clz(n)));
}

// Bytes before the terminator of a narrow text; kMaxLength + 1 when longer
// than any string may be (storing that many fails).
inline uint32_t TextLength(const char* text) {
  size_t n = strlen(text);
  return n > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(n);
}

// Units before the first 0 unit of a UTF-16 text, counted up to kMaxLength + 1.
inline uint32_t UnitLength(const char16_t* text) {
  uint32_t n = 0;
  while (text[n] != 0 && n <= kMaxLength) ++n;
  return n;
}

// Same length and units.
template <typename T>
bool Equal(const T* a, uint32_t alen, const T* b, uint32_t blen) {
  if (alen != blen) return false;
  return alen == 0 || memcmp(a, b, static_cast<size_t>(alen) * sizeof(T)) == 0;
}

// Order of stream and strutf16: memcmp of the shorter length's bytes; an
// empty object is below a non-empty one.
template <typename T>
bool Less(const T* a, uint32_t alen, const T* b, uint32_t blen) {
  if (a != nullptr && b != nullptr) {
    uint32_t n = alen < blen ? alen : blen;
    return memcmp(a, b, static_cast<size_t>(n) * sizeof(T)) < 0;
  }
  return a == nullptr && b != nullptr;
}

template <typename T>
struct StorageRef {
  T*& data;
  uint32_t& cap;
  uint32_t& len;

  // True when p points into the current buffer (a source that aliases it);
  // *units is then its offset in units.
  bool Holds(const T* p, size_t* units = nullptr) const {
    if (data == nullptr || p == nullptr) return false;
    uintptr_t b = reinterpret_cast<uintptr_t>(data);
    uintptr_t q = reinterpret_cast<uintptr_t>(p);
    if (q < b || q > b + static_cast<uintptr_t>(cap) * sizeof(T)) return false;
    if (units != nullptr) *units = static_cast<size_t>((q - b) / sizeof(T));
    return true;
  }

  // grow(n): n is the needed length + 1.
  bool Grow(uint32_t n) {
    if (n > kMaxLength + 1) return false;
    uint32_t want = PowerOfTwoAbove(n);
    if (data != nullptr && cap >= want) return true;
    void* p = realloc(data, (static_cast<size_t>(want) + 1) * sizeof(T));
    if (p == nullptr) return false;
    data = static_cast<T*>(p);
    cap = want;
    data[len] = 0;
    return true;
  }

  // shrink(n): 0 releases; otherwise cuts the capacity down to the smallest
  // power of two above n when that is below it. A failed realloc keeps the
  // larger block, which is still valid.
  void Shrink(uint32_t n) {
    if (n == 0) {
      Release();
      return;
    }
    uint32_t want = PowerOfTwoAbove(n);
    if (want < cap && data != nullptr) {
      void* p = realloc(data, (static_cast<size_t>(want) + 1) * sizeof(T));
      if (p != nullptr) {
        data = static_cast<T*>(p);
        cap = want;
      }
    }
  }

  void Release() {
    free(data);
    data = nullptr;
    cap = 0;
    len = 0;
  }

  // Frees this buffer and takes the other's (move); the other is left empty.
  void Take(StorageRef other) {
    if (&other.data == &data) return;
    free(data);
    data = other.data;
    cap = other.cap;
    len = other.len;
    other.data = nullptr;
    other.cap = 0;
    other.len = 0;
  }

  // Sets the length to l under the policy (assign, resize): 0 releases, a
  // length that needs less than half the capacity shrinks, one that does not
  // fit grows. Writes the terminator.
  bool SetLength(uint32_t l) {
    if (l == 0) {
      Release();
      return true;
    }
    if (l > kMaxLength) return false;
    if (data != nullptr && (static_cast<uint64_t>(l) + 1) * 2 < cap) {
      Shrink(l + 1);
    } else if (data == nullptr || l >= cap) {
      if (!Grow(l + 1)) return false;
    }
    len = l;
    data[l] = 0;
    return true;
  }

  // Makes room for a length of l without ever shrinking (append). Does not
  // change the length.
  bool Reserve(uint32_t l) {
    if (l > kMaxLength) return false;
    if (data == nullptr || l >= cap) return Grow(l + 1);
    return true;
  }

  // Lengthens to l units (l above the length), the added units zero.
  bool ExtendZeroed(uint32_t l) {
    uint32_t old = len;
    if (!Reserve(l)) return false;
    memset(data + old, 0, static_cast<size_t>(l - old) * sizeof(T));
    len = l;
    data[l] = 0;
    return true;
  }

  // Content becomes the n units at src (n > 0); src may point into the buffer.
  bool Assign(const T* src, uint32_t n) {
    if (n > kMaxLength) return false;
    if (Holds(src)) {
      memmove(data, src, static_cast<size_t>(n) * sizeof(T));
      return SetLength(n);
    }
    if (!SetLength(n)) return false;
    memcpy(data, src, static_cast<size_t>(n) * sizeof(T));
    return true;
  }

  // Appends the n units at src (n > 0); src may point into the buffer.
  bool Append(const T* src, uint32_t n) {
    if (n > kMaxLength - len) return false;
    uint32_t l = len + n;
    size_t off = 0;
    if (Holds(src, &off)) {
      if (!Reserve(l)) return false;
      src = data + off;
    } else if (!Reserve(l)) {
      return false;
    }
    memmove(data + len, src, static_cast<size_t>(n) * sizeof(T));
    len = l;
    data[l] = 0;
    return true;
  }

  // Replaces n units at pos by the m units at src. With m = 0 the n units are
  // removed and the buffer stays (even at length 0). Position checks are the
  // caller's.
  bool Replace(uint32_t pos, uint32_t n, const T* src, uint32_t m) {
    if (m == 0) {
      if (n == 0 || data == nullptr) return true;
      memmove(data + pos, data + pos + n, static_cast<size_t>(len - pos - n) * sizeof(T));
      len -= n;
      data[len] = 0;
      return true;
    }
    uint64_t l64 = static_cast<uint64_t>(len) + m - n;
    if (l64 > kMaxLength) return false;
    uint32_t l = static_cast<uint32_t>(l64);
    T* tmp = nullptr;
    if (Holds(src)) {
      tmp = static_cast<T*>(malloc(static_cast<size_t>(m) * sizeof(T)));
      if (tmp == nullptr) return false;
      memcpy(tmp, src, static_cast<size_t>(m) * sizeof(T));
      src = tmp;
    }
    // The block is reallocated only when the new length does not fit.
    if ((data == nullptr || l >= cap) && !Grow(l + 1)) {
      free(tmp);
      return false;
    }
    memmove(data + pos + m, data + pos + n, static_cast<size_t>(len - pos - n) * sizeof(T));
    memcpy(data + pos, src, static_cast<size_t>(m) * sizeof(T));
    len = l;
    data[l] = 0;
    free(tmp);
    return true;
  }

  // Cuts the units for which trimmed(unit) holds from the end (right) and
  // from the start (left); releases the buffer when nothing remains.
  template <typename Pred>
  void Trim(bool right, bool left, Pred trimmed) {
    if (data == nullptr) return;
    if (right) {
      uint32_t n = len;
      while (n > 0 && trimmed(data[n - 1])) --n;
      if (n == 0) {
        Release();
        return;
      }
      len = n;
      data[n] = 0;
    }
    if (left) {
      uint32_t k = 0;
      while (k < len && trimmed(data[k])) ++k;
      if (k == len) {
        Release();
      } else if (k > 0) {
        memmove(data, data + k, static_cast<size_t>(len - k) * sizeof(T));
        len -= k;
        data[len] = 0;
      }
    }
  }

  // Copies another object's content into this empty one (constructors).
  void CopyFrom(const T* src, uint32_t n) {
    if (src == nullptr || n == 0) return;
    if (!Grow(n + 1)) return;
    memcpy(data, src, static_cast<size_t>(n) * sizeof(T));
    len = n;
    data[n] = 0;
  }
};

template <typename T>
inline StorageRef<T> Ref(T*& data, uint32_t& cap, uint32_t& len) {
  return StorageRef<T>{data, cap, len};
}

}  // namespace storage
}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CORE_STRING_STORAGE_H
