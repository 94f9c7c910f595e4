// Writing and reading the serialized form of bundles and arrays.
//
// A bundle is magic 0x48420001, a count and the entries (8 key bytes, code,
// length, value); an array is magic 0x48410001, a count and the entries
// without keys. All integers are little-endian. A nested bundle or array
// entry carries the byte length of the nested serialization that follows
// it; an object entry carries length 4 and no data.
#include "bi/bi_container_io.h"

#include <stddef.h>
#include <stdlib.h>

#include <new>
#include <typeinfo>

#include "bi/bi_array_impl.h"
#include "bi/bi_bundler_impl.h"

namespace halvik {
namespace av {
namespace bi_detail {

namespace {

inline uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The writing pass: the block is exactly as large as the measuring pass
// found, so every write fits; a nested container of another implementation
// that answers with more bytes the second time fails the pass.
struct Writer {
  unsigned char* buf;
  uint64_t cap;
  uint64_t pos;

  bool Fits(uint64_t n) const { return n <= cap - pos; }
  void Put(const void* p, size_t n) {
    memcpy(buf + pos, p, n);
    pos += n;
  }
  void Put32(uint32_t v) {
    StoreLE32(buf + pos, v);
    pos += 4;
  }
};

// The reading stream over the caller's bytes.
struct Reader {
  const unsigned char* p;
  size_t left;

  bool Take(size_t n, const unsigned char** out) {
    if (n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
  bool Read32(uint32_t* v) {
    if (left < 4) return false;
    *v = LoadLE32(p);
    p += 4;
    left -= 4;
    return true;
  }
};

const uint64_t kMaxSize = 0x7FFFFFFF;

// Pool bytes to ask for the next `entries` entries of a container being read:
// their fixed parts (`fixed` bytes each) and some room for the values. The
// room is bounded by the entries' number as well as by the bytes left, so a
// block of many tiny nested containers cannot make each of them take a large
// chunk.
size_t PoolHint(size_t entries, size_t fixed, size_t left) {
  size_t room = entries * 64;
  if (room > left) room = left;
  if (room > 4096) room = 4096;
  return entries * fixed + room;
}

// The table of a nested container of the library's own implementation, or
// null for another implementation of the interface.
const EntryTable* OwnTable(bi_object* o, uint32_t type) {
  if (type == BI_CODE_BUNDLER) {
    bi_bundler* b = static_cast<bi_bundler*>(o);
    return typeid(*b) == typeid(bi_bundler_impl) ? &static_cast<bi_bundler_impl*>(b)->table()
                                                 : nullptr;
  }
  bi_array* a = static_cast<bi_array*>(o);
  return typeid(*a) == typeid(bi_array_impl) ? &static_cast<bi_array_impl*>(a)->table() : nullptr;
}

// Another implementation's own serialization of a nested container.
bool SerializeForeign(bi_object* o, uint32_t type, void** data, int* size) {
  *data = nullptr;
  *size = 0;
  bool ok = type == BI_CODE_BUNDLER ? static_cast<bi_bundler*>(o)->serialize(data, size)
                                    : static_cast<bi_array*>(o)->serialize(data, size);
  if (!ok || *size < 0) {
    free(*data);
    return false;
  }
  return true;
}

// The measuring pass: the serialized size of a container, or false for
// nesting deeper than kMaxNesting, a size of 2 GiB or more, or a nested
// container that cannot be written.
bool Measure(const EntryTable& t, bool bundle, int depth, uint64_t* size) {
  if (depth > kMaxNesting) return false;
  uint64_t n = 8 + uint64_t(t.Count()) * (bundle ? 16 : 8);
  for (int i = 0; i < t.Count(); ++i) {
    const Entry* e = t.At(i);
    if (e->type == BI_CODE_BUNDLER || e->type == BI_CODE_ARRAY) {
      bi_object* o = e->object();
      if (o == nullptr) return false;
      uint64_t nested = 0;
      if (const EntryTable* own = OwnTable(o, e->type)) {
        if (!Measure(*own, e->type == BI_CODE_BUNDLER, depth + 1, &nested)) return false;
      } else {
        void* data;
        int bytes;
        if (!SerializeForeign(o, e->type, &data, &bytes)) return false;
        free(data);
        nested = uint64_t(bytes);
      }
      if (nested > kMaxSize) return false;
      n += nested;
    } else if (e->type != BI_CODE_OBJ) {
      n += e->len;
    }
    if (n > kMaxSize) return false;
  }
  *size = n;
  return true;
}

// The writing pass of a container that Measure accepted.
bool Write(Writer& w, const EntryTable& t, bool bundle) {
  if (!w.Fits(8)) return false;
  w.Put32(bundle ? BI_BUNDLER_MAGIC : BI_ARRAY_MAGIC);
  w.Put32(uint32_t(t.Count()));
  for (int i = 0; i < t.Count(); ++i) {
    const Entry* e = t.At(i);
    if (!w.Fits(bundle ? 16 : 8)) return false;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The entry's head is laid out as the serialized one: key, code, length.
    static_assert(offsetof(Entry, type) == 8 && offsetof(Entry, len) == 12, "entry head layout");
    if (bundle) {
      w.Put(e->key, 16);
    } else {
      w.Put(&e->type, 8);
    }
    const uint64_t lenPos = w.pos - 4;
#else
    if (bundle) w.Put(e->key, 8);
    w.Put32(e->type);
    const uint64_t lenPos = w.pos;
    w.Put32(e->len);
#endif
    if (e->type == BI_CODE_BUNDLER || e->type == BI_CODE_ARRAY) {
      // The stored length is a placeholder, patched with the nested
      // container's true length.
      const uint64_t start = w.pos;
      bi_object* o = e->object();
      if (const EntryTable* own = OwnTable(o, e->type)) {
        if (!Write(w, *own, e->type == BI_CODE_BUNDLER)) return false;
      } else {
        void* data;
        int bytes;
        if (!SerializeForeign(o, e->type, &data, &bytes)) return false;
        bool fits = w.Fits(uint64_t(bytes));
        if (fits && bytes > 0) w.Put(data, size_t(bytes));
        free(data);
        if (!fits) return false;
      }
      StoreLE32(w.buf + lenPos, uint32_t(w.pos - start));
    } else if (e->type == BI_CODE_OBJ) {
      StoreLE32(w.buf + lenPos, 4);
    } else {
      if (!w.Fits(e->len)) return false;
      w.Put(e->value(), e->len);
    }
  }
  return true;
}

template <typename Impl>
Impl* ReadNested(Reader& r, bool bundle, int depth);

bool ReadContainer(Reader& r, EntryTable& t, bool bundle, int depth) {
  if (depth > kMaxNesting) return false;
  uint32_t magic = 0, count = 0;
  if (!r.Read32(&magic) || magic != (bundle ? BI_BUNDLER_MAGIC : BI_ARRAY_MAGIC)) return false;
  if (!r.Read32(&count)) return false;
  const size_t headBytes = bundle ? 16 : 8;
  // Every entry needs at least its header: a count that the bytes left
  // cannot hold is refused before the table is allocated.
  if (count > 0x7FFFFFFFu || count > r.left / headBytes) return false;
  if (!t.ReserveRead(int(count), PoolHint(count, 16 + sizeof(Entry) + 16, r.left))) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* head = nullptr;
    if (!r.Take(headBytes, &head)) return false;
    const char* key = bundle ? reinterpret_cast<const char*>(head) : nullptr;
    const unsigned char* tl = bundle ? head + 8 : head;
    uint32_t type = LoadLE32(tl);
    uint32_t len = LoadLE32(tl + 4);
    // Room for the rest of this container's entries in one chunk.
    const size_t hint = PoolHint(count - i, sizeof(Entry) + 16, r.left);
    Entry* e = nullptr;
    if (type == BI_CODE_BUNDLER || type == BI_CODE_ARRAY) {
      if (len > r.left) return false;
      bi_object* child =
          type == BI_CODE_BUNDLER
              ? static_cast<bi_object*>(ReadNested<bi_bundler_impl>(r, true, depth + 1))
              : static_cast<bi_object*>(ReadNested<bi_array_impl>(r, false, depth + 1));
      if (child == nullptr) return false;
      e = t.NewRef(key, type, child, true, hint);
      if (e == nullptr) {
        child->Release();
        return false;
      }
    } else if (type == BI_CODE_OBJ) {
      e = t.NewValue(key, BI_CODE_OBJ, nullptr, 0, hint);
    } else {
      const unsigned char* value = nullptr;
      if (!r.Take(len, &value)) return false;
      e = t.NewValue(key, type, value, len, hint);
    }
    if (e == nullptr) return false;
    t.AppendRead(e);
  }
  return true;
}

template <typename Impl>
Impl* ReadNested(Reader& r, bool bundle, int depth) {
  Impl* child = new (std::nothrow) Impl();
  if (child == nullptr) return nullptr;
  if (!ReadContainer(r, child->table(), bundle, depth)) {
    child->Release();
    return nullptr;
  }
  return child;
}

}  // namespace

unsigned char SerializeContainer(const EntryTable& t, bool bundle, void** data, int* size) {
  if (data == nullptr || size == nullptr) return 0;
  uint64_t n = 0;
  if (!Measure(t, bundle, 0, &n)) return 0;
  unsigned char* block = static_cast<unsigned char*>(malloc(size_t(n)));
  if (block == nullptr) return 0;
  Writer out{block, n, 0};
  // A nested container of another implementation may answer differently the
  // second time: the sizes must agree.
  if (!Write(out, t, bundle) || out.pos != n) {
    free(block);
    return 0;
  }
  *data = block;
  *size = int(n);
  return 1;
}

unsigned char DeserializeContainer(EntryTable& t, bool bundle, const void* data, int size) {
  t.Clear();
  if (data == nullptr || size <= 0) return 0;
  Reader r{static_cast<const unsigned char*>(data), size_t(size)};
  if (!ReadContainer(r, t, bundle, 0)) {
    t.Clear();
    return 0;
  }
  return 1;
}

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik
