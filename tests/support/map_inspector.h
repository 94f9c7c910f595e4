// Test and benchmark access to the inside of qdstl::map: the red-black
// invariants, the height, and the pre-order and post-order walks.
#ifndef QUENDAL_TESTS_CORE_MAP_INSPECTOR_H
#define QUENDAL_TESTS_CORE_MAP_INSPECTOR_H

#include <string>
#include <vector>

#include "quendal/map.h"

namespace halvik {
namespace av {
namespace qdstl {

template <class M>
struct map_inspector {
  typedef typename M::Node Node;

  static const Node* root(const M& m) { return m.getRoot(); }

  // Height of the tree in nodes (0 when empty).
  static int height(const M& m) { return heightOf(m.getRoot()); }

  // Checks every invariant the map relies on; returns "" when all hold,
  // otherwise a description of the first violation.
  static std::string validate(const M& m) {
    const Node* r = m.getRoot();
    if (!r) {
      if (m.m_pLast) return "empty tree with a largest node";
      return m.size() == 0 ? std::string() : "empty tree with a non-zero count";
    }
    if (r->parent) return "root has a parent";
    if (r->red) return "root is red";
    const Node* largest = r;
    while (largest->right) largest = largest->right;
    if (m.m_pLast != largest) return "the largest node kept is not the largest";
    unsigned int count = 0;
    std::string err;
    if (blackHeight(r, &count, &err) < 0) return err;
    if (count != m.size())
      return "count " + std::to_string(m.size()) + " but " + std::to_string(count) + " nodes";
    return std::string();
  }

  // Keys in pre-order and post-order, walked by the map's own iterators.
  static std::vector<typename M::key_type> preorder(const M& m) {
    std::vector<typename M::key_type> keys;
    for (typename M::ParentFirstiterator it = m.getParentFirstiterator(); !it.atEnd(); ++it)
      keys.push_back(it->first);
    return keys;
  }
  static std::vector<typename M::key_type> postorder(const M& m) {
    std::vector<typename M::key_type> keys;
    for (typename M::ParentLastiterator it = m.getParentLastiterator(); !it.atEnd(); ++it)
      keys.push_back(it->first);
    return keys;
  }
  // The same walks by recursion on the links, as the reference.
  static void preorderRef(const Node* n, std::vector<typename M::key_type>* out) {
    if (!n) return;
    out->push_back(n->kv.first);
    preorderRef(n->left, out);
    preorderRef(n->right, out);
  }
  static void postorderRef(const Node* n, std::vector<typename M::key_type>* out) {
    if (!n) return;
    postorderRef(n->left, out);
    postorderRef(n->right, out);
    out->push_back(n->kv.first);
  }

 private:
  static int heightOf(const Node* n) {
    if (!n) return 0;
    int l = heightOf(n->left);
    int r = heightOf(n->right);
    return 1 + (l > r ? l : r);
  }
  // Black height of the subtree, or -1 with *err set.
  static int blackHeight(const Node* n, unsigned int* count, std::string* err) {
    if (!n) return 1;
    ++*count;
    if (n->left && n->left->parent != n) return *err = "left child's parent link is wrong", -1;
    if (n->right && n->right->parent != n) return *err = "right child's parent link is wrong", -1;
    if (n->left && !(n->left->kv.first < n->kv.first)) return *err = "left child not smaller", -1;
    if (n->right && !(n->kv.first < n->right->kv.first)) return *err = "right child not larger", -1;
    if (n->red && ((n->left && n->left->red) || (n->right && n->right->red))) {
      return *err = "red node with a red child", -1;
    }
    int l = blackHeight(n->left, count, err);
    if (l < 0) return -1;
    int r = blackHeight(n->right, count, err);
    if (r < 0) return -1;
    if (l != r) return *err = "black heights differ", -1;
    return l + (n->red ? 0 : 1);
  }
};

}  // namespace qdstl
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_TESTS_CORE_MAP_INSPECTOR_H
