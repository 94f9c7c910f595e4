// The HTTP/1.1 client: downloads a URL into a file or into memory, uploads
// memory, a file or a multipart form, follows redirects, retries, keeps the
// connection for the next request to the same host and port, and reports
// progress and the end of each request to a sink.
//
// Threads: every client has its own IO task ("HttpClient"), created on the
// first request, on which all network work runs (or, made with
// qd_create_httpclient_on, the caller's IO task), and an optional notify task
// given at creation, on which the sink is called (without one, the sink is
// called on the IO task's thread, from a call of its own: never from inside
// the client's work). The request operations, Cancel, the setters and the
// getters may be called from any thread; settings are meant to be changed
// while no request runs.
//
// `http` and `https` URLs are fetched; every other scheme is refused (result
// code 10, or 2 when a redirect leads there). An `https` URL (default port
// 443) goes over TLS 1.2 or newer, and only after the server's certificate
// chain verified against the system's CA store (OpenSSL's default paths:
// SSL_CERT_FILE and SSL_CERT_DIR are honoured) plus the client's extra CA
// (qd_httpclient_set_ca), and the certificate names the URL's host (or IP
// address). A failure ends the request with HTTPCLIENT_TLS_FAILED and a log
// line that names the reason; nothing of the request is sent before, and
// nothing is ever sent in the clear instead. Through a proxy (SetUseProxy,
// HTTP CONNECT), TLS runs inside the tunnel and is verified against the
// URL's host, not the proxy. There is no way to switch verification off.
#ifndef QUENDAL_HTTP_CLIENT_H
#define QUENDAL_HTTP_CLIENT_H

#include <stdint.h>

#include "quendal/export.h"
#include "quendal/list.h"
#include "quendal/refcount.h"
#include "quendal/stream.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

class CQDTaskBase;
class CQDTaskIO;

// A calendar date and time; the fields in this order. Dates given to the
// client are taken as GMT.
struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;      // 1 to 12
  uint16_t wDayOfWeek;  // 0 = Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// Request methods.
enum { HTTPMETHOD_GET = 0, HTTPMETHOD_POST = 1 };

// Result codes passed to IHttpClientSink::OnDownloadComplete.
enum {
  // The body is complete (by length, chunked end or connection close), the
  // response had no body, or a resumed download was already complete.
  HTTPCLIENT_OK = 0,
  // Status 304.
  HTTPCLIENT_NOT_MODIFIED = 1,
  // The request head or the body source failed, the response was unusable
  // (malformed, contradicting lengths or ranges), the redirect limit was
  // reached, a redirect URL was refused, or a status without a rule.
  HTTPCLIENT_BAD_RESPONSE = 2,
  // Status 401 or 402, or the connection closed without a 200 or 206 status.
  HTTPCLIENT_UNAUTHORIZED = 3,
  // Opening, truncating or writing the response file (or memory) failed.
  HTTPCLIENT_WRITE_FAILED = 4,
  // No connection could be made, or the retry limit was reached.
  HTTPCLIENT_CONNECT_FAILED = 5,
  // Status 404, or a redirect without a usable Location.
  HTTPCLIENT_NOT_FOUND = 7,
  // Status 503.
  HTTPCLIENT_UNAVAILABLE = 8,
  // The URL was refused (malformed, or neither `http` nor `https`), or the
  // upload file did not open or is empty.
  HTTPCLIENT_BAD_URL = 10,
  // An `https` connection failed its TLS: the handshake was refused (such as
  // a server without TLS 1.2 or newer, or no TLS at all), the certificate did
  // not verify (expired, unknown issuer, name mismatch), the peer broke the
  // handshake off, TLS could not be set up (the extra CA cannot be read), or
  // a body whose only end is the end of the connection ended without the
  // server's close_notify (it may have been cut). The reason is logged.
  HTTPCLIENT_TLS_FAILED = 11,
  // The request passed its deadline, or moved fewer bytes than its speed
  // limit asks for over its span (qd_httpclient_set_deadline,
  // qd_httpclient_set_speed_limit). Not retried.
  HTTPCLIENT_TIMED_OUT = 12
};

// Bits of SetNotifyMask: which of the optional notifications are made.
enum {
  HTTPNOTIFY_CONNECTING = 1,
  HTTPNOTIFY_CONNECTED = 2,
  HTTPNOTIFY_DOWNLOADSTART = 4,
  HTTPNOTIFY_PROGRESS = 16
};

// The parameters of one request, as the request operations fill them.
struct QD_EXPORT HttpRequestParam {
  qd::strutf8 m_strUrl;                 // full URL; host-list form: the path
  qd::strutf8 m_strPort;                // host-list form: port as decimal text
  qdstl::list<qd::strutf8> m_lstHosts;  // host-list form: hosts, tried in order
  int m_nMethod = HTTPMETHOD_GET;       // HTTPMETHOD_GET or HTTPMETHOD_POST
  qd::stream m_body;                    // body bytes from memory
  qd::strutf8 m_strUploadFile;          // file whose content is the body
  qd::strutf8 m_strResponseFile;        // file for the response; empty: memory
  bool m_bHasIfModifiedSince = false;
  SYSTEMTIME m_tIfModifiedSince = {};
  bool m_bResume = false;                   // continue an existing response file
  bool m_bMultipart = false;                // the body is a multipart form
  unsigned long long m_qwUploadOffset = 0;  // first byte of the upload file to send
};

class IHttpClient;

// What a client tells its caller. All calls come on the notify task's thread
// (or the IO task's when the client has none); OnRedirected in synchronous
// redirect mode comes on the IO task's thread. A sink may delete the client
// inside any call. Not owned by the client.
class QD_EXPORT IHttpClientSink {
 public:
  IHttpClientSink() {}
  IHttpClientSink(const IHttpClientSink&) {}
  IHttpClientSink& operator=(const IHttpClientSink&) { return *this; }
  virtual ~IHttpClientSink() {}

  // A request starts connecting to host (mask bit 1).
  virtual void OnConnecting(IHttpClient* client, const qd::strutf16& host) = 0;
  // A connection was made or a kept one reused (mask bit 2).
  virtual void OnConnected(IHttpClient* client) = 0;
  // GET: bytes already held and the expected total; POST: the first body byte
  // sent and the body's length. Values above 4294967295 are given as
  // 4294967295 (mask bit 4).
  virtual void OnDownloadStart(IHttpClient* client, unsigned int present, unsigned int total) = 0;
  // Bytes done and total, the average speed in bytes per second since the
  // first byte (at most 4294967295) and the bytes since the previous call. At
  // most once a second, plus the last call of a request (mask bit 16).
  virtual void OnProgress(IHttpClient* client, unsigned long long done, unsigned long long total,
                          unsigned int speed, unsigned long long delta) = 0;
  // A redirect is followed to url; in synchronous redirect mode the sink may
  // change url. Always made.
  virtual void OnRedirected(IHttpClient* client, qd::strutf16& url) = 0;
  // The request ended with a result code (HTTPCLIENT_...). Always made, once
  // per started request; the client is idle again when it comes.
  virtual void OnDownloadComplete(IHttpClient* client, unsigned int code) = 0;
};

// The same notifications for a reference-counted sink; the client holds one
// reference, and one more during each call.
class QD_EXPORT IHttpClientSinkSafe : public CRefCountSafe {
 public:
  virtual void OnConnecting(IHttpClient* client, const qd::strutf16& host) = 0;
  virtual void OnConnected(IHttpClient* client) = 0;
  virtual void OnDownloadStart(IHttpClient* client, unsigned int present, unsigned int total) = 0;
  virtual void OnProgress(IHttpClient* client, unsigned long long done, unsigned long long total,
                          unsigned int speed, unsigned long long delta) = 0;
  virtual void OnRedirected(IHttpClient* client, qd::strutf16& url) = 0;
  virtual void OnDownloadComplete(IHttpClient* client, unsigned int code) = 0;
};

// The client. A result of type unsigned char is 1 for success and 0 for
// failure. A request operation returns 1 when the request was started (its
// end is reported later by OnDownloadComplete) and 0, starting nothing, for
// bad arguments or while another request runs.
class QD_EXPORT IHttpClient {
 public:
  IHttpClient() {}
  IHttpClient(const IHttpClient&) = delete;
  IHttpClient& operator=(const IHttpClient&) = delete;
  // Stops the IO task (waiting for it when called on another thread), drops
  // a running request without reporting it, and releases what it holds.
  virtual ~IHttpClient() {}

  // 1: the plain sink (null: none). Called before the reference-counted one.
  virtual void SetSink(IHttpClientSink* sink) = 0;
  // 2: connect time-out per address (ms, default 5000), receive time-out (ms,
  // default 60000: the longest time without a byte moved) and retry limit
  // (attempts in all, default 3).
  virtual void SetTimeOut(int connect_ms, int receive_ms, int retries) = 0;
  // 3: connect through the global proxy settings (default off).
  virtual void SetUseProxy(unsigned char use) = 0;
  // 4, 5: local address and port for every connection.
  virtual void SetIpAndPort2Bind(const qd::strutf8& ip, unsigned short port) = 0;
  virtual void GetIpAndPort2Bind(qd::strutf8& ip, unsigned short& port) = 0;
  // 6, 7: the request id shown in log lines; 0 takes the next process-wide
  // value at the next request. Cleared when a request is reported complete.
  virtual void SetId(unsigned long long id) = 0;
  virtual unsigned long long GetId() = 0;
  // 8: send the request head and form texts in GBK and read the response head
  // as GBK.
  virtual void SetGBKMode(unsigned char gbk) = 0;
  // 9: stored only; no Cookie header is produced.
  virtual void SetUseCookie(unsigned char use) = 0;
  // 10: keep and continue an existing response file; returns the flag (0/1).
  virtual unsigned char SetResume(unsigned char resume) = 0;
  // 11: call OnRedirected on the IO thread, where the sink may change the URL.
  virtual void SetSyncRedirect(unsigned char sync) = 0;
  // 12: HTTPNOTIFY_ bits (default 8: none of them).
  virtual void SetNotifyMask(unsigned char mask) = 0;
  // 13 to 18: values kept for the caller. The user object is held with one
  // reference; GetUserObject adds one for the caller (0 without an object).
  virtual unsigned char SetUserData(unsigned long long data) = 0;
  virtual unsigned char SetUserObject(CRefCount* object) = 0;
  virtual unsigned char GetUserData(unsigned long long& data) = 0;
  virtual unsigned char GetUserObject(CRefCount** object) = 0;
  virtual unsigned char SetUserParam(int param) = 0;
  virtual int GetUserParam() = 0;
  // 19, 20: an extra header line for the next request. Host, Accept,
  // User-Agent and Pragma replace the default line (for the first head of the
  // request only). 0 for an empty name or value, a name that is not an HTTP
  // token, or CR, LF or NUL in either. Authorization and Cookie lines go only
  // to the host, port and scheme of the first URL.
  virtual unsigned char AddHeader(const qd::strutf16& name, unsigned int value) = 0;
  virtual unsigned char AddHeader(const qd::strutf16& name, const qd::strutf16& value) = 0;
  // 21: a whole "Name: value" line (trimmed), with the same checks.
  virtual unsigned char AddRawHeader(const qd::strutf16& line) = 0;
  // 22: drops the extra headers (done at the end of every request as well).
  virtual void ClearHeaders() = 0;
  // 23, 24: a form field for the next multipart upload; ClearFormData drops
  // them (done at the end of every request as well).
  virtual void AddFormData(const qd::strutf16& name, const qd::strutf16& value) = 0;
  virtual void ClearFormData() = 0;
  // 25: a request was started and is not yet reported complete or cancelled.
  virtual unsigned char IsRunning() = 0;
  // 26: GET path from the hosts (tried in order) on the port given as
  // decimal text, into file; if_modified_since may be null.
  virtual unsigned char Download(const qd::strutf16& path, const qd::strutf16& port,
                                 const qdstl::list<qd::strutf8>& hosts, const qd::strutf16& file,
                                 const SYSTEMTIME* if_modified_since, unsigned char resume) = 0;
  // 27, 28: GET url into file.
  virtual unsigned char Download(const qd::strutf16& url, const qd::strutf16& file,
                                 const SYSTEMTIME* if_modified_since, unsigned char resume) = 0;
  virtual unsigned char Download(const qd::strutf8& url, const qd::strutf8& file,
                                 const SYSTEMTIME* if_modified_since, unsigned char resume) = 0;
  // 29: GET url into memory (GetDownloadedBuffer).
  virtual unsigned char Download(const qd::strutf16& url, const SYSTEMTIME* if_modified_since) = 0;
  // 30, 31: GET or POST (with the body, which is copied) into memory.
  virtual unsigned char HttpRequestToBuffer(const qd::strutf16& path, const qd::strutf16& port,
                                            const qdstl::list<qd::strutf8>& hosts, int method,
                                            const char* body, unsigned int len) = 0;
  virtual unsigned char HttpRequestToBuffer(const qd::strutf16& url, int method, const char* body,
                                            unsigned int len) = 0;
  // 32: sends head (a complete request head written by the caller, sent as
  // it is) and body to host:port; the response goes to memory.
  virtual void Post(const char* host, unsigned short port, const qd::strutf8& head,
                    const qd::strutf8& body) = 0;
  // 33, 34: POST the bytes (copied) to url.
  virtual unsigned char Upload(const qd::strutf16& url, const char* data, unsigned int len) = 0;
  virtual unsigned char Upload(const qd::strutf8& url, const char* data, unsigned int len) = 0;
  // 35: POST the content of file to url.
  virtual unsigned char Upload(const qd::strutf16& url, const qd::strutf16& file) = 0;
  // 36: multipart POST of the form fields plus, when data is given, a file
  // part field_name with the bytes, announced as file_name (may be null).
  virtual unsigned char UploadFormData(const qd::strutf16& url, const char16_t* field_name,
                                       const char* data, unsigned int len,
                                       const char16_t* file_name) = 0;
  // 37: the same with the content of the file at path (may be null: fields
  // only).
  virtual unsigned char UploadFormData(const qd::strutf16& url, const char16_t* field_name,
                                       const char16_t* path) = 0;
  // 38: drops the running request at once, reporting nothing, and stops the
  // IO task.
  virtual void Cancel() = 0;
  // 39: the last response head as received (with a chunked body's trailer
  // appended). 1.
  virtual unsigned char GetResponseHead(qd::strutf16& head) = 0;
  // 40: the body of a memory request: the client's buffer (valid until the
  // next request, Cancel, the stop of the IO task or deletion) and its
  // length. 0 without a buffer or without bytes.
  virtual unsigned char GetDownloadedBuffer(char** data, unsigned int* len) = 0;
  // 41: the response file's name (empty for memory). 0 before a request.
  virtual unsigned char GetDownloadFileName(qd::strutf16& name) = 0;
  // 42: appends the value of the first field called name in the last
  // response head to value (trimmed when trim is set); 0 when missing or
  // empty.
  virtual unsigned char QueryInfo(const qd::strutf8& name, qd::strutf8& value,
                                  unsigned char trim) = 0;
  // 43: the field as a decimal number (0 when it does not parse, 4294967295
  // above that).
  virtual unsigned char QueryInfo(const qd::strutf16& name, unsigned int& value) = 0;
  // 44: as 42 in UTF-16.
  virtual unsigned char QueryInfo(const qd::strutf16& name, qd::strutf16& value,
                                  unsigned char trim) = 0;
  // 45: the status code of the last response, 0 before one.
  virtual unsigned int GetStatusCode() = 0;
  // 46: in: the name of a field (such as "Content-Disposition"); out: the
  // quoted file name after its "filename=", or else the request URL without
  // its query. 1.
  virtual unsigned char GetResponseFileName(qd::strutf16& io) = 0;
  // 47: POST the file from byte offset on.
  virtual unsigned char Upload(const qd::strutf16& url, const qd::strutf16& file,
                               unsigned long long offset) = 0;
  // 48: the host and port of the kept connection as the request named them.
  virtual void GetSockIPAndPort(qd::strutf8& ip, unsigned short& port) = 0;
  // 49: the peer address of the connection (without a proxy), else the first
  // host and port of the request.
  virtual void GetServerIPAndPort(qd::strutf8& ip, unsigned short& port) = 0;
  // 50: the connection's handle, -1 without one.
  virtual int GetSocket() = 0;
  // 51: the reference-counted sink (null: none).
  virtual void SetSinkSafe(IHttpClientSinkSafe* sink) = 0;
};

}  // namespace av
}  // namespace halvik

// A new client that notifies on notify_task (may be null; one reference is
// held). Owned by the caller, who deletes it; null only when memory runs out.
// Any thread.
QD_EXPORT halvik::av::IHttpClient* qd_create_httpclient(halvik::av::CQDTaskBase* notify_task);

// Sets the extra CA that the https requests of `client` (made by
// qd_create_httpclient) trust besides the system store: a PEM file with one
// or more certificates, or a folder prepared as `openssl rehash` prepares
// one; null or "" for none. Taken by the next connection; the files are read
// when the first connection with this setting is made (a file that then
// holds no usable certificate ends that request with
// HTTPCLIENT_TLS_FAILED). Returns 0; 22 (errno too) for a null client or one
// not made by qd_create_httpclient; 2 when nothing exists at `path` (the
// setting is left as it was). Any thread; meant to be called while no
// request runs.
QD_EXPORT int qd_httpclient_set_ca(halvik::av::IHttpClient* client, const char* path);

// Whether a request of `client` that cannot reach or pass its proxy
// (SetUseProxy) tries once more without it: allow 1 (the default) keeps
// that direct try, logged at level warning when it happens; 0 ends such a
// request with HTTPCLIENT_CONNECT_FAILED instead, so that no byte leaves
// outside the proxy. Returns 0; 22 (errno too) for a null client or one not
// made by qd_create_httpclient. Any thread; taken by the next request.
QD_EXPORT int qd_httpclient_set_proxy_fallback(halvik::av::IHttpClient* client, int allow);

// The longest time one request of `client` may take, from its start to its
// end across every retry and redirect, in milliseconds; 0 (the default) for
// none. A request that passes it ends with HTTPCLIENT_TIMED_OUT. Returns 0;
// 22 (errno too) for a null client or one not made by qd_create_httpclient.
// Any thread; taken by the next request.
QD_EXPORT int qd_httpclient_set_deadline(halvik::av::IHttpClient* client, unsigned int total_ms);

// A low-speed limit for the requests of `client`: a request that moves (sends
// and receives together) fewer than bytes_per_second on average over a span
// of span_ms milliseconds, counted from its start, ends with
// HTTPCLIENT_TIMED_OUT. 0 for either turns the limit off (the default).
// Returns 0; 22 (errno too) for a null client or one not made by
// qd_create_httpclient. Any thread; taken by the next request.
QD_EXPORT int qd_httpclient_set_speed_limit(halvik::av::IHttpClient* client,
                                            unsigned int bytes_per_second, unsigned int span_ms);

// A new client that runs its network work on the caller's IO task io_task
// instead of a task of its own, so that many clients share one thread (and,
// over HTTP/2, one connection per host); it notifies on notify_task as
// qd_create_httpclient's clients do (may be null: the sink is then called on
// io_task's thread, from a call of its own). One reference is held on each
// task. The client never starts or stops io_task: a request made while
// io_task does not run is refused (the operation returns 0). Delete the
// client before io_task stops, or after its thread has ended; deletion and
// Cancel from another thread wait until io_task's thread has dropped the
// client's connection. Everything else is as for qd_create_httpclient,
// including the settings functions above. Null (errno 22) for a null
// io_task, or when memory runs out. Any thread.
QD_EXPORT halvik::av::IHttpClient* qd_create_httpclient_on(halvik::av::CQDTaskBase* notify_task,
                                                           halvik::av::CQDTaskIO* io_task);

// The process's pool of idle kept connections. A client's kept connection
// (one whose last response ended exactly) that the client lets go, because
// it is deleted, its stop timer fires or its next request goes to another
// host, waits in the pool for the next request of any client, on any IO
// task, to the same scheme, host, port, proxy setting, extra CA and bind
// address; it is checked before it is handed out, and a request on a pooled
// connection that the server had closed is retried once on a new one. These
// set the pool's limits: at most per_host idle connections per such key
// (default 6) and total in all (default 64), the oldest closed first. 0 for
// either keeps no idle connection (those held are closed). Returns 0. Any
// thread; takes effect at once.
QD_EXPORT int qd_httpclient_set_pool_limits(unsigned int per_host, unsigned int total);

// How long an idle connection waits in the pool before it is closed, in
// milliseconds (default 60000); 0 keeps none. Returns 0. Any thread; takes
// effect at once.
QD_EXPORT int qd_httpclient_set_pool_idle_timeout(unsigned int idle_ms);

// Whether https requests offer HTTP/2 (ALPN "h2", beside "http/1.1"): on
// (1, the default) or off (0: every request speaks HTTP/1.1). When a server
// picks HTTP/2, the requests of every client on the same IO task to the same
// scheme, host, port, proxy setting, extra CA and bind address are streams
// of one connection, as many at once as the server allows (further ones
// open a second connection); the answers reach the clients exactly as over
// HTTP/1.1 (GetResponseHead gives the head as HTTP/1.1 text). A stream the
// server refused, or left unprocessed by a GOAWAY, is retried on a new
// connection; one the server resets (RST_STREAM) ends with
// HTTPCLIENT_CONNECT_FAILED. Server push is refused. http:// URLs always
// speak HTTP/1.1. An HTTP/2 connection closes once it has had no stream for
// the pool's idle time-out (qd_httpclient_set_pool_idle_timeout). Returns 0.
// Any thread; taken by the next connection.
QD_EXPORT int qd_httpclient_set_http2(int on);

#endif  // QUENDAL_HTTP_CLIENT_H
