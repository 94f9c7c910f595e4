// bi_array: a reference-counted array of typed values found by position,
// with its own serialized form; bi_array_read is its read-only face.
// bi_create_array hands out the implementation.
//
// Values and codes are those of bi_bundler (see bi_bundler.h). Inserting at
// index -1 or beyond the end appends; another negative index fails; later
// entries move up. A value of length 0 (an empty text or block) cannot be
// inserted. The array holds one reference on every object, bundle and array
// stored in it.
//
// Serialized form (little-endian): magic 0x48410001, count, then per entry
// the code, the length and the value, as for bundle entries without a key.
//
// All operations return 1 on success and 0 on failure and leave the array as
// it was on failure (except deserialize, which then leaves it empty).
// Threads: one thread uses an array at a time; only the count is atomic.
#ifndef QUENDAL_BI_ARRAY_H
#define QUENDAL_BI_ARRAY_H

#include "quendal/bi_buf.h"
#include "quendal/bi_bundler.h"
#include "quendal/bi_object.h"
#include "quendal/export.h"

namespace halvik {
namespace av {

class QD_EXPORT bi_array_read : public bi_object {
 public:
  // Number of entries.
  virtual int count() = 0;
  virtual unsigned char get_type(int index, int* type) = 0;
  virtual unsigned char get_obj(int index, bi_object** out) = 0;
  virtual unsigned char get_byte2(int index, unsigned char* v) = 0;
  virtual unsigned char get_byte3(int index, unsigned char* v) = 0;
  virtual unsigned char get_byte4(int index, unsigned char* v) = 0;
  virtual unsigned char get_word5(int index, unsigned short* v) = 0;
  virtual unsigned char get_word6(int index, unsigned short* v) = 0;
  virtual unsigned char get_dword7(int index, unsigned int* v) = 0;
  virtual unsigned char get_dword8(int index, unsigned int* v) = 0;
  virtual unsigned char get_qword9(int index, unsigned long long* v) = 0;
  virtual unsigned char get_qword10(int index, unsigned long long* v) = 0;
  virtual unsigned char get_str(int index, const char** text, int* length) = 0;
  virtual unsigned char get_buf(int index, const void** data, int* length) = 0;
  virtual unsigned char get_buf(int index, tag_bi_buf& out) = 0;
  // As bi_bundler_read::serialize.
  virtual unsigned char serialize(void** data, int* size) = 0;
  virtual unsigned char get_bundler(int index, bi_bundler_read** out) = 0;
  virtual unsigned char get_array(int index, bi_array_read** out) = 0;

 protected:
  ~bi_array_read() override {}
};

class QD_EXPORT bi_array : public bi_array_read {
 public:
  using bi_array_read::get_array;
  using bi_array_read::get_bundler;

  // As bi_bundler::deserialize, for the array form.
  virtual unsigned char deserialize(const void* data, int size) = 0;
  virtual unsigned char get_bundler(int index, bi_bundler** out) = 0;
  virtual unsigned char get_array(int index, bi_array** out) = 0;
  virtual unsigned char insert_obj(int index, bi_object* obj) = 0;
  virtual unsigned char insert_byte2(int index, unsigned char v) = 0;
  virtual unsigned char insert_byte3(int index, unsigned char v) = 0;
  virtual unsigned char insert_byte4(int index, unsigned char v) = 0;
  virtual unsigned char insert_word5(int index, unsigned short v) = 0;
  virtual unsigned char insert_word6(int index, unsigned short v) = 0;
  virtual unsigned char insert_dword7(int index, unsigned int v) = 0;
  virtual unsigned char insert_dword8(int index, unsigned int v) = 0;
  virtual unsigned char insert_qword9(int index, unsigned long long v) = 0;
  virtual unsigned char insert_qword10(int index, unsigned long long v) = 0;
  // Null text or data, or a length below 1, fails.
  virtual unsigned char insert_str(int index, const char* text, int length) = 0;
  virtual unsigned char insert_buf(int index, const void* data, int length) = 0;
  virtual unsigned char insert_bundler(int index, bi_bundler* b) = 0;
  virtual unsigned char insert_array(int index, bi_array* a) = 0;
  // Creates a container, inserts it and hands it to the caller in *out (the
  // caller's own reference, to be released).
  virtual unsigned char insert_new_bundler(int index, bi_bundler** out) = 0;
  virtual unsigned char insert_new_array(int index, bi_array** out) = 0;
  // Remove the entry at index when it has that code.
  virtual unsigned char remove_obj(int index) = 0;
  virtual unsigned char remove_byte2(int index) = 0;
  virtual unsigned char remove_byte3(int index) = 0;
  virtual unsigned char remove_byte4(int index) = 0;
  virtual unsigned char remove_word5(int index) = 0;
  virtual unsigned char remove_word6(int index) = 0;
  virtual unsigned char remove_dword7(int index) = 0;
  virtual unsigned char remove_dword8(int index) = 0;
  virtual unsigned char remove_qword9(int index) = 0;
  virtual unsigned char remove_qword10(int index) = 0;
  virtual unsigned char remove_str(int index) = 0;
  virtual unsigned char remove_buf(int index) = 0;
  virtual unsigned char remove_bundler(int index) = 0;
  virtual unsigned char remove_array(int index) = 0;

  // insert_buf with the block's bytes.
  unsigned char insert_buf(int index, const tag_bi_buf& buf) {
    return insert_buf(index, buf.m_pData, buf.m_nLen);
  }

 protected:
  ~bi_array() override {}
};

// *out = a new empty array holding one reference for the caller. 0 for a
// null out or a lack of memory. Any thread.
QD_EXPORT unsigned char bi_create_array(bi_array** out);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_ARRAY_H
