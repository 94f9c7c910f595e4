// qdstl::map: an ordered map on a red-black tree.
//
// Keys are ordered by `<` alone (two keys are equal when neither is less than
// the other) and occur at most once. Insertion, lookup and removal are
// O(log n) whatever the order of the keys, removals included: the tree stays
// balanced under any mix of insertions and removals. A key above every key
// present goes in without a search (the map keeps its largest node), so
// inserting keys in ascending order takes amortised constant time.
//
// Entries are `qdstl::pair<const K, V>`: `it->first` is the key and
// `it->second` the value. Each entry is one heap node; the map owns its nodes
// and frees them in clear() and its destructor, but never owns what its values
// point to.
//
// Iterators stay valid until the entry they point at is removed; removing an
// entry never moves the others (erase while iterating by advancing first).
// Iteration allocates nothing.
//
// Allocation failure never throws: insert() returns false (or a pair whose
// flag is false and whose iterator is end()), set() returns false, copies
// leave the target unchanged.
//
// Nothing here is thread-safe: a map may be used by one thread at a time;
// callers that share one hold their own lock.
//
// Two instances are compiled into the library and exported:
// map<unsigned long, unsigned int> and map<unsigned int, tagsenddata*>.
#ifndef QUENDAL_MAP_H
#define QUENDAL_MAP_H

#include <new>
#include <type_traits>

#include "quendal/export.h"
#include "quendal/pair.h"

namespace halvik {
namespace av {

// One pending request of a request channel, as its cookie table holds it.
// Allocated with `new`; its data block is a malloc'ed block owned by the
// channel and released with `free` before the record is deleted.
struct QD_EXPORT tagsenddata {
  unsigned char* data;    // the request bytes
  unsigned int length;    // number of bytes at data
  unsigned int tries;     // sends still to do
  unsigned int timeout;   // milliseconds between sends
  unsigned int nexttime;  // when the request is next due (0: at once)
  unsigned char notify;   // report through OnTimeOut when it leaves unanswered
};

namespace qdstl {

// Test and debugging access to the tree's inside (root, colours, walks).
// Defined only by test and benchmark code.
template <class M>
struct map_inspector;

template <class K, class V>
class map {
 public:
  typedef K key_type;
  typedef V mapped_type;
  typedef pair<const K, V> value_type;

  // One node of the tree. Fields in order: the entry (key, value), the left
  // and right children, the parent (null at the root), and the colour.
  template <class TK, class TV>
  struct RBTree {
    pair<const TK, TV> kv;
    RBTree* left;
    RBTree* right;
    RBTree* parent;
    unsigned char red;  // 1 red, 0 black

    RBTree(const TK& k, const TV& v)
        : kv(k, v), left(nullptr), right(nullptr), parent(nullptr), red(1) {}
  };
  typedef RBTree<K, V> Node;

 private:
  template <bool IsConst>
  class basic_iterator {
   public:
    typedef typename std::conditional<IsConst, const value_type, value_type>::type entry;

    basic_iterator() : m_ppRoot(nullptr), m_pCur(nullptr) {}
    // An iterator converts to a const_iterator.
    template <bool C2, class = typename std::enable_if<IsConst || !C2>::type>
    basic_iterator(const basic_iterator<C2>& o) : m_ppRoot(o.m_ppRoot), m_pCur(o.m_pCur) {}

    entry& operator*() const { return m_pCur->kv; }
    entry* operator->() const { return &m_pCur->kv; }
    const K& key() const { return m_pCur->kv.first; }
    entry& pairref() const { return m_pCur->kv; }

    // Next larger key; past the largest, end().
    basic_iterator& operator++() {
      m_pCur = map::successor(m_pCur);
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator t(*this);
      ++*this;
      return t;
    }
    // Next smaller key; from end(), the largest key.
    basic_iterator& operator--() {
      if (m_pCur) {
        m_pCur = map::predecessor(m_pCur);
      } else if (m_ppRoot && *m_ppRoot) {
        m_pCur = map::maximum(*m_ppRoot);
      }
      return *this;
    }
    basic_iterator operator--(int) {
      basic_iterator t(*this);
      --*this;
      return t;
    }

    template <bool C2>
    bool operator==(const basic_iterator<C2>& o) const {
      return m_pCur == o.m_pCur;
    }
    template <bool C2>
    bool operator!=(const basic_iterator<C2>& o) const {
      return m_pCur != o.m_pCur;
    }

   private:
    friend class map;
    template <bool>
    friend class basic_iterator;
    basic_iterator(Node* const* ppRoot, Node* cur) : m_ppRoot(ppRoot), m_pCur(cur) {}

    Node* const* m_ppRoot;  // the map's root (followed, so rotations do not stale it)
    Node* m_pCur;           // null: end
  };

 public:
  typedef basic_iterator<false> iterator;
  typedef basic_iterator<true> const_iterator;

  // Pre-order walk: a node before its children, starting at the root.
  class ParentFirstiterator {
   public:
    ParentFirstiterator() : m_pCur(nullptr) {}
    value_type& operator*() const { return m_pCur->kv; }
    value_type* operator->() const { return &m_pCur->kv; }
    ParentFirstiterator& operator++() {
      m_pCur = map::preorderNext(m_pCur);
      return *this;
    }
    bool atEnd() const { return m_pCur == nullptr; }
    Node* node() const { return m_pCur; }

   private:
    friend class map;
    explicit ParentFirstiterator(Node* cur) : m_pCur(cur) {}
    Node* m_pCur;
  };

  // Post-order walk: children before their parent, starting at the first leaf
  // reached from the root (left when there is a left child, else right).
  class ParentLastiterator {
   public:
    ParentLastiterator() : m_pCur(nullptr) {}
    value_type& operator*() const { return m_pCur->kv; }
    value_type* operator->() const { return &m_pCur->kv; }
    ParentLastiterator& operator++() {
      m_pCur = map::postorderNext(m_pCur);
      return *this;
    }
    bool atEnd() const { return m_pCur == nullptr; }
    Node* node() const { return m_pCur; }

   private:
    friend class map;
    explicit ParentLastiterator(Node* cur) : m_pCur(cur) {}
    Node* m_pCur;
  };

  // An empty map.
  map() : m_pRoot(nullptr), m_nSize(0), m_pLast(nullptr) {}
  // A map with the other's keys and values; empty when memory runs out.
  map(const map& other);
  // Takes the other's entries; the other is left empty.
  map(map&& other) noexcept
      : m_pRoot(other.m_pRoot), m_nSize(other.m_nSize), m_pLast(other.m_pLast) {
    other.m_pRoot = nullptr;
    other.m_nSize = 0;
    other.m_pLast = nullptr;
  }
  // Frees every node.
  ~map() { clear(); }

  // Makes this map a copy of the other (same keys and values, same shape).
  // When memory runs out this map is left unchanged. Self-assignment keeps
  // the entries.
  map& operator=(const map& other);
  // Takes the other's entries (this map's own are freed); the other is left
  // empty.
  map& operator=(map&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }

  // Exchanges the contents of two maps in constant time.
  void swap(map& other);

  // Number of entries.
  unsigned int size() const { return m_nSize; }
  // True when there are no entries.
  bool empty() const { return m_pRoot == nullptr; }

  // The smallest key, or end() for an empty map.
  iterator begin() { return iterator(&m_pRoot, m_pRoot ? minimum(m_pRoot) : nullptr); }
  const_iterator begin() const {
    return const_iterator(&m_pRoot, m_pRoot ? minimum(m_pRoot) : nullptr);
  }
  // The end: past the largest key.
  iterator end() { return iterator(&m_pRoot, nullptr); }
  const_iterator end() const { return const_iterator(&m_pRoot, nullptr); }

  // The entry with that key, or end().
  iterator find(const K& key) { return iterator(&m_pRoot, findnode(key)); }
  const_iterator find(const K& key) const { return const_iterator(&m_pRoot, findnode(key)); }
  // 1 when the key is present, else 0.
  unsigned int count(const K& key) const { return findnode(key) ? 1u : 0u; }

  // The value stored under the key; an absent key is inserted first with a
  // value-initialised (zero) value. When that insertion cannot allocate, the
  // result is a scratch value of the calling thread that the map does not
  // keep.
  V& operator[](const K& key);

  // The first entry whose key is not less than `key`, or end().
  iterator lower_bound(const K& key) { return iterator(&m_pRoot, lowerNode(key)); }
  const_iterator lower_bound(const K& key) const {
    return const_iterator(&m_pRoot, lowerNode(key));
  }
  // The first entry whose key is greater than `key`, or end().
  iterator upper_bound(const K& key) { return iterator(&m_pRoot, upperNode(key)); }
  const_iterator upper_bound(const K& key) const {
    return const_iterator(&m_pRoot, upperNode(key));
  }

  // Adds the entry. False, and nothing changed, when the key exists or memory
  // runs out.
  bool insert(const K& key, const V& value) {
    Node* n = new (std::nothrow) Node(key, value);
    if (!n) return false;
    if (aboveLast(key)) {
      append(n);
      return true;
    }
    if (insert(n) != n) {
      delete n;
      return false;
    }
    return true;
  }
  // The same insertion. The iterator points at the entry with that key (the
  // new one, or the one that was there); the flag tells whether it was added.
  // Out of memory: end() and false.
  pair<iterator, bool> insert(const pair<const K, V>& entry);

  // Overwrites the value when the key exists, otherwise inserts. False only
  // when an insertion could not allocate.
  bool set(const K& key, const V& value);

  // Removes the entry; false when the key is absent.
  bool erase(const K& key);
  // Removes the entry the iterator points at; false for end().
  bool erase(iterator it);

  // Frees every node; the map becomes empty.
  void clear();

 private:
  friend struct map_inspector<map>;

  bool isEmpty() const { return m_pRoot == nullptr; }
  iterator getiterator() { return begin(); }
  Node* getRoot() const { return m_pRoot; }
  // The node becomes the root, with a null parent, and black.
  void setRoot(Node* n) {
    m_pRoot = n;
    if (n) {
      n->parent = nullptr;
      n->red = 0;
    }
  }
  // Attaches a prepared (red, unlinked) node and rebalances. Returns the node
  // that holds the key afterwards: n itself when attached, or the existing
  // node of an equal key (n is then not attached and still owned by the
  // caller).
  Node* insert(Node* n);
  // Whether the key is above every key present (false for an empty map):
  // it then goes in as the right child of the largest node (append).
  bool aboveLast(const K& key) const { return m_pLast && m_pLast->kv.first < key; }
  // Links n in as the right child of the largest node, which n becomes, and
  // rebalances.
  void append(Node* n) {
    m_pLast->right = n;
    n->parent = m_pLast;
    m_pLast = n;
    ++m_nSize;
    rebalance(n);
  }
  // Links n in as the child of p on the side given and rebalances.
  void attach(Node* n, Node* p, bool right);
  // Restores the red-black rules after the red node x was linked in.
  void rebalance(Node* x);
  void rotateLeft(Node* n);
  void rotateRight(Node* n);
  // Unlinks the node of a key and returns it without freeing it (null when
  // absent); the count drops by one.
  Node* delink(const K& key);
  void unlinkNode(Node* z);
  void eraseFixup(Node* x, Node* xParent);
  Node* findnode(const K& key) const;
  Node* lowerNode(const K& key) const;
  Node* upperNode(const K& key) const;
  ParentFirstiterator getParentFirstiterator() const { return ParentFirstiterator(m_pRoot); }
  ParentLastiterator getParentLastiterator() const {
    return ParentLastiterator(m_pRoot ? firstLeaf(m_pRoot) : nullptr);
  }
  // Copies the subtree at `src` (shape and colours); null on allocation
  // failure, with whatever was copied freed again.
  static Node* cloneTree(const Node* src);
  static void freeTree(Node* root);

  static Node* minimum(Node* n) {
    while (n->left) n = n->left;
    return n;
  }
  static Node* maximum(Node* n) {
    while (n->right) n = n->right;
    return n;
  }
  static Node* firstLeaf(Node* n) {
    for (;;) {
      if (n->left) {
        n = n->left;
      } else if (n->right) {
        n = n->right;
      } else {
        return n;
      }
    }
  }
  static Node* successor(Node* n) {
    if (n->right) return minimum(n->right);
    Node* p = n->parent;
    while (p && n == p->right) {
      n = p;
      p = p->parent;
    }
    return p;
  }
  static Node* predecessor(Node* n) {
    if (n->left) return maximum(n->left);
    Node* p = n->parent;
    while (p && n == p->left) {
      n = p;
      p = p->parent;
    }
    return p;
  }
  static Node* preorderNext(Node* n) {
    if (n->left) return n->left;
    if (n->right) return n->right;
    for (Node* p = n->parent; p; n = p, p = p->parent) {
      if (n == p->left && p->right) return p->right;
    }
    return nullptr;
  }
  static Node* postorderNext(Node* n) {
    Node* p = n->parent;
    if (p && n == p->left && p->right) return firstLeaf(p->right);
    return p;
  }
  static bool isRed(const Node* n) { return n && n->red; }

  Node* m_pRoot;
  unsigned int m_nSize;
  // The node of the largest key, null when empty. It lets insertion at the
  // end skip the search from the root.
  Node* m_pLast;
};

// ---- definitions (out of line, so that the exported instances provide them)

template <class K, class V>
map<K, V>::map(const map& other) : m_pRoot(nullptr), m_nSize(0), m_pLast(nullptr) {
  *this = other;
}

template <class K, class V>
map<K, V>& map<K, V>::operator=(const map& other) {
  if (this == &other) return *this;
  Node* copy = nullptr;
  if (other.m_pRoot) {
    copy = cloneTree(other.m_pRoot);
    if (!copy) return *this;  // out of memory: unchanged
  }
  clear();
  m_pRoot = copy;
  m_nSize = other.m_nSize;
  m_pLast = copy ? maximum(copy) : nullptr;
  return *this;
}

template <class K, class V>
void map<K, V>::swap(map& other) {
  Node* r = m_pRoot;
  m_pRoot = other.m_pRoot;
  other.m_pRoot = r;
  unsigned int s = m_nSize;
  m_nSize = other.m_nSize;
  other.m_nSize = s;
  Node* l = m_pLast;
  m_pLast = other.m_pLast;
  other.m_pLast = l;
}

template <class K, class V>
typename map<K, V>::Node* map<K, V>::cloneTree(const Node* src) {
  // Iterative pre-order copy: no recursion, whatever the shape.
  Node* root = new (std::nothrow) Node(src->kv.first, src->kv.second);
  if (!root) return nullptr;
  root->red = src->red;
  const Node* s = src;
  Node* d = root;
  for (;;) {
    if (s->left && !d->left) {
      Node* c = new (std::nothrow) Node(s->left->kv.first, s->left->kv.second);
      if (!c) break;
      c->red = s->left->red;
      c->parent = d;
      d->left = c;
      s = s->left;
      d = c;
      continue;
    }
    if (s->right && !d->right) {
      Node* c = new (std::nothrow) Node(s->right->kv.first, s->right->kv.second);
      if (!c) break;
      c->red = s->right->red;
      c->parent = d;
      d->right = c;
      s = s->right;
      d = c;
      continue;
    }
    if (s == src) return root;
    s = s->parent;
    d = d->parent;
  }
  freeTree(root);
  return nullptr;
}

template <class K, class V>
void map<K, V>::freeTree(Node* root) {
  // Right subtree, the node, then on down the left: largest keys first
  // (recursion only to the right; the depth is the tree's, at most twice
  // the log of the count).
  Node* n = root;
  while (n) {
    freeTree(n->right);
    Node* left = n->left;
    delete n;
    n = left;
  }
}

template <class K, class V>
void map<K, V>::clear() {
  Node* r = m_pRoot;
  m_pRoot = nullptr;
  m_nSize = 0;
  m_pLast = nullptr;
  freeTree(r);
}

template <class K, class V>
typename map<K, V>::Node* map<K, V>::findnode(const K& key) const {
  Node* n = m_pRoot;
  while (n) {
    if (key < n->kv.first) {
      n = n->left;
    } else if (n->kv.first < key) {
      n = n->right;
    } else {
      return n;
    }
  }
  return nullptr;
}

template <class K, class V>
typename map<K, V>::Node* map<K, V>::lowerNode(const K& key) const {
  Node* n = m_pRoot;
  Node* best = nullptr;
  while (n) {
    if (n->kv.first < key) {
      n = n->right;
    } else {
      best = n;
      n = n->left;
    }
  }
  return best;
}

template <class K, class V>
typename map<K, V>::Node* map<K, V>::upperNode(const K& key) const {
  Node* n = m_pRoot;
  Node* best = nullptr;
  while (n) {
    if (key < n->kv.first) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

template <class K, class V>
inline void map<K, V>::rotateLeft(Node* n) {
  Node* r = n->right;
  Node* p = n->parent;
  n->right = r->left;
  if (r->left) r->left->parent = n;
  r->left = n;
  n->parent = r;
  if (!p) {
    setRoot(r);
  } else {
    if (p->left == n) {
      p->left = r;
    } else {
      p->right = r;
    }
    r->parent = p;
  }
}

template <class K, class V>
inline void map<K, V>::rotateRight(Node* n) {
  Node* l = n->left;
  Node* p = n->parent;
  n->left = l->right;
  if (l->right) l->right->parent = n;
  l->right = n;
  n->parent = l;
  if (!p) {
    setRoot(l);
  } else {
    if (p->left == n) {
      p->left = l;
    } else {
      p->right = l;
    }
    l->parent = p;
  }
}

template <class K, class V>
typename map<K, V>::Node* map<K, V>::insert(Node* n) {
  if (!m_pRoot) {
    setRoot(n);
    m_nSize = 1;
    m_pLast = n;
    return n;
  }
  if (aboveLast(n->kv.first)) {
    append(n);
    return n;
  }
  Node* p = m_pRoot;
  for (;;) {
    if (n->kv.first < p->kv.first) {
      if (!p->left) {
        attach(n, p, false);
        return n;
      }
      p = p->left;
    } else if (p->kv.first < n->kv.first) {
      if (!p->right) {
        attach(n, p, true);
        return n;
      }
      p = p->right;
    } else {
      return p;  // equal key: n is not attached
    }
  }
}

template <class K, class V>
inline void map<K, V>::attach(Node* n, Node* p, bool right) {
  if (right) {
    p->right = n;
  } else {
    p->left = n;
  }
  n->parent = p;
  ++m_nSize;
  rebalance(n);
}

template <class K, class V>
inline void map<K, V>::rebalance(Node* x) {
  while (x->parent && x->parent->red) {
    Node* parent = x->parent;
    Node* grand = parent->parent;  // a red parent is never the root
    if (parent == grand->left) {
      Node* uncle = grand->right;
      if (isRed(uncle)) {
        parent->red = 0;
        uncle->red = 0;
        grand->red = 1;
        x = grand;
        continue;
      }
      if (x == parent->right) {
        x = parent;
        rotateLeft(x);
        parent = x->parent;
      }
      parent->red = 0;
      grand->red = 1;
      rotateRight(grand);
    } else {
      Node* uncle = grand->left;
      if (isRed(uncle)) {
        parent->red = 0;
        uncle->red = 0;
        grand->red = 1;
        x = grand;
        continue;
      }
      if (x == parent->left) {
        x = parent;
        rotateRight(x);
        parent = x->parent;
      }
      parent->red = 0;
      grand->red = 1;
      rotateLeft(grand);
    }
  }
  m_pRoot->red = 0;
}

template <class K, class V>
pair<typename map<K, V>::iterator, bool> map<K, V>::insert(const pair<const K, V>& entry) {
  Node* existing = aboveLast(entry.first) ? nullptr : findnode(entry.first);
  if (existing) return pair<iterator, bool>(iterator(&m_pRoot, existing), false);
  Node* n = new (std::nothrow) Node(entry.first, entry.second);
  if (!n) return pair<iterator, bool>(end(), false);
  insert(n);
  return pair<iterator, bool>(iterator(&m_pRoot, n), true);
}

template <class K, class V>
bool map<K, V>::set(const K& key, const V& value) {
  Node* n = aboveLast(key) ? nullptr : findnode(key);
  if (n) {
    n->kv.second = value;
    return true;
  }
  return insert(key, value);
}

template <class K, class V>
V& map<K, V>::operator[](const K& key) {
  Node* n = aboveLast(key) ? nullptr : findnode(key);
  if (n) return n->kv.second;
  n = new (std::nothrow) Node(key, V());
  if (!n) {
    static thread_local V scratch;
    scratch = V();
    return scratch;
  }
  insert(n);
  return n->kv.second;
}

template <class K, class V>
void map<K, V>::unlinkNode(Node* z) {
  // Standard red-black removal. A node with two children is replaced by its
  // in-order successor node (relinked, not copied), so that no other entry
  // changes node. The largest node has no right child; when it goes, the
  // next smaller one becomes the largest.
  if (z == m_pLast) m_pLast = predecessor(z);
  Node* y = z;
  unsigned char removedRed = y->red;
  Node* x;
  Node* xParent;
  Node* zp = z->parent;
  if (!z->left || !z->right) {
    x = z->left ? z->left : z->right;
    xParent = zp;
    if (x) x->parent = zp;
    if (!zp) {
      m_pRoot = x;
    } else if (zp->left == z) {
      zp->left = x;
    } else {
      zp->right = x;
    }
  } else {
    y = minimum(z->right);
    removedRed = y->red;
    x = y->right;
    if (y->parent == z) {
      xParent = y;
    } else {
      xParent = y->parent;
      xParent->left = x;
      if (x) x->parent = xParent;
      y->right = z->right;
      y->right->parent = y;
    }
    y->left = z->left;
    y->left->parent = y;
    y->red = z->red;
    y->parent = zp;
    if (!zp) {
      m_pRoot = y;
    } else if (zp->left == z) {
      zp->left = y;
    } else {
      zp->right = y;
    }
  }
  z->left = z->right = z->parent = nullptr;
  --m_nSize;
  if (!removedRed) eraseFixup(x, xParent);
  if (m_pRoot) setRoot(m_pRoot);
}

template <class K, class V>
void map<K, V>::eraseFixup(Node* x, Node* xParent) {
  while (x != m_pRoot && !isRed(x)) {
    if (x == xParent->left) {
      Node* w = xParent->right;  // never null: the other side has black height >= 1
      if (w->red) {
        w->red = 0;
        xParent->red = 1;
        rotateLeft(xParent);
        w = xParent->right;
      }
      if (!isRed(w->left) && !isRed(w->right)) {
        w->red = 1;
        x = xParent;
        xParent = x->parent;
      } else {
        if (!isRed(w->right)) {
          w->left->red = 0;
          w->red = 1;
          rotateRight(w);
          w = xParent->right;
        }
        w->red = xParent->red;
        xParent->red = 0;
        if (w->right) w->right->red = 0;
        rotateLeft(xParent);
        x = m_pRoot;
        break;
      }
    } else {
      Node* w = xParent->left;
      if (w->red) {
        w->red = 0;
        xParent->red = 1;
        rotateRight(xParent);
        w = xParent->left;
      }
      if (!isRed(w->left) && !isRed(w->right)) {
        w->red = 1;
        x = xParent;
        xParent = x->parent;
      } else {
        if (!isRed(w->left)) {
          w->right->red = 0;
          w->red = 1;
          rotateLeft(w);
          w = xParent->left;
        }
        w->red = xParent->red;
        xParent->red = 0;
        if (w->left) w->left->red = 0;
        rotateRight(xParent);
        x = m_pRoot;
        break;
      }
    }
  }
  if (x) x->red = 0;
}

template <class K, class V>
typename map<K, V>::Node* map<K, V>::delink(const K& key) {
  Node* n = findnode(key);
  if (n) unlinkNode(n);
  return n;
}

template <class K, class V>
bool map<K, V>::erase(const K& key) {
  Node* n = delink(key);
  if (!n) return false;
  delete n;
  return true;
}

template <class K, class V>
bool map<K, V>::erase(iterator it) {
  if (!it.m_pCur) return false;
  return erase(it.m_pCur->kv.first);
}

// The instances compiled into the library.
extern template class QD_EXPORT map<unsigned long, unsigned int>;
extern template class QD_EXPORT map<unsigned int, tagsenddata*>;

}  // namespace qdstl
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_MAP_H
