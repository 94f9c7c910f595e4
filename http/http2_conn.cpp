#include "http/http2_conn.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "http/tls_socket.h"
#include "quendal/log.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp2";
const unsigned int kIdleTimer = 1;
// The windows a download gets: large enough that flow control never waits
// on loopback or a long fat pipe.
const int32_t kStreamWindow = 16 * 1024 * 1024;
const int32_t kConnWindow = 64 * 1024 * 1024;
// What nghttp2 may queue for the socket before the connection waits.
const size_t kOutHigh = 256 * 1024;

std::atomic<bool> g_bHttp2{true};

// The connections of each IO task, by task. Used on that task's thread,
// and by CloseAll once the task's thread has ended.
std::mutex g_connsLock;
std::map<const CQDTaskBase*, std::vector<CHttp2Conn*>> g_conns;

std::vector<CHttp2Conn*>& Conns(const CQDTaskBase* task) {
  return g_conns[task];
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

bool Http2Enabled() {
  return g_bHttp2.load();
}

void SetHttp2Enabled(bool on) {
  g_bHttp2 = on;
}

CHttp2Conn* CHttp2Conn::Find(const HttpPoolKey& key) {
  std::lock_guard<std::mutex> lock(g_connsLock);
  for (CHttp2Conn* c : Conns(CQDTaskBase::GetCurrentTask())) {
    if (c->m_eState != eOpen || !(c->m_oKey == key)) continue;
    uint32_t limit =
        nghttp2_session_get_remote_settings(c->m_pSession, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    if (c->m_streams.size() < limit) return c;
  }
  return nullptr;
}

size_t CHttp2Conn::CountOnThisTask() {
  std::lock_guard<std::mutex> lock(g_connsLock);
  return Conns(CQDTaskBase::GetCurrentTask()).size();
}

void CHttp2Conn::CloseAll(const CQDTaskBase* task) {
  for (;;) {
    CHttp2Conn* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_connsLock);
      auto it = g_conns.find(task);
      if (it == g_conns.end() || it->second.empty()) {
        if (it != g_conns.end()) g_conns.erase(it);
        return;
      }
      c = it->second.back();
    }
    c->Die("its IO task stopped");
  }
}

void CHttp2Conn::Unlist() {
  std::lock_guard<std::mutex> lock(g_connsLock);
  auto it = g_conns.find(m_pTask);
  if (it == g_conns.end()) return;
  it->second.erase(std::remove(it->second.begin(), it->second.end(), this), it->second.end());
  if (it->second.empty()) g_conns.erase(it);
}

CHttp2Conn* CHttp2Conn::Start(const HttpPoolKey& key, CQDTLSSocket* socket) {
  CHttp2Conn* c = new CHttp2Conn(key, socket);
  if (!c->Init()) {
    delete c;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_connsLock);
  Conns(c->m_pTask).push_back(c);
  return c;
}

CHttp2Conn::CHttp2Conn(const HttpPoolKey& key, CQDTLSSocket* socket)
    : m_oKey(key),
      m_pSocket(socket),
      m_pSession(nullptr),
      m_eState(eOpen),
      m_nLastProcessed(0),
      m_bGoaway(false),
      m_pTask(CQDTaskBase::GetCurrentTask()) {
  m_pSocket->SetSink(this);
}

CHttp2Conn::~CHttp2Conn() {
  Unlist();
  KillTimer(kIdleTimer);
  if (m_pSession) nghttp2_session_del(m_pSession);
  delete m_pSocket;
}

bool CHttp2Conn::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &CHttp2Conn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &CHttp2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &CHttp2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &CHttp2Conn::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &CHttp2Conn::OnStreamClose);
  int rv = nghttp2_session_client_new(&m_pSession, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  if (nghttp2_submit_settings(m_pSession, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
  nghttp2_session_set_local_window_size(m_pSession, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  qdsyslog(3, kTag, __LINE__, "HTTP/2 connection to [%s:%hu] socket[%d] started",
           m_oKey.host.c_str(), m_oKey.port, GetSocket());
  return true;
}

int CHttp2Conn::GetSocket() const {
  return m_pSocket ? m_pSocket->GetSocket() : -1;
}

CHttp2Conn::Stream* CHttp2Conn::FindStream(int32_t id) {
  auto it = m_streams.find(id);
  return it == m_streams.end() ? nullptr : &it->second;
}

int32_t CHttp2Conn::Open(const Fields& fields, bool has_body, CHttp2StreamSink* sink) {
  if (m_eState != eOpen) return -1;
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& f : fields) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(f.first.data()));
    nv.namelen = f.first.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(f.second.data()));
    nv.valuelen = f.second.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  nghttp2_data_provider provider;
  provider.source.ptr = nullptr;
  provider.read_callback = &CHttp2Conn::ReadBody;
  int32_t id = nghttp2_submit_request(m_pSession, nullptr, nva.data(), nva.size(),
                                      has_body ? &provider : nullptr, nullptr);
  if (id < 0) {
    qdsyslog(1, kTag, __LINE__, "HTTP/2 request to [%s:%hu] refused: %s", m_oKey.host.c_str(),
             m_oKey.port, nghttp2_strerror(id));
    return -1;
  }
  m_streams[id].sink = sink;
  KillTimer(kIdleTimer);
  // Sent from the loop, not from inside the caller's step.
  m_pSocket->SelectEvent(QDSOCKET_EVENT_WRITE, 0);
  return id;
}

void CHttp2Conn::Detach(int32_t id) {
  Stream* s = FindStream(id);
  if (!s) return;
  s->sink = nullptr;
  m_vecCancel.push_back(id);
  m_pSocket->SelectEvent(QDSOCKET_EVENT_WRITE, 0);  // the reset goes from the loop
}

void CHttp2Conn::Resume(int32_t id) {
  if (!FindStream(id)) return;
  nghttp2_session_resume_data(m_pSession, id);
  m_pSocket->SelectEvent(QDSOCKET_EVENT_WRITE, 0);
}

void CHttp2Conn::ArmIdle() {
  if (!m_streams.empty()) return;
  unsigned int ms = CHttpPool::Instance().IdleTimeoutMs();
  SetTimer(ms ? ms : 1, kIdleTimer, 1);
}

bool CHttp2Conn::AfterStep() {
  for (int32_t id : m_vecCancel) {
    if (nghttp2_session_find_stream(m_pSession, id))
      nghttp2_submit_rst_stream(m_pSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    else
      m_streams.erase(id);
  }
  m_vecCancel.clear();
  if (!Flush()) return false;
  if (m_eState == eDraining && m_streams.empty() && m_strOut.empty()) {
    Die("GOAWAY and no stream left");
    return false;
  }
  if (!nghttp2_session_want_read(m_pSession) && !nghttp2_session_want_write(m_pSession) &&
      m_strOut.empty()) {
    Die("the session ended");
    return false;
  }
  ArmIdle();
  return true;
}

bool CHttp2Conn::Flush() {
  for (;;) {
    while (m_strOut.size() < kOutHigh) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(m_pSession, &data);
      if (n < 0) {
        Die(nghttp2_strerror(static_cast<int>(n)));
        return false;
      }
      if (n == 0) break;
      m_strOut.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (m_strOut.empty()) return true;
    int sent = m_pSocket->Send(m_strOut.data(), static_cast<unsigned int>(m_strOut.size()));
    if (sent <= 0) return true;  // OnSend comes when the socket takes more
    m_strOut.erase(0, static_cast<size_t>(sent));
    if (!m_strOut.empty()) return true;
  }
}

void CHttp2Conn::OnRecv(CQDITCPSocket*) {
  CAliveCheck alive(m_alive);
  char buf[65536];
  for (int i = 0; i < 16; ++i) {
    int n = m_pSocket->Recv(buf, sizeof(buf));
    if (n <= 0) break;
    ssize_t used = nghttp2_session_mem_recv(m_pSession, reinterpret_cast<const uint8_t*>(buf), n);
    if (!alive.Alive()) return;
    if (used < 0) {
      Die(nghttp2_strerror(static_cast<int>(used)));
      return;
    }
    if (n < static_cast<int>(sizeof(buf))) break;
  }
  AfterStep();
}

void CHttp2Conn::OnSend(CQDITCPSocket*) {
  AfterStep();
}

void CHttp2Conn::OnClose(CQDITCPSocket*) {
  Die("the connection closed");
}

void CHttp2Conn::OnTimer(unsigned int id) {
  if (id != kIdleTimer || !m_streams.empty()) return;
  nghttp2_submit_goaway(m_pSession, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  if (Flush()) Die("idle");
}

void CHttp2Conn::Die(const char* why) {
  qdsyslog(3, kTag, __LINE__, "HTTP/2 connection to [%s:%hu] ends: %s", m_oKey.host.c_str(),
           m_oKey.port, why);
  m_eState = eGone;
  Unlist();
  // The streams' sinks may start new requests: none lands here.
  std::map<int32_t, Stream> streams;
  streams.swap(m_streams);
  for (auto& it : streams) {
    if (!it.second.sink) continue;
    it.second.sink->OnStreamEnd(CHttp2StreamSink::kConnectionEnded, !it.second.answered);
  }
  delete this;
}

// ---- nghttp2's callbacks ----

ssize_t CHttp2Conn::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len,
                             uint32_t* flags, nghttp2_data_source*, void* user) {
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  Stream* s = c->FindStream(id);
  if (!s || !s->sink) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool eof = false;
  ssize_t n = s->sink->ReadStreamBody(buf, len, eof);
  if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
  return n;
}

int CHttp2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type == NGHTTP2_PUSH_PROMISE) {
    // Nothing is pushed to this client.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->push_promise.promised_stream_id,
                              NGHTTP2_REFUSED_STREAM);
  }
  return 0;
}

int CHttp2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  Stream* s = c->FindStream(frame->hd.stream_id);
  if (!s) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    s->status = atoi(v.c_str());
    s->head.clear();
    return 0;
  }
  if (!n.empty() && n[0] == ':') return 0;
  s->head += n + ": " + v + "\r\n";
  return 0;
}

int CHttp2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->m_bGoaway = true;
    c->m_nLastProcessed = frame->goaway.last_stream_id;
    c->m_eState = eDraining;
    qdsyslog(3, kTag, __LINE__, "HTTP/2 GOAWAY from [%s:%hu]: last stream [%d], error [%u]",
             c->m_oKey.host.c_str(), c->m_oKey.port, frame->goaway.last_stream_id,
             frame->goaway.error_code);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat == NGHTTP2_HCAT_HEADERS) return 0;
  // A response head (interim or final); trailers carry no status and go.
  Stream* s = c->FindStream(frame->hd.stream_id);
  if (!s || !s->sink || s->status == 0) return 0;
  std::string text = "HTTP/1.1 " + std::to_string(s->status) + " " + ReasonPhrase(s->status) +
                     "\r\n" + s->head + "\r\n";
  s->status = 0;
  s->head.clear();
  s->answered = true;
  s->sink->OnStreamBytes(text.data(), text.size());
  return 0;
}

int CHttp2Conn::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                            void* user) {
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  Stream* s = c->FindStream(id);
  if (!s || !s->sink) return 0;
  s->answered = true;
  s->sink->OnStreamBytes(reinterpret_cast<const char*>(data), len);
  return 0;
}

int CHttp2Conn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  auto it = c->m_streams.find(id);
  if (it == c->m_streams.end()) return 0;
  CHttp2StreamSink* sink = it->second.sink;
  bool answered = it->second.answered;
  c->m_streams.erase(it);
  if (!sink) return 0;
  bool unprocessed =
      error == NGHTTP2_REFUSED_STREAM || (c->m_bGoaway && id > c->m_nLastProcessed && !answered);
  sink->OnStreamEnd(error, unprocessed);
  return 0;
}

}  // namespace av
}  // namespace halvik
