// The multipart/form-data text of the HTTP client: the boundary, the form
// fields and the head of a file part, all sent in front of the body, and the
// closing line sent after it.
//
// Names and file names are written as browsers write them: '"', CR and LF
// become %22, %0D and %0A, so that no name can end its quoted string or its
// line. Field values are sent as they are.
//
// A value type without locks; one object per thread at a time.
#ifndef QUENDAL_HTTP_HTTP_FORM_H
#define QUENDAL_HTTP_HTTP_FORM_H

#include <string>
#include <string_view>

namespace halvik {
namespace av {

class HttpForm {
 public:
  // Makes the 6-character boundary when there is none yet.
  void EnsureBoundary();
  // Appends a field (texts already in the form's character set).
  void AddField(std::string_view name, std::string_view value);
  // Appends the head of a file part called name, announced as file_name
  // (no filename parameter when null).
  void AddFilePart(std::string_view name, const std::string* file_name);
  // Drops the boundary and the text.
  void Clear();

  const std::string& Boundary() const { return m_boundary; }
  const std::string& Text() const { return m_text; }
  bool Empty() const { return m_text.empty(); }
  // "\r\n--" boundary "--\r\n\r\n": what follows the body.
  std::string ClosingLine() const;
  // Bytes the closing line adds to the boundary's length.
  static constexpr unsigned int kClosingExtra = 10;

 private:
  std::string m_boundary;
  std::string m_text;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_FORM_H
