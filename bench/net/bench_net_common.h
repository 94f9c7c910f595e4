// Shared pieces of the net benchmarks: running code on an IO task.
#ifndef QUENDAL_BENCH_NET_COMMON_H
#define QUENDAL_BENCH_NET_COMMON_H

#include <netinet/in.h>
#include <quendal/quendal.h>
#include <sys/socket.h>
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

// Two connected ends of one loopback TCP connection (blocking, no options).
inline void LoopbackPair(int* client, int* server) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  *client = socket(AF_INET, SOCK_STREAM, 0);
  connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  *server = accept(l, nullptr, nullptr);
  close(l);
}

}  // namespace qdbench

#endif  // QUENDAL_BENCH_NET_COMMON_H
