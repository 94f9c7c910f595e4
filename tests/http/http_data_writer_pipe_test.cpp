// Response data writer: bytes spliced from a pipe to the end of its file,
// in order with the cached ones, counted as written ones are, and left in
// the pipe for Write when the file takes none.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quendal/http_data_writer.h"
#include "quendal/speed_meter.h"
#include "tests/core/temp_dir.h"

using halvik::av::HttpResponseDataWriter;
using halvik::av::SpeedMeter;

namespace {

class HttpDataWriterPipe : public qdtest::TempDirTest {
 protected:
  void SetUp() override {
    qdtest::TempDirTest::SetUp();
    ASSERT_EQ(0, pipe2(fds_, O_NONBLOCK | O_CLOEXEC));
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    qdtest::TempDirTest::TearDown();
  }
  // Puts `s` into the pipe; the length put.
  unsigned int Pipe(const std::string& s) {
    EXPECT_EQ(static_cast<ssize_t>(s.size()), write(fds_[1], s.data(), s.size()));
    return static_cast<unsigned int>(s.size());
  }
  static bool Write(HttpResponseDataWriter& w, const std::string& s) {
    return w.Write(s.data(), static_cast<unsigned int>(s.size()));
  }
  int fds_[2] = {-1, -1};
};

}  // namespace

TEST_F(HttpDataWriterPipe, SplicedBytesFollowTheFileAndTheCache) {
  WriteFile("f", "held:");
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile(Path("f").c_str()));
  ASSERT_TRUE(Write(w, "cached:"));  // still in the cache
  const std::string piped(40000, 'p');
  EXPECT_EQ(40000, w.WriteFromPipe(fds_[0], Pipe(piped)));
  EXPECT_EQ(5u + 7u + 40000u, w.GetLength());
  // The descriptor appends again afterwards: a write lands at the end.
  ASSERT_TRUE(Write(w, ":after"));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ("held:cached:" + piped + ":after", ReadFile(Path("f")));
  unsigned long long speed = 0, delta = 0;
  w.GetSpeedMeter().Report(SpeedMeter::Now(), speed, delta);
  EXPECT_EQ(7u + 40000u + 6u, delta);
  EXPECT_NE(0u, w.GetFirstWriteTime());
}

TEST_F(HttpDataWriterPipe, WithoutAFileNothingIsTaken) {
  HttpResponseDataWriter memory(1);
  EXPECT_EQ(-1, memory.WriteFromPipe(fds_[0], Pipe("abc")));
  EXPECT_EQ(EBADF, errno);
  HttpResponseDataWriter closed(2);
  ASSERT_FALSE(closed.OpenFile(Path("no/such/folder/f").c_str()));
  EXPECT_EQ(-1, closed.WriteFromPipe(fds_[0], 3));
  char left[8];
  EXPECT_EQ(3, read(fds_[0], left, sizeof(left)));  // still in the pipe
}

TEST_F(HttpDataWriterPipe, AFileThatTakesNoSplicedBytesLeavesThemInThePipe) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile("/dev/full"));
  const long long moved = w.WriteFromPipe(fds_[0], Pipe("abcdef"));
  ASSERT_LT(moved, 6);
  if (moved == 0 && (errno == EINVAL || errno == ENOSYS)) {
    // Refused: the bytes wait in the pipe, and Write reports the failure.
    char left[8];
    ASSERT_EQ(6, read(fds_[0], left, sizeof(left)));
    EXPECT_FALSE(w.Write(left, 6) && w.Flush());
  } else {
    EXPECT_EQ(ENOSPC, errno);  // a device that takes splices: the disk is full
    EXPECT_EQ(static_cast<unsigned long long>(moved > 0 ? moved : 0), w.GetLength());
  }
}
