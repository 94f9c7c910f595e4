// The name lookups of quendal get: the lookup family (-4, -6), the
// addresses given for a host and port (--resolve), the lookup time-out, all
// handed to the library's lookup setting, and the line that says why a
// lookup failed, from the library's log.
#ifndef QUENDAL_TOOLS_QUENDAL_NAME_LOOKUP_H
#define QUENDAL_TOOLS_QUENDAL_NAME_LOOKUP_H

#include <string>
#include <vector>

#include "client_log.h"

namespace quendal_tool {

enum class LookupFamily { kAny, kIPv4, kIPv6 };

// One --resolve HOST:PORT:ADDR[,ADDR]...
struct ResolveEntry {
  std::string host;
  unsigned short port = 0;
  std::string addresses;  // as the library takes them: "127.0.0.1,[::1]"
};

struct LookupSetting {
  LookupFamily family = LookupFamily::kAny;
  std::vector<ResolveEntry> entries;
  unsigned int timeoutMs = 0;  // 0: the library's
};

// Reads one --resolve value; bad usage (exit code 2) for anything else.
ResolveEntry ParseResolve(const std::string& text);

// Hands the setting to the library: the family and the time-out (the other
// parts of the lookup setting, the servers among them, stay) and every
// entry. Before the download starts.
void ApplyLookupSetting(const LookupSetting& setting);

// The line for a download whose lookup of `host` (for `port`) failed, from
// what the log told of it: true when every family asked for failed, with
// `line` "cannot resolve the host name HOST: WHY". False when the log tells
// of no such failure (the connection failed, not the lookup).
bool ExplainLookup(const LogFindings& log, const LookupSetting& setting, const std::string& host,
                   unsigned short port, std::string& line);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_NAME_LOOKUP_H
