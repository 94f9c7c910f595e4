// qdnet_*: start-up, the WAN address, local addresses, name resolution,
// address text and byte order.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "quendal/log.h"
#include "quendal/net.h"

namespace {

const char kTag[] = "qdnet";

// The process-wide WAN address (network order); 0 = not set.
std::atomic<uint32_t> g_wanip{0};

// The match is purely textual, so the address filters below work on the first characters of the
// dotted form, not on a netmask.
bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The IPv4 interface addresses in the order the system lists them.
bool LocalIPv4List(std::vector<uint32_t>* out) {
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return false;
  for (struct ifaddrs* it = ifs; it; it = it->ifa_next) {
    // An interface can be listed without an address, so ifa_addr must be tested before its family
    // is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    out->push_back(sin->sin_addr.s_addr);
  }
  freeifaddrs(ifs);
  return true;
}

// Takes ip in network order. A failed conversion leaves an empty string, so buf needs room for at
// least one character.
void DottedText(uint32_t ip, char* buf, size_t len) {
  struct in_addr a;
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(len))) buf[0] = '\0';
}

}  // namespace

QD_BEGIN_EXTERN_C

void qdnet_init(void) {}

void qdnet_setwanip(uint32_t ip) {
  // Relaxed order is enough because the address stands alone: no other data is published along
  // with it.
  g_wanip.store(ip, std::memory_order_relaxed);
}

uint32_t qdnet_getwanip(void) {
  return g_wanip.load(std::memory_order_relaxed);
}

// Reads the calling thread's errno, so it has to be asked right after the failed call, before
// another library call overwrites it.
int qdnet_getlasterror(void) {
  return errno;
}

// Picks one local address in network order. The first usable one is the default; a known WAN
// address can override it, with prefer_other choosing between the interface that holds the WAN
// address (0) and the first that does not (nonzero). Returns 0 when there is no IPv4 address at
// all.
uint32_t qdnet_getlocalip(unsigned char prefer_other) {
  std::vector<uint32_t> ips;
  if (!LocalIPv4List(&ips) || ips.empty()) return 0;
  const uint32_t wan = qdnet_getwanip();
  uint32_t result = 0;
  bool have = false;
  for (uint32_t ip : ips) {
    char text[INET_ADDRSTRLEN];
    DottedText(ip, text, sizeof(text));
    if (StartsWith(text, "0") || StartsWith(text, "169") || StartsWith(text, "127")) continue;
    if (!have) {
      result = ip;
      have = true;
    }
    if (wan != 0 && ((!prefer_other && ip == wan) || (prefer_other && ip != wan))) {
      result = ip;
      break;
    }
  }
  return have ? result : ips.front();
}

uint32_t qdnet_strtoip(const char* text) {
  if (!text) return 0xFFFFFFFFu;
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

const char* qdnet_iptostr(uint32_t ip) {
  // Each thread has one buffer, so the returned text lasts until the next call on the same thread;
  // copy it to keep it longer.
  static thread_local char buf[INET_ADDRSTRLEN];
  DottedText(ip, buf, sizeof(buf));
  return buf;
}

// Returns -1 for a null text, 0 for a bad family, output or address, and 1 on success. out must
// hold 4 bytes for AF_INET and 16 for AF_INET6, and is written only on success.
int qdnet_strtoip6(int family, const char* text, void* out) {
  if (!text) return -1;
  if (!out || (family != AF_INET && family != AF_INET6)) return 0;
  char buf[66];
  strncpy(buf, text, 65);
  buf[65] = '\0';
  unsigned char bytes[16];
  if (inet_pton(family, buf, bytes) != 1) return 0;
  memcpy(out, bytes, family == AF_INET ? 4 : 16);
  return 1;
}

// Returns buf on success, null for bad arguments or a buffer that is too small, and an empty
// literal for other families, in which case buf is not written.
const char* qdnet_iptostr6(const struct sockaddr_storage* addr, char* buf, int len) {
  if (!addr || !buf || len <= 0) return nullptr;
  if (addr->ss_family == AF_INET) {
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(addr);
    return inet_ntop(AF_INET, &sin->sin_addr, buf, static_cast<socklen_t>(len));
  }
  if (addr->ss_family == AF_INET6) {
    const struct sockaddr_in6* sin6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    return inet_ntop(AF_INET6, &sin6->sin6_addr, buf, static_cast<socklen_t>(len));
  }
  return "";
}

uint32_t qdnet_gethostbyname(const char* host, unsigned char* flag) {
  if (flag) *flag = 1;
  if (!host) return 0;
  const uint32_t literal = qdnet_strtoip(host);
  // An address text skips the resolver. The two excluded values, 0 and the failure mark, go on to
  // the lookup below.
  if (literal != 0 && literal != 0xFFFFFFFFu) return literal;

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Fixing the protocol keeps getaddrinfo from listing the same address once for each socket type.
  // It does not limit what the address is used for.
  hints.ai_protocol = IPPROTO_UDP;
  struct addrinfo* res = nullptr;
  uint32_t ip = 0;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
    for (struct addrinfo* it = res; it; it = it->ai_next) {
      if (it->ai_family == AF_INET && it->ai_addrlen == sizeof(struct sockaddr_in)) {
        ip = reinterpret_cast<const struct sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
        break;
      }
    }
  }
  if (res) freeaddrinfo(res);
  qdsyslog(4, kTag, __LINE__, "qdnet_gethostbyname  %s", qdnet_iptostr(ip));
  return ip;
}

unsigned char qdnet_gethostbyname_ex(const char* host, tag_qdnet_iplist* list,
                                     unsigned char* flag) {
  if (!list) return 0;
  // A null host yields the failure mark here and so reaches the null check further down. The
  // literal path returns before flag is written.
  const uint32_t literal = qdnet_strtoip(host);
  if (literal != 0 && literal != 0xFFFFFFFFu) {
    list->count = 1;
    list->iplist[0] = literal;
    return 1;
  }
  list->count = 0;
  if (flag) *flag = 1;
  if (!host) return 0;

  // The reentrant host-entry lookup; its buffer grows until the entry fits.
  std::vector<char> work(1024);
  struct hostent entry;
  struct hostent* result = nullptr;
  int herr = 0;
  for (;;) {
    int rc = gethostbyname_r(host, &entry, work.data(), work.size(), &result, &herr);
    // ERANGE means the buffer was too small. It doubles from 1024 bytes up to 1 MiB, so the loop
    // ends after ten doublings at the latest.
    if (rc == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    if (rc != 0) result = nullptr;
    break;
  }
  if (!result || result->h_addrtype != AF_INET || result->h_length != 4) return 0;
  uint32_t n = 0;
  // At most ten addresses are taken, and the rest are dropped. The entry's pointers lead into
  // work, so the copies must be made while it lives.
  for (char** p = result->h_addr_list; p && *p && n < 10; ++p) {
    uint32_t ip;
    memcpy(&ip, *p, 4);
    list->iplist[n++] = ip;
  }
  list->count = n;
  return 1;
}

unsigned char qdnet_gethostbyname6_ex(const char* host, tag_qdnet_iplist6* list,
                                      unsigned char* flag) {
  if (list) list->count = 0;
  if (flag) *flag = 1;
  if (!host || !list) return 0;

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
  hints.ai_family = AF_INET;
  qdsyslog(3, kTag, __LINE__, "qdnet_gethostbyname6_ex: Begin gethostbyname %s", host);
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  qdsyslog(3, kTag, __LINE__, "qdnet_gethostbyname6_ex: End gethostbyname %s", host);
  if (rc != 0) {
    qdsyslog(1, kTag, __LINE__, "qdnet_gethostbyname6_ex error, ai_family:%d, domain:%s, error:%d",
             hints.ai_family, host, rc);
    return 0;
  }
  if (res) {
    // The socket address is shorter than its slot, so clearing first leaves zeros, not old bytes,
    // behind the copied part. Only the first result is used.
    memset(&list->iplist[0], 0, sizeof(list->iplist[0]));
    size_t n = res->ai_addrlen;
    if (n > sizeof(list->iplist[0])) n = sizeof(list->iplist[0]);
    memcpy(&list->iplist[0], res->ai_addr, n);
    list->count = 1;
    freeaddrinfo(res);
  }
  return 1;
}

uint32_t qdnet_gethostbyname6(const char* host, unsigned char* flag, struct sockaddr_storage* out) {
  tag_qdnet_iplist6 list;
  memset(&list, 0, sizeof(list));
  qdnet_gethostbyname6_ex(host, &list, flag);
  // The count decides, not the return value of the call above, so out stays untouched when no
  // address was stored.
  if (list.count == 0) return 0;
  if (out) memcpy(out, &list.iplist[0], sizeof(*out));
  if (list.iplist[0].ss_family != AF_INET) return 0;
  return reinterpret_cast<const struct sockaddr_in*>(&list.iplist[0])->sin_addr.s_addr;
}

uint16_t qdnet_hton16(uint16_t v) {
  return htons(v);
}
uint16_t qdnet_ntoh16(uint16_t v) {
  return ntohs(v);
}
uint32_t qdnet_hton32(uint32_t v) {
  return htonl(v);
}
uint32_t qdnet_ntoh32(uint32_t v) {
  return ntohl(v);
}
uint64_t qdnet_hton64(uint64_t v) {
  return __builtin_bswap64(v);
}
uint64_t qdnet_ntoh64(uint64_t v) {
  return __builtin_bswap64(v);
}

QD_END_EXTERN_C

unsigned char qdnet_getlocaliplist(halvik::av::qdstl::vector<halvik::av::qd::strutf8>* list) {
  if (!list) return 0;
  std::vector<uint32_t> ips;
  if (!LocalIPv4List(&ips)) return 0;
  for (uint32_t ip : ips) {
    char text[INET_ADDRSTRLEN];
    DottedText(ip, text, sizeof(text));
    // Unlike qdnet_getlocalip, this keeps addresses starting with 169. Entries are appended to
    // what the list already holds, and the result is 1 even if none were added.
    if (StartsWith(text, "0") || StartsWith(text, "127")) continue;
    list->push_back(halvik::av::qd::strutf8(text));
  }
  return 1;
}
