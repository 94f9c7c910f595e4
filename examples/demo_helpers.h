// Pieces the network examples share: a loopback echo peer, a way to run a
// function on a task's thread, and what the HTTP examples need to run a
// local nginx and the openssl command.
#ifndef QUENDAL_EXAMPLES_DEMO_HELPERS_H
#define QUENDAL_EXAMPLES_DEMO_HELPERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <quendal/quendal.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

// A port of 127.0.0.1 that nobody listens on right now.
inline unsigned short FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool Connectable(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Starts argv (argv[0] a full path), its output dropped when quiet; its
// pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

// Runs argv to its end without its output; true when it exited with 0.
inline bool Run(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, true);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Starts nginx on the configuration dir/nginx.conf and waits (4 s at most)
// until it accepts on port; its pid, or -1.
inline pid_t StartNginx(const std::string& dir, unsigned short port) {
  pid_t pid = Spawn({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"});
  for (int i = 0; pid > 0 && i < 200 && !Connectable(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

inline void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace demo

#endif  // QUENDAL_EXAMPLES_DEMO_HELPERS_H
