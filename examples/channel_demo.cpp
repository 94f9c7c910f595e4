// Requests through a TCP channel and a UDP channel to loopback peers. Each
// peer answers every request but the third, which the channel sends again
// once a second until its two tries are used up and then reports as timed
// out. Packets carry a 2-byte big-endian total length head, then a request
// number byte, then text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <quendal/quendal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "demo_helpers.h"

using namespace halvik::av;

namespace {

const unsigned char kIgnored = 3;  // the request the peers never answer
const int kRequests = 3;

bool Answers(const unsigned char* packet, size_t len) {
  return len >= 3 && packet[2] != kIgnored;
}

// A UDP socket on 127.0.0.1 with a port the system chose, or -1.
int BoundUdp(unsigned short* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

// Serves one TCP connection: reads whole packets, echoes those it answers.
void TcpPeer(int listener) {
  int c = accept(listener, nullptr, nullptr);
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t r = recv(c, buf, sizeof(buf), 0);
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
    while (in.size() >= 2) {
      size_t len = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
      if (len < 2 || in.size() < len) break;
      if (Answers(reinterpret_cast<const unsigned char*>(in.data()), len))
        send(c, in.data(), len, MSG_NOSIGNAL);
      in.erase(0, len);
    }
  }
  close(c);
}

// Echoes the datagrams it answers until `stop` is set.
void UdpPeer(int fd, const std::atomic<bool>* stop) {
  char buf[4096];
  while (!stop->load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t n = sizeof(from);
    ssize_t r = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (r > 0 && Answers(reinterpret_cast<unsigned char*>(buf), static_cast<size_t>(r)))
      sendto(fd, buf, static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), n);
  }
}

// Prints what a channel reports; withdraws each request when its reply
// comes (the request number is its cookie). Done when every request has
// been answered or has timed out.
class DemoSink : public CBIIChannelSink {
 public:
  explicit DemoSink(const char* name) : m_name(name) {}
  void Attach(CBIIChannel* channel) { m_pChannel = channel; }
  std::future<void> Done() { return m_done.get_future(); }

  void OnConnect(unsigned char success) override {
    std::printf("channel_demo: %s %s\n", m_name, success ? "connected" : "could not connect");
  }
  void OnRecv(const unsigned char* data, unsigned int len) override {
    if (len < 3) return;
    unsigned int id = data[2];
    std::printf("channel_demo: %s reply to request %u: %.*s\n", m_name, id,
                static_cast<int>(len - 3), reinterpret_cast<const char*>(data + 3));
    if (m_pChannel->CancelSend(id)) Settle();
  }
  void OnTimeOut(unsigned int cookie, int reason) override {
    std::printf("channel_demo: %s request %u timed out (reason %d)\n", m_name, cookie, reason);
    Settle();
  }
  void OnClose() override { std::printf("channel_demo: %s connection closed\n", m_name); }

 private:
  void Settle() {
    if (++m_nSettled == kRequests) m_done.set_value();
  }
  const char* m_name;
  CBIIChannel* m_pChannel = nullptr;
  int m_nSettled = 0;
  std::promise<void> m_done;
};

// Queues requests 1 to kRequests, two tries each, one second apart.
void SendRequests(CBIIChannel* channel, const char* name) {
  for (int i = 1; i <= kRequests; ++i) {
    char text[32];
    int body = std::snprintf(text, sizeof(text), "hello #%d over %s", i, name);
    unsigned int total = static_cast<unsigned int>(3 + body);
    unsigned char* p = static_cast<unsigned char*>(malloc(total));
    p[0] = static_cast<unsigned char>(total >> 8);
    p[1] = static_cast<unsigned char>(total);
    p[2] = static_cast<unsigned char>(i);
    std::memcpy(p + 3, text, static_cast<size_t>(body));
    unsigned int cookie = 0;
    if (!channel->SendData(p, total, cookie, 2, 1000, 1, nullptr)) free(p);
  }
}

}  // namespace

int main() {
  qdnet_init();
  unsigned short tcp_port = 0, udp_port = 0;
  int listener = demo::LoopbackListener(&tcp_port);
  int udp = BoundUdp(&udp_port);
  if (listener < 0 || udp < 0) return 1;
  std::atomic<bool> stop{false};
  std::thread tcp_peer(TcpPeer, listener);
  std::thread udp_peer(UdpPeer, udp, &stop);

  CQDTaskIO* io = new CQDTaskIO("channel_demo", 1000, ethread_priority_normal);
  io->Start();
  DemoSink* tcp_sink = new DemoSink("tcp");
  DemoSink* udp_sink = new DemoSink("udp");
  std::future<void> tcp_done = tcp_sink->Done();
  std::future<void> udp_done = udp_sink->Done();
  CBIIChannel* tcp = nullptr;
  CBIIChannel* udp_channel = nullptr;
  demo::RunOn(io, [&] {
    CBITCPChannel::CreateInstance(&tcp, nullptr);
    CBIUDPChannel::CreateInstance(&udp_channel);
    tcp_sink->Attach(tcp);
    udp_sink->Attach(udp_channel);
    tcp->SetSink(tcp_sink);
    udp_channel->SetSink(udp_sink);
    SendRequests(tcp, "tcp");  // queued: they go out once connected
    tcp->Connect(htonl(INADDR_LOOPBACK), tcp_port);
    udp_channel->Connect(htonl(INADDR_LOOPBACK), udp_port);
    SendRequests(udp_channel, "udp");
  });
  bool ok = tcp_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
            udp_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  demo::RunOn(io, [&] {
    tcp->Release();  // closes the connection: the TCP peer ends
    udp_channel->Release();
  });
  tcp_sink->Release();
  udp_sink->Release();
  io->Stop();
  io->Release();
  stop = true;
  tcp_peer.join();
  udp_peer.join();
  close(listener);
  close(udp);
  std::printf("channel_demo: %s\n", ok ? "done" : "failed");
  return ok ? 0 : 1;
}
