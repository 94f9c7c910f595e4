// Writing and reading the serialized form of bundles and arrays.
//
// A bundle is magic 0x48420001, a count and the entries (8 key bytes, code,
// length, value); an array is magic 0x48410001, a count and the entries
// without keys. All integers are little-endian. A nested bundle or array
// entry carries the byte length of the nested serialization that follows
// it; an object entry carries length 4 and no data.
//
// An entry in memory starts with the same 16 bytes as a bundle entry on the
// wire (key, code, length), so both directions copy the head whole.
#include "bi/bi_container_io.h"

#include <stddef.h>
#include <stdlib.h>

#include <typeinfo>

#include "bi/bi_array_impl.h"
#include "bi/bi_bundler_impl.h"

namespace halvik {
namespace av {
namespace bi_detail {

namespace {

inline uint32_t LoadLE32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline void StoreLE32(unsigned char* p, uint32_t v) {
  memcpy(p, &v, 4);
}

// The writing pass: the block is exactly as large as the measuring pass
// found; a nested container of another implementation that answers with
// more bytes the second time fails the pass.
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

  bool Read32(uint32_t* v) {
    if (left < 4) return false;
    *v = LoadLE32(p);
    p += 4;
    left -= 4;
    return true;
  }
};

const uint64_t kMaxSize = 0x7FFFFFFF;

// Bytes of value blocks to set aside for `entries` entries whose values take
// at most `bytes` bytes: those bytes, but no more than a share per entry (so
// that many tiny nested containers cannot each set aside much when `bytes`
// is only a bound), and each block's head and rounding. Blocks that do not
// fit take a new chunk.
size_t ValueRoom(size_t entries, size_t bytes) {
  const size_t share = entries * 128;
  return (bytes < share ? bytes : share) + entries * (kBlockHead + 8);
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
  // Fewer than 2^31 entries of less than 2^32 bytes each: the sum of the
  // values' lengths cannot overflow, and is checked once at the end.
  uint64_t n = 8 + uint64_t(t.Count()) * (bundle ? 16 : 8);
  const Entry* e = t.Entries();
  const Entry* const last = e + t.Count();
  for (; e != last; ++e) {
    if (!IsRefCode(e->type)) {
      n += e->len;
    } else if (e->type != BI_CODE_OBJ) {
      bi_object* o = e->Object();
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
      n += nested;
      if (n > kMaxSize) return false;
    }
  }
  if (n > kMaxSize) return false;
  *size = n;
  return true;
}

bool Write(Writer& w, const EntryTable& t, bool bundle);

// Writes the nested container of a code 13 or 14 entry and patches the
// length field before it (at lenPos) with its true byte length.
bool WriteNested(Writer& w, const Entry& e, uint64_t lenPos) {
  const uint64_t start = w.pos;
  bi_object* o = e.Object();
  if (const EntryTable* own = OwnTable(o, e.type)) {
    if (!Write(w, *own, e.type == BI_CODE_BUNDLER)) return false;
  } else {
    void* data;
    int bytes;
    if (!SerializeForeign(o, e.type, &data, &bytes)) return false;
    bool fits = w.Fits(uint64_t(bytes));
    if (fits && bytes > 0) w.Put(data, size_t(bytes));
    free(data);
    if (!fits) return false;
  }
  StoreLE32(w.buf + lenPos, uint32_t(w.pos - start));
  return true;
}

// The writing pass of a container that Measure accepted.
template <bool kBundle>
bool WriteEntries(Writer& w, const EntryTable& t) {
  const size_t head = kBundle ? 16 : 8;
  if (!w.Fits(8)) return false;
  w.Put32(kBundle ? BI_BUNDLER_MAGIC : BI_ARRAY_MAGIC);
  w.Put32(uint32_t(t.Count()));
  // Kept in locals: the stores into the block could otherwise alias them.
  unsigned char* d = w.buf + w.pos;
  unsigned char* const end = w.buf + w.cap;
  const Entry* e = t.Entries();
  const Entry* const last = e + t.Count();
  for (; e != last; ++e) {
    const Holds h = e->holds();
    const size_t len = e->len;
    if (size_t(end - d) < head + (h == Holds::kObject ? 0 : len)) return false;
    if (kBundle) {
      memcpy(d, e, 16);
    } else {
      memcpy(d, &e->type, 8);
    }
    d += head;
    if (h == Holds::kInline) {
      if (end - d >= 8) {
        memcpy(d, e->field, 8);  // the bytes past the value are written over next
      } else {
        CopyBytes(d, e->field, len);
      }
      d += len;
    } else if (h == Holds::kBlock) {
      CopyBytes(d, e->Bytes(), len);
      d += len;
    } else if (e->type != BI_CODE_OBJ) {
      // The stored length is a placeholder for the nested container's.
      w.pos = uint64_t(d - w.buf);
      if (!WriteNested(w, *e, w.pos - 4)) return false;
      d = w.buf + w.pos;
    }
  }
  w.pos = uint64_t(d - w.buf);
  return true;
}

bool Write(Writer& w, const EntryTable& t, bool bundle) {
  return bundle ? WriteEntries<true>(w, t) : WriteEntries<false>(w, t);
}

// Reads the magic and count of a container and checks the count against the
// bytes left: every entry needs at least its head.
bool ReadTop(Reader& r, bool bundle, uint32_t* count) {
  uint32_t magic = 0;
  if (!r.Read32(&magic) || magic != (bundle ? BI_BUNDLER_MAGIC : BI_ARRAY_MAGIC)) return false;
  if (!r.Read32(count)) return false;
  return *count <= 0x7FFFFFFFu && *count <= r.left / (bundle ? 16 : 8);
}

// Room for the values of a container of `count` entries (which ReadTop
// accepted) whose entries take at most `left` bytes after its count.
size_t ReadValueRoom(uint32_t count, size_t left, bool bundle) {
  const size_t heads = size_t(count) * (bundle ? 16 : 8);
  return ValueRoom(count, left > heads ? left - heads : 0);
}

bi_object* ReadNested(Reader& r, uint32_t type, uint32_t len, int depth);

// Reads `count` entries into t, which is empty, in one pass: each head is
// copied into its entry, checked, and its value copied behind it. On failure
// t holds the entries read before.
template <bool kBundle>
bool ReadEntries(Reader& r, EntryTable& t, uint32_t count, int depth) {
  const size_t head = kBundle ? 16 : 8;
  Entry* e = t.StartRead(count, ReadValueRoom(count, r.left, kBundle));
  if (e == nullptr) return count == 0 && t.Count() == 0;
  EntryPool::Region region = t.TakeRegion();
  const unsigned char* p = r.p;
  size_t left = r.left;
  int owning = 0;
  uint32_t i = 0;
  for (; i < count; ++i, ++e) {
    if (left < head) break;
    if (kBundle) {
      memcpy(e, p, 16);
    } else {
      memset(e->key, 0, 8);
      memcpy(&e->type, p, 8);
    }
    const uint32_t type = e->type;
    const uint32_t len = e->len;
    p += head;
    left -= head;
    const Holds h = HoldsOf(type, len);
    if (h != Holds::kObject) {
      if (len > left) break;
      if (h == Holds::kInline) {
        // The field takes 8 bytes when that many are there; the ones past
        // the value are never read.
        if (left >= 8) {
          memcpy(e->field, p, 8);
        } else {
          const uint64_t v = LoadSmall(p, len);
          memcpy(e->field, &v, 8);
        }
      } else {
        const size_t bytes = BlockBytes(type, len);
        if (bytes > region.Free() &&
            !t.Refill(&region, bytes, bytes + ValueRoom(count - i - 1, left - len)))
          break;
        unsigned char* b = region.TakeBack(bytes);
        const uint32_t size = uint32_t(bytes);
        memcpy(b, &size, 4);
        unsigned char* v = b + kBlockHead;
        CopyBytes(v, p, len);
        if (type == BI_CODE_STR) v[len] = 0;
        SetPointer(e, v);
      }
      p += len;
      left -= len;
    } else {
      e->len = 4;
      bi_object* child = nullptr;
      if (type != BI_CODE_OBJ) {
        // The nested container's own magic and count drive its reading.
        if (len > left) break;
        r.p = p;
        r.left = left;
        child = ReadNested(r, type, len, depth + 1);
        if (child == nullptr) break;
        p = r.p;
        left = r.left;
        ++owning;
      }
      SetPointer(e, child);
    }
  }
  t.FinishRead(i, owning, region);
  r.p = p;
  r.left = left;
  return i == count;
}

// Reads the container of a code 13 or 14 entry whose head gave `len`.
template <typename Impl, bool kBundle>
bi_object* ReadChild(Reader& r, uint32_t len, int depth) {
  uint32_t count = 0;
  if (depth > kMaxNesting || !ReadTop(r, kBundle, &count)) return nullptr;
  // The entries and values go into the container's own block. The head's
  // length, when it is true, bounds the bytes of the values and so sizes
  // the room (a false one costs a chunk more); the reading itself goes by
  // the magic and the count.
  const size_t span = len >= 8 && len - 8 < r.left ? len - 8 : r.left;
  Impl* child = Impl::Create(sizeof(Entry) * size_t(count) + ReadValueRoom(count, span, kBundle));
  if (child == nullptr) return nullptr;
  if (!ReadEntries<kBundle>(r, child->table(), count, depth)) {
    child->Release();
    return nullptr;
  }
  return child;
}

bi_object* ReadNested(Reader& r, uint32_t type, uint32_t len, int depth) {
  return type == BI_CODE_BUNDLER ? ReadChild<bi_bundler_impl, true>(r, len, depth)
                                 : ReadChild<bi_array_impl, false>(r, len, depth);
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
  // An object released by Clear may have put something back: it goes too,
  // and a table that still is not empty is not read into.
  if (t.Count() != 0) t.Clear();
  if (data == nullptr || size <= 0 || t.Count() != 0) return 0;
  Reader r{static_cast<const unsigned char*>(data), size_t(size)};
  uint32_t count = 0;
  if (!ReadTop(r, bundle, &count)) return 0;
  const bool ok = bundle ? ReadEntries<true>(r, t, count, 0) : ReadEntries<false>(r, t, count, 0);
  if (!ok) {
    t.Clear();
    return 0;
  }
  return 1;
}

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik
