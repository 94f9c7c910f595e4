// bi_array_impl: the library's array, an entry table by position.
#ifndef QUENDAL_BI_BI_ARRAY_IMPL_H
#define QUENDAL_BI_BI_ARRAY_IMPL_H

#include "bi/bi_entry.h"
#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"

namespace halvik {
namespace av {

// Keeps typed values by position in one EntryTable and answers each typed call through a few
// shared private helpers. The fixed-width number calls only add a type code (2 to 10) and a byte
// width, then go to GetValue or InsertNumber; the remove calls go to Remove with the code alone. A
// type's get, insert and remove must therefore name the same code, or a stored value can't be
// reached again. Create places the object and the table's first memory in one malloc block, so
// construction, the room pointer and the two delete operators depend on each other.
class bi_array_impl : public bi_array {
 public:
  using bi_array::insert_buf;

  // A new empty array holding one reference for the caller, with `room`
  // bytes for its first entries and values in the same heap block; null
  // when memory runs out.
  static bi_array_impl* Create(size_t room);
  // Frees the block of Create (the last Release deletes the array).
  static void operator delete(void* p) { free(p); }

  unsigned char istype(const char* name) override;
  unsigned char querytype(const char* name, bi_object** out) override;

  int count() override { return m_table.Count(); }
  unsigned char get_type(int index, int* type) override;
  unsigned char get_obj(int index, bi_object** out) override;
  // Codes 2, 3 and 4 share the width of one byte and differ only in the code, so the width alone
  // can't tell them apart. The width must match the type v points to, because it tells GetValue
  // how many bytes to deliver.
  unsigned char get_byte2(int index, unsigned char* v) override { return GetValue(index, 2, v, 1); }
  unsigned char get_byte3(int index, unsigned char* v) override { return GetValue(index, 3, v, 1); }
  unsigned char get_byte4(int index, unsigned char* v) override { return GetValue(index, 4, v, 1); }
  unsigned char get_word5(int index, unsigned short* v) override {
    return GetValue(index, 5, v, 2);
  }
  unsigned char get_word6(int index, unsigned short* v) override {
    return GetValue(index, 6, v, 2);
  }
  unsigned char get_dword7(int index, unsigned int* v) override { return GetValue(index, 7, v, 4); }
  unsigned char get_dword8(int index, unsigned int* v) override { return GetValue(index, 8, v, 4); }
  unsigned char get_qword9(int index, unsigned long long* v) override {
    return GetValue(index, 9, v, 8);
  }
  unsigned char get_qword10(int index, unsigned long long* v) override {
    return GetValue(index, 10, v, 8);
  }
  unsigned char get_str(int index, const char** text, int* length) override;
  unsigned char get_buf(int index, const void** data, int* length) override;
  unsigned char get_buf(int index, tag_bi_buf& out) override;
  unsigned char serialize(void** data, int* size) override;
  // The type of `out` picks the overload: bi_bundler_read** comes here, bi_bundler** goes to the
  // one below. get_array is split the same way.
  unsigned char get_bundler(int index, bi_bundler_read** out) override;
  unsigned char get_array(int index, bi_array_read** out) override;

  unsigned char deserialize(const void* data, int size) override;
  unsigned char get_bundler(int index, bi_bundler** out) override;
  unsigned char get_array(int index, bi_array** out) override;
  unsigned char insert_obj(int index, bi_object* obj) override { return InsertRef(index, 1, obj); }
  // The unsigned value widens to 64 bits without sign extension, so 0xFF arrives as 255 with len
  // 1.
  unsigned char insert_byte2(int index, unsigned char v) override {
    return InsertNumber(index, 2, v, 1);
  }
  unsigned char insert_byte3(int index, unsigned char v) override {
    return InsertNumber(index, 3, v, 1);
  }
  unsigned char insert_byte4(int index, unsigned char v) override {
    return InsertNumber(index, 4, v, 1);
  }
  unsigned char insert_word5(int index, unsigned short v) override {
    return InsertNumber(index, 5, v, 2);
  }
  unsigned char insert_word6(int index, unsigned short v) override {
    return InsertNumber(index, 6, v, 2);
  }
  unsigned char insert_dword7(int index, unsigned int v) override {
    return InsertNumber(index, 7, v, 4);
  }
  unsigned char insert_dword8(int index, unsigned int v) override {
    return InsertNumber(index, 8, v, 4);
  }
  unsigned char insert_qword9(int index, unsigned long long v) override {
    return InsertNumber(index, 9, v, 8);
  }
  unsigned char insert_qword10(int index, unsigned long long v) override {
    return InsertNumber(index, 10, v, 8);
  }
  unsigned char insert_str(int index, const char* text, int length) override;
  unsigned char insert_buf(int index, const void* data, int length) override;
  unsigned char insert_bundler(int index, bi_bundler* b) override;
  unsigned char insert_array(int index, bi_array* a) override;
  unsigned char insert_new_bundler(int index, bi_bundler** out) override;
  unsigned char insert_new_array(int index, bi_array** out) override;
  // Code 1 is the one insert_obj stores under; each remove below likewise repeats the code of its
  // insert.
  unsigned char remove_obj(int index) override { return Remove(index, 1); }
  unsigned char remove_byte2(int index) override { return Remove(index, 2); }
  unsigned char remove_byte3(int index) override { return Remove(index, 3); }
  unsigned char remove_byte4(int index) override { return Remove(index, 4); }
  unsigned char remove_word5(int index) override { return Remove(index, 5); }
  unsigned char remove_word6(int index) override { return Remove(index, 6); }
  unsigned char remove_dword7(int index) override { return Remove(index, 7); }
  unsigned char remove_dword8(int index) override { return Remove(index, 8); }
  unsigned char remove_qword9(int index) override { return Remove(index, 9); }
  unsigned char remove_qword10(int index) override { return Remove(index, 10); }
  unsigned char remove_str(int index) override { return Remove(index, 11); }
  unsigned char remove_buf(int index) override { return Remove(index, 12); }
  unsigned char remove_bundler(int index) override { return Remove(index, 13); }
  unsigned char remove_array(int index) override { return Remove(index, 14); }

  // The reference points into this object, so it is good only while the caller keeps the array
  // alive. Changes made through it act on the array's own entries.
  bi_detail::EntryTable& table() { return m_table; }

 protected:
  // Overrides a virtual destructor, so a delete through a base pointer also ends in this class's
  // operator delete, which matches the malloc of Create. Being protected, it stops outside code
  // from deleting the array directly or placing one on the stack.
  ~bi_array_impl() override {}

 private:
  // `this + 1` is the first byte behind the object, so `room` must be the same number that
  // operator new received; a larger one would let the table write past the block.
  explicit bi_array_impl(size_t room) {
    m_table.SetRoom(reinterpret_cast<unsigned char*>(this + 1), room);
  }
  // The object and its room in one block: room bytes behind the object.
  static void* operator new(size_t size, size_t room) noexcept { return malloc(size + room); }
  // Pairs with the two-argument operator new above: the language calls it to free the block if the
  // constructor throws.
  static void operator delete(void* p, size_t) { free(p); }

  bi_detail::Entry* Lookup(int index, uint32_t code);
  unsigned char GetValue(int index, uint32_t code, void* out, uint32_t width);
  unsigned char GetRef(int index, uint32_t code, bi_object** out);
  // Inserts e at index (-1 or beyond the end appends; other negatives fail);
  // frees what e holds on failure. `owns` as e.Owns().
  unsigned char Insert(int index, const bi_detail::Entry& e, bool owns);
  unsigned char InsertValue(int index, uint32_t code, const void* data, uint32_t len);
  // InsertValue of a number of len bytes (codes 2 to 10), which the entry
  // holds in its field.
  unsigned char InsertNumber(int index, uint32_t code, uint64_t v, uint32_t len);
  unsigned char InsertRef(int index, uint32_t code, bi_object* obj);
  unsigned char Remove(int index, uint32_t code);

  // Works in the memory behind this object, so the two must end together: the member's destructor
  // runs first, and only then does operator delete free the block.
  bi_detail::EntryTable m_table;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BI_ARRAY_IMPL_H
