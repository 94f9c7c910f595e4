#include "http/http_disposition.h"

#include "http/http_text.h"

namespace halvik {
namespace av {

namespace {

// One parameter: its name and its raw value; `at` moves past the ';' that
// ends it. A quoted value may hold ';'. False at the end of the text.
bool NextParam(std::string_view text, size_t& at, std::string_view& pname,
               std::string_view& pvalue) {
  if (at >= text.size()) return false;
  size_t start = at;
  bool quoted = false;
  size_t i = at;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      break;
    }
  }
  std::string_view param = text.substr(start, (i < text.size() ? i : text.size()) - start);
  at = i + 1;
  size_t eq = param.find('=');
  pname = TrimBlanks(param.substr(0, eq));
  pvalue = eq == std::string_view::npos ? std::string_view() : TrimBlanks(param.substr(eq + 1));
  return true;
}

// A token, or a quoted string with its backslash escapes undone.
bool PlainValue(std::string_view v, std::string& out) {
  out.clear();
  if (v.empty()) return false;
  if (v.front() != '"') {
    if (v.find_first_of(" \t\"") != std::string_view::npos) return false;
    out.assign(v);
    return true;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return i + 1 == v.size() && !out.empty();
    if (c == '\\') {
      if (++i == v.size()) return false;
      c = v[i];
    }
    out.push_back(c);
  }
  return false;  // no closing quote
}

// charset'language'percent-encoded, in UTF-8 or ISO-8859-1.
bool ExtendedValue(std::string_view v, std::string& out) {
  out.clear();
  size_t q1 = v.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string_view charset = v.substr(0, q1);
  bool latin1 = EqualsNoCase(charset, "ISO-8859-1");
  if (!latin1 && !EqualsNoCase(charset, "UTF-8")) return false;
  std::string_view encoded = v.substr(q2 + 1);
  for (size_t i = 0; i < encoded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (c == '%') {
      int hi =
          i + 2 < encoded.size() ? HexDigitValue(static_cast<unsigned char>(encoded[i + 1])) : -1;
      int lo = hi < 0 ? -1 : HexDigitValue(static_cast<unsigned char>(encoded[i + 2]));
      if (lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    } else if (c <= ' ' || c == '"' || c >= 0x7F) {
      return false;  // not an attr-char
    }
    if (latin1 && c >= 0x80) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return !out.empty();
}

bool IsSafeName(const std::string& name) {
  if (name.find("..") != std::string::npos) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

eDispositionName DispositionFileName(std::string_view value, std::string& name) {
  name.clear();
  std::string plain;
  std::string extended;
  bool have_plain = false;
  bool have_extended = false;
  size_t at = value.find(';');  // the disposition type comes first
  if (at == std::string_view::npos) return eDispositionNameNone;
  ++at;
  std::string_view pname;
  std::string_view pvalue;
  std::string decoded;
  while (NextParam(value, at, pname, pvalue)) {
    if (!have_extended && EqualsNoCase(pname, "filename*") && ExtendedValue(pvalue, decoded)) {
      extended = decoded;
      have_extended = true;
    } else if (!have_plain && EqualsNoCase(pname, "filename") && PlainValue(pvalue, decoded)) {
      plain = decoded;
      have_plain = true;
    }
  }
  if (!have_plain && !have_extended) return eDispositionNameNone;
  name = have_extended ? extended : plain;
  if (!IsSafeName(name)) {
    name.clear();
    return eDispositionNameUnsafe;
  }
  return eDispositionNameOk;
}

}  // namespace av
}  // namespace halvik
