/*
 * Splits http and https URLs into host, port, path and TLS flag, builds full URLs from redirect
 * targets, and percent-encodes request targets. Parsing works on views into the caller's strings,
 * and the results are stored only once the checks have passed. ResolveLocation looks at the bytes
 * of a location but not at its scheme, host or port; judging those is the work of CrackUrl.
 */
#include "http/http_url.h"

#include <string.h>

#include <string>
#include <string_view>

#include "http/http_text.h"

namespace halvik {
namespace av {

namespace {

bool HasRefusedByte(std::string_view s) {
  for (char c : s)
    if (IsRefusedUrlByte(static_cast<unsigned char>(c))) return true;
  return false;
}

// A decimal port 1 to 65535; an empty text is the scheme's default port.
bool ParsePort(std::string_view text, bool tls, unsigned short& port) {
  if (text.empty()) {
    port = DefaultPort(tls);
    return true;
  }
  unsigned int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned int>(c - '0');
    // Testing after each digit keeps v below 655360, so a text of any length cannot overflow it.
    // Leading zeros are allowed: "0080" is 80.
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

std::string_view View(const qd::strutf8& s) {
  return std::string_view(s.c_str(), s.size());
}

// "scheme://x": 1 to 15 bytes without '?', '&', '/' or ':', then "://" and at
// least one more byte.
bool IsAbsolute(std::string_view loc) {
  size_t n = loc.find_first_of("?&/:");
  return n != std::string_view::npos && n >= 1 && n <= 15 && loc.substr(n, 3) == "://" &&
         loc.size() > n + 3;
}

}  // namespace

eCrackUrlResult CrackUrl(const qd::strutf8& url, CrackedUrl& out) {
  std::string_view u = View(url);
  // The whole URL is tested before the fragment is cut, so a control byte in the fragment refuses
  // it too.
  if (HasRefusedByte(u)) return eCrackUrlBadByte;
  u = u.substr(0, u.find('#'));  // the fragment stays with the caller
  size_t slashes = u.find("//");
  if (slashes == std::string_view::npos) return eCrackUrlMalformed;
  std::string_view scheme = u.substr(0, slashes);
  std::string_view rest = u.substr(slashes + 2);
  size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  if (scheme.find(' ') != std::string_view::npos || authority.find(' ') != std::string_view::npos)
    return eCrackUrlBadByte;
  // The scheme still has its colon, as the split was made at "//". A URL starting with "//" has an
  // empty scheme and ends as eCrackUrlNotHttp.
  bool tls = EqualsNoCase(scheme, "https:");
  if (!tls && !EqualsNoCase(scheme, "http:")) return eCrackUrlNotHttp;
  std::string path(path_at == std::string_view::npos ? "/" : rest.substr(path_at));
  if (path[0] == '?') path.insert(0, "/");
  if (authority.empty()) return eCrackUrlMalformed;

  std::string_view host;
  std::string_view port_text;
  size_t close = authority.rfind(']');
  if (close != std::string_view::npos) {
    // A bracketed IPv6 address, optionally followed by ":port".
    if (authority[0] != '[') return eCrackUrlMalformed;
    // For "[::1]:8080" the bracket closes at 4, the host is "::1" and the port text "8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return eCrackUrlMalformed;
      port_text = after.substr(1);
    }
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos)
      return eCrackUrlMalformed;
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    // The split is at the last colon, so any other colon is still in the host. That refuses an
    // IPv6 address without brackets.
    if (host.empty() || host.find_first_of(":[") != std::string_view::npos)
      return eCrackUrlMalformed;
  }
  unsigned short port = 0;
  if (!ParsePort(port_text, tls, port)) return eCrackUrlMalformed;
  out.host.assign(host.data(), static_cast<uint32_t>(host.size()));
  out.port = port;
  out.tls = tls;
  out.path.assign(path.data(), static_cast<uint32_t>(path.size()));
  return eCrackUrlOk;
}

std::string EncodeRequestTarget(std::string_view target, bool keep_high) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    bool encode = u == ' ' || (u > 0x7E && !keep_high) || strchr("\"<>\\^`{|}", c) != nullptr;
    // strchr also finds the terminator of its string, so a zero byte would count as one to encode;
    // this test passes it through unchanged.
    if (!encode || c == 0) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

bool ResolveLocation(const qd::strutf8& base, const qd::strutf8& location, qd::strutf8& out) {
  std::string_view loc = View(location);
  loc = loc.substr(0, loc.find('#'));  // a fragment is never sent
  if (loc.empty() || HasRefusedByte(loc)) return false;
  if (IsAbsolute(loc)) {
    out.assign(loc.data(), static_cast<uint32_t>(loc.size()));
    return true;
  }
  std::string_view b = View(base);
  size_t slashes = b.find("//");
  // The path is searched for after the "//", or the slashes of the scheme would be taken for its
  // start.
  size_t auth_at = slashes == std::string_view::npos ? 0 : slashes + 2;
  // This case must come before the one for a single '/', which would match it too.
  if (loc.substr(0, 2) == "//") {
    // Scheme-relative: the base's scheme with a new authority.
    std::string r(b.substr(0, slashes == std::string_view::npos ? 0 : slashes));
    r.append(loc);
    out.assign(r.data(), static_cast<uint32_t>(r.size()));
    return true;
  }
  size_t path_at = b.find_first_of("/?#", auth_at);
  std::string_view prefix = b.substr(0, path_at);
  std::string_view path =
      path_at == std::string_view::npos ? std::string_view() : b.substr(path_at);
  std::string r(prefix);
  if (loc[0] == '/') {
    r.append(loc);
  } else {
    // The query goes first, since a '/' inside it would be taken for the end of the folder.
    path = path.substr(0, path.find_first_of("?#"));
    if (loc[0] == '?') {
      r.append(path.empty() ? "/" : path);
      r.append(loc);
    } else {
      // The folder of the base path, then the location less its dot segments.
      std::string dir(
          path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
      if (dir.empty()) dir = "/";
      if (loc.substr(0, 2) == "./") loc.remove_prefix(2);
      while (loc.substr(0, 3) == "../") {
        loc.remove_prefix(3);
        // With the base path "/a/b/c" and "../d", dir goes from "/a/b/" to "/a/" and the result
        // ends in "/a/d". At "/" further "../" prefixes are dropped without effect.
        if (dir.size() > 1) dir.erase(dir.rfind('/', dir.size() - 2) + 1);
      }
      r.append(dir);
      r.append(loc);
    }
  }
  out.assign(r.data(), static_cast<uint32_t>(r.size()));
  return true;
}

}  // namespace av
}  // namespace halvik
