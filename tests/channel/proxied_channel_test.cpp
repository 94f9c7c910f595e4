// Both channels through a real SOCKS5 proxy (dante), chosen by the global
// proxy setting: the TCP channel over a SOCKS5 CONNECT tunnel, the UDP
// channel over a SOCKS5 UDP association.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendal/proxy.h"
#include "support/channel_peers.h"
#include "support/proxy_daemons.h"
#include "tests/channel/channel_rig.h"

using namespace halvik::av;
using qdtest::ChannelRig;
using qdtest::Transport;

namespace {

// The global proxy setting for a scope; direct connections afterwards.
class ScopedGlobalProxy {
 public:
  ScopedGlobalProxy(QDProxyType type, unsigned short port) {
    QDSetGlobalProxyInfo(type, "127.0.0.1", port, nullptr, nullptr);
  }
  ~ScopedGlobalProxy() { QDSetGlobalProxyInfo(QDPROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr); }
};

// The port at the other end of a connected handle.
unsigned short PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

TEST(ProxiedChannelConcurrent, BothChannelsFollowTheGlobalSocks5Setting) {
  qdtest::DanteDaemon dante(false);
  ASSERT_TRUE(dante.started()) << dante.error();
  ScopedGlobalProxy proxy(QDPROXY_TYPE_SOCKS5, dante.port());
  qdtest::FramedPeer tcp_echo;
  qdtest::UdpPeer udp_echo;
  struct Row {
    const char* name;
    Transport transport;
    unsigned short port;
  } rows[] = {
      {"tcp", Transport::kTcp, tcp_echo.port()},
      {"udp", Transport::kUdp, udp_echo.port()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRig rig(row.transport);
    // Queued before the connection (TCP) or the proxy's grant (UDP).
    for (unsigned int id = 1; id <= 3; ++id) ASSERT_EQ(id, rig.Send(id, 3, 5000, 1));
    rig.Connect(row.port);
    ASSERT_TRUE(rig.sink->connected.WaitFor(1));
    EXPECT_EQ(std::vector<unsigned char>{1}, rig.sink->Connects());
    ASSERT_TRUE(rig.sink->received.WaitFor(3));
    std::vector<std::string> got = rig.sink->Recvs();
    for (unsigned int i = 0; i < 3; ++i) EXPECT_EQ(i + 1, qdtest::RequestId(got[i]));
    if (row.transport == Transport::kTcp) {
      ASSERT_TRUE(rig.Run([&] {
        EXPECT_EQ(dante.port(), PeerPort(rig.channel->NativeSocket())) << "connected to the proxy";
      }));
    } else {
      unsigned short own = 0;
      ASSERT_TRUE(rig.Run([&] { own = qdtest::LocalPort(rig.channel->NativeSocket()); }));
      EXPECT_NE(own, udp_echo.arrivals().All()[0].from_port) << "sent by the proxy's relay";
    }
  }
}

}  // namespace
