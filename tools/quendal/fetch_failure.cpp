#include "fetch_failure.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include "failure.h"
#include "quendal/http_client.h"

namespace quendal_tool {

namespace {

// The reason phrases of the statuses that messages name.
const struct {
  unsigned int status;
  const char* reason;
} kReasons[] = {
    {200, "OK"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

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
  const int r = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (list != nullptr) freeaddrinfo(list);
  if (r == 0) return true;
  why = gai_strerror(r);
  return false;
}

// What every explanation starts from.
struct Context {
  const FetchRequest& request;
  const FetchState& s;
  std::string url;   // where the download ended up
  std::string host;  // its "host:port"
  UrlParts parts;
  bool parsed;
  unsigned long long held;
  unsigned long long now;
};

bool HasHeader(const FetchRequest& request, const char* name) {
  for (const auto& h : request.headers)
    if (strcasecmp(h.first.c_str(), name) == 0) return true;
  return false;
}

std::string RedirectRefused(const Context& c) {
  const int most = c.request.maxRedirects;
  if (most == 0)
    return Format("the server redirects to %s, and --max-redirs 0 follows no redirect",
                  c.url.c_str());
  if (c.s.redirects > kClientRedirects)
    return Format("more than %d redirects (the last one to %s): the client follows at most %d",
                  kClientRedirects, c.url.c_str(), kClientRedirects);
  return Format("redirect %d (to %s) is more than --max-redirs %d allows", c.s.redirects,
                c.url.c_str(), most);
}

std::string AnsweredOk(const Context& c) {
  return Format("%s answered %s; nothing was saved", c.host.c_str(),
                StatusText(c.s.status).c_str());
}

std::string NotModified(const Context& c) {
  return Format("%s answered %s", c.host.c_str(), StatusText(304).c_str());
}

std::string BadResponse(const Context& c) {
  const unsigned int status = c.s.status;
  if (c.s.redirectRefused) return RedirectRefused(c);
  const std::string scheme = SchemeOf(c.url);
  if (c.s.redirects > 0 && scheme != "http" && scheme != "https")
    return Format("redirected to %s, a URL the client does not fetch", c.url.c_str());
  if (status != 0 && status != 200 && status != 206 && status != 500)
    return Format("%s answered %s", c.host.c_str(), StatusText(status).c_str());
  if (status != 0)
    return Format("%s answered %s with a body whose length or range does not fit the request",
                  c.host.c_str(), StatusText(status).c_str());
  return Format("%s sent an answer that is not an HTTP response (or a head over 10240 bytes)",
                c.host.c_str());
}

std::string Unauthorized(const Context& c) {
  const unsigned int status = c.s.status;
  if (status == 402) return Format("%s answered %s", c.host.c_str(), StatusText(402).c_str());
  if (status == 401)
    return Format("%s answered %s%s", c.host.c_str(), StatusText(401).c_str(),
                  HasHeader(c.request, "Authorization")
                      ? " to the credentials given"
                      : " (give credentials with --user, --user-file or QUENDAL_GET_USER)");
  if (status != 0)
    return Format("%s closed the connection during the body of its %s answer", c.host.c_str(),
                  StatusText(status).c_str());
  return Format("%s closed the connection before a complete response head", c.host.c_str());
}

std::string WriteFailed(const Context& c) {
  return Format("cannot write the download into %s (%s)", c.request.fileShown.c_str(),
                c.request.streams ? "it takes no more: closed, or its reader went away"
                                  : "is the disk full?");
}

std::string NeverConnected(const Context& c) {
  std::string why;
  if (c.parsed && !Resolves(c.parts.host, why))
    return Format("cannot resolve the host name %s: %s", c.parts.host.c_str(), why.c_str());
  const ProxySetting& proxy = c.request.proxy;
  const std::string route =
      proxy.kind == ProxyKind::kNone
          ? std::string()
          : Format(", neither through the %s proxy %s:%u nor directly", ProxyName(proxy.kind),
                   proxy.host.c_str(), unsigned(proxy.port));
  return Format(
      "cannot connect to %s%s (connection refused, host unreachable, or no answer within %s; %d "
      "attempts)",
      c.host.c_str(), route.c_str(), Seconds(c.request.connectMs).c_str(), c.request.attempts);
}

std::string ConnectFailed(const Context& c) {
  if (!c.s.connected) return NeverConnected(c);
  const std::string wait = Seconds(c.request.receiveMs);
  if (c.request.resume && c.held > 0 && c.now == 0 && !c.s.bodyStarted)
    return Format(
        "%s answered %s: the file holds %llu bytes, more than the resource has (remove it or "
        "leave out -C)",
        c.host.c_str(), StatusText(416).c_str(), c.held);
  if (!c.s.bodyStarted)
    return Format(
        "%s took the connection but gave no answer (it closed the connection, or sent nothing "
        "for %s; %d attempts)",
        c.host.c_str(), wait.c_str(), c.request.attempts);
  return Format(
      "the transfer from %s broke off at byte %llu (the connection closed, or nothing came for "
      "%s; %d attempts)",
      c.host.c_str(), c.now, wait.c_str(), c.request.attempts);
}

std::string NotFound(const Context& c) {
  if (c.s.status == 404) return Format("%s answered %s", c.host.c_str(), StatusText(404).c_str());
  return Format("%s answered %s without a usable Location to follow", c.host.c_str(),
                StatusText(c.s.status).c_str());
}

std::string Unavailable(const Context& c) {
  return Format("%s answered %s", c.host.c_str(), StatusText(503).c_str());
}

std::string BadUrl(const Context& c) {
  const std::string scheme = SchemeOf(c.url);
  if (!scheme.empty() && scheme != "http" && scheme != "https")
    return Format("the client does not fetch %s URLs", scheme.c_str());
  return "the client refused the URL as malformed";
}

std::string TlsFailed(const Context& c) {
  return Format(
      "the TLS connection to %s failed: its certificate was not trusted, had expired or was for "
      "another name, or the server refused TLS 1.2 or newer (nothing was sent)",
      c.host.c_str());
}

// One explanation per result code of the client.
const struct {
  unsigned int code;
  std::string (*explain)(const Context&);
} kExplanations[] = {
    {halvik::av::HTTPCLIENT_OK, AnsweredOk},
    {halvik::av::HTTPCLIENT_NOT_MODIFIED, NotModified},
    {halvik::av::HTTPCLIENT_BAD_RESPONSE, BadResponse},
    {halvik::av::HTTPCLIENT_UNAUTHORIZED, Unauthorized},
    {halvik::av::HTTPCLIENT_WRITE_FAILED, WriteFailed},
    {halvik::av::HTTPCLIENT_CONNECT_FAILED, ConnectFailed},
    {halvik::av::HTTPCLIENT_NOT_FOUND, NotFound},
    {halvik::av::HTTPCLIENT_UNAVAILABLE, Unavailable},
    {halvik::av::HTTPCLIENT_BAD_URL, BadUrl},
    {halvik::av::HTTPCLIENT_TLS_FAILED, TlsFailed},
};

}  // namespace

std::string StatusText(unsigned int status) {
  for (const auto& r : kReasons)
    if (r.status == status) return Format("%u %s", status, r.reason);
  return Format("status %u", status);
}

std::string ExplainFailure(const FetchRequest& request, const FetchState& s,
                           unsigned long long held, unsigned long long now) {
  const std::string url = s.url.empty() ? request.url : s.url;
  Context c{request, s, url, HostAndPort(url), UrlParts(), false, held, now};
  const UrlProblem problem = ParseUrl(url, c.parts);
  c.parsed = problem == UrlProblem::kNone || problem == UrlProblem::kUserInfo;
  for (const auto& e : kExplanations)
    if (e.code == s.code) return e.explain(c);
  return Format("the download from %s failed with result code %u", c.host.c_str(), s.code);
}

}  // namespace quendal_tool
