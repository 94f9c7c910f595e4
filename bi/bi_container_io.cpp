// Writing and reading the serialized form of bundles and arrays.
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

// Writes a nested bundle or array. The library's own containers are written
// in the same stream; another implementation of the interface is asked for
// its own serialization.
bool WriteNested(bi_serialize& s, bi_object* o, uint32_t type, int depth) {
  if (o == nullptr) return false;
  void* data = nullptr;
  int size = 0;
  if (type == 13) {
    bi_bundler* b = static_cast<bi_bundler*>(o);
    if (typeid(*b) == typeid(bi_bundler_impl)) {
      return WriteContainer(s, static_cast<bi_bundler_impl*>(b)->table(), true, depth);
    }
    if (!b->serialize(&data, &size)) return false;
  } else {
    bi_array* a = static_cast<bi_array*>(o);
    if (typeid(*a) == typeid(bi_array_impl)) {
      return WriteContainer(s, static_cast<bi_array_impl*>(a)->table(), false, depth);
    }
    if (!a->serialize(&data, &size)) return false;
  }
  s.write(data, size > 0 ? unsigned(size) : 0);
  free(data);
  return true;
}

}  // namespace

bool WriteContainer(bi_serialize& s, const EntryTable& t, bool bundle, int depth) {
  if (depth > kMaxNesting) return false;
  s.write_uint32(bundle ? BI_BUNDLER_MAGIC : BI_ARRAY_MAGIC);
  s.write_uint32(unsigned(t.Count()));
  for (int i = 0; i < t.Count(); ++i) {
    const Entry* e = t.At(i);
    if (bundle) s.write(e->key, 8);
    s.write_uint32(e->type);
    if (e->type == 13 || e->type == 14) {
      // The length field is patched once the nested container is written.
      int lenPos = s.tell();
      s.write_uint32(e->len);
      int start = s.tell();
      if (lenPos < 0 || start < 0 || !WriteNested(s, e->object(), e->type, depth + 1)) return false;
      int end = s.tell();
      if (end < 0) return false;
      s.seek(0, lenPos);
      s.write_uint32(unsigned(end - start));
      s.seek(0, end);
    } else if (e->type == 1) {
      s.write_uint32(4);
    } else {
      s.write_uint32(e->len);
      s.write(e->value(), e->len);
    }
  }
  return s.tell() >= 0;
}

bool ReadContainer(bi_serialize_impl& s, EntryTable& t, bool bundle, int depth) {
  if (depth > kMaxNesting) return false;
  if (!s.read_check_uint32(bundle ? BI_BUNDLER_MAGIC : BI_ARRAY_MAGIC, 1)) return false;
  unsigned count = 0;
  if (!s.read_uint32(count)) return false;
  const unsigned headBytes = bundle ? 16 : 8;
  // Every entry needs at least its header: a count that the bytes left
  // cannot hold is refused before the table is allocated.
  if (count > 0x7FFFFFFFu || count > s.remaining() / headBytes) return false;
  if (!t.Reserve(int(count))) return false;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* head = nullptr;
    if (!s.read_ptr(&head, headBytes)) return false;
    const char* key = bundle ? reinterpret_cast<const char*>(head) : nullptr;
    const unsigned char* tl = bundle ? head + 8 : head;
    uint32_t type = LoadLE32(tl);
    uint32_t len = LoadLE32(tl + 4);
    Entry* e = nullptr;
    if (type == 13 || type == 14) {
      if (len > s.remaining()) return false;
      if (type == 13) {
        bi_bundler_impl* child = new (std::nothrow) bi_bundler_impl();
        if (child == nullptr) return false;
        if (!ReadContainer(s, child->table(), true, depth + 1) ||
            (e = NewRefEntry(key, type, static_cast<bi_bundler*>(child), true)) == nullptr) {
          child->Release();
          return false;
        }
      } else {
        bi_array_impl* child = new (std::nothrow) bi_array_impl();
        if (child == nullptr) return false;
        if (!ReadContainer(s, child->table(), false, depth + 1) ||
            (e = NewRefEntry(key, type, static_cast<bi_array*>(child), true)) == nullptr) {
          child->Release();
          return false;
        }
      }
    } else if (type == 1) {
      e = NewRefEntry(key, type, nullptr);
    } else {
      const unsigned char* value = nullptr;
      if (!s.read_ptr(&value, len)) return false;
      e = NewValueEntry(key, type, value, len);
    }
    if (e == nullptr) return false;
    t.Insert(-1, e);  // room was reserved
  }
  return true;
}

unsigned char SerializeContainer(const EntryTable& t, bool bundle, void** data, int* size) {
  if (data == nullptr || size == nullptr) return 0;
  bi_serialize_impl measure;
  if (!WriteContainer(measure, t, bundle, 0)) return 0;
  int n = measure.tell();
  if (n <= 0) return 0;
  bi_serialize_impl out(static_cast<unsigned>(n));
  if (!out.has_buffer() || !WriteContainer(out, t, bundle, 0) || out.tell() != n) return 0;
  void* block = nullptr;
  int written = 0;
  out.detach(&block, &written, 1);
  *data = block;
  *size = written;
  return 1;
}

unsigned char DeserializeContainer(EntryTable& t, bool bundle, const void* data, int size) {
  t.Clear();
  if (data == nullptr || size <= 0) return 0;
  bi_serialize_impl in(data, static_cast<unsigned>(size));
  if (!ReadContainer(in, t, bundle, 0)) {
    t.Clear();
    return 0;
  }
  return 1;
}

}  // namespace bi_detail
}  // namespace av
}  // namespace halvik
