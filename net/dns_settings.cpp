// The process-wide lookup setting and its exported setters.
#include "net/dns_settings.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "net/dns_cache.h"
#include "quendal/log.h"

namespace halvik {
namespace av {
namespace netinternal {

namespace {

// Holds one mutex-guarded lookup setting for the process and gives each thread its own copy.
// Setters write the shared struct under the lock and then raise an atomic version; a reader
// compares that version with the one its copy was taken at and locks only on a mismatch. A server
// list, from a call or from the environment, is stored only after every entry has parsed and been
// rewritten with an explicit port.
const char kTag[] = "qddns";
const char kEnvServers[] = "QUENDAL_DNS_SERVERS";

struct GlobalDns {
  std::mutex lock;
  DnsSettings settings;
  bool servers_set = false;  // by a call: the environment is not read then
  bool env_read = false;
};

// Built on first use, which C++ makes thread-safe, so a setter called during static initialisation
// still finds it constructed.
GlobalDns& Global() {
  static GlobalDns global;
  return global;
}

// Grows with every change of the setting (and when the environment was
// read), so that a thread's copy knows when it is out of date.
std::atomic<uint64_t> g_version{1};

// Call with the lock held, after the fields are written: a reader that sees the new version then
// blocks on the lock until the whole change is in place.
void Changed() {
  g_version.fetch_add(1, std::memory_order_release);
}

bool ParsePort(const std::string& text, unsigned* port) {
  // Five digits cap the value at 99999, so the sum below cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = v;
  return true;
}

// One ADDR[:PORT] entry (blanks around it allowed) in c-ares form.
bool ParseEntry(std::string entry, std::string* out) {
  size_t b = entry.find_first_not_of(" \t");
  size_t e = entry.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  entry = entry.substr(b, e - b + 1);
  std::string addr;
  unsigned port = 53;
  unsigned char bytes[16];
  if (entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    addr = entry.substr(1, close - 1);
    std::string rest = entry.substr(close + 1);
    // After the bracket only nothing or ":PORT" may follow: "[::1]:5353" gives port 5353, "[::1]"
    // keeps 53.
    if (!rest.empty() && (rest[0] != ':' || !ParsePort(rest.substr(1), &port))) return false;
    if (inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return false;
  } else if (inet_pton(AF_INET6, entry.c_str(), bytes) == 1) {
    addr = entry;  // a bare IPv6 address carries no port
  } else {
    // IPv6 was tried first, so a colon here can only introduce a port.
    size_t colon = entry.find(':');
    addr = entry.substr(0, colon);
    if (colon != std::string::npos && !ParsePort(entry.substr(colon + 1), &port)) return false;
    if (inet_pton(AF_INET, addr.c_str(), bytes) != 1) return false;
    *out = addr + ":" + std::to_string(port);
    return true;
  }
  *out = "[" + addr + "]:" + std::to_string(port);
  return true;
}

}  // namespace

bool ParseDnsServers(const char* text, std::string* out) {
  if (!text) return false;
  std::string all(text), result;
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    std::string entry, parsed;
    entry = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!ParseEntry(entry, &parsed)) return false;
    if (!result.empty()) result += ",";
    result += parsed;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out->swap(result);
  return true;
}

const DnsSettings& CurrentDnsSettings() {
  static thread_local DnsSettings copy;
  // Starts below the first version, 1, so a thread's first call takes the slow path.
  static thread_local uint64_t copied = 0;
  uint64_t version = g_version.load(std::memory_order_acquire);
  if (copied == version) return copy;
  GlobalDns& g = Global();
  std::lock_guard<std::mutex> guard(g.lock);
  if (!g.env_read) {
    g.env_read = true;
    const char* env = getenv(kEnvServers);
    if (env && *env && !g.servers_set) {
      std::string parsed;
      if (ParseDnsServers(env, &parsed)) {
        g.settings.servers = parsed;
        ++g.settings.generation;
        qdsyslog(3, kTag, __LINE__, "DNS servers from %s: %s", kEnvServers, parsed.c_str());
      } else {
        qdsyslog(1, kTag, __LINE__, "%s[%s] is not a list of ADDR[:PORT]: ignored", kEnvServers,
                 env);
      }
    }
    // Raised even when the variable was absent or rejected; other threads then refresh once more.
    Changed();
  }
  copy = g.settings;
  // Loaded again because the version may have moved since the first load. Changes to it happen
  // under this lock, so the number matches the copy just made.
  copied = g_version.load(std::memory_order_acquire);
  return copy;
}

}  // namespace netinternal

unsigned char QDSetGlobalDnsInfo(const char* servers, unsigned int timeout_ms, QDDnsFamily family) {
  std::string parsed;
  // Null or empty text skips parsing and stores an empty list, which selects the system's servers.
  if (servers && *servers && !netinternal::ParseDnsServers(servers, &parsed)) {
    qdsyslog(1, netinternal::kTag, __LINE__, "DNS servers[%s] are not a list of ADDR[:PORT]",
             servers);
    return 0;
  }
  if (family < QDDNS_FAMILY_PREFER_IPV6 || family > QDDNS_FAMILY_IPV6_ONLY) return 0;
  netinternal::GlobalDns& g = netinternal::Global();
  std::lock_guard<std::mutex> guard(g.lock);
  // Set for an empty list too, so a later first read does not bring the environment's servers
  // back.
  g.servers_set = true;
  g.settings.servers = parsed;
  g.settings.timeout_ms = timeout_ms ? timeout_ms : 5000;
  g.settings.family = family;
  ++g.settings.generation;
  netinternal::Changed();
  return 1;
}

void QDGetGlobalDnsInfo(char* servers, unsigned int servers_len, unsigned int* timeout_ms,
                        QDDnsFamily* family) {
  const netinternal::DnsSettings& s = netinternal::CurrentDnsSettings();
  if (servers && servers_len > 0) {
    size_t n = s.servers.size() < servers_len - 1 ? s.servers.size() : servers_len - 1;
    memcpy(servers, s.servers.data(), n);
    servers[n] = '\0';
  }
  if (timeout_ms) *timeout_ms = s.timeout_ms;
  if (family) *family = s.family;
}

unsigned char QDSetHappyEyeballsInfo(unsigned int resolution_delay_ms,
                                     unsigned int attempt_delay_ms) {
  if (attempt_delay_ms == 0) return 0;
  netinternal::GlobalDns& g = netinternal::Global();
  std::lock_guard<std::mutex> guard(g.lock);
  // The generation stays as it is, since neither servers nor time-out change; only the version
  // moves.
  g.settings.resolution_delay_ms = resolution_delay_ms;
  g.settings.attempt_delay_ms = attempt_delay_ms;
  netinternal::Changed();
  return 1;
}

void QDSetDnsCacheInfo(unsigned int max_ttl_s, unsigned int negative_ttl_ms,
                       unsigned int max_entries) {
  {
    netinternal::GlobalDns& g = netinternal::Global();
    std::lock_guard<std::mutex> guard(g.lock);
    g.settings.max_ttl_s = max_ttl_s;
    g.settings.negative_ttl_ms = negative_ttl_ms;
    g.settings.max_entries = max_entries;
    netinternal::Changed();
  }
  // Runs after the block has released the settings lock, which is not recursive, so cache work
  // never happens under it.
  netinternal::DnsCache::Trim(max_entries);
}

void QDFlushDnsCache() {
  netinternal::DnsCache::Flush();
}

}  // namespace av
}  // namespace halvik
