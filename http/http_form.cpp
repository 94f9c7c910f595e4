/*
 * Writes form parts one after another into a single text and keeps the one boundary that the part
 * lines and the closing line share. The boundary is drawn on first use and then stays until Clear,
 * because a receiver finds the parts by matching that exact string. A file part stops at its blank
 * line: the file's bytes are sent after the text, followed by ClosingLine.
 */
#include "http/http_form.h"

#include "quendal/random.h"

namespace halvik {
namespace av {

namespace {

std::string EscapeName(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if (c == '"')
      r.append("%22");
    else if (c == '\r')
      r.append("%0D");
    else if (c == '\n')
      r.append("%0A");
    else
      r.push_back(c);
  }
  return r;
}

}  // namespace

void HttpForm::EnsureBoundary() {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (!m_boundary.empty()) return;
  for (int i = 0; i < 6; ++i) m_boundary.push_back(kChars[qd_rand() % 62]);
}

void HttpForm::AddField(std::string_view name, std::string_view value) {
  EnsureBoundary();
  m_text.append("--").append(m_boundary).append("\r\n");
  m_text.append("Content-Disposition: form-data; name=\"").append(EscapeName(name));
  m_text.append("\"\r\n\r\n").append(value).append("\r\n");
}

void HttpForm::AddFilePart(std::string_view name, const std::string* file_name) {
  EnsureBoundary();
  m_text.append("--").append(m_boundary).append("\r\n");
  m_text.append("Content-Disposition: form-data; name=\"").append(EscapeName(name));
  if (file_name)
    m_text.append("\"; filename=\"").append(EscapeName(*file_name)).append("\"\r\n");
  else
    m_text.append("\"; ");
  m_text.append(
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n");
}

void HttpForm::Clear() {
  m_boundary.clear();
  m_text.clear();
}

std::string HttpForm::ClosingLine() const {
  // 4 bytes before the boundary and 6 after it make the 10 of kClosingExtra, so the two must
  // change together.
  return "\r\n--" + m_boundary + "--\r\n\r\n";
}

}  // namespace av
}  // namespace halvik
