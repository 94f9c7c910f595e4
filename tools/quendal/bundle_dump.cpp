// Serialized container to its JSON form.
//
// The bytes are walked with the library's reading stream, by the rules its
// decoder applies: every count and length is checked against the bytes that
// are left before it is used, and the first fault is reported with its
// offset. Whatever the decoder accepts has a JSON form (see bundle_format.h).
#include <string.h>

#include "bundle_format.h"
#include "charset.h"
#include "failure.h"
#include "hex.h"
#include "quendal/bi_bundler.h"
#include "quendal/bi_serialize.h"

namespace quendal_tool {

using halvik::av::bi_serialize_impl;

namespace {

// Decodes a serialized container into JSON and lays that JSON out as text. DumpContainer checks
// the size and picks bundle or array by the magic, then a Dumper walks the bytes once, front to
// back, with Container and Entry calling each other for nested containers. They share one reading
// stream, so its position is the only record of how far the walk has come, and reads must follow
// the order of the fields. FormatDump then prints the finished tree through the recursive
// PutEntry.
uint64_t LoadLE(const unsigned char* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

class Dumper {
 public:
  // The cast to unsigned loses nothing because DumpContainer has already refused sizes above
  // 0x7FFFFFFF.
  Dumper(const unsigned char* data, size_t n) : m_data(data), m_in(data, unsigned(n)) {}

  Dump Run(bool bundle) {
    Dump d;
    d.doc = Container(bundle, 0, "the outermost container");
    // Bytes after the outermost container are no error; they are kept so that packing can append
    // them again.
    if (m_in.remaining() > 0) {
      d.doc["trailing"] = ToHex(m_data + Pos(), m_in.remaining());
    }
    d.bundle = bundle;
    d.depth = m_deepest;
    d.deepest_at = m_deepestAt;
    return d;
  }

 private:
  size_t Pos() const { return size_t(m_in.position()); }
  unsigned Left() const { return m_in.remaining(); }

  [[noreturn]] void Error(size_t at, const std::string& what) { throw DecodeError(at, what); }

  // Reads the magic, the count and then the entries, leaving the stream just past the last one.
  // The outermost container has depth 0, so depth 200 is still accepted and 201 is refused before
  // any of its bytes are read.
  Json Container(bool bundle, int depth, const std::string& what) {
    const size_t at = Pos();
    const char* kind = bundle ? "bundle" : "array";
    if (depth > kMaxDepth) Error(at, Format("containers nested deeper than %d levels", kMaxDepth));
    // The strict comparison keeps the first container found at the greatest depth. The outermost
    // one never enters here, and the initial values 0 and 0 already describe it.
    if (depth > m_deepest) {
      m_deepest = depth;
      m_deepestAt = at;
    }
    unsigned magic = 0;
    if (!m_in.read_uint32(magic)) {
      Error(at, Format("%s holds a %s, whose 4-byte magic does not fit in the %u bytes left",
                       what.c_str(), kind, Left()));
    }
    const unsigned expected = bundle ? halvik::av::BI_BUNDLER_MAGIC : halvik::av::BI_ARRAY_MAGIC;
    if (magic != expected) {
      Error(at, Format("%s holds a %s (magic 0x%08X), but the magic there is 0x%08X", what.c_str(),
                       kind, expected, magic));
    }
    const size_t countAt = Pos();
    unsigned count = 0;
    if (!m_in.read_uint32(count)) {
      Error(countAt,
            Format("the %s at offset %zu has no room for its 4-byte entry count", kind, at));
    }
    if (count > 0x7FFFFFFFu) {
      Error(countAt,
            Format("the %s at offset %zu has a negative entry count (%d)", kind, at, int(count)));
    }
    const unsigned headBytes = bundle ? 16 : 8;
    // Each entry takes at least its header, so this bounds the loop and the memory before any
    // entry is read. Dividing avoids the overflow that count * headBytes could have: with 40 bytes
    // left a bundle holds at most 40 / 16 = 2 entries, and a count of 3 is refused.
    if (count > Left() / headBytes) {
      Error(countAt,
            Format("the %s at offset %zu counts %u entries, which need at least %llu bytes; "
                   "%u are left",
                   kind, at, count, 1ull * count * headBytes, Left()));
    }
    Json entries = Json::array();
    for (unsigned i = 0; i < count; ++i) {
      entries.push_back(
          Entry(bundle, Format("entry %u of the %s at offset %zu", i, kind, at), depth));
    }
    Json c;
    c["type"] = bundle ? "bundler" : "array";
    c["value"] = std::move(entries);
    return c;
  }

  // A bundle header is 8 key bytes, a 4-byte code and a 4-byte length; an array header is the same
  // without the key.
  Json Entry(bool bundle, const std::string& name, int depth) {
    const size_t at = Pos();
    const unsigned headBytes = bundle ? 16 : 8;
    const unsigned char* head = nullptr;
    if (!m_in.read_ptr(&head, headBytes)) {
      Error(at, Format("%s needs a %u-byte header, %u bytes are left", name.c_str(), headBytes,
                       Left()));
    }
    Json e;
    if (bundle) Key(e, head);
    const unsigned char* tl = bundle ? head + 8 : head;
    const unsigned code = unsigned(LoadLE(tl, 4));
    const unsigned len = unsigned(LoadLE(tl + 4, 4));
    // The length is the header's last field, so faults in it point to at + 12 in a bundle and at +
    // 4 in an array.
    const size_t lenAt = at + headBytes - 4;
    if (const char* kind = KindName(code)) {
      e["type"] = kind;
    } else {
      e["type"] = code;
    }
    if (code == halvik::av::BI_CODE_BUNDLER || code == halvik::av::BI_CODE_ARRAY) {
      if (len > Left()) {
        Error(lenAt, Format("%s says its nested container takes %u bytes, %u are left",
                            name.c_str(), len, Left()));
      }
      const size_t start = Pos();
      // The child is read by its own count, and len does not decide where it ends. Only its
      // entries are taken over, since this entry already has its "type"; the child's magic must
      // still agree with the code.
      Json child = Container(code == halvik::av::BI_CODE_BUNDLER, depth + 1, name);
      e["value"] = std::move(child["value"]);
      // An empty nested array takes 8 bytes, magic and count. With a length field of 8 nothing is
      // added; with 6 the entry gets "length":6 and the next entry is still read after the 8
      // bytes.
      if (Pos() - start != len) e["length"] = len;
    } else if (code == halvik::av::BI_CODE_OBJ) {
      // The object itself is never written; its length field says 4.
      if (len != 4) e["length"] = len;
    } else {
      const unsigned char* value = nullptr;
      if (!m_in.read_ptr(&value, len)) {
        Error(lenAt,
              Format("%s says its value takes %u bytes, %u are left", name.c_str(), len, Left()));
      }
      Value(e, code, value, len);
    }
    return e;
  }

  // "key" when the 8 bytes are a UTF-8 text padded with zero bytes.
  static void Key(Json& e, const unsigned char* key) {
    size_t n = 0;
    while (n < 8 && key[n] != 0) ++n;
    // A full 8-byte key has no zero byte, so n is 8 and the loop checks nothing. For the bytes
    // "a", 0, "b" and zeros, n is 1 and the later "b" sends the key to "keyhex", where a text
    // would have lost it.
    bool padded = true;
    for (size_t i = n; i < 8; ++i) padded = padded && key[i] == 0;
    if (padded && IsUtf8(key, n)) {
      e["key"] = std::string(reinterpret_cast<const char*>(key), n);
    } else {
      e["keyhex"] = ToHex(key, 8);
    }
  }

  static void Value(Json& e, unsigned code, const unsigned char* v, unsigned len) {
    const unsigned width = KindWidth(code);
    // The test for 0 keeps an empty buf out of this branch, as its width 0 would equal its length
    // 0. A dword7 of 4 bytes becomes a number, one of 2 bytes goes to "hex" so that its size
    // survives.
    if (width != 0 && width == len) {
      e["value"] = LoadLE(v, width);
    } else if (code == halvik::av::BI_CODE_STR && IsUtf8(v, len)) {
      e["value"] = std::string(reinterpret_cast<const char*>(v), len);
    } else {
      e["hex"] = ToHex(v, len);
    }
  }

  const unsigned char* m_data;
  bi_serialize_impl m_in;
  int m_deepest = 0;
  size_t m_deepestAt = 0;
};

// Writes an object on one line, except that each element of a "value" array gets its own line,
// indented two spaces deeper than its parent. An empty array stays "[]". Members come out in
// insertion order because Json is an ordered_json.
void PutEntry(std::string& s, const Json& obj, int indent) {
  s += '{';
  bool first = true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!first) s += ',';
    first = false;
    s += Json(it.key()).dump();
    s += ':';
    if (it.key() == "value" && it->is_array()) {
      s += '[';
      for (size_t i = 0; i < it->size(); ++i) {
        s += '\n';
        s.append(size_t(indent) + 2, ' ');
        PutEntry(s, (*it)[i], indent + 2);
        if (i + 1 < it->size()) s += ',';
      }
      if (!it->empty()) {
        s += '\n';
        s.append(size_t(indent), ' ');
      }
      s += ']';
    } else {
      // dump() throws on a string that is not valid UTF-8, which is why Key and Value test the
      // bytes before storing them as text.
      s += it->dump();
    }
  }
  s += '}';
}

}  // namespace

Dump DumpContainer(const unsigned char* data, size_t n) {
  if (n > 0x7FFFFFFF) {
    throw DecodeError(
        0, Format("%zu bytes: the library reads containers of at most 2147483647 bytes", n));
  }
  // This must come before the magic is loaded, because LoadLE does not check bounds.
  if (n < 4) throw DecodeError(0, Format("%zu bytes: a container starts with a 4-byte magic", n));
  const unsigned magic = unsigned(LoadLE(data, 4));
  if (magic != halvik::av::BI_BUNDLER_MAGIC && magic != halvik::av::BI_ARRAY_MAGIC) {
    throw DecodeError(
        0, Format("magic 0x%08X is neither a bundle's (0x%08X) nor an array's (0x%08X)", magic,
                  unsigned(halvik::av::BI_BUNDLER_MAGIC), unsigned(halvik::av::BI_ARRAY_MAGIC)));
  }
  return Dumper(data, n).Run(magic == halvik::av::BI_BUNDLER_MAGIC);
}

std::string FormatDump(const Json& doc) {
  std::string s;
  PutEntry(s, doc, 0);
  s += '\n';
  return s;
}

}  // namespace quendal_tool
