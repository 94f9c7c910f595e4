#include "net/dns_cache.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/monotonic_clock.h"
#include "net/dns_settings.h"

namespace halvik {
namespace av {
namespace netinternal {

socklen_t DnsAddress::ToSockaddr(unsigned short port, struct sockaddr_storage* out) const {
  memset(out, 0, sizeof(*out));
  if (family == AF_INET6) {
    struct sockaddr_in6* sin6 = reinterpret_cast<struct sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    memcpy(&sin6->sin6_addr, bytes, 16);
    return sizeof(*sin6);
  }
  struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(out);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  memcpy(&sin->sin_addr, bytes, 4);
  return sizeof(*sin);
}

std::string DnsAddress::ToText() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, bytes, buf, sizeof(buf))) return "";
  return buf;
}

bool DnsAddress::operator==(const DnsAddress& o) const {
  return family == o.family && memcmp(bytes, o.bytes, family == AF_INET6 ? 16 : 4) == 0;
}

bool ParseAddressLiteral(const char* text, DnsAddress* out) {
  if (!text || !*text) return false;
  DnsAddress a;
  if (inet_pton(AF_INET, text, a.bytes) == 1) {
    a.family = AF_INET;
    *out = a;
    return true;
  }
  std::string t(text);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (inet_pton(AF_INET6, t.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    *out = a;
    return true;
  }
  return false;
}

const char* DnsStatusText(DnsStatus status) {
  switch (status) {
    case DnsStatus::kOk:
      return "ok";
    case DnsStatus::kNotFound:
      return "not found";
    case DnsStatus::kServerFailure:
      return "server failure";
    case DnsStatus::kTimeout:
      return "timed out";
    case DnsStatus::kBadName:
      return "bad name";
    case DnsStatus::kNoResolver:
      return "no resolver";
  }
  return "unknown";
}

namespace {

struct Entry {
  DnsResult result;
  uint64_t expires_us;
};

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, Entry> entries;
  std::set<std::pair<uint64_t, std::string>> by_expiry;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

std::string Key(const std::string& name, int family) {
  std::string key;
  key.reserve(name.size() + 2);
  for (char c : name) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (!key.empty() && key.back() == '.') key.pop_back();
  key.push_back('/');
  key.push_back(family == AF_INET6 ? '6' : '4');
  return key;
}

void Erase(Cache* c, std::unordered_map<std::string, Entry>::iterator it) {
  c->by_expiry.erase({it->second.expires_us, it->first});
  c->entries.erase(it);
}

void TrimLocked(Cache* c, size_t max) {
  while (c->entries.size() > max && !c->by_expiry.empty()) {
    auto first = c->by_expiry.begin();
    c->entries.erase(first->second);
    c->by_expiry.erase(first);
  }
}

}  // namespace

bool DnsCache::Find(const std::string& name, int family, DnsResult* out) {
  Cache& c = TheCache();
  std::string key = Key(name, family);
  uint64_t now = qd_monotonic_us();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return false;
  if (it->second.expires_us <= now) {
    Erase(&c, it);
    return false;
  }
  *out = it->second.result;
  out->from_cache = true;
  return true;
}

void DnsCache::Store(const std::string& name, int family, const DnsResult& result,
                     unsigned int ttl_s) {
  const DnsSettings& s = CurrentDnsSettings();
  uint64_t keep_us = 0;
  if (result.ok()) {
    unsigned int ttl = ttl_s < s.max_ttl_s ? ttl_s : s.max_ttl_s;
    keep_us = static_cast<uint64_t>(ttl) * 1000000u;
  } else if (result.status == DnsStatus::kNotFound) {
    keep_us = static_cast<uint64_t>(s.negative_ttl_ms) * 1000u;
  }
  if (keep_us == 0 || s.max_entries == 0) return;
  Cache& c = TheCache();
  std::string key = Key(name, family);
  uint64_t expires = qd_monotonic_us() + keep_us;
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.entries.find(key);
  if (it != c.entries.end()) Erase(&c, it);
  Entry e;
  e.result = result;
  e.result.from_cache = false;
  e.expires_us = expires;
  c.entries.emplace(key, std::move(e));
  c.by_expiry.insert({expires, key});
  TrimLocked(&c, s.max_entries);
}

void DnsCache::Flush() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.lock);
  c.entries.clear();
  c.by_expiry.clear();
}

void DnsCache::Trim(unsigned int max) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.lock);
  TrimLocked(&c, max);
}

}  // namespace netinternal
}  // namespace av
}  // namespace halvik
