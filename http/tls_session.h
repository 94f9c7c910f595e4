// CTlsSession: one non-blocking TLS client connection over a connected
// socket handle (internal to the HTTP client).
//
// The owner drives it from readiness events: Handshake until it reports
// eTlsIoDone, then Read and Write. Every step that cannot go on says which
// readiness it waits for (eTlsIoWantRead or eTlsIoWantWrite). Encrypted
// output is queued in the session and sent as the socket takes it: OpenSSL
// never holds a half-written record, so a read that has to answer (a key
// update, a renegotiation) always can, and a write never waits for a read
// except inside a renegotiation. While OutPending(), the owner calls Flush
// when the socket is writable. The session never blocks and never waits.
//
// The handshake succeeds only when the server's chain verifies against the
// context's store and its certificate names the host given to Begin (a DNS
// name, carried in SNI as well, or an IP literal). Nothing of the
// application's data is written before that: Write refuses until the state
// is open. A failure keeps a reason text for the log ("certificate expired:
// ...", "unknown issuer: ...", "name mismatch: ...", "protocol version:
// ...") and a kind (eTlsFailure).
//
// The end of the peer's data is told apart: its close_notify makes Read
// return 0 (state closed); a connection that ends without one fails with
// eTlsFailTruncated, so a cut body is never taken for a complete one.
//
// Threads: a session is used by one thread at a time, the IO task that owns
// its socket. Ownership: the session never closes the handle; the owner
// does, after destroying or finishing the session.
#ifndef QUENDAL_HTTP_TLS_SESSION_H
#define QUENDAL_HTTP_TLS_SESSION_H

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace halvik {
namespace av {

class CTlsContext;

// Where a session is. One transition per event:
//   idle --Begin--> handshaking --verified--> open --peer's close_notify--> closed
//   open --Shutdown--> closing --peer's close_notify--> closed
//   any --error, refusal, end without close_notify--> failed
enum eTlsState {
  eTlsStateIdle = 0,         // made, Begin not yet called
  eTlsStateHandshaking = 1,  // handshake and verification under way
  eTlsStateOpen = 2,         // verified; data flows both ways
  eTlsStateClosing = 3,      // our close_notify is sent; the peer's may still come
  eTlsStateClosed = 4,       // the peer ended cleanly (its close_notify arrived)
  eTlsStateFailed = 5        // see eTlsFailure
};

// Why a session failed.
enum eTlsFailure {
  eTlsFailNone = 0,
  eTlsFailSetup = 1,      // the session could not be made (no context, no host, no memory)
  eTlsFailVerify = 2,     // the certificate chain or name did not verify
  eTlsFailProtocol = 3,   // the handshake was refused or was no TLS (version, cipher, alert)
  eTlsFailClosed = 4,     // the connection ended or broke during the handshake
  eTlsFailTruncated = 5,  // the connection ended without close_notify after the handshake
  eTlsFailIo = 6          // a socket error or a broken record after the handshake
};

// What a step needs next.
enum eTlsIo {
  eTlsIoDone = 0,       // the step completed
  eTlsIoWantRead = 1,   // call again when the socket is readable
  eTlsIoWantWrite = 2,  // call again when the socket is writable
  eTlsIoFailed = 3      // the session failed (GetFailure)
};

class CTlsSession {
 public:
  // The most plaintext one record carries, and what each write hands to
  // OpenSSL at most.
  static constexpr unsigned int kRecordBytes = 16384;
  // Queued bytes beyond which Write takes nothing more until Flush sends.
  static constexpr size_t kQueueBytes = 65536;

  // Takes a reference on `context` (which may be null: Begin then fails).
  explicit CTlsSession(CTlsContext* context);
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  // Prepares the handshake over `fd` (connected, non-blocking, not owned)
  // with the server `host`:`port`. The host is what the certificate must
  // name; the port only keys the kept sessions. False (state failed, kind
  // setup) when the session cannot be made. Call once.
  bool Begin(int fd, const char* host, unsigned short port);

  // The application protocols the handshake offers (ALPN), in order, e.g.
  // {"h2", "http/1.1"}; none by default. Call before Begin. Verification is
  // the same whatever the server picks.
  void OfferProtocols(const std::vector<std::string>& protocols);
  // The protocol the server picked, empty when it picked none (or before
  // the handshake).
  std::string GetProtocol() const;

  // One handshake step: eTlsIoDone when the server is verified (state open),
  // a want, or eTlsIoFailed.
  eTlsIo Handshake();

  // Reads decrypted bytes into buf. >0: bytes; 0: the peer's close_notify
  // arrived (state closed, io done); -1: `io` tells the want, or failed.
  int Read(char* buf, unsigned int size, eTlsIo& io);

  // Writes data in the open state. The session encrypts it into its own
  // queue and sends what the socket takes; the rest goes out through Flush.
  // Returns the bytes taken (>0), with `io` done or eTlsIoWantWrite (the
  // queue waits for the socket). -1 with `io` set: the queue is full
  // (eTlsIoWantWrite), a renegotiation waits for the peer (eTlsIoWantRead),
  // the session failed, or the state is not open (eTlsIoFailed; nothing is
  // written).
  int Write(const char* data, unsigned int len, eTlsIo& io);

  // Sends what is queued for the socket: eTlsIoDone when the queue is empty,
  // eTlsIoWantWrite when the socket takes no more, eTlsIoFailed on a socket
  // error (the session fails).
  eTlsIo Flush();
  // Bytes are queued for the socket.
  bool OutPending() const { return !m_vecOut.empty(); }

  // Sends our close_notify once, without waiting: state closing (or closed
  // when the peer's came first). Nothing happens in other states.
  void Shutdown();

  // The owner saw the connection end or break outside the session (hang-up,
  // reset): failed with eTlsFailClosed while handshaking or eTlsFailTruncated
  // when open, unless the peer had already ended cleanly.
  void TransportEnded();

  // Decrypted bytes ready for Read without touching the socket.
  int Pending() const;
  // Whether Read may give bytes without the socket becoming readable again
  // (decrypted or received bytes kept inside the session).
  bool HasPending() const;
  // Nothing is kept inside the session and the last receive took all that
  // the socket had: another Read now would only find the socket empty.
  bool SocketDrained() const;

  eTlsState GetState() const { return m_eState; }
  eTlsFailure GetFailure() const { return m_eFailure; }
  // The reason of the failure for the log; empty while there is none.
  const std::string& GetFailureText() const { return m_strFailure; }
  // The certificate verification result (X509_V_OK, X509_V_ERR_...).
  long GetVerifyResult() const;
  // The protocol version in use ("TLSv1.3"), empty before the handshake.
  const char* GetVersion() const;
  // The handshake resumed a kept session.
  bool IsResumed() const;
  // The context the session was made with.
  const CTlsContext* GetContext() const { return m_pContext; }

 private:
  // Sorts an OpenSSL failure of a step (its SSL_get_error code) into the
  // failed state; returns eTlsIoFailed, or the want.
  eTlsIo Classify(int ret, bool handshake);
  void Fail(eTlsFailure failure, const std::string& text);

  CTlsContext* m_pContext;
  SSL* m_pSsl;
  BIO* m_pBio;
  std::string m_strPeer;  // "host:port", the kept-session key
  eTlsState m_eState;
  eTlsFailure m_eFailure;
  std::string m_strFailure;
  std::vector<char> m_vecOut;  // encrypted bytes the socket has not taken yet
  bool m_bSentShutdown;
  std::vector<unsigned char> m_vecAlpn;  // the offered protocols, in ALPN's wire form
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_TLS_SESSION_H
