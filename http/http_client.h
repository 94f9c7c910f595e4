// CQDHttpClient: the implementation of IHttpClient.
//
// Threads. The request operations run on any thread: under m_runLock they
// check and set the running flag, make sure the IO task exists and post the
// request to it. Everything else of a request (connector, socket, timers,
// reader, writer, decoder) lives on the IO task's thread. Notifications are
// posted to the notify task, or to the IO task itself when there is none, so
// that a sink always runs from a call of its own and may delete the client;
// the records are bound to the client's scope holder and carry the request's
// serial number, so records of a cancelled or deleted client do nothing.
//
// The stop timer stops the IO task only while no request is queued or
// active, decided under the same lock as the request operations, so a
// request never lands on a task that is being stopped.
//
// A client made on the caller's IO task (qd_create_httpclient_on) never
// starts or stops that task: where a client of its own would stop its task,
// it drops its connection and request state on the task's thread instead
// (from another thread: posted there, and waited for).
//
// A request on the IO thread (eHttpPhase), one transition per event:
//
//   idle --Request--> connecting --OnTCPConnected--> sending
//   idle --Request, kept connection fits--> sending
//   idle --Request, an HTTP/2 connection of the task to wait for--> connecting
//     (listed as waiting: woken, it routes the request again)
//   sending --head and body all sent--> await-head
//   await-head --a final head taken (HandleStatus: body follows)--> body
//   await-head --interim 1xx--> await-head
//   body --end by length, chunked end or close--> idle (NotifyComplete)
//   any but idle --retry (close, time-out, cut body)--> connecting
//   await-head --redirect--> connecting (a new URL)
//   any but idle --failure--> idle (NotifyComplete with the code)
//
// The response steps (ReadAndAnalyse and the steps it calls) each give one
// HttpNext: read on, wait for bytes, complete, fail, retry or redirect; Act
// is the one place that carries it out.
#ifndef QUENDAL_HTTP_HTTP_CLIENT_H
#define QUENDAL_HTTP_HTTP_CLIENT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/alive_check.h"
#include "http/http2_conn.h"
#include "http/http_body_pipe.h"
#include "http/http_form.h"
#include "http/http_pool.h"
#include "http/http_request_head.h"
#include "http/http_transfer_coding.h"
#include "quendal/http_chunker.h"
#include "quendal/http_client.h"
#include "quendal/http_connector.h"
#include "quendal/http_data_reader.h"
#include "quendal/http_data_writer.h"
#include "quendal/scope_call.h"
#include "quendal/socket.h"
#include "quendal/task_call.h"
#include "quendal/task_io.h"
#include "quendal/timer.h"

namespace halvik {
namespace av {

class CTlsContext;

// v, or the largest 32-bit value when it is larger.
inline unsigned int Saturate32(unsigned long long v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(v);
}

// Where a request is, on the IO thread. One transition per event.
enum eHttpPhase {
  eHttpPhaseIdle = 0,        // no request (none yet, or it ended)
  eHttpPhaseConnecting = 1,  // the connector works on it
  eHttpPhaseSending = 2,     // head and body go out
  eHttpPhaseAwaitHead = 3,   // all sent, the response head is awaited
  eHttpPhaseBody = 4         // the head was taken, body bytes come
};

// The method of a request.
enum class eHttpMethod { kGet, kPost };

// What the client does after a step of the response; see Act.
struct HttpNext {
  enum Kind {
    kRead,      // go on: more bytes may be read now
    kWait,      // the socket is drained: wait for its next readable event
    kComplete,  // the response ended well: finish with code (0 or 1)
    kFail,      // end the request with code
    kRetry,     // once more on a new connection, counting one retry
    kRedirect   // follow the request URL, which the Location set
  };
  Kind kind;
  unsigned int code;

  static HttpNext Read() { return {kRead, 0}; }
  static HttpNext Wait() { return {kWait, 0}; }
  static HttpNext Complete(unsigned int c) { return {kComplete, c}; }
  static HttpNext Fail(unsigned int c) { return {kFail, c}; }
  static HttpNext Retry() { return {kRetry, 0}; }
  static HttpNext Redirect() { return {kRedirect, 0}; }
};

// How the body of the current response ends.
enum eHttpBodyEnd {
  eHttpBodyByLength = 0,  // at a writer length (Content-Length, Content-Range)
  eHttpBodyChunked = 1,   // at the chunked coding's end
  eHttpBodyByClose = 2    // when the peer closes
};

class CQDHttpClient : public IHttpClient,
                      public CHttpTCPConnectorSink,
                      public CQDITCPSocketSink,
                      public CQDTimer {
 public:
  // io_task null: the client makes and stops an IO task of its own;
  // otherwise it runs on io_task (one reference held), which it never
  // starts or stops.
  explicit CQDHttpClient(CQDTaskBase* notify_task, CQDTaskIO* io_task = nullptr);
  ~CQDHttpClient() override;

  // ---- IHttpClient (slots 1 to 51) ----
  void SetSink(IHttpClientSink* sink) override;
  void SetTimeOut(int connect_ms, int receive_ms, int retries) override;
  void SetUseProxy(unsigned char use) override;
  void SetIpAndPort2Bind(const qd::strutf8& ip, unsigned short port) override;
  void GetIpAndPort2Bind(qd::strutf8& ip, unsigned short& port) override;
  void SetId(unsigned long long id) override;
  unsigned long long GetId() override;
  void SetGBKMode(unsigned char gbk) override;
  void SetUseCookie(unsigned char use) override;
  unsigned char SetResume(unsigned char resume) override;
  void SetSyncRedirect(unsigned char sync) override;
  void SetNotifyMask(unsigned char mask) override;
  unsigned char SetUserData(unsigned long long data) override;
  unsigned char SetUserObject(CRefCount* object) override;
  unsigned char GetUserData(unsigned long long& data) override;
  unsigned char GetUserObject(CRefCount** object) override;
  unsigned char SetUserParam(int param) override;
  int GetUserParam() override;
  unsigned char AddHeader(const qd::strutf16& name, unsigned int value) override;
  unsigned char AddHeader(const qd::strutf16& name, const qd::strutf16& value) override;
  unsigned char AddRawHeader(const qd::strutf16& line) override;
  void ClearHeaders() override;
  void AddFormData(const qd::strutf16& name, const qd::strutf16& value) override;
  void ClearFormData() override;
  unsigned char IsRunning() override;
  unsigned char Download(const qd::strutf16& path, const qd::strutf16& port,
                         const qdstl::list<qd::strutf8>& hosts, const qd::strutf16& file,
                         const SYSTEMTIME* if_modified_since, unsigned char resume) override;
  unsigned char Download(const qd::strutf16& url, const qd::strutf16& file,
                         const SYSTEMTIME* if_modified_since, unsigned char resume) override;
  unsigned char Download(const qd::strutf8& url, const qd::strutf8& file,
                         const SYSTEMTIME* if_modified_since, unsigned char resume) override;
  unsigned char Download(const qd::strutf16& url, const SYSTEMTIME* if_modified_since) override;
  unsigned char HttpRequestToBuffer(const qd::strutf16& path, const qd::strutf16& port,
                                    const qdstl::list<qd::strutf8>& hosts, int method,
                                    const char* body, unsigned int len) override;
  unsigned char HttpRequestToBuffer(const qd::strutf16& url, int method, const char* body,
                                    unsigned int len) override;
  void Post(const char* host, unsigned short port, const qd::strutf8& head,
            const qd::strutf8& body) override;
  unsigned char Upload(const qd::strutf16& url, const char* data, unsigned int len) override;
  unsigned char Upload(const qd::strutf8& url, const char* data, unsigned int len) override;
  unsigned char Upload(const qd::strutf16& url, const qd::strutf16& file) override;
  unsigned char UploadFormData(const qd::strutf16& url, const char16_t* field_name,
                               const char* data, unsigned int len,
                               const char16_t* file_name) override;
  unsigned char UploadFormData(const qd::strutf16& url, const char16_t* field_name,
                               const char16_t* path) override;
  void Cancel() override;
  unsigned char GetResponseHead(qd::strutf16& head) override;
  unsigned char GetDownloadedBuffer(char** data, unsigned int* len) override;
  unsigned char GetDownloadFileName(qd::strutf16& name) override;
  unsigned char QueryInfo(const qd::strutf8& name, qd::strutf8& value, unsigned char trim) override;
  unsigned char QueryInfo(const qd::strutf16& name, unsigned int& value) override;
  unsigned char QueryInfo(const qd::strutf16& name, qd::strutf16& value,
                          unsigned char trim) override;
  unsigned int GetStatusCode() override;
  unsigned char GetResponseFileName(qd::strutf16& io) override;
  unsigned char Upload(const qd::strutf16& url, const qd::strutf16& file,
                       unsigned long long offset) override;
  void GetSockIPAndPort(qd::strutf8& ip, unsigned short& port) override;
  void GetServerIPAndPort(qd::strutf8& ip, unsigned short& port) override;
  int GetSocket() override;
  void SetSinkSafe(IHttpClientSinkSafe* sink) override;

  // The extra CA of https connections (qd_httpclient_set_ca): 0, or 2 when
  // nothing exists at path. Any thread.
  int SetExtraCA(const char* path);
  // The limits of the C settings functions; stores for the next request.
  void SetProxyFallback(bool allow) { m_bProxyFallback = allow; }
  void SetDeadline(unsigned int total_ms) { m_dwDeadlineMs = total_ms; }
  void SetSpeedLimit(unsigned int bytes_per_second, unsigned int span_ms) {
    m_dwSpeedLimit = bytes_per_second;
    m_dwSpeedSpanMs = span_ms;
  }

  // ---- slots 52 to 57 ----
  // Makes sure the IO task exists and runs. Any thread.
  virtual void EnsureTask();
  // Stops the IO task, drops the connection and the request state: always
  // with force, otherwise only while no request is queued or active.
  virtual void Stop(unsigned char force);
  // Retries the request on a new connection (counting one retry).
  virtual void RetryConnect();
  // Follows the redirect to the request URL on a new connection.
  virtual void ReConnect();
  // Starts a connection attempt (through the proxy when set).
  virtual void StartConnect();
  // The kept connection serves the current request's host and port.
  virtual unsigned char CanReuseTCP();

  // ---- CHttpTCPConnectorSink, CQDITCPSocketSink, CQDTimer ----
  void OnTCPConnected(unsigned char success, int handle) override;
  void OnRecv(CQDITCPSocket* socket) override;
  void OnSend(CQDITCPSocket* socket) override;
  void OnClose(CQDITCPSocket* socket) override;
  void OnTimer(unsigned int id) override;

  // ---- replayed on the IO task ----
  void Request(const HttpRequestParam& param, unsigned int serial);
  void PostRequest(const char* host, unsigned short port, const qd::strutf8& head,
                   const qd::strutf8& body, unsigned int serial);

  // ---- replayed on the notify task (or the IO task without one) ----
  // Each does nothing when serial is not that of the latest request (one
  // cancelled, or replaced since).
  void NotifyOnConnecting(const qd::strutf16& host, unsigned int serial);
  void NotifyOnConnected(unsigned int serial);
  void NotifyOnDownloadStart(unsigned int present, unsigned int total, unsigned int serial);
  void NotifyOnProgress(unsigned long long done, unsigned long long total, unsigned int speed,
                        unsigned long long delta, unsigned int serial);
  void NotifyOnRedirected(const qd::strutf16& url, unsigned int serial);
  void NotifyOnReConnect(unsigned long long id, unsigned int serial);
  // Clears the running flag and the id, then tells the sink.
  void NotifyOnDownloadComplete(unsigned int code, unsigned int serial);

  static constexpr unsigned int kRecvTimer = 100;
  static constexpr unsigned int kStopTimer = 200;
  static constexpr unsigned int kDeadlineTimer = 300;
  static constexpr unsigned int kSpeedTimer = 400;
  // How long the IO task stays after a request that ended well (its
  // connection may serve the next one), after a failure, and after the peer
  // closed an idle connection.
  static constexpr unsigned long long kStopAfterSuccessMs = 120000;
  static constexpr unsigned long long kStopAfterFailureMs = 2000;
  static constexpr unsigned long long kStopAfterIdleCloseMs = 2000;
  // The longest response head; reads stop there until the head is taken.
  static constexpr unsigned int kMaxHeadLen = 10240;
  // The receive buffer: body bytes are read in pieces of up to this size.
  static constexpr unsigned int kRecvBufLen = 65536;
  // The least rest of a file body worth the body pipe; a shorter one goes
  // through the writer's cache, which stays below its largest size then.
  static constexpr unsigned long long kSpliceMin = 262144;
  // The most redirects one request follows.
  static constexpr unsigned int kMaxRedirects = 5;
  // The most interim (1xx) answers before the final one, and their bytes.
  static constexpr unsigned int kMaxInterimHeads = 16;
  static constexpr unsigned int kMaxInterimBytes = 32768;

 private:
  // The per-request state on the IO thread.
  struct RequestInfo {
    qd::strutf8 firstHost;
    qdstl::list<qd::strutf8> hosts;
    unsigned short port = 0;
    eHttpMethod method = eHttpMethod::kGet;
    qd::strutf8 url;
    qd::strutf8 path;
    std::string ifModifiedSince;
    unsigned int retries = 0;
    unsigned int redirects = 0;
    bool multipart = false;
    bool tls = false;         // https: the connection speaks TLS
    bool callerHead = false;  // Post: the caller wrote the head; it is sent as given
    // The first answer's validator (a strong ETag, else Last-Modified): a
    // retry resumes with If-Range on it, and starts over without one.
    std::string etag;
    std::string lastModified;
    // What the last head sent asks for: a range, and from which byte (the
    // caller's own Range field, or the client's resume from the held bytes).
    bool rangeAsked = false;
    bool callerRange = false;
    unsigned long long rangeStart = 0;
    std::string ifRange;       // the If-Range value sent with it, or empty
    bool bodyWritten = false;  // an answer of this request wrote body bytes
    std::string startUrl;      // the URL the request started with
    // Credentials go only to the first URL's host, port and scheme.
    qd::strutf8 credHost;
    unsigned short credPort = 0;
    bool credTls = false;
  };

  // Why a request operation could not begin.
  enum class eBegin { kBegun, kRunning, kNoTask, kTaskStopped };

  // Drops the connection and the request state on the IO task's thread:
  // at once there, else posted to it and waited for (at once as well when
  // the task no longer runs). For a client on a task it does not own.
  void DropOnTask();
  // The posted form of DropOnTask; signals `ticket` when done.
  class CDropTicket;
  int DropOnTaskCall(CDropTicket* ticket);

  // Request operations: check, fill, post. running_log is logged when a
  // request runs already, with the id, the running flag and the URL (a text
  // without the last two skips them with "%.0d" and "%.0s").
  unsigned char StartRequest(HttpRequestParam& param, const char* running_log);
  eBegin TryBeginRequest(unsigned int& serial, CQDTaskIO*& task);
  // Posts record (which owns nothing of the caller's) to task; drops the
  // reference TryBeginRequest took.
  void PostToTask(CQDTaskIO* task, qd_task_call_base* record);
  // The checks and common fields of a form upload; false (logged) to refuse.
  bool BeginForm(const qd::strutf16& url, bool has_content, HttpRequestParam& p);
  // Appends the head of the file part field_name, announced as the last
  // component of file_name (no file name when null).
  void AddFilePart(const char16_t* field_name, const char16_t* file_name);

  // ---- the start of a request on the IO thread ----
  // Takes the request's serial and binds the timer to this task, resets the
  // request state; false when the request was cancelled meanwhile.
  bool BeginOnTask(unsigned int serial);
  // Each returns HTTPCLIENT_OK or the code that ends the request (logged).
  unsigned int ResolveTarget(const HttpRequestParam& param);
  unsigned int OpenWriter(const HttpRequestParam& param);
  unsigned int OpenBodySource(const HttpRequestParam& param);
  // Sends on the kept connection when it fits, else connects.
  void ConnectOrReuse();

  // ---- request life on the IO thread ----
  void ResetRequest();
  void ResetResponse();
  bool TakeSerial(unsigned int serial);
  void BindTimerToTask();
  // The IO task stops delay_ms from now unless a request comes first.
  void ArmStopTimer(unsigned long long delay_ms);
  void NotifyComplete(unsigned int code);
  // Drops the connection, the timers and the request state.
  void DropState();
  void StartConnectEx(bool no_proxy);
  void RetryConnectEx(bool connect_failed);
  // The retry step: the OnReConnect notification, then a new connection
  // counting one retry.
  void Retry();
  void SetSocketRecvBufSize();
  void DropSocket();
  // The pool key of a connection to host for the current request.
  HttpPoolKey PoolKey(const qd::strutf8& host, bool proxy) const;
  // Hands the kept connection, idle between two requests, to the process's
  // pool (other clients, on any task, may take it); any other connection is
  // closed.
  void ParkSocket();
  // Takes an idle connection of the pool for the current request and sends
  // on it; false when the pool has none.
  bool AdoptPooled();
  // ---- HTTP/2 (http_client_h2.cpp) ----
  // An HTTP/2 connection of this task to the request's key takes the
  // request as a stream; false when there is none with room.
  bool OpenOnHttp2();
  // The server picked h2 on the new connection: it becomes an HTTP/2
  // connection of this task, and the request its first stream.
  void MoveToHttp2();
  void OpenStream(CHttp2Conn* conn);
  // The request head (m_strRqHead) as a stream's fields; body_pos: where
  // its body begins in the text. False for a head it cannot read.
  bool Http2Fields(CHttp2Conn::Fields& fields, size_t& body_pos) const;
  // Lets go of the request's stream (reset when still open).
  void DropStream();
  // Response bytes of the stream, as the socket would give them.
  HttpNext FeedStream(const char* data, size_t len);
  void OnStreamBytes(const char* data, size_t len);
  void OnStreamTrailer(const char* line, size_t len);
  void OnStreamEnd(uint32_t error, bool unprocessed);
  ssize_t ReadStreamBody(uint8_t* buf, size_t len, bool& eof);
  // ---- waiting for an HTTP/2 connection of this task ----
  // The request waits for a connection to its key that is set up, or for
  // room on one (CHttp2Conn::MustWait); true when it does (phase
  // connecting, listed with the connection's registry).
  bool WaitForHttp2();
  // Woken: the request is routed again.
  void OnHttp2Changed();
  // A new connection for the current request is counted as an attempt that
  // offers h2 to its key while it is one (https with HTTP/2 on), until
  // LeaveHttp2Setup says how it ended.
  void EnterHttp2Setup(bool proxy);
  void LeaveHttp2Setup(CHttp2Conn::eSetupEnd end);
  struct H2Sink : CHttp2StreamSink, CHttp2Waiter {
    CQDHttpClient* owner = nullptr;
    void OnHttp2Changed() override { owner->OnHttp2Changed(); }
    void OnStreamBytes(const char* d, size_t n) override { owner->OnStreamBytes(d, n); }
    void OnStreamTrailer(const char* l, size_t n) override { owner->OnStreamTrailer(l, n); }
    void OnStreamEnd(uint32_t e, bool u) override { owner->OnStreamEnd(e, u); }
    ssize_t ReadStreamBody(uint8_t* b, size_t n, bool& eof) override {
      return owner->ReadStreamBody(b, n, eof);
    }
  };
  // Makes m_pSocket over a connected handle (with the open session of a
  // pooled https connection); false (the handle closed) when it fails.
  bool AttachHandle(int handle, std::unique_ptr<CTlsSession> open_session);
  // Makes sure m_pTlsContext serves the current extra CA; false (logged)
  // when TLS cannot be set up.
  bool PrepareTls();
  // The result code when the closed socket's TLS decides the request's end:
  // HTTPCLIENT_TLS_FAILED for a failed handshake or verification, and for a
  // body that only the connection's end ends when that end came without
  // close_notify; 0 when TLS has no say.
  unsigned int TlsEndCode(CQDITCPSocket* socket);
  void SendRequest();
  bool BuildRqHead();
  // Sends what the socket takes; sets sent when a byte went. Kind kFail
  // when the body source failed, else kWait.
  HttpNext SendData(bool& sent);
  // Where the body's next bytes come from: the caller's body, then a form's
  // closing line (queued here); null once all is sent.
  CDataReader* BodySource();
  void ArmRecvTimer();
  // The deadline and the speed check of a request that starts now.
  void ArmRequestLimits();
  // The speed check at the end of a span: false (logged) when too few
  // bytes moved.
  bool SpeedHolds();
  void OnLimitTimer(unsigned int id);

  // ---- the response steps; each says what comes next ----
  // Makes the receive buffer when there is none; false when out of memory.
  bool EnsureRecvBuf();
  HttpNext ReadAndAnalyse();
  // Receives up to `room` bytes of a plain file body at `at`, the writer's
  // cache, and takes them.
  HttpNext ReadBodyInPlace(char* at, unsigned int room);
  // True when the rest of a plain file body can go from the socket to the
  // file through the body pipe: a plain connection, a known length of at
  // least kSpliceMin bytes to come, and no refusal of splice before.
  bool SpliceFits();
  // Moves the next bytes of such a body through the body pipe and takes
  // them; on a refusal the body goes on through the writer's cache.
  HttpNext ReadBodySpliced();
  // Hands what a refused splice left in the body pipe (`length` bytes) to
  // the writer through the receive buffer. False when a write fails.
  bool WritePipeRest(unsigned int length);
  HttpNext AnalyseResp();
  // Takes the head at the start of the buffer, once complete.
  HttpNext TakeHead();
  HttpNext HandleStatus();
  HttpNext HandleRangeNotSatisfiable();
  HttpNext AnalyseHeadInfo();
  // The body's end (m_eBodyEnd, m_ullBodyEnd, m_ullTotal) for a 206;
  // false (logged) when its range does not continue the held bytes.
  bool TakePartialRange(std::string_view head, bool length_known, uint64_t length,
                        unsigned long long held);
  // Body bytes to the writer, with the progress they make.
  HttpNext TakeBody(const char* data, unsigned int len);
  HttpNext WriteContentData(const char* data, unsigned int len);
  HttpNext WriteChunked(const char* data, unsigned int len);
  // Hands decoded body bytes to the writer, through the coding decoder.
  HttpNext KeepBody(const char* data, unsigned int len);
  // The body's framing and codings from Transfer-Encoding and
  // Content-Length; kRead, or kFail (logged) for a head that cannot say.
  HttpNext TakeBodyEnd(std::string_view head, bool& keep, bool& length_known, uint64_t& length);
  // Records the answer's validators (the first answer), or compares them
  // with those a resumed 206 depends on; false (logged) when they differ.
  bool CheckValidator(std::string_view head);
  // The Range and If-Range of the next head: the caller's own Range field,
  // else the client's resume.
  void PlanRange(RequestHeadParts& parts);
  // A 204 or 304: the answer ends with its head.
  HttpNext EndWithoutBody(unsigned int code);
  // The caller's extra header lines hold a field called name.
  bool HasExtraField(const char* name) const;
  // The first byte a "Range: bytes=S-[E]" line among head's lines asks for
  // (~0ull for a Range of another form); false without a Range line.
  static bool CallerRangeStart(std::string_view head, unsigned long long& start);
  // The next step when the connection closed during a request.
  HttpNext AfterClose(CQDITCPSocket* socket);
  // Carries out a step's result.
  void Act(const HttpNext& next);
  void LogCookies(std::string_view head);
  // The response head lets the connection serve another request.
  bool IsPersistent() const;
  bool ResolveRedirect();
  void FollowRedirect();
  void CloseIdleConnection(const char* why);
  // The trailer fields of the answer ("name: value\r\n" lines and an
  // empty line), from the chunked coding or the HTTP/2 stream; empty when
  // there are none.
  std::string_view TrailerText() const;
  void ProgressGet(bool last);
  void ProgressPost(bool last);
  bool ProgressDue(bool last);
  void ConvertFromGbk(qd::strutf8& text);
  std::string QueryHead(const char* name, bool trim, bool& found) const;
  bool IsPost() const { return m_oRequestInfo.method == eHttpMethod::kPost; }

  // ---- notifications (IO thread) ----
  template <class Record, class... A>
  void PostNotify(const char* name, A&&... args);
  bool IsCurrentSerial(unsigned int serial);
  template <class Fn>
  void CallSink(Fn fn);
  // Tells the sink about a redirect on this thread; false when the sink
  // deleted the client meanwhile.
  bool RedirectSync(qd::strutf8& url);
  void SetConnectionInfo();

  // Settings.
  IHttpClientSink* m_pSink;
  IHttpClientSinkSafe* m_pSinkSafe;
  int m_nConnectTimeout;
  int m_nRecvTimeout;
  int m_nRetryLimit;
  bool m_bUseProxy;
  qd::strutf8 m_strBindIP;
  unsigned short m_wBindPort;
  std::atomic<unsigned long long> m_ullId;
  bool m_bGBKMode;
  bool m_bUseCookie;
  bool m_bResume;
  bool m_bSyncRedirect;
  unsigned char m_cNotifyMask;
  unsigned long long m_ullUserData;
  CRefCount* m_pUserObject;
  int m_nUserParam;
  HttpHeaderSet m_oHeaders;
  HttpForm m_oForm;
  std::atomic<bool> m_bProxyFallback{true};
  std::atomic<unsigned int> m_dwDeadlineMs{0};
  std::atomic<unsigned int> m_dwSpeedLimit{0};
  std::atomic<unsigned int> m_dwSpeedSpanMs{0};

  // Request state (IO thread).
  RequestInfo m_oRequestInfo;
  eHttpPhase m_ePhase;
  char* m_pRecvBuf;
  // Carries a long plain file body from the socket to the file. Empty
  // between reads; opened by the first such body, closed when an answer
  // ends the request, and with the client.
  BodyPipe m_oBodyPipe;
  bool m_bSpliceRefused = false;  // the socket or the file took no splice
  unsigned int m_dwRecvLen;
  qd::strutf8 m_strResponseHead;
  unsigned int m_dwStatusCode;
  eHttpBodyEnd m_eBodyEnd;
  unsigned long long m_ullBodyEnd;  // writer length at which the body is complete
  unsigned long long m_ullTotal;    // expected size of the whole resource
  bool m_bWithChunkTrailer;
  unsigned int m_dwInterimHeads = 0;  // interim answers taken before this one
  unsigned int m_dwInterimBytes = 0;
  std::unique_ptr<CodingDecoder> m_pCodingDecoder;    // codings under the chunked framing
  HttpResponseDataWriter* m_pChunkScratch = nullptr;  // a read's chunk data, before it is kept
  // The last request's file, URL and validators: a later resume of the same
  // file from the same URL depends on them (If-Range).
  std::string m_strLastFile;
  std::string m_strLastUrl;
  std::string m_strLastEtag;
  std::string m_strLastModified;
  bool m_bKeepAfter;  // the connection may serve the next request
  CDataReader* m_pDataReader;
  CDataReader* m_pClosingReader;  // a form's closing line, once queued
  HttpResponseDataWriter* m_pRpDataWriter;
  Chunker* m_pChunker;
  CHttpTCPConnector* m_pConnector;
  unsigned long long m_ullNextProgress;  // monotonic ms
  bool m_bReusedConnection;
  bool m_bAnswerBytes;  // a byte of the answer came on this connection
  std::string m_strRqHead;
  size_t m_dwHeadSent;
  bool m_bClosingQueued;
  bool m_bHadUsedProxy;
  unsigned long long m_ullLastActivity;        // monotonic ms of the last byte moved
  unsigned long long m_ullBytesMoved = 0;      // sent and received by this request
  unsigned long long m_ullSpanStartBytes = 0;  // m_ullBytesMoved when the speed span began
  unsigned int m_dwSpanMs = 0;                 // the speed span of this request; 0: no check
  unsigned long long m_ullSpanBytes = 0;       // the bytes a span must move
  unsigned long long m_ullRecvTimerDue;        // when the receive timer fires; 0: not set
  unsigned long long m_ullStopAt;              // when the stop timer stops the task; 0: not
  unsigned long long m_ullStopTimerDue;        // when the stop timer fires; 0: not set
  unsigned int m_dwSerialOnTask;               // serial of the request on the IO thread
  CAliveFlag m_alive;                          // for the sink calls made on the IO thread

  // Connection (IO thread; the mirrors below for other threads).
  CQDITCPSocket* m_pSocket;
  bool m_bSockTls;              // m_pSocket is a CQDTLSSocket
  bool m_bSockProxy = false;    // m_pSocket goes through the global proxy
  bool m_bProtoChecked = true;  // the TLS handshake's protocol choice was looked at
  H2Sink m_oH2Sink;
  CHttp2Conn* m_pH2 = nullptr;  // the connection of the request's stream, or null
  int32_t m_nH2Stream = -1;
  size_t m_dwH2BodyPos = 0;    // the next byte of m_strRqHead that goes as body
  bool m_bH2BodyDone = false;  // the stream's answer is whole; its end completes it
  unsigned int m_dwH2DoneCode = 0;
  std::string m_strH2Trailer;  // the stream's trailer fields
  bool m_bH2Waiting = false;   // listed as waiting for an HTTP/2 connection
  bool m_bH2Setup = false;     // the connection under way counts as an h2 attempt
  HttpPoolKey m_oH2SetupKey;   // of that attempt
  const CQDTaskBase* m_pH2SetupTask = nullptr;
  CTlsContext* m_pTlsContext;     // of the last https connection attempt, one reference
  qd::strutf8 m_strExtraCA;       // guarded by m_infoLock
  mutable std::mutex m_infoLock;  // guards the extra CA and the texts and ports below
  qd::strutf8 m_strsockIP;
  unsigned short m_wsockPort = 0;
  qd::strutf8 m_strPeerIP;
  unsigned short m_wPeerPort = 0;
  qd::strutf8 m_strFirstHost;  // of the current request, for other threads
  unsigned short m_wRequestPort = 0;
  std::atomic<int> m_hSocket;

  // Run state.
  std::atomic<bool> m_bRunning;
  std::mutex m_runLock;               // guards the fields up to m_bActive
  CQDTaskIO* m_pIOTask;               // one reference held
  const bool m_bOwnTask;              // m_pIOTask is made and stopped by this client
  bool m_bLastOnTask = false;         // the last client on a shared task is being deleted
  unsigned int m_dwSerial;            // of the latest request started or cancelled
  int m_nQueued;                      // requests posted, not yet begun on the task
  bool m_bActive;                     // a request runs on the IO task
  bool m_bStopping;                   // another thread waits for the task's end
  std::condition_variable m_stopped;  // signalled when that stop is done
  CQDTaskBase* m_pNotifyTask;         // one reference held, may be null
  CScopeHolder<CQDHttpClient>* m_pHolder;

 public:
  QD_TASK_CALLS(CQDHttpClient, m_pIOTask, m_pHolder)
  QD_TASK_CALL_RECORD(CQDHttpClient, Request)
  QD_TASK_CALL_RECORD(CQDHttpClient, PostRequest)
  QD_TASK_CALL_RECORD(CQDHttpClient, NotifyOnConnecting)
  QD_TASK_CALL_RECORD(CQDHttpClient, NotifyOnConnected)
  QD_TASK_CALL_RECORD(CQDHttpClient, NotifyOnDownloadStart)
  QD_TASK_CALL_RECORD(CQDHttpClient, NotifyOnProgress)
  QD_TASK_CALL_RECORD(CQDHttpClient, NotifyOnRedirected)
  QD_TASK_CALL_RECORD(CQDHttpClient, NotifyOnReConnect)
  QD_TASK_CALL_RECORD(CQDHttpClient, NotifyOnDownloadComplete)
};

// Posts a notification record to the notify task, or to the IO task (the
// calling thread's) without one.
template <class Record, class... A>
inline void CQDHttpClient::PostNotify(const char* name, A&&... args) {
  CQDTaskBase* task = m_pNotifyTask ? m_pNotifyTask : CQDTaskBase::GetCurrentTask();
  if (!task) return;
  qd_task_call_push(
      task, m_pHolder, this,
      CScopeMethod::Bind<CQDHttpClient, tagCallTaskArg>(&CQDHttpClient::qd_task_call_dispatch),
      new Record(name, this, std::forward<A>(args)...));
}

// Calls fn on the plain sink, else on the reference-counted one (held during
// the call). The client may be gone when it returns.
template <class Fn>
inline void CQDHttpClient::CallSink(Fn fn) {
  if (IHttpClientSink* sink = m_pSink) {
    fn(sink);
  } else if (IHttpClientSinkSafe* safe = m_pSinkSafe) {
    safe->AddRef();
    fn(safe);
    safe->Release();
  }
}

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_CLIENT_H
