// Pieces the network examples share: a loopback echo peer and a way to run
// a function on a task's thread.
#ifndef QUENDAL_EXAMPLES_DEMO_HELPERS_H
#define QUENDAL_EXAMPLES_DEMO_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <quendal/quendal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

namespace demo {

// A listening socket on 127.0.0.1 with a port the system chose, or -1.
inline int LoopbackListener(unsigned short* port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return listener;
}

// Echoes whatever arrives on the first connection accepted on `listener`.
inline void EchoPeer(int listener) {
  int c = accept(listener, nullptr, nullptr);
  char buf[4096];
  for (;;) {
    ssize_t r = recv(c, buf, sizeof(buf), 0);
    if (r <= 0) break;
    if (send(c, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) break;
  }
  if (c >= 0) close(c);
}

// Runs a function on the task's thread and waits for it (5 s at most).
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

inline void RunOn(halvik::av::CQDTaskBase* task, std::function<void()> fn) {
  Call* c = new Call(std::move(fn));
  std::future<void> f = c->m_done.get_future();
  halvik::av::CQDTaskBase::PushTask(
      task, halvik::av::CScopeCall::Make<Call, halvik::av::CRefCount>(c, c, &Call::Run));
  c->Release();
  f.wait_for(std::chrono::seconds(5));
}

}  // namespace demo

#endif  // QUENDAL_EXAMPLES_DEMO_HELPERS_H
