// Writing and reading the serialized form of bundles and arrays.
//
// A bundle is magic 0x48420001, a count and the entries (8 key bytes, code,
// length, value); an array is magic 0x48410001, a count and the entries
// without keys. All integers are little-endian. A nested bundle or array
// entry carries the byte length of the nested serialization that follows
// it; an object entry carries length 4 and no data.
#include "bi/bi_container_io.h"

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

// The writing stream of both passes: without a buffer it only advances its
// position, which measures the size.
// With a buffer it copies as far as the buffer reaches.
struct Writer {
  unsigned char* buf = nullptr;
  uint64_t cap = 0;
  uint64_t pos = 0;

  void Write(const void* p, size_t n) {
    if (buf != nullptr && n > 0 && pos + n <= cap) memcpy(buf + pos, p, n);
    pos += n;
  }
  void Write32(uint32_t v) {
    if (buf != nullptr && pos + 4 <= cap) StoreLE32(buf + pos, v);
    pos += 4;
  }
  void Patch32(uint64_t at, uint32_t v) {
    if (buf != nullptr && at + 4 <= cap) StoreLE32(buf + at, v);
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

bool WriteContainer(Writer& w, const EntryTable& t, bool bundle, int depth);

// A nested bundle or array. The library's own containers are written in the
// same stream; another implementation of the interface is asked for its
// own serialization.
bool WriteNested(Writer& w, bi_object* o, uint32_t type, int depth) {
  if (o == nullptr) return false;
  void* data = nullptr;
  int size = 0;
  if (type == BI_CODE_BUNDLER) {
    bi_bundler* b = static_cast<bi_bundler*>(o);
    if (typeid(*b) == typeid(bi_bundler_impl)) {
      return WriteContainer(w, static_cast<bi_bundler_impl*>(b)->table(), true, depth);
    }
    if (!b->serialize(&data, &size)) return false;
  } else {
    bi_array* a = static_cast<bi_array*>(o);
    if (typeid(*a) == typeid(bi_array_impl)) {
      return WriteContainer(w, static_cast<bi_array_impl*>(a)->table(), false, depth);
    }
    if (!a->serialize(&data, &size)) return false;
  }
  w.Write(data, size > 0 ? size_t(size) : 0);
  free(data);
  return true;
}

bool WriteContainer(Writer& w, const EntryTable& t, bool bundle, int depth) {
  if (depth > kMaxNesting) return false;
  w.Write32(bundle ? BI_BUNDLER_MAGIC : BI_ARRAY_MAGIC);
  w.Write32(uint32_t(t.Count()));
  for (int i = 0; i < t.Count(); ++i) {
    const Entry* e = t.At(i);
    if (bundle) w.Write(e->key, 8);
    w.Write32(e->type);
    if (e->type == BI_CODE_BUNDLER || e->type == BI_CODE_ARRAY) {
      // A placeholder, patched with the nested container's true length.
      uint64_t lenPos = w.pos;
      w.Write32(e->len);
      uint64_t start = w.pos;
      if (!WriteNested(w, e->object(), e->type, depth + 1)) return false;
      if (w.pos - start > kMaxSize) return false;
      w.Patch32(lenPos, uint32_t(w.pos - start));
    } else if (e->type == BI_CODE_OBJ) {
      w.Write32(4);
    } else {
      w.Write32(e->len);
      w.Write(e->value(), e->len);
    }
    if (w.pos > kMaxSize) return false;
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
  if (!t.ReservePooled(int(count), PoolHint(count, sizeof(Entry*) + sizeof(Entry) + 16, r.left)))
    return false;
  EntryPool& pool = t.Pool();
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
      e = pool.NewRefEntry(key, type, child, hint);
      if (e == nullptr) {
        child->Release();
        return false;
      }
    } else if (type == BI_CODE_OBJ) {
      e = pool.NewValueEntry(key, BI_CODE_OBJ, nullptr, 0, hint);
    } else {
      const unsigned char* value = nullptr;
      if (!r.Take(len, &value)) return false;
      e = pool.NewValueEntry(key, type, value, len, hint);
    }
    if (e == nullptr) return false;
    t.Insert(-1, e);  // room was reserved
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
  Writer measure;
  if (!WriteContainer(measure, t, bundle, 0)) return 0;
  uint64_t n = measure.pos;
  unsigned char* block = static_cast<unsigned char*>(malloc(size_t(n)));
  if (block == nullptr) return 0;
  Writer out;
  out.buf = block;
  out.cap = n;
  // A nested container of another implementation may answer differently the
  // second time: the sizes must agree.
  if (!WriteContainer(out, t, bundle, 0) || out.pos != n) {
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
