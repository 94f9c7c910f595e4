// The JSON form of serialized BI containers (bundles and arrays), and the
// conversions between it and the bytes.
//
// A container is {"type":"bundler"|"array","value":[entries]}. An entry is
// {"key":K,"type":T,"value":V} in a bundle and {"type":T,"value":V} in an
// array, where T is the kind name of the entry's code ("obj", "byte2",
// "byte3", "byte4", "word5", "word6", "dword7", "dword8", "qword9",
// "qword10", "str", "buf", "bundler", "array") or the code as a number when
// it has no name. V is an unsigned number for the fixed-width kinds, a text
// for "str", and the entries of a nested container; "hex" in place of
// "value" holds the value's bytes as hexadecimal text (always for "buf",
// and for any value that has no natural form: a text that is not UTF-8, a
// number of the wrong width, a code without a name). An "obj" entry has no
// value.
//
// What the decoder accepts but the library would not write back the same way
// is kept too, so that packing a dump gives back its bytes: "keyhex" (the 8
// key bytes) in place of "key" when the key is not a UTF-8 text padded with
// zero bytes; "length" on an obj, bundler or array entry whose length field
// is not the one the library writes; "trailing" (hex) on the outermost
// container for bytes after it.
#ifndef QUENDAL_TOOLS_QUENDAL_BUNDLE_FORMAT_H
#define QUENDAL_TOOLS_QUENDAL_BUNDLE_FORMAT_H

#include <stddef.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quendal_tool {

using Json = nlohmann::ordered_json;

// Deeper nesting is refused by the tool itself (its readers recurse).
const int kMaxDepth = 200;

// Kind name of an entry code, or null when the code has none.
const char* KindName(unsigned code);
// Byte width of the fixed-width kinds (1, 2, 4, 8); 0 for the others.
unsigned KindWidth(unsigned code);
// The code of a kind name; 0 when there is no such kind.
unsigned KindCode(const std::string& name);

// Bytes that the format refuses, and the offset where that was seen.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(size_t offset, const std::string& what)
      : std::runtime_error(what), m_offset(offset) {}
  size_t offset() const { return m_offset; }

 private:
  size_t m_offset;
};

struct Dump {
  Json doc;
  bool bundle = true;     // the outermost container is a bundle
  int depth = 0;          // deepest nesting (0: no nested containers)
  size_t deepest_at = 0;  // offset of the deepest container
};

// The JSON form of the container serialized in (data, n), a bundle or an
// array told apart by its magic. Throws DecodeError.
Dump DumpContainer(const unsigned char* data, size_t n);

// dump's text: the JSON with one entry per line, ending in a newline.
std::string FormatDump(const Json& doc);

// The bytes of a container in the JSON form. Throws Failure naming the place
// in the document (as a JSON pointer) and what is wrong there.
std::string PackContainer(const Json& doc);

// Whether the library's own decoder reads (data, n) as a bundle (or array).
bool LibraryReads(const unsigned char* data, size_t n, bool bundle);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_BUNDLE_FORMAT_H
