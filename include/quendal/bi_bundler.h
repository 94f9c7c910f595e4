// bi_bundler: a reference-counted bundle of typed values found by a short
// text key, with its own serialized form; bi_bundler_read is its read-only
// face. bi_create_bundler hands out the implementation.
//
// Keys are NUL-terminated texts of at most 8 bytes, compared as 8
// zero-padded bytes (case-sensitive; "" is a key). A longer or null key fails
// every operation. Entries keep their insertion order; a replaced entry keeps
// its place. Values are numbers of 1, 2, 4 or 8 bytes (codes 2 to 10: the
// codes of one width differ only in their tag, and a value is read back only
// through the accessor of its own code), texts (11), byte blocks (12),
// bundles (13), arrays (14) and any bi_object (1). The bundle holds one
// reference on every object, bundle and array stored in it.
//
// Serialized form (little-endian): magic 0x48420001, count, then per entry
// the 8 key bytes, the code, the length and the value; a nested bundle or
// array entry carries the byte length of the nested serialization that
// follows; an object entry carries length 4 and no data.
//
// All operations return 1 on success and 0 on failure and leave the bundle
// as it was on failure (except deserialize, which then leaves it empty).
// Threads: one thread uses a bundle at a time; only the count is atomic.
#ifndef QUENDAL_BI_BUNDLER_H
#define QUENDAL_BI_BUNDLER_H

#include "quendal/bi_buf.h"
#include "quendal/bi_object.h"
#include "quendal/export.h"

namespace halvik {
namespace av {

class bi_array;
class bi_array_read;

// Magic numbers of the serialized containers.
enum { BI_BUNDLER_MAGIC = 0x48420001, BI_ARRAY_MAGIC = 0x48410001 };

// Type codes of container entries.
enum bi_value_code {
  BI_CODE_OBJ = 1,
  BI_CODE_BYTE2 = 2,
  BI_CODE_BYTE3 = 3,
  BI_CODE_BYTE4 = 4,
  BI_CODE_WORD5 = 5,
  BI_CODE_WORD6 = 6,
  BI_CODE_DWORD7 = 7,
  BI_CODE_DWORD8 = 8,
  BI_CODE_QWORD9 = 9,
  BI_CODE_QWORD10 = 10,
  BI_CODE_STR = 11,
  BI_CODE_BUF = 12,
  BI_CODE_BUNDLER = 13,
  BI_CODE_ARRAY = 14
};

class QD_EXPORT bi_bundler_read : public bi_object {
 public:
  // Writes the bundle, nested containers included, into a new malloc'ed
  // block (freed by the caller with free) and returns it and its size. 0 for
  // null out pointers, a lack of memory, or nesting deeper than the readers
  // accept (which includes a bundle that contains itself).
  virtual unsigned char serialize(void** data, int* size) = 0;
  // *out = null, then the object of a code-1 entry with a reference taken for
  // the caller (null for an entry read from a serialized block).
  virtual unsigned char get_obj(const char* key, bi_object** out) = 0;
  // Copy the stored value of an entry of exactly that code and width.
  virtual unsigned char get_byte2(const char* key, unsigned char* v) = 0;
  virtual unsigned char get_byte3(const char* key, unsigned char* v) = 0;
  virtual unsigned char get_byte4(const char* key, unsigned char* v) = 0;
  virtual unsigned char get_word5(const char* key, unsigned short* v) = 0;
  virtual unsigned char get_word6(const char* key, unsigned short* v) = 0;
  virtual unsigned char get_dword7(const char* key, unsigned int* v) = 0;
  virtual unsigned char get_dword8(const char* key, unsigned int* v) = 0;
  virtual unsigned char get_qword9(const char* key, unsigned long long* v) = 0;
  virtual unsigned char get_qword10(const char* key, unsigned long long* v) = 0;
  // The stored text (NUL-terminated, owned by the bundle, valid until the
  // entry changes or the bundle dies) and its length (length may be null).
  virtual unsigned char get_str(const char* key, const char** text, int* length) = 0;
  // The stored bytes (owned by the bundle) and their count.
  virtual unsigned char get_buf(const char* key, const void** data, int* length) = 0;
  // *type = 0, then the entry's code.
  virtual unsigned char get_type(const char* key, int* type) = 0;
  // A copy of the stored bytes in out; an empty entry succeeds and leaves out
  // untouched.
  virtual unsigned char get_buf(const char* key, tag_bi_buf& out) = 0;
  // The entry at index: its 8 key bytes and a NUL, its code and its length
  // (type and length may be null). 0 for a bad index or a null key area.
  virtual unsigned char get_at(int index, char key[9], int* type, int* length) = 0;
  // A code-13 / code-14 entry's container, with a reference for the caller.
  virtual unsigned char get_bundler(const char* key, bi_bundler_read** out) = 0;
  virtual unsigned char get_array(const char* key, bi_array_read** out) = 0;

 protected:
  ~bi_bundler_read() override {}
};

class QD_EXPORT bi_bundler : public bi_bundler_read {
 public:
  using bi_bundler_read::get_array;
  using bi_bundler_read::get_bundler;

  // Replaces the content with the bundle serialized in (data, size), which
  // stays the caller's. The block is checked as untrusted input: counts and
  // lengths must fit the bytes there and nesting is limited. On failure the
  // bundle is left empty.
  virtual unsigned char deserialize(const void* data, int size) = 0;
  // As the read-only forms; 0 (and *out untouched) for a null out.
  virtual unsigned char get_bundler(const char* key, bi_bundler** out) = 0;
  virtual unsigned char get_array(const char* key, bi_array** out) = 0;
  // Stores an entry: an existing entry of the key is replaced in its place
  // when it has the same code, and the put fails when it has another.
  // Objects, bundles and arrays get a reference taken; obj may be null, a
  // bundle or array may not (nor may a bundle be put into itself).
  virtual unsigned char put_obj(const char* key, bi_object* obj) = 0;
  virtual unsigned char put_byte2(const char* key, unsigned char v) = 0;
  virtual unsigned char put_byte3(const char* key, unsigned char v) = 0;
  virtual unsigned char put_byte4(const char* key, unsigned char v) = 0;
  virtual unsigned char put_word5(const char* key, unsigned short v) = 0;
  virtual unsigned char put_word6(const char* key, unsigned short v) = 0;
  virtual unsigned char put_dword7(const char* key, unsigned int v) = 0;
  virtual unsigned char put_dword8(const char* key, unsigned int v) = 0;
  virtual unsigned char put_qword9(const char* key, unsigned long long v) = 0;
  virtual unsigned char put_qword10(const char* key, unsigned long long v) = 0;
  // length bytes of text (0 stores an empty text); null text or a negative
  // length fails.
  virtual unsigned char put_str(const char* key, const char* text, int length) = 0;
  // null data with a length above 0, or a negative length, fails.
  virtual unsigned char put_buf(const char* key, const void* data, int length) = 0;
  virtual unsigned char put_buf(const char* key, const tag_bi_buf& buf) = 0;
  virtual unsigned char put_bundler(const char* key, bi_bundler* b) = 0;
  virtual unsigned char put_array(const char* key, bi_array* a) = 0;
  // Creates a container, stores it and hands it to the caller in *out (the
  // caller's own reference, to be released).
  virtual unsigned char put_new_array(const char* key, bi_array** out) = 0;
  virtual unsigned char put_new_bundler(const char* key, bi_bundler** out) = 0;
  // Remove the key's entry when it has that code.
  virtual unsigned char remove_obj(const char* key) = 0;
  virtual unsigned char remove_byte2(const char* key) = 0;
  virtual unsigned char remove_byte3(const char* key) = 0;
  virtual unsigned char remove_byte4(const char* key) = 0;
  virtual unsigned char remove_word5(const char* key) = 0;
  virtual unsigned char remove_word6(const char* key) = 0;
  virtual unsigned char remove_dword7(const char* key) = 0;
  virtual unsigned char remove_dword8(const char* key) = 0;
  virtual unsigned char remove_qword9(const char* key) = 0;
  virtual unsigned char remove_qword10(const char* key) = 0;
  virtual unsigned char remove_str(const char* key) = 0;
  virtual unsigned char remove_buf(const char* key) = 0;
  virtual unsigned char remove_bundler(const char* key) = 0;
  virtual unsigned char remove_array(const char* key) = 0;

 protected:
  ~bi_bundler() override {}
};

// *out = a new empty bundle holding one reference for the caller. 0 for a
// null out or a lack of memory. Any thread.
QD_EXPORT unsigned char bi_create_bundler(bi_bundler** out);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_BUNDLER_H
