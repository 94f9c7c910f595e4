// URL cracking and Location resolution on fuzzed text. The input is a base
// URL, an LF, then a Location value. Checks: no read outside the text (the
// sanitizers), and no refused byte (0x00 to 0x20, 0x7F) in any accepted host,
// path or resolved URL; an accepted URL is http or https (the flag telling
// which) and its port is 1 to 65535.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "http/http_url.h"

using namespace halvik::av;

namespace {

bool Clean(const qd::strutf8& s) {
  for (uint32_t i = 0; i < s.size(); ++i)
    if (IsRefusedUrlByte(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

void CheckCracked(const qd::strutf8& url, const CrackedUrl& c) {
  if (!Clean(url) || !Clean(c.host) || !Clean(c.path) || c.host.size() == 0 || c.port == 0 ||
      c.path.size() == 0 || c.path[0] != '/')
    abort();
  bool http = url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
  bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  if (!(c.tls ? https : http)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string base = input.substr(0, lf);
  std::string location = lf == std::string::npos ? std::string() : input.substr(lf + 1);

  qd::strutf8 url(base.data(), static_cast<uint32_t>(base.size()));
  if (base.empty()) url.clear();
  CrackedUrl cracked;
  if (CrackUrl(url, cracked) != eCrackUrlOk) return 0;
  CheckCracked(url, cracked);

  qd::strutf8 loc(location.data(), static_cast<uint32_t>(location.size()));
  if (location.empty()) loc.clear();
  qd::strutf8 target;
  if (!ResolveLocation(url, loc, target)) return 0;
  if (!Clean(target)) abort();
  CrackedUrl next;
  if (CrackUrl(target, next) == eCrackUrlOk) CheckCracked(target, next);
  return 0;
}
