/*
 * Runs CDirectory against real files under a temporary root: creating paths, telling folders from
 * files, listing, expanding %appdata% and holding a folder open. Results are checked three ways:
 * by return value (1 for success, 0 for failure), by the state of the disk, and by the captured
 * log text. The log is reset before a step whose message matters, so that an earlier message
 * cannot satisfy the check. Environment changes are undone at scope end, and handle leaks show up
 * as a changed descriptor count.
 */
#include "quendal/directory.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "temp_dir.h"

namespace {

using halvik::av::qd::strutf8;
using halvik::av::qd::io::CDirectory;
using halvik::av::qdstl::vector;

class CDirectoryTest : public qdtest::TempDirTest {
 protected:
  // The listing with the temporary root cut off each name.
  std::vector<std::string> Listed(const vector<strutf8>& out) const {
    std::vector<std::string> names;
    for (const strutf8& s : out) {
      std::string full(s.c_str());
      // The slash after the root stays, so root/a becomes "/a". A name outside the root is kept
      // whole, which the "zzz" entry in the sorting check relies on.
      names.push_back(full.compare(0, m_root.size(), m_root) == 0 ? full.substr(m_root.size())
                                                                  : full);
    }
    return names;
  }
};

// Sets an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope instead of setting it.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    m_bHad = old != nullptr;
    if (old) m_old = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_bHad) {
      setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  std::string m_old;
  bool m_bHad;
};

// The count includes "." and ".." and the descriptor opendir itself uses. These extras are the
// same on each call, so only the difference between two counts means anything. Without
// /proc/self/fd it gives -1.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST_F(CDirectoryTest, CreateWholePaths) {
  EXPECT_EQ(1, CDirectory::Create(Path("x/y/z/").c_str()));
  EXPECT_TRUE(IsDirectory(Path("x")));
  EXPECT_TRUE(IsDirectory(Path("x/y")));
  EXPECT_TRUE(IsDirectory(Path("x/y/z")));

  qdtest::ResetLog();
  // Create returns 1 only when it made something; a path that is already there gives 0, although
  // the folder is usable.
  EXPECT_EQ(0, CDirectory::Create(Path("x/y/z/").c_str()));
  EXPECT_TRUE(qdtest::LogContains("path [" + Path("x/y/z/") + "] is aready existed!", "qdfile"));

  EXPECT_EQ(1, CDirectory::Create(Path("x/y/w").c_str()));  // parent exists already
  EXPECT_EQ(1, CDirectory::Create(Path("p\\q").c_str()));   // '\' separates too
  EXPECT_TRUE(IsDirectory(Path("p")));

  qdtest::ResetLog();
  // The cast picks the char overload; a bare nullptr would be ambiguous with the char16_t one used
  // below.
  EXPECT_EQ(0, CDirectory::Create(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(qdtest::LogContains("illegal agurment!", "qdfile"));
  EXPECT_EQ(0, CDirectory::Create(""));

  // A parent that cannot be made: a file stands in the way.
  WriteFile("file", "x");
  qdtest::ResetLog();
  EXPECT_EQ(0, CDirectory::Create(Path("file/a/b").c_str()));
  // The message names the parent that could not be made, file/a, not the full path that was asked
  // for.
  EXPECT_TRUE(qdtest::LogContains("failed to create path [" + Path("file/a") + "]!"));

  std::u16string wide;
  // Widening one char at a time is correct only while the temporary path is plain ASCII.
  for (char c : Path("wide/one")) wide.push_back(static_cast<char16_t>(c));
  EXPECT_EQ(1, CDirectory::Create(wide.c_str()));
  EXPECT_TRUE(IsDirectory(Path("wide/one")));
  EXPECT_EQ(1, CDirectory::IsExisted(wide.c_str()));
}

TEST_F(CDirectoryTest, IsDir) {
  WriteFile("file", "x");
  EXPECT_EQ(1, CDirectory::IsDir(m_root.c_str()));
  EXPECT_EQ(0, CDirectory::IsDir(Path("file").c_str()));
  qdtest::ResetLog();
  EXPECT_EQ(0, CDirectory::IsDir(Path("missing").c_str()));
  EXPECT_TRUE(
      qdtest::LogContains("opendir fail. sPath:" + Path("missing") + ", errno:2", "qdfile"));
  ASSERT_EQ(0, symlink(m_root.c_str(), Path("link").c_str()));
  // The link is followed, so a link to a folder counts as a folder.
  EXPECT_EQ(1, CDirectory::IsDir(Path("link").c_str()));
}

TEST_F(CDirectoryTest, ListFlagsAndSorting) {
  WriteFile("b", "");
  WriteFile(".hidden", "");
  WriteFile("a", "");
  ASSERT_EQ(1, CDirectory::Create(Path("sub/deeper").c_str()));
  WriteFile("sub/c", "");
  WriteFile("sub/deeper/d", "");
  ASSERT_EQ(1, CDirectory::Create(Path(".hdir").c_str()));
  WriteFile(".hdir/e", "");

  struct Row {
    const char* name;
    int maxDepth;
    int flags;
    std::vector<std::string> want;
  };
  // Flag 1 asks for files, 2 for folders, and 4 adds hidden entries of the kinds asked for, so 4
  // alone lists nothing. Depth 1 is the top folder only; zero or less means no limit. Files in sub
  // are found even when folders are not reported, but .hdir is not entered without flag 4, so
  // /.hdir/e is missing from the plain file rows.
  const Row rows[] = {
      {"files, one level", 1, 1, {"/a", "/b"}},
      {"files and hidden, one level", 1, 5, {"/.hidden", "/a", "/b"}},
      {"folders, one level", 1, 2, {"/sub"}},
      {"folders and hidden, one level", 1, 6, {"/.hdir", "/sub"}},
      {"files, two levels", 2, 1, {"/a", "/b", "/sub/c"}},
      {"everything, no limit",
       0,
       7,
       {"/.hdir", "/.hdir/e", "/.hidden", "/a", "/b", "/sub", "/sub/c", "/sub/deeper",
        "/sub/deeper/d"}},
      {"files, negative limit", -1, 1, {"/a", "/b", "/sub/c", "/sub/deeper/d"}},
      {"no kinds", 0, 4, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vector<strutf8> out;
    EXPECT_EQ(1, CDirectory::List(m_root.c_str(), out, row.maxDepth, row.flags));
    // The comparison is order-sensitive, so it checks the sorting too: "/.hdir/e" comes before
    // "/.hidden" because 'd' is less than 'i'.
    EXPECT_EQ(row.want, Listed(out));
  }

  // Entries already in the vector are sorted with the new ones.
  vector<strutf8> out;
  // The old entries are placed to sort apart: /aa must land between the new /a and /b, while zzz
  // stays last.
  out.push_back("zzz");
  out.push_back((m_root + "/aa").c_str());
  EXPECT_EQ(1, CDirectory::List(m_root.c_str(), out, 1, 1));
  EXPECT_EQ((std::vector<std::string>{"/a", "/aa", "/b", "zzz"}), Listed(out));
}

TEST_F(CDirectoryTest, ListFailuresAndLinks) {
  vector<strutf8> out;
  EXPECT_EQ(0, CDirectory::List(nullptr, out, 0, 7));
  EXPECT_EQ(0, CDirectory::List("", out, 0, 7));
  qdtest::ResetLog();
  EXPECT_EQ(0, CDirectory::List(Path("missing").c_str(), out, 0, 7));
  EXPECT_TRUE(
      qdtest::LogContains("opendir fail. sPath:" + Path("missing") + "/*, errno:2", "qdfile"));
  EXPECT_EQ(0u, out.size());

  // A link back to the top is reported as a folder but not followed, so an
  // unlimited listing ends.
  ASSERT_EQ(1, CDirectory::Create(Path("sub").c_str()));
  WriteFile("sub/f", "");
  ASSERT_EQ(0, symlink(m_root.c_str(), Path("sub/loop").c_str()));
  // Flags 3 ask for files and folders. If the link were followed, /sub/loop/sub and deeper names
  // would appear as well.
  EXPECT_EQ(1, CDirectory::List(m_root.c_str(), out, 0, 3));
  EXPECT_EQ((std::vector<std::string>{"/sub", "/sub/f", "/sub/loop"}), Listed(out));

  // A folder below that cannot be opened is passed over.
  if (geteuid() != 0) {
    ASSERT_EQ(1, CDirectory::Create(Path("sub/closed").c_str()));
    ASSERT_EQ(0, chmod(Path("sub/closed").c_str(), 0));
    vector<strutf8> again;
    // Only a top folder that cannot be opened makes List return 0; the closed one below is still
    // reported by name.
    EXPECT_EQ(1, CDirectory::List(m_root.c_str(), again, 0, 3));
    EXPECT_EQ((std::vector<std::string>{"/sub", "/sub/closed", "/sub/f", "/sub/loop"}),
              Listed(again));
  }
}

TEST_F(CDirectoryTest, ExpandAppData) {
  const std::string cfg = Path("cfg");
  {
    // The trailing slash checks that joining with "/app/cfg" does not leave a double slash, and
    // that the bare form comes back without one.
    ScopedEnv xdg("XDG_CONFIG_HOME", (cfg + "/").c_str());
    EXPECT_STREQ((cfg + "/app/cfg").c_str(), CDirectory::ExpandDir("%appdata%/app/cfg").c_str());
    EXPECT_TRUE(IsDirectory(cfg));  // created when missing
    EXPECT_STREQ(cfg.c_str(), CDirectory::ExpandDir("%appdata%").c_str());
    // The placeholder is matched in lower case and only at the start of the path; other text comes
    // back unchanged.
    EXPECT_STREQ("%APPDATA%/x", CDirectory::ExpandDir("%APPDATA%/x").c_str());
    EXPECT_STREQ("rel/%appdata%", CDirectory::ExpandDir("rel/%appdata%").c_str());
    EXPECT_STREQ("", CDirectory::ExpandDir("").c_str());
    EXPECT_STREQ("", CDirectory::ExpandDir(nullptr).c_str());
  }
  {
    // Without (or with a relative) XDG_CONFIG_HOME: $HOME/.config.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    ScopedEnv home("HOME", Path("home").c_str());
    // The home folder is made first, so .config is the only level ExpandDir has to add.
    ASSERT_EQ(1, CDirectory::Create(Path("home").c_str()));
    EXPECT_STREQ((Path("home") + "/.config/x").c_str(),
                 CDirectory::ExpandDir("%appdata%/x").c_str());
    EXPECT_TRUE(IsDirectory(Path("home/.config")));
  }
}

TEST_F(CDirectoryTest, OpenKeepsPathAndClosesHandle) {
  // Taken before any object exists, as the baseline for the counts below.
  int before = OpenDescriptors();
  {
    CDirectory d;
    EXPECT_EQ(nullptr, d.GetFolderName());
    qdtest::ResetLog();
    EXPECT_EQ(0, d.Open(nullptr, "r"));
    EXPECT_TRUE(qdtest::LogContains("illegal agurment!"));
    EXPECT_EQ(0, d.Open(Path("missing").c_str(), "r"));
    EXPECT_TRUE(qdtest::LogContains("failed to open folder [" + Path("missing") + "]!"));
    // The two failed calls above must leave the object unopened, or this Open on the same object
    // would be refused.
    ASSERT_EQ(1, d.Open(m_root.c_str(), "r"));
    EXPECT_EQ(before + 1, OpenDescriptors());
    // A second Open without Close is refused, and the object keeps its first folder, as the name
    // check below shows.
    EXPECT_EQ(0, d.Open(m_root.c_str(), "r"));
    EXPECT_TRUE(qdtest::LogContains("CFile object is under used!"));
    EXPECT_EQ(m_root, strutf8(d.GetFolderName()).c_str());
  }
  EXPECT_EQ(before, OpenDescriptors());  // the destructor closed it

  CDirectory d;
  ASSERT_EQ(1, d.Open(m_root.c_str(), "r"));
  d.Close();
  // Counted while d is still alive, so it is Close, not the destructor, that must have released
  // the handle.
  EXPECT_EQ(before, OpenDescriptors());
  EXPECT_EQ(1, d.Open(m_root.c_str(), "r"));  // usable again after Close
}

}  // namespace
