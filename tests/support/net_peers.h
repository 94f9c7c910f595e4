// Loopback peers for socket tests: each listens on 127.0.0.1, port 0, and
// runs on its own thread until destroyed.
//
//   EchoPeer         accepts connections and echoes every byte (also on a
//                    given loopback address and port)
//   AcceptClosePeer  accepts connections and closes them at once
//   RefusingPort     a bound TCP port nobody listens on: connects are refused
//   BlackholePeer    a listener whose backlog is full: connects hang (no answer)
//   UdpEchoPeer      echoes every datagram to its sender
//   ChildEchoPeer    echoes every byte, from a child process (for tests with
//                    more connections than one process may hold both ends of)
//
// Plus helpers: a connected loopback pair of plain sockets, and a way to run
// a function on an IO task's thread and wait for it.
#ifndef QUENDAL_TESTS_SUPPORT_NET_PEERS_H
#define QUENDAL_TESTS_SUPPORT_NET_PEERS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvik {
namespace av {
class CQDTaskIO;
}
}  // namespace halvik

struct sockaddr_in;

namespace qdtest {

// 127.0.0.1:port.
sockaddr_in LoopbackAddress(unsigned short port);
// The local port a socket is bound to (IPv4 or IPv6).
unsigned short LocalPort(int fd);
// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to ip:port, IPv4 or
// IPv6 by the address (an IPv6 socket takes IPv6 alone); with `reuse`,
// SO_REUSEADDR is set before the bind. -1 when any step fails.
int TryBoundSocket(int type, const char* ip, unsigned short port, bool reuse = false);
// The same (127.0.0.1, port 0 unless given), aborting when it fails.
int BoundSocket(int type, const char* ip = "127.0.0.1", unsigned short port = 0);
// A TCP listener on ip:port, either family (`reuse` as above); -1 when it
// cannot be made.
int TryListener(int backlog, const char* ip, unsigned short port, bool reuse = false);
// The same (127.0.0.1, port 0 unless given), aborting when it fails.
int Listener(int backlog, const char* ip = "127.0.0.1", unsigned short port = 0);

// A loopback port nobody listens on right now (0 when none could be found).
unsigned short FreeLoopbackPort();

// A thread that serves one listening socket (TCP) or one UDP socket.
class LoopbackPeer {
 public:
  virtual ~LoopbackPeer();
  unsigned short port() const { return port_; }
  // Connections accepted so far (TCP peers).
  int accepted() const { return accepted_.load(); }

 protected:
  LoopbackPeer() = default;
  // Starts the thread over `fd` (already bound and listening / bound).
  void Start(int fd, bool udp, bool echo);

 private:
  void Run();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  bool udp_ = false;
  bool echo_ = false;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class EchoPeer : public LoopbackPeer {
 public:
  EchoPeer();
  // Listens on the given loopback address (any of 127.0.0.0/8) and port
  // instead, for tests that need two addresses with one port.
  EchoPeer(const char* ip, unsigned short port);
};

class AcceptClosePeer : public LoopbackPeer {
 public:
  AcceptClosePeer();
};

class UdpEchoPeer : public LoopbackPeer {
 public:
  UdpEchoPeer();
};

// A blocking UDP socket on the loopback address of `family` (AF_INET:
// 127.0.0.1, AF_INET6: ::1), port 0, whose receives give up after 5 s;
// with `echo` a thread sends every datagram back to its sender until the
// object is destroyed.
class LoopbackUdpPeer {
 public:
  explicit LoopbackUdpPeer(int family, bool echo = false);
  ~LoopbackUdpPeer();
  LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
  LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

  unsigned short port() const { return port_; }
  const char* loopback() const;  // "127.0.0.1" or "::1"
  // One datagram to the family's loopback address at `port`.
  bool Send(unsigned short port, const std::string& data);
  // One datagram, "" after 5 s without one.
  std::string Recv();

 private:
  void Echo();

  int family_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::thread thread_;
};

// An echo server in a child process (the qdtest_echo_peer program). The
// child ends when the object is destroyed (or the test process dies).
class ChildEchoPeer {
 public:
  ChildEchoPeer();
  ~ChildEchoPeer();
  ChildEchoPeer(const ChildEchoPeer&) = delete;
  ChildEchoPeer& operator=(const ChildEchoPeer&) = delete;
  // False when the child could not be started (port() is then 0).
  bool running() const { return pid_ > 0 && port_ != 0; }
  unsigned short port() const { return port_; }
  // Ends the child at once: the system closes every connection it held.
  void Kill();

 private:
  int pid_ = -1;
  int lifeline_ = -1;  // the child's stdin
  unsigned short port_ = 0;
};

// A port that refuses connections while the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A listener (backlog 0) whose accept queue is filled by one connection that
// is never accepted: further connects get no answer and stay in progress.
// works() tells whether this kernel really makes a probe connect hang.
class BlackholePeer {
 public:
  BlackholePeer();
  ~BlackholePeer();
  unsigned short port() const { return port_; }
  bool works() const { return works_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  unsigned short port_ = 0;
  bool works_ = false;
};

// Two ends of one loopback TCP connection (blocking plain sockets).
struct SocketPair {
  int a = -1;  // the connecting end
  int b = -1;  // the accepted end
  SocketPair();
  ~SocketPair();
  // Gives up ownership of a / b (they are not closed by the destructor).
  int ReleaseA();
  int ReleaseB();
};

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectTo(unsigned short port);

// Sends all of data on a blocking socket; false on error.
bool SendAll(int fd, const void* data, size_t len);
// Receives exactly len bytes within `timeout`; false on error, close or time-out.
bool RecvAll(int fd, void* data, size_t len,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// True when the peer of fd closed (recv gives 0 or an error) within `timeout`.
bool WaitClosed(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A started IO task for a test; stopped and released by the destructor.
class IOTaskRunner {
 public:
  explicit IOTaskRunner(const char* name = "nettest", int idle_sleep_ms = 50);
  ~IOTaskRunner();
  halvik::av::CQDTaskIO* task() const { return task_; }
  // Runs fn on the task thread and waits for it to return (false when it
  // could not be posted or did not finish within 10 s).
  bool Run(std::function<void()> fn);

 private:
  halvik::av::CQDTaskIO* task_;
};

// A counter that other threads bump and a test waits on.
class EventCounter {
 public:
  void Notify();
  int count() const;
  // Waits until the count reaches n or `timeout` passes; true when it did.
  bool WaitFor(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_NET_PEERS_H
