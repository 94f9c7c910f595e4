// qd::io::CDirectory: folder helpers on UTF-8 paths: creating whole paths,
// testing for folders, listing, and expanding the per-user application-data
// folder ("%appdata%").
//
// Failures are reported by the result and logged with the tag "qdfile";
// nothing throws. The static functions may be called from any thread; an
// object must not be used from two threads at once. Not copyable.
#ifndef QUENDAL_DIRECTORY_H
#define QUENDAL_DIRECTORY_H

#include <stdio.h>

#include "quendal/export.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"
#include "quendal/vector.h"

namespace halvik {
namespace av {
namespace qd {
namespace io {

// Listing flags (bits of `flags`): report files, report folders, also
// report (and descend into) entries whose name begins with '.'. "." and ".."
// are never reported.
enum {
  QDIO_LIST_FILES = 1,
  QDIO_LIST_DIRS = 2,
  QDIO_LIST_HIDDEN = 4,
};

class QD_EXPORT CDirectory {
 public:
  // No handle, empty path.
  CDirectory();
  // Closes the handle Open took, if any.
  ~CDirectory();
  CDirectory(const CDirectory&) = delete;
  CDirectory& operator=(const CDirectory&) = delete;

  // Opens the path with qdio_fopen and `mode` and remembers it (back-slashes
  // turned into '/'). 0 for a null argument ("illegal agurment!"), when a
  // handle is already held ("CFile object is under used!") or when the open
  // fails; 1 otherwise. The handle is closed by Close or the destructor.
  unsigned char Open(const char* path, const char* mode);
  // Closes the handle, if any; the path stays.
  void Close();
  // The path given to the last successful Open, or null before it.
  const char16_t* GetFolderName() const { return m_strPath.c_str(); }

  // As CFile::IsExisted.
  static unsigned char IsExisted(const char* path);
  static unsigned char IsExisted(const char16_t* path);
  // Creates the folder and every missing parent (mode 0777 less the umask).
  // 0 for a null or empty path, when the folder already exists ("path [%s]
  // is aready existed!"), or when it or a parent cannot be made.
  static unsigned char Create(const char* path);
  static unsigned char Create(const char16_t* path);
  // 1 when the path names a folder (a link to one counts); 0 otherwise,
  // logging "opendir fail..." when the path cannot be looked up.
  static unsigned char IsDir(const char* path);
  // A path beginning with "%appdata%" (exactly so) gets the per-user
  // application-data folder ($XDG_CONFIG_HOME, else $HOME/.config, created
  // when missing) in place of those nine characters. Other paths come back
  // unchanged; null or empty gives "".
  static qd::strutf8 ExpandDir(const char* path);
  // Appends the full names ("path/name") of the entries below `path`, as
  // the flags select, descending until maxDepth levels are listed (1: only
  // `path` itself; 0 or less: no limit), then sorts the whole vector
  // (earlier entries included) ascending by qd::strutf8's `<`. Links to
  // folders are reported as folders but not descended into. 0 for a null or
  // empty path, when `path` cannot be opened, or when memory runs out.
  static unsigned char List(const char* path, qdstl::vector<qd::strutf8>& out, int maxDepth,
                            int flags);
  // The unsorted listing step of List at `depth` (0 for `path` itself).
  // Folders below that cannot be opened are logged and skipped.
  static unsigned char ListWin(const char* path, qdstl::vector<qd::strutf8>& out, int depth,
                               int maxDepth, int flags);

 private:
  FILE* m_pHandle;
  qd::strutf16 m_strPath;
};

}  // namespace io
}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_DIRECTORY_H
