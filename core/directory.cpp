// qd::io::CDirectory: creating, testing, listing and expanding folders.
#include "quendal/directory.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

#include "core/path_name.h"
#include "quendal/cfile.h"
#include "quendal/file.h"
#include "quendal/log.h"

namespace halvik {
namespace av {
namespace qd {
namespace io {

namespace {

// Folder handling on POSIX calls: it creates folders with their missing parents, expands the
// %appdata% prefix and lists trees. A listing goes from List through ListWin into the recursive
// ListStep, which appends full paths to the caller's vector, and List sorts the result. Expansion
// depends on creation, because UserConfigDir makes the folder it returns if it is missing. A
// CDirectory object also holds one stream, which Open stores and Close or the destructor releases.
const char kTag[] = "qdfile";
const char kAppData[] = "%appdata%";
const size_t kAppDataLen = sizeof(kAppData) - 1;

using path::IsSeparator;
using path::StoredName;

// The per-user application-data folder without a trailing '/', created when
// missing; empty when it cannot be found.
qd::strutf8 UserConfigDir() {
  qd::strutf8 dir;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored and the home folder is used instead.
  if (xdg && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = getenv("HOME");
    if (home && home[0]) {
      dir = home;
    } else {
      struct passwd pw;
      struct passwd* found = nullptr;
      char buf[4096];
      // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are
      // tested.
      if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0]) {
        dir = found->pw_dir;
      }
    }
    if (dir.size() == 0) return dir;
    while (dir.size() > 1 && dir[dir.size() - 1] == '/') dir.resize(dir.size() - 1);
    if (dir.size() == 1) dir.clear();  // home is "/": no doubled slash below
    // A home of "/home/u/" gives "/home/u/.config", and a home of "/" gives "/.config".
    dir += "/.config";
  }
  while (dir.size() > 1 && dir[dir.size() - 1] == '/') dir.resize(dir.size() - 1);
  // Create returns 0 for an existing folder, hence the test first. Its result is not used: the
  // path is returned even if the folder could not be made.
  if (!CDirectory::IsExisted(dir.c_str())) CDirectory::Create(dir.c_str());
  return dir;
}

// One step of the listing; false only when memory ran out (the nested
// listings' other failures are logged and passed over).
bool ListStep(const char* path, qdstl::vector<qd::strutf8>& out, int depth, int maxDepth, int flags,
              bool* opened) {
  DIR* d = opendir(path);
  if (!d) {
    // Saved at once, because building the pattern string may change errno.
    int err = errno;
    qd::strutf8 pattern(path);
    pattern += "/*";
    qdsyslog(1, kTag, __LINE__, "opendir fail. sPath:%s, errno:%lld", pattern.c_str(),
             static_cast<long long>(err));
    *opened = false;
    // An unreadable folder is no reason to stop the whole listing. Only ListWin looks at opened,
    // so only the outermost folder makes the call fail.
    return true;
  }
  *opened = true;
  bool ok = true;
  const bool hidden = (flags & QDIO_LIST_HIDDEN) != 0;
  for (struct dirent* e = readdir(d); e && ok; e = readdir(d)) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    qd::strutf8 full(path);
    full += "/";
    full += name;
    // An entry name is never empty, so an empty result here means the string could not be built.
    if (full.size() == 0) {
      ok = false;
      break;
    }
    struct stat st;
    // stat follows links, so a link to a folder is listed as a folder. An entry that stat cannot
    // read, such as a dangling link, falls to the file branch.
    bool isDir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    bool shown = hidden || name[0] != '.';
    if (isDir) {
      // Skipping a hidden folder skips everything below it too.
      if (!shown) continue;
      if ((flags & QDIO_LIST_DIRS) && out.push_back(full) != 0) {
        ok = false;
        break;
      }
      // Depth starts at 0 in List, so maxDepth 1 lists just the folder itself and 2 adds one level
      // below. With maxDepth 0 the test never matches and the depth is unlimited.
      if (depth + 1 == maxDepth) continue;
      // Links are not followed down: a link to a parent would never end.
      struct stat lst;
      if (lstat(full.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
      bool nestedOpened = false;
      if (!ListStep(full.c_str(), out, depth + 1, maxDepth, flags, &nestedOpened)) ok = false;
    } else if ((flags & QDIO_LIST_FILES) && shown) {
      if (out.push_back(full) != 0) ok = false;
    }
  }
  closedir(d);
  if (!ok) qdsyslog(1, kTag, __LINE__, "out of memory!");
  return ok;
}

}  // namespace

CDirectory::CDirectory() : m_pHandle(nullptr) {}

CDirectory::~CDirectory() {
  Close();
}

unsigned char CDirectory::Open(const char* path, const char* mode) {
  FILE* f = path::OpenStream(m_pHandle, path, mode, kTag, path::OpenedAs::kFolder);
  if (!f) return 0;
  m_pHandle = f;
  m_strPath = StoredName(path);
  return 1;
}

void CDirectory::Close() {
  if (m_pHandle) {
    (void)fclose(m_pHandle);
    // Cleared so that the destructor does not close the stream again after an explicit Close.
    m_pHandle = nullptr;
  }
}

unsigned char CDirectory::IsExisted(const char* path) {
  return CFile::IsExisted(path);
}

unsigned char CDirectory::IsExisted(const char16_t* path) {
  return CFile::IsExisted(path);
}

// Works from the last component back: missing parents are created by recursion, then the folder
// itself. For "/a/b/" end stops at 4 and sep at 3, so the parent is the first 2 bytes, "/a", which
// has no parent of its own to create. An existing path yields 0, so a caller that only wants the
// folder to be there must test IsExisted first.
unsigned char CDirectory::Create(const char* path) {
  if (!path) {
    qdsyslog(1, kTag, __LINE__, "illegal agurment!");
    return 0;
  }
  size_t len = strlen(path);
  if (len == 0) return 0;
  size_t end = len;
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  size_t sep = end;
  while (sep > 0 && !IsSeparator(path[sep - 1])) --sep;
  // path[sep - 1] is the separator before the last component, if any.
  if (sep > 1) {
    qd::strutf8 parent(path, static_cast<uint32_t>(sep - 1));
    if (parent.size() == 0) return 0;
    if (!IsExisted(parent.c_str()) && !Create(parent.c_str())) {
      qdsyslog(2, kTag, __LINE__, "failed to create path [%s]!", parent.c_str());
      return 0;
    }
  }
  if (IsExisted(path)) {
    qdsyslog(2, kTag, __LINE__, "path [%s] is aready existed!", path);
    return 0;
  }
  // The process umask narrows the mode. Parents made on the way stay in place if this last step
  // fails.
  return mkdir(path, 0777) == 0 ? 1 : 0;
}

unsigned char CDirectory::Create(const char16_t* path) {
  if (!path) return Create(static_cast<const char*>(nullptr));
  qd::strutf8 narrow(path);
  return Create(narrow.c_str());
}

unsigned char CDirectory::IsDir(const char* path) {
  if (!path) {
    qdsyslog(1, kTag, __LINE__, "illegal agurment!");
    return 0;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    qdsyslog(1, kTag, __LINE__, "opendir fail. sPath:%s, errno:%lld", path,
             static_cast<long long>(errno));
    return 0;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

qd::strutf8 CDirectory::ExpandDir(const char* path) {
  if (!path || !path[0]) return qd::strutf8("");
  // Only a prefix counts, and the rest is appended as it stands: "%appdata%/x" becomes the folder
  // plus "/x". Without a config folder the path is returned unexpanded.
  if (strncmp(path, kAppData, kAppDataLen) == 0) {
    qd::strutf8 dir = UserConfigDir();
    if (dir.size() != 0) {
      dir += path + kAppDataLen;
      return dir;
    }
  }
  return qd::strutf8(path);
}

unsigned char CDirectory::ListWin(const char* path, qdstl::vector<qd::strutf8>& out, int depth,
                                  int maxDepth, int flags) {
  if (!path) return 0;
  bool opened = false;
  bool ok = ListStep(path, out, depth, maxDepth, flags, &opened);
  // Entries appended before a failure stay in out.
  return ok && opened ? 1 : 0;
}

unsigned char CDirectory::List(const char* path, qdstl::vector<qd::strutf8>& out, int maxDepth,
                               int flags) {
  if (!path || !path[0]) return 0;
  if (!ListWin(path, out, 0, maxDepth, flags)) return 0;
  // readdir gives no useful order. The sort covers the whole vector, including entries the caller
  // had in it before the call.
  std::sort(out.begin(), out.end(),
            [](const qd::strutf8& a, const qd::strutf8& b) { return a < b; });
  return 1;
}

}  // namespace io
}  // namespace qd
}  // namespace av
}  // namespace halvik
