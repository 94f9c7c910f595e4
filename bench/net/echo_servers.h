// The echo servers the net benchmarks share: the interface every contender
// implements, and Quendal's (an IO task with one framed socket per
// connection, packet by packet or batched). Packets are 100 bytes with a
// 2-byte big-endian total length head.
#ifndef QUENDAL_BENCH_NET_ECHO_SERVERS_H
#define QUENDAL_BENCH_NET_ECHO_SERVERS_H

#include <quendal/quendal.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench_net_common.h"

namespace qdbench {

const unsigned int kPacket = 100;

inline unsigned char PacketLen(const unsigned char* d, unsigned int n, unsigned int* total) {
  if (n < 2) return 0;
  *total = (static_cast<unsigned int>(d[0]) << 8) | d[1];
  return 1;
}

inline std::string MakePacket() {
  std::string p(kPacket, 'p');
  p[0] = 0;
  p[1] = static_cast<char>(kPacket);
  return p;
}

// A server that takes over server ends of connections and echoes every
// packet on them.
class EchoServer {
 public:
  virtual ~EchoServer() = default;
  virtual void Adopt(const std::vector<int>& fds) = 0;
  // CPU time the server's loop thread has used so far, in seconds.
  virtual double LoopCpuSeconds() = 0;
  // The kernel's id of the server's loop thread.
  virtual long LoopTid() = 0;
};

// One connection of the Quendal server. A packet the socket refuses (a
// packet kept in the default mode, a full queue in batched mode) is held,
// and reading pauses until OnSend.
class QuendalSession : public halvik::av::CQDICombineTCPSocketSink {
 public:
  QuendalSession(int fd, bool batched) : m_pSocket(halvik::av::QDCreateCombineTCPSocket()) {
    m_pSocket->SetSink(this);
    m_pSocket->SetPacketLenFun(2, &PacketLen, 4096);
    if (batched) m_pSocket->SetBatchMode(1, 0, 1 << 20);
    m_pSocket->Attach(fd);
    m_pSocket->SetNoDelay(1);
    m_pSocket->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
  }
  ~QuendalSession() override { delete m_pSocket; }
  QuendalSession(const QuendalSession&) = delete;
  QuendalSession& operator=(const QuendalSession&) = delete;

  void OnRecv(const unsigned char* d, unsigned int n,
              halvik::av::CQDICombineTCPSocket* s) override {
    if (m_queue.empty() && s->Send(d, n) == n) return;
    m_queue.emplace_back(reinterpret_cast<const char*>(d), n);
    s->SelectEvent(QDSOCKET_EVENT_READ, 1);
  }
  void OnSend(halvik::av::CQDICombineTCPSocket* s) override {
    if (m_queue.empty()) return;
    while (!m_queue.empty()) {
      const std::string& p = m_queue.front();
      if (s->Send(p.data(), static_cast<unsigned int>(p.size())) != p.size()) return;
      m_queue.pop_front();
    }
    s->SelectEvent(QDSOCKET_EVENT_READ, 0);
  }
  void OnClose(halvik::av::CQDICombineTCPSocket*) override {}

 private:
  halvik::av::CQDICombineTCPSocket* m_pSocket;
  std::deque<std::string> m_queue;
};

class QuendalServer : public EchoServer {
 public:
  QuendalServer(const char* name, bool batched)
      : m_bBatched(batched), m_pTask(new halvik::av::CQDTaskIO(name, 50, ethread_priority_normal)) {
    m_pTask->Start();
  }
  ~QuendalServer() override {
    RunOn(m_pTask, [this] { m_sessions.clear(); });
    m_pTask->Stop();
    m_pTask->Release();
  }
  QuendalServer(const QuendalServer&) = delete;
  QuendalServer& operator=(const QuendalServer&) = delete;
  void Adopt(const std::vector<int>& fds) override {
    RunOn(m_pTask, [this, &fds] {
      for (int fd : fds) m_sessions.emplace_back(new QuendalSession(fd, m_bBatched));
    });
  }
  double LoopCpuSeconds() override {
    double t = 0;
    RunOn(m_pTask, [&t] { t = ThreadCpuSeconds(); });
    return t;
  }
  long LoopTid() override {
    long tid = 0;
    RunOn(m_pTask, [&tid] { tid = static_cast<long>(gettid()); });
    return tid;
  }

 private:
  bool m_bBatched;
  halvik::av::CQDTaskIO* m_pTask;
  std::vector<std::unique_ptr<QuendalSession>> m_sessions;
};

}  // namespace qdbench

#endif  // QUENDAL_BENCH_NET_ECHO_SERVERS_H
