/*
 * Turns a download that did not succeed into an exit code and one line of text. ExplainFailure
 * gathers the request, the final state, the findings of the client's log and the byte counts in a
 * Context, then picks one function by the client's result code. One code can stand for several
 * causes, so many of these functions test status, redirects and log findings from the narrow cause
 * to the general one, and the order of those tests decides which is told.
 */
#include "fetch_failure.h"

#include <strings.h>

#include "client_log.h"
#include "failure.h"
#include "name_lookup.h"
#include "quendal/http_client.h"

namespace quendal_tool {

namespace {

// The reason phrases of the statuses that messages name.
const struct {
  // StatusText searches this table from the top. A status that is missing here is still reported,
  // by its number alone.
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

// Whole seconds are shown without a fraction: 5000 gives "5 s", 1500 gives "1.5 s".
std::string Seconds(int ms) {
  return ms % 1000 == 0 ? Format("%d s", ms / 1000) : Format("%.1f s", ms / 1000.0);
}

const char* ProxyName(ProxyKind kind) {
  return kind == ProxyKind::kSocks5 ? "SOCKS5" : "HTTP";
}

// What every explanation starts from.
struct Context {
  // Both references point to what ExplainFailure was given, so a Context must not outlive that
  // call. ExplainFailure fills the fields by position: a new or moved field has to be matched
  // there.
  const FetchRequest& request;
  const FetchState& s;
  LogFindings log;
  std::string url;   // where the download ended up
  std::string host;  // its "host:port"
  UrlParts parts;
  // Whether parts can be relied on. The code that looks up parts.host tests this first.
  bool parsed;
  // Bytes in the client's file at the start (held) and at the end (now). Comparing the two is how
  // ConnectFailed recognises a resume past the end of the resource.
  unsigned long long held;
  unsigned long long now;
};

// Header names are compared without regard to case, so "authorization" given with -H counts as
// well.
bool HasHeader(const FetchRequest& request, const char* name) {
  for (const auto& h : request.headers)
    if (strcasecmp(h.first.c_str(), name) == 0) return true;
  return false;
}

// An answer with an error status is of its own class; others are not.
ExitCode StatusClass(unsigned int status) {
  // 404 and 503 give exit code 7, while 304 or 600 gives 1.
  return status >= 400 && status <= 599 ? kExitHttpError : kExitFailed;
}

// The extra text is appended as it stands, so the caller brings its own separator, such as "; " or
// a leading blank.
Explained Answered(const Context& c, unsigned int status, const std::string& more = "") {
  return {StatusClass(status),
          Format("%s answered %s%s", c.host.c_str(), StatusText(status).c_str(), more.c_str())};
}

Explained RedirectRefused(const Context& c) {
  // Three limits are told apart in order: no redirects allowed at all, more than the client itself
  // follows, and more than the user allowed. With --max-redirs 2 the third redirect reaches the
  // last line as "redirect 3 (to ...) is more than --max-redirs 2 allows".
  const int most = c.request.maxRedirects;
  if (most == 0)
    return {kExitFailed,
            Format("the server redirects to %s, and --max-redirs 0 follows no redirect",
                   c.url.c_str())};
  if (c.s.redirects > kClientRedirects)
    return {kExitFailed,
            Format("more than %d redirects (the last one to %s): the client follows at most %d",
                   kClientRedirects, c.url.c_str(), kClientRedirects)};
  return {kExitFailed, Format("redirect %d (to %s) is more than --max-redirs %d allows",
                              c.s.redirects, c.url.c_str(), most)};
}

// A redirect whose Location the client does not follow.
bool LocationNotFollowed(const Context& c, Explained& out) {
  // Writes to out only when it returns true. It needs both a 3xx status and a Location; a redirect
  // without one is left to the caller to explain.
  if (!(c.s.status >= 300 && c.s.status <= 399) || c.s.location.empty()) return false;
  out = {kExitFailed,
         Format("%s redirects (%s) to %s, which the client does not follow: it follows http and "
                "https URLs with a host and a port from 1 to 65535",
                c.host.c_str(), StatusText(c.s.status).c_str(), c.s.location.c_str())};
  return true;
}

Explained AnsweredOk(const Context& c) {
  return Answered(c, c.s.status, "; nothing was saved");
}

Explained NotModified(const Context& c) {
  return Answered(c, 304);
}

Explained BadResponse(const Context& c) {
  const unsigned int status = c.s.status;
  // This comes before the Location test because the redirect was turned down by a limit, not for
  // its target; the 3xx status alone would not show the difference.
  if (c.s.redirectRefused) return RedirectRefused(c);
  Explained location;
  if (LocationNotFollowed(c, location)) return location;
  const std::string scheme = SchemeOf(c.url);
  // After a redirect c.url is the target and no longer the URL the user typed, so a bad scheme or
  // a URL that does not parse is blamed on the redirect.
  if (c.s.redirects > 0 && (!c.parsed || (scheme != "http" && scheme != "https")))
    return {kExitFailed, Format("redirected to %s, which the client does not follow: it follows "
                                "http and https URLs with a host and a port from 1 to 65535",
                                c.url.c_str())};
  if (status == 500 && c.request.resume && c.held > 0)
    return Answered(c, 500, "; the bytes held are left as they were");
  // Any other status explains itself. What is left is 200 or 206, where the head was acceptable
  // and the body was not, and 0, where no status was read at all.
  if (status != 0 && status != 200 && status != 206) return Answered(c, status);
  if (status != 0)
    return {kExitFailed,
            Format("%s answered %s with a body whose length or range does not fit the request",
                   c.host.c_str(), StatusText(status).c_str())};
  return {kExitFailed,
          Format("%s sent an answer that is not an HTTP response (or a head over 10240 bytes)",
                 c.host.c_str())};
}

Explained Unauthorized(const Context& c) {
  // The result code behind this function covers more than 401 and 402. With another status the
  // head had come and the body was cut; with 0 not even the head was complete. Both are transfer
  // failures (8).
  const unsigned int status = c.s.status;
  if (status == 402) return Answered(c, 402);
  // BuildRequest turns --user, --user-file and the environment's credentials into an Authorization
  // header, so this one test covers them and -H alike.
  if (status == 401)
    return Answered(c, 401,
                    HasHeader(c.request, "Authorization")
                        ? " to the credentials given"
                        : " (give credentials with --user, --user-file or QUENDAL_GET_USER)");
  if (status != 0)
    return {kExitTransfer, Format("%s closed the connection during the body of its %s answer",
                                  c.host.c_str(), StatusText(status).c_str())};
  return {kExitTransfer,
          Format("%s closed the connection before a complete response head", c.host.c_str())};
}

Explained WriteFailed(const Context& c) {
  // For a stream the usual cause is a reader that went away, for a file a full disk, hence the two
  // hints.
  return {kExitLocalFile,
          Format("cannot write the download into %s (%s)", c.request.fileShown.c_str(),
                 c.request.streams ? "it takes no more: closed, or its reader went away"
                                   : "is the disk full?")};
}

// The proxy could not be used, and the client made no direct try.
Explained ProxyFailed(const Context& c) {
  const ProxySetting& proxy = c.request.proxy;
  const std::string name =
      Format("the %s proxy %s:%u", ProxyName(proxy.kind), proxy.host.c_str(), unsigned(proxy.port));
  std::string lookup;
  // The proxy's own name is looked up here, not the server's. This failure is of the lookup class
  // (3), though a proxy is involved.
  if (ExplainLookup(c.log, c.request.lookup, proxy.host, proxy.port, lookup))
    return {kExitLookup, Format("%s: %s", name.c_str(), lookup.c_str())};
  const char* give = proxy.credentials.given
                         ? " to the credentials given"
                         : " (give them with --proxy-user, --proxy-user-file or "
                           "QUENDAL_PROXY_USER)";
  // 407 is taken out before the general case below, as it is the one status that credentials can
  // cure.
  if (c.log.proxyStatus == 407)
    return {kExitProxy, Format("%s answered %s%s", name.c_str(), StatusText(407).c_str(), give)};
  if (c.log.proxyStatus != 0)
    return {kExitProxy, Format("%s answered %s to CONNECT %s", name.c_str(),
                               StatusText(unsigned(c.log.proxyStatus)).c_str(), c.host.c_str())};
  // This is a connection failure (4) and not a proxy failure (6), because the proxy did answer and
  // reported on the target.
  if (c.log.socksReply != 0) {
    // RFC 1928's replies: the proxy itself works, the target does not.
    static const char* const kReplies[] = {
        "",
        "general failure",
        "not allowed by its rules",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    // The reply is the index into the table: 5 gives "connection refused". 0 was excluded above,
    // and a number outside 1 to 8 is printed as such, for example "reply 9". The temporary string
    // lives until the outer Format has returned.
    const int r = c.log.socksReply;
    return {kExitConnect, Format("%s could not connect to %s: %s", name.c_str(), c.host.c_str(),
                                 r > 0 && r < 9 ? kReplies[r] : Format("reply %d", r).c_str())};
  }
  if (c.log.proxyRefusedUser)
    return {kExitProxy, Format("%s refused the user name and password given", name.c_str())};
  // The hint on how to give credentials is added only when none were given.
  if (c.log.proxyWantsUser)
    return {kExitProxy, Format("%s asks for a user name and password%s", name.c_str(),
                               proxy.credentials.given ? "" : give)};
  return {kExitProxy,
          Format("cannot use %s to reach %s (connection refused, or no answer within %s; %d "
                 "attempts); nothing was sent without it",
                 name.c_str(), c.host.c_str(), Seconds(c.request.connectMs).c_str(),
                 c.request.attempts)};
}

Explained NeverConnected(const Context& c) {
  std::string line;
  // Without a parsed URL there is no host to ask the log about, and the general line below is
  // used.
  if (c.parsed && ExplainLookup(c.log, c.request.lookup, c.parts.host, c.parts.port, line))
    return {kExitLookup, line};
  return {kExitConnect,
          Format("cannot connect to %s (connection refused, host unreachable, or no answer "
                 "within %s; %d attempts)",
                 c.host.c_str(), Seconds(c.request.connectMs).c_str(), c.request.attempts)};
}

Explained ConnectFailed(const Context& c) {
  // The proxy comes first: when it was unusable, the questions below about the server would blame
  // the wrong host.
  if (c.request.proxy.kind != ProxyKind::kNone && c.log.proxyUnusable) return ProxyFailed(c);
  if (!c.s.connected) return NeverConnected(c);
  const std::string wait = Seconds(c.request.receiveMs);
  // A resume that started with bytes in the file, ended with 0 and saw no body is told as 416.
  // With 1000 bytes held and none now, the line names the 1000. It must stand before the next
  // test, which would also match and report a server that gave no answer.
  if (c.request.resume && c.held > 0 && c.now == 0 && !c.s.bodyStarted)
    return {kExitHttpError,
            Format("%s answered %s: the file holds %llu bytes, more than the resource has "
                   "(remove it or leave out -C)",
                   c.host.c_str(), StatusText(416).c_str(), c.held)};
  if (!c.s.bodyStarted)
    return {kExitTransfer,
            Format("%s took the connection but gave no answer (it closed the connection, or sent "
                   "nothing for %s; %d attempts)",
                   c.host.c_str(), wait.c_str(), c.request.attempts)};
  // The body had begun, so now is the offset at which it stopped, counting bytes held from an
  // earlier run.
  return {kExitTransfer,
          Format("the transfer from %s broke off at byte %llu (the connection closed, or nothing "
                 "came for %s; %d attempts)",
                 c.host.c_str(), c.now, wait.c_str(), c.request.attempts)};
}

Explained NotFound(const Context& c) {
  // The client uses this result for more than 404: the rest of the function explains a redirect
  // that it could not follow, with or without a Location.
  if (c.s.status == 404) return Answered(c, 404);
  Explained location;
  if (LocationNotFollowed(c, location)) return location;
  return {kExitFailed, Format("%s answered %s without a usable Location to follow", c.host.c_str(),
                              StatusText(c.s.status).c_str())};
}

Explained Unavailable(const Context& c) {
  return Answered(c, 503);
}

Explained BadUrl(const Context& c) {
  // A redirect target is tested first, so that the scheme named below is that of the URL itself.
  Explained location;
  if (LocationNotFollowed(c, location)) return location;
  const std::string scheme = SchemeOf(c.url);
  if (!scheme.empty() && scheme != "http" && scheme != "https")
    return {kExitFailed, Format("the client does not fetch %s URLs", scheme.c_str())};
  return {kExitFailed, "the client refused the URL as malformed"};
}

Explained TlsFailed(const Context& c) {
  // The logged reason is preferred. Without one the line lists the usual causes, since the result
  // code alone does not say which it was.
  const std::string& why = c.log.tlsFailure;
  return {kExitTls,
          Format("the TLS connection to %s failed: %s", c.host.c_str(),
                 !why.empty() ? why.c_str()
                              : "its certificate was not trusted, had expired or was for another "
                                "name, or the server refused TLS 1.2 or newer")};
}

Explained TimedOut(const Context& c) {
  const FetchRequest& r = c.request;
  // One result code serves both limits, and the clock tells them apart. The 50 ms allow for a
  // client that stopped slightly early: with --max-time 10, an elapsed 9960 ms passes the 9950
  // mark and counts as the deadline. The cast to a signed type keeps a deadline under 50 ms from
  // wrapping round.
  if (r.deadlineMs > 0 && NowMs() - c.s.startMs >= int64_t(r.deadlineMs) - 50)
    return {kExitTransfer, Format("the download from %s took longer than --max-time %s (%llu bytes "
                                  "had arrived)",
                                  c.host.c_str(), Seconds(int(r.deadlineMs)).c_str(), c.now)};
  return {kExitTransfer,
          Format("the transfer from %s was slower than --speed-limit %u bytes a second over "
                 "--speed-time %s (%llu bytes had arrived)",
                 c.host.c_str(), r.speedLimit, Seconds(int(r.speedSpanMs)).c_str(), c.now)};
}

// One explanation per result code of the client.
const struct {
  // A new result code needs a row here; without one ExplainFailure falls back to a line that gives
  // only its number.
  unsigned int code;
  Explained (*explain)(const Context&);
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
    {halvik::av::HTTPCLIENT_TIMED_OUT, TimedOut},
};

}  // namespace

std::string StatusText(unsigned int status) {
  for (const auto& r : kReasons)
    if (r.status == status) return Format("%u %s", status, r.reason);
  return Format("status %u", status);
}

Explained ExplainFailure(const FetchRequest& request, const FetchState& s, unsigned long long held,
                         unsigned long long now) {
  // The state has no URL when the download never got as far as setting one; the URL asked for is
  // named then.
  const std::string url = s.url.empty() ? request.url : s.url;
  Context c{request, s, ClientLogFindings(), url, HostAndPort(url), UrlParts(), false, held, now};
  const UrlProblem problem = ParseUrl(url, c.parts);
  // A URL with user information still counts as parsed, so its host and port can be matched with
  // the log's lookup findings.
  c.parsed = problem == UrlProblem::kNone || problem == UrlProblem::kUserInfo;
  for (const auto& e : kExplanations)
    if (e.code == s.code) return e.explain(c);
  return {kExitFailed,
          Format("the download from %s failed with result code %u", c.host.c_str(), s.code)};
}

}  // namespace quendal_tool
