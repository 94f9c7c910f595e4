#include "support/dns_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "support/net_peers.h"

namespace qdtest {

namespace {

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

void Put16(std::vector<unsigned char>* out, unsigned v) {
  out->push_back(static_cast<unsigned char>(v >> 8));
  out->push_back(static_cast<unsigned char>(v & 0xFF));
}

void Put32(std::vector<unsigned char>* out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

void PutName(std::vector<unsigned char>* out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out->push_back(static_cast<unsigned char>(dot - start));
    out->insert(out->end(), name.begin() + static_cast<long>(start),
                name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out->push_back(0);
}

void PutRecord(std::vector<unsigned char>* out, const std::string& name, unsigned type,
               uint32_t ttl, const std::vector<unsigned char>& data) {
  PutName(out, name);
  Put16(out, type);
  Put16(out, 1);
  Put32(out, ttl);
  Put16(out, static_cast<unsigned>(data.size()));
  out->insert(out->end(), data.begin(), data.end());
}

}  // namespace

DnsPeer::DnsPeer(const char* ip, unsigned short port) : v6_(strchr(ip, ':') != nullptr) {
  // One port for both: the TCP socket takes the port the UDP one was given.
  for (int tries = 0; tries < 50 && tcp_ < 0; ++tries) {
    if (udp_ >= 0) close(udp_);
    udp_ = TryBoundSocket(SOCK_DGRAM, ip, port, true);
    if (udp_ < 0) break;
    port_ = LocalPort(udp_);
    tcp_ = TryBoundSocket(SOCK_STREAM, ip, port_, true);
    if (port != 0) break;
  }
  if (tcp_ >= 0 && listen(tcp_, 64) != 0) {
    close(tcp_);
    tcp_ = -1;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) abort();
  if (tcp_ < 0) return;
  // Room for a burst of queries.
  int size = 4 << 20;
  setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  thread_ = std::thread([this] { Run(); });
}

DnsPeer::~DnsPeer() {
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : conns_) close(fd);
  if (udp_ >= 0) close(udp_);
  if (tcp_ >= 0) close(tcp_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string DnsPeer::address() const {
  return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void DnsPeer::Set(const std::string& name, const DnsRecord& record) {
  std::lock_guard<std::mutex> l(mutex_);
  records_[Lower(name)] = record;
}

void DnsPeer::SetDefault(const DnsRecord& record) {
  std::lock_guard<std::mutex> l(mutex_);
  default_ = record;
  has_default_ = true;
}

int DnsPeer::Queries(const std::string& name) const {
  std::lock_guard<std::mutex> l(mutex_);
  if (name.empty()) return total_;
  auto it = counts_.find(Lower(name));
  return it == counts_.end() ? 0 : it->second;
}

bool DnsPeer::Answer(const unsigned char* q, size_t len, bool tcp, std::vector<unsigned char>* out,
                     int* delay_ms) {
  if (len < 12) return false;
  // The question: labels, type, class.
  std::string name;
  size_t p = 12;
  while (p < len && q[p] != 0) {
    size_t n = q[p];
    if (p + 1 + n > len) return false;
    if (!name.empty()) name += ".";
    name.append(reinterpret_cast<const char*>(q + p + 1), n);
    p += 1 + n;
  }
  if (p + 5 > len) return false;
  size_t qend = p + 5;
  unsigned qtype = (q[p + 1] << 8) | q[p + 2];
  name = Lower(name);
  std::map<std::string, DnsRecord> records;
  {
    std::lock_guard<std::mutex> l(mutex_);
    ++counts_[name];
    ++total_;
    records = records_;
    if (has_default_ && !records.count(name)) records[name] = default_;
  }
  if (tcp) ++tcp_queries_;
  auto it = records.find(name);
  int rcode = it == records.end() ? 3 : it->second.rcode;
  *delay_ms =
      it == records.end() ? 0 : it->second.delay_ms + (qtype == 28 ? it->second.aaaa_delay_ms : 0);
  if (it != records.end() && it->second.never) return false;
  bool truncated = it != records.end() && it->second.truncate && !tcp;
  std::vector<unsigned char> answers;
  int count = 0;
  if (rcode == 0 && !truncated) {
    std::string at = name;
    for (int hops = 0; hops < 16; ++hops) {
      auto r = records.find(at);
      if (r == records.end()) break;
      if (!r->second.cname.empty()) {
        std::vector<unsigned char> data;
        PutName(&data, Lower(r->second.cname));
        PutRecord(&answers, at, 5, r->second.ttl, data);
        ++count;
        at = Lower(r->second.cname);
        continue;
      }
      const std::vector<std::string>& list = qtype == 28 ? r->second.aaaa : r->second.a;
      for (const std::string& addr : list) {
        unsigned char bytes[16];
        int family = qtype == 28 ? AF_INET6 : AF_INET;
        if (inet_pton(family, addr.c_str(), bytes) != 1) continue;
        PutRecord(&answers, at, qtype, r->second.ttl,
                  std::vector<unsigned char>(bytes, bytes + (family == AF_INET6 ? 16 : 4)));
        ++count;
      }
      break;
    }
  }
  out->clear();
  out->push_back(q[0]);
  out->push_back(q[1]);
  unsigned flags = 0x8000 | 0x0400 | (q[2] & 0x01) << 8 | 0x0080 | (rcode & 0xF);
  if (truncated) flags |= 0x0200;
  Put16(out, flags);
  Put16(out, 1);
  Put16(out, static_cast<unsigned>(count));
  Put16(out, 0);
  Put16(out, 0);
  out->insert(out->end(), q + 12, q + qend);
  out->insert(out->end(), answers.begin(), answers.end());
  return true;
}

void DnsPeer::Serve(int fd, bool tcp, const unsigned char* q, size_t len, const void* to,
                    unsigned tolen) {
  Pending p;
  int delay = 0;
  if (!Answer(q, len, tcp, &p.reply, &delay)) return;
  p.fd = fd;
  p.tcp = tcp;
  p.due_ms = NowMs() + delay;
  if (to)
    p.to.assign(static_cast<const unsigned char*>(to),
                static_cast<const unsigned char*>(to) + tolen);
  pending_.push_back(p);
}

void DnsPeer::Run() {
  std::vector<unsigned char> buf(65536);
  std::map<int, std::vector<unsigned char>> inbox;  // TCP bytes per connection
  for (;;) {
    // Send what is due.
    long long now = NowMs();
    long long next = -1;
    for (size_t i = 0; i < pending_.size();) {
      Pending& p = pending_[i];
      if (p.due_ms > now) {
        if (next < 0 || p.due_ms < next) next = p.due_ms;
        ++i;
        continue;
      }
      if (p.tcp) {
        if (std::find(conns_.begin(), conns_.end(), p.fd) != conns_.end()) {
          std::vector<unsigned char> framed;
          Put16(&framed, static_cast<unsigned>(p.reply.size()));
          framed.insert(framed.end(), p.reply.begin(), p.reply.end());
          (void)!send(p.fd, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      } else {
        sendto(p.fd, p.reply.data(), p.reply.size(), 0,
               reinterpret_cast<const sockaddr*>(p.to.data()), static_cast<socklen_t>(p.to.size()));
      }
      pending_.erase(pending_.begin() + static_cast<long>(i));
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({udp_, POLLIN, 0});
    fds.push_back({tcp_, POLLIN, 0});
    for (int c : conns_) fds.push_back({c, POLLIN, 0});
    int timeout = next < 0 ? -1 : static_cast<int>(std::max(0LL, next - now));
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      ssize_t n =
          recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0) Serve(udp_, false, buf.data(), static_cast<size_t>(n), &from, flen);
    }
    if (fds[2].revents & POLLIN) {
      int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.push_back(c);
    }
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int c = fds[i].fd;
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) {
        close(c);
        conns_.erase(std::find(conns_.begin(), conns_.end(), c));
        inbox.erase(c);
        continue;
      }
      std::vector<unsigned char>& in = inbox[c];
      in.insert(in.end(), buf.begin(), buf.begin() + n);
      while (in.size() >= 2) {
        size_t len = (static_cast<size_t>(in[0]) << 8) | in[1];
        if (in.size() < 2 + len) break;
        Serve(c, true, in.data() + 2, len, nullptr, 0);
        in.erase(in.begin(), in.begin() + static_cast<long>(2 + len));
      }
    }
  }
}

}  // namespace qdtest
