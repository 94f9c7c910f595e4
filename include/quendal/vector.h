// qdstl::vector: a growable array of contiguous elements.
//
// Elements are copy-constructed into the storage and destroyed when removed.
// Growth doubles the capacity (an empty vector starts with room for 128 bytes
// of elements, at least one), so appends are amortised constant time.
// Operations that can fail return 0 for success and -1 for failure; an
// allocation failure leaves the vector unchanged. Nothing throws.
//
// Pointers to elements stay valid until the vector grows or the element is
// removed. Not thread-safe: one thread at a time.
#ifndef QUENDAL_VECTOR_H
#define QUENDAL_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <utility>

namespace halvik {
namespace av {
namespace qdstl {

template <class T>
class vector {
 public:
  typedef T value_type;
  typedef T* iterator;
  typedef const T* const_iterator;

  // An empty vector without storage.
  vector() : m_nCapacity(0), m_nCount(0), m_pData(nullptr) {}
  // A copy of the other's elements; empty when memory runs out.
  vector(const vector& other) : m_nCapacity(0), m_nCount(0), m_pData(nullptr) { assign(other); }
  // Takes the other's storage; the other is left empty.
  vector(vector&& other) noexcept
      : m_nCapacity(other.m_nCapacity), m_nCount(other.m_nCount), m_pData(other.m_pData) {
    other.m_nCapacity = other.m_nCount = 0;
    other.m_pData = nullptr;
  }
  // Destroys the elements and frees the storage.
  ~vector() {
    clear();
    ::operator delete(m_pData);
  }

  // Makes this vector a copy of the other; unchanged when memory runs out.
  vector& operator=(const vector& other) {
    if (this != &other) assign(other);
    return *this;
  }
  vector& operator=(vector&& other) noexcept {
    if (this != &other) {
      vector tmp(std::move(other));
      swap(tmp);
    }
    return *this;
  }

  // Replaces the contents by a copy of the other's. 0, or -1 (unchanged)
  // when memory runs out.
  int assign(const vector& other) {
    if (this == &other) return 0;
    vector tmp;
    if (tmp.reserve(other.m_nCount) != 0) return -1;
    for (unsigned int i = 0; i < other.m_nCount; ++i) {
      new (tmp.m_pData + i) T(other.m_pData[i]);
      tmp.m_nCount = i + 1;
    }
    swap(tmp);
    return 0;
  }

  // Exchanges the contents of two vectors in constant time.
  void swap(vector& other) noexcept {
    std::swap(m_nCapacity, other.m_nCapacity);
    std::swap(m_nCount, other.m_nCount);
    std::swap(m_pData, other.m_pData);
  }

  // Makes room for n elements: nothing when the capacity is already n or
  // more; otherwise the capacity becomes twice the old one (for an empty
  // vector room for 128 bytes of elements), or n when that is still less.
  // 0, or -1 with the vector unchanged when the storage cannot be allocated.
  int reserve(unsigned int n) {
    if (n <= m_nCapacity) return 0;
    return grow(n, nullptr);
  }

  // Appends a copy of `value` (which may be an element of this vector).
  // 0, or -1 with the vector unchanged when the storage cannot grow.
  int push_back(const T& value) {
    if (m_nCount < m_nCapacity) {
      new (m_pData + m_nCount) T(value);
      ++m_nCount;
      return 0;
    }
    if (m_nCount == 0xFFFFFFFFu) return -1;
    return grow(m_nCount + 1, &value);
  }

  // Removes the last element; nothing for an empty vector.
  void pop_back() {
    if (m_nCount == 0) return;
    --m_nCount;
    m_pData[m_nCount].~T();
  }

  // Removes the run from `first` to `last`, both included, keeping the order
  // of the others. -1, and nothing changed, when either pointer is null or
  // does not point at an element, or when last lies before first.
  int erase(T* first, T* last) {
    unsigned int f, l;
    if (!indexOf(first, &f) || !indexOf(last, &l) || l < f) return -1;
    unsigned int removed = l - f + 1;
    for (unsigned int i = l + 1; i < m_nCount; ++i) {
      m_pData[i - removed] = std::move(m_pData[i]);
    }
    for (unsigned int i = m_nCount - removed; i < m_nCount; ++i) m_pData[i].~T();
    m_nCount -= removed;
    return 0;
  }
  // Removes one element; as erase(pos, pos).
  int erase(T* pos) { return erase(pos, pos); }

  // Destroys every element; capacity and storage stay.
  void clear() {
    for (unsigned int i = 0; i < m_nCount; ++i) m_pData[i].~T();
    m_nCount = 0;
  }

  // Number of elements.
  unsigned int size() const { return m_nCount; }
  // Number of elements the storage holds without growing.
  unsigned int capacity() const { return m_nCapacity; }
  bool empty() const { return m_nCount == 0; }

  // Element access; the index must be below size().
  T& operator[](unsigned int i) { return m_pData[i]; }
  const T& operator[](unsigned int i) const { return m_pData[i]; }
  // First and last element; the vector must not be empty.
  T& front() { return m_pData[0]; }
  const T& front() const { return m_pData[0]; }
  T& back() { return m_pData[m_nCount - 1]; }
  const T& back() const { return m_pData[m_nCount - 1]; }

  T* data() { return m_pData; }
  const T* data() const { return m_pData; }
  T* begin() { return m_pData; }
  const T* begin() const { return m_pData; }
  T* end() { return m_pData + m_nCount; }
  const T* end() const { return m_pData + m_nCount; }

 private:
  // The index of the element p points at; false when p is null or does not
  // point at one of the elements (compared as addresses, so that any pointer
  // may be passed).
  bool indexOf(const T* p, unsigned int* index) const {
    if (!p || !m_pData) return false;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = reinterpret_cast<uintptr_t>(m_pData);
    if (a < base) return false;
    uintptr_t off = a - base;
    if (off % sizeof(T) != 0 || off / sizeof(T) >= m_nCount) return false;
    *index = static_cast<unsigned int>(off / sizeof(T));
    return true;
  }

  // Moves the elements into new storage of at least n elements and, when
  // `extra` is given, copy-constructs it at the end (before the old storage
  // goes, so that it may point into it).
  int grow(unsigned int n, const T* extra) {
    unsigned long long cap;
    if (m_nCapacity == 0) {
      cap = sizeof(T) >= 128 ? 1 : 128 / sizeof(T);
    } else {
      cap = 2ull * m_nCapacity;
    }
    if (cap < n) cap = n;
    if (cap > 0xFFFFFFFFull) cap = 0xFFFFFFFFull;
    if (cap > static_cast<unsigned long long>(~static_cast<size_t>(0)) / sizeof(T)) return -1;
    T* fresh = static_cast<T*>(::operator new(static_cast<size_t>(cap) * sizeof(T), std::nothrow));
    if (!fresh) return -1;
    if (extra) new (fresh + m_nCount) T(*extra);
    for (unsigned int i = 0; i < m_nCount; ++i) {
      new (fresh + i) T(std::move_if_noexcept(m_pData[i]));
      m_pData[i].~T();
    }
    ::operator delete(m_pData);
    m_pData = fresh;
    m_nCapacity = static_cast<unsigned int>(cap);
    if (extra) ++m_nCount;
    return 0;
  }

  unsigned int m_nCapacity;  // elements the storage holds
  unsigned int m_nCount;     // elements constructed
  T* m_pData;                // the storage, null before the first growth
};

}  // namespace qdstl
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_VECTOR_H
