// The process-wide setting of name lookups as the resolver and the address
// race read it (the exported setters are in proxy.h).
#ifndef QUENDAL_NET_DNS_SETTINGS_H
#define QUENDAL_NET_DNS_SETTINGS_H

#include <stdint.h>

#include <string>

#include "quendal/proxy.h"

namespace halvik {
namespace av {
namespace netinternal {

struct DnsSettings {
  std::string servers;  // c-ares server list ("a.b.c.d:53,[::1]:53"); empty: the system's
  unsigned int timeout_ms = 5000;
  QDDnsFamily family = QDDNS_FAMILY_PREFER_IPV6;
  unsigned int resolution_delay_ms = 50;
  unsigned int attempt_delay_ms = 250;
  unsigned int max_ttl_s = 600;
  unsigned int negative_ttl_ms = 5000;
  unsigned int max_entries = 4096;
  // Grows with every change of the servers or the time-out.
  uint64_t generation = 0;
};

// The current setting: a per-thread copy, brought up to date when a setter
// ran since (one atomic read otherwise); valid until the calling thread's
// next call. The first call reads QUENDAL_DNS_SERVERS (unless servers were
// set already). Any thread.
const DnsSettings& CurrentDnsSettings();

// Turns "ADDR[:PORT],..." into the server list form kept above; false for
// an empty list or any entry that is not an IPv4 or IPv6 address with an
// optional port (1 to 65535).
bool ParseDnsServers(const char* text, std::string* out);

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_DNS_SETTINGS_H
