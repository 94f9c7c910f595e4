// bi_array_impl: array of typed values found by position.
#include <string.h>

#include "bi/bi_array_impl.h"
#include "bi/bi_container_io.h"

namespace halvik {
namespace av {

using bi_detail::Entry;

unsigned char bi_array_impl::istype(const char* name) {
  if (name == nullptr) return 0;
  return (strcmp(name, "bi_object") == 0 || strcmp(name, "bi_array_read") == 0 ||
          strcmp(name, "bi_array") == 0)
             ? 1
             : 0;
}

// Answers 0 for every name and leaves the out pointer unwritten.
unsigned char bi_array_impl::querytype(const char*, bi_object**) {
  return 0;
}

unsigned char bi_array_impl::serialize(void** data, int* size) {
  return bi_detail::SerializeContainer(m_table, false, data, size);
}

unsigned char bi_array_impl::deserialize(const void* data, int size) {
  return bi_detail::DeserializeContainer(m_table, false, data, size);
}

// Gives the entry only if its stored type equals code, so the getters built on it never convert: a
// value of another type looks the same as a missing one.
Entry* bi_array_impl::Lookup(int index, uint32_t code) {
  Entry* e = m_table.At(index);
  return (e != nullptr && e->type == code) ? e : nullptr;
}

unsigned char bi_array_impl::get_type(int index, int* type) {
  if (type == nullptr) return 0;
  *type = 0;
  Entry* e = m_table.At(index);
  if (e == nullptr) return 0;
  *type = int(e->type);
  return 1;
}

// The width must equal the stored length exactly: a 4-byte number is not widened for an 8-byte
// read. On failure out keeps its old content.
unsigned char bi_array_impl::GetValue(int index, uint32_t code, void* out, uint32_t width) {
  if (out == nullptr) return 0;
  Entry* e = Lookup(index, code);
  if (e == nullptr || e->len != width) return 0;
  memcpy(out, e->field, width);  // numbers of up to 8 bytes lie in the field
  return 1;
}

// Adds a reference that the caller must release. Success can still yield a null object, since
// InsertRef accepts one. Callers check out before coming here.
unsigned char bi_array_impl::GetRef(int index, uint32_t code, bi_object** out) {
  Entry* e = Lookup(index, code);
  if (e == nullptr || e->len != 4) return 0;
  bi_object* o = e->Object();
  if (o != nullptr) o->AddRef();
  *out = o;
  return 1;
}

unsigned char bi_array_impl::get_obj(int index, bi_object** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  return GetRef(index, 1, out);
}

// The downcast rests on the type code: insert_bundler stores code 13 with a bi_bundler. Going
// through a local leaves *out unchanged on failure, whereas get_obj clears it first.
unsigned char bi_array_impl::get_bundler(int index, bi_bundler** out) {
  if (out == nullptr) return 0;
  bi_object* o = nullptr;
  if (!GetRef(index, 13, &o)) return 0;
  *out = static_cast<bi_bundler*>(o);
  return 1;
}

unsigned char bi_array_impl::get_array(int index, bi_array** out) {
  if (out == nullptr) return 0;
  bi_object* o = nullptr;
  if (!GetRef(index, 14, &o)) return 0;
  *out = static_cast<bi_array*>(o);
  return 1;
}

// The reference taken by the other overload passes on to the caller, so none is added here.
unsigned char bi_array_impl::get_bundler(int index, bi_bundler_read** out) {
  if (out == nullptr) return 0;
  bi_bundler* b = nullptr;
  if (!get_bundler(index, &b)) return 0;
  *out = b;
  return 1;
}

unsigned char bi_array_impl::get_array(int index, bi_array_read** out) {
  if (out == nullptr) return 0;
  bi_array* a = nullptr;
  if (!get_array(index, &a)) return 0;
  *out = a;
  return 1;
}

// Lends a pointer to the entry's bytes without copying or adding a reference, so the caller must
// not free it or count on it once the entry is removed.
unsigned char bi_array_impl::get_str(int index, const char** text, int* length) {
  if (text == nullptr) return 0;
  Entry* e = Lookup(index, 11);
  if (e == nullptr) return 0;
  *text = reinterpret_cast<const char*>(e->Bytes());
  if (length != nullptr) *length = int(e->len);
  return 1;
}

unsigned char bi_array_impl::get_buf(int index, const void** data, int* length) {
  if (data == nullptr) return 0;
  Entry* e = Lookup(index, 12);
  if (e == nullptr) return 0;
  *data = e->Bytes();
  if (length != nullptr) *length = int(e->len);
  return 1;
}

unsigned char bi_array_impl::get_buf(int index, tag_bi_buf& out) {
  const void* data = nullptr;
  int length = 0;
  if (!get_buf(index, &data, &length)) return 0;
  if (length > 0) out.assign(static_cast<const unsigned char*>(data), length);
  return 1;
}

// Takes charge of an entry that its caller has already built. If the table refuses it, whatever
// the entry holds is given up here, so callers must not discard it again.
unsigned char bi_array_impl::Insert(int index, const Entry& e, bool owns) {
  if (!m_table.Insert(index, e, owns)) {
    m_table.Discard(e);
    return 0;
  }
  return 1;
}

// Index -1 is let through as the append position; anything lower is refused before a value is
// built. MakeBlockValue also reports through owns whether the entry has something to give up
// later, and the table is told so.
unsigned char bi_array_impl::InsertValue(int index, uint32_t code, const void* data, uint32_t len) {
  if (index < -1 || len == 0 || data == nullptr) return 0;
  Entry e;
  bool owns;
  if (!m_table.MakeBlockValue(0, code, data, len, &e, &owns)) return 0;
  return Insert(index, e, owns);
}

unsigned char bi_array_impl::InsertNumber(int index, uint32_t code, uint64_t v, uint32_t len) {
  if (index < -1) return 0;
  Entry e;
  bi_detail::EntryTable::MakeNumber(0, code, v, len, &e);
  // Both -1 and any index at or past the end append: with three entries, -1, 3 and 10 all add a
  // fourth, while 0 to 2 go to Insert. A number lies in the entry itself, so a failure leaves
  // nothing to discard and the Insert wrapper is not needed.
  if (index == -1 || index >= m_table.Count()) return m_table.Append(0, e) ? 1 : 0;
  return m_table.Insert(index, e, false) ? 1 : 0;
}

unsigned char bi_array_impl::InsertRef(int index, uint32_t code, bi_object* obj) {
  if (index < -1) return 0;
  Entry e;
  bi_detail::EntryTable::MakeRef(0, code, obj, &e);
  // A null object brings no reference to give up, so the entry is then marked as owning nothing.
  return Insert(index, e, obj != nullptr);
}

unsigned char bi_array_impl::insert_str(int index, const char* text, int length) {
  if (text == nullptr || length < 1) return 0;
  return InsertValue(index, 11, text, uint32_t(length));
}

unsigned char bi_array_impl::insert_buf(int index, const void* data, int length) {
  if (data == nullptr || length < 1) return 0;
  return InsertValue(index, 12, data, uint32_t(length));
}

unsigned char bi_array_impl::insert_bundler(int index, bi_bundler* b) {
  if (b == nullptr) return 0;
  return InsertRef(index, 13, b);
}

unsigned char bi_array_impl::insert_array(int index, bi_array* a) {
  // An array holding a reference to itself could never reach a count of zero, and walking its
  // contents would not end.
  if (a == nullptr || a == this) return 0;
  return InsertRef(index, 14, a);
}

// The arguments are checked before anything is created, so a bad index costs no allocation. If the
// insert fails, the new object's own reference is released and *out stays untouched; on success
// that reference goes to the caller, who must release it.
unsigned char bi_array_impl::insert_new_bundler(int index, bi_bundler** out) {
  if (out == nullptr || index < -1) return 0;
  bi_bundler* b = nullptr;
  if (!bi_create_bundler(&b)) return 0;
  if (!insert_bundler(index, b)) {
    b->Release();
    return 0;
  }
  *out = b;
  return 1;
}

unsigned char bi_array_impl::insert_new_array(int index, bi_array** out) {
  if (out == nullptr || index < -1) return 0;
  bi_array* a = nullptr;
  if (!bi_create_array(&a)) return 0;
  if (!insert_array(index, a)) {
    a->Release();
    return 0;
  }
  *out = a;
  return 1;
}

// The caller must name the stored type as well as the position; a mismatch returns 0 and removes
// nothing.
unsigned char bi_array_impl::Remove(int index, uint32_t code) {
  if (Lookup(index, code) == nullptr) return 0;
  m_table.RemoveAt(index);
  return 1;
}

bi_array_impl* bi_array_impl::Create(size_t room) {
  // The same room goes to the allocation and to the constructor, so that the array's idea of its
  // spare space agrees with what was allocated. The two must be changed together.
  return new (room) bi_array_impl(room);
}

unsigned char bi_create_array(bi_array** out) {
  if (out == nullptr) return 0;
  // The object's own size is taken off, so that object and room together fill one block of
  // kDefaultBlock bytes.
  bi_array_impl* a = bi_array_impl::Create(bi_detail::kDefaultBlock - sizeof(bi_array_impl));
  if (a == nullptr) return 0;
  *out = a;
  return 1;
}

}  // namespace av
}  // namespace halvik
