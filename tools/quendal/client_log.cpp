/*
 * Matches each log line of the library against fixed phrases, stores what they tell in the shared
 * g_findings and, when verbose, prints a readable trace on standard error. WatchClientLog sets the
 * flag and then installs Hook, which passes each message to Note and, if asked, to Show. One mutex
 * covers the flag, the findings and the printing, so ClientLogFindings can take a snapshot while
 * lines arrive. Nothing resets the findings: texts and numbers are overwritten by later lines,
 * flags stay set, and lookup failures add up.
 */
#include "client_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "quendal/log.h"

namespace quendal_tool {

namespace {

std::mutex g_mutex;
LogFindings g_findings;
bool g_verbose = false;

// The text between `open` and the last ']' of message, "" without it.
std::string Between(const char* message, const char* open) {
  const char* at = strstr(message, open);
  if (at == nullptr) return "";
  at += strlen(open);
  // The last bracket counts because a head can hold one itself, as in an IPv6 Host line. With no
  // closing bracket the rest of the message is returned.
  const char* close = strrchr(at, ']');
  return close == nullptr ? std::string(at) : std::string(at, size_t(close - at));
}

// A head as indented lines, each led by mark.
void ShowHead(const std::string& head, const char* mark) {
  std::string out;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += std::string(mark) + line + "\n";
    at = end + 1;
  }
  fputs(out.c_str(), stderr);
}

// "lookup of NAME (A|AAAA) failed (STATUS): REASON".
void NoteLookup(const char* message, LogFindings& f) {
  static const char kHead[] = "lookup of ";
  if (strncmp(message, kHead, strlen(kHead)) != 0) return;
  const std::string text(message + strlen(kHead));
  const size_t type = text.find(" (");
  const size_t status = text.find(") failed (", type == std::string::npos ? 0 : type);
  const size_t reason = text.find("): ", status == std::string::npos ? 0 : status);
  if (type == std::string::npos || status == std::string::npos || reason == std::string::npos)
    return;
  // For "v4.test (AAAA) failed (not found): why", type is 7, status 13 and reason 32. The family
  // is then the 4 characters from 9, the status text the 9 characters from 23, and the reason
  // starts at 35.
  LookupFailure l;
  l.name = text.substr(0, type);
  l.ipv6 = text.compare(type + 2, status - type - 2, "AAAA") == 0;
  l.status = text.substr(status + 10, reason - status - 10);
  l.reason = text.substr(reason + 3);
  f.lookupFailures.push_back(l);
}

// The caller holds g_mutex. The tests are independent, so one message may fill several fields.
void Note(const char* message) {
  LogFindings& f = g_findings;
  NoteLookup(message, f);
  if (const char* failed = strstr(message, "TLS with [")) {
    const char* why = strstr(failed, "] failed: ");
    if (why != nullptr) f.tlsFailure = why + strlen("] failed: ");
  }
  if (strstr(message, "TLS [") != nullptr && strstr(message, " verified") != nullptr)
    f.tlsOutcome = strstr(message, "TLS [");
  if (const char* answered = strstr(message, " answered ")) {
    // The 10 skips " answered ", and atoi stops after the digits: " answered 407 to CONNECT "
    // gives 407.
    if (strstr(answered, " to CONNECT ") != nullptr) f.proxyStatus = atoi(answered + 10);
  }
  if (strstr(message, "refused user[") != nullptr) f.proxyRefusedUser = true;
  if (strstr(message, " chose method ") != nullptr) f.proxyWantsUser = true;
  if (const char* reply = strstr(message, "refused command ")) {
    if ((reply = strstr(reply, ": reply ")) != nullptr) f.socksReply = atoi(reply + 8);
  }
  if (strstr(message, "the proxy could not be used") != nullptr) f.proxyUnusable = true;
  if (strstr(message, "Location refused") != nullptr) f.locationRefused = true;
}

// Whether the answer that comes next arrives over HTTP/2: its head is shown
// in HTTP/1.1 form either way.
bool g_http2 = false;

void Show(const char* message) {
  if (strstr(message, " speaks HTTP/2") != nullptr ||
      strstr(message, "a stream of the HTTP/2 connection") != nullptr)
    g_http2 = true;
  // Heads are tested first, since a head can contain "CONNECT " or another phrase of the last
  // branch.
  if (strstr(message, "BuildRqHead strRqHead[") != nullptr) {
    ShowHead(Between(message, "strRqHead["), "> ");
  } else if (strstr(message, "AnalyseResp strRqHead[") != nullptr) {
    fprintf(stderr, "* protocol %s\n", g_http2 ? "HTTP/2" : "HTTP/1.1");
    // Cleared once shown, so the next answer counts as HTTP/1.1 unless another line announces
    // HTTP/2.
    g_http2 = false;
    ShowHead(Between(message, "strRqHead["), "< ");
  } else if (strstr(message, "TLS ") != nullptr || strstr(message, "Redirection URL") != nullptr ||
             strstr(message, "CONNECT ") != nullptr || strstr(message, "Connect ") != nullptr ||
             strncmp(message, "lookup", 6) == 0) {
    // Without the request id in front.
    const char* text = strncmp(message, "Id[", 3) == 0 ? strchr(message, ']') : nullptr;
    fprintf(stderr, "* %s\n", text != nullptr ? text + 1 + strspn(text + 1, " ") : message);
  }
}

int Hook(int, const char*, int, const char* text, int prefixlen) {
  // The prefix has to go first, because NoteLookup and the "Id[" test compare from the start of
  // the message.
  const char* message = text + (prefixlen > 0 ? prefixlen : 0);
  std::lock_guard<std::mutex> lock(g_mutex);
  Note(message);
  if (g_verbose) Show(message);
  return 0;
}

}  // namespace

void WatchClientLog(bool verbose) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_verbose = verbose;
  }
  syslog_hook(Hook);
  // Notices tell the TLS outcome and the proxy's answer; the heads are
  // debug lines.
  syslog_setlevel(verbose ? 4 : 3);
}

LogFindings ClientLogFindings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The copy is made under the lock, so the caller can read it without one.
  return g_findings;
}

}  // namespace quendal_tool
