// qdtest_echo_peer: a loopback echo server in a process of its own, for
// tests that need more connections than one process may hold both ends of.
// Listens on 127.0.0.1, port 0 (backlog as large as the system allows),
// writes the port as a decimal line to stdout, and echoes every byte of
// every connection (what a peer does not read yet waits per connection).
// Ends when its stdin reaches its end, that is when the test closed it or
// died.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

const uint64_t kStdin = UINT64_MAX;
const uint64_t kListener = UINT64_MAX - 1;

struct Peer {
  std::string pending;   // echoed bytes the connection has not taken yet
  bool writing = false;  // waiting for room (not reading) while bytes are pending
};

void Watch(int ep, int fd, uint32_t events, uint64_t tag, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  epoll_ctl(ep, op, fd, &ev);
}

// Sends what it can of `pending`; false when the connection is broken.
bool Flush(int fd, std::string* pending) {
  while (!pending->empty()) {
    ssize_t r = send(fd, pending->data(), pending->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return true;
    if (r <= 0) return false;
    pending->erase(0, static_cast<size_t>(r));
  }
  return true;
}

}  // namespace

int main() {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(l, SOMAXCONN) != 0 || getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return 1;
  printf("%u\n", static_cast<unsigned>(ntohs(a.sin_port)));
  fflush(stdout);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  Watch(ep, 0, EPOLLIN, kStdin, EPOLL_CTL_ADD);
  Watch(ep, l, EPOLLIN, kListener, EPOLL_CTL_ADD);
  std::unordered_map<int, Peer> peers;
  std::vector<epoll_event> events(1024);
  std::vector<char> buf(1 << 16);
  for (;;) {
    int got = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 1;
    for (int i = 0; i < got; ++i) {
      uint64_t tag = events[static_cast<size_t>(i)].data.u64;
      if (tag == kStdin) {
        ssize_t r = read(0, buf.data(), buf.size());
        if (r <= 0) return 0;
        continue;
      }
      if (tag == kListener) {
        for (;;) {
          int c = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          peers[c];
          Watch(ep, c, EPOLLIN, static_cast<uint64_t>(c), EPOLL_CTL_ADD);
        }
        continue;
      }
      int fd = static_cast<int>(tag);
      auto it = peers.find(fd);
      if (it == peers.end()) continue;
      Peer& peer = it->second;
      std::string& pending = peer.pending;
      bool ok = true;
      if (events[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0)
          pending.append(buf.data(), static_cast<size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
          ok = false;
      }
      if (ok) ok = Flush(fd, &pending);
      if (!ok) {
        close(fd);  // leaves the epoll set with it
        peers.erase(it);
        continue;
      }
      // Waits for room while echoed bytes are pending; reads again after.
      if (peer.writing != !pending.empty()) {
        peer.writing = !pending.empty();
        Watch(ep, fd, peer.writing ? EPOLLOUT : EPOLLIN, tag, EPOLL_CTL_MOD);
      }
    }
  }
}
