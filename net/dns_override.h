// Addresses set for a host and port by the caller (QDSetDnsOverride,
// proxy.h), which the lookups of connects on IO tasks take in place of the
// hosts file, the cache and the servers.
#ifndef QUENDAL_NET_DNS_OVERRIDE_H
#define QUENDAL_NET_DNS_OVERRIDE_H

#include <string>

#include "net/dns_cache.h"

namespace halvik {
namespace av {
namespace netinternal {

// The override for `name` and `port` (an entry of its own, else the one for
// every port), for `family`: true with the addresses of that family in the
// order set (kOk), or a kNotFound failure when the override has none of
// that family. False when no override applies. Port 0 finds only the entry
// for every port. Any thread.
bool OverrideAnswer(const std::string& name, unsigned short port, int family, DnsResult* out);

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_DNS_OVERRIDE_H
