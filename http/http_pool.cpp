#include "http/http_pool.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "quendal/clock.h"

namespace halvik {
namespace av {

CHttpPool& CHttpPool::Instance() {
  // OpenSSL is not touched here: a process that only ever speaks plain
  // HTTP never sets it up (see Put for the order at exit).
  static CHttpPool pool;
  return pool;
}

namespace {
void CloseAllAtExit() {
  CHttpPool::Instance().CloseAll();
}
}  // namespace

CHttpPool::CHttpPool()
    : m_dwPerKey(kDefaultPerKey),
      m_dwTotal(kDefaultTotal),
      m_dwIdleMs(kDefaultIdleMs),
      m_bQuit(false) {}

CHttpPool::~CHttpPool() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bQuit = true;
  }
  m_wake.notify_all();
  if (m_sweeper.joinable()) m_sweeper.join();
  for (Entry& e : m_idle) Close(e.conn);
}

void CHttpPool::Close(HttpPooledConn& conn) {
  if (conn.session) {
    conn.session->Shutdown();  // close_notify, without waiting
    conn.session.reset();
  }
  if (conn.fd != -1) close(conn.fd);
  conn.fd = -1;
}

bool CHttpPool::Quiet(const HttpPooledConn& conn) {
  // An idle connection has nothing to say: a readable one carries the
  // peer's close (or its close_notify), or bytes nobody asked for.
  struct pollfd p = {conn.fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) return false;
  return !conn.session || !conn.session->HasPending();
}

uint64_t CHttpPool::TrimLocked(uint64_t now, std::list<Entry>& out) {
  uint64_t next = 0;
  size_t total = 0;
  // Newest first, so that the limits close the oldest.
  for (auto it = m_idle.end(); it != m_idle.begin();) {
    --it;
    size_t same = 0;
    for (auto j = std::next(it); j != m_idle.end(); ++j) same += j->key == it->key;
    bool expired = m_dwIdleMs == 0 || now >= it->since + m_dwIdleMs;
    if (expired || same >= m_dwPerKey || total >= m_dwTotal) {
      auto dead = it;
      ++it;
      out.splice(out.end(), m_idle, dead);
      continue;
    }
    ++total;
    uint64_t due = it->since + m_dwIdleMs;
    if (next == 0 || due < next) next = due;
  }
  return next;
}

void CHttpPool::Put(const HttpPoolKey& key, HttpPooledConn conn) {
  if (conn.fd == -1) return;
  if (conn.session) {
    // OpenSSL registered its clean-up at exit when it was set up, before
    // this session was made; closing the kept sessions is registered after
    // it, so that it runs first, whether the pool was made before OpenSSL
    // was set up or after.
    static const bool closes_at_exit = std::atexit(&CloseAllAtExit) == 0;
    (void)closes_at_exit;
  }
  std::list<Entry> dead;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bQuit) {
      m_idle.push_back(Entry{key, std::move(conn), qd_gettickcount()});
      TrimLocked(qd_gettickcount(), dead);
      if (!m_sweeper.joinable()) m_sweeper = std::thread(&CHttpPool::SweepLoop, this);
    }
  }
  m_wake.notify_all();
  Close(conn);  // when it was not taken
  for (Entry& e : dead) Close(e.conn);
}

bool CHttpPool::Take(const HttpPoolKey& key, HttpPooledConn& out) {
  for (;;) {
    HttpPooledConn found;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (auto it = m_idle.end(); it != m_idle.begin();) {
        --it;
        if (!(it->key == key)) continue;
        found = std::move(it->conn);
        m_idle.erase(it);
        break;
      }
    }
    if (found.fd == -1) return false;
    if (Quiet(found)) {
      out = std::move(found);
      return true;
    }
    Close(found);
  }
}

void CHttpPool::SetLimits(unsigned int per_key, unsigned int total) {
  std::list<Entry> dead;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_dwPerKey = per_key;
    m_dwTotal = total;
    TrimLocked(qd_gettickcount(), dead);
  }
  m_wake.notify_all();
  for (Entry& e : dead) Close(e.conn);
}

void CHttpPool::SetIdleTimeout(unsigned int ms) {
  std::list<Entry> dead;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_dwIdleMs = ms;
    TrimLocked(qd_gettickcount(), dead);
  }
  m_wake.notify_all();
  for (Entry& e : dead) Close(e.conn);
}

size_t CHttpPool::IdleCount(const HttpPoolKey* key) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!key) return m_idle.size();
  size_t n = 0;
  for (const Entry& e : m_idle) n += e.key == *key;
  return n;
}

void CHttpPool::CloseAll() {
  std::list<Entry> dead;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    dead.swap(m_idle);
  }
  for (Entry& e : dead) Close(e.conn);
}

void CHttpPool::SweepLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_bQuit) {
    std::list<Entry> dead;
    uint64_t now = qd_gettickcount();
    uint64_t next = TrimLocked(now, dead);
    if (!dead.empty()) {
      lock.unlock();
      for (Entry& e : dead) Close(e.conn);
      lock.lock();
      continue;
    }
    if (next == 0)
      m_wake.wait(lock);
    else
      m_wake.wait_for(lock, std::chrono::milliseconds(next - now));
  }
}

}  // namespace av
}  // namespace halvik
