/*
 * Runs the qdio_* calls and CFile on real files in a temporary directory and checks return values,
 * errno, log text and the bytes left on disk. The fixture supplies Path, WriteFile and ReadFile,
 * so results are checked apart from the calls under test. Success values differ: qdio_rename and
 * qdio_remove return 0, while qdio_copyfile and the CFile calls that open, seek, resize, move or
 * remove return 1. Many steps use files left by earlier steps of the same test, so their order
 * matters.
 */
#include "quendal/file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quendal/cfile.h"
#include "support/log_capture.h"
#include "temp_dir.h"

namespace {

using halvik::av::qd::strutf8;
using halvik::av::qd::io::CFile;

class QdioTest : public qdtest::TempDirTest {};
class CFileTest : public qdtest::TempDirTest {};

// Byte i is the low eight bits of i * 131 + i / 7, which gives 0, 131 and 6 (from 262) for i = 0,
// 1, 2. The i / 7 term stretches the repeat from 256 to 1792 bytes. That does not divide 512000,
// so data copied 512000 bytes out of place does not match. Zero bytes occur, so compare by length,
// not as C strings.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST_F(QdioTest, RefusesMissingAndEmptyArguments) {
  struct Row {
    const char* name;
    const char* path;
    const char* mode;
    int err;
    const char* log;
  };
  // Null gives EINVAL; an empty string gives ENOMEM, because it counts as a failed encoding
  // conversion. Only one argument is bad in each row, so the logged message belongs to that
  // argument.
  const Row rows[] = {
      {"null path", nullptr, "rb", EINVAL, "fopen illegal argument!"},
      {"null mode", "x", nullptr, EINVAL, "fopen illegal argument!"},
      {"empty path", "", "rb", ENOMEM,
       "failed to convert encoding of filename '' from utf8 to utf16!"},
      {"empty mode", "x", "", ENOMEM,
       "failed to convert encoding of open-mode '' from utf8 to utf16!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    // Cleared so that a value left by the previous row cannot pass for this one.
    errno = 0;
    EXPECT_EQ(nullptr, qdio_fopen(row.path, row.mode));
    EXPECT_EQ(row.err, errno);
    EXPECT_TRUE(qdtest::LogContains(row.log, "qdfile"));
  }

  errno = 0;
  EXPECT_EQ(EINVAL, qdio_rename(nullptr, "b"));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(EINVAL, qdio_rename("a", nullptr));
  qdtest::ResetLog();
  EXPECT_EQ(ENOMEM, qdio_rename("", "b"));
  EXPECT_TRUE(qdtest::LogContains("failed to convert encoding of filename '' from utf8 to utf16!",
                                  "qdfile"));
  qdtest::ResetLog();
  EXPECT_EQ(ENOMEM, qdio_rename("a", ""));
  EXPECT_EQ(ENOMEM, errno);
  EXPECT_TRUE(qdtest::LogContains("failed to convert encoding of open-mode '' from utf8 to utf16!",
                                  "qdfile"));
  EXPECT_EQ(EINVAL, qdio_remove(nullptr));
  EXPECT_EQ(ENOMEM, qdio_remove(""));
  EXPECT_EQ(0ull, qdio_fsinfo(nullptr, nullptr));
  EXPECT_EQ(0, qdio_fsize(nullptr));
  EXPECT_EQ(0, qdio_copyfile(nullptr, Path("dst").c_str()));
}

TEST_F(QdioTest, RenameRemoveAndSize) {
  WriteFile("a", "hello");
  EXPECT_EQ(5, qdio_fsize(Path("a").c_str()));
  // A missing file also gives 0, so this call cannot tell it from an empty file.
  EXPECT_EQ(0, qdio_fsize(Path("missing").c_str()));
  EXPECT_EQ(0, qdio_rename(Path("a").c_str(), Path("b").c_str()));
  EXPECT_EQ("hello", ReadFile(Path("b")));
  EXPECT_NE(0, qdio_rename(Path("a").c_str(), Path("c").c_str()));
  EXPECT_EQ(0, qdio_remove(Path("b").c_str()));
  EXPECT_EQ("<missing>", ReadFile(Path("b")));
  EXPECT_EQ(-1, qdio_remove(Path("b").c_str()));

  // Directories: an empty one goes, a full one stays.
  ASSERT_EQ(0, mkdir(Path("d").c_str(), 0700));
  WriteFile("d/f", "x");
  EXPECT_EQ(-1, qdio_remove(Path("d").c_str()));
  EXPECT_EQ(0, qdio_remove(Path("d/f").c_str()));
  EXPECT_EQ(0, qdio_remove(Path("d").c_str()));
  EXPECT_FALSE(IsDirectory(Path("d")));

  // A link to a folder goes as a link; the folder stays.
  ASSERT_EQ(0, mkdir(Path("target").c_str(), 0700));
  ASSERT_EQ(0, symlink(Path("target").c_str(), Path("link").c_str()));
  EXPECT_EQ(0, qdio_remove(Path("link").c_str()));
  EXPECT_TRUE(IsDirectory(Path("target")));
  EXPECT_EQ(0, qdio_remove(Path("target").c_str()));
}

TEST_F(QdioTest, CopyFile) {
  // The sizes lie just below, at and just above 512000; 1300000 is 2 * 512000 + 276000, two whole
  // stretches and a partial one. Size 0 must still succeed and create the destination.
  const size_t sizes[] = {0, 1, 511999, 512000, 512001, 1300000};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string content = Pattern(size);
    WriteFile("src", content);
    EXPECT_EQ(1, qdio_copyfile(Path("src").c_str(), Path("dst").c_str()));
    // A plain comparison keeps a mismatch from printing up to 1300000 bytes.
    EXPECT_TRUE(ReadFile(Path("dst")) == content);
  }

  // A missing source fails and leaves an empty destination.
  WriteFile("old", "previous content");
  EXPECT_EQ(0, qdio_copyfile(Path("missing").c_str(), Path("old").c_str()));
  // ReadFile gives "<missing>" for an absent file, so an empty string shows that the destination
  // exists and was truncated.
  EXPECT_EQ("", ReadFile(Path("old")));

  // A destination that cannot be opened.
  ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0700));
  EXPECT_EQ(0, qdio_copyfile(Path("src").c_str(), Path("dir").c_str()));
  // A source that opens but cannot be read (a folder) ends the copy too.
  EXPECT_EQ(0, qdio_copyfile(Path("dir").c_str(), Path("dst").c_str()));

  // Onto itself, under any name: refused, and the file stays whole.
  WriteFile("self", "keep me");
  // A hard link is a second name for the same file, so comparing paths, even resolved ones, would
  // not notice it. Opening such a destination for writing would empty the source before it was
  // read.
  ASSERT_EQ(0, link(Path("self").c_str(), Path("hard").c_str()));
  for (const std::string& dst : {Path("self"), Path("dir/../self"), Path("hard")}) {
    SCOPED_TRACE(dst);
    EXPECT_EQ(0, qdio_copyfile(Path("self").c_str(), dst.c_str()));
    EXPECT_EQ("keep me", ReadFile(Path("self")));
  }
}

TEST_F(QdioTest, CopyToFullDeviceFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  // Every write fails: the copy must end and say so, small or large.
  for (size_t size : {size_t(10), size_t(1300000)}) {
    SCOPED_TRACE("size " + std::to_string(size));
    WriteFile("src", Pattern(size));
    // If output is buffered, 10 bytes may fail only at the flush or close, while 1300000 bytes
    // fail during the copy; both must be reported.
    EXPECT_EQ(0, qdio_copyfile(Path("src").c_str(), "/dev/full"));
  }
}

TEST_F(QdioTest, InstallDirAndVolume) {
  const char* dir = qdio_getinstalldir();
  ASSERT_NE(nullptr, dir);
  char exe[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
  ASSERT_GT(n, 0);
  // readlink writes no terminating null, so the string takes its length from the return value.
  std::string self(exe, static_cast<size_t>(n));
  // The trailing slash is kept: a program at /opt/x/test gives /opt/x/.
  EXPECT_EQ(self.substr(0, self.rfind('/') + 1), dir);
  EXPECT_EQ(dir, qdio_getinstalldir());  // served from the same buffer
  EXPECT_STREQ(dir, qdio_getappdir());
  EXPECT_STREQ(dir, qdio_getdocdir());

  unsigned long long total = 0;
  unsigned long long avail = qdio_fsinfo(m_root.c_str(), &total);
  EXPECT_GT(total, 0ull);
  EXPECT_LE(avail, total);
  // Free space can change between two calls, so only whether it is zero is compared.
  EXPECT_EQ(avail > 0, qdio_fsinfo(m_root.c_str(), nullptr) > 0);
  unsigned long long untouched = 77;
  // A failed query returns 0 and leaves the caller's total unwritten; the 77 would show a write.
  EXPECT_EQ(0ull, qdio_fsinfo(Path("missing/x").c_str(), &untouched));
  EXPECT_EQ(77ull, untouched);
}

TEST(CFilePaths, FileAndFolderNames) {
  struct Row {
    const char* path;
    const char* file;
    const char* folder;
  };
  const Row rows[] = {
      {"a/b\\c.txt", "c.txt", "a/b"}, {"c.txt", "c.txt", ""}, {"a/b/", "", "a/b"}, {"/a", "a", ""},
      {"\\x\\y", "y", "\\x"},         {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_STREQ(row.file, CFile::GetFileName(row.path));
    EXPECT_STREQ(row.folder, CFile::GetFolderName(row.path).c_str());
  }
  const char* p = "dir/name";
  EXPECT_EQ(p + 4, CFile::GetFileName(p));  // a pointer into the path
  EXPECT_EQ(nullptr, CFile::GetFileName(nullptr));
}

TEST_F(CFileTest, OpenRules) {
  CFile f;
  EXPECT_EQ(nullptr, f.GetFileName());
  EXPECT_EQ(0, f.IsOpened());

  qdtest::ResetLog();
  // The cast picks the char overload; a bare nullptr would fit the UTF-16 one as well.
  EXPECT_EQ(0, f.Open(static_cast<const char*>(nullptr), "rb"));
  EXPECT_TRUE(qdtest::LogContains("illegal agurment!", "qdfile"));
  EXPECT_EQ(0, f.Open(Path("missing").c_str(), "rb"));
  EXPECT_TRUE(qdtest::LogContains("failed to open file[" + Path("missing") + "]!"));

  ASSERT_EQ(1, f.Open(Path("first").c_str(), "wb"));
  qdtest::ResetLog();
  EXPECT_EQ(0, f.Open(Path("second").c_str(), "wb"));
  EXPECT_TRUE(qdtest::LogContains("CFile object is under used!", "qdfile"));
  // Mode wb would have created the file, so its absence shows that Open refused before reaching
  // the disk.
  EXPECT_EQ(0, CFile::IsExisted(Path("second").c_str()));
  const unsigned char data[] = {'o', 'k'};
  EXPECT_EQ(2, f.Write(data, 2));  // still the first stream
  f.Close();
  EXPECT_EQ("ok", ReadFile(Path("first")));
  EXPECT_EQ(0, f.IsOpened());

  // The stored name keeps forward slashes and survives Close.
  strutf8 stored(f.GetFileName());
  EXPECT_EQ(Path("first"), stored.c_str());
  EXPECT_EQ(m_root, f.GetFolderName().c_str());

  // The UTF-16 form.
  std::u16string wide;
  // Widening char by char is correct only for ASCII paths; other UTF-8 bytes would need decoding.
  for (char c : Path("first")) wide.push_back(static_cast<char16_t>(c));
  CFile g;
  ASSERT_EQ(1, g.Open(wide.c_str(), "rb"));
  unsigned char buf[4] = {0};
  EXPECT_EQ(2, g.Read(buf, 4));
  EXPECT_EQ('o', buf[0]);
}

TEST_F(CFileTest, OperationsWithoutStream) {
  CFile f;
  unsigned char buf[4];
  strutf8 text;
  qdtest::ResetLog();
  // Calls that return a position, size or count give -1 here, since 0 is a valid result for them;
  // the others give 0 for failure.
  EXPECT_EQ(0, f.Seek(0, CFile::eSeekBegin));
  EXPECT_EQ(-1, f.GetPos());
  EXPECT_EQ(-1, f.GetSize());
  EXPECT_EQ(0, f.SetSize(0));
  EXPECT_EQ(-1, f.Read(buf, 4));
  EXPECT_EQ(-1, f.Read(text, 4));
  EXPECT_EQ(-1, f.Write(buf, 4));
  EXPECT_EQ(0, f.Flush());
  // One message from each of the eight calls above.
  EXPECT_EQ(8u, qdtest::LogCount("illegal operating!"));
}

TEST_F(CFileTest, SizePositionAndTruncation) {
  WriteFile("f", Pattern(1000));
  CFile f;
  // Mode r+b keeps the 1000 bytes and lets one stream both read and resize.
  ASSERT_EQ(1, f.Open(Path("f").c_str(), "r+b"));
  EXPECT_EQ(1000, f.GetSize());
  EXPECT_EQ(1, f.Seek(500, CFile::eSeekBegin));
  EXPECT_EQ(1000, f.GetSize());
  EXPECT_EQ(500, f.GetPos());  // GetSize keeps the position

  EXPECT_EQ(1, f.SetSize(1000));  // already that size
  EXPECT_EQ(500, f.GetPos());
  // Shrinking to 10 leaves the position at 500, beyond the new end; it is not pulled back.
  EXPECT_EQ(1, f.SetSize(10));
  EXPECT_EQ(10, f.GetSize());
  EXPECT_EQ(500, f.GetPos());  // the position it found
  EXPECT_EQ(1, f.SetSize(4096));
  EXPECT_EQ(4096, f.GetSize());
  EXPECT_EQ(0, f.SetSize(-1));
  // 4096 - 4086 = 10, the first byte after the content that survived the cut.
  EXPECT_EQ(1, f.Seek(-4086, CFile::eSeekEnd));
  EXPECT_EQ(10, f.GetPos());
  // Filled with ones, so the zeros checked below can only come from the file.
  unsigned char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(8, f.Read(buf, 8));
  EXPECT_EQ(0, buf[0]);  // the extension reads as zeros
  EXPECT_EQ(0, buf[7]);
  // The read moved the position from 10 to 18, so two back is 16.
  EXPECT_EQ(1, f.Seek(-2, CFile::eSeekCur));
  EXPECT_EQ(16, f.GetPos());
  EXPECT_EQ(0, f.Seek(-1, CFile::eSeekBegin));
  f.Close();
  EXPECT_EQ(4096, qdio_fsize(Path("f").c_str()));
  EXPECT_EQ(Pattern(10), ReadFile(Path("f")).substr(0, 10));
}

TEST_F(CFileTest, ReadWriteAttachDetach) {
  const std::string content = Pattern(5000);
  CFile w;
  ASSERT_EQ(1, w.Open(Path("f").c_str(), "wb"));
  EXPECT_EQ(5000, w.Write(reinterpret_cast<const unsigned char*>(content.data()), 5000));
  // A negative count transfers nothing and gives 0, not the -1 of a call without a stream.
  EXPECT_EQ(0, w.Write(reinterpret_cast<const unsigned char*>(content.data()), -3));
  // Without this, bytes still held in the stream's buffer could be absent from the separate read
  // below.
  EXPECT_EQ(1, w.Flush());
  EXPECT_EQ(content, ReadFile(Path("f")));
  // Detach hands the open stream to the caller, who must close it; the object then holds none.
  FILE* raw = w.Detach();
  EXPECT_EQ(0, w.IsOpened());
  EXPECT_EQ(nullptr, static_cast<FILE*>(w));
  fclose(raw);

  CFile r;
  r.Attach(fopen(Path("f").c_str(), "rb"));
  ASSERT_EQ(1, r.IsOpened());
  strutf8 text("head:");
  EXPECT_EQ(3000, r.Read(text, 3000));  // appended, through a small buffer
  EXPECT_EQ(3005u, text.size());
  // The content has zero bytes, so the string is built from data and size; c_str alone would stop
  // early.
  EXPECT_EQ("head:" + content.substr(0, 3000), std::string(text.data(), text.size()));
  unsigned char buf[4000];
  // 5000 - 3000 leaves 2000 bytes for a request of 4000. After that, the end of the file reads as
  // 0, not -1.
  EXPECT_EQ(2000, r.Read(buf, 4000));  // fewer at the end
  EXPECT_EQ(0, std::string(reinterpret_cast<char*>(buf), 2000).compare(content.substr(3000)));
  EXPECT_EQ(0, r.Read(buf, 10));
  EXPECT_EQ(0, r.Read(buf, -1));
  r.Attach(fopen(Path("f").c_str(), "rb"));  // closes the first stream
  // The first stream stood at 5000, so position 0 shows that the new one is in use.
  EXPECT_EQ(0, r.GetPos());
}

TEST_F(CFileTest, ExistenceMoveRemoveAndStat) {
  WriteFile("f", "abc");
  struct Row {
    const char* name;
    std::string path;
    unsigned char exists;
  };
  const Row rows[] = {
      {"file", Path("f"), 1},           {"directory", m_root, 1}, {"missing", Path("missing"), 0},
      {"below a file", Path("f/x"), 0}, {"empty", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.exists, CFile::IsExisted(row.path.c_str()));
  }
  EXPECT_EQ(0, CFile::IsExisted(static_cast<const char*>(nullptr)));

  struct stat st;
  // Stat returns 0 and -1 like the C call, while the CFile calls around it return 1 and 0.
  EXPECT_EQ(0, CFile::Stat(Path("f").c_str(), &st));
  EXPECT_EQ(3, st.st_size);
  EXPECT_EQ(-1, CFile::Stat(Path("missing").c_str(), &st));

  EXPECT_EQ(1, CFile::Move(Path("f").c_str(), Path("g").c_str()));
  EXPECT_EQ(0, CFile::IsExisted(Path("f").c_str()));
  EXPECT_EQ(0, CFile::Move(Path("f").c_str(), Path("h").c_str()));
  std::u16string wide;
  for (char c : Path("g")) wide.push_back(static_cast<char16_t>(c));
  EXPECT_EQ(1, CFile::IsExisted(wide.c_str()));
  EXPECT_EQ(1, CFile::Remove(wide.c_str()));
  EXPECT_EQ(0, CFile::IsExisted(wide.c_str()));
  EXPECT_EQ(0, CFile::Remove(Path("g").c_str()));
}

TEST_F(CFileTest, DeniedPathCountsAsExisting) {
  if (geteuid() == 0) GTEST_SKIP() << "access rights are not enforced for root";
  ASSERT_EQ(0, mkdir(Path("locked").c_str(), 0700));
  WriteFile("locked/inside", "x");
  // Mode 0 takes away search permission, so a lookup inside the folder is denied whether or not
  // the name exists.
  ASSERT_EQ(0, chmod(Path("locked").c_str(), 0));
  EXPECT_EQ(1, CFile::IsExisted(Path("locked/inside").c_str()));
  EXPECT_EQ(1, CFile::IsExisted(Path("locked/nothing-here").c_str()));  // cannot be checked
}

}  // namespace
