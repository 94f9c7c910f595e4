/*
 * Turns the lookup options of a download into the library's global DNS setting and, after a failed
 * download, turns its logged lookup failures into one readable line. Parsed --resolve values
 * travel in a LookupSetting that is applied before the download. The same setting goes to the
 * explanation afterwards, since its family decides which failures count and its time-out may be
 * quoted. Of the last A and AAAA failures, the one with the strongest cause is put into words. The
 * code after a BadUsage call relies on it not returning.
 */
#include "name_lookup.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <strings.h>

#include "failure.h"
#include "quendal/proxy.h"

namespace quendal_tool {

namespace {

const char kResolveForm[] = "give HOST:PORT:ADDRESS[,ADDRESS]... (an IPv6 address in brackets)";

bool IsIPv4(const std::string& text) {
  unsigned char bytes[4];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1;
}

bool IsIPv6(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// A name as the library matches it: lower case, without a final dot.
std::string NameKey(const std::string& name) {
  std::string key = name;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

std::string Seconds(unsigned int ms) {
  return ms % 1000 == 0 ? Format("%u s", ms / 1000) : Format("%.1f s", ms / 1000.0);
}

enum class Why { kNoName, kNoAddress, kTimedOut, kServerFailed, kOther };

// The cause is read from the log's wording, so the status strings must match it exactly. The
// reason is searched for a phrase instead, and a status not listed here becomes kOther.
Why Classify(const LookupFailure& l) {
  if (l.status == "timed out") return Why::kTimedOut;
  if (l.status == "server failure") return Why::kServerFailed;
  if (l.status == "not found")
    return l.reason.find("no address of this family") != std::string::npos ? Why::kNoAddress
                                                                           : Why::kNoName;
  return Why::kOther;
}

}  // namespace

ResolveEntry ParseResolve(const std::string& text) {
  const std::string what = "--resolve " + text + ": ";
  const size_t first = text.find(':');
  // Without a first colon the search is skipped: npos + 1 wraps to 0 and would start over.
  const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos || first == 0)
    BadUsage(what + kResolveForm);
  ResolveEntry e;
  e.host = text.substr(0, first);
  // A bracketed IPv6 host is cut at its own first colon: "[::1]:443:..." leaves just "[" here, so
  // the bracket gives it away. An empty host was refused above, so host[0] is a real character.
  if (IsIPv4(e.host) || e.host[0] == '[') BadUsage(what + "HOST is a name, not an address");
  const std::string port = text.substr(first + 1, second - first - 1);
  char* end = nullptr;
  const unsigned long n = strtoul(port.c_str(), &end, 10);
  // strtoul would skip leading space and accept a sign, so the first character must be a digit. At
  // most five characters keep n below 100000, which rules out overflow before the range test.
  if (port.empty() || port.size() > 5 || *end != '\0' || port[0] < '0' || port[0] > '9' || n == 0 ||
      n > 65535)
    BadUsage(what + "the port is 1 to 65535");
  e.port = (unsigned short)n;
  const std::string list = text.substr(second + 1);
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string a =
        list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    std::string inner = a;
    // An IPv6 address may come bare or in brackets and is stored with them. "[]" is too short to
    // strip and is refused below.
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') inner = a.substr(1, a.size() - 2);
    if (a.empty()) BadUsage(what + "an address is missing (" + kResolveForm + ")");
    if (IsIPv4(a)) {
      e.addresses += (e.addresses.empty() ? "" : ",") + a;
    } else if (IsIPv6(inner)) {
      e.addresses += (e.addresses.empty() ? "[" : ",[") + inner + "]";
    } else {
      BadUsage(what + a + " is not an IPv4 address nor an IPv6 one (in brackets)");
    }
    if (comma == std::string::npos) break;
    // After a trailing comma this equals the list's length; substr then gives an empty address,
    // which is refused.
    at = comma + 1;
  }
  return e;
}

// QDSetGlobalDnsInfo takes servers, time-out and family together, so the current values are read
// first and the unchanged ones handed back.
void ApplyLookupSetting(const LookupSetting& setting) {
  using namespace halvik::av;
  char servers[4096];
  unsigned int timeout = 0;
  QDDnsFamily family = QDDNS_FAMILY_PREFER_IPV6;
  QDGetGlobalDnsInfo(servers, sizeof(servers), &timeout, &family);
  const char* env = getenv("QUENDAL_DNS_SERVERS");
  if (env != nullptr && *env != '\0' && servers[0] == '\0')
    BadUsage(
        Format("QUENDAL_DNS_SERVERS=%s: give ADDRESS[:PORT],... (an IPv6 address in "
               "brackets when a port follows)",
               env));
  // With neither option given, the global setting is not written.
  if (setting.family != LookupFamily::kAny || setting.timeoutMs != 0) {
    if (setting.family == LookupFamily::kIPv4) family = QDDNS_FAMILY_IPV4_ONLY;
    if (setting.family == LookupFamily::kIPv6) family = QDDNS_FAMILY_IPV6_ONLY;
    if (setting.timeoutMs != 0) timeout = setting.timeoutMs;
    if (!QDSetGlobalDnsInfo(servers, timeout, family))
      Fail(Format("the library refused the lookup setting (servers %s)", servers));
  }
  for (const ResolveEntry& e : setting.entries)
    if (!QDSetDnsOverride(e.host.c_str(), e.port, e.addresses.c_str()))
      BadUsage(Format("--resolve %s:%u:%s: the library refused it", e.host.c_str(),
                      unsigned(e.port), e.addresses.c_str()));
}

bool ExplainLookup(const LogFindings& log, const LookupSetting& setting, const std::string& host,
                   unsigned short port, std::string& line) {
  // The last failure of each family asked for; every one must have failed.
  const LookupFailure* last[2] = {nullptr, nullptr};  // [0] A, [1] AAAA
  const std::string key = NameKey(host);
  for (const LookupFailure& l : log.lookupFailures)
    if (NameKey(l.name) == key) last[l.ipv6 ? 1 : 0] = &l;
  const bool want[2] = {setting.family != LookupFamily::kIPv6,
                        setting.family != LookupFamily::kIPv4};
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    // A wanted family without a logged failure may have resolved, so the lookup is not blamed.
    if (want[i] && last[i] == nullptr) return false;
    any = any || (want[i] && last[i] != nullptr);
  }
  if (!any) return false;
  // The cause that says most: no answer, a failing server, no such name,
  // and only then no address of the family.
  const LookupFailure* pick = nullptr;
  // kNoAddress is the fallback and is left out of the ranking: it stands when no wanted failure
  // has another cause. If A lacks an address and AAAA timed out, kTimedOut wins and pick is the
  // AAAA entry.
  Why why = Why::kNoAddress;
  for (Why w : {Why::kTimedOut, Why::kServerFailed, Why::kNoName, Why::kOther}) {
    for (int i = 0; i < 2 && pick == nullptr; ++i)
      if (want[i] && Classify(*last[i]) == w) pick = last[i];
    if (pick != nullptr) {
      why = w;
      break;
    }
  }
  if (pick == nullptr) pick = last[want[0] ? 0 : 1];
  std::string text;
  switch (why) {
    case Why::kTimedOut: {
      unsigned int ms = setting.timeoutMs;
      // 0 in the setting means the library's own time-out, so the value in force is read back for
      // the message.
      if (ms == 0) halvik::av::QDGetGlobalDnsInfo(nullptr, 0, &ms, nullptr);
      text = "the DNS servers gave no answer within " + Seconds(ms);
      break;
    }
    case Why::kServerFailed:
      text = "the DNS servers failed: " + pick->reason;
      break;
    case Why::kNoName:
      text = pick->reason == "the name does not exist" ? "the name does not exist (NXDOMAIN)"
                                                       : pick->reason;
      break;
    case Why::kOther:
      text = pick->reason;
      break;
    case Why::kNoAddress: {
      const char* only = setting.family == LookupFamily::kIPv4   ? "IPv4 address"
                         : setting.family == LookupFamily::kIPv6 ? "IPv6 address"
                                                                 : "address";
      const char* asked = setting.family == LookupFamily::kIPv4   ? "; -4 asks for IPv4 only"
                          : setting.family == LookupFamily::kIPv6 ? "; -6 asks for IPv6 only"
                                                                  : "";
      if (pick->reason.find("override") != std::string::npos) {
        // asked + 2 skips the leading "; ", which gives "(-4 asks for IPv4 only)". The temporary
        // string lives until the outer Format returns.
        text = Format("--resolve %s:%u gives it no %s%s", host.c_str(), unsigned(port), only,
                      asked[0] != '\0' ? Format(" (%s)", asked + 2).c_str() : "");
      } else {
        const char* records = setting.family == LookupFamily::kIPv4   ? "no A record"
                              : setting.family == LookupFamily::kIPv6 ? "no AAAA record"
                                                                      : "no A or AAAA record";
        // The generic reason gives way to the record type: with -6 the text is "it has no IPv6
        // address (no AAAA record; -6 asks for IPv6 only)".
        const std::string detail =
            pick->reason == "no address of this family" ? std::string(records) : pick->reason;
        text = Format("it has no %s (%s%s)", only, detail.c_str(), asked);
      }
      break;
    }
  }
  line = Format("cannot resolve the host name %s: %s", host.c_str(), text.c_str());
  return true;
}

}  // namespace quendal_tool
