// Loopback peers for request channel tests. Each listens on 127.0.0.1, port
// 0, records what arrives with the time it arrived, and runs on its own
// thread until destroyed.
//
//   FramedPeer     a TCP server that reads packets with a 2-byte big-endian
//                  total-length head, echoes those its answer function
//                  accepts (all, some or none), and may close each
//                  connection after a number of packets
//   UdpPeer        a UDP server that echoes the datagrams its answer
//                  function accepts to their sender
//   UdpLossyRelay  forwards datagrams between its clients and a target port,
//                  dropping a chosen share in each direction
#ifndef QUENDAL_TESTS_SUPPORT_CHANNEL_PEERS_H
#define QUENDAL_TESTS_SUPPORT_CHANNEL_PEERS_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/net_peers.h"

namespace qdtest {

// One packet or datagram as a peer received it.
struct Arrival {
  std::chrono::steady_clock::time_point at;
  std::string bytes;
  unsigned short from_port;  // the sender's port (UDP), else 0
};

// What a peer received, in order. Thread-safe.
class ArrivalLog {
 public:
  void Add(std::string bytes, unsigned short from_port = 0);
  std::vector<Arrival> All() const;
  size_t Count() const;
  // Waits until at least n arrivals are recorded; false after `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Arrival> arrivals_;
};

// Whether a peer answers (echoes) the packet it received.
typedef std::function<bool(const std::string& packet)> AnswerFn;
// Answers everything.
AnswerFn AnswerAll();
// Answers nothing.
AnswerFn AnswerNone();

// A thread that polls a set of handles plus a wake-up pipe until destroyed.
class PolledPeer {
 public:
  virtual ~PolledPeer();
  PolledPeer(const PolledPeer&) = delete;
  PolledPeer& operator=(const PolledPeer&) = delete;

 protected:
  PolledPeer();
  // Starts the thread; call at the end of the subclass's constructor.
  void Start();
  // Ends the thread; call first in the subclass's destructor.
  void Stop();
  // The handles to wait on (POLLIN).
  virtual void Handles(std::vector<int>* fds) = 0;
  // One handle is readable (or failed).
  virtual void Ready(int fd, short revents) = 0;

 private:
  void Run();
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A framed TCP peer (see above).
class FramedPeer : public PolledPeer {
 public:
  // close_after: packets after which the peer closes a connection (0: it
  // never does).
  explicit FramedPeer(AnswerFn answer = AnswerAll(), size_t close_after = 0);
  ~FramedPeer() override;
  unsigned short port() const { return port_; }
  const ArrivalLog& arrivals() const { return arrivals_; }
  // Connections accepted, and those that ended (closed by either side).
  int accepted() const { return accepted_.load(); }
  int closed() const { return closed_.count(); }
  // Waits until `n` connections have ended.
  bool WaitClosed(int n,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    return closed_.WaitFor(n, timeout);
  }

 private:
  struct Client {
    int fd;
    std::string buf;
    size_t packets;
  };
  void Handles(std::vector<int>* fds) override;
  void Ready(int fd, short revents) override;
  void Drop(size_t index);

  AnswerFn answer_;
  size_t close_after_;
  int listen_fd_;
  unsigned short port_;
  std::vector<Client> clients_;  // peer thread only
  std::atomic<int> accepted_{0};
  EventCounter closed_;
  ArrivalLog arrivals_;
};

// A UDP peer (see above).
class UdpPeer : public PolledPeer {
 public:
  explicit UdpPeer(AnswerFn answer = AnswerAll());
  ~UdpPeer() override;
  unsigned short port() const { return port_; }
  const ArrivalLog& arrivals() const { return arrivals_; }

 private:
  void Handles(std::vector<int>* fds) override;
  void Ready(int fd, short revents) override;

  AnswerFn answer_;
  int fd_;
  unsigned short port_;
  ArrivalLog arrivals_;
};

// A UDP relay (see above): datagrams to port() go to the target from the
// relay's own second socket, answers from the target go back to the client
// that sent last. Each datagram is dropped with probability `drop_share`,
// drawn from a generator seeded with `seed`.
class UdpLossyRelay : public PolledPeer {
 public:
  UdpLossyRelay(unsigned short target, double drop_share, unsigned int seed);
  ~UdpLossyRelay() override;
  unsigned short port() const { return port_; }
  int forwarded() const { return forwarded_.load(); }
  int dropped() const { return dropped_.load(); }

 private:
  void Handles(std::vector<int>* fds) override;
  void Ready(int fd, short revents) override;

  unsigned short target_;
  int front_;
  int back_;
  unsigned short port_;
  bool have_client_ = false;
  sockaddr_in client_{};  // last client of the front socket
  std::mt19937 random_;
  std::bernoulli_distribution drop_;
  std::atomic<int> forwarded_{0};
  std::atomic<int> dropped_{0};
};

// Raises a socket's receive buffer as far as the system allows (loopback
// bursts of a thousand datagrams should not overflow it).
void RaiseRecvBuffer(int fd, int bytes);

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_CHANNEL_PEERS_H
