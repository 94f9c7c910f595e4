// A scripted DNS server for tests: answers A and AAAA queries from a table,
// over UDP and TCP on one loopback port (port 0 chosen by the system), on
// its own thread until destroyed.
//
// Each name in the table answers as its record says: addresses (A, AAAA),
// a CNAME to another name of the table (followed, so a chain comes in one
// answer), a response code (NXDOMAIN for names not in the table), a delay,
// no answer at all, or a truncated UDP answer (TC set, no records) that is
// complete only over TCP. The server counts the queries it got.
#ifndef QUENDAL_TESTS_SUPPORT_DNS_PEER_H
#define QUENDAL_TESTS_SUPPORT_DNS_PEER_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

struct DnsRecord {
  std::vector<std::string> a;     // dotted IPv4 addresses
  std::vector<std::string> aaaa;  // IPv6 addresses
  std::string cname;              // answered first, then the target's records
  uint32_t ttl = 60;
  int rcode = 0;          // 2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED ...
  int delay_ms = 0;       // the answer waits this long
  int aaaa_delay_ms = 0;  // AAAA answers wait this long more
  bool never = false;     // no answer at all
  bool truncate = false;  // over UDP: TC and no records
};

class DnsPeer {
 public:
  // Listens on `ip` (127.0.0.1 or ::1), one port for UDP and TCP: `port`,
  // or one the system chooses for 0. ok() tells whether it could bind.
  explicit DnsPeer(const char* ip = "127.0.0.1", unsigned short port = 0);
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  bool ok() const { return tcp_ >= 0; }
  unsigned short port() const { return port_; }
  // "ip:port" (IPv6 in brackets), for the server setting.
  std::string address() const;

  // Sets (replaces) the record of a name (case does not matter).
  void Set(const std::string& name, const DnsRecord& record);
  // The record of every name not in the table (NXDOMAIN until set).
  void SetDefault(const DnsRecord& record);
  // Queries for `name` so far (any type, UDP and TCP); all names for "".
  int Queries(const std::string& name = std::string()) const;
  // Queries that came over TCP.
  int TcpQueries() const { return tcp_queries_.load(); }

 private:
  struct Pending {
    long long due_ms;
    int fd;  // UDP socket or TCP connection
    bool tcp;
    std::vector<unsigned char> to;  // UDP peer address
    std::vector<unsigned char> reply;
  };
  void Run();
  // The reply to one query; false when none is to be sent.
  bool Answer(const unsigned char* q, size_t len, bool tcp, std::vector<unsigned char>* out,
              int* delay_ms);
  void Serve(int fd, bool tcp, const unsigned char* q, size_t len, const void* to, unsigned tolen);

  int udp_ = -1, tcp_ = -1;
  int wake_[2] = {-1, -1};
  bool v6_ = false;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, DnsRecord> records_;
  bool has_default_ = false;
  DnsRecord default_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  std::atomic<int> tcp_queries_{0};
  std::vector<Pending> pending_;
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_DNS_PEER_H
