// qdstl::list: a doubly linked list.
//
// Each element is copied into its own heap node. Insertion and removal at
// either end or at an iterator are constant time; iterators stay valid until
// their own element is removed. Operations that allocate return 0 for success
// and -1 when memory runs out (the list is then unchanged). Nothing throws.
//
// Not thread-safe: one thread at a time (task queues hold their own lock).
#ifndef QUENDAL_LIST_H
#define QUENDAL_LIST_H

#include <new>
#include <type_traits>
#include <utility>

namespace halvik {
namespace av {
namespace qdstl {

template <class T>
class list {
 public:
  typedef T value_type;

  // One node. Fields in order: next, previous, the element.
  struct node {
    node* next;
    node* prev;
    T value;
    explicit node(const T& v) : next(nullptr), prev(nullptr), value(v) {}
    explicit node(T&& v) : next(nullptr), prev(nullptr), value(std::move(v)) {}
  };

 private:
  template <bool IsConst>
  class basic_iterator {
   public:
    typedef typename std::conditional<IsConst, const T, T>::type elem;

    basic_iterator() : m_pList(nullptr), m_pNode(nullptr) {}
    template <bool C2, class = typename std::enable_if<IsConst || !C2>::type>
    basic_iterator(const basic_iterator<C2>& o) : m_pList(o.m_pList), m_pNode(o.m_pNode) {}

    elem& operator*() const { return m_pNode->value; }
    elem* operator->() const { return &m_pNode->value; }
    // Towards the tail; past the tail, end().
    basic_iterator& operator++() {
      m_pNode = m_pNode->next;
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator t(*this);
      m_pNode = m_pNode->next;
      return t;
    }
    // Towards the head; from end(), the tail.
    basic_iterator& operator--() {
      m_pNode = m_pNode ? m_pNode->prev : m_pList->m_pTail;
      return *this;
    }
    basic_iterator operator--(int) {
      basic_iterator t(*this);
      --*this;
      return t;
    }
    template <bool C2>
    bool operator==(const basic_iterator<C2>& o) const {
      return m_pNode == o.m_pNode;
    }
    template <bool C2>
    bool operator!=(const basic_iterator<C2>& o) const {
      return m_pNode != o.m_pNode;
    }

   private:
    friend class list;
    template <bool>
    friend class basic_iterator;
    basic_iterator(const list* l, node* n) : m_pList(l), m_pNode(n) {}
    const list* m_pList;
    node* m_pNode;  // null: end
  };

 public:
  typedef basic_iterator<false> iterator;
  typedef basic_iterator<true> const_iterator;

  // An empty list.
  list() : m_nCount(0), m_pHead(nullptr), m_pTail(nullptr) {}
  // A copy of the other's elements, in order; empty when memory runs out.
  list(const list& other) : m_nCount(0), m_pHead(nullptr), m_pTail(nullptr) { assign(other); }
  // Takes the other's nodes; the other is left empty.
  list(list&& other) noexcept
      : m_nCount(other.m_nCount), m_pHead(other.m_pHead), m_pTail(other.m_pTail) {
    other.m_nCount = 0;
    other.m_pHead = other.m_pTail = nullptr;
  }
  // Destroys every element and node.
  ~list() { clear(); }

  // Makes this list a copy of the other; unchanged when memory runs out.
  list& operator=(const list& other) {
    if (this != &other) assign(other);
    return *this;
  }
  list& operator=(list&& other) noexcept {
    if (this != &other) {
      list tmp(std::move(other));
      swap(tmp);
    }
    return *this;
  }

  // Replaces the contents by a copy of the other's. 0, or -1 (unchanged)
  // when memory runs out.
  int assign(const list& other) {
    if (this == &other) return 0;
    list tmp;
    for (node* n = other.m_pHead; n; n = n->next) {
      if (tmp.push_back(n->value) != 0) return -1;
    }
    swap(tmp);
    return 0;
  }

  // Exchanges the contents of two lists in constant time.
  void swap(list& other) noexcept {
    std::swap(m_nCount, other.m_nCount);
    std::swap(m_pHead, other.m_pHead);
    std::swap(m_pTail, other.m_pTail);
  }

  // Appends a copy at the tail. 0, or -1 when memory runs out.
  int push_back(const T& value) { return link(new (std::nothrow) node(value), nullptr); }
  int push_back(T&& value) { return link(new (std::nothrow) node(std::move(value)), nullptr); }
  // Inserts a copy at the head. 0, or -1 when memory runs out.
  int push_front(const T& value) { return link(new (std::nothrow) node(value), m_pHead); }
  int push_front(T&& value) { return link(new (std::nothrow) node(std::move(value)), m_pHead); }

  // Inserts a copy before `pos` (at the tail for end()); the new element
  // becomes the head when pos was the head. Returns the new element's
  // iterator, or end() when memory runs out.
  iterator insert(iterator pos, const T& value) {
    node* n = new (std::nothrow) node(value);
    if (link(n, pos.m_pNode) != 0) return end();
    return iterator(this, n);
  }

  // Removes the head / the tail; nothing for an empty list.
  void pop_front() {
    if (m_pHead) destroy(m_pHead);
  }
  void pop_back() {
    if (m_pTail) destroy(m_pTail);
  }

  // Removes the element at `pos` (which must belong to this list) and
  // returns the iterator of the one after it. end() is ignored.
  iterator erase(iterator pos) {
    node* n = pos.m_pNode;
    if (!n) return end();
    node* next = n->next;
    destroy(n);
    return iterator(this, next);
  }

  // Removes every element equal to `value`; returns how many went.
  unsigned int remove(const T& value) {
    unsigned int removed = 0;
    for (node* n = m_pHead; n;) {
      node* next = n->next;
      if (n->value == value) {
        destroy(n);
        ++removed;
      }
      n = next;
    }
    return removed;
  }

  // Destroys every element and node: count 0, head and tail null.
  void clear() {
    node* n = m_pHead;
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
    while (n) {
      node* next = n->next;
      delete n;
      n = next;
    }
  }

  // Number of elements.
  unsigned int size() const { return m_nCount; }
  bool empty() const { return m_nCount == 0; }

  // First and last element; the list must not be empty.
  T& front() { return m_pHead->value; }
  const T& front() const { return m_pHead->value; }
  T& back() { return m_pTail->value; }
  const T& back() const { return m_pTail->value; }

  // Iteration from head to tail.
  iterator begin() { return iterator(this, m_pHead); }
  const_iterator begin() const { return const_iterator(this, m_pHead); }
  iterator end() { return iterator(this, nullptr); }
  const_iterator end() const { return const_iterator(this, nullptr); }

 private:
  // Links a new node before `before` (at the tail when null).
  int link(node* n, node* before) {
    if (!n) return -1;
    if (!before) {
      n->prev = m_pTail;
      if (m_pTail) {
        m_pTail->next = n;
      } else {
        m_pHead = n;
      }
      m_pTail = n;
    } else {
      n->next = before;
      n->prev = before->prev;
      if (before->prev) {
        before->prev->next = n;
      } else {
        m_pHead = n;
      }
      before->prev = n;
    }
    ++m_nCount;
    return 0;
  }
  // Unlinks and frees one node.
  void destroy(node* n) {
    if (n->prev) {
      n->prev->next = n->next;
    } else {
      m_pHead = n->next;
    }
    if (n->next) {
      n->next->prev = n->prev;
    } else {
      m_pTail = n->prev;
    }
    --m_nCount;
    delete n;
  }

  unsigned int m_nCount;
  node* m_pHead;
  node* m_pTail;
};

}  // namespace qdstl
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_LIST_H
