/*
 * Builds and shares the OpenSSL client contexts and keeps resumable sessions for them. Get looks a
 * setting up in a process-wide table and makes the context on a miss; the table and the caller
 * then hold a reference each. OpenSSL delivers new sessions to OnNewSession, which files them
 * under the peer key found on the SSL object, and TakeSession hands them out again. The table's
 * lock and each context's session lock are separate.
 */
#include "http/tls_context.h"

#include <openssl/err.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <new>

namespace halvik {
namespace av {

namespace {

// The contexts made so far, by setting. Each holds one reference. The table
// is never freed: IO threads may still use it while the process ends.
struct ContextTable {
  std::mutex lock;
  std::map<std::string, CTlsContext*> contexts;
};

ContextTable& Contexts() {
  static ContextTable* table = new ContextTable;
  return *table;
}

// Contexts kept at most; beyond that the unused ones go.
constexpr size_t kMaxContexts = 16;

// The text of the oldest queued OpenSSL error (the queue is emptied), or
// `fallback` when there is none.
std::string OpensslError(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : fallback;
}

const char* EnvOrEmpty(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

int CTlsContext::PeerIndex() {
  // The index is allocated once per process; the code that stores the peer key and the callback
  // that reads it must use the same one.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

CTlsContext::CTlsContext(SSL_CTX* ctx) : m_pCtx(ctx), m_ullSerial(0) {
  // Lets OnNewSession, a static function, find its way from the SSL object back to this context.
  SSL_CTX_set_app_data(m_pCtx, this);
}

CTlsContext::~CTlsContext() {
  for (auto& kept : m_mapSessions) SSL_SESSION_free(kept.second.session);
  SSL_CTX_free(m_pCtx);
}

CTlsContext* CTlsContext::Get(const char* extra_ca, std::string& error) {
  std::string ca = extra_ca ? extra_ca : "";
  std::string key = ca;
  struct stat st = {};
  if (!ca.empty()) {
    if (stat(ca.c_str(), &st) != 0) {
      error = "extra CA [" + ca + "] not found";
      return nullptr;
    }
    // Inode, size and nanosecond time make a replaced file a new key, and so a new context that
    // reads it afresh. Sessions on the old context go on using it through their own references.
    key += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  key += std::string("|") + EnvOrEmpty("SSL_CERT_FILE") + "|" + EnvOrEmpty("SSL_CERT_DIR");

  ContextTable& table = Contexts();
  // Held until the new context is in the table, so two threads asking for the same setting cannot
  // both build one.
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.contexts.find(key);
  if (found != table.contexts.end()) {
    found->second->AddRef();
    return found->second;
  }

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    error = "TLS context: " + OpensslError("out of memory");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // One receive takes as many records as the socket holds (sessions keep
  // what they read: HasPending).
  SSL_CTX_set_read_ahead(ctx, 1);
  // The client mode makes OpenSSL call the new-session callback; without its internal store,
  // m_mapSessions is the one place where sessions are kept.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &CTlsContext::OnNewSession);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    error = "system CA store: " + OpensslError("cannot be read");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (!ca.empty()) {
    int ok = S_ISDIR(st.st_mode) ? SSL_CTX_load_verify_dir(ctx, ca.c_str())
                                 : SSL_CTX_load_verify_file(ctx, ca.c_str());
    if (ok != 1) {
      error = "extra CA [" + ca + "]: " + OpensslError("no usable certificate");
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  // From here the object owns ctx and frees it in its destructor; the failure paths before this
  // free it themselves.
  CTlsContext* context = new (std::nothrow) CTlsContext(ctx);
  if (!context) {
    SSL_CTX_free(ctx);
    error = "TLS context: out of memory";
    return nullptr;
  }
  if (table.contexts.size() >= kMaxContexts) {
    for (auto it = table.contexts.begin(); it != table.contexts.end();) {
      // A count of 1 is the table's own reference. New references from the table are given out
      // under this lock, so nobody can pick the context up while it is released. When all are in
      // use the table grows past the limit.
      if (it->second->GetRefCount() == 1) {
        it->second->Release();
        it = table.contexts.erase(it);
      } else {
        ++it;
      }
    }
  }
  table.contexts[key] = context;
  context->AddRef();  // the table's
  return context;
}

SSL_SESSION* CTlsContext::TakeSession(const std::string& peer) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_mapSessions.find(peer);
  if (found == m_mapSessions.end()) return nullptr;
  SSL_SESSION* session = found->second.session;
  m_mapSessions.erase(found);
  return session;
}

void CTlsContext::KeepSession(const std::string& peer, SSL_SESSION* session) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_mapSessions.find(peer);
  if (found != m_mapSessions.end()) {
    SSL_SESSION_free(found->second.session);
    // A replaced session gets a fresh serial, so a peer seen again counts as new for the eviction
    // below.
    found->second = KeptSession{session, ++m_ullSerial};
    return;
  }
  if (m_mapSessions.size() >= kMaxSessions) {
    auto oldest = m_mapSessions.begin();
    for (auto it = m_mapSessions.begin(); it != m_mapSessions.end(); ++it)
      if (it->second.serial < oldest->second.serial) oldest = it;
    SSL_SESSION_free(oldest->second.session);
    m_mapSessions.erase(oldest);
  }
  m_mapSessions[peer] = KeptSession{session, ++m_ullSerial};
}

void CTlsContext::ForgetSession(const std::string& peer) {
  // TakeSession locks m_lock itself, and the mutex is not recursive: do not hold it here.
  SSL_SESSION* session = TakeSession(peer);
  if (session) SSL_SESSION_free(session);
}

// Runs inside the SSL call that received the session, with TLS 1.3 often a read after the
// handshake, so the peer string must live as long as the SSL object. Returning 0 leaves the
// session's reference with OpenSSL.
int CTlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  CTlsContext* context = static_cast<CTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const std::string* peer = static_cast<const std::string*>(SSL_get_ex_data(ssl, PeerIndex()));
  if (!context || !peer || !SSL_SESSION_is_resumable(session)) return 0;
  context->KeepSession(*peer, session);
  return 1;  // the reference is the context's now
}

}  // namespace av
}  // namespace halvik
