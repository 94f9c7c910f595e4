// What the channel tests share: a sink that records every call, request
// packets that carry their id, and a channel on its own IO task.
#ifndef QUENDAL_TESTS_CHANNEL_CHANNEL_RIG_H
#define QUENDAL_TESTS_CHANNEL_CHANNEL_RIG_H

#include <arpa/inet.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quendal/bi_tcp_channel.h"
#include "quendal/bi_udp_channel.h"
#include "support/channel_peers.h"
#include "support/net_peers.h"

namespace qdtest {

// A request: a 2-byte big-endian total length head (the channels' default
// framing), the id as 4 big-endian bytes, filler up to `size` (at least 6).
// malloc'ed, as SendData wants it.
inline unsigned char* NewRequest(unsigned int id, unsigned int size = 16) {
  unsigned char* p = static_cast<unsigned char*>(malloc(size));
  p[0] = static_cast<unsigned char>(size >> 8);
  p[1] = static_cast<unsigned char>(size);
  for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<unsigned char>(id >> (24 - 8 * i));
  for (unsigned int i = 6; i < size; ++i) p[i] = static_cast<unsigned char>('a' + i % 26);
  return p;
}

// The id of a request or its echo; 0 when too short.
inline unsigned int RequestId(const std::string& packet) {
  if (packet.size() < 6) return 0;
  unsigned int id = 0;
  for (int i = 0; i < 4; ++i) id = (id << 8) | static_cast<unsigned char>(packet[2 + i]);
  return id;
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The arrival times of request `id` at a peer.
inline std::vector<std::chrono::steady_clock::time_point> ArrivalsOf(const ArrivalLog& log,
                                                                     unsigned int id) {
  std::vector<std::chrono::steady_clock::time_point> v;
  for (const Arrival& a : log.All())
    if (RequestId(a.bytes) == id) v.push_back(a.at);
  return v;
}

struct TimeOut {
  unsigned int cookie;
  int reason;
  std::chrono::steady_clock::time_point at;
};

// Records every sink call. The hooks, when set (before the channel can
// call), run on the channel's IO task inside the call.
class RecordingSink : public halvik::av::CBIIChannelSink {
 public:
  void OnConnect(unsigned char success) override {
    {
      std::lock_guard<std::mutex> l(mutex_);
      connects_.push_back(success);
    }
    if (on_connect) on_connect(success);
    connected.Notify();
  }
  void OnRecv(const unsigned char* data, unsigned int len) override {
    std::string packet(reinterpret_cast<const char*>(data), len);
    {
      std::lock_guard<std::mutex> l(mutex_);
      recvs_.push_back(packet);
    }
    if (on_recv) on_recv(packet);
    received.Notify();
  }
  void OnTimeOut(unsigned int cookie, int reason) override {
    {
      std::lock_guard<std::mutex> l(mutex_);
      timeouts_.push_back(TimeOut{cookie, reason, std::chrono::steady_clock::now()});
    }
    if (on_timeout) on_timeout(cookie, reason);
    timed_out.Notify();
  }
  void OnClose() override {
    if (on_close) on_close();
    closed.Notify();
  }

  std::vector<unsigned char> Connects() const {
    std::lock_guard<std::mutex> l(mutex_);
    return connects_;
  }
  std::vector<std::string> Recvs() const {
    std::lock_guard<std::mutex> l(mutex_);
    return recvs_;
  }
  std::vector<TimeOut> TimeOuts() const {
    std::lock_guard<std::mutex> l(mutex_);
    return timeouts_;
  }
  // The cookies reported by OnTimeOut, in order, and their reasons.
  std::vector<std::pair<unsigned int, int>> TimeOutCookies() const {
    std::vector<std::pair<unsigned int, int>> v;
    for (const TimeOut& t : TimeOuts()) v.emplace_back(t.cookie, t.reason);
    return v;
  }

  std::function<void(unsigned char)> on_connect;
  std::function<void(const std::string&)> on_recv;
  std::function<void(unsigned int, int)> on_timeout;
  std::function<void()> on_close;
  EventCounter connected, received, timed_out, closed;

 private:
  mutable std::mutex mutex_;
  std::vector<unsigned char> connects_;
  std::vector<std::string> recvs_;
  std::vector<TimeOut> timeouts_;
};

enum class Transport { kTcp, kUdp };

// One channel with a recording sink on its own IO task. The channel is made,
// used and released on the task.
class ChannelRig {
 public:
  explicit ChannelRig(Transport t) : sink(new RecordingSink) {
    io.Run([&] {
      if (t == Transport::kTcp)
        halvik::av::CBITCPChannel::CreateInstance(&channel, &tcp);
      else
        halvik::av::CBIUDPChannel::CreateInstance(&channel);
      channel->SetSink(sink);
    });
  }
  ~ChannelRig() {
    io.Run([&] { Drop(); });
    sink->Release();
  }
  ChannelRig(const ChannelRig&) = delete;
  ChannelRig& operator=(const ChannelRig&) = delete;

  // Runs fn on the IO task and waits for it.
  bool Run(std::function<void()> fn) { return io.Run(std::move(fn)); }
  // Releases the channel (on the IO task, or from inside a callback).
  void Drop() {
    if (channel) channel->Release();
    channel = nullptr;
  }
  // Connects to 127.0.0.1:port (on the IO task).
  void Connect(unsigned short port) {
    io.Run([&] { channel->Connect(htonl(INADDR_LOOPBACK), port); });
  }
  // Queues request `id` of `size` bytes; its cookie, 0 when refused. Call
  // on the IO task.
  unsigned int SendOnTask(unsigned int id, unsigned int tries, unsigned int timeout_ms,
                          unsigned char notify, unsigned int size = 16) {
    unsigned int cookie = 0;
    unsigned char* p = NewRequest(id, size);
    if (!channel->SendData(p, size, cookie, tries, timeout_ms, notify, nullptr)) free(p);
    return cookie;
  }
  // The same from the test thread.
  unsigned int Send(unsigned int id, unsigned int tries, unsigned int timeout_ms,
                    unsigned char notify, unsigned int size = 16) {
    unsigned int cookie = 0;
    io.Run([&] { cookie = SendOnTask(id, tries, timeout_ms, notify, size); });
    return cookie;
  }
  // CancelSend on the IO task.
  unsigned char Cancel(unsigned int cookie) {
    unsigned char r = 0;
    io.Run([&] { r = channel->CancelSend(cookie); });
    return r;
  }

  IOTaskRunner io;
  RecordingSink* sink;
  halvik::av::CBIIChannel* channel = nullptr;
  halvik::av::CBIITCPChannel* tcp = nullptr;  // the same object, TCP only
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_CHANNEL_CHANNEL_RIG_H
