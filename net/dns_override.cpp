#include "net/dns_override.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "quendal/log.h"
#include "quendal/proxy.h"

namespace halvik {
namespace av {
namespace netinternal {

namespace {

const char kTag[] = "qddns";

struct Overrides {
  std::mutex lock;
  // (lower-case name without a final dot, port) -> addresses in order
  std::map<std::pair<std::string, unsigned short>, std::vector<DnsAddress>> entries;
};

Overrides& TheOverrides() {
  static Overrides overrides;
  return overrides;
}

// Entries set, so that lookups skip the lock while there are none.
std::atomic<size_t> g_count{0};

std::string Key(const char* name) {
  std::string key;
  for (const char* p = name; *p; ++p)
    key.push_back(*p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p);
  if (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

// "ADDR,ADDR,..." (blanks around each allowed) into addresses; false for an
// empty list or any entry that is not an address literal.
bool ParseAddresses(const char* text, std::vector<DnsAddress>* out) {
  std::string all(text);
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    std::string entry =
        all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = entry.find_first_not_of(" \t");
    size_t e = entry.find_last_not_of(" \t");
    if (b == std::string::npos) return false;
    entry = entry.substr(b, e - b + 1);
    DnsAddress a;
    if (!ParseAddressLiteral(entry.c_str(), &a)) return false;
    bool seen = false;
    for (const DnsAddress& o : *out) seen = seen || o == a;
    if (!seen) out->push_back(a);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

bool OverrideAnswer(const std::string& name, unsigned short port, int family, DnsResult* out) {
  if (g_count.load(std::memory_order_acquire) == 0) return false;
  std::string key = Key(name.c_str());
  Overrides& o = TheOverrides();
  std::lock_guard<std::mutex> guard(o.lock);
  auto it = o.entries.find({key, port});
  if (it == o.entries.end() && port != 0) it = o.entries.find({key, 0});
  if (it == o.entries.end()) return false;
  DnsResult r;
  for (const DnsAddress& a : it->second)
    if (a.family == family) r.addresses.push_back(a);
  r.status = r.addresses.empty() ? DnsStatus::kNotFound : DnsStatus::kOk;
  if (!r.ok()) {
    r.reason = "no address of this family in the override for " +
               (it->first.second ? "port " + std::to_string(it->first.second) : "every port");
  } else {
    std::string list;
    for (const DnsAddress& a : r.addresses) list += (list.empty() ? "" : ",") + a.ToText();
    qdsyslog(4, kTag, __LINE__, "lookup of %s (%s) for port %u answered by the override: %s",
             name.c_str(), family == AF_INET6 ? "AAAA" : "A", static_cast<unsigned>(port),
             list.c_str());
  }
  *out = r;
  return true;
}

}  // namespace netinternal

unsigned char QDSetDnsOverride(const char* host, unsigned short port, const char* addresses) {
  netinternal::DnsAddress literal;
  std::vector<netinternal::DnsAddress> list;
  if (!host || !*host || netinternal::ParseAddressLiteral(host, &literal)) {
    qdsyslog(1, netinternal::kTag, __LINE__, "QDSetDnsOverride: host[%s] is not a name",
             host ? host : "");
    return 0;
  }
  if (!addresses || !netinternal::ParseAddresses(addresses, &list)) {
    qdsyslog(1, netinternal::kTag, __LINE__,
             "QDSetDnsOverride: addresses[%s] for %s are not a list of IPv4 and IPv6 addresses",
             addresses ? addresses : "", host);
    return 0;
  }
  std::string key = netinternal::Key(host);
  netinternal::Overrides& o = netinternal::TheOverrides();
  std::lock_guard<std::mutex> guard(o.lock);
  o.entries[{key, port}] = list;
  netinternal::g_count.store(o.entries.size(), std::memory_order_release);
  if (port)
    qdsyslog(3, netinternal::kTag, __LINE__, "lookups of %s for port %u answered by [%s]",
             key.c_str(), static_cast<unsigned>(port), addresses);
  else
    qdsyslog(3, netinternal::kTag, __LINE__, "lookups of %s for every port answered by [%s]",
             key.c_str(), addresses);
  return 1;
}

void QDClearDnsOverride(const char* host, unsigned short port) {
  netinternal::Overrides& o = netinternal::TheOverrides();
  std::lock_guard<std::mutex> guard(o.lock);
  if (!host)
    o.entries.clear();
  else
    o.entries.erase({netinternal::Key(host), port});
  netinternal::g_count.store(o.entries.size(), std::memory_order_release);
}

}  // namespace av
}  // namespace halvik
