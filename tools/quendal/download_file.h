// Where quendal get puts a download.
//
//   -o FILE (a regular file or none)  the client writes FILE.XXXXXX beside
//       it (locked while in use), renamed to FILE once complete, with the
//       mode and owner of the FILE it replaces. A download that fails or is
//       interrupted keeps what arrived as FILE.part, never over FILE. -C
//       continues FILE.part in place (or a FILE.XXXXXX that a killed run
//       left; the others such are removed), else a copy of FILE itself, so
//       that FILE stays as it is until the download is complete.
//   -o DEVICE (a character device, FIFO or socket, or a link to one)  the
//       client writes it directly, as the bytes arrive.
//   standard output  a pipe or a device gets the bytes as they arrive; a
//       terminal, a regular file or a socket gets the download once it is
//       complete, from a temporary file in $TMPDIR. A binary download (one
//       with a NUL byte) is not written to a terminal unless -o - was given.
#ifndef QUENDAL_TOOLS_QUENDAL_DOWNLOAD_FILE_H
#define QUENDAL_TOOLS_QUENDAL_DOWNLOAD_FILE_H

#include <memory>
#include <string>

#include "output_target.h"
#include "relay.h"

namespace quendal_tool {

class DownloadFile {
 public:
  // path "" or "-": standard output (explicit: "-o -" was given). With
  // resume, the bytes held already are kept and the download continues
  // after them.
  DownloadFile(const std::string& path, bool resume, bool explicitStdout = false)
      : m_path(path), m_resume(resume), m_explicitStdout(explicitStdout) {}
  // Removes a temporary file still there.
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Decides where the client writes and makes the temporary file. Fails
  // naming the file (exit code 9), or bad usage (2) for -C on anything but
  // a regular file.
  void Prepare();
  // The file the client writes, and whether it continues what that holds.
  const std::string& clientFile() const { return m_clientFile; }
  // True when the bytes go straight to their destination as they arrive.
  bool streams() const { return m_mode == kStream; }
  // The bytes the client's file held after Prepare.
  unsigned long long held() const { return m_held; }
  // The bytes the client's file holds now (0 when it is gone), or those
  // that went out of a stream.
  unsigned long long Size() const;
  // Once the client is done with its file: a stream's last bytes go out
  // (Commit then tells whether the destination took them). Idempotent.
  void Settle();
  // The output's name in messages.
  std::string Name() const;

  // The complete download goes to `name`, a file of the output's folder,
  // instead (for -J). False, changing nothing, for a name that is empty,
  // "." or "..", or holds a '/', a control byte or a NUL.
  bool RenameTo(const std::string& name);
  // The download is complete: it becomes the output. Fails naming the file
  // (exit code 9).
  void Commit();
  // The download failed. When `resource` (the bytes are the resource's,
  // not an error page), what arrived is kept as FILE.part; returns "" or a
  // note for the error line ("; the 1000 bytes received so far are kept in
  // FILE.part ...", "; 1000 bytes had been written to standard output").
  std::string Abandon(bool resource);

 private:
  enum Mode {
    kFile,      // FILE.XXXXXX, renamed to FILE
    kStream,    // the destination itself
    kToStdout,  // a temporary file in $TMPDIR, copied to standard output
  };
  bool ToStdout() const;
  void PrepareFile();
  void PrepareStdout();
  // For -C: moves FILE.part or a left temporary file to m_temp; false when
  // there is none.
  bool ClaimPart();
  std::string PartName() const { return m_target.path + ".part"; }

  std::string m_path;
  bool m_resume;
  bool m_explicitStdout;
  Mode m_mode = kFile;
  OutputTarget m_target;
  std::string m_clientFile;
  std::string m_temp;
  std::unique_ptr<Relay> m_relay;  // for kStream
  int m_lock = -1;                 // holds the lock on m_temp
  bool m_copied = false;           // m_temp started as a copy of FILE
  unsigned long long m_held = 0;
};

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_DOWNLOAD_FILE_H
