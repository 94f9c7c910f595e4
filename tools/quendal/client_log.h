// The library's log lines about the download of quendal get: the reasons
// that the failure line names (why TLS failed, what the proxy answered,
// which name lookup failed how) and,
// with -v, the request and response heads and the TLS outcome on standard
// error. The library masks credentials in the heads it logs.
#ifndef QUENDAL_TOOLS_QUENDAL_CLIENT_LOG_H
#define QUENDAL_TOOLS_QUENDAL_CLIENT_LOG_H

#include <string>
#include <vector>

namespace quendal_tool {

// A name lookup that failed, as the library logged it.
struct LookupFailure {
  std::string name;    // as looked up
  bool ipv6 = false;   // the AAAA lookup, else the A one
  std::string status;  // "not found", "timed out", "server failure", ...
  std::string reason;  // "the name does not exist", "no address of this family", ...
};

// What the log told about the download so far.
struct LogFindings {
  std::string tlsFailure;         // "certificate expired: certificate has expired"
  std::string tlsOutcome;         // "TLS [TLSv1.3] with [127.0.0.1:443] verified"
  int proxyStatus = 0;            // the HTTP proxy's answer to CONNECT
  bool proxyRefusedUser = false;  // a SOCKS5 proxy refused the credentials
  bool proxyWantsUser = false;    // a SOCKS5 proxy chose no offered method
  int socksReply = 0;             // a SOCKS5 proxy's refusal of CONNECT (its reply code)
  bool proxyUnusable = false;     // the client gave up on the proxy
  bool locationRefused = false;   // a redirect's Location was refused
  std::vector<LookupFailure> lookupFailures;  // in the order logged
};

// Installs the process's log hook (once). With verbose, the heads and the
// TLS outcome are written to standard error as they are logged: "> " for
// a request line, "< " for a response line, "* " for the rest.
void WatchClientLog(bool verbose);

// What the log told so far. Any thread.
LogFindings ClientLogFindings();

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_CLIENT_LOG_H
