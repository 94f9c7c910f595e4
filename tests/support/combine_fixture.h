// Pieces of the framed socket tests: packet heads and builders, a recording
// sink, and a fixture that runs one framed socket on an IO task over one end
// of a loopback pair while the test speaks through the other end.
#ifndef QUENDAL_TESTS_SUPPORT_COMBINE_FIXTURE_H
#define QUENDAL_TESTS_SUPPORT_COMBINE_FIXTURE_H

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quendal/combine_socket.h"
#include "support/net_peers.h"

namespace qdtest {

// Heads: a 2-byte or a 4-byte big-endian total length.
inline unsigned char Len2(const unsigned char* d, unsigned int n, unsigned int* total) {
  if (n < 2) return 0;
  *total = (static_cast<unsigned int>(d[0]) << 8) | d[1];
  return 1;
}
inline unsigned char Len4(const unsigned char* d, unsigned int n, unsigned int* total) {
  if (n < 4) return 0;
  *total = (static_cast<unsigned int>(d[0]) << 24) | (static_cast<unsigned int>(d[1]) << 16) |
           (static_cast<unsigned int>(d[2]) << 8) | d[3];
  return 1;
}

inline std::string Packet2(const std::string& body) {
  size_t total = body.size() + 2;
  std::string p;
  p += static_cast<char>(total >> 8);
  p += static_cast<char>(total & 0xFF);
  return p + body;
}

// A packet of `total` bytes with a 4-byte head, filled with `fill`.
inline std::string Packet4(size_t total, char fill) {
  std::string p(total, fill);
  p[0] = static_cast<char>(total >> 24);
  p[1] = static_cast<char>(total >> 16);
  p[2] = static_cast<char>(total >> 8);
  p[3] = static_cast<char>(total);
  return p;
}

// Records every notification (from the IO task's thread); the test thread
// reads and waits on it.
struct CombineSink : halvik::av::CQDICombineTCPSocketSink {
  void OnRecv(const unsigned char* d, unsigned int n,
              halvik::av::CQDICombineTCPSocket* s) override {
    int index;
    {
      std::lock_guard<std::mutex> l(m);
      index = static_cast<int>(packets.size());
      packets.emplace_back(reinterpret_cast<const char*>(d), n);
    }
    if (delete_on_recv) delete s;
    if (on_recv) on_recv(s, index);
    recvs.Notify();
  }
  void OnSend(halvik::av::CQDICombineTCPSocket*) override { sends.Notify(); }
  void OnClose(halvik::av::CQDICombineTCPSocket*) override { closes.Notify(); }
  std::vector<std::string> Packets() {
    std::lock_guard<std::mutex> l(m);
    return packets;
  }
  std::mutex m;
  std::vector<std::string> packets;
  bool delete_on_recv = false;
  // Runs after a packet was recorded (index from 0), on the IO task.
  std::function<void(halvik::av::CQDICombineTCPSocket*, int)> on_recv;
  EventCounter recvs, sends, closes;
};

// Batched-mode settings for the fixture (SetBatchMode's arguments).
struct BatchSettings {
  unsigned int read_ahead = 0;
  unsigned int send_limit = 0;
};

// An IO task with one framed socket over one end of a loopback pair; the
// test speaks through the other end. Batched when `batch` is given.
class CombineFixture {
 public:
  CombineFixture(unsigned int head, halvik::av::QDGetPacketLenFun fun, unsigned int initial,
                 bool multithread = false, const BatchSettings* batch = nullptr) {
    int fd = pair_.ReleaseA();
    io_.Run([&] {
      socket_ = multithread ? halvik::av::QDCreateCombineTCPSocket_MutilThread()
                            : halvik::av::QDCreateCombineTCPSocket();
      socket_->SetSink(&sink_);
      EXPECT_EQ(1, socket_->SetPacketLenFun(head, fun, initial));
      if (batch) {
        EXPECT_EQ(1, socket_->SetBatchMode(1, batch->read_ahead, batch->send_limit));
      }
      socket_->Attach(fd);
      socket_->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
    });
  }
  ~CombineFixture() {
    io_.Run([&] { delete socket_; });
  }
  bool Run(std::function<void()> fn) { return io_.Run(std::move(fn)); }
  int peer() const { return pair_.b; }
  // Gives up the test's end (the caller closes it).
  int ReleasePeer() { return pair_.ReleaseB(); }
  // Waits until the socket has taken every byte the peer sent so far: the
  // peer's bytes are all acknowledged (so they sit in the socket's queue),
  // then the IO task runs passes until none is left unread. False after 5 s.
  bool Drained() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int outq = 0;
    while (ioctl(peer(), SIOCOUTQ, &outq) == 0 && outq > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    unsigned int unread = 1;
    while (unread > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!io_.Run([&] { unread = socket_->GetUnreadDataLen(); })) return false;
    }
    return true;
  }
  halvik::av::CQDICombineTCPSocket* socket() { return socket_; }
  // Hands the socket's deletion to the test.
  void Forget() { socket_ = nullptr; }
  CombineSink sink_;

 private:
  IOTaskRunner io_;
  SocketPair pair_;
  halvik::av::CQDICombineTCPSocket* socket_ = nullptr;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_COMBINE_FIXTURE_H
