/*
 * Runs test-written scripts against real loopback connections. The peer's thread polls the
 * listening socket together with a wake pipe, accepts a connection, wraps it in a ScriptedConn and
 * runs the script to its end before it accepts the next. The reading helpers wait on the same
 * pipe, so the one byte the destructor writes ends both the accept loop and a waiting script.
 * Notes pass from scripts to the test under a mutex. UdpEndpoint stands apart and shares only the
 * binding helper.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net_peers.h"

namespace qdtest {

namespace {

// Binding port 0 lets the kernel choose, and getsockname tells which port it was. A test cannot go
// on without the socket, so failure aborts.
int BoundLoopback(int type, unsigned short* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) abort();
  socklen_t n = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// Port 8080 is 0x1F90 and gives the bytes 0x1F, 0x90.
std::string PortBytes(unsigned short port) {
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int v : bytes) s.push_back(static_cast<char>(v));
  return s;
}

void ScriptedConn::Note(const std::string& note) {
  peer_->Note(note);
}

// The deadline is a point in time, so a caller that loops over several waits stays within one
// time-out.
bool ScriptedConn::WaitReadable(std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // The wake byte is not read here, so later waits fail at once too, even when the connection
    // has data.
    if (r <= 0 || fds[1].revents) return false;
    return true;
  }
}

bool ScriptedConn::Read(size_t n, std::string* out, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  out->clear();
  char buf[4096];
  while (out->size() < n) {
    if (!WaitReadable(until)) return false;
    // Asks for no more than is still missing, so bytes after the n-th stay in the socket for the
    // next call. On failure *out keeps what had arrived.
    size_t want = std::min(sizeof(buf), n - out->size());
    // Readiness is only a hint: if nothing is there after all, the loop waits again instead of
    // blocking past the deadline.
    ssize_t r = recv(fd_, buf, want, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return false;
    out->append(buf, static_cast<size_t>(r));
  }
  return true;
}

bool ScriptedConn::ReadUntil(const std::string& delim, std::string* out,
                             std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  out->clear();
  while (out->size() < 65536) {
    if (!WaitReadable(until)) return false;
    char c;
    // One byte at a time, so nothing behind the delimiter is taken from the socket.
    ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return false;
    out->push_back(c);
    if (out->size() >= delim.size() &&
        out->compare(out->size() - delim.size(), delim.size(), delim) == 0)
      return true;
  }
  return false;
}

bool ScriptedConn::Write(const std::string& bytes) {
  return SendAll(fd_, bytes.data(), bytes.size());
}

void ScriptedConn::Echo() {
  // The 30 seconds bound the whole echo, not a single read.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (WaitReadable(until)) {
    ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0 || !SendAll(fd_, buf, static_cast<size_t>(r))) return;
  }
}

void ScriptedConn::WaitClosed() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  // Incoming data is thrown away; the other side's close makes the socket readable, and recv then
  // returns 0.
  while (WaitReadable(until)) {
    ssize_t r = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  fd_ = BoundLoopback(SOCK_STREAM, &port_);
  if (listen(fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) abort();
  // Started last, because Run uses the socket and the pipe. The socket already listens, so a test
  // can connect before the thread runs.
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  // The descriptors are closed only after the join, since the thread may still be using them.
  thread_.join();
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void ScriptedPeer::Run() {
  for (int index = 0;; ++index) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accept, so connections still queued at destruction are not served.
    if (fds[1].revents) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    ScriptedConn conn(this, c, wake_[0]);
    script_(conn, index);
    close(c);
  }
}

void ScriptedPeer::Note(const std::string& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  notes_.push_back(note);
  notes_cv_.notify_all();
}

std::vector<std::string> ScriptedPeer::notes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notes_;
}

bool ScriptedPeer::WaitNotes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Notes kept before the call count too, so it returns at once when there are enough.
  return notes_cv_.wait_for(lock, timeout, [&] { return notes_.size() >= n; });
}

UdpEndpoint::UdpEndpoint() {
  fd_ = BoundLoopback(SOCK_DGRAM, &port_);
}

UdpEndpoint::~UdpEndpoint() {
  close(fd_);
}

bool UdpEndpoint::SendTo(unsigned short port, const std::string& bytes) {
  sockaddr_in a = LoopbackAddress(port);
  return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                sizeof(a)) == static_cast<ssize_t>(bytes.size());
}

bool UdpEndpoint::Recv(std::string* out, unsigned short* from_port,
                       std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  // Larger than any UDP payload, so a datagram is not cut. An empty datagram gives 0 and counts as
  // received.
  char buf[65536];
  sockaddr_in from{};
  socklen_t n = sizeof(from);
  ssize_t r = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
  if (r < 0) return false;
  out->assign(buf, static_cast<size_t>(r));
  if (from_port) *from_port = ntohs(from.sin_port);
  return true;
}

}  // namespace qdtest
