#include "http/http2_conn.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>

#include "http/tls_socket.h"
#include "quendal/log.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp2";
const unsigned int kIdleTimer = 1;
const unsigned int kBatchTimer = 2;
// Batched reads (see the header): the largest and the smallest mark worth
// setting; what the TLS session may hold of the bytes still due (read from
// the socket, not yet decrypted); a read step that starts the checks, and
// their period. The mark of a period is half of what the one before read,
// so that it fills about twice a period.
const int64_t kBatchMax = 1024 * 1024;
const int64_t kBatchMin = 64 * 1024;
const int64_t kBatchSlack = 64 * 1024;
const size_t kBulkStep = 64 * 1024;
const unsigned int kBatchCheckMs = 5;
// The windows a download gets: large enough that flow control never waits
// on loopback or a long fat pipe.
const int32_t kStreamWindow = 16 * 1024 * 1024;
const int32_t kConnWindow = 64 * 1024 * 1024;
// What nghttp2 may queue for the socket before the connection waits.
const size_t kOutHigh = 256 * 1024;
// A head's fields go to the client in pieces of about this size.
const size_t kHeadPiece = 4096;

std::atomic<bool> g_bHttp2{true};

// What each IO task has: its connections, and per key the attempts that
// offer h2 under way and the requests that wait. Used on that task's thread,
// and by CloseAll and Unwait once the task's thread has ended.
struct Host {
  HttpPoolKey key;
  int setups = 0;       // connection attempts under way that offer h2
  bool http11 = false;  // the last of them ended in HTTP/1.1
  std::deque<CHttp2Waiter*> waiters;
};
struct TaskState {
  std::vector<CHttp2Conn*> conns;
  std::vector<Host> hosts;
};
std::mutex g_connsLock;
std::map<const CQDTaskBase*, TaskState> g_tasks;

TaskState* FindTask(const CQDTaskBase* task) {
  auto it = g_tasks.find(task);
  return it == g_tasks.end() ? nullptr : &it->second;
}

Host* FindHost(const CQDTaskBase* task, const HttpPoolKey& key) {
  TaskState* t = FindTask(task);
  if (!t) return nullptr;
  for (Host& h : t->hosts)
    if (h.key == key) return &h;
  return nullptr;
}

Host& HostOf(const CQDTaskBase* task, const HttpPoolKey& key) {
  if (Host* h = FindHost(task, key)) return *h;
  TaskState& t = g_tasks[task];
  t.hosts.emplace_back();
  t.hosts.back().key = key;
  return t.hosts.back();
}

// Drops what task no longer needs to remember (under the lock).
void Prune(const CQDTaskBase* task) {
  auto it = g_tasks.find(task);
  if (it == g_tasks.end()) return;
  std::vector<Host>& hosts = it->second.hosts;
  hosts.erase(
      std::remove_if(hosts.begin(), hosts.end(),
                     [](const Host& h) { return h.setups == 0 && !h.http11 && h.waiters.empty(); }),
      hosts.end());
  if (hosts.empty() && it->second.conns.empty()) g_tasks.erase(it);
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
  TaskState* t = FindTask(CQDTaskBase::GetCurrentTask());
  if (!t) return nullptr;
  for (CHttp2Conn* c : t->conns)
    if (c->m_eState == eOpen && c->m_bSettings && c->m_oKey == key && c->HasRoom()) return c;
  return nullptr;
}

bool CHttp2Conn::HasRoom() const {
  return m_streams.size() <
         nghttp2_session_get_remote_settings(m_pSession, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool CHttp2Conn::MustWait(const HttpPoolKey& key) {
  const CQDTaskBase* task = CQDTaskBase::GetCurrentTask();
  unsigned int limit = std::max(1u, CHttpPool::Instance().PerKeyLimit());
  std::lock_guard<std::mutex> lock(g_connsLock);
  Host* h = FindHost(task, key);
  if (h && h->http11) return false;
  if (h && h->setups > 0) return true;
  TaskState* t = FindTask(task);
  if (!t) return false;
  size_t open = 0;
  for (CHttp2Conn* c : t->conns) {
    if (c->m_eState != eOpen || !(c->m_oKey == key)) continue;
    if (!c->m_bSettings) return true;  // its stream limit is not known yet
    ++open;
  }
  return open >= limit;
}

void CHttp2Conn::Wait(const HttpPoolKey& key, CHttp2Waiter* waiter) {
  std::lock_guard<std::mutex> lock(g_connsLock);
  HostOf(CQDTaskBase::GetCurrentTask(), key).waiters.push_back(waiter);
}

void CHttp2Conn::Unwait(CHttp2Waiter* waiter) {
  std::lock_guard<std::mutex> lock(g_connsLock);
  std::vector<const CQDTaskBase*> tasks;
  for (auto& it : g_tasks) {
    for (Host& h : it.second.hosts)
      h.waiters.erase(std::remove(h.waiters.begin(), h.waiters.end(), waiter), h.waiters.end());
    tasks.push_back(it.first);
  }
  for (const CQDTaskBase* task : tasks) Prune(task);
}

void CHttp2Conn::BeginSetup(const HttpPoolKey& key) {
  std::lock_guard<std::mutex> lock(g_connsLock);
  ++HostOf(CQDTaskBase::GetCurrentTask(), key).setups;
}

void CHttp2Conn::EndSetup(const CQDTaskBase* task, const HttpPoolKey& key, eSetupEnd end) {
  {
    std::lock_guard<std::mutex> lock(g_connsLock);
    Host& h = HostOf(task, key);
    if (h.setups > 0) --h.setups;
    if (end != kSetupFailed) h.http11 = end == kSetupHttp11;
    Prune(task);
  }
  Wake(task, key);
}

void CHttp2Conn::Wake(const CQDTaskBase* task, const HttpPoolKey& key) {
  if (CQDTaskBase::GetCurrentTask() != task) return;
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(g_connsLock);
    Host* h = FindHost(task, key);
    n = h ? h->waiters.size() : 0;
  }
  // One at a time, so that a waiter that leaves meanwhile is not called;
  // those that wait again go to the back.
  for (size_t i = 0; i < n; ++i) {
    CHttp2Waiter* w = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_connsLock);
      Host* h = FindHost(task, key);
      if (!h || h->waiters.empty()) return;
      w = h->waiters.front();
      h->waiters.pop_front();
      Prune(task);
    }
    w->OnHttp2Changed();
  }
}

size_t CHttp2Conn::CountOnThisTask() {
  std::lock_guard<std::mutex> lock(g_connsLock);
  TaskState* t = FindTask(CQDTaskBase::GetCurrentTask());
  return t ? t->conns.size() : 0;
}

void CHttp2Conn::CloseAll(const CQDTaskBase* task) {
  for (;;) {
    CHttp2Conn* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_connsLock);
      TaskState* t = FindTask(task);
      if (!t || t->conns.empty()) {
        g_tasks.erase(task);
        return;
      }
      c = t->conns.back();
    }
    c->Die("its IO task stopped", false);
  }
}

void CHttp2Conn::Unlist() {
  std::lock_guard<std::mutex> lock(g_connsLock);
  TaskState* t = FindTask(m_pTask);
  if (!t) return;
  t->conns.erase(std::remove(t->conns.begin(), t->conns.end(), this), t->conns.end());
  Prune(m_pTask);
}

CHttp2Conn* CHttp2Conn::Start(const HttpPoolKey& key, CQDTLSSocket* socket) {
  CHttp2Conn* c = new CHttp2Conn(key, socket);
  if (!c->Init()) {
    delete c;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_connsLock);
  g_tasks[c->m_pTask].conns.push_back(c);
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
  Stream& stream = m_streams[id];
  stream.sink = sink;
  stream.bodiless = !fields.empty() && fields[0].first == ":method" && fields[0].second == "HEAD";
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
      m_bWake = m_streams.erase(id) != 0 || m_bWake;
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
  if (m_bWake) {
    // Room for another stream, or the limit is known: the waiters try again.
    m_bWake = false;
    Wake(m_pTask, m_oKey);
  }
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

bool CHttp2Conn::ReadSocket() {
  CAliveCheck alive(m_alive);
  char buf[65536];
  size_t read = 0;
  for (int i = 0; i < 16; ++i) {
    int n = m_pSocket->Recv(buf, sizeof(buf));
    if (n <= 0) break;
    read += static_cast<size_t>(n);
    ssize_t used = nghttp2_session_mem_recv(m_pSession, reinterpret_cast<const uint8_t*>(buf), n);
    if (!alive.Alive()) return false;
    if (used < 0) {
      Die(nghttp2_strerror(static_cast<int>(used)));
      return false;
    }
    if (n < static_cast<int>(sizeof(buf))) break;
  }
  if (read > 0) PlanBatch(false, read);
  return AfterStep();
}

void CHttp2Conn::OnRecv(CQDITCPSocket*) {
  ReadSocket();
}

int64_t CHttp2Conn::SureBytes() const {
  // Only bodies larger than a batch count: small answers are read as they
  // come.
  int64_t sum = 0;
  for (const auto& it : m_streams) {
    const Stream& s = it.second;
    if (!s.sink || s.body_left <= kBatchMin) continue;
    int32_t window = nghttp2_session_get_stream_local_window_size(m_pSession, it.first);
    if (window > 0) sum += std::min<int64_t>(s.body_left, window);
  }
  int32_t window = nghttp2_session_get_local_window_size(m_pSession);
  return std::max<int64_t>(0, std::min<int64_t>(sum, window) - kBatchSlack);
}

void CHttp2Conn::SetLowWater(int bytes) {
  if (bytes == m_nLowWater || m_bNoBatch) return;
  int mark = bytes > 0 ? bytes : 1;
  if (setsockopt(GetSocket(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof(mark)) != 0) {
    // Read as the records come, then.
    qdsyslog(3, kTag, __LINE__, "HTTP/2 connection to [%s:%hu] reads unbatched: errno [%d]",
             m_oKey.host.c_str(), m_oKey.port, errno);
    m_bNoBatch = true;
    m_nLowWater = 0;
    return;
  }
  m_nLowWater = bytes;
  if (bytes > 0 && !m_bBatchLogged) {
    m_bBatchLogged = true;
    qdsyslog(4, kTag, __LINE__, "HTTP/2 connection to [%s:%hu] reads in batches of [%d] bytes",
             m_oKey.host.c_str(), m_oKey.port, bytes);
  }
}

void CHttp2Conn::PlanBatch(bool tick, size_t read) {
  if (m_bNoBatch) {
    if (m_bBatchChecks) KillTimer(kBatchTimer);
    m_bBatchChecks = false;
    return;
  }
  if (!tick) {
    m_nReadSinceCheck += read;
    if (m_nLowWater > 0) {
      // The bytes still due shrink as they come: the mark stays below them,
      // so that the end of a body never waits for a check.
      int64_t sure = SureBytes();
      if (sure < m_nLowWater) SetLowWater(sure >= kBatchMin ? static_cast<int>(sure) : 0);
    } else if (!m_bBatchChecks && read >= kBulkStep && SureBytes() >= kBatchMin) {
      m_bBatchChecks = true;
      m_nReadSinceCheck = read;  // the first period counts this step
      SetTimer(kBatchCheckMs, kBatchTimer);
    }
    return;
  }
  int64_t want = std::min<int64_t>({kBatchMax, static_cast<int64_t>(read / 2), SureBytes()});
  if (want >= kBatchMin) {
    SetLowWater(static_cast<int>(want));
    return;
  }
  SetLowWater(0);
  m_bBatchChecks = false;
  KillTimer(kBatchTimer);
}

void CHttp2Conn::OnSend(CQDITCPSocket*) {
  AfterStep();
}

void CHttp2Conn::OnClose(CQDITCPSocket*) {
  Die("the connection closed");
}

void CHttp2Conn::OnTimer(unsigned int id) {
  if (id == kBatchTimer) {
    size_t read = m_nReadSinceCheck;
    m_nReadSinceCheck = 0;
    bool marked = m_nLowWater > 0;
    PlanBatch(true, read);
    // Bytes below a mark just lowered are read now rather than on the
    // readiness the lowering may or may not announce.
    if (marked && m_nLowWater == 0) ReadSocket();
    return;
  }
  if (id != kIdleTimer || !m_streams.empty()) return;
  nghttp2_submit_goaway(m_pSession, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  if (Flush()) Die("idle");
}

void CHttp2Conn::Die(const char* why, bool wake) {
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
  const CQDTaskBase* task = m_pTask;
  HttpPoolKey key = m_oKey;
  delete this;
  if (wake) Wake(task, key);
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

int CHttp2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  Stream* s = c->FindStream(frame->hd.stream_id);
  if (!s || !s->sink) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    s->status = atoi(std::string(v).c_str());
    s->head.clear();
    s->head_open = false;
    return 0;
  }
  if (!n.empty() && n[0] == ':') return 0;
  if (n == "content-length" && s->status >= 200 && s->status != 204 && s->status != 304 &&
      !s->bodiless) {
    // nghttp2 holds the DATA to it; here it says how much is still due.
    char* end = nullptr;
    std::string text(v);
    long long length = strtoll(text.c_str(), &end, 10);
    s->body_left = end && *end == 0 && length >= 0 ? length : -1;
  }
  std::string line;
  line.reserve(n.size() + v.size() + 4);
  line.append(n).append(": ").append(v).append("\r\n");
  if (s->status == 0) {
    // A block without a status: the answer's trailer.
    s->sink->OnStreamTrailer(line.data(), line.size());
    return 0;
  }
  s->head += line;
  // A long head goes on in pieces, so that the client's limit on heads holds
  // as it does over HTTP/1.1, and nothing here grows without bound.
  if (s->head.size() >= kHeadPiece) DeliverHead(s, false);
  return 0;
}

void CHttp2Conn::DeliverHead(Stream* s, bool end) {
  std::string text;
  if (!s->head_open) {
    text = "HTTP/1.1 " + std::to_string(s->status) + " " + ReasonPhrase(s->status) + "\r\n";
    s->head_open = true;
  }
  text += s->head;
  s->head.clear();
  if (end) {
    text += "\r\n";
    s->status = 0;
    s->head_open = false;
  }
  s->answered = true;
  s->sink->OnStreamBytes(text.data(), text.size());
}

int CHttp2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    c->m_bSettings = true;
    c->m_bWake = true;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->m_bGoaway = true;
    c->m_nLastProcessed = frame->goaway.last_stream_id;
    c->m_eState = eDraining;
    c->m_bWake = true;  // its waiters go elsewhere
    qdsyslog(3, kTag, __LINE__, "HTTP/2 GOAWAY from [%s:%hu]: last stream [%d], error [%u]",
             c->m_oKey.host.c_str(), c->m_oKey.port, frame->goaway.last_stream_id,
             frame->goaway.error_code);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // The end of a response head (interim or final); a trailer has no status,
  // and its fields went to the sink already.
  Stream* s = c->FindStream(frame->hd.stream_id);
  if (s && s->sink && s->status != 0) DeliverHead(s, true);
  return 0;
}

int CHttp2Conn::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                            void* user) {
  CHttp2Conn* c = static_cast<CHttp2Conn*>(user);
  Stream* s = c->FindStream(id);
  if (!s || !s->sink) return 0;
  if (s->body_left > 0) s->body_left -= std::min<int64_t>(s->body_left, static_cast<int64_t>(len));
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
  c->m_bWake = true;
  if (!sink) return 0;
  bool unprocessed =
      error == NGHTTP2_REFUSED_STREAM || (c->m_bGoaway && id > c->m_nLastProcessed && !answered);
  sink->OnStreamEnd(error, unprocessed);
  return 0;
}

}  // namespace av
}  // namespace halvik
