// IPv6 through each layer on ::1: the connect socket to an IPv6 literal,
// listening and UDP with the address-text primitives, the framed socket
// over an IPv6 connection, and SOCKS5 and HTTP CONNECT proxies that listen
// on ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "quendal/combine_socket.h"
#include "quendal/net.h"
#include "quendal/proxy.h"
#include "quendal/socket.h"
#include "quendal/task_io.h"
#include "support/combine_fixture.h"
#include "support/connect_probe.h"
#include "support/net_peers.h"
#include "support/proxy_daemons.h"

using namespace halvik::av;

namespace {

// A TCP echo server on [::1], port 0, one connection at a time, on its own
// thread; made with the library's IPv6 primitives.
class Echo6 {
 public:
  Echo6() {
    fd_ = qdsocket_create6(1, 0, AF_INET6);
    int one = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    ok_ = qdsocket_bind6(fd_, "::1", 0) && qdsocket_listen(fd_, 8) &&
          qdsocket_getsockname6(fd_, nullptr, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Echo6() {
    stop_ = true;
    thread_.join();
    qdsocket_close(fd_);
  }
  bool ok() const { return ok_; }
  unsigned short port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      int c = qdsocket_accept(fd_);
      if (c < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      char buf[4096];
      for (;;) {
        ssize_t n = recv(c, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
          if (stop_) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

qdtest::ConnectOutcome DirectConnect(qdtest::IOTaskRunner& io, const char* host,
                                     unsigned short port) {
  return qdtest::RunConnect(
      io, [] { return QDCreateNoneProxyCnnTCPSocket(); }, host, port, 3000);
}

TEST(Ipv6Concurrent, ConnectSocketToIpv6Literals) {
  Echo6 echo;
  ASSERT_TRUE(echo.ok());
  qdtest::IOTaskRunner io;
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    qdtest::ConnectOutcome out = DirectConnect(io, host, echo.port());
    ASSERT_EQ(1, out.success);
    qd::strutf8 peer;
    unsigned short port = 0;
    EXPECT_EQ(1, qdsocket_getpeername6(out.handle, &peer, &port));
    EXPECT_STREQ("::1", peer.c_str());
    EXPECT_EQ(echo.port(), port);
    EXPECT_EQ("over six", qdtest::EchoThrough(out.handle, "over six"));
    close(out.handle);
  }
}

TEST(Ipv6Concurrent, FramedEchoOverIpv6) {
  Echo6 echo;
  ASSERT_TRUE(echo.ok());
  qdtest::IOTaskRunner io;
  qdtest::ConnectOutcome out = DirectConnect(io, "::1", echo.port());
  ASSERT_EQ(1, out.success);
  qdtest::CombineSink sink;
  std::unique_ptr<CQDICombineTCPSocket> framed;
  std::string packet = qdtest::Packet2("a framed packet over IPv6");
  ASSERT_TRUE(io.Run([&] {
    framed.reset(QDCreateCombineTCPSocket());
    framed->SetSink(&sink);
    framed->SetPacketLenFun(2, &qdtest::Len2, 1024);
    framed->Attach(out.handle);
    framed->SelectEvent(6, 0);
    EXPECT_EQ(packet.size(), framed->Send(packet.data(), static_cast<unsigned int>(packet.size())));
  }));
  ASSERT_TRUE(sink.recvs.WaitFor(1));
  ASSERT_EQ(1u, sink.Packets().size());
  EXPECT_EQ(packet, sink.Packets()[0]);
  qd::strutf8 peer;
  unsigned short port = 0;
  ASSERT_TRUE(io.Run([&] { framed->GetPeerName(&peer, &port); }));
  EXPECT_STREQ("::1", peer.c_str());
  io.Run([&] { framed.reset(); });
}

TEST(Ipv6, UdpDatagramsBothWays) {
  int a = qdsocket_create6(0, 0, AF_INET6);
  int b = qdsocket_create6(0, 0, AF_INET6);
  ASSERT_EQ(1, qdsocket_bind6(a, "::1", 0));
  ASSERT_EQ(1, qdsocket_bind6(b, "[::1]", 0));
  unsigned short pa = 0, pb = 0;
  qdsocket_getsockname6(a, nullptr, &pa);
  qdsocket_getsockname6(b, nullptr, &pb);
  EXPECT_EQ(5, qdsocket_sendto6(a, "hello", 5, "::1", pb));
  char buf[16] = {0};
  char from[46] = {0};
  unsigned short from_port = 0;
  int n = -1;
  for (int i = 0; i < 200 && n < 0; ++i) {
    n = qdsocket_recvfrom6(b, buf, sizeof(buf), from, sizeof(from), &from_port);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(5, n);
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_STREQ("::1", from);
  EXPECT_EQ(pa, from_port);
  struct Refused {
    const char* name;
    int fd;
    const char* ip;
    unsigned short port;
  } refused[] = {{"no handle", -1, "::1", pb},
                 {"no address", a, "not an address", pb},
                 {"port 0", a, "::1", 0},
                 {"null text", a, nullptr, pb}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(0, qdsocket_sendto6(r.fd, "x", 1, r.ip, r.port));
  }
  EXPECT_EQ(0, qdsocket_bind6(a, "127.0.0.1x", 0));
  qdsocket_close(a);
  qdsocket_close(b);
}

TEST(Ipv6Concurrent, Socks5ProxyOnIpv6) {
  qdtest::DanteDaemon dante(false, "::1");
  ASSERT_TRUE(dante.started()) << dante.error();
  qdtest::IOTaskRunner io;
  qdtest::EchoPeer echo;
  qdtest::ConnectOutcome out = qdtest::RunConnect(
      io,
      [&] {
        return QDCreateProxyCnnTCPSocket(QDPROXY_TYPE_SOCKS5, "::1", dante.port(), nullptr,
                                         nullptr);
      },
      "127.0.0.1", echo.port(), 3000);
  ASSERT_EQ(1, out.success);
  EXPECT_EQ("through socks on ::1", qdtest::EchoThrough(out.handle, "through socks on ::1"));
  close(out.handle);
}

TEST(Ipv6Concurrent, HttpConnectProxyOnIpv6) {
  qdtest::TinyproxyDaemon tinyproxy("", "", "::1");
  ASSERT_TRUE(tinyproxy.started()) << tinyproxy.error();
  qdtest::IOTaskRunner io;
  qdtest::EchoPeer echo;
  qdtest::ConnectOutcome out = qdtest::RunConnect(
      io,
      [&] {
        return QDCreateProxyCnnTCPSocket(QDPROXY_TYPE_HTTP, "::1", tinyproxy.port(), nullptr,
                                         nullptr);
      },
      "127.0.0.1", echo.port(), 3000);
  ASSERT_EQ(1, out.success);
  EXPECT_EQ("through CONNECT on ::1", qdtest::EchoThrough(out.handle, "through CONNECT on ::1"));
  close(out.handle);
}

}  // namespace
