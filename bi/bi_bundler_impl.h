// bi_bundler_impl: the library's bundle, an entry table searched by key.
#ifndef QUENDAL_BI_BI_BUNDLER_IMPL_H
#define QUENDAL_BI_BI_BUNDLER_IMPL_H

#include "bi/bi_entry.h"
#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"

namespace halvik {
namespace av {

class bi_bundler_impl : public bi_bundler {
 public:
  // A new empty bundle holding one reference for the caller, with `room`
  // bytes for its first entries and values in the same heap block; null
  // when memory runs out.
  static bi_bundler_impl* Create(size_t room);
  // Frees the block of Create (the last Release deletes the bundle).
  static void operator delete(void* p) { free(p); }

  unsigned char istype(const char* name) override;
  unsigned char querytype(const char* name, bi_object** out) override;

  unsigned char serialize(void** data, int* size) override;
  unsigned char get_obj(const char* key, bi_object** out) override;
  unsigned char get_byte2(const char* key, unsigned char* v) override {
    return GetValue(key, 2, v, 1);
  }
  unsigned char get_byte3(const char* key, unsigned char* v) override {
    return GetValue(key, 3, v, 1);
  }
  unsigned char get_byte4(const char* key, unsigned char* v) override {
    return GetValue(key, 4, v, 1);
  }
  unsigned char get_word5(const char* key, unsigned short* v) override {
    return GetValue(key, 5, v, 2);
  }
  unsigned char get_word6(const char* key, unsigned short* v) override {
    return GetValue(key, 6, v, 2);
  }
  unsigned char get_dword7(const char* key, unsigned int* v) override {
    return GetValue(key, 7, v, 4);
  }
  unsigned char get_dword8(const char* key, unsigned int* v) override {
    return GetValue(key, 8, v, 4);
  }
  unsigned char get_qword9(const char* key, unsigned long long* v) override {
    return GetValue(key, 9, v, 8);
  }
  unsigned char get_qword10(const char* key, unsigned long long* v) override {
    return GetValue(key, 10, v, 8);
  }
  unsigned char get_str(const char* key, const char** text, int* length) override;
  unsigned char get_buf(const char* key, const void** data, int* length) override;
  unsigned char get_type(const char* key, int* type) override;
  unsigned char get_buf(const char* key, tag_bi_buf& out) override;
  unsigned char get_at(int index, char key[9], int* type, int* length) override;
  unsigned char get_bundler(const char* key, bi_bundler_read** out) override;
  unsigned char get_array(const char* key, bi_array_read** out) override;

  unsigned char deserialize(const void* data, int size) override;
  unsigned char get_bundler(const char* key, bi_bundler** out) override;
  unsigned char get_array(const char* key, bi_array** out) override;
  unsigned char put_obj(const char* key, bi_object* obj) override;
  unsigned char put_byte2(const char* key, unsigned char v) override {
    return PutNumber(key, 2, v, 1);
  }
  unsigned char put_byte3(const char* key, unsigned char v) override {
    return PutNumber(key, 3, v, 1);
  }
  unsigned char put_byte4(const char* key, unsigned char v) override {
    return PutNumber(key, 4, v, 1);
  }
  unsigned char put_word5(const char* key, unsigned short v) override {
    return PutNumber(key, 5, v, 2);
  }
  unsigned char put_word6(const char* key, unsigned short v) override {
    return PutNumber(key, 6, v, 2);
  }
  unsigned char put_dword7(const char* key, unsigned int v) override {
    return PutNumber(key, 7, v, 4);
  }
  unsigned char put_dword8(const char* key, unsigned int v) override {
    return PutNumber(key, 8, v, 4);
  }
  unsigned char put_qword9(const char* key, unsigned long long v) override {
    return PutNumber(key, 9, v, 8);
  }
  unsigned char put_qword10(const char* key, unsigned long long v) override {
    return PutNumber(key, 10, v, 8);
  }
  unsigned char put_str(const char* key, const char* text, int length) override;
  unsigned char put_buf(const char* key, const void* data, int length) override;
  unsigned char put_buf(const char* key, const tag_bi_buf& buf) override;
  unsigned char put_bundler(const char* key, bi_bundler* b) override;
  unsigned char put_array(const char* key, bi_array* a) override;
  unsigned char put_new_array(const char* key, bi_array** out) override;
  unsigned char put_new_bundler(const char* key, bi_bundler** out) override;
  unsigned char remove_obj(const char* key) override { return Remove(key, 1); }
  unsigned char remove_byte2(const char* key) override { return Remove(key, 2); }
  unsigned char remove_byte3(const char* key) override { return Remove(key, 3); }
  unsigned char remove_byte4(const char* key) override { return Remove(key, 4); }
  unsigned char remove_word5(const char* key) override { return Remove(key, 5); }
  unsigned char remove_word6(const char* key) override { return Remove(key, 6); }
  unsigned char remove_dword7(const char* key) override { return Remove(key, 7); }
  unsigned char remove_dword8(const char* key) override { return Remove(key, 8); }
  unsigned char remove_qword9(const char* key) override { return Remove(key, 9); }
  unsigned char remove_qword10(const char* key) override { return Remove(key, 10); }
  unsigned char remove_str(const char* key) override { return Remove(key, 11); }
  unsigned char remove_buf(const char* key) override { return Remove(key, 12); }
  unsigned char remove_bundler(const char* key) override { return Remove(key, 13); }
  unsigned char remove_array(const char* key) override { return Remove(key, 14); }

  bi_detail::EntryTable& table() { return m_table; }

 protected:
  ~bi_bundler_impl() override {}

 private:
  explicit bi_bundler_impl(size_t room) {
    m_table.SetRoom(reinterpret_cast<unsigned char*>(this + 1), room);
  }
  // The object and its room in one block: room bytes behind the object.
  static void* operator new(size_t size, size_t room) noexcept { return malloc(size + room); }
  static void operator delete(void* p, size_t) { free(p); }

  // The entry of key with exactly that code, or null.
  bi_detail::Entry* Lookup(const char* key, uint32_t code);
  unsigned char GetValue(const char* key, uint32_t code, void* out, uint32_t width);
  unsigned char GetRef(const char* key, uint32_t code, bi_object** out);
  // Pads key into *k and finds its entry for a put of `code`: *at is the
  // index, or -1 for a new key. False for a bad key or one holding another
  // code, before anything is allocated.
  bool FindForPut(const char* key, uint32_t code, uint64_t* k, int* at);
  // Puts e in place of the entry at `at`, or appends it for -1; frees what e
  // holds and fails when the table cannot grow. `owns` as e.Owns().
  unsigned char Store(int at, const bi_detail::Entry& e, bool owns);
  unsigned char PutValue(const char* key, uint32_t code, const void* data, uint32_t len);
  // PutValue of a number of len bytes (codes 2 to 10), which the entry holds
  // in its field.
  unsigned char PutNumber(const char* key, uint32_t code, uint64_t v, uint32_t len);
  unsigned char PutRef(const char* key, uint32_t code, bi_object* obj);
  unsigned char Remove(const char* key, uint32_t code);

  bi_detail::EntryTable m_table;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_BUNDLER_IMPL_H
