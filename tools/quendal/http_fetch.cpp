#include "http_fetch.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "failure.h"
#include "quendal/http_client.h"
#include "quendal/proxy.h"
#include "quendal/task.h"

namespace quendal_tool {

using halvik::av::IHttpClient;
namespace qd = halvik::av::qd;

// The monotonic clock does not jump when the system time is set. Its values have no meaning as a
// date, only as differences.
int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Every call but OnRedirected comes on the notify task's thread;
// OnRedirected (synchronous redirect mode) on the client's IO thread.
class Fetch::Sink : public halvik::av::IHttpClientSink {
 public:
  explicit Sink(Fetch& fetch) : m_fetch(fetch) {}

  void OnConnecting(IHttpClient*, const qd::strutf16&) override {
    std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
    m_fetch.m_state.phase = FetchState::kConnecting;
  }
  void OnConnected(IHttpClient*) override {
    std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
    m_fetch.m_state.connected = true;
    m_fetch.m_state.phase = FetchState::kConnected;
  }
  void OnDownloadStart(IHttpClient* client, unsigned int present, unsigned int total) override {
    const unsigned int status = client->GetStatusCode();
    std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
    FetchState& s = m_fetch.m_state;
    s.status = status;
    s.bodyStarted = true;
    s.phase = FetchState::kReceiving;
    s.present = present;
    s.done = present;
    // 4294967295 stands for "this much or more": the progress calls tell.
    s.total = total == 0xFFFFFFFFu ? 0 : total;
    s.bodyStartMs = NowMs();
  }
  void OnProgress(IHttpClient*, unsigned long long done, unsigned long long total, unsigned int,
                  unsigned long long) override {
    std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
    m_fetch.m_state.done = done;
    m_fetch.m_state.total = total;
  }
  void OnRedirected(IHttpClient*, qd::strutf16& url) override {
    std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
    FetchState& s = m_fetch.m_state;
    ++s.redirects;
    s.url = qd::strutf8(url).c_str();
    s.phase = FetchState::kConnecting;
    // What follows is about the new URL.
    s.connected = false;
    s.bodyStarted = false;
    if (s.redirects > m_fetch.m_request.maxRedirects) {
      // An empty URL is refused before anything is sent: the request ends.
      s.redirectRefused = true;
      url = qd::strutf16();
    }
  }
  void OnDownloadComplete(IHttpClient* client, unsigned int code) override {
    const unsigned int status = client->GetStatusCode();
    qd::strutf8 location;
    client->QueryInfo(qd::strutf8("Location"), location, 1);
    qd::strutf8 disposition;
    qd::strutf16 offered(u"Content-Disposition");
    const bool named = client->QueryInfo(qd::strutf8("Content-Disposition"), disposition, 1) &&
                       client->GetResponseFileName(offered);
    {
      std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
      m_fetch.m_state.location = location.c_str();
      m_fetch.m_state.offeredName = named ? qd::strutf8(offered).c_str() : "";
      m_fetch.m_state.complete = true;
      m_fetch.m_state.code = code;
      m_fetch.m_state.status = status;
    }
    const uint64_t one = 1;
    if (write(m_fetch.m_wake, &one, sizeof(one)) < 0) {
      // The counter cannot overflow with one write; nothing to do.
    }
  }

 private:
  Fetch& m_fetch;
};

Fetch::Fetch(const FetchRequest& request) : m_request(request) {
  // The requested URL stands until a redirect replaces it.
  m_state.url = request.url;
}

Fetch::~Fetch() {
  // Does nothing if the caller has finished already. The wake descriptor is closed only
  // afterwards, because the sink may write to it until the notify task has stopped.
  Finish();
  if (m_wake >= 0) close(m_wake);
}

void Fetch::Start() {
  using namespace halvik::av;
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) Fail(Format("cannot make an event for the download: %s", strerror(errno)));
  m_notify = QDTaskCreate("quendal get", 50, ethread_priority_normal);
  if (m_notify == nullptr) throw std::bad_alloc();
  if (!m_notify->Start()) Fail("cannot start the thread that receives the client's notifications");
  m_client = qd_create_httpclient(m_notify);
  if (m_client == nullptr) throw std::bad_alloc();
  m_sink.reset(new Sink(*this));
  m_client->SetSink(m_sink.get());
  m_client->SetNotifyMask(HTTPNOTIFY_CONNECTING | HTTPNOTIFY_CONNECTED | HTTPNOTIFY_DOWNLOADSTART |
                          HTTPNOTIFY_PROGRESS);
  m_client->SetSyncRedirect(1);
  m_client->SetTimeOut(m_request.connectMs, m_request.receiveMs, m_request.attempts);
  const ProxySetting& proxy = m_request.proxy;
  if (proxy.kind != ProxyKind::kNone) {
    const bool auth = proxy.credentials.given;
    QDSetGlobalProxyInfo(proxy.kind == ProxyKind::kSocks5 ? QDPROXY_TYPE_SOCKS5 : QDPROXY_TYPE_HTTP,
                         proxy.host.c_str(), proxy.port,
                         auth ? proxy.credentials.user.c_str() : nullptr,
                         auth ? proxy.credentials.password.c_str() : nullptr);
    m_client->SetUseProxy(1);
    // Through the proxy or not at all: its failure is the answer.
    qd_httpclient_set_proxy_fallback(m_client, 0);
  }
  qd_httpclient_set_deadline(m_client, m_request.deadlineMs);
  qd_httpclient_set_speed_limit(m_client, m_request.speedLimit, m_request.speedSpanMs);
  if (!m_request.ca.empty()) {
    const int r = qd_httpclient_set_ca(m_client, m_request.ca.c_str());
    if (r == ENOENT)
      BadUsage(Format("%s %s: nothing is there", m_request.caOption.c_str(), m_request.ca.c_str()));
    if (r != 0) Fail(Format("the client refused the CA %s", m_request.ca.c_str()));
  }
  for (const auto& h : m_request.headers) {
    if (!m_client->AddHeader(qd::strutf16(h.first.c_str()), qd::strutf16(h.second.c_str())))
      BadUsage(Format("the client refuses the header %s", h.first.c_str()));
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.startMs = NowMs();
  }
  if (!m_client->Download(qd::strutf8(m_request.url.c_str()), qd::strutf8(m_request.file.c_str()),
                          nullptr, m_request.resume ? 1 : 0))
    Fail("the HTTP client did not start the download");
}

FetchState Fetch::State() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns a copy, so the caller can work on one consistent snapshot without holding the lock.
  return m_state;
}

// Passes the request on to the client; Finish still has to follow to stop the task and free the
// client. After Finish the call does nothing.
void Fetch::Cancel() {
  if (m_client != nullptr) m_client->Cancel();
}

void Fetch::Finish() {
  // The notify task goes first: it may be inside a sink call that uses the
  // client, and it runs none after Stop returns.
  if (m_notify != nullptr) m_notify->Stop();
  // The sink object is left alone here, so it still exists while the client is being deleted.
  delete m_client;
  m_client = nullptr;
  // The client was created on this task, so the reference is given up only after the client is
  // gone.
  if (m_notify != nullptr) m_notify->Release();
  m_notify = nullptr;
}

// The status alone is not enough; the client's own code has to be OK too. A server answers 416
// when a range starts past the last byte, so resuming a file that is already whole can count as
// success.
bool Succeeded(const FetchState& s) {
  return s.complete && s.code == halvik::av::HTTPCLIENT_OK &&
         (s.status == 200 || s.status == 206 || s.status == 416);
}

}  // namespace quendal_tool
