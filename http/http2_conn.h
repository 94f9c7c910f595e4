// CHttp2Conn: one HTTP/2 connection (over TLS, the server picked "h2") on
// one IO task, whose streams serve the requests of every client on that task
// to the same key (internal to the HTTP client). Built on nghttp2.
//
// A client opens a stream with the request's fields and, when it has one,
// its body, which the connection reads from the client as flow control
// allows. The answer comes back as HTTP/1.1 would carry it: each response
// head rebuilt as HTTP/1.1 text ("HTTP/1.1 <status>", one "name: value" line
// per field, an empty line), then the body's bytes, so that the client reads
// both protocols with one set of steps; the trailer fields, one by one;
// then the stream's end.
//
// What the connection does itself: SETTINGS with push off and large windows
// (a single download is not held back by flow control); a stream that a
// server pushes anyway, before it acknowledged those settings, is reset
// (nghttp2 does it); a GOAWAY or REFUSED_STREAM ends the streams the server
// did not process as unprocessed (the client retries them on a new
// connection); a RST_STREAM ends that stream alone; the connection's end
// ends every stream. Once it has no stream for the pool's idle time-out, or
// after a GOAWAY once its streams are done, it closes.
//
// Which connection a request takes, per IO task and key: one whose
// server's settings came and that is below their stream limit (Find); else
// the request waits (MustWait, Wait) while a connection that offers h2 is
// being set up or has not had its settings, or while the open connections,
// all full, reach the pool's per-host limit; else it opens a connection.
// Waiters are woken when a set-up ends, settings come, a stream ends or a
// connection goes, and route their requests again.
//
// A large answer is read in batches: while a stream's body has more bytes
// due than a batch, and they come fast, the socket's receive low-water mark
// (SO_RCVLOWAT) is raised so that the connection wakes once a batch has
// come rather than for every record. The mark never exceeds the body bytes
// the streams' lengths and windows say are still to come, and a check every
// few milliseconds lowers it as soon as reads stop (a server that pauses, a
// small answer on another stream), so no byte waits more than that.
//
// States (m_eState), one transition per event:
//   open --GOAWAY received or sent--> draining --last stream ended--> gone
//   open --idle time-out, socket closed, protocol error--> gone
//
// Threads: made, used and deleted on its IO task's thread only. A stream's
// sink (the client) may detach during any call of its own; it is never
// called after Detach.
#ifndef QUENDAL_HTTP_HTTP2_CONN_H
#define QUENDAL_HTTP_HTTP2_CONN_H

#include <nghttp2/nghttp2.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/alive_check.h"
#include "http/http_pool.h"
#include "quendal/socket.h"
#include "quendal/timer.h"

namespace halvik {
namespace av {

class CQDTLSSocket;
class CQDTaskBase;

// What a stream tells the client that opened it.
class CHttp2StreamSink {
 public:
  virtual ~CHttp2StreamSink() {}
  // Response bytes in HTTP/1.1's form (see above). A long head comes in
  // pieces, as it would over HTTP/1.1.
  virtual void OnStreamBytes(const char* data, size_t len) = 0;
  // One trailer field of the answer, as a "name: value\r\n" line.
  virtual void OnStreamTrailer(const char* line, size_t len) = 0;
  // The stream ended: error 0 at the server's end of the stream, else the
  // HTTP/2 error code; unprocessed when the server did not process the
  // request (it may be sent again on a new connection).
  // kConnectionEnded: the connection ended before the stream did.
  virtual void OnStreamEnd(uint32_t error, bool unprocessed) = 0;
  static constexpr uint32_t kConnectionEnded = 0xFFFFFFFFu;
  // The request body: up to len bytes into buf, eof set with the last. -1
  // when the body cannot be read (the stream is reset).
  virtual ssize_t ReadStreamBody(uint8_t* buf, size_t len, bool& eof) = 0;
};

// A request that waits for an HTTP/2 connection of its IO task: one being
// set up, or a stream of one that is full when no other may be opened.
class CHttp2Waiter {
 public:
  virtual ~CHttp2Waiter() {}
  // What it waits for may have come: it is no longer listed, and routes its
  // request again. Called on the task's thread, from a step of another
  // client or of a connection.
  virtual void OnHttp2Changed() = 0;
};

class CHttp2Conn : public CQDITCPSocketSink, public CQDTimer {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  enum eState { eOpen = 0, eDraining = 1, eGone = 2 };
  // How a connection attempt that offered h2 ended.
  enum eSetupEnd { kSetupHttp2, kSetupHttp11, kSetupFailed };

  // A connection on the calling IO task for key that takes another stream
  // now (its server's settings came, and it is below their stream limit),
  // or null.
  static CHttp2Conn* Find(const HttpPoolKey& key);
  // Whether a request to key that Find gave nothing waits, on the calling
  // task: while a connection to key that offers h2 is set up or has not yet
  // had its server's settings, and while the open connections to key, all
  // full, reach the pool's per-host limit. Never while the last set-up to
  // key ended in HTTP/1.1: each request then connects as over HTTP/1.1.
  static bool MustWait(const HttpPoolKey& key);
  // Lists waiter for key on the calling task, until it is woken or
  // Unwait. Unwait may be called from any thread the client's state is
  // dropped on.
  static void Wait(const HttpPoolKey& key, CHttp2Waiter* waiter);
  static void Unwait(CHttp2Waiter* waiter);
  // A connection attempt to key that offers h2 begins on the calling task;
  // its end (on task) wakes the waiters of key when called on task's thread.
  static void BeginSetup(const HttpPoolKey& key);
  static void EndSetup(const CQDTaskBase* task, const HttpPoolKey& key, eSetupEnd end);
  // Takes over socket (TLS open, "h2" picked; owned from now on) for key,
  // on the calling IO task; null (the socket deleted) when nghttp2 cannot
  // start.
  static CHttp2Conn* Start(const HttpPoolKey& key, CQDTLSSocket* socket);
  // The connections on the calling IO task (for tests).
  static size_t CountOnThisTask();
  // Ends the connections of task, whose thread has ended or is the calling
  // one (a client that stops its own task).
  static void CloseAll(const CQDTaskBase* task);

  // Opens a stream for fields (":method", ":scheme", ":authority", ":path"
  // first); the body is read from sink when has_body. The stream id, or -1.
  int32_t Open(const Fields& fields, bool has_body, CHttp2StreamSink* sink);
  // The sink is done with stream id: it is called no more, and a stream
  // still open is reset (CANCEL).
  void Detach(int32_t id);
  // The sink has more body to read for stream id.
  void Resume(int32_t id);
  int GetSocket() const;

  // CQDITCPSocketSink, CQDTimer.
  void OnRecv(CQDITCPSocket* socket) override;
  void OnSend(CQDITCPSocket* socket) override;
  void OnClose(CQDITCPSocket* socket) override;
  void OnTimer(unsigned int id) override;

 private:
  CHttp2Conn(const HttpPoolKey& key, CQDTLSSocket* socket);
  ~CHttp2Conn() override;
  bool Init();
  // Sends what nghttp2 has; ends the connection on a failure. False when
  // the connection is gone (deleted).
  bool Flush();
  // Ends every stream (unprocessed when no byte of its answer came),
  // deletes the connection and, with wake, wakes the waiters of its key.
  void Die(const char* why, bool wake = true);
  // It takes another stream now.
  bool HasRoom() const;
  // Wakes the waiters of key on task, when called on task's thread.
  static void Wake(const CQDTaskBase* task, const HttpPoolKey& key);
  // After a step: resets the streams detached meanwhile, sends, and closes
  // when nothing is left to do. False when the connection is gone.
  bool AfterStep();
  void ArmIdle();
  void Unlist();
  // One receive step: reads what the socket has and hands it to nghttp2.
  // False when the connection is gone.
  bool ReadSocket();
  // Batched reads: after a read step, the mark is kept below what is sure
  // to come, and a bulk read starts the checks; on a check (tick), the mark
  // follows the rate of the last period, and goes when nothing was read.
  void PlanBatch(bool tick, size_t read);
  // Body bytes the streams' lengths and windows say will still come.
  int64_t SureBytes() const;
  // Sets the socket's receive low-water mark (0: the system's default).
  void SetLowWater(int bytes);

  struct Stream {
    CHttp2StreamSink* sink = nullptr;
    int status = 0;          // of the head being rebuilt; 0 between heads
    std::string head;        // its fields not yet given to the sink
    bool head_open = false;  // its status line went to the sink
    bool answered = false;   // a byte of the answer came
    bool bodiless = false;   // a HEAD request: its answer has no body
    int64_t body_left = -1;  // body bytes still due by its length; -1: unknown
  };
  Stream* FindStream(int32_t id);
  // Gives the sink what the head being rebuilt holds (with its status line
  // first), and with end the empty line that ends it.
  static void DeliverHead(Stream* s, bool end);

  // nghttp2's callbacks.
  static ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* user);
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session* s, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int OnStreamClose(nghttp2_session* s, int32_t id, uint32_t error, void* user);

  HttpPoolKey m_oKey;
  CQDTLSSocket* m_pSocket;
  nghttp2_session* m_pSession;
  eState m_eState;
  int32_t m_nLastProcessed;  // the GOAWAY's last stream id, when one came
  bool m_bGoaway;
  bool m_bSettings = false;  // the server's settings came
  bool m_bWake = false;      // a step made room: waiters are woken after it
  std::map<int32_t, Stream> m_streams;
  std::vector<int32_t> m_vecCancel;  // detached while open: reset after the step
  std::string m_strOut;              // bytes nghttp2 gave that the socket has not taken
  const CQDTaskBase* m_pTask;        // the IO task it lives on
  int m_nLowWater = 0;               // the socket's receive mark; 0: the default
  bool m_bBatchChecks = false;       // the batch check timer runs
  bool m_bBatchLogged = false;       // the first mark was logged
  bool m_bNoBatch = false;           // the socket refused a mark
  size_t m_nReadSinceCheck = 0;      // decrypted bytes read since the last check
  CAliveFlag m_alive;
};

// Whether https requests offer HTTP/2 (qd_httpclient_set_http2).
bool Http2Enabled();
void SetHttp2Enabled(bool on);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP2_CONN_H
