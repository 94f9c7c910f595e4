/*
 * Runs one HTTP download on the client library's threads while another thread follows it. The
 * client's callbacks arrive in Sink, which records them in a single FetchState under a mutex;
 * completion also signals an event descriptor. The caller waits on that descriptor, takes copies
 * of the state, and calls Finish to stop the notify task and delete the client. Besides that, the
 * code splits URLs, for the option checks as well, and turns the final state into the text of an
 * error.
 */
#include "http_fetch.h"

#include <errno.h>
#include <netdb.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

namespace {

// The attempts the client makes for one download, and its own time-outs.
const int kAttempts = 3;
// Used when the request holds no positive time-out. ExplainFailure makes the same choice, so its
// messages name the values that applied.
const int kConnectMs = 5000;
const int kReceiveMs = 60000;
// The client follows at most this many redirects.
const int kClientRedirects = 5;

const char* Reason(unsigned int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// 404 gives "404 Not Found"; a code without a known reason, such as 418, gives "status 418".
std::string Status(unsigned int status) {
  const char* reason = Reason(status);
  return *reason ? Format("%u %s", status, reason) : Format("status %u", status);
}

// Whole seconds lose the decimal: 5000 gives "5 s", 1500 gives "1.5 s".
std::string Seconds(int ms) {
  return ms % 1000 == 0 ? Format("%d s", ms / 1000) : Format("%.1f s", ms / 1000.0);
}

const char* ProxyName(ProxyKind kind) {
  return kind == ProxyKind::kSocks5 ? "SOCKS5" : "HTTP";
}

// Whether the host's name resolves: for a download that never connected.
bool Resolves(const std::string& host, std::string& why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // This is a lookup of its own, made after the download failed, and it holds up the caller until
  // the resolver answers.
  const int r = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (list != nullptr) freeaddrinfo(list);
  if (r == 0) return true;
  why = gai_strerror(r);
  return false;
}

}  // namespace

bool SplitUrl(const std::string& url, UrlParts& out) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  UrlParts p;
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    // The first character has to be a letter; digits, '+', '-' and '.' may only follow.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    // Lower case lets callers compare with plain "http" or "socks5".
    p.scheme += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string authority = url.substr(sep + 3);
  // The rest is cut off before '@' and ':' are searched for; otherwise a path such as /a@b:1 would
  // be taken for user info and a port.
  const size_t end = authority.find_first_of("/?#");
  if (end != std::string::npos) p.rest = authority.substr(end);
  authority = authority.substr(0, end);
  // The last '@' ends the user info, so "a@b@host" has the host "host". Only the fact that there
  // was some is kept, not its text.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    p.hasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string port;
  // The colons inside brackets belong to an IPv6 address, so a port is looked for only after the
  // closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    p.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return false;
  if (port.empty()) {
    p.port = p.scheme == "http" ? 80 : p.scheme == "https" ? 443 : 0;
  } else {
    p.hasPort = true;
    unsigned long v = 0;
    for (char c : port) {
      // v is tested before each digit is added, so it stays at or below 655359 and cannot
      // overflow. "70000" gets through the loop and is refused after it; one digit more is refused
      // inside.
      if (c < '0' || c > '9' || v > 65535) return false;
      v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    p.port = static_cast<unsigned short>(v);
  }
  out = p;
  return true;
}

std::string HostAndPort(const std::string& url) {
  UrlParts p;
  if (!SplitUrl(url, p)) return url;
  const bool v6 = p.host.find(':') != std::string::npos;
  return Format(v6 ? "[%s]:%u" : "%s:%u", p.host.c_str(), unsigned(p.port));
}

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
    // Stays set for the rest of the download, also across redirects. ExplainFailure uses it to
    // tell a host that was never reached from a connection that broke later.
    m_fetch.m_state.connected = true;
    m_fetch.m_state.phase = FetchState::kConnected;
  }
  void OnDownloadStart(IHttpClient*, unsigned int present, unsigned int total) override {
    std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
    FetchState& s = m_fetch.m_state;
    s.bodyStarted = true;
    s.phase = FetchState::kReceiving;
    s.present = present;
    // Starts the count at present instead of 0, so bytes already there are part of the progress.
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
    // Counted before the comparison below: with a limit of 0 the first redirect is refused, with a
    // limit of 2 the third.
    ++s.redirects;
    // Recorded even if the redirect is then refused, so that the error can name its target.
    s.url = qd::strutf8(url).c_str();
    s.phase = FetchState::kConnecting;
    if (s.redirects > m_fetch.m_request.maxRedirects) {
      // An empty URL is refused before anything is sent: the request ends.
      s.redirectRefused = true;
      url = qd::strutf16();
    }
  }
  void OnDownloadComplete(IHttpClient* client, unsigned int code) override {
    // Asked before the lock is taken, so that the client is not called while the mutex is held.
    const unsigned int status = client->GetStatusCode();
    {
      std::lock_guard<std::mutex> lock(m_fetch.m_mutex);
      // Set together with code and status under one lock: whoever sees complete also sees the
      // final result.
      m_fetch.m_state.complete = true;
      m_fetch.m_state.code = code;
      m_fetch.m_state.status = status;
    }
    // Written after the state has changed, so a thread woken by it finds complete already set. An
    // eventfd takes its value as eight bytes.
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

// Builds the event, the notify task and the client in that order and starts the transfer last. It
// is meant for one call per object, since it fills the handles without releasing earlier ones. If
// a step throws, whatever exists by then is released by the destructor.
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
  // In this mode the sink sees a redirect before it is followed and can replace its URL, which is
  // how OnRedirected enforces the limit.
  m_client->SetSyncRedirect(1);
  m_client->SetTimeOut(m_request.connectMs > 0 ? m_request.connectMs : kConnectMs,
                       m_request.receiveMs > 0 ? m_request.receiveMs : kReceiveMs, kAttempts);
  const ProxySetting& proxy = m_request.proxy;
  if (proxy.kind != ProxyKind::kNone) {
    // Null pointers tell the library that there are no credentials; a password given as empty is
    // still passed, as an empty string. The proxy is set for the whole process, and SetUseProxy
    // turns it on for this client.
    const bool auth = proxy.credentials.given;
    QDSetGlobalProxyInfo(proxy.kind == ProxyKind::kSocks5 ? QDPROXY_TYPE_SOCKS5 : QDPROXY_TYPE_HTTP,
                         proxy.host.c_str(), proxy.port,
                         auth ? proxy.credentials.user.c_str() : nullptr,
                         auth ? proxy.credentials.password.c_str() : nullptr);
    m_client->SetUseProxy(1);
  }
  for (const auto& h : m_request.headers) {
    // The message names the header but not its value, which may be a credential.
    if (!m_client->AddHeader(qd::strutf16(h.first.c_str()), qd::strutf16(h.second.c_str())))
      BadUsage(Format("the client refuses the header %s", h.first.c_str()));
  }
  // Callbacks can arrive from this call on, so the sink, time-outs, proxy and headers all have to
  // be in place before it.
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

// The result code picks the case, and within a case the narrower tests come before the general
// ones, so their order matters. held is the size of the temporary file after Prepare; now is its
// size once the client has finished, and has to be taken before Abandon removes or renames the
// file.
std::string ExplainFailure(const FetchRequest& request, const FetchState& s,
                           unsigned long long held, unsigned long long now) {
  using namespace halvik::av;
  // After a redirect the messages name the server that was asked last, not the one on the command
  // line.
  const std::string url = s.url.empty() ? request.url : s.url;
  const std::string host = HostAndPort(url);
  const int receiveMs = request.receiveMs > 0 ? request.receiveMs : kReceiveMs;
  const int connectMs = request.connectMs > 0 ? request.connectMs : kConnectMs;
  UrlParts parts;
  const bool split = SplitUrl(url, parts);
  switch (s.code) {
    case HTTPCLIENT_OK:
      // The client reports OK here, but the status is none of the three that Succeeded accepts.
      return Format("%s answered %s; nothing was saved", host.c_str(), Status(s.status).c_str());
    case HTTPCLIENT_NOT_MODIFIED:
      return Format("%s answered %s", host.c_str(), Status(304).c_str());
    case HTTPCLIENT_BAD_RESPONSE:
      // A refused redirect shows up as a bad response, because the sink handed the client an empty
      // URL. The flag tells it apart from an answer that really was malformed.
      if (s.redirectRefused) {
        if (request.maxRedirects == 0)
          return Format("the server redirects to %s, and --max-redirs 0 follows no redirect",
                        url.c_str());
        // The option allows at most 5, so this is the sixth redirect under the highest limit. With
        // --max-redirs 2 the third redirect gets the text below.
        if (s.redirects > kClientRedirects)
          return Format(
              "more than %d redirects (the last one to %s): the client follows at most %d",
              kClientRedirects, url.c_str(), kClientRedirects);
        return Format("redirect %d (to %s) is more than --max-redirs %d allows", s.redirects,
                      url.c_str(), request.maxRedirects);
      }
      if (s.redirects > 0 && split && parts.scheme != "http")
        return Format("redirected to %s, a URL the client does not fetch", url.c_str());
      if (s.status != 0 && s.status != 200 && s.status != 206 && s.status != 500)
        return Format("%s answered %s", host.c_str(), Status(s.status).c_str());
      if (s.status != 0)
        return Format("%s answered %s with a body whose length or range does not fit the request",
                      host.c_str(), Status(s.status).c_str());
      return Format("%s sent an answer that is not an HTTP response (or a head over 10240 bytes)",
                    host.c_str());
    case HTTPCLIENT_UNAUTHORIZED:
      if (s.status == 401 || s.status == 402) {
        // Looks for the header and not for --user: BuildRequest turns --user into this header, and
        // one given with -H counts just as well.
        const bool withAuth = [&] {
          for (const auto& h : request.headers)
            if (strcasecmp(h.first.c_str(), "Authorization") == 0) return true;
          return false;
        }();
        return Format("%s answered %s%s", host.c_str(), Status(s.status).c_str(),
                      s.status == 402 ? ""
                      : withAuth      ? " to the credentials given"
                                      : " (give credentials with --user, --user-file or "
                                        "QUENDAL_GET_USER)");
      }
      // A status means that a response head had arrived, so the connection was lost in the body;
      // without one it was lost before that.
      if (s.status != 0)
        return Format("%s closed the connection during the body of its %s answer", host.c_str(),
                      Status(s.status).c_str());
      return Format("%s closed the connection before a complete response head", host.c_str());
    case HTTPCLIENT_WRITE_FAILED:
      return Format("cannot write the download into %s (is the disk full?)", request.file.c_str());
    case HTTPCLIENT_CONNECT_FAILED:
      if (!s.connected) {
        std::string why;
        // The name is looked up only when no connection was ever made, so that a wrong host name
        // gets its own message in place of the general one.
        if (split && !Resolves(parts.host, why))
          return Format("cannot resolve the host name %s: %s", parts.host.c_str(), why.c_str());
        const std::string route =
            request.proxy.kind == ProxyKind::kNone
                ? std::string()
                : Format(", neither through the %s proxy %s:%u nor directly",
                         ProxyName(request.proxy.kind), request.proxy.host.c_str(),
                         unsigned(request.proxy.port));
        return Format(
            "cannot connect to %s%s (connection refused, host unreachable, or no answer within "
            "%s; %d attempts)",
            host.c_str(), route.c_str(), Seconds(connectMs).c_str(), kAttempts);
      }
      // This pattern is taken for a refused range: the temporary file started with held bytes,
      // ended empty, and no body began. The 416 in the text follows from that reading, not from
      // s.status.
      if (request.resume && held > 0 && now == 0 && !s.bodyStarted)
        return Format(
            "%s answered %s: the file holds %llu bytes, more than the resource has (remove it or "
            "leave out -C)",
            host.c_str(), Status(416).c_str(), held);
      // Connected but without a body means the server stayed silent. Past this test some of the
      // body had begun, and now tells how far the file got, resumed bytes included.
      if (!s.bodyStarted)
        return Format(
            "%s took the connection but gave no answer (it closed the connection, or sent nothing "
            "for %s; %d attempts)",
            host.c_str(), Seconds(receiveMs).c_str(), kAttempts);
      return Format(
          "the transfer from %s broke off at byte %llu (the connection closed, or nothing came "
          "for %s; %d attempts)",
          host.c_str(), now, Seconds(receiveMs).c_str(), kAttempts);
    case HTTPCLIENT_NOT_FOUND:
      // The client uses the same code for a redirect it cannot follow, so the status decides which
      // text fits.
      if (s.status == 404) return Format("%s answered %s", host.c_str(), Status(404).c_str());
      return Format("%s answered %s without a usable Location to follow", host.c_str(),
                    Status(s.status).c_str());
    case HTTPCLIENT_UNAVAILABLE:
      return Format("%s answered %s", host.c_str(), Status(503).c_str());
    case HTTPCLIENT_BAD_URL:
      if (split && parts.scheme != "http" && parts.scheme != "https")
        return Format("the client does not fetch %s URLs", parts.scheme.c_str());
      return "the client refused the URL as malformed";
    case HTTPCLIENT_TLS_FAILED:
      return Format(
          "the TLS connection to %s failed: its certificate was not trusted, had expired or was "
          "for another name, or the server refused TLS 1.2 or newer (nothing was sent)",
          host.c_str());
    default:
      // Codes without a case of their own are shown as a number, so that the failure can still be
      // identified.
      return Format("the download from %s failed with result code %u", host.c_str(), s.code);
  }
}

}  // namespace quendal_tool
