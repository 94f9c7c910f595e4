// quendal get URL [-o FILE | -O [-J]] [-C] [-H 'Name: value']... [-A AGENT]
//                 [--proxy URL] [--user U:P | --user-file FILE]
//                 [--proxy-user U:P | --proxy-user-file FILE]
//                 [--cacert FILE | --capath DIR] [--max-redirs N] [--retry N]
//                 [--timeout S] [--max-time S] [--speed-limit B [--speed-time S]]
//                 [-4 | -6] [--resolve HOST:PORT:ADDR[,ADDR]...]... [-q | -v]
// Downloads through the library's HTTP client: into a temporary file that
// becomes FILE once complete (download_file.h), or as it arrives into a
// pipe or a device. Credentials may also come from the environment
// (QUENDAL_GET_USER, QUENDAL_PROXY_USER), which other users cannot see in
// the process list; they are never printed. A failure exits with the code
// of its class (failure.h).
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "client_log.h"
#include "commands.h"
#include "credentials.h"
#include "download_file.h"
#include "failure.h"
#include "fetch_failure.h"
#include "http_fetch.h"
#include "io.h"
#include "name_lookup.h"
#include "progress_line.h"
#include "quendal/http_client.h"

namespace quendal_tool {

namespace {

const char kUserVariable[] = "QUENDAL_GET_USER";
const char kProxyUserVariable[] = "QUENDAL_PROXY_USER";
// The default of --max-redirs and the top of its range. The option's help text spells 5 out, so a
// new value has to be put there too.
const int kMostRedirects = 5;

// Filled by the options that AddGetCommand binds to these members, and read by BuildRequest and
// RunGet. The CLI::Option pointers tell an option that was given from one left at its default:
// --timeout 0 is refused, while no --timeout keeps the request's own time-outs.
struct GetOptions {
  std::string url;
  std::string output = "-";
  bool resume = false;
  std::vector<std::string> headers;
  std::string proxy;
  std::string user;
  std::string userFile;
  std::string proxyUser;
  std::string proxyUserFile;
  int maxRedirs = kMostRedirects;
  double timeout = 0;
  bool quiet = false;
  bool verbose = false;
  bool http11 = false;
  bool remoteName = false;        // -O
  bool remoteHeaderName = false;  // -J
  int retry = kClientAttempts - 1;
  std::string userAgent;
  double maxTime = 0;
  // 0 sets no limit, and a --speed-time given beside it is then refused.
  unsigned int speedLimit = 0;
  double speedTime = 30;
  std::string caFile;
  std::string caPath;
  bool ipv4 = false;  // -4
  bool ipv6 = false;  // -6
  std::vector<std::string> resolve;
  const CLI::Option* retryOption = nullptr;
  const CLI::Option* maxTimeOption = nullptr;
  const CLI::Option* speedTimeOption = nullptr;
  // Whether the credential options were given (an empty text counts).
  const CLI::Option* userOption = nullptr;
  const CLI::Option* proxyUserOption = nullptr;
  const CLI::Option* timeoutOption = nullptr;
  const CLI::Option* outputOption = nullptr;
};

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Blanks inside the text stay. In " a b " the first other byte is at 1 and the last at 3, so 3 - 1
// + 1 = 3 bytes, "a b", are returned.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "Name: value" into its parts. Messages name the header by its name only:
// a value may be a credential.
std::pair<std::string, std::string> ParseHeader(const std::string& line, size_t index) {
  // Without a colon find gives npos, and the whole line is taken as the name. The missing colon is
  // reported only below, once there is a label for the message.
  const size_t colon = line.find(':');
  const std::string name = Trim(line.substr(0, colon));
  bool token = !name.empty();
  for (char c : name) token = token && IsTokenChar(c);
  // A name that is no token is replaced by its position, counted from 1: 'a b: c' as the first
  // header is reported as "-H number 1".
  const std::string which = token ? "-H " + name : Format("-H number %zu", index + 1);
  if (colon == std::string::npos || !token)
    BadUsage(which +
             ": a header is 'Name: value', with a name of letters, digits and !#$%&'*+-.^_`|~");
  const std::string value = Trim(line.substr(colon + 1));
  if (value.empty()) BadUsage(which + ": the value is empty");
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end. A line break
  // in a value would start another header line in the request.
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    BadUsage(which + ": the value holds a line break or a NUL byte");
  return {name, value};
}

// Whether host matches one entry of a no_proxy list ("*", a name, a
// ".domain" or "domain" that the host ends with, an address).
bool Bypassed(const std::string& host, const std::string& list) {
  // Walks the list from comma to comma. After the last entry, at becomes list.size() + 1 and the
  // loop ends. An empty list yields one empty entry, which matches nothing.
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(at, end - at);
    const size_t first = entry.find_first_not_of(" \t");
    entry = first == std::string::npos ? "" : entry.substr(first);
    // When the entry is empty, find_last_not_of gives npos, and npos + 1 is 0, so it stays empty.
    entry = entry.substr(0, entry.find_last_not_of(" \t") + 1);
    // Without its dot, ".example.com" means the same as "example.com": the domain itself and the
    // names below it.
    if (!entry.empty() && entry[0] == '.') entry = entry.substr(1);
    if (entry == "*") return true;
    // The match must begin at a label. For the entry example.com (11 bytes), a.example.com has '.'
    // at index 13 - 11 - 1 = 1 and matches; notexample.com has 't' at 14 - 11 - 1 = 2 and does
    // not.
    if (!entry.empty() && host.size() >= entry.size() &&
        strcasecmp(host.c_str() + host.size() - entry.size(), entry.c_str()) == 0 &&
        (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.'))
      return true;
    at = end + 1;
  }
  return false;
}

// An empty variable counts as unset, so an empty https_proxy falls back to HTTPS_PROXY. Pass a
// null upper when the upper-case name must not be read.
const char* Getenv(const char* lower, const char* upper) {
  const char* v = getenv(lower);
  if ((v == nullptr || *v == '\0') && upper != nullptr) v = getenv(upper);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The proxy for the URL: --proxy, else the environment's http_proxy or
// https_proxy (HTTPS_PROXY) unless no_proxy (NO_PROXY) names the host. The
// upper-case HTTP_PROXY is not read: a web server may set it from a
// request's Proxy header.
ProxySetting ParseProxy(const GetOptions& o, const UrlParts& target) {
  ProxySetting p;
  std::string text = o.proxy;
  std::string where = "--proxy";
  if (text.empty()) {
    const bool tls = target.scheme == "https";
    const char* env = tls ? Getenv("https_proxy", "HTTPS_PROXY") : Getenv("http_proxy", nullptr);
    const char* skip = Getenv("no_proxy", "NO_PROXY");
    // Returning p as it was made means no proxy. no_proxy is consulted only in this branch, so a
    // proxy given with --proxy is used for every host.
    if (env == nullptr || (skip != nullptr && Bypassed(target.host, skip))) return p;
    text = env;
    where = tls ? "https_proxy" : "http_proxy";
    // The environment's habit: HOST:PORT alone is an HTTP proxy.
    if (SchemeOf(text).empty()) text = "http://" + text;
  }
  UrlParts parts;
  const UrlProblem problem = ParseUrl(text, parts);
  // User information passes this test on purpose: the block further down refuses it in --proxy and
  // accepts it from the environment.
  if ((problem != UrlProblem::kNone && problem != UrlProblem::kUserInfo) ||
      (parts.scheme != "socks5" && parts.scheme != "http"))
    BadUsage(where + ": give socks5://HOST:PORT or http://HOST:PORT");
  if (!parts.hasPort) BadUsage(where + ": the proxy's port is missing (HOST:PORT)");
  if (parts.path != "/") BadUsage(where + ": a proxy is HOST:PORT, without a path");
  p.kind = parts.scheme == "socks5" ? ProxyKind::kSocks5 : ProxyKind::kHttp;
  p.host = parts.host;
  p.port = parts.port;
  // Loaded before the URL's own user information is looked at, since an option or
  // QUENDAL_PROXY_USER takes precedence over it.
  p.credentials = LoadCredentials({"--proxy-user", o.proxyUserOption->count() > 0, o.proxyUser,
                                   "--proxy-user-file", o.proxyUserFile, kProxyUserVariable});
  if (problem == UrlProblem::kUserInfo) {
    if (where == "--proxy")
      BadUsage(
          Format("--proxy: put the proxy's credentials in --proxy-user, --proxy-user-file or %s, "
                 "not in its URL",
                 kProxyUserVariable));
    // The environment is not in the process list: its credentials are
    // taken when no option gives others.
    if (!p.credentials.given) {
      const size_t from = text.find("://") + 3;
      const std::string info = text.substr(from, text.rfind('@') - from);
      const size_t colon = info.find(':');
      p.credentials.given = true;
      p.credentials.user = info.substr(0, colon);
      p.credentials.password = colon == std::string::npos ? "" : info.substr(colon + 1);
    }
  }
  // Tested last, so that it covers credentials from each source. SOCKS5 sends each of the two
  // lengths in a single byte, hence 255.
  if (p.credentials.given &&
      (p.credentials.user.size() > 255 || p.credentials.password.size() > 255))
    BadUsage("--proxy-user: a proxy takes at most 255 bytes of user name and of password");
  return p;
}

// Milliseconds of a seconds option: more than 0, at most 2147483.
unsigned int OptionMs(const char* name, double seconds) {
  // The negated comparison refuses NaN as well. The upper bound keeps the result within a signed
  // 32-bit int, to which messages cast it: 2147483 * 1000 is 2147483000, below 2147483647.
  if (!(seconds > 0) || seconds > 2147483.0)
    BadUsage(Format("%s: seconds, more than 0 and at most 2147483", name));
  // Rounding up keeps a tiny time from becoming 0, which for the deadline would mean none: 0.0004
  // s gives 1 ms, 1.5 s gives 1500 ms.
  return unsigned(std::max(1.0, ceil(seconds * 1000)));
}

// The file name -O takes from the URL: its path's last segment.
std::string RemoteName(const UrlParts& parts) {
  // The query is cut off first because it may hold a '/': /a/b.tar?x=/c becomes /a/b.tar, and the
  // last segment is b.tar.
  std::string path = parts.path.substr(0, parts.path.find_first_of("?#"));
  const std::string name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..")
    BadUsage("-O: the URL's path names no file (it ends in '/'): give -o FILE");
  return name;
}

// Checks the options against each other and turns them into a request. A conflict or a value out
// of range throws through BadUsage (exit code 2). RunGet calls this before it makes a file or
// starts the client, so a refused command line leaves nothing behind.
FetchRequest BuildRequest(const GetOptions& o) {
  FetchRequest r;
  UrlParts parts;
  // BadUsage does not return, so no case runs into the next and only kNone leaves the switch.
  switch (ParseUrl(o.url, parts)) {
    case UrlProblem::kNone:
      break;
    case UrlProblem::kNotAbsolute:
      BadUsage(o.url + ": not an absolute URL (http://HOST[:PORT]/PATH)");
    case UrlProblem::kBadByte:
      BadUsage(o.url + ": a URL holds no control character, nor a blank before its path");
    // Unlike the other messages this one does not repeat the URL, because the URL holds the
    // credentials.
    case UrlProblem::kUserInfo:
      BadUsage(
          Format("put credentials in --user, --user-file or %s, not in the URL", kUserVariable));
  }
  if (parts.scheme != "http" && parts.scheme != "https")
    BadUsage(o.url + ": " + parts.scheme + " is not a scheme of HTTP");
  r.url = o.url;
  // The count is tested, not the text, so that even "-o -" beside -O is refused.
  if (o.remoteName && o.outputOption->count() > 0)
    BadUsage("-O and -o both name the output: keep one");
  if (o.remoteHeaderName && !o.remoteName) BadUsage("-J takes the name for -O: give -O too");
  if (o.resume && IsStdStream(o.output) && !o.remoteName)
    BadUsage("-C resumes a file: name it with -o FILE or -O");
  for (size_t i = 0; i < o.headers.size(); ++i) r.headers.push_back(ParseHeader(o.headers[i], i));
  const Credentials user = LoadCredentials(
      {"--user", o.userOption->count() > 0, o.user, "--user-file", o.userFile, kUserVariable});
  // From here on the credentials are an ordinary header. A second Authorization line from -H would
  // contradict it, so the two together are refused instead of one silently winning.
  if (user.given) {
    for (const auto& h : r.headers)
      if (strcasecmp(h.first.c_str(), "Authorization") == 0)
        BadUsage("--user and -H Authorization both give credentials: keep one");
    r.headers.emplace_back("Authorization", "Basic " + Base64(user.user + ":" + user.password));
  }
  if (!o.userAgent.empty()) {
    for (const auto& h : r.headers)
      if (strcasecmp(h.first.c_str(), "User-Agent") == 0)
        BadUsage("--user-agent and -H User-Agent both give the User-Agent: keep one");
    if (o.userAgent.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      BadUsage("--user-agent: the value holds a line break or a NUL byte");
    r.headers.emplace_back("User-Agent", o.userAgent);
  }
  r.proxy = ParseProxy(o, parts);
  if (o.maxRedirs < 0 || o.maxRedirs > kMostRedirects)
    BadUsage(Format("--max-redirs: 0 to %d (the client follows at most %d redirects)",
                    kMostRedirects, kMostRedirects));
  r.maxRedirects = o.maxRedirs;
  // One value replaces both time-outs. When the option is absent the request keeps its own
  // defaults, which differ for connecting and for waiting on data.
  if (o.timeoutOption->count() > 0) {
    if (!(o.timeout > 0) || o.timeout > 2147483.0)
      BadUsage("--timeout: seconds, more than 0 and at most 2147483");
    r.connectMs = r.receiveMs = std::max(1, int(ceil(o.timeout * 1000)));
  }
  // The option counts attempts after the first, the request counts all of them: --retry 0 makes 1
  // attempt, --retry 100 makes 101.
  if (o.retryOption->count() > 0) {
    if (o.retry < 0 || o.retry > 100) BadUsage("--retry: 0 to 100 more attempts");
    r.attempts = o.retry + 1;
  }
  if (o.maxTimeOption->count() > 0) r.deadlineMs = OptionMs("--max-time", o.maxTime);
  if (o.speedLimit > 0) {
    r.speedLimit = o.speedLimit;
    r.speedSpanMs = OptionMs("--speed-time", o.speedTime);
  } else if (o.speedTimeOption->count() > 0) {
    BadUsage("--speed-time goes with --speed-limit BYTES");
  }
  if (!o.caFile.empty() && !o.caPath.empty())
    BadUsage("--cacert and --capath both give the extra CA: keep one");
  // Either source goes into the one field, and caOption keeps the name of the option it came from.
  // With neither given, ca stays empty.
  r.ca = !o.caFile.empty() ? o.caFile : o.caPath;
  r.caOption = !o.caFile.empty() ? "--cacert" : "--capath";
  r.resume = o.resume;
  if (o.ipv4 && o.ipv6) BadUsage("-4 and -6 both choose the address family: keep one");
  r.lookup.family = o.ipv4   ? LookupFamily::kIPv4
                    : o.ipv6 ? LookupFamily::kIPv6
                             : LookupFamily::kAny;
  for (const std::string& text : o.resolve) r.lookup.entries.push_back(ParseResolve(text));
  // The lookup is part of connecting.
  if (o.timeoutOption->count() > 0) r.lookup.timeoutMs = unsigned(r.connectMs);
  return r;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// SIGINT, SIGTERM and SIGHUP wait in a signalfd while the download runs (the
// client's threads, made later, inherit the blocked mask), so that the
// temporary file is cleaned up before the process ends by the signal. A
// closed standard output is an error to report, not SIGPIPE.
class Signals {
 public:
  // The signals are blocked before signalfd is made, because one that is not blocked would take
  // its normal action instead of waiting to be read. The mask found here is kept for the
  // destructor.
  Signals() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    sigaddset(&m_set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    m_fd = signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
    // No destructor runs for an object whose constructor throws, so the mask has to be put back
    // here.
    if (m_fd < 0) {
      pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
      Fail(Format("cannot watch for signals: %s", strerror(errno)));
    }
    m_pipe = signal(SIGPIPE, SIG_IGN);
  }
  // The mask is restored last, and a signal still pending acts at that moment. RunGet makes this
  // object before its DownloadFile, so it is destroyed after it, when the temporary file has been
  // dealt with.
  ~Signals() {
    close(m_fd);
    signal(SIGPIPE, m_pipe);
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  int fd() const { return m_fd; }
  // The signal that arrived, 0 for none.
  int Take() {
    // The descriptor does not block: with nothing pending the read fails and the result is 0. Each
    // call takes one signal at most.
    signalfd_siginfo si{};
    return read(m_fd, &si, sizeof(si)) == ssize_t(sizeof(si)) ? int(si.ssi_signo) : 0;
  }
  // Ends the process by the signal, as if it had not been caught.
  [[noreturn]] void DieBy(int signo) {
    // While the signal is blocked, raise only leaves it pending; unblocking delivers it with the
    // default action, so the parent process sees a death by signal. If that did not end the
    // process, _exit gives the shell's usual code, 130 for SIGINT (128 + 2).
    signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    raise(signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + signo);
  }

 private:
  sigset_t m_set;
  sigset_t m_old;
  int m_fd = -1;
  // The action SIGPIPE had before, put back by the destructor.
  void (*m_pipe)(int) = SIG_DFL;
};

// Runs one download: build the request, choose the output, start the client, then wait until it
// completes or a signal comes. Afterwards the output is either committed or abandoned. Objects are
// declared in the order Signals, DownloadFile, Fetch, so that when an exception unwinds them the
// fetch goes first, then the temporary file, then the signal handling.
void RunGet(const GetOptions& o) {
  FetchRequest request = BuildRequest(o);
  std::string output = o.output;
  if (o.remoteName) {
    UrlParts parts;
    // The result needs no test, as BuildRequest has already refused a URL that does not parse.
    ParseUrl(o.url, parts);
    output = RemoteName(parts);
  }
  // Watching starts before the first request because ExplainFailure later draws on what the log
  // showed.
  WatchClientLog(o.verbose);
  if (o.http11) qd_httpclient_set_http2(0);
  // Before any file is made: a setting the library refuses is bad usage.
  ApplyLookupSetting(request.lookup);
  Signals signals;
  DownloadFile out(output, o.resume, o.outputOption->count() > 0);
  out.Prepare();
  request.file = out.clientFile();
  request.streams = out.streams();
  request.fileShown = out.streams() ? out.Name() : request.file;
  // Stays null when quiet, verbose or not on a terminal. The code below tests it to choose the
  // wait time and between a final line and a summary.
  std::unique_ptr<ProgressLine> line;
  if (!o.quiet && !o.verbose && isatty(2)) line.reset(new ProgressLine(2));

  const int64_t started = NowMs();
  Fetch fetch(request);
  fetch.Start();
  int signo = 0;
  for (;;) {
    // The state is read before each wait, so a download that has completed wins over a signal that
    // arrives at the same time.
    const FetchState s = fetch.State();
    if (s.complete) break;
    if (line) {
      const int64_t now = NowMs();
      line->Offer(ProgressText(s, std::max(s.done, out.Size()), now, HostAndPort(s.url)), now);
    }
    pollfd fds[2] = {{fetch.WakeFd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    // With a progress line the wait lasts at most kIntervalMs, so that the line keeps moving;
    // without one it lasts until the fetch or a signal wakes it. EINTR is no failure, and the loop
    // simply goes round again.
    if (poll(fds, 2, line ? ProgressLine::kIntervalMs : -1) < 0 && errno != EINTR)
      Fail(Format("cannot wait for the download: %s", strerror(errno)));
    if ((fds[1].revents & POLLIN) && (signo = signals.Take()) != 0) break;
  }

  if (signo != 0) {
    // The client must be done with its file before Abandon may move it, hence Cancel, then Finish,
    // then Abandon. All of it comes before DieBy, which ends the process without running
    // destructors.
    fetch.Cancel();
    fetch.Finish();
    if (line) line->Clear();
    const std::string note = out.Abandon(fetch.State().ResourceBytes());
    fprintf(stderr, "quendal get: %s: interrupted by %s%s\n", request.url.c_str(),
            SignalName(signo), note.c_str());
    signals.DieBy(signo);
  }

  const FetchState s = fetch.State();
  fetch.Finish();  // the response file is closed now
  out.Settle();    // and a stream's last bytes are out
  // Taken only after Finish and Settle, when the count can no longer change.
  const unsigned long long size = out.Size();
  Explained problem{kExitOk, ""};
  if (!Succeeded(s)) {
    problem = ExplainFailure(request, s, out.held(), size);
  } else if (out.streams()) {
    // This goes ahead of the length test below. A stream whose reader left is short as well, and
    // would otherwise be reported as a cut transfer (8) and not as a local failure (9).
    out.Commit();  // fails when the destination took no more
  }
  // Catches a download that passed as successful but has another length than announced; a total of
  // 0 skips the test. size includes bytes held before a resume, so total has to cover the whole
  // file: 400 held and 600 new are compared with 1000.
  if (problem.line.empty() && Succeeded(s) && s.bodyStarted && s.total > 0 && size != s.total) {
    problem = {kExitTransfer, Format("%s announced %llu bytes, and %llu arrived",
                                     HostAndPort(s.url).c_str(), s.total, size)};
  }
  if (!problem.line.empty()) {
    if (line) line->Clear();
    // Abandon has to run before the throw, because the destructor removes a temporary file that is
    // still there, and the bytes worth keeping would go with it.
    const std::string note = out.Abandon(s.ResourceBytes());
    FailWith(problem.code, request.url + ": " + problem.line + note);
  }
  std::string renameNote;
  // The new name has to be set before Commit, which puts the file in its place. A refused name
  // changes nothing, so the one taken from the URL stays.
  if (o.remoteHeaderName && !s.offeredName.empty() && !out.RenameTo(s.offeredName))
    renameNote = "; the name the server offered is not a plain file name: kept the URL's";
  const int64_t now = NowMs();
  const bool toStdout = IsStdStream(o.output);
  // On standard output the data comes after the finished line.
  if (line && toStdout) line->Finish(FinalText(s, size, now, started));
  out.Commit();
  if (line && !toStdout) line->Finish(FinalText(s, size, now, started));
  if (!line && !o.quiet)
    fprintf(
        stderr, "quendal get: %s\n",
        (SummaryText(s, out.Name(), size, now, started, HostAndPort(s.url)) + renameNote).c_str());
}

}  // namespace

// Declares the options and has RunGet called once they are parsed. The options write straight into
// the GetOptions, which therefore must outlive this function: the callback's copy of the shared
// pointer keeps it alive. Rules that involve several options are mostly left to BuildRequest.
void AddGetCommand(CLI::App& app) {
  auto o = std::make_shared<GetOptions>();
  CLI::App* get = app.add_subcommand("get", "Download a URL through the library's HTTP client");
  get->add_option("url", o->url, "the URL to download (http://HOST[:PORT]/PATH)")->required();
  o->outputOption = get->add_option(
      "-o,--output", o->output,
      "file to write (- or none: standard output); a regular file is written under a temporary "
      "name beside it and renamed once complete (a failed download leaves FILE.part), a device "
      "or FIFO directly");
  get->add_flag(
      "-C,--continue", o->resume,
      "resume: continue FILE.part in place (else FILE, from a copy) and ask for the rest (needs -o "
      "FILE or -O)");
  // A vector option would by default take the words that follow too, so that -H 'A: b' URL would
  // swallow the URL. allow_extra_args(false) limits each -H to one value.
  get->add_option("-H,--header", o->headers, "an extra header line 'Name: value' (repeatable)")
      ->allow_extra_args(false);
  get->add_option("--proxy", o->proxy,
                  "connect through a proxy: socks5://HOST:PORT or http://HOST:PORT (CONNECT); "
                  "without it http_proxy or https_proxy, unless no_proxy names the host. A proxy "
                  "that fails or refuses ends the download: nothing goes without it");
  // The pointer is kept because an empty --user still counts as given, which the text alone cannot
  // show.
  o->userOption = get->add_option(
      "--user", o->user,
      Format("USER:PASSWORD for the server (HTTP Basic; visible to other users in the process "
             "list: prefer --user-file or %s)",
             kUserVariable));
  // excludes finds the other option by name, so --user has to be added before this line.
  get->add_option("--user-file", o->userFile, "a file whose first line is USER:PASSWORD")
      ->excludes("--user");
  o->proxyUserOption = get->add_option(
      "--proxy-user", o->proxyUser,
      Format("USER:PASSWORD for the proxy (prefer --proxy-user-file or %s)", kProxyUserVariable));
  get->add_option("--proxy-user-file", o->proxyUserFile,
                  "a file whose first line is the proxy's USER:PASSWORD")
      ->excludes("--proxy-user");
  get->add_option("--max-redirs", o->maxRedirs, "redirects to follow, 0 to 5")
      ->capture_default_str();
  o->timeoutOption =
      get->add_option("--timeout", o->timeout,
                      "seconds allowed for each connection attempt (its name lookup included) and "
                      "for each wait for data (default 5 to connect, 60 for data)");
  get->add_flag("-4,--ipv4", o->ipv4,
                "look host names up for IPv4 addresses only (A records), e.g. -4 "
                "http://files.example/x");
  get->add_flag("-6,--ipv6", o->ipv6,
                "look host names up for IPv6 addresses only (AAAA records), e.g. -6 "
                "http://files.example/x");
  // One value for each --resolve, for the same reason as with -H; several addresses go into that
  // value, separated by commas.
  get->add_option("--resolve", o->resolve,
                  "HOST:PORT:ADDRESS[,ADDRESS]...: connect to these addresses for HOST at PORT "
                  "instead of looking it up (repeatable; an IPv6 address in brackets), e.g. "
                  "--resolve files.example:443:[2001:db8::7],192.0.2.7")
      ->allow_extra_args(false);
  get->add_flag("-q,--quiet", o->quiet, "no progress line and no summary; errors still");
  get->add_flag("-v,--verbose", o->verbose,
                "the request and response heads (credentials masked) and the TLS outcome on "
                "standard error, instead of the progress line");
  get->add_flag("--http1.1", o->http11,
                "speak HTTP/1.1 over https too; without it HTTP/2 is offered, and used when the "
                "server picks it (-v names the protocol of each answer)");
  get->add_flag("-O,--remote-name", o->remoteName,
                "write to a file of the current folder named as the URL's path ends");
  get->add_flag("-J,--remote-header-name", o->remoteHeaderName,
                "with -O: the name the server offers in Content-Disposition, when it is a plain "
                "file name (never one with '/' or '..')");
  // The default in the help text is worked out from kClientAttempts, as is the one in GetOptions,
  // so both follow that constant.
  o->retryOption = get->add_option(
      "--retry", o->retry,
      Format("attempts to make after the first when a connection fails or breaks (0 to 100; "
             "default %d)",
             kClientAttempts - 1));
  get->add_option("-A,--user-agent", o->userAgent, "the User-Agent header's value");
  o->maxTimeOption =
      get->add_option("-m,--max-time", o->maxTime,
                      "seconds the whole download may take, redirects and retries included");
  get->add_option("-Y,--speed-limit", o->speedLimit,
                  "bytes a second: a download slower than that over --speed-time ends");
  // The 30 in this text repeats the initial value of speedTime in GetOptions: change both
  // together.
  o->speedTimeOption = get->add_option("-y,--speed-time", o->speedTime,
                                       "seconds over which --speed-limit is measured (default 30)");
  get->add_option("--cacert", o->caFile,
                  "a PEM file of CA certificates trusted besides the system's");
  get->add_option("--capath", o->caPath,
                  "a folder of CA certificates (as openssl rehash prepares it) trusted besides "
                  "the system's");
  // This text is a printf format: a literal percent sign must be doubled, and the two %s take the
  // variable names in the order given at the end. The exit codes repeat the ExitCode enum and have
  // to change with it.
  get->footer(Format(
      "On a terminal the progress line shows percentage, bytes, speed and time left; otherwise "
      "one line at the end tells what arrived. Credentials come from --user, else --user-file, "
      "else %s (for the proxy: --proxy-user, --proxy-user-file, %s); they are never printed. "
      "Names are looked up by the library without blocking: both IPv6 (AAAA) and IPv4 (A) "
      "addresses, IPv6 first, raced so that a dead address costs 250 ms, not a time-out; from "
      "/etc/hosts, else the DNS servers that QUENDAL_DNS_SERVERS=ADDRESS[:PORT],... names (an "
      "IPv6 address in brackets when a port follows; e.g. QUENDAL_DNS_SERVERS=127.0.0.1:5353), "
      "else those of /etc/resolv.conf. An IPv6 address goes in brackets in "
      "a URL: http://[::1]:8080/x. "
      "Exit codes: 0 done, 1 anything else, 2 bad usage, 3 name lookup, 4 connection, 5 TLS, "
      "6 proxy, 7 HTTP error status (4xx, 5xx), 8 cut transfer or time-out, 9 local file.",
      kUserVariable, kProxyUserVariable));
  // The lambda captures the shared pointer by value. A Failure thrown by RunGet passes out through
  // the parser to whoever started it.
  get->callback([o] { RunGet(*o); });
}

}  // namespace quendal_tool
