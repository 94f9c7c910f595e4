#include "url.h"

#include "failure.h"
#include "http/http_url.h"

namespace quendal_tool {

namespace {

bool IsSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::string SchemeOf(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return "";
  std::string scheme;
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    if (!IsSchemeChar(c, i == 0)) return "";
    scheme += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

UrlProblem ParseUrl(const std::string& url, UrlParts& out) {
  using halvik::av::CrackUrl;
  namespace qd = halvik::av::qd;
  const std::string scheme = SchemeOf(url);
  if (scheme.empty()) return UrlProblem::kNotAbsolute;
  // The authority less any credentials, then the client's parser on an http
  // URL of the same authority and path: one reading of hosts, brackets and
  // ports for every scheme.
  std::string rest = url.substr(scheme.size() + 3);
  const size_t pathAt = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathAt);
  const size_t at = authority.rfind('@');
  const bool userInfo = at != std::string::npos;
  if (userInfo) authority = authority.substr(at + 1);
  const std::string path = pathAt == std::string::npos ? "" : rest.substr(pathAt);
  halvik::av::CrackedUrl cracked;
  switch (CrackUrl(qd::strutf8(("http://" + authority + path).c_str()), cracked)) {
    case halvik::av::eCrackUrlOk:
      break;
    case halvik::av::eCrackUrlBadByte:
      return UrlProblem::kBadByte;
    default:
      return UrlProblem::kNotAbsolute;
  }
  UrlParts p;
  p.scheme = scheme;
  p.host = cracked.host.c_str();
  p.path = cracked.path.c_str();
  const size_t close = authority.rfind(']');
  const size_t colon = authority.find(':', close == std::string::npos ? 0 : close);
  p.hasPort = colon != std::string::npos && colon + 1 < authority.size();
  p.port = p.hasPort ? cracked.port : scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
  p.hasUserInfo = userInfo;
  out = p;
  return userInfo ? UrlProblem::kUserInfo : UrlProblem::kNone;
}

std::string HostAndPort(const std::string& url) {
  UrlParts p;
  const UrlProblem problem = ParseUrl(url, p);
  if (problem != UrlProblem::kNone && problem != UrlProblem::kUserInfo) return url;
  const bool v6 = p.host.find(':') != std::string::npos;
  return Format(v6 ? "[%s]:%u" : "%s:%u", p.host.c_str(), unsigned(p.port));
}

}  // namespace quendal_tool
