// JSON form to serialized container (the form is described in
// bundle_format.h). Every member is checked; the first fault is reported with
// its place in the document as a JSON pointer.
#include <initializer_list>

#include "bundle_format.h"
#include "failure.h"
#include "hex.h"
#include "quendal/bi_bundler.h"

namespace quendal_tool {

namespace {

// Turns the JSON form back into serialized bytes. Packer appends to a single output string while
// Body and Entry call each other down the document, so the order of the appends is the byte
// layout. Lengths of nested containers are known only afterwards and are patched in. Each step
// also receives the JSON pointer of its place, which Error puts into the message. Where the
// document states an unusual length, key or trailing bytes, these are written as given.
void Put32(std::string& out, unsigned v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// Overwrites four bytes that Put32 has already reserved at this position; it never makes the
// string longer.
void Patch32(std::string& out, size_t at, unsigned v) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Good for one Run, which moves the output away at its end; PackContainer makes a new one for each
// document.
class Packer {
 public:
  std::string Run(const Json& doc) {
    Allow(doc, "", {"type", "value", "trailing"});
    const unsigned code = Code(doc, "");
    if (code != halvik::av::BI_CODE_BUNDLER && code != halvik::av::BI_CODE_ARRAY) {
      Error("/type", "the outermost container is a \"bundler\" or an \"array\"");
    }
    Body(doc, code == halvik::av::BI_CODE_BUNDLER, "", 0);
    if (doc.contains("trailing")) m_out += Bytes(doc["trailing"], "/trailing");
    // Measured after the trailing bytes are added, since they count towards what the library is
    // given to read.
    if (m_out.size() > 0x7FFFFFFF) {
      Error("", Format("the container takes %zu bytes; the library reads at most 2147483647",
                       m_out.size()));
    }
    return std::move(m_out);
  }

 private:
  [[noreturn]] static void Error(const std::string& path, const std::string& what) {
    Fail("at " + (path.empty() ? std::string("the top") : path) + ": " + what);
  }

  // The member names that an object may have; any other is a mistake.
  static void Allow(const Json& j, const std::string& path,
                    std::initializer_list<const char*> names) {
    if (!j.is_object()) Error(path, "expected an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool known = false;
      for (const char* n : names) known = known || it.key() == n;
      if (!known) Error(path, "unknown member \"" + it.key() + "\"");
    }
  }

  // Accepts a signed integer too when it is not negative, as a document built in code may hold
  // one. Values such as -1, 1.0 or "1" are refused, and so is anything above max.
  static uint64_t Unsigned(const Json& j, const std::string& path, uint64_t max) {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) {
      Error(path, Format("expected an unsigned integer (0 to %llu)",
                         static_cast<unsigned long long>(max)));
    }
    const uint64_t v = j.get<uint64_t>();
    if (v > max) {
      Error(path, Format("%llu does not fit (0 to %llu)", static_cast<unsigned long long>(v),
                         static_cast<unsigned long long>(max)));
    }
    return v;
  }

  static std::string Bytes(const Json& j, const std::string& path) {
    std::string bytes;
    if (!j.is_string() || !FromHex(j.get<std::string>(), bytes)) {
      Error(path, "expected hexadecimal text of whole bytes");
    }
    return bytes;
  }

  static unsigned Code(const Json& e, const std::string& path) {
    if (!e.contains("type")) Error(path, "missing \"type\"");
    const Json& t = e["type"];
    if (t.is_string()) {
      // KindCode returns 0 for an unknown name, so 0 serves as the failure mark here. A code given
      // as a number skips the table, which lets codes without a name through.
      const unsigned code = KindCode(t.get<std::string>());
      if (code == 0) Error(path + "/type", "unknown kind \"" + t.get<std::string>() + "\"");
      return code;
    }
    return unsigned(Unsigned(t, path + "/type", 0xFFFFFFFFu));
  }

  // Writes magic, count and entries, the order in which the dumper reads them. Paths grow with the
  // nesting: the third entry inside the first one is "/value/0/value/2".
  void Body(const Json& c, bool bundle, const std::string& path, int depth) {
    if (depth > kMaxDepth)
      Error(path, Format("containers nested deeper than %d levels", kMaxDepth));
    if (!c.contains("value") || !c["value"].is_array()) {
      Error(path, "a container's \"value\" is the array of its entries");
    }
    const Json& entries = c["value"];
    if (entries.size() > 0x7FFFFFFF) Error(path + "/value", "too many entries");
    Put32(m_out, bundle ? halvik::av::BI_BUNDLER_MAGIC : halvik::av::BI_ARRAY_MAGIC);
    Put32(m_out, unsigned(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      Entry(entries[i], bundle, path + "/value/" + std::to_string(i), depth);
    }
  }

  void Key(const Json& e, const std::string& path) {
    const bool text = e.contains("key");
    // Equal answers mean that both members are there or neither is, and both cases are refused.
    if (text == e.contains("keyhex"))
      Error(path, "a bundle entry has either \"key\" or \"keyhex\"");
    std::string key;
    if (text) {
      if (!e["key"].is_string()) Error(path + "/key", "expected a text");
      key = e["key"].get<std::string>();
      if (key.size() > 8)
        Error(path + "/key", Format("a key has at most 8 bytes, this one %zu", key.size()));
      // Zero bytes are the padding, so a text ending in NUL would give the same 8 bytes as the
      // text without it.
      if (key.find('\0') != std::string::npos)
        Error(path + "/key", "a key text holds no NUL (use \"keyhex\")");
      // Pads with zeros to the fixed size: "ab" is followed by six of them, and a key of 8 bytes
      // gets none.
      key.resize(8, '\0');
    } else {
      key = Bytes(e["keyhex"], path + "/keyhex");
      if (key.size() != 8)
        Error(path + "/keyhex", "a key has exactly 8 bytes (16 hexadecimal digits)");
    }
    m_out += key;
  }

  // Appends the key if there is one, then the code, the length and the value. The checks are mixed
  // with the writing, so a fault leaves m_out half filled; the exception then discards the whole
  // Packer.
  void Entry(const Json& e, bool bundle, const std::string& path, int depth) {
    if (bundle) {
      Allow(e, path, {"key", "keyhex", "type", "value", "hex", "length"});
    } else {
      Allow(e, path, {"type", "value", "hex", "length"});
    }
    const unsigned code = Code(e, path);
    if (bundle) Key(e, path);
    Put32(m_out, code);
    const bool nested = code == halvik::av::BI_CODE_BUNDLER || code == halvik::av::BI_CODE_ARRAY;
    if (!nested && code != halvik::av::BI_CODE_OBJ && e.contains("length")) {
      Error(path + "/length",
            "only obj, bundler and array entries carry a \"length\"; a value's is its size");
    }
    const bool hasLength = e.contains("length");
    const unsigned length =
        hasLength ? unsigned(Unsigned(e["length"], path + "/length", 0xFFFFFFFFu)) : 0;
    if (nested) {
      if (e.contains("hex"))
        Error(path + "/hex", "a nested container gives its entries in \"value\"");
      const size_t lenAt = m_out.size();
      // Reserves the length field, as the child's size is not known until Body has written it. The
      // position is kept as an index, which stays valid when the string reallocates.
      Put32(m_out, 0);
      const size_t start = m_out.size();
      Body(e, code == halvik::av::BI_CODE_BUNDLER, path, depth + 1);
      // The size counts from after the length field, so an empty nested array gives 8. A stated
      // "length" replaces it even when it differs from the real size.
      Patch32(m_out, lenAt, hasLength ? length : unsigned(m_out.size() - start));
      return;
    }
    if (code == halvik::av::BI_CODE_OBJ) {
      if (e.contains("value") || e.contains("hex")) Error(path, "an obj entry carries no value");
      Put32(m_out, hasLength ? length : 4);
      return;
    }
    if (e.contains("value") == e.contains("hex"))
      Error(path, "a value entry has either \"value\" or \"hex\"");
    std::string bytes;
    // Tested before the width, so a fixed-width kind can be given with another size: a dword7 with
    // "hex":"0102" is written with length 2.
    if (e.contains("hex")) {
      bytes = Bytes(e["hex"], path + "/hex");
    } else if (const unsigned width = KindWidth(code)) {
      // Shifting a 64-bit value by 64 is undefined, so width 8 gets its maximum directly. Width 2
      // gives (1 << 16) - 1 = 65535.
      const uint64_t max = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
      uint64_t v = Unsigned(e["value"], path + "/value", max);
      // The low byte goes first: 258 in a word5 becomes the bytes 02 01.
      for (unsigned i = 0; i < width; ++i, v >>= 8) bytes += char(v & 0xFF);
    } else if (code == halvik::av::BI_CODE_STR) {
      if (!e["value"].is_string()) Error(path + "/value", "a str entry's value is a text");
      bytes = e["value"].get<std::string>();
    } else {
      Error(path + "/value", "this kind takes its bytes in \"hex\"");
    }
    if (bytes.size() > 0x7FFFFFFF) Error(path, "the value is too large");
    Put32(m_out, unsigned(bytes.size()));
    m_out += bytes;
  }

  std::string m_out;
};

}  // namespace

std::string PackContainer(const Json& doc) {
  return Packer().Run(doc);
}

}  // namespace quendal_tool
