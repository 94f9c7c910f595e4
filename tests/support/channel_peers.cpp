/*
 * Loopback peers built on one polling thread each: the thread gathers the subclass's handles,
 * waits in poll and passes the ready ones to Ready, which reads, records and perhaps answers.
 * Connection buffers and relay state stay on that thread while it runs, and the arrival log,
 * behind its mutex, and the counters carry results to the test thread. Writing to a pipe ends the
 * loop, so a subclass stops the thread before it closes its handles.
 */
#include "support/channel_peers.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qdtest {

namespace {

// One datagram waiting on fd, and its sender; false when none could be read.
bool RecvDatagram(int fd, std::string* datagram, sockaddr_in* from) {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short. A
  // result of 0 below is an empty datagram and counts as read.
  char buf[65536];
  socklen_t n = sizeof(*from);
  ssize_t r = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &n);
  if (r < 0) return false;
  datagram->assign(buf, static_cast<size_t>(r));
  return true;
}

void SendDatagram(int fd, const std::string& datagram, const sockaddr_in& to) {
  sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
         sizeof(to));
}

}  // namespace

// ---- ArrivalLog ----

void ArrivalLog::Add(std::string bytes, unsigned short from_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The time is taken under the lock, so times in the log do not run backwards.
  arrivals_.push_back(Arrival{std::chrono::steady_clock::now(), std::move(bytes), from_port});
  cv_.notify_all();
}

std::vector<Arrival> ArrivalLog::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

size_t ArrivalLog::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_.size();
}

bool ArrivalLog::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return arrivals_.size() >= n; });
}

AnswerFn AnswerAll() {
  return [](const std::string&) { return true; };
}

AnswerFn AnswerNone() {
  return [](const std::string&) { return false; };
}

void RaiseRecvBuffer(int fd, int bytes) {
  // SO_RCVBUFFORCE passes the system's cap when the process may; otherwise
  // the plain option takes what the cap allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// ---- PolledPeer ----

PolledPeer::PolledPeer() {
  if (pipe2(wake_, O_CLOEXEC) != 0) abort();
}

PolledPeer::~PolledPeer() {
  // By now the subclass part is gone and the thread's virtual calls would have no target, so the
  // subclass must already have stopped it; this second Stop then returns at once.
  Stop();
  close(wake_[0]);
  close(wake_[1]);
}

void PolledPeer::Start() {
  thread_ = std::thread([this] { Run(); });
}

void PolledPeer::Stop() {
  if (!thread_.joinable()) return;
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  thread_.join();
}

void PolledPeer::Run() {
  std::vector<int> handles;
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt on every pass because Ready may accept or drop clients. The wake pipe is at index 0,
    // so peer handles start at 1.
    handles.clear();
    Handles(&handles);
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    for (int fd : handles) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) Ready(fds[i].fd, fds[i].revents);
  }
}

// ---- FramedPeer ----

FramedPeer::FramedPeer(AnswerFn answer, size_t close_after)
    : answer_(std::move(answer)),
      close_after_(close_after),
      listen_fd_(Listener(16)),
      port_(LocalPort(listen_fd_)) {
  Start();
}

FramedPeer::~FramedPeer() {
  Stop();
  for (const Client& c : clients_) close(c.fd);
  close(listen_fd_);
}

void FramedPeer::Handles(std::vector<int>* fds) {
  // The listener comes first, so accept runs before any Drop of the same pass and cannot hand out
  // a number that the pass still lists for a closed client.
  fds->push_back(listen_fd_);
  for (const Client& c : clients_) fds->push_back(c.fd);
}

void FramedPeer::Drop(size_t index) {
  close(clients_[index].fd);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  closed_.Notify();
}

void FramedPeer::Ready(int fd, short revents) {
  (void)revents;
  if (fd == listen_fd_) {
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      clients_.push_back(Client{c, std::string(), 0});
      ++accepted_;
    }
    return;
  }
  size_t index = 0;
  while (index < clients_.size() && clients_[index].fd != fd) ++index;
  if (index == clients_.size()) return;
  char buf[65536];
  ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (r <= 0) return Drop(index);
  std::string& in = clients_[index].buf;
  in.append(buf, static_cast<size_t>(r));
  size_t pos = 0;
  // With 00 05 7/1 00 in the buffer, len is 5, one packet comes out and pos becomes 5; the one
  // byte left is too short for a head and waits for the next recv.
  while (in.size() - pos >= 2) {
    size_t len =
        (static_cast<unsigned char>(in[pos]) << 8) | static_cast<unsigned char>(in[pos + 1]);
    if (len < 2) return Drop(index);  // no packet: the stream is lost
    if (in.size() - pos < len) break;
    std::string packet = in.substr(pos, len);
    pos += len;
    bool answer = answer_(packet);
    // Logged after the answer function has run and before the echo goes out, so a client that
    // holds the echo finds the arrival recorded.
    arrivals_.Add(packet);
    if (answer && !SendAll(fd, packet.data(), packet.size())) return Drop(index);
    // The count is raised before the comparison, so a close_after_ of 0 does not match, and with 2
    // the second packet is still answered before the close.
    if (++clients_[index].packets == close_after_) return Drop(index);
  }
  in.erase(0, pos);
}

// ---- UdpPeer ----

UdpPeer::UdpPeer(AnswerFn answer)
    : answer_(std::move(answer)), fd_(BoundSocket(SOCK_DGRAM)), port_(LocalPort(fd_)) {
  RaiseRecvBuffer(fd_, 4 << 20);
  Start();
}

UdpPeer::~UdpPeer() {
  Stop();
  close(fd_);
}

void UdpPeer::Handles(std::vector<int>* fds) {
  fds->push_back(fd_);
}

void UdpPeer::Ready(int fd, short revents) {
  (void)revents;
  std::string datagram;
  sockaddr_in from{};
  if (!RecvDatagram(fd, &datagram, &from)) return;
  bool answer = answer_(datagram);
  arrivals_.Add(datagram, ntohs(from.sin_port));
  if (answer) SendDatagram(fd, datagram, from);
}

// ---- UdpLossyRelay ----

UdpLossyRelay::UdpLossyRelay(unsigned short target, double drop_share, unsigned int seed)
    : target_(target),
      front_(BoundSocket(SOCK_DGRAM)),
      back_(BoundSocket(SOCK_DGRAM)),
      port_(LocalPort(front_)),
      random_(seed),
      drop_(drop_share) {
  RaiseRecvBuffer(front_, 4 << 20);
  RaiseRecvBuffer(back_, 4 << 20);
  Start();
}

UdpLossyRelay::~UdpLossyRelay() {
  Stop();
  close(front_);
  close(back_);
}

void UdpLossyRelay::Handles(std::vector<int>* fds) {
  fds->push_back(front_);
  fds->push_back(back_);
}

void UdpLossyRelay::Ready(int fd, short revents) {
  (void)revents;
  std::string datagram;
  sockaddr_in from{};
  if (!RecvDatagram(fd, &datagram, &from)) return;
  sockaddr_in to{};
  if (fd == front_) {
    client_ = from;
    have_client_ = true;
    to = LoopbackAddress(target_);
  } else {
    // An answer that comes before any client has sent has no address to go to; it is left out of
    // both counters.
    if (!have_client_) return;
    to = client_;
  }
  if (drop_(random_)) {
    ++dropped_;
    return;
  }
  // Sent from the opposite socket, so the target answers to back_ and the client sees answers come
  // from front_.
  SendDatagram(fd == front_ ? back_ : front_, datagram, to);
  ++forwarded_;
}

}  // namespace qdtest
