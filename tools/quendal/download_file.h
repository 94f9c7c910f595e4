// Where quendal get puts a download: a temporary file that becomes the
// output only once the download is complete.
#ifndef QUENDAL_TOOLS_QUENDAL_DOWNLOAD_FILE_H
#define QUENDAL_TOOLS_QUENDAL_DOWNLOAD_FILE_H

#include <string>

namespace quendal_tool {

class DownloadFile {
 public:
  // path "" or "-": standard output. With resume, the bytes the file at path
  // holds already are kept and the download continues after them.
  DownloadFile(const std::string& path, bool resume) : m_path(path), m_resume(resume) {}
  // Removes a temporary file still there.
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Makes the temporary file: beside the output file (so that the rename
  // stays on one file system), or in $TMPDIR for standard output. For a
  // resume it starts as a copy of the output file, which stays untouched.
  // Fails naming the file.
  void Prepare();
  const std::string& temp() const { return m_temp; }
  // The bytes the temporary file held after Prepare.
  unsigned long long held() const { return m_held; }
  // The bytes it holds now (0 when it is gone).
  unsigned long long Size() const;
  // The output's name in messages.
  std::string Name() const;

  // The download is complete: the temporary file replaces the output file,
  // or is copied to standard output. Fails naming the file.
  void Commit();
  // The download failed. A resumed file that grew replaces the output file
  // (all it holds is the resource's first bytes, and -C continues from
  // there); anything else is removed and the output stays as it was.
  // Returns "" or a note for the error line ("; FILE now holds N bytes...").
  std::string Abandon();

 private:
  bool ToStdout() const;
  std::string m_path;
  bool m_resume;
  std::string m_temp;
  unsigned long long m_held = 0;
};

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_DOWNLOAD_FILE_H
