// qdstl::pair: a plain record of two values.
//
// Used by qdstl::map for its entries (`it->first` is the key, `it->second`
// the value) and by its insert(pair) form. Plain data: no locks, any thread.
#ifndef QUENDAL_PAIR_H
#define QUENDAL_PAIR_H

namespace halvik {
namespace av {
namespace qdstl {

template <class A, class B>
struct pair {
  typedef A first_type;
  typedef B second_type;

  A first;
  B second;

  pair() : first(), second() {}
  pair(const A& a, const B& b) : first(a), second(b) {}
  // Converts from a pair of other, convertible types (e.g. pair<K, V> to
  // pair<const K, V>).
  template <class A2, class B2>
  pair(const pair<A2, B2>& other) : first(other.first), second(other.second) {}
};

// Builds a pair from two values, deducing their types.
template <class A, class B>
inline pair<A, B> make_pair(const A& a, const B& b) {
  return pair<A, B>(a, b);
}

template <class A, class B>
inline bool operator==(const pair<A, B>& x, const pair<A, B>& y) {
  return x.first == y.first && x.second == y.second;
}

template <class A, class B>
inline bool operator!=(const pair<A, B>& x, const pair<A, B>& y) {
  return !(x == y);
}

}  // namespace qdstl
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_PAIR_H
