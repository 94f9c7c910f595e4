#include "net/hosts_file.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/monotonic_clock.h"

namespace halvik {
namespace av {
namespace netinternal {

namespace {

const char kHostsPath[] = "/etc/hosts";

std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The parsed hosts file, by lower-case name, addresses in file order.
struct Hosts {
  std::mutex lock;
  bool loaded = false;
  struct timespec mtime = {0, 0};
  off_t size = -1;
  ino_t inode = 0;
  std::map<std::string, std::vector<DnsAddress>> names;
  uint64_t checked_us = 0;  // when the file was last looked at
};

// A changed file is seen within this time.
const uint64_t kRecheckUs = 1000000;

Hosts& TheHosts() {
  static Hosts hosts;
  return hosts;
}

void Parse(FILE* f, std::map<std::string, std::vector<DnsAddress>>* names) {
  char line[4096];
  while (fgets(line, sizeof(line), f)) {
    char* hash = strchr(line, '#');
    if (hash) *hash = '\0';
    char* save = nullptr;
    char* tok = strtok_r(line, " \t\r\n", &save);
    if (!tok) continue;
    DnsAddress a;
    if (!ParseAddressLiteral(tok, &a) || tok[0] == '[') continue;
    while ((tok = strtok_r(nullptr, " \t\r\n", &save)) != nullptr) {
      std::vector<DnsAddress>& list = (*names)[Lower(tok)];
      bool seen = false;
      for (const DnsAddress& b : list) seen = seen || b == a;
      if (!seen) list.push_back(a);
    }
  }
}

// Re-reads the file when it changed; called with the lock held.
void Refresh(Hosts* h) {
  uint64_t now = qd_monotonic_us();
  if (h->loaded && now - h->checked_us < kRecheckUs) return;
  h->checked_us = now;
  struct stat st;
  if (stat(kHostsPath, &st) != 0) {
    h->names.clear();
    h->loaded = true;
    h->size = -1;
    return;
  }
  if (h->loaded && st.st_mtim.tv_sec == h->mtime.tv_sec && st.st_mtim.tv_nsec == h->mtime.tv_nsec &&
      st.st_size == h->size && st.st_ino == h->inode)
    return;
  std::map<std::string, std::vector<DnsAddress>> names;
  FILE* f = fopen(kHostsPath, "re");
  if (f) {
    Parse(f, &names);
    (void)fclose(f);
  }
  h->names.swap(names);
  h->loaded = true;
  h->mtime = st.st_mtim;
  h->size = st.st_size;
  h->inode = st.st_ino;
}

DnsAddress Loopback(int family) {
  DnsAddress a;
  a.family = family;
  if (family == AF_INET6)
    a.bytes[15] = 1;
  else
    inet_pton(AF_INET, "127.0.0.1", a.bytes);
  return a;
}

}  // namespace

bool LocalAnswer(const std::string& name, int family, DnsResult* out) {
  std::string key = Lower(name);
  if (key.empty()) return false;
  {
    Hosts& h = TheHosts();
    std::lock_guard<std::mutex> guard(h.lock);
    Refresh(&h);
    auto it = h.names.find(key);
    if (it != h.names.end()) {
      DnsResult r;
      for (const DnsAddress& a : it->second)
        if (a.family == family) r.addresses.push_back(a);
      r.status = r.addresses.empty() ? DnsStatus::kNotFound : DnsStatus::kOk;
      if (!r.ok()) r.reason = "the hosts file has no address of this family";
      *out = r;
      return true;
    }
  }
  if (key == "localhost" || EndsWith(key, ".localhost")) {
    DnsResult r;
    r.status = DnsStatus::kOk;
    r.addresses.push_back(Loopback(family));
    *out = r;
    return true;
  }
  if (key == "invalid" || EndsWith(key, ".invalid")) {
    DnsResult r;
    r.status = DnsStatus::kNotFound;
    r.reason = "names under \"invalid\" do not exist";
    *out = r;
    return true;
  }
  return false;
}

}  // namespace netinternal
}  // namespace av
}  // namespace halvik
