// Socket primitives and name resolution, on loopback.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quendal/net.h"
#include "support/log_capture.h"
#include "support/net_peers.h"

using halvik::av::qdsocket_sendto;

namespace {

uint32_t Ip(const char* text) {
  in_addr a;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
  return a.s_addr;
}

TEST(QdnetText, StrToIpAndBack) {
  EXPECT_EQ(0xFFFFFFFFu, qdnet_strtoip(nullptr));
  EXPECT_EQ(0xFFFFFFFFu, qdnet_strtoip("not an address"));
  EXPECT_EQ(0xFFFFFFFFu, qdnet_strtoip("1.2.3"));
  EXPECT_EQ(Ip("10.1.2.3"), qdnet_strtoip("10.1.2.3"));
  EXPECT_STREQ("10.1.2.3", qdnet_iptostr(Ip("10.1.2.3")));
  EXPECT_STREQ("0.0.0.0", qdnet_iptostr(0));
}

TEST(QdnetText, StrToIp6AndIpToStr6) {
  unsigned char out[16];
  // Three results are told apart: -1 for null text, 0 for text that does not fit the family, 1 for
  // success.
  EXPECT_EQ(-1, qdnet_strtoip6(AF_INET, nullptr, out));
  EXPECT_EQ(0, qdnet_strtoip6(AF_INET, "::1", out));
  // inet_pton itself returns -1 for an unknown family, so the 0 expected here is the wrapper's own
  // rule.
  EXPECT_EQ(0, qdnet_strtoip6(12345, "1.2.3.4", out));
  ASSERT_EQ(1, qdnet_strtoip6(AF_INET, "1.2.3.4", out));
  EXPECT_EQ(0, memcmp(out, "\x01\x02\x03\x04", 4));
  // `out` has to keep this address, because the socket address below is filled from it.
  ASSERT_EQ(1, qdnet_strtoip6(AF_INET6, "::1", out));
  EXPECT_EQ(1, out[15]);

  sockaddr_storage ss{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  // Port and scope are set to non-zero values so that the check below can show they are left out
  // of the text.
  sin6->sin6_port = htons(80);
  sin6->sin6_scope_id = 3;
  memcpy(&sin6->sin6_addr, out, 16);
  char buf[65];
  EXPECT_STREQ("::1", qdnet_iptostr6(&ss, buf, sizeof(buf)));  // no port, no scope
  // "::1" needs four bytes with its terminator. Too little room gives null, whereas an unsupported
  // family below gives an empty string.
  EXPECT_EQ(nullptr, qdnet_iptostr6(&ss, buf, 2));             // too small
  ss.ss_family = AF_UNIX;
  EXPECT_STREQ("", qdnet_iptostr6(&ss, buf, sizeof(buf)));
}

TEST(QdnetText, ByteOrder) {
  // The values hold on a little-endian machine, where both directions are the same byte swap:
  // 0x1234 becomes 0x3412. On a big-endian one the calls would have nothing to swap.
  EXPECT_EQ(0x0807060504030201ull, qdnet_hton64(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull, qdnet_ntoh64(0x0807060504030201ull));
  EXPECT_EQ(0x3412, qdnet_hton16(0x1234));
  EXPECT_EQ(0x78563412u, qdnet_ntoh32(0x12345678u));
}

TEST(QdnetResolve, LiteralsAndFlags) {
  qdtest::ResetLog();
  unsigned char flag = 0;
  // The flag is set on failure as well, so it says nothing about whether an address was found.
  EXPECT_EQ(0u, qdnet_gethostbyname(nullptr, &flag));
  EXPECT_EQ(1, flag);

  // Clears the log so that the check for a missing resolver line covers the literal lookup alone.
  qdtest::ResetLog();
  flag = 0;
  EXPECT_EQ(Ip("10.1.2.3"), qdnet_gethostbyname("10.1.2.3", &flag));
  EXPECT_EQ(1, flag);
  EXPECT_FALSE(qdtest::LogContains("qdnet_gethostbyname")) << "a literal needs no resolver";

  // 0.0.0.0 is no usable literal: it goes to the resolver, which logs.
  qdnet_gethostbyname("0.0.0.0", &flag);
  EXPECT_TRUE(qdtest::LogContains("qdnet_gethostbyname  ", "qdnet"));

  EXPECT_EQ(Ip("127.0.0.1"), qdnet_gethostbyname("localhost", &flag));
  // The top-level name .invalid is reserved and never resolves, so the test needs no outside
  // network to get a failure.
  EXPECT_EQ(0u, qdnet_gethostbyname("no-such-host.invalid", &flag));
}

TEST(QdnetResolve, HostByNameEx) {
  tag_qdnet_iplist list;
  // A pattern of non-zero bytes makes sure that count and address are written by the call and not
  // left over.
  memset(&list, 0xAB, sizeof(list));
  unsigned char flag = 0;
  ASSERT_EQ(1, qdnet_gethostbyname_ex("10.1.2.3", &list, &flag));
  EXPECT_EQ(1u, list.count);
  EXPECT_EQ(Ip("10.1.2.3"), list.iplist[0]);
  // Differs from qdnet_gethostbyname, which sets the flag for a literal too.
  EXPECT_EQ(0, flag) << "a literal leaves the flag alone";

  ASSERT_EQ(1, qdnet_gethostbyname_ex("localhost", &list, &flag));
  EXPECT_EQ(1, flag);
  // ASSERT, because iplist[0] has no meaning in an empty list.
  ASSERT_GE(list.count, 1u);
  EXPECT_LE(list.count, 10u);
  EXPECT_EQ(Ip("127.0.0.1"), list.iplist[0]);

  flag = 0;
  EXPECT_EQ(0, qdnet_gethostbyname_ex(nullptr, &list, &flag));
  // The lookup before left at least one entry, so the zero shows that a failed call clears the
  // count.
  EXPECT_EQ(0u, list.count);
  EXPECT_EQ(1, flag);
  EXPECT_EQ(0, qdnet_gethostbyname_ex("no-such-host.invalid", &list, &flag));
}

TEST(QdnetResolve, HostByName6) {
  qdtest::ResetLog();
  tag_qdnet_iplist6 list;
  unsigned char flag = 0;
  // Here even a literal sets the flag and writes the Begin and End lines, unlike in the two IPv4
  // calls above.
  ASSERT_EQ(1, qdnet_gethostbyname6_ex("127.0.0.1", &list, &flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(1u, list.count);
  EXPECT_EQ(AF_INET, list.iplist[0].ss_family);
  EXPECT_TRUE(qdtest::LogContains("qdnet_gethostbyname6_ex: Begin gethostbyname 127.0.0.1"));
  EXPECT_TRUE(qdtest::LogContains("qdnet_gethostbyname6_ex: End gethostbyname 127.0.0.1"));

  EXPECT_EQ(0, qdnet_gethostbyname6_ex("no-such-host.invalid", &list, &flag));
  EXPECT_EQ(0u, list.count);
  // The 2 in the text is the value of AF_INET.
  EXPECT_TRUE(qdtest::LogContains(
      "qdnet_gethostbyname6_ex error, ai_family:2, domain:no-such-host.invalid"));

  sockaddr_storage out;
  memset(&out, 0x5A, sizeof(out));
  EXPECT_EQ(Ip("127.0.0.1"), qdnet_gethostbyname6("127.0.0.1", &flag, &out));
  EXPECT_EQ(AF_INET, out.ss_family);
  // The successful call has overwritten the pattern, so it is laid down again to show that a
  // failure writes nothing.
  memset(&out, 0x5A, sizeof(out));
  EXPECT_EQ(0u, qdnet_gethostbyname6("no-such-host.invalid", &flag, &out));
  EXPECT_EQ(0x5A, reinterpret_cast<unsigned char*>(&out)[0]) << "out stays untouched";
}

TEST(QdnetLocal, WanAndLocalAddresses) {
  EXPECT_EQ(0u, qdnet_getwanip());
  halvik::av::qdstl::vector<halvik::av::qd::strutf8> list;
  EXPECT_EQ(0, qdnet_getlocaliplist(nullptr));
  ASSERT_EQ(1, qdnet_getlocaliplist(&list));
  // The list may be empty on a machine that has just loopback; the loop then checks nothing and
  // the test still passes.
  for (unsigned int i = 0; i < list.size(); ++i) {
    std::string t = list[i].c_str();
    // rfind with position 0 looks at the start of the text alone: it returns 0 for a "127" prefix
    // and npos otherwise.
    EXPECT_NE(0u, t.rfind("127", 0)) << t;
    EXPECT_NE('0', t[0]) << t;
  }
  uint32_t ip = qdnet_getlocalip(0);
  // Loopback is always listed, so some address comes back.
  EXPECT_NE(0u, ip);
  qdnet_setwanip(Ip("192.0.2.1"));
  EXPECT_EQ(Ip("192.0.2.1"), qdnet_getwanip());
  // Puts back the initial zero, which the first check of this test expects if it runs again in the
  // same process.
  qdnet_setwanip(0);
}

TEST(QdsocketGuards, DataCallsRefuseWithoutSystemCall) {
  char buf[4] = {1, 2, 3, 4};
  uint32_t ip = 0;
  unsigned short port = 0;
  // The argument selects the kind of socket: 0 gives a datagram socket, 1 a stream socket, as the
  // tests below use them.
  int fd = qdsocket_create(0);
  ASSERT_NE(-1, fd);
  // The calls run while the array is being built, in the order written; the loop merely compares.
  // The cast on nullptr and the 0u choose between the text and the numeric overload of sendto. A
  // refused call gives 0, while a failed system call gives -1, as the closed-peer test shows.
  struct Row {
    const char* name;
    int result;
  } rows[] = {
      {"send fd -1", qdsocket_send(-1, buf, 4)},
      {"send null", qdsocket_send(fd, nullptr, 4)},
      {"send len 0", qdsocket_send(fd, buf, 0)},
      {"recv fd -1", qdsocket_recv(-1, buf, 4)},
      {"recv null", qdsocket_recv(fd, nullptr, 4)},
      {"recv size 0", qdsocket_recv(fd, buf, 0)},
      {"sendto text fd -1", qdsocket_sendto(-1, buf, 4, "127.0.0.1", 9)},
      {"sendto text null ip", qdsocket_sendto(fd, buf, 4, static_cast<const char*>(nullptr), 9)},
      {"sendto text bad ip", qdsocket_sendto(fd, buf, 4, "nonsense", 9)},
      {"sendto text port 0", qdsocket_sendto(fd, buf, 4, "127.0.0.1", 0)},
      {"sendto text len 0", qdsocket_sendto(fd, buf, 0, "127.0.0.1", 9)},
      {"sendto num ip 0", qdsocket_sendto(fd, buf, 4, 0u, 9)},
      {"sendto num null", qdsocket_sendto(fd, nullptr, 4, Ip("127.0.0.1"), 9)},
      {"recvfrom fd -1", qdsocket_recvfrom(-1, buf, 4, &ip, &port)},
      {"recvfrom size 0", qdsocket_recvfrom(fd, buf, 0, &ip, &port)},
  };
  for (const Row& r : rows) EXPECT_EQ(0, r.result) << r.name;
  EXPECT_EQ(0u, qdsocket_getunreaddatalen(-1));
  EXPECT_EQ(0, qdsocket_close(-1));
  EXPECT_EQ(0, qdsocket_isvalid(-1));
  EXPECT_EQ(0, qdsocket_setmulticastttl(fd, 4));
  EXPECT_EQ(1, qdsocket_joingroup(fd, 0, 0));
  EXPECT_EQ(1, qdsocket_close(fd));
}

TEST(QdsocketTcp, ConnectSendRecvOnLoopback) {
  qdtest::EchoPeer peer;
  int fd = qdsocket_create(1);
  ASSERT_NE(-1, fd);
  EXPECT_EQ(1, qdsocket_setnodelay(fd, 1));
  EXPECT_EQ(1, qdsocket_setsendbufsize(fd, 65536));
  uint32_t size = 0;
  EXPECT_EQ(1, qdsocket_getsendbufsize(fd, &size));
  // At least, not exactly: Linux doubles the requested buffer size for its own bookkeeping.
  EXPECT_GE(size, 65536u);
  qdtest::ResetLog();
  EXPECT_EQ(1, qdsocket_connect(fd, "localhost", peer.port())) << "in progress counts";
  EXPECT_TRUE(qdtest::LogContains("qdsocket_connect dns[localhost->127.0.0.1] "));
  // The socket does not block, so the connect may still be under way. It becomes writable when the
  // connect has ended, and the send that follows shows that it succeeded.
  pollfd p{fd, POLLOUT, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  EXPECT_EQ(5, qdsocket_send(fd, "hello", 5));
  pollfd r{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&r, 1, 5000));
  // Asking for the unread length takes nothing out of the socket; the recv below still gets all
  // five bytes.
  EXPECT_EQ(5u, qdsocket_getunreaddatalen(fd));
  // Zeroed so that the five received bytes are followed by a terminator for the string comparison.
  char buf[8] = {};
  EXPECT_EQ(5, qdsocket_recv(fd, buf, sizeof(buf)));
  EXPECT_STREQ("hello", buf);

  uint32_t ip = 0;
  unsigned short port = 0;
  ASSERT_EQ(1, qdsocket_getpeername(fd, &ip, &port));
  EXPECT_EQ(Ip("127.0.0.1"), ip);
  EXPECT_EQ(peer.port(), port);
  halvik::av::qd::strutf8 text;
  ASSERT_EQ(1, qdsocket_getsockname6(fd, &text, &port));
  EXPECT_STREQ("127.0.0.1", text.c_str());
  EXPECT_NE(0, port);
  EXPECT_EQ(1, qdsocket_close(fd));

  qdtest::ResetLog();
  int fd2 = qdsocket_create(1);
  EXPECT_EQ(0, qdsocket_connect(fd2, "no-such-host.invalid", 80));
  EXPECT_TRUE(qdtest::LogContains("qdsocket_connect dns[no-such-host.invalid] fail"));
  qdsocket_close(fd2);
}

TEST(QdsocketTcp, SendToClosedPeerRaisesNoSignal) {
  // SIGPIPE keeps its default action: a send without MSG_NOSIGNAL would end
  // the test binary.
  signal(SIGPIPE, SIG_DFL);
  qdtest::SocketPair pair;
  // ReleaseB takes the handle away from the pair, so it is closed once, here. `a` stays with the
  // pair, which is why the test does not close it.
  close(pair.ReleaseB());
  int fd = pair.a;
  int r = 0;
  // The first sends may still succeed before the close is noticed. The loop stops at the first
  // negative result and gives up after 100 tries, about a tenth of a second.
  for (int i = 0; i < 100 && r >= 0; ++i) {
    r = qdsocket_send(fd, "x", 1);
    if (r >= 0) usleep(1000);
  }
  EXPECT_EQ(-1, r);
  int err = qdnet_getlasterror();
  // Which of the two arrives depends on how the close reached this end, so both are accepted.
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
}

TEST(QdsocketUdp, SendToAndRecvFrom) {
  qdtest::UdpEchoPeer peer;
  int fd = qdsocket_create(0);
  ASSERT_NE(-1, fd);
  // Port 0 lets the kernel pick a free port, so parallel tests do not collide.
  ASSERT_EQ(1, qdsocket_bind(fd, Ip("127.0.0.1"), 0));
  EXPECT_EQ(3, qdsocket_sendto(fd, "abc", 3, "127.0.0.1", peer.port()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  char buf[8] = {};
  uint32_t ip = 0;
  unsigned short port = 0;
  // A datagram arrives whole or not at all, so one recvfrom gives all three bytes and the sender's
  // address.
  EXPECT_EQ(3, qdsocket_recvfrom(fd, buf, sizeof(buf), &ip, &port));
  EXPECT_EQ(Ip("127.0.0.1"), ip);
  EXPECT_EQ(peer.port(), port);
  // The second round goes through the numeric overload; the first one used the text form.
  EXPECT_EQ(2, qdsocket_sendto(fd, "de", 2, Ip("127.0.0.1"), peer.port()));
  ASSERT_EQ(1, poll(&p, 1, 5000));
  EXPECT_EQ(2, qdsocket_recvfrom(fd, buf, sizeof(buf), &ip, &port));
  qdsocket_close(fd);
}

TEST(QdsocketCreate, HighHandleIsLoggedAndReturned) {
  // Move the next free handle above 1023 with dup2 placeholders.
  std::vector<int> placeholders;
  int target = 1024;
  // A new descriptor gets the lowest free number, so all numbers from 3 up to the target have to
  // be taken. The process limit for open files must allow 1024, or dup2 cannot reach it.
  for (int fd = 3; fd <= target; ++fd) {
    // Fills unused numbers only: dup2 onto an open descriptor would close it under its owner.
    if (fcntl(fd, F_GETFD) == -1) {
      if (dup2(0, fd) == fd) placeholders.push_back(fd);
    }
  }
  qdtest::ResetLog();
  // Now 1024 is the lowest free number and the next socket must get it.
  close(target);
  // Taken off the list because the number will belong to the new socket, and the cleanup loop
  // would close it a second time.
  placeholders.erase(std::remove(placeholders.begin(), placeholders.end(), target),
                     placeholders.end());
  int fd = qdsocket_create(1);
  EXPECT_EQ(target, fd);
  EXPECT_EQ(1u, qdtest::LogCount("qdsocket is overFlow :1024"));
  qdsocket_close(fd);
  for (int p : placeholders) close(p);
}

}  // namespace
