// The answers a lookup gets without asking a server: the hosts file and the
// names that never go to a server (RFC 6761: "localhost" and the names under
// it, "invalid" and the names under it).
#ifndef QUENDAL_NET_HOSTS_FILE_H
#define QUENDAL_NET_HOSTS_FILE_H

#include <string>

#include "net/dns_cache.h"

namespace halvik {
namespace av {
namespace netinternal {

// Looks `name` up in the hosts file (/etc/hosts, re-read when it changes)
// and among the special names, for `family` (AF_INET or AF_INET6). True when
// the answer is known without a server: *out holds the addresses (kOk), or
// kNotFound for a name the hosts file knows only with the other family (as
// getaddrinfo(3), which stops at the hosts file then) or a name under
// "invalid". False when a server has to be asked. Any thread.
bool LocalAnswer(const std::string& name, int family, DnsResult* out);

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_HOSTS_FILE_H
