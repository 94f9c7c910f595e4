// Body source: pieces of a file or memory body under partial sends, rewinds,
// offsets above 4 GiB and files that fail.
#include "quendal/http_data_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/log_capture.h"
#include "tests/core/temp_dir.h"

using halvik::av::CDataReader;

namespace {

// Hands out file and memory bodies piece by piece and compares them with their source. GetData
// offers the bytes at the current position without moving it, and Consume moves it by the amount
// taken, as after a partial send; Drain alternates the two until the body is sent or no piece
// comes. Pattern makes the content depend on the position, so a piece that is repeated, skipped or
// misplaced shows up as a difference.
class HttpDataReader : public qdtest::TempDirTest {
 protected:
  static std::string Pattern(size_t n) {
    std::string s(n, 0);
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts the later rounds. Byte 0 is 0, but
    // byte 256 is 1793 mod 256 = 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
  }

  // Sends the whole body in pieces, consuming `step` bytes of each piece (or
  // the rest of it), and returns what was handed out, byte for byte once.
  static std::string Drain(CDataReader& r, unsigned step, unsigned maxPieces = 100000) {
    std::string out;
    // Lets a drain begin in the middle of a body: the result then holds only the bytes from there
    // on.
    const unsigned long long start = r.GetSent();
    // The piece limit ends the loop if the reader never reaches its total.
    for (unsigned i = 0; i < maxPieces && !r.IsAllSent(); ++i) {
      unsigned len = 0;
      const char* data = nullptr;
      if (!r.GetData(len, data)) break;
      EXPECT_GT(len, 0u);
      unsigned n = len < step ? len : step;
      out.append(data, n);
      r.Consume(n);
      EXPECT_EQ(start + out.size(), r.GetSent());
    }
    return out;
  }
};

}  // namespace

TEST_F(HttpDataReader, FilePiecesCoverTheBodyOnce) {
  const std::string body = Pattern(1300000);
  WriteFile("f", body);
  for (unsigned step : {1000000u, 524288u, 65537u, 99999u}) {
    SCOPED_TRACE(step);
    // A new reader for each step, since the speed meter's total checked below must count one pass
    // only.
    CDataReader r(1);
    ASSERT_TRUE(r.SetFileName(Path("f").c_str()));
    EXPECT_FALSE(r.IsMemory());
    EXPECT_EQ(body.size(), r.GetTotal());
    EXPECT_EQ(body, Drain(r, step));
    EXPECT_TRUE(r.IsAllSent());
    unsigned len = 0;
    const char* data = nullptr;
    EXPECT_FALSE(r.GetData(len, data));
    EXPECT_EQ(body.size(), r.GetSpeedMeter().GetTotal());
  }
}

TEST_F(HttpDataReader, MemoryPiecesAreAtMost65536Bytes) {
  const std::string body = Pattern(200000);
  CDataReader r(1);
  ASSERT_TRUE(r.SetBuffer(static_cast<unsigned>(body.size()), body.data()));
  EXPECT_TRUE(r.IsMemory());
  unsigned len = 0;
  const char* data = nullptr;
  ASSERT_TRUE(r.GetData(len, data));
  EXPECT_EQ(65536u, len);
  // The piece fetched above was not consumed, so the drain still starts at byte 0. Taking 40000 of
  // a 65536-byte piece makes the next one start at 40000, inside the previous piece.
  EXPECT_EQ(body, Drain(r, 40000));
  EXPECT_FALSE(r.GetData(len, data));
  EXPECT_FALSE(r.SetBuffer(0, body.data()));
  EXPECT_FALSE(r.SetBuffer(5, nullptr));
}

TEST_F(HttpDataReader, ConsumePastTheTotalIsIgnoredAndRewindStartsOver) {
  const std::string body = Pattern(1000);
  WriteFile("f", body);
  CDataReader r(1);
  ASSERT_TRUE(r.SetFileName(Path("f").c_str()));
  unsigned len = 0;
  const char* data = nullptr;
  ASSERT_TRUE(r.GetData(len, data));
  r.Consume(400);
  r.Consume(601);  // one byte too many: ignored
  // 400 + 601 is 1001 of 1000 bytes: the whole call is dropped, not cut down to the 600 that would
  // fit.
  EXPECT_EQ(400u, r.GetSent());
  ASSERT_TRUE(r.GetData(len, data));
  EXPECT_EQ(body.substr(400), std::string(data, len));

  r.Rewind();
  EXPECT_EQ(0u, r.GetSent());
  EXPECT_FALSE(r.IsAllSent());
  EXPECT_EQ(body, Drain(r, 300));
}

TEST_F(HttpDataReader, UploadOffsetAbove4GiB) {
  const std::string path = Path("big");
  // 2^32, the first offset that 32 bits cannot hold. Writing there leaves a hole before the ten
  // digits; a total kept in 32 bits would come out as 10.
  const long long base = 4294967296ll;
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(10, pwrite(fd, "0123456789", 10, base));
  close(fd);
  CDataReader r(1);
  ASSERT_TRUE(r.SetFileName(path.c_str()));
  EXPECT_EQ(static_cast<unsigned long long>(base) + 10, r.GetTotal());
  unsigned len = 0;
  const char* data = nullptr;
  ASSERT_TRUE(r.GetData(len, data));  // a piece at 0 is buffered first
  // Jumps far beyond the buffered piece, so the next one has to be read at the new offset. A
  // position cut to 32 bits would be 3 and yield zeros from the hole instead of the last seven
  // digits.
  r.Consume(static_cast<unsigned long long>(base) + 3);
  EXPECT_EQ("3456789", Drain(r, 1000));
  EXPECT_TRUE(r.IsAllSent());
}

TEST_F(HttpDataReader, FilesThatFail) {
  qdtest::ResetLog();
  CDataReader r(5);
  EXPECT_FALSE(r.SetFileName(nullptr));
  EXPECT_FALSE(r.SetFileName(Path("missing").c_str()));
  EXPECT_TRUE(qdtest::LogContains("Id[5] OpenFile Fail FileName[", "Http.DataReader"));
  WriteFile("empty", "");
  EXPECT_FALSE(r.SetFileName(Path("empty").c_str()));
  EXPECT_TRUE(qdtest::LogContains("Id[5] OpenFile but len is 0,let's fail [", "Http.DataReader"));
  unsigned len = 0;
  const char* data = nullptr;
  EXPECT_FALSE(r.GetData(len, data));

  // Cut short after opening: the bytes still there, then no more pieces
  // (and no endless loop of empty ones).
  const std::string body = Pattern(100000);
  WriteFile("cut", body);
  // The same reader takes a good file after the failed ones.
  ASSERT_TRUE(r.SetFileName(Path("cut").c_str()));
  ASSERT_EQ(0, truncate(Path("cut").c_str(), 1000));
  // The total stays at the 100000 bytes found on opening, so after the remaining 1000 the body is
  // not all sent, although no piece is left. The limit of 10 pieces keeps a stalled reader from
  // looping for long.
  EXPECT_EQ(body.substr(0, 1000), Drain(r, 100000, 10));
  EXPECT_FALSE(r.GetData(len, data));
  EXPECT_FALSE(r.IsAllSent());
}
