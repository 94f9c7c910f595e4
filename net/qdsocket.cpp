// qdsocket_*: socket handles and the calls on them.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/dns_resolver.h"
#include "net/loop_context.h"
#include "quendal/log.h"
#include "quendal/net.h"
#include "quendal/task_io.h"

namespace {

const char kTag[] = "qdnet";

// Reads the current flags first, so that adding O_NONBLOCK leaves the others as they were.
bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Close-on-exec is set in the socket call itself, leaving no moment in which another thread's fork
// and exec could inherit the descriptor.
int NewSocket(int family, bool tcp) {
  return socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : 0);
}

// The result is dropped: an option that cannot be set does not make socket creation fail.
void SetIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof(value));
}

// Splits milliseconds into seconds and microseconds: 1500 becomes tv_sec 1 and tv_usec 500000.
void SetTimeoutOption(int fd, int name, unsigned int ms) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv));
}

// Returns 1 on success; on failure returns 0 and leaves *size untouched. Linux doubles a buffer
// size when it is set, so 65536, if within the system limit, reads back as 131072.
unsigned char GetIntOption(int fd, int name, uint32_t* size) {
  if (fd == -1 || !size) return 0;
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, SOL_SOCKET, name, &v, &len) != 0) return 0;
  *size = static_cast<uint32_t>(v);
  return 1;
}

unsigned char SetBufOption(int fd, int name, uint32_t size) {
  if (fd == -1) return 0;
  int v = static_cast<int>(size);
  return setsockopt(fd, SOL_SOCKET, name, &v, sizeof(v)) == 0;
}

// The signature shared by getpeername and getsockname, which lets Name4 and Name6 serve both ends
// of a connection.
typedef int (*NameQuery)(int, struct sockaddr*, socklen_t*);

// Gives the address in network order, ready for another sockaddr_in, but the port in host order.
// Either output may be null, and both stay untouched when the query fails.
unsigned char Name4(NameQuery query, int fd, uint32_t* ip, unsigned short* port) {
  if (fd == -1) return 0;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  socklen_t len = sizeof(sin);
  if (query(fd, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0) return 0;
  if (ip) *ip = sin.sin_addr.s_addr;
  if (port) *port = ntohs(sin.sin_port);
  return 1;
}

unsigned char Name6(NameQuery query, int fd, halvik::av::qd::strutf8* text, unsigned short* port) {
  if (fd == -1) return 0;
  // sockaddr_storage has room for either family, so the query works on IPv4 and IPv6 sockets
  // alike.
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  if (query(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
  char buf[65];
  memset(buf, 0, sizeof(buf));
  const char* s = qdnet_iptostr6(&ss, buf, sizeof(buf));
  // An address that cannot be turned into text gives an empty string, and the call still returns
  // 1.
  if (text) *text = halvik::av::qd::strutf8(s ? s : "");
  if (port) {
    if (ss.ss_family == AF_INET)
      *port = ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    else if (ss.ss_family == AF_INET6)
      *port = ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
  }
  return 1;
}

// The IPv4 address ip:port (ip in network order, port in host order).
struct sockaddr_in Ipv4Address(uint32_t ip, unsigned short port) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = ip;
  return sin;
}

int SendTo4(int fd, const void* data, uint32_t len, uint32_t ip, unsigned short port) {
  struct sockaddr_in sin = Ipv4Address(ip, port);
  // MSG_NOSIGNAL makes a broken connection come back as an error instead of a SIGPIPE that would
  // by default end the process.
  ssize_t r =
      sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
  return static_cast<int>(r);
}

}  // namespace

QD_BEGIN_EXTERN_C

int qdsocket_create(unsigned char tcp) {
  int fd = NewSocket(AF_INET, tcp != 0);
  if (fd == -1) {
    qdsyslog(1, kTag, __LINE__, "qdsocket_create error: qdsocket_isInvalid ");
    return -1;
  }
  if (!SetNonBlocking(fd)) {
    qdsyslog(1, kTag, __LINE__, "qdsocket_create error: !setnonblock invalid ");
    // The descriptor is not yet the caller's, so it has to be closed here or it would leak.
    close(fd);
    return -1;
  }
  // Without SO_BROADCAST the system refuses datagrams sent to a broadcast address.
  if (!tcp) SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  // A descriptor above 1023 is only logged; the caller still receives it and owns it.
  if (fd > 1023)
    qdsyslog(
        1, kTag, __LINE__,
        "============= qdsocket_create error: qdsocket is overFlow :%d ==================", fd);
  return fd;
}

int qdsocket_create6(unsigned char tcp, int unused, int family) {
  (void)unused;
  // The caller picks the family, so this also makes IPv4 sockets. Failures return -1 without a log
  // entry, unlike in qdsocket_create.
  int fd = NewSocket(family, tcp != 0);
  if (fd == -1) return -1;
  if (!SetNonBlocking(fd)) {
    close(fd);
    return -1;
  }
  if (!tcp) SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  return fd;
}

int qdsocket_create_block(unsigned char tcp, unsigned int send_timeout_ms,
                          unsigned int recv_timeout_ms) {
  // The socket stays in blocking mode, as SetNonBlocking is not called. A timeout of 0 leaves its
  // option unset, so that direction waits without limit.
  int fd = NewSocket(AF_INET, tcp != 0);
  if (fd == -1) return -1;
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (send_timeout_ms) SetTimeoutOption(fd, SO_SNDTIMEO, send_timeout_ms);
  if (recv_timeout_ms) SetTimeoutOption(fd, SO_RCVTIMEO, recv_timeout_ms);
  if (!tcp) SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
  return fd;
}

unsigned char qdsocket_close(int fd) {
  if (fd == -1) return 0;
  return close(fd) == 0;
}

unsigned char qdsocket_isvalid(int fd) {
  return fd != -1;
}

unsigned char qdsocket_setsendbufsize(int fd, uint32_t size) {
  return SetBufOption(fd, SO_SNDBUF, size);
}
unsigned char qdsocket_setrecvbufsize(int fd, uint32_t size) {
  return SetBufOption(fd, SO_RCVBUF, size);
}
unsigned char qdsocket_getsendbufsize(int fd, uint32_t* size) {
  return GetIntOption(fd, SO_SNDBUF, size);
}
unsigned char qdsocket_getrecvbufsize(int fd, uint32_t* size) {
  return GetIntOption(fd, SO_RCVBUF, size);
}

unsigned char qdsocket_setnodelay(int fd, unsigned char on) {
  if (fd == -1) return 0;
  int v = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) == 0;
}

unsigned char qdsocket_setmulticastttl(int fd, int ttl) {
  (void)fd;
  (void)ttl;
  return 0;
}

unsigned char qdsocket_joingroup(int fd, uint32_t group, uint32_t local) {
  (void)fd;
  (void)group;
  (void)local;
  return 1;
}

// Resolves host to an IPv4 address and starts connecting. A return of 1 means connected or, on a
// non-blocking socket, still in progress, so the caller must wait for the socket to become
// writable and then check the outcome. On a thread with an event loop, names are answered without
// waiting; otherwise qdnet_gethostbyname does the work.
unsigned char qdsocket_connect(int fd, const char* host, unsigned short port) {
  unsigned char flag = 0;
  uint32_t ip = 0;
  if (!host) {
    qdnet_gethostbyname(host, &flag);
    qdsyslog(1, kTag, __LINE__, "qdsocket_connect dns[%s] fail", "");
    return 0;
  }
  // A result of 0xFFFFFFFF is taken to mean that host is a name rather than a dotted address.
  if (qdnet_strtoip(host) == 0xFFFFFFFFu && halvik::av::CQDTaskIO::GetFevent()) {
    // An IO task never waits for a lookup: a name is taken from what is
    // known at once (hosts file, cache); otherwise its lookup goes on in
    // the background, for a later call to find in the cache.
    halvik::av::netinternal::DnsResult r;
    // False means there is no answer yet; true means the answer is final, though it may be a
    // failure, which r.ok() tells apart below.
    if (!halvik::av::netinternal::AnswerWithoutWaiting(host, AF_INET, &r, port)) {
      halvik::av::netinternal::LoopContext* c = halvik::av::netinternal::LoopContext::Current();
      halvik::av::netinternal::DnsResolver* resolver = c ? c->Resolver() : nullptr;
      if (resolver) resolver->Prefetch(host, AF_INET);
      qdsyslog(1, kTag, __LINE__,
               "qdsocket_connect dns[%s] fail: not known yet, an IO task does not wait for the "
               "lookup%s",
               host, resolver ? " (it goes on in the background)" : "");
      // Set after logging, so that nothing the log call does to errno can hide it. EAGAIN tells
      // the caller that a later attempt may succeed.
      errno = EAGAIN;
      return 0;
    }
    if (!r.ok()) {
      qdsyslog(
          1, kTag, __LINE__, "qdsocket_connect dns[%s] fail: %s", host,
          r.reason.empty() ? halvik::av::netinternal::DnsStatusText(r.status) : r.reason.c_str());
      return 0;
    }
    // The four bytes are copied as they stand, because ip goes unchanged into sin_addr.
    memcpy(&ip, r.addresses.front().bytes, 4);
  } else {
    ip = qdnet_gethostbyname(host, &flag);
  }
  // An address of 0 counts as a failed lookup on both paths.
  if (ip == 0) {
    qdsyslog(1, kTag, __LINE__, "qdsocket_connect dns[%s] fail", host);
    return 0;
  }
  const char* dotted = qdnet_iptostr(ip);
  // Logged only when the text differs from the resolved address, which leaves out hosts already
  // given in dotted form.
  if (strcmp(host, dotted) != 0)
    qdsyslog(3, kTag, __LINE__, "qdsocket_connect dns[%s->%s] ", host, dotted);
  if (fd == -1) return 0;
  struct sockaddr_in sin = Ipv4Address(ip, port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0) return 1;
  // EINPROGRESS is the normal result of a non-blocking connect and counts as success here.
  return errno == EINPROGRESS;
}

// An ip of 0 binds to all local interfaces, and port 0 lets the system choose a port, which
// qdsocket_getsockname then reports.
unsigned char qdsocket_bind(int fd, uint32_t ip, unsigned short port) {
  if (fd == -1) return 0;
  struct sockaddr_in sin = Ipv4Address(ip, port);
  return bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0;
}

unsigned char qdsocket_listen(int fd, int backlog) {
  if (fd == -1) return 0;
  return listen(fd, backlog) == 0;
}

int qdsocket_accept(int fd) {
  if (fd == -1) return -1;
  // On Linux an accepted socket does not inherit O_NONBLOCK, so the listener's mode is read and
  // passed on to accept4.
  int fl = fcntl(fd, F_GETFL, 0);
  int flags = SOCK_CLOEXEC | ((fl >= 0 && (fl & O_NONBLOCK)) ? SOCK_NONBLOCK : 0);
  int r;
  do {
    r = accept4(fd, nullptr, nullptr, flags);
  } while (r == -1 && errno == EINTR);
  // Only an interrupted call is repeated; a non-blocking listener with no pending connection
  // returns -1 with errno EAGAIN.
  return r;
}

// May send fewer than len bytes, so the caller has to keep the rest. Refused arguments give 0, a
// failed send -1 with errno set.
int qdsocket_send(int fd, const void* data, uint32_t len) {
  if (!data || len == 0 || fd == -1) return 0;
  return static_cast<int>(send(fd, data, len, MSG_NOSIGNAL));
}

// A result of 0 stands both for a TCP peer's orderly close and for refused arguments; -1 leaves
// the reason in errno.
int qdsocket_recv(int fd, void* buf, uint32_t size) {
  if (!buf || size == 0 || fd == -1) return 0;
  return static_cast<int>(recv(fd, buf, size, 0));
}

uint32_t qdsocket_getunreaddatalen(int fd) {
  if (fd == -1) return 0;
  int n = 0;
  // For a TCP socket this counts the bytes waiting, for a UDP socket on Linux the size of the next
  // datagram. A failed query also gives 0.
  if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<uint32_t>(n);
}

unsigned char qdsocket_getpeername(int fd, uint32_t* ip, unsigned short* port) {
  return Name4(&getpeername, fd, ip, port);
}

unsigned char qdsocket_getsockname(int fd, uint32_t* ip, unsigned short* port) {
  return Name4(&getsockname, fd, ip, port);
}

int qdsocket_recvfrom(int fd, void* buf, uint32_t size, uint32_t* ip, unsigned short* port) {
  if (fd == -1 || !buf || size == 0) return 0;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  socklen_t len = sizeof(sin);
  ssize_t r = recvfrom(fd, buf, size, 0, reinterpret_cast<struct sockaddr*>(&sin), &len);
  // The sender is reported only along with data; an empty datagram returns 0 and leaves ip and
  // port as they were.
  if (r > 0) {
    if (ip) *ip = sin.sin_addr.s_addr;
    if (port) *port = ntohs(sin.sin_port);
  }
  return static_cast<int>(r);
}

namespace {

// ip:port of the family `family` (an IPv4 text on an AF_INET6 socket
// becomes IPv4-mapped); 0 when the text is no such address.
socklen_t AddressOf(int family, const char* ip, unsigned short port, struct sockaddr_storage* out) {
  // Zeroing matters below: an empty text leaves the address all zero, which is the wildcard
  // address in both families.
  memset(out, 0, sizeof(*out));
  std::string text = ip ? ip : "";
  // Strips URL-style brackets, so "[::1]" becomes "::1". A bare "[]" is left alone and then fails
  // to parse, rather than turning into the wildcard.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (family == AF_INET6) {
    struct sockaddr_in6* a = reinterpret_cast<struct sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (text.empty()) return sizeof(*a);
    if (inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1) return sizeof(*a);
    struct in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return 0;
    a->sin6_addr.s6_addr[10] = 0xFF;
    a->sin6_addr.s6_addr[11] = 0xFF;
    memcpy(&a->sin6_addr.s6_addr[12], &v4, 4);
    return sizeof(*a);
  }
  // Whatever is not AF_INET6 is handled as IPv4, including the -1 from FamilyOf when its query
  // fails.
  struct sockaddr_in* a = reinterpret_cast<struct sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  if (text.empty()) return sizeof(*a);
  return inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1 ? sizeof(*a) : 0;
}

// Asks the socket itself, so callers need not remember which family it was created with; this
// works before a bind too.
int FamilyOf(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family;
}

}  // namespace

unsigned char qdsocket_bind6(int fd, const char* ip, unsigned short port) {
  if (fd == -1) return 0;
  struct sockaddr_storage ss;
  // A null or empty ip binds to the wildcard address. Text that is no address gives length 0, and
  // bind is then not called.
  socklen_t len = AddressOf(FamilyOf(fd), ip, port, &ss);
  return len != 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) == 0;
}

int qdsocket_sendto6(int fd, const void* data, uint32_t len, const char* ip, unsigned short port) {
  // An empty ip is refused here because AddressOf would accept it as the wildcard, which is meant
  // for binding and not as a destination.
  if (fd == -1 || !data || len == 0 || !ip || !*ip || port == 0) return 0;
  struct sockaddr_storage ss;
  socklen_t n = AddressOf(FamilyOf(fd), ip, port, &ss);
  if (n == 0) return 0;
  return static_cast<int>(
      sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&ss), n));
}

int qdsocket_recvfrom6(int fd, void* buf, uint32_t size, char* ip, int ip_len,
                       unsigned short* port) {
  if (fd == -1 || !buf || size == 0) return 0;
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  ssize_t r = recvfrom(fd, buf, size, 0, reinterpret_cast<struct sockaddr*>(&ss), &len);
  if (r > 0) {
    // When the address cannot be written as text, the buffer becomes an empty string, so the
    // caller does not read what it held before.
    if (ip && ip_len > 0 && !qdnet_iptostr6(&ss, ip, ip_len)) ip[0] = '\0';
    if (port)
      *port = ss.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port)
                  : ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
  }
  return static_cast<int>(r);
}

QD_END_EXTERN_C

unsigned char qdsocket_getpeername6(int fd, halvik::av::qd::strutf8* text, unsigned short* port) {
  return Name6(&getpeername, fd, text, port);
}

unsigned char qdsocket_getsockname6(int fd, halvik::av::qd::strutf8* text, unsigned short* port) {
  return Name6(&getsockname, fd, text, port);
}

namespace halvik {
namespace av {

int qdsocket_sendto(int fd, const void* data, uint32_t len, const char* ip, unsigned short port) {
  if (fd == -1 || len == 0 || !data || !ip || port == 0) return 0;
  // A text that is no address is refused instead of turning into the
  // broadcast address.
  struct in_addr a;
  // Takes strict dotted IPv4 only: names are not looked up, and bracketed or IPv6 texts return 0.
  if (inet_pton(AF_INET, ip, &a) != 1) return 0;
  return SendTo4(fd, data, len, a.s_addr, port);
}

// Takes ip in network order. An address of 0 is refused, but the broadcast address 0xFFFFFFFF
// passes through.
int qdsocket_sendto(int fd, const void* data, uint32_t len, uint32_t ip, unsigned short port) {
  if (fd == -1 || len == 0 || !data || ip == 0 || port == 0) return 0;
  return SendTo4(fd, data, len, ip, port);
}

}  // namespace av
}  // namespace halvik
