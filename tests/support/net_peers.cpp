#include "support/net_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

#include "quendal/refcount.h"
#include "quendal/scope_call.h"
#include "quendal/task_io.h"

namespace qdtest {

unsigned short LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int TryBoundSocket(int type, const char* ip, unsigned short port, bool reuse) {
  const bool v6 = strchr(ip, ':') != nullptr;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip, &a->sin6_addr) != 1) return -1;
    len = sizeof(*a);
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &a->sin_addr) != 1) return -1;
    len = sizeof(*a);
  }
  int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BoundSocket(int type, const char* ip, unsigned short port) {
  int fd = TryBoundSocket(type, ip, port);
  if (fd < 0) abort();
  return fd;
}

int TryListener(int backlog, const char* ip, unsigned short port, bool reuse) {
  int fd = TryBoundSocket(SOCK_STREAM, ip, port, reuse);
  if (fd >= 0 && listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Listener(int backlog, const char* ip, unsigned short port) {
  int fd = TryListener(backlog, ip, port);
  if (fd < 0) abort();
  return fd;
}

sockaddr_in LoopbackAddress(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

unsigned short FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(0);
  socklen_t n = sizeof(a);
  unsigned short port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
  // released on return, so another process may take it before the caller binds it.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

LoopbackPeer::~LoopbackPeer() {
  if (thread_.joinable()) {
    // The byte ends the poll in Run. The descriptors are closed after the join, because the loop
    // still uses them until then.
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void LoopbackPeer::Start(int fd, bool udp, bool echo) {
  fd_ = fd;
  udp_ = udp;
  echo_ = echo;
  port_ = LocalPort(fd);
  if (pipe2(wake_, O_CLOEXEC) != 0) abort();
  // Started last: the thread reads the fields and the pipe without a lock, so they must be set
  // before it exists.
  thread_ = std::thread([this] { Run(); });
}

void LoopbackPeer::Run() {
  std::vector<int> clients;
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::vector<pollfd> fds;
    // Slot 0 is the wake pipe, slot 1 the served socket, and clients follow from slot 2, so with
    // three clients the set has five entries and the client loop covers 2 to 4.
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({fd_, POLLIN, 0});
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    std::vector<int> keep;
    for (size_t i = 2; i < fds.size(); ++i) {
      int c = fds[i].fd;
      if (fds[i].revents) {
        ssize_t r = recv(c, buf.data(), buf.size(), 0);
        // Zero bytes means the client closed its sending side; it is dropped like one with an
        // error, and only the survivors reach keep.
        if (r <= 0 || !SendAll(c, buf.data(), static_cast<size_t>(r))) {
          close(c);
          continue;
        }
      }
      keep.push_back(c);
    }
    clients.swap(keep);
    if (fds[1].revents & POLLIN) {
      if (udp_) {
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        ssize_t r =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        // An empty datagram is valid and is echoed too, unlike the zero that ends a TCP stream.
        if (r >= 0)
          sendto(fd_, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&from), n);
      } else {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // Counted before the close, so a client that sees the connection end finds it already in
          // accepted().
          ++accepted_;
          if (echo_)
            clients.push_back(c);
          else
            close(c);
        }
      }
    }
  }
  for (int c : clients) close(c);
}

EchoPeer::EchoPeer() {
  Start(Listener(16), false, true);
}
EchoPeer::EchoPeer(const char* ip, unsigned short port) {
  Start(Listener(16, ip, port), false, true);
}
AcceptClosePeer::AcceptClosePeer() {
  Start(Listener(16), false, false);
}
UdpEchoPeer::UdpEchoPeer() {
  Start(BoundSocket(SOCK_DGRAM), true, true);
}

// The echo program's path comes from the build of the tests; a program
// built from these sources without it has no child echo peer.
#ifndef QDTEST_ECHO_PEER_PATH
#define QDTEST_ECHO_PEER_PATH ""
#endif

ChildEchoPeer::ChildEchoPeer() {
  if (QDTEST_ECHO_PEER_PATH[0] == '\0') return;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child descriptors 0 and 1 without close-on-exec, while the pipe ends themselves
  // vanish at exec. The child thus holds no copy of in[1], which would keep its stdin from ever
  // reaching its end.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char path[] = QDTEST_ECHO_PEER_PATH;
  char* argv[] = {path, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With the parent's copy of the write end gone, a child that dies early ends the read below
  // instead of leaving it to time out.
  close(out[1]);
  lifeline_ = in[1];
  if (rc != 0) {
    close(out[0]);
    return;
  }
  pid_ = pid;
  // The port line, within 10 s.
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  // Stops at a newline, end of stream, time-out or 16 characters. The line "40123" gives port
  // 40123; no text at all gives 0, which makes running() false.
  while (line.size() < 16 && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  close(out[0]);
  port_ = static_cast<unsigned short>(atoi(line.c_str()));
}

ChildEchoPeer::~ChildEchoPeer() {
  if (lifeline_ >= 0) close(lifeline_);
  if (pid_ > 0) {
    // The closed stdin ends it; a child that does not end within 5 s is killed.
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildEchoPeer::Kill() {
  if (lifeline_ >= 0) close(lifeline_);
  lifeline_ = -1;
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // Keeps the destructor from signalling or waiting for a pid that has been reaped and may be
  // reused.
  pid_ = -1;
}

// The bound socket reserves the port without listening on it. fd_ is declared before port_, so it
// is ready when LocalPort reads it.
RefusingPort::RefusingPort() : fd_(BoundSocket(SOCK_STREAM)), port_(LocalPort(fd_)) {}
RefusingPort::~RefusingPort() {
  close(fd_);
}

BlackholePeer::BlackholePeer() : listen_fd_(Listener(0)), port_(LocalPort(listen_fd_)) {
  // Backlog 0 admits one connection; it is never accepted.
  sockaddr_in a = LoopbackAddress(port_);
  filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this handshake from the backlog, so the blocking connect returns although
  // nobody accepts.
  if (connect(filler_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
  // Probe: a further connect must neither complete nor fail for a while.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int r = connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{probe, POLLOUT, 0};
    // No event within 200 ms means the connect is still pending; success or refusal would make
    // poll return 1 and leave works_ false.
    works_ = poll(&p, 1, 200) == 0;
  }
  close(probe);
}

BlackholePeer::~BlackholePeer() {
  if (filler_fd_ >= 0) close(filler_fd_);
  close(listen_fd_);
}

SocketPair::SocketPair() {
  int l = Listener(1);
  // One thread can do both ends: the connect completes once the kernel has queued it, before
  // accept4 takes it.
  a = ConnectTo(LocalPort(l));
  if (a < 0) abort();
  b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
}

SocketPair::~SocketPair() {
  if (a >= 0) close(a);
  if (b >= 0) close(b);
}

int SocketPair::ReleaseA() {
  int fd = a;
  a = -1;
  return fd;
}

int SocketPair::ReleaseB() {
  int fd = b;
  b = -1;
  return fd;
}

int ConnectTo(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool SendAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t r = send(fd, p, len, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      poll(&pf, 1, 1000);
      continue;
    }
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t len, std::chrono::milliseconds timeout) {
  char* p = static_cast<char*>(data);
  // The deadline is fixed once, so data arriving in pieces does not extend it: with 5000 ms given
  // and 1200 ms used, the next poll waits at most 3800 ms. On false, data may be partly filled.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (len > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = recv(fd, p, len, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

bool WaitClosed(int fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    // Bytes still arriving are read and thrown away, since the close shows up only after them.
    ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

namespace {

// One function posted to a task.
class FnCall : public halvik::av::CRefCountSafe {
 public:
  explicit FnCall(std::function<void()> fn) : fn_(std::move(fn)) {}
  int Run(halvik::av::CRefCount*) {
    fn_();
    done_.set_value();
    return 0;
  }
  std::future<void> future() { return done_.get_future(); }

 private:
  std::function<void()> fn_;
  std::promise<void> done_;
};

}  // namespace

IOTaskRunner::IOTaskRunner(const char* name, int idle_sleep_ms)
    : task_(new halvik::av::CQDTaskIO(name, idle_sleep_ms, ethread_priority_normal)) {
  task_->Start();
}

IOTaskRunner::~IOTaskRunner() {
  task_->Stop();
  task_->Release();
}

bool IOTaskRunner::Run(std::function<void()> fn) {
  FnCall* call = new FnCall(std::move(fn));
  std::future<void> done = call->future();
  halvik::av::CScopeCall c =
      halvik::av::CScopeCall::Make<FnCall, halvik::av::CRefCount>(call, call, &FnCall::Run);
  unsigned int id = halvik::av::CQDTaskBase::PushTask(task_, c);
  call->Release();
  if (id == 0) return false;
  // A time-out does not cancel the call: fn may still run later, so what it captures by reference
  // must outlive it.
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

void EventCounter::Notify() {
  // Notified under the lock: a waiter that then destroys the counter cannot
  // do so while the notification still touches it.
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  cv_.notify_all();
}

int EventCounter::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool EventCounter::WaitFor(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is never reset and is tested before sleeping, so three earlier Notify calls make
  // WaitFor(3) return at once.
  return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

// ---- LoopbackUdpPeer ----

namespace {

sockaddr_storage UdpLoopback(int family, unsigned short port, socklen_t* len) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    *len = sizeof(sockaddr_in6);
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

}  // namespace

LoopbackUdpPeer::LoopbackUdpPeer(int family, bool echo) : family_(family) {
  fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  socklen_t len = 0;
  sockaddr_storage ss = UdpLoopback(family, 0, &len);
  bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  len = sizeof(ss);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (echo && pipe(wake_) == 0) thread_ = std::thread([this] { Echo(); });
}

LoopbackUdpPeer::~LoopbackUdpPeer() {
  if (thread_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }
  close(fd_);
}

const char* LoopbackUdpPeer::loopback() const {
  return family_ == AF_INET6 ? "::1" : "127.0.0.1";
}

bool LoopbackUdpPeer::Send(unsigned short port, const std::string& data) {
  socklen_t len = 0;
  sockaddr_storage ss = UdpLoopback(family_, port, &len);
  return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(data.size());
}

std::string LoopbackUdpPeer::Recv() {
  char buf[2048];
  ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void LoopbackUdpPeer::Echo() {
  char buf[2048];
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[0].revents) return;
    sockaddr_storage from{};
    socklen_t n = sizeof(from);
    ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (r >= 0) sendto(fd_, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), n);
  }
}

}  // namespace qdtest
