// CHttpPool: the process's idle HTTP/1.1 connections, for any client on any
// IO task (internal to the HTTP client).
//
// A client whose kept connection it no longer needs (it is deleted or
// stopped, or its next request goes elsewhere) parks it here: the handle,
// unregistered from its IO task's loop, and for https its open TLS session.
// The next client that asks for the same key takes it and registers the
// handle with its own loop. A parked connection belongs to the pool alone,
// so it is never used by two clients or two threads at once.
//
// The key is what a kept connection must match to serve a request: scheme,
// host text (as the request names it), port, whether it goes through the
// proxy, the TLS trust it was verified with, and the local bind address.
// Only connections whose last response ended exactly are parked (the
// client's rule). A connection that shows anything readable (the peer's
// close, stray bytes) is closed instead of handed out; one that dies
// between the check and its use is the client's stale-connection retry.
//
// Limits (settings, qd_httpclient_set_pool_*): idle connections are closed
// after the idle time-out (default 60 s) by the pool's own timer thread;
// at most `per_key` (default 6) per key and `total` (default 64) in all are
// kept, the oldest closed first to make room.
//
// Threads: every function may be called from any thread; one lock guards
// the lists, and connections are closed outside it.
#ifndef QUENDAL_HTTP_HTTP_POOL_H
#define QUENDAL_HTTP_HTTP_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "http/tls_session.h"

namespace halvik {
namespace av {

class CTlsContext;

struct HttpPoolKey {
  bool tls = false;
  std::string host;
  unsigned short port = 0;
  bool proxy = false;                  // made through the global proxy
  const CTlsContext* trust = nullptr;  // https: the context it was verified with
  std::string bind_ip;
  unsigned short bind_port = 0;

  bool operator==(const HttpPoolKey& o) const {
    return tls == o.tls && port == o.port && proxy == o.proxy && trust == o.trust &&
           bind_port == o.bind_port && host == o.host && bind_ip == o.bind_ip;
  }
};

// An idle connection: the open handle and, for https, its open session.
struct HttpPooledConn {
  int fd = -1;
  std::unique_ptr<CTlsSession> session;

  HttpPooledConn() = default;
  HttpPooledConn(HttpPooledConn&& o) noexcept : fd(o.fd), session(std::move(o.session)) {
    o.fd = -1;
  }
  HttpPooledConn& operator=(HttpPooledConn&& o) noexcept {
    if (this != &o) {
      fd = o.fd;
      o.fd = -1;
      session = std::move(o.session);
    }
    return *this;
  }
};

class CHttpPool {
 public:
  static constexpr unsigned int kDefaultIdleMs = 60000;
  static constexpr unsigned int kDefaultPerKey = 6;
  static constexpr unsigned int kDefaultTotal = 64;

  // The process's pool; made on first use, closed when the process exits.
  static CHttpPool& Instance();

  // Parks conn under key; closes it at once when pooling is off or conn is
  // not open. Takes ownership either way.
  void Put(const HttpPoolKey& key, HttpPooledConn conn);
  // The newest idle connection of key that is still quiet; false (out
  // untouched) when there is none.
  bool Take(const HttpPoolKey& key, HttpPooledConn& out);

  // Settings: 0 for per_key or total, or an idle time of 0, keeps nothing
  // (what is parked is closed).
  void SetLimits(unsigned int per_key, unsigned int total);
  void SetIdleTimeout(unsigned int ms);
  unsigned int IdleTimeoutMs() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dwIdleMs;
  }

  // The connections parked now, of key (null: all).
  size_t IdleCount(const HttpPoolKey* key = nullptr);
  // Closes every parked connection.
  void CloseAll();

  ~CHttpPool();

 private:
  struct Entry {
    HttpPoolKey key;
    HttpPooledConn conn;
    uint64_t since;  // monotonic ms when parked
  };

  CHttpPool();
  // Removes what the limits and the idle time no longer allow into `out`
  // (under the lock); the next expiry time, 0 for none.
  uint64_t TrimLocked(uint64_t now, std::list<Entry>& out);
  void SweepLoop();
  static void Close(HttpPooledConn& conn);
  static bool Quiet(const HttpPooledConn& conn);

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::list<Entry> m_idle;  // oldest first
  unsigned int m_dwPerKey;
  unsigned int m_dwTotal;
  unsigned int m_dwIdleMs;
  bool m_bQuit;
  std::thread m_sweeper;  // started with the first parked connection
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_POOL_H
