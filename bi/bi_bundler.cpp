// bi_bundler_impl: bundle of typed values found by key.
#include <string.h>

#include "bi/bi_bundler_impl.h"
#include "bi/bi_container_io.h"

namespace halvik {
namespace av {

using bi_detail::Entry;

// Stores and finds typed values in an entry table under keys that MakeKey turns into 64-bit
// numbers. Reads go through Lookup, which treats a value of another type as absent; puts go
// through FindForPut, which refuses to change the type of an existing key. A put then builds an
// Entry and either replaces the found one or adds a new one, discarding an owned value if that
// fails. Objects come out with a reference added, while strings and buffers can also be read as
// plain pointers into the entry.
unsigned char bi_bundler_impl::istype(const char* name) {
  if (name == nullptr) return 0;
  return (strcmp(name, "bi_object") == 0 || strcmp(name, "bi_bundler_read") == 0 ||
          strcmp(name, "bi_bundler") == 0)
             ? 1
             : 0;
}

// Offers no further interface: it fails for every name and doesn't write the out pointer.
unsigned char bi_bundler_impl::querytype(const char*, bi_object**) {
  return 0;
}

// The `true` must be the same here and in deserialize, so that data is read in the form it was
// written.
unsigned char bi_bundler_impl::serialize(void** data, int* size) {
  return bi_detail::SerializeContainer(m_table, true, data, size);
}

unsigned char bi_bundler_impl::deserialize(const void* data, int size) {
  return bi_detail::DeserializeContainer(m_table, true, data, size);
}

Entry* bi_bundler_impl::Lookup(const char* key, uint32_t code) {
  uint64_t k;
  if (!bi_detail::MakeKey(key, &k)) return nullptr;
  // Relies on At returning null for the index Find gives when the key is missing.
  Entry* e = m_table.At(m_table.Find(k));
  return (e != nullptr && e->type == code) ? e : nullptr;
}

unsigned char bi_bundler_impl::GetValue(const char* key, uint32_t code, void* out, uint32_t width) {
  if (out == nullptr) return 0;
  Entry* e = Lookup(key, code);
  // The length must match exactly, so the copy neither overruns `out` nor leaves part of it unset.
  // On failure `out` keeps its value.
  if (e == nullptr || e->len != width) return 0;
  memcpy(out, e->field, width);  // numbers of up to 8 bytes lie in the field
  return 1;
}

// Success means that the caller owns a reference and must Release it. A stored null object also
// succeeds and gives null, so callers must test the pointer as well as the result. `out` is not
// tested here; the public getters do that.
unsigned char bi_bundler_impl::GetRef(const char* key, uint32_t code, bi_object** out) {
  Entry* e = Lookup(key, code);
  if (e == nullptr || e->len != 4) return 0;
  bi_object* o = e->Object();
  if (o != nullptr) o->AddRef();
  *out = o;
  return 1;
}

unsigned char bi_bundler_impl::get_obj(const char* key, bi_object** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  return GetRef(key, 1, out);
}

// On failure *out is left alone, while get_obj sets it to null first. The cast down is right only
// as long as nothing but bundlers is stored under code 13.
unsigned char bi_bundler_impl::get_bundler(const char* key, bi_bundler** out) {
  if (out == nullptr) return 0;
  bi_object* o = nullptr;
  if (!GetRef(key, 13, &o)) return 0;
  *out = static_cast<bi_bundler*>(o);
  return 1;
}

unsigned char bi_bundler_impl::get_array(const char* key, bi_array** out) {
  if (out == nullptr) return 0;
  bi_object* o = nullptr;
  if (!GetRef(key, 14, &o)) return 0;
  *out = static_cast<bi_array*>(o);
  return 1;
}

unsigned char bi_bundler_impl::get_bundler(const char* key, bi_bundler_read** out) {
  if (out == nullptr) return 0;
  // A bi_bundler** doesn't convert to a bi_bundler_read**, so the pointer passes through a local
  // and is converted there.
  bi_bundler* b = nullptr;
  if (!get_bundler(key, &b)) return 0;
  *out = b;
  return 1;
}

unsigned char bi_bundler_impl::get_array(const char* key, bi_array_read** out) {
  if (out == nullptr) return 0;
  bi_array* a = nullptr;
  if (!get_array(key, &a)) return 0;
  *out = a;
  return 1;
}

// Hands out the entry's own bytes without a copy, so the pointer must not be used once the value
// is replaced or removed or the bundle is gone. A caller that doesn't ask for `length` gets no
// other sign of where the text ends.
unsigned char bi_bundler_impl::get_str(const char* key, const char** text, int* length) {
  if (text == nullptr) return 0;
  Entry* e = Lookup(key, 11);
  if (e == nullptr) return 0;
  *text = reinterpret_cast<const char*>(e->Bytes());
  if (length != nullptr) *length = int(e->len);
  return 1;
}

unsigned char bi_bundler_impl::get_buf(const char* key, const void** data, int* length) {
  if (data == nullptr) return 0;
  Entry* e = Lookup(key, 12);
  if (e == nullptr) return 0;
  *data = e->Bytes();
  if (length != nullptr) *length = int(e->len);
  return 1;
}

unsigned char bi_bundler_impl::get_buf(const char* key, tag_bi_buf& out) {
  const void* data = nullptr;
  int length = 0;
  if (!get_buf(key, &data, &length)) return 0;
  // An empty stored buffer returns 1 but leaves `out` with its former contents.
  if (length > 0) out.assign(static_cast<const unsigned char*>(data), length);
  return 1;
}

// The type is set to 0 first, so it reads 0 whenever the key is bad or missing.
unsigned char bi_bundler_impl::get_type(const char* key, int* type) {
  if (type == nullptr) return 0;
  *type = 0;
  uint64_t k;
  if (!bi_detail::MakeKey(key, &k)) return 0;
  Entry* e = m_table.At(m_table.Find(k));
  if (e == nullptr) return 0;
  *type = int(e->type);
  return 1;
}

unsigned char bi_bundler_impl::get_at(int index, char key[9], int* type, int* length) {
  Entry* e = m_table.At(index);
  if (e == nullptr || key == nullptr) return 0;
  memcpy(key, e->key, 8);
  // A key may fill all eight bytes, so the ninth is needed to end it as a string.
  key[8] = 0;
  if (type != nullptr) *type = int(e->type);
  if (length != nullptr) *length = int(e->len);
  return 1;
}

// False means a bad key or a key held by another type: with code 7 stored, a put with code 9 fails
// until the old value is removed. True with *at negative means that the key is new.
inline bool bi_bundler_impl::FindForPut(const char* key, uint32_t code, uint64_t* k, int* at) {
  if (!bi_detail::MakeKey(key, k)) return false;
  *at = m_table.FindForPut(*k);
  return *at < 0 || m_table.At(*at)->type == code;
}

// Takes over e in either outcome: the table keeps it, or Discard gives up what it holds. Callers
// must not discard it again.
unsigned char bi_bundler_impl::Store(int at, const Entry& e, bool owns) {
  if (at >= 0) {
    m_table.Replace(at, e, owns);
    return 1;
  }
  if (!m_table.Insert(-1, e, owns)) {
    m_table.Discard(e);
    return 0;
  }
  return 1;
}

inline unsigned char bi_bundler_impl::PutValue(const char* key, uint32_t code, const void* data,
                                               uint32_t len) {
  uint64_t k;
  int at = -1;
  // Runs before the value is built, so a refused put has nothing to clean up.
  if (!FindForPut(key, code, &k, &at)) return 0;
  Entry e;
  bool owns;
  if (!m_table.MakeBlockValue(k, code, data, len, &e, &owns)) return 0;
  // Append takes no ownership flag, so only new entries that own nothing may go there; the rest go
  // through Store.
  if (at < 0 && !owns) {
    if (m_table.Append(k, e)) return 1;
    m_table.Discard(e);
    return 0;
  }
  return Store(at, e, owns);
}

unsigned char bi_bundler_impl::PutNumber(const char* key, uint32_t code, uint64_t v, uint32_t len) {
  uint64_t k;
  int at = -1;
  if (!FindForPut(key, code, &k, &at)) return 0;
  Entry e;
  bi_detail::EntryTable::MakeNumber(k, code, v, len, &e);
  if (at >= 0) {
    // A number lies inside the entry, so it owns nothing, and no path here needs Discard.
    m_table.Replace(at, e, false);
    return 1;
  }
  return m_table.Append(k, e) ? 1 : 0;
}

unsigned char bi_bundler_impl::PutRef(const char* key, uint32_t code, bi_object* obj) {
  uint64_t k;
  int at = -1;
  if (!FindForPut(key, code, &k, &at)) return 0;
  Entry e;
  bi_detail::EntryTable::MakeRef(k, code, obj, &e);
  // A null object is stored as an entry that owns nothing.
  return Store(at, e, obj != nullptr);
}

unsigned char bi_bundler_impl::put_obj(const char* key, bi_object* obj) {
  return PutRef(key, 1, obj);
}

unsigned char bi_bundler_impl::put_str(const char* key, const char* text, int length) {
  // A negative length is refused and doesn't stand for zero-terminated text. Length 0 is allowed.
  if (text == nullptr || length < 0) return 0;
  return PutValue(key, 11, text, uint32_t(length));
}

unsigned char bi_bundler_impl::put_buf(const char* key, const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return 0;
  return PutValue(key, 12, data, uint32_t(length));
}

unsigned char bi_bundler_impl::put_buf(const char* key, const tag_bi_buf& buf) {
  return put_buf(key, buf.m_pData, buf.m_nLen);
}

unsigned char bi_bundler_impl::put_bundler(const char* key, bi_bundler* b) {
  // A bundle holding a reference to itself would never reach count 0. Only this direct case is
  // tested; longer loops are the caller's to avoid.
  if (b == nullptr || b == this) return 0;
  return PutRef(key, 13, b);
}

unsigned char bi_bundler_impl::put_array(const char* key, bi_array* a) {
  if (a == nullptr) return 0;
  return PutRef(key, 14, a);
}

unsigned char bi_bundler_impl::put_new_array(const char* key, bi_array** out) {
  if (out == nullptr) return 0;
  bi_array* a = nullptr;
  if (!bi_create_array(&a)) return 0;
  // On success there is no Release: the reference from bi_create_array goes to the caller with
  // *out. On failure it is given back here and *out stays unwritten.
  if (!put_array(key, a)) {
    a->Release();
    return 0;
  }
  *out = a;
  return 1;
}

unsigned char bi_bundler_impl::put_new_bundler(const char* key, bi_bundler** out) {
  if (out == nullptr) return 0;
  bi_bundler* b = nullptr;
  if (!bi_create_bundler(&b)) return 0;
  if (!put_bundler(key, b)) {
    b->Release();
    return 0;
  }
  *out = b;
  return 1;
}

unsigned char bi_bundler_impl::Remove(const char* key, uint32_t code) {
  uint64_t k;
  if (!bi_detail::MakeKey(key, &k)) return 0;
  int at = m_table.Find(k);
  // The index is tested first because At's result is used without a null check. A value of another
  // type stays in place and gives 0.
  if (at < 0 || m_table.At(at)->type != code) return 0;
  m_table.RemoveAt(at);
  return 1;
}

bi_bundler_impl* bi_bundler_impl::Create(size_t room) {
  // The same room goes to operator new, which sizes the block, and to the constructor; the two
  // must agree.
  return new (room) bi_bundler_impl(room);
}

unsigned char bi_create_bundler(bi_bundler** out) {
  if (out == nullptr) return 0;
  // Object and room together fill exactly kDefaultBlock bytes. The constant must stay larger than
  // the object, or the unsigned subtraction wraps to a huge room.
  bi_bundler_impl* b = bi_bundler_impl::Create(bi_detail::kDefaultBlock - sizeof(bi_bundler_impl));
  if (b == nullptr) return 0;
  *out = b;
  return 1;
}

}  // namespace av
}  // namespace halvik
