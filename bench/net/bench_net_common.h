// Shared pieces of the net benchmarks: running code on an IO task, the
// thread CPU clock, and loopback connections.
#ifndef QUENDAL_BENCH_NET_COMMON_H
#define QUENDAL_BENCH_NET_COMMON_H

#include <netinet/in.h>
#include <quendal/quendal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

namespace qdbench {

class Call : public halvik::av::CRefCountSafe {
 public:
  explicit Call(std::function<void()> fn) : m_fn(std::move(fn)) {}
  int Run(halvik::av::CRefCount*) {
    m_fn();
    m_done.set_value();
    return 0;
  }
  std::function<void()> m_fn;
  std::promise<void> m_done;
};

// Runs fn on the task's thread and waits for it.
inline void RunOn(halvik::av::CQDTaskBase* task, std::function<void()> fn) {
  using namespace halvik::av;
  Call* c = new Call(std::move(fn));
  std::future<void> f = c->m_done.get_future();
  CQDTaskBase::PushTask(task, CScopeCall::Make<Call, CRefCount>(c, c, &Call::Run));
  c->Release();
  f.wait_for(std::chrono::seconds(30));
}

// CPU time the calling thread has used so far, in seconds.
inline double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to 127.0.0.1, port
// 0; -1 on failure. `*port` gets the port.
inline int BoundLoopback(int type, unsigned short* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A listening socket on 127.0.0.1, port 0 (backlog as large as the system
// allows); -1 on failure. `*port` gets the port.
inline int LoopbackListener(unsigned short* port) {
  int l = BoundLoopback(SOCK_STREAM, port);
  if (l >= 0 && listen(l, SOMAXCONN) != 0) {
    close(l);
    return -1;
  }
  return l;
}

// A blocking connect to 127.0.0.1:port; -1 on failure.
inline int ConnectLoopback(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Two connected ends of one loopback TCP connection (blocking, no options).
inline void LoopbackPair(int* client, int* server) {
  unsigned short port = 0;
  int l = LoopbackListener(&port);
  *client = ConnectLoopback(port);
  *server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
}

}  // namespace qdbench

#endif  // QUENDAL_BENCH_NET_COMMON_H
