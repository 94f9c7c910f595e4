// Answers of name lookups and the process-wide cache that keeps them.
#ifndef QUENDAL_NET_DNS_CACHE_H
#define QUENDAL_NET_DNS_CACHE_H

#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace halvik {
namespace av {
namespace netinternal {

// One address of an answer: AF_INET (4 bytes used) or AF_INET6 (16).
struct DnsAddress {
  int family = 0;
  unsigned char bytes[16] = {};

  // The socket address of this address and `port` (host order); its length.
  socklen_t ToSockaddr(unsigned short port, struct sockaddr_storage* out) const;
  // The address as text (dotted, or IPv6 without brackets).
  std::string ToText() const;
  bool operator==(const DnsAddress& o) const;
};

// The address of an IPv4 or IPv6 literal text (IPv6 with or without
// brackets); false for anything else.
bool ParseAddressLiteral(const char* text, DnsAddress* out);

enum class DnsStatus {
  kOk = 0,         // addresses found
  kNotFound,       // the name does not exist, or has no address of the family
  kServerFailure,  // the servers failed or refused to answer
  kTimeout,        // no answer within the lookup time-out
  kBadName,        // not a name that can be looked up
  kNoResolver,     // no lookup is possible here (no IO task, no resources)
};

// What a lookup of one name for one family found.
struct DnsResult {
  DnsStatus status = DnsStatus::kNotFound;
  std::vector<DnsAddress> addresses;  // in the server's order (kOk only)
  std::string reason;                 // for log lines, when not kOk
  bool from_cache = false;

  bool ok() const { return status == DnsStatus::kOk && !addresses.empty(); }
};

// A short word for a status, for log lines.
const char* DnsStatusText(DnsStatus status);

// The cache: answers by lower-case name and family, each until its TTL
// (capped) passes; failures that say the name does not exist, for the
// negative time. Bounded in entries. Shared by every thread.
class DnsCache {
 public:
  // The unexpired answer for name and family into *out; false when none.
  static bool Find(const std::string& name, int family, DnsResult* out);
  // Keeps an answer: addresses for ttl_s seconds (capped by the setting; 0
  // keeps nothing), a kNotFound failure for the negative time. Other
  // failures are not kept.
  static void Store(const std::string& name, int family, const DnsResult& result,
                    unsigned int ttl_s);
  static void Flush();
  // Drops entries (those that expire first) until at most max remain.
  static void Trim(unsigned int max);
};

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_DNS_CACHE_H
