// Proxy sockets: connect sockets that tunnel through an HTTP CONNECT or a
// SOCKS5 proxy, a UDP socket that relays through a SOCKS5 UDP association,
// and the process-wide proxy setting that QDCreateCnnTCPSocket and
// QDCreateUDPSocket (socket.h) follow.
//
// The proxied sockets implement the same interfaces as the direct ones and
// report through the same sinks, with these differences:
//   - a connect socket reports every outcome as OnConnected(success, socket,
//     0): the third argument is 0 for every proxy outcome, and a failure has
//     already closed the handle. On success Detach hands over the connection
//     to the proxy, whose tunnel already leads to the target; nothing of what
//     the target sent after the proxy's reply has been read;
//   - Connect returns 0 for a null host, port 0 or time-out 0, and for a
//     target host that the proxy's request cannot carry (see below); the
//     time-out applies to each step of the exchange separately;
//   - SetIpAndPort2Bind does nothing: proxy connections are never bound;
//   - the SOCKS5 UDP socket reports OnBind later, once the proxy granted the
//     association (OnBind(0, 0, 0, socket) when it did not), sends every
//     datagram to the proxy's relay with the SOCKS5 datagram header and
//     delivers only datagrams that come from the relay, with the sender
//     named in their header; proxy, relay and targets may be IPv4 or IPv6
//     (Create6 and the other text calls of socket.h; a socket of Create
//     tells IPv6 senders through OnRecv6).
//
// Limits: user names, passwords and target host names longer than 255 bytes
// are refused (SOCKS5 length fields are one byte); an HTTP CONNECT request
// without credentials holds at most 255 characters and "user:password" at
// most 127, so a longer target host or longer credentials are refused, and
// so is a target host with a control character or a blank in it for an HTTP
// proxy. Refusals happen before anything is sent. The proxy password is
// never logged.
//
// Threads: the sockets live on one IO task's thread like every socket
// (socket.h); sink calls come from that task's loop. The global setting may
// be changed from any thread; sockets copy it when they are created.
#ifndef QUENDAL_PROXY_H
#define QUENDAL_PROXY_H

#include "quendal/export.h"
#include "quendal/socket.h"

namespace halvik {
namespace av {

// Any int value may be passed; values other than these are refused.
enum QDProxyType : int {
  QDPROXY_TYPE_NONE = 0,
  QDPROXY_TYPE_HTTP = 1,
  QDPROXY_TYPE_SOCKS5 = 2,
};

// Stores the process-wide proxy setting: the type and the port always; host,
// user and password each only when the new text is neither null nor empty (a
// null or empty text keeps the stored one). Any thread.
QD_EXPORT void QDSetGlobalProxyInfo(QDProxyType type, const char* host, unsigned short port,
                                    const char* user, const char* password);

// The stored setting. Every out pointer except `type` may be null and is then
// skipped. The texts are the stored copies themselves (null when never set):
// do not free them; each stays valid until a QDSetGlobalProxyInfo call
// replaces it.
QD_EXPORT void QDGetGlobalProxyInfo(QDProxyType& type, char** host, unsigned short* port,
                                    char** user, char** password);

// A connect socket through the given proxy, owned by the caller (delete it
// through the interface on the IO task's thread that runs it): type NONE a
// direct connect socket, HTTP an HTTP CONNECT tunnel, SOCKS5 a SOCKS5
// CONNECT. Null for any other type, for a proxy without host or with port 0,
// for credentials the proxy's requests cannot carry, and when memory runs
// out. The texts are copied. An HTTP proxy sends credentials (after a 401 or
// 407 answer) whenever `user` is not null, even when it is empty; a SOCKS5
// proxy is offered user/password authentication only for a non-empty `user`.
// Call it on the IO task's thread.
QD_EXPORT CQDITCPCnnSocket* QDCreateProxyCnnTCPSocket(QDProxyType type, const char* host,
                                                      unsigned short port, const char* user,
                                                      const char* password);

// A UDP socket for the given proxy, owned by the caller: types NONE and HTTP
// a direct UDP socket (HTTP proxies carry no datagrams), SOCKS5 a socket that
// relays through a SOCKS5 UDP association. Null as for
// QDCreateProxyCnnTCPSocket. For SOCKS5, Create(timeout, ip, port) binds the
// local socket, starts the association (each step within `timeout` ms, 5000
// when 0) and returns 1; OnBind follows when the association is granted or
// refused. The association's control connection stays open for the life of
// the socket. Call it on the IO task's thread.
QD_EXPORT CQDIUDPSocket* QDCreateProxyUDPSocket(QDProxyType type, const char* host,
                                                unsigned short port, const char* user,
                                                const char* password);

// ---- name lookups of the connect sockets ----
//
// Connect sockets, proxy sockets and the HTTP connector that are given a
// host name on an IO task look it up on that task's own readiness loop
// (never blocking it) and race the addresses they get (Happy Eyeballs,
// RFC 8305): the AAAA and A lookups run in parallel, a preferred family
// answering late is waited for a short resolution delay, addresses are
// tried alternating by family, a new attempt starts every attempt delay
// while the earlier ones are still pending, and the first connection to
// complete wins (the others are closed). The hosts file, the search
// domains and options of resolv.conf and "localhost" behave as
// getaddrinfo(3) has them; names under "invalid" fail at once. Answers are
// kept in a cache shared by the whole process, each for its record's TTL
// (capped), failures for a short while. The synchronous qdnet_gethostbyname*
// functions (net.h) keep to getaddrinfo and block.
//
// Servers: the system's (resolv.conf) unless set here; until a call here
// sets them, the environment variable QUENDAL_DNS_SERVERS, read at the
// first lookup, may name them.

// Which address families a name-taking connect asks for, and in which order
// it tries them.
enum QDDnsFamily : int {
  QDDNS_FAMILY_PREFER_IPV6 = 0,  // AAAA and A, IPv6 first (the default)
  QDDNS_FAMILY_PREFER_IPV4 = 1,  // AAAA and A, IPv4 first
  QDDNS_FAMILY_IPV4_ONLY = 2,    // A only
  QDDNS_FAMILY_IPV6_ONLY = 3,    // AAAA only
};

// Sets the process-wide lookup setting: `servers` a comma-separated list of
// ADDR[:PORT] (IPv4 dotted, IPv6 in brackets when a port follows; port 53
// when none), null or empty for the system's servers; `timeout_ms` the time
// one lookup may take (0: 5000); `family` as above. Returns 1, or 0 (and
// nothing changed) for a server list that does not parse or an unknown
// family. Takes effect for lookups started afterwards. Any thread.
QD_EXPORT unsigned char QDSetGlobalDnsInfo(const char* servers, unsigned int timeout_ms,
                                           QDDnsFamily family);

// The current setting: the server list as set (or taken from the
// environment; "" for the system's) copied into `servers` (`servers_len`
// bytes, cut and always terminated; skipped when null), the lookup time-out
// and the family. Any thread.
QD_EXPORT void QDGetGlobalDnsInfo(char* servers, unsigned int servers_len, unsigned int* timeout_ms,
                                  QDDnsFamily* family);

// The two delays of the address race: how long an answer of the other
// family waits for the preferred one (default 50 ms), and how long an
// attempt runs alone before the next address is tried beside it (default
// 250 ms). Returns 1; 0 (nothing changed) for an attempt delay of 0. Any
// thread.
QD_EXPORT unsigned char QDSetHappyEyeballsInfo(unsigned int resolution_delay_ms,
                                               unsigned int attempt_delay_ms);

// Limits of the process-wide lookup cache: the longest time an answer is
// kept whatever its TTL (default 600 s), how long a name that does not
// exist is remembered (default 5000 ms; 0: not at all) and the most names
// kept (default 4096; the entries that expire first make room). Any thread.
QD_EXPORT void QDSetDnsCacheInfo(unsigned int max_ttl_s, unsigned int negative_ttl_ms,
                                 unsigned int max_entries);

// Forgets every cached answer. Any thread.
QD_EXPORT void QDFlushDnsCache();

// Answers the lookups of `host` for connects to `port` with `addresses`,
// in place of the hosts file, the cache and the servers: a comma-separated
// list of IPv4 and IPv6 address literals (IPv6 with or without brackets),
// kept in the order given. The connect sockets, the proxy sockets (for the
// proxy's own host) and the HTTP connector on IO tasks race these
// addresses, those of the families the setting asks for; a family the list
// has no address of fails as a name without an address of it. Port 0 covers
// every port that has no entry of its own. The host is matched without
// regard to case and a final dot. An entry replaces the earlier one of the
// same host and port. Returns 1, or 0 (nothing changed) for a null or empty
// host, a host that is itself an address, and an address list that does
// not parse. The synchronous qdnet_gethostbyname* functions and
// qdsocket_connect called off an IO task do not see the entries. Any
// thread; lookups started afterwards follow it.
QD_EXPORT unsigned char QDSetDnsOverride(const char* host, unsigned short port,
                                         const char* addresses);

// Removes the entry of `host` and `port` (port 0: the entry for every
// port); a null host removes every entry. Any thread.
QD_EXPORT void QDClearDnsOverride(const char* host, unsigned short port);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_PROXY_H
