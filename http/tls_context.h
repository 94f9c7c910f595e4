// CTlsContext: the client configuration that the HTTP client's TLS sessions
// are made from (internal).
//
// Every context asks for TLS 1.2 or newer and verifies the server's chain
// against the system store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR work as for every OpenSSL program) plus an optional extra CA:
// a PEM file with one or more certificates, or a directory prepared as
// `openssl rehash` prepares one. There is no way to switch verification off.
//
// A context also keeps the sessions that servers hand out, per host and
// port, so that the next connection to the same server may resume instead of
// doing a full handshake.
//
// Threads: contexts are shared by every client of the process that uses the
// same extra CA, and every operation here may be called from any thread.
// Ownership: reference counted; Get returns a new reference for the caller.
#ifndef QUENDAL_HTTP_TLS_CONTEXT_H
#define QUENDAL_HTTP_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

#include "quendal/refcount.h"

namespace halvik {
namespace av {

class CTlsContext : public CRefCountSafe {
 public:
  // The context for `extra_ca` (null or empty: the system store alone). One
  // context serves each distinct setting: the same path with the same size
  // and modification time, and the same SSL_CERT_FILE and SSL_CERT_DIR. The
  // files are read when the context is made. Null when it cannot be made (the
  // extra CA does not exist or holds no usable certificate, out of memory);
  // `error` then says why.
  static CTlsContext* Get(const char* extra_ca, std::string& error);

  SSL_CTX* Native() const { return m_pCtx; }

  // The kept session of `peer` ("host:port"), handed over with its
  // reference (the caller frees it with SSL_SESSION_free), or null. A
  // session is handed out once; the server's next one replaces it.
  SSL_SESSION* TakeSession(const std::string& peer);
  // Keeps `session` for `peer`, taking over the caller's reference.
  void KeepSession(const std::string& peer, SSL_SESSION* session);
  // Drops the kept session of `peer` (after a failed handshake).
  void ForgetSession(const std::string& peer);

  // The SSL ex-data index under which a session's peer key (std::string*)
  // is found by the new-session callback.
  static int PeerIndex();

 private:
  explicit CTlsContext(SSL_CTX* ctx);
  ~CTlsContext() override;
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  // Sessions kept at most; beyond that the oldest peer's goes.
  static constexpr size_t kMaxSessions = 256;

  SSL_CTX* m_pCtx;
  struct KeptSession {
    SSL_SESSION* session;
    unsigned long long serial;  // order of keeping, for eviction
  };
  std::mutex m_lock;  // guards the fields below
  std::map<std::string, KeptSession> m_mapSessions;
  unsigned long long m_ullSerial;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_TLS_CONTEXT_H
