/*
 * Drives one client TLS session over a socket handle it is given, through OpenSSL and a BIO of its
 * own. Incoming records are received inside the SSL calls, while all that OpenSSL writes is queued
 * in m_vecOut and leaves through Flush. Protocols are offered before Begin, Handshake is repeated
 * until it reports done, and only then do Read and Write carry data. A lasting failure goes
 * through Fail, which keeps its cause and text. What the BIO notes about the transport lets
 * Classify tell a broken or cut connection from a TLS fault.
 */
#include "http/tls_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "http/tls_context.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {

// ---- a BIO over the socket handle ----
// OpenSSL's own socket BIO writes without MSG_NOSIGNAL; this one goes
// through the library's socket primitives and remembers how the transport
// ended, so that an end without close_notify is recognised.
struct SocketBio {
  int fd = -1;
  bool eof = false;                  // the peer closed its side of the connection
  int error = 0;                     // errno of the last failed send or receive
  bool drained = false;              // the last receive took all the socket had
  std::vector<char>* out = nullptr;  // where OpenSSL's writes are queued
};

SocketBio* BioState(BIO* bio) {
  return static_cast<SocketBio*>(BIO_get_data(bio));
}

// Writes never block: they are queued and go out through Flush. So OpenSSL
// never holds a half-written record, and a read that has to answer (a key
// update, a renegotiation) can always write its answer.
int BioWrite(BIO* bio, const char* data, int len) {
  SocketBio* s = BioState(bio);
  // A retry flag left from an earlier call would make SSL_get_error report a wait where there is
  // none.
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  s->out->insert(s->out->end(), data, data + len);
  return len;
}

int BioRead(BIO* bio, char* buf, int size) {
  SocketBio* s = BioState(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  for (;;) {
    int r = qdsocket_recv(s->fd, buf, static_cast<uint32_t>(size));
    // Fewer bytes than asked for mean the socket was emptied: 500 of 16384, for example. The end
    // of the stream and an error count as drained too.
    s->drained = r < size;
    if (r > 0) return r;
    if (r == 0) {
      s->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The flag turns the -1 into SSL_ERROR_WANT_READ. Without it, Classify takes the result for
      // a failure and looks at error and eof for the cause.
      BIO_set_retry_read(bio);
    } else {
      s->error = errno;
    }
    return -1;
  }
}

long BioCtrl(BIO* bio, int cmd, long num, void* ptr) {
  (void)num;
  (void)ptr;
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes its BIO during the handshake and takes anything but success as a reason to
      // stop. The bytes are sent later, by CTlsSession::Flush.
      return 1;
    case BIO_CTRL_EOF:
      return BioState(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

int BioDestroy(BIO* bio) {
  // The state is null if the BIO is freed before Begin has attached one, and deleting null does
  // nothing. The socket handle is not closed here.
  delete BioState(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and kept for the life of the process. It may be null, which Begin
  // reports as a setup failure.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quendal socket");
    if (m) {
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_ctrl(m, &BioCtrl);
      BIO_meth_set_create(m, &BioCreate);
      BIO_meth_set_destroy(m, &BioDestroy);
    }
    return m;
  }();
  return method;
}

bool IsIpLiteral(const char* host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// The reason of a failed verification, led by the word that names it.
std::string VerifyText(long result) {
  const char* word;
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      word = "certificate expired";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      word = "certificate not yet valid";
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      word = "unknown issuer";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      word = "name mismatch";
      break;
    default:
      word = "certificate rejected";
      break;
  }
  return std::string(word) + ": " + X509_verify_cert_error_string(result);
}

bool IsVersionReason(int reason) {
  switch (reason) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
      return true;
    default:
      return false;
  }
}

}  // namespace

CTlsSession::CTlsSession(CTlsContext* context)
    : m_pContext(context),
      m_pSsl(nullptr),
      m_pBio(nullptr),
      m_eState(eTlsStateIdle),
      m_eFailure(eTlsFailNone),
      m_bSentShutdown(false) {
  if (m_pContext) m_pContext->AddRef();
}

CTlsSession::~CTlsSession() {
  // The SSL holds pointers to m_vecOut (through the BIO) and to m_strPeer. Both still exist here,
  // as members are destroyed after this body.
  if (m_pSsl) SSL_free(m_pSsl);  // frees the BIO too
  if (m_pContext) m_pContext->Release();
}

void CTlsSession::Fail(eTlsFailure failure, const std::string& text) {
  m_eState = eTlsStateFailed;
  m_eFailure = failure;
  m_strFailure = text;
  // Queued bytes are dropped, so whatever must still reach the server has to be flushed before
  // this call. The error queue belongs to the thread, and leftovers would be blamed on the next
  // SSL call made there.
  m_vecOut.clear();
  ERR_clear_error();
}

bool CTlsSession::Begin(int fd, const char* host, unsigned short port) {
  // A session begins once: after a failed Begin the state is no longer idle, and another call
  // returns false with the first failure kept.
  if (m_eState != eTlsStateIdle) return false;
  if (!m_pContext) {
    Fail(eTlsFailSetup, "no TLS context");
    return false;
  }
  if (!host || !*host || fd == -1) {
    Fail(eTlsFailSetup, "no server name to verify");
    return false;
  }
  ERR_clear_error();
  BIO_METHOD* method = SocketBioMethod();
  m_pSsl = SSL_new(m_pContext->Native());
  m_pBio = method ? BIO_new(method) : nullptr;
  SocketBio* state = m_pBio ? new (std::nothrow) SocketBio : nullptr;
  // Until SSL_set_bio the parts have separate owners: the state is not attached to the BIO, nor
  // the BIO to the SSL, so both are freed by hand. An SSL that was made is left to the destructor.
  if (!m_pSsl || !state) {
    delete state;
    if (m_pBio) BIO_free(m_pBio);
    m_pBio = nullptr;
    Fail(eTlsFailSetup, "TLS session: out of memory");
    return false;
  }
  state->fd = fd;
  state->out = &m_vecOut;
  BIO_set_data(m_pBio, state);
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(m_pBio, 1);
  // With the same BIO for both directions the SSL takes over its one reference, so from here it
  // must not be freed separately.
  SSL_set_bio(m_pSsl, m_pBio, m_pBio);

  bool named = true;
  // An IPv6 address may come in its URL form, in brackets: the certificate
  // names it without them (an IP entry), and no server name is sent for it.
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (IsIpLiteral(bare.c_str())) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSsl), bare.c_str()) == 1;
  } else {
    // A wildcard must be a whole label: "*.example.com" may match, "w*.example.com" may not.
    SSL_set_hostflags(m_pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Two separate settings: the first sends the name so that the server can pick its certificate,
    // the second makes verification compare the certificate with it.
    named = SSL_set_tlsext_host_name(m_pSsl, host) == 1 && SSL_set1_host(m_pSsl, host) == 1;
  }
  if (!named) {
    Fail(eTlsFailSetup, std::string("server name [") + host + "] cannot be checked");
    return false;
  }
  m_strPeer = std::string(host) + ":" + std::to_string(port);
  // Only the pointer is stored, so m_strPeer must outlive the SSL.
  SSL_set_ex_data(m_pSsl, CTlsContext::PeerIndex(), &m_strPeer);
  if (SSL_SESSION* kept = m_pContext->TakeSession(m_strPeer)) {
    SSL_set_session(m_pSsl, kept);
    // SSL_set_session takes a reference of its own, so the one handed over by TakeSession is
    // released whether or not it succeeded.
    SSL_SESSION_free(kept);
  }
  // Unlike the calls above, SSL_set_alpn_protos returns 0 on success.
  if (!m_vecAlpn.empty() && SSL_set_alpn_protos(m_pSsl, m_vecAlpn.data(),
                                                static_cast<unsigned int>(m_vecAlpn.size())) != 0) {
    Fail(eTlsFailSetup, "the application protocols cannot be offered");
    return false;
  }
  SSL_set_connect_state(m_pSsl);
  m_eState = eTlsStateHandshaking;
  return true;
}

void CTlsSession::OfferProtocols(const std::vector<std::string>& protocols) {
  m_vecAlpn.clear();
  for (const std::string& p : protocols) {
    // The wire form puts a one-byte length before the name, so a name must have 1 to 255 bytes;
    // others are left out. "h2" and "http/1.1" become 3 + 9 = 12 bytes.
    if (p.empty() || p.size() > 255) continue;
    m_vecAlpn.push_back(static_cast<unsigned char>(p.size()));
    m_vecAlpn.insert(m_vecAlpn.end(), p.begin(), p.end());
  }
}

std::string CTlsSession::GetProtocol() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  if (m_pSsl) SSL_get0_alpn_selected(m_pSsl, &data, &len);
  // The selected name has no terminator, hence the length. The result is empty before Begin and
  // when no protocol was agreed on.
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

eTlsIo CTlsSession::Classify(int ret, bool handshake) {
  // SSL_get_error also reads the thread's error queue, so no other OpenSSL call may come between
  // the failed one and this, and the queue must have been cleared before it.
  int err = SSL_get_error(m_pSsl, ret);
  if (err == SSL_ERROR_WANT_READ) return eTlsIoWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return eTlsIoWantWrite;
  const SocketBio* bio = BioState(m_pBio);
  long verify = SSL_get_verify_result(m_pSsl);
  unsigned long queued = ERR_peek_error();
  const char* reason = queued ? ERR_reason_error_string(queued) : nullptr;
  // The order runs from the most telling cause to the least. A rejected certificate also queues a
  // general handshake error, and a lost connection may do the same, so the queued reason is used
  // only when neither explains the failure.
  if (handshake && verify != X509_V_OK) {
    Fail(eTlsFailVerify, VerifyText(verify));
  } else if (bio->error != 0) {
    char text[128];
    Fail(handshake ? eTlsFailClosed : eTlsFailIo,
         std::string(handshake ? "connection broken during the handshake: "
                               : "connection broken: ") +
             strerror_r(bio->error, text, sizeof(text)));
  } else if (bio->eof) {
    if (handshake)
      Fail(eTlsFailClosed, "connection closed during the handshake");
    else
      Fail(eTlsFailTruncated, "connection closed without close_notify");
  } else if (handshake && queued && ERR_GET_LIB(queued) == ERR_LIB_SSL &&
             IsVersionReason(ERR_GET_REASON(queued))) {
    Fail(eTlsFailProtocol, std::string("protocol version: ") + (reason ? reason : "refused"));
  } else if (handshake) {
    Fail(eTlsFailProtocol, std::string("handshake failed: ") + (reason ? reason : "refused"));
  } else {
    Fail(eTlsFailIo, std::string("TLS error: ") + (reason ? reason : "unknown"));
  }
  return eTlsIoFailed;
}

eTlsIo CTlsSession::Handshake() {
  if (m_eState == eTlsStateOpen) return eTlsIoDone;
  if (m_eState != eTlsStateHandshaking) return eTlsIoFailed;
  ERR_clear_error();
  int r = SSL_connect(m_pSsl);
  // The queue is sent before r is looked at: a failed handshake may have left an alert for the
  // server, which Fail would drop, and an unfinished one has messages the server must get before
  // it can answer.
  eTlsIo sent = Flush();
  if (sent == eTlsIoFailed) return sent;
  if (r != 1) {
    eTlsIo io = Classify(r, true);
    // While part of our own message is still queued the server has nothing to answer, so waiting
    // to read could wait for ever; the wait for writing comes first.
    return io == eTlsIoWantRead && sent == eTlsIoWantWrite ? sent : io;
  }
  // The handshake only completes after verification; say so twice.
  long verify = SSL_get_verify_result(m_pSsl);
  // The verify result is also X509_V_OK when no certificate was presented, so its presence is
  // tested separately.
  if (verify != X509_V_OK || !SSL_get0_peer_certificate(m_pSsl)) {
    Fail(eTlsFailVerify,
         verify != X509_V_OK ? VerifyText(verify) : "certificate rejected: none was presented");
    return eTlsIoFailed;
  }
  m_eState = eTlsStateOpen;
  return eTlsIoDone;
}

int CTlsSession::Read(char* buf, unsigned int size, eTlsIo& io) {
  // Reading goes on while closing, as the peer may still send data before its own close_notify.
  // Once closed, the result is 0 with eTlsIoDone, the same as at the moment the close arrived.
  if (m_eState != eTlsStateOpen && m_eState != eTlsStateClosing) {
    io = m_eState == eTlsStateClosed ? eTlsIoDone : eTlsIoFailed;
    return m_eState == eTlsStateClosed ? 0 : -1;
  }
  if (!buf || size == 0) {
    io = eTlsIoDone;
    return -1;
  }
  ERR_clear_error();
  // SSL_read takes an int, so the size is capped at 2^30; a larger unsigned value could turn
  // negative.
  int r = SSL_read(m_pSsl, buf, static_cast<int>(std::min<unsigned int>(size, 1u << 30)));
  // Answers the read produced (a key update's) go out now or through Flush.
  if (!m_vecOut.empty() && Flush() == eTlsIoFailed) {
    io = eTlsIoFailed;
    return -1;
  }
  if (r > 0) {
    io = eTlsIoDone;
    return r;
  }
  // The peer sent close_notify, an orderly end. A connection that ends without it is reported by
  // Classify as truncated.
  if (SSL_get_error(m_pSsl, r) == SSL_ERROR_ZERO_RETURN) {
    m_eState = eTlsStateClosed;
    io = eTlsIoDone;
    return 0;
  }
  io = Classify(r, false);
  return -1;
}

int CTlsSession::Write(const char* data, unsigned int len, eTlsIo& io) {
  if (m_eState != eTlsStateOpen) {
    io = eTlsIoFailed;
    return -1;
  }
  if (!data || len == 0) {
    io = eTlsIoDone;
    return -1;
  }
  if (SSL_in_init(m_pSsl)) {
    // A renegotiation runs: the reads drive it. A write now would read
    // handshake records itself and take the peer's data for a fault.
    io = Flush() == eTlsIoFailed ? eTlsIoFailed : eTlsIoWantRead;
    return -1;
  }
  if (m_vecOut.size() >= kQueueBytes) {
    io = Flush();
    if (io != eTlsIoDone && m_vecOut.size() >= kQueueBytes) return -1;
  }
  unsigned int taken = 0;
  eTlsIo waits = eTlsIoDone;
  // The limit is tested before a record is added, so the queue can pass kQueueBytes by about one
  // record, and fewer than len bytes may be taken. The caller goes on from data plus the result.
  while (taken < len && m_vecOut.size() < kQueueBytes) {
    int piece = static_cast<int>(std::min(len - taken, kRecordBytes));
    ERR_clear_error();
    int r = SSL_write(m_pSsl, data + taken, piece);
    if (r <= 0) {
      // The queue takes every write; what is left is a real failure, or a
      // renegotiation that waits for the peer.
      waits = Classify(r, false);
      if (waits == eTlsIoFailed) {
        io = eTlsIoFailed;
        return -1;
      }
      break;
    }
    taken += static_cast<unsigned int>(r);
  }
  io = Flush();
  if (io == eTlsIoFailed) return -1;
  // Taken bytes are encrypted and queued, perhaps not yet sent: io may be eTlsIoWantWrite beside a
  // positive result. Those bytes must not be written again; Flush sends the rest.
  if (taken > 0) return static_cast<int>(taken);
  if (io == eTlsIoDone) io = waits == eTlsIoDone ? eTlsIoWantWrite : waits;
  return -1;
}

eTlsIo CTlsSession::Flush() {
  if (m_eState == eTlsStateFailed) return eTlsIoFailed;
  if (!m_pBio) return eTlsIoDone;
  SocketBio* bio = BioState(m_pBio);
  size_t sent = 0;
  while (sent < m_vecOut.size()) {
    int r = qdsocket_send(bio->fd, m_vecOut.data() + sent,
                          static_cast<uint32_t>(m_vecOut.size() - sent));
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    char text[128];
    // A send that takes nothing without an error would loop for ever, so it is treated as a broken
    // pipe.
    bio->error = r < 0 ? errno : EPIPE;
    Fail(m_eState == eTlsStateHandshaking ? eTlsFailClosed : eTlsFailIo,
         std::string(m_eState == eTlsStateHandshaking ? "connection broken during the handshake: "
                                                      : "connection broken: ") +
             strerror_r(bio->error, text, sizeof(text)));
    // Fail has emptied the queue, so the erase below must not be reached with the old count.
    return eTlsIoFailed;
  }
  m_vecOut.erase(m_vecOut.begin(), m_vecOut.begin() + static_cast<std::ptrdiff_t>(sent));
  return m_vecOut.empty() ? eTlsIoDone : eTlsIoWantWrite;
}

void CTlsSession::Shutdown() {
  // In the closed state the peer's close_notify has been read and ours is still owed, so it is
  // sent from there too.
  if (m_bSentShutdown || (m_eState != eTlsStateOpen && m_eState != eTlsStateClosed)) return;
  m_bSentShutdown = true;
  ERR_clear_error();
  int r = SSL_shutdown(m_pSsl);
  ERR_clear_error();
  Flush();  // once, without waiting: what the socket does not take is dropped
  // SSL_shutdown returns 1 only if the peer's close_notify is already in; otherwise Read goes on
  // until it comes. If Flush failed, the state is no longer open and stays failed.
  if (m_eState == eTlsStateOpen) m_eState = r == 1 ? eTlsStateClosed : eTlsStateClosing;
}

void CTlsSession::TransportEnded() {
  switch (m_eState) {
    case eTlsStateIdle:
    case eTlsStateHandshaking:
      Fail(eTlsFailClosed, "connection closed during the handshake");
      break;
    case eTlsStateOpen:
    case eTlsStateClosing:
      Fail(eTlsFailTruncated, "connection closed without close_notify");
      break;
    // After a close_notify the end of the transport is expected, and after a failure the first
    // cause is kept.
    default:
      break;
  }
}

int CTlsSession::Pending() const {
  // Counts decrypted bytes only, whereas HasPending also sees records that are received but not
  // yet processed.
  return m_pSsl && m_eState != eTlsStateFailed ? SSL_pending(m_pSsl) : 0;
}

bool CTlsSession::SocketDrained() const {
  // Bytes held by OpenSSL are not announced by the socket again, so an empty socket alone is not
  // enough to wait on it.
  return m_pBio && BioState(m_pBio)->drained && !HasPending();
}

bool CTlsSession::HasPending() const {
  return m_pSsl && m_eState != eTlsStateFailed && SSL_has_pending(m_pSsl) == 1;
}

long CTlsSession::GetVerifyResult() const {
  // X509_V_OK is also the answer before Begin, so it proves a verified peer only once the
  // handshake is done.
  return m_pSsl ? SSL_get_verify_result(m_pSsl) : X509_V_OK;
}

const char* CTlsSession::GetVersion() const {
  return m_pSsl && m_eState != eTlsStateIdle && m_eState != eTlsStateHandshaking
             ? SSL_get_version(m_pSsl)
             : "";
}

bool CTlsSession::IsResumed() const {
  return m_pSsl && SSL_session_reused(m_pSsl) == 1;
}

}  // namespace av
}  // namespace halvik
