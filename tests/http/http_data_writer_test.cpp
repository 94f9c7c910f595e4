// Response data writer: file mode through its write cache, memory mode with
// its growth steps and cap; and the speed meter both of them feed.
#include "quendal/http_data_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quendal/speed_meter.h"
#include "support/log_capture.h"
#include "tests/core/temp_dir.h"

using halvik::av::HttpResponseDataWriter;
using halvik::av::SpeedMeter;

namespace {

// The helpers look at the file from outside the writer, so a test can tell bytes that are counted
// but still cached from bytes that have reached the file.
class HttpDataWriter : public qdtest::TempDirTest {
 protected:
  // A missing file gives -1 and an empty one 0, so expecting 0 also proves that the file exists.
  static long long SizeOnDisk(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
  static bool Write(HttpResponseDataWriter& w, const std::string& s) {
    return w.Write(s.data(), static_cast<unsigned>(s.size()));
  }
  // The bytes repeat with a period of 61, which divides none of the block or cache sizes used
  // here, so a block lost, doubled or written out of order changes the content.
  static std::string Pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
    return s;
  }
};

}  // namespace

TEST_F(HttpDataWriter, CachedBytesCountBeforeFlush) {
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile(Path("f").c_str()));
  EXPECT_TRUE(w.IsFileMode());
  ASSERT_TRUE(Write(w, "hello"));
  EXPECT_EQ(5u, w.GetLength());
  // 0 and not -1: OpenFile has created the file, but the five bytes are still in the cache.
  EXPECT_EQ(0, SizeOnDisk(Path("f")));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ("hello", ReadFile(Path("f")));
  EXPECT_EQ(5u, w.GetLength());
  EXPECT_TRUE(w.Flush());  // nothing cached: still true
}

TEST_F(HttpDataWriter, WriteLargerThanTheFreeCacheKeepsTheOrder) {
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile(Path("f").c_str()));
  // The sizes are chosen around the cache: a leaves 12000 of its 512000 bytes free, b is larger
  // than that rest, and c is larger than the whole cache.
  const std::string a = Pattern(500000, 'a'), b = Pattern(20000, 'A'), c = Pattern(600000, '0');
  ASSERT_TRUE(Write(w, a));
  EXPECT_EQ(0, SizeOnDisk(Path("f")));
  // 20000 bytes do not fit behind 500000 in a 512000-byte cache: the cache
  // and then the new bytes go to the file.
  ASSERT_TRUE(Write(w, b));
  EXPECT_EQ(520000, SizeOnDisk(Path("f")));
  // This byte waits in the cache when c arrives, so c may go straight to the file only after it.
  // The length is then 520000 + 1 + 600000 = 1120001.
  ASSERT_TRUE(Write(w, "x"));
  ASSERT_TRUE(Write(w, c));  // larger than the whole cache
  EXPECT_EQ(1120001u, w.GetLength());
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(a + b + "x" + c, ReadFile(Path("f")));
}

TEST_F(HttpDataWriter, SetLength0DropsCachedBytesAndAppendingContinues) {
  WriteFile("f", "xyz");
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile(Path("f").c_str()));
  // Opening keeps what the file holds and counts it, so the next write goes behind "xyz".
  EXPECT_EQ(3u, w.GetLength());
  ASSERT_TRUE(Write(w, "abc"));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ("xyzabc", ReadFile(Path("f")));

  ASSERT_TRUE(Write(w, "cached"));
  // Both places have to be emptied: the six bytes in the file and the six in the cache. If the
  // cache kept its bytes, the Flush below would bring them back.
  ASSERT_TRUE(w.SetLength0());
  EXPECT_EQ(0u, w.GetLength());
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ("", ReadFile(Path("f")));
  // The write position has to return to 0 as well; at the old offset the file would start with a
  // gap of zero bytes.
  ASSERT_TRUE(Write(w, "new"));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ("new", ReadFile(Path("f")));
  EXPECT_EQ(3u, w.GetLength());

  // Opening another file, closing and reopening write the cached bytes
  // first; reopening continues the file.
  ASSERT_TRUE(Write(w, "?"));
  // No Flush comes before this call, so the "?" reaches f only because OpenFile writes the cache
  // to the old file before it changes over.
  ASSERT_TRUE(w.OpenFile(Path("g").c_str()));
  EXPECT_EQ("new?", ReadFile(Path("f")));
  ASSERT_TRUE(w.OpenFile(Path("f").c_str()));
  EXPECT_EQ(4u, w.GetLength());
  ASSERT_TRUE(Write(w, "!"));
  w.CloseFile();
  EXPECT_EQ("new?!", ReadFile(Path("f")));
  EXPECT_EQ(0u, w.GetLength());
  EXPECT_FALSE(Write(w, "x"));  // still in file mode, without a file
  {
    // Neither Flush nor CloseFile is called in this block: the destructor has to write the "#".
    HttpResponseDataWriter last(1);
    ASSERT_TRUE(last.OpenFile(Path("f").c_str()));
    ASSERT_TRUE(Write(last, "#"));
  }
  EXPECT_EQ("new?!#", ReadFile(Path("f")));
}

TEST_F(HttpDataWriter, MissingFolderFailsAndWritesFail) {
  qdtest::ResetLog();
  HttpResponseDataWriter w(42);
  EXPECT_FALSE(w.OpenFile(Path("no/such/f").c_str()));
  EXPECT_TRUE(qdtest::LogContains("Id[42] Open file Fail [", "Http.DataWriter"));
  // A failed open does not fall back to memory mode, where this write would succeed.
  EXPECT_FALSE(Write(w, "a"));
  EXPECT_FALSE(w.SetLength0());
  EXPECT_EQ(0u, w.GetLength());
  EXPECT_FALSE(w.OpenFile(nullptr));
  EXPECT_FALSE(w.Write(nullptr, 3));
  EXPECT_FALSE(w.Write("a", 0));
}

namespace {
// The write cache sizes the writer logged, in order.
std::vector<std::string> CacheSizesLogged() {
  std::vector<std::string> sizes;
  const std::string key = "m_dwFileCacheBufLen =[";
  for (const qdtest::CapturedLine& l : qdtest::CapturedLines()) {
    const std::string m = l.message();
    const size_t at = m.find(key);
    if (at != std::string::npos)
      sizes.push_back(m.substr(at + key.size(), m.find(']', at) - at - key.size()));
  }
  return sizes;
}
}  // namespace

TEST_F(HttpDataWriter, CacheGrowsWithTheBody) {
  // A short body takes the smallest cache that holds it.
  qdtest::ResetLog();
  {
    HttpResponseDataWriter w(1);
    ASSERT_TRUE(w.OpenFile(Path("short").c_str()));
    ASSERT_TRUE(Write(w, Pattern(10240, 's')));
    EXPECT_EQ(0, SizeOnDisk(Path("short")));
  }
  EXPECT_EQ(Pattern(10240, 's'), ReadFile(Path("short")));
  EXPECT_EQ((std::vector<std::string>{"10240"}), CacheSizesLogged());

  // A long one moves up a size each time the cache fills, keeping every
  // byte in order; at the largest size each flush writes the full cache and
  // the write that did not fit behind it.
  qdtest::ResetLog();
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile(Path("long").c_str()));
  std::string all;
  std::vector<long long> grew;
  long long before = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string piece = Pattern(65536, static_cast<char>('A' + i % 20));
    ASSERT_TRUE(Write(w, piece));
    all += piece;
    const long long now = SizeOnDisk(Path("long"));
    if (now != before) grew.push_back(now - before);
    before = now;
  }
  EXPECT_EQ((std::vector<std::string>{"102400", "204800", "512000"}), CacheSizesLogged());
  // 65536 (102400 full), 196608 (204800 full), then 458752 + 65536 each.
  ASSERT_GE(grew.size(), 3u);
  EXPECT_EQ(65536, grew[0]);
  EXPECT_EQ(196608, grew[1]);
  for (size_t i = 2; i < grew.size(); ++i) EXPECT_EQ(524288, grew[i]) << "flush " << i;
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(all, ReadFile(Path("long")));
}

TEST_F(HttpDataWriter, BytesReceivedInPlaceGoThroughTheCache) {
  // Bytes put straight into the cache, in reads that fill it only partly,
  // mixed with ordinary writes: every byte in order, the cache growing a
  // size each time it fills and written out whole.
  qdtest::ResetLog();
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile(Path("f").c_str()));
  std::string all;
  std::vector<long long> flushed;
  long long before = 0;
  for (int i = 0; all.size() < 1500000; ++i) {
    if (i % 7 == 6) {
      const std::string piece = Pattern(3000, 'w');
      ASSERT_TRUE(Write(w, piece));
      all += piece;
    } else {
      unsigned int room = 0;
      char* at = w.GetFileCacheRoom(room);
      ASSERT_NE(nullptr, at) << "read " << i;
      ASSERT_GT(room, 0u);
      const std::string piece = Pattern(std::min(room, 7000u + i % 3 * 9000u), 'A' + i % 20);
      memcpy(at, piece.data(), piece.size());
      EXPECT_FALSE(w.CommitFileCacheRoom(room + 1));  // more than the room: nothing taken
      EXPECT_FALSE(w.CommitFileCacheRoom(0));
      ASSERT_TRUE(w.CommitFileCacheRoom(static_cast<unsigned int>(piece.size())));
      all += piece;
    }
    EXPECT_EQ(all.size(), w.GetLength());
    const long long now = SizeOnDisk(Path("f"));
    if (now != before) flushed.push_back(now - before);
    before = now;
  }
  EXPECT_EQ((std::vector<std::string>{"10240", "51200", "102400", "204800", "512000"}),
            CacheSizesLogged());
  ASSERT_GE(flushed.size(), 6u);
  EXPECT_EQ(10240, flushed[0]);
  // At the largest size whole caches, with a write that found no room
  // behind one right after it.
  for (size_t i = 5; i < flushed.size(); ++i)
    EXPECT_TRUE(flushed[i] == 512000 || flushed[i] == 515000)
        << "flush " << i << ": " << flushed[i];
  EXPECT_EQ(all.size(), static_cast<size_t>(w.GetSpeedMeter().GetTotal()));
  EXPECT_NE(0u, w.GetFirstWriteTime());
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(all, ReadFile(Path("f")));
}

TEST_F(HttpDataWriter, NoCacheRoomWithoutAFile) {
  struct Case {
    const char* name;
    const char* open;  // the file OpenFile is given (null: none)
    bool close;        // CloseFile after it
  };
  const Case cases[] = {
      {"memory mode", nullptr, false},
      {"the file did not open", "no/such/f", false},
      {"the file was closed", "f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponseDataWriter w(1);
    if (c.open) (void)w.OpenFile(Path(c.open).c_str());
    if (c.close) w.CloseFile();
    unsigned int room = 7;
    EXPECT_EQ(nullptr, w.GetFileCacheRoom(room));
    EXPECT_EQ(0u, room);
    EXPECT_FALSE(w.CommitFileCacheRoom(1));
    EXPECT_EQ(0u, w.GetLength());
  }
}

TEST_F(HttpDataWriter, SparseFileAbove4GiB) {
  const std::string path = Path("big");
  // 2^32, the first size whose low 32 bits are 0: a length cut to 32 bits would come back as 0
  // and, after the write, as 5.
  const long long base = 4294967296ll;
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extending with ftruncate leaves a hole, so the test needs next to no disk space on file
  // systems with sparse files.
  ASSERT_EQ(0, ftruncate(fd, base));
  close(fd);
  HttpResponseDataWriter w(1);
  ASSERT_TRUE(w.OpenFile(path.c_str()));
  EXPECT_EQ(static_cast<unsigned long long>(base), w.GetLength());
  ASSERT_TRUE(Write(w, "12345"));
  EXPECT_EQ(static_cast<unsigned long long>(base) + 5, w.GetLength());
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(base + 5, SizeOnDisk(path));
}

TEST_F(HttpDataWriter, DevicesAndPipesCountTheBytesWritten) {
  {
    HttpResponseDataWriter w(1);
    // The size of a device does not grow with writes, so the length has to come from the writer's
    // own count: 1000 + 600000 = 601000.
    ASSERT_TRUE(w.OpenFile("/dev/null"));
    ASSERT_TRUE(Write(w, Pattern(1000, 'a')));
    ASSERT_TRUE(Write(w, Pattern(600000, 'b')));
    EXPECT_EQ(601000u, w.GetLength());
    EXPECT_TRUE(w.Flush());
  }
  int p[2];
  ASSERT_EQ(0, pipe(p));
  {
    HttpResponseDataWriter w(1);
    // Opening the /proc path gives the writer a descriptor of its own, so p[1] still belongs to
    // the test and is closed at the end.
    ASSERT_TRUE(w.OpenFile(("/proc/self/fd/" + std::to_string(p[1])).c_str()));
    EXPECT_EQ(0u, w.GetLength());
    ASSERT_TRUE(Write(w, "through a pipe"));
    EXPECT_EQ(14u, w.GetLength());
    // Nobody reads the pipe yet. The flush does not block because 14 bytes fit into the pipe's
    // buffer.
    ASSERT_TRUE(w.Flush());
  }
  char buf[32] = {0};
  EXPECT_EQ(14, read(p[0], buf, sizeof(buf)));
  EXPECT_STREQ("through a pipe", buf);
  close(p[0]);
  close(p[1]);
}

// Without OpenFile the writer stays in memory mode. The first block has exactly the size written.
// Later a full buffer grows by 102400, or to the size needed if that is more: 60000 + 102400 =
// 162400 holds 120000 bytes, but 162400 + 102400 = 264800 is below the 320000 needed next, so the
// capacity becomes 320000.
TEST_F(HttpDataWriter, MemoryGrowthSteps) {
  HttpResponseDataWriter w(1);
  EXPECT_FALSE(w.IsFileMode());
  const std::string a = Pattern(60000, 'a'), b = Pattern(60000, 'b'), c = Pattern(200000, 'c');
  ASSERT_TRUE(Write(w, a));
  EXPECT_EQ(60000u, w.GetMemCapacity());
  ASSERT_TRUE(Write(w, b));
  EXPECT_EQ(162400u, w.GetMemCapacity());
  ASSERT_TRUE(Write(w, c));
  EXPECT_EQ(320000u, w.GetMemCapacity());
  ASSERT_TRUE(Write(w, "small"));  // fits into no spare room: one more step
  EXPECT_EQ(422400u, w.GetMemCapacity());
  ASSERT_TRUE(Write(w, "x"));  // fits
  EXPECT_EQ(422400u, w.GetMemCapacity());
  EXPECT_EQ(320006u, w.GetLength());
  EXPECT_EQ(a + b + c + "smallx", std::string(w.GetMemBuffer(), w.GetMemLength()));

  ASSERT_TRUE(w.SetLength0());
  EXPECT_EQ(0u, w.GetLength());
  ASSERT_TRUE(Write(w, "again"));
  EXPECT_EQ(422400u, w.GetMemCapacity());  // the buffer is reused
  EXPECT_EQ("again", std::string(w.GetMemBuffer(), w.GetMemLength()));
}

TEST_F(HttpDataWriter, MemoryGrowsGeometricallyUpToTheCap) {
  HttpResponseDataWriter w(1);
  const std::string piece = Pattern(65536, 'g');
  unsigned int capacity = 0, grown = 0;
  bool ok = true;
  while (ok) {
    const unsigned long long used = w.GetMemLength();
    ok = Write(w, piece);
    if (!ok) {
      // Only the write that would pass the cap fails, and it adds nothing.
      EXPECT_GT(used + piece.size(), HttpResponseDataWriter::MAX_MEMORY_LEN);
      EXPECT_EQ(used, w.GetMemLength());
      break;
    }
    if (w.GetMemCapacity() != capacity) {
      ++grown;
      // Each growth leaves room for the larger of the step and a quarter of
      // the bytes held before the write.
      if (capacity != 0 && w.GetMemCapacity() != HttpResponseDataWriter::MAX_MEMORY_LEN) {
        EXPECT_GE(w.GetMemCapacity(), used + std::max<unsigned long long>(102400, used / 4));
      }
      capacity = w.GetMemCapacity();
    }
    ASSERT_LE(capacity, HttpResponseDataWriter::MAX_MEMORY_LEN);
  }
  EXPECT_LT(grown, 40u);  // in steps of 102400 it would be about a thousand
  EXPECT_EQ(piece, std::string(w.GetMemBuffer() + w.GetMemLength() - 65536, 65536));
  // The rest up to the cap still fits, byte for byte.
  const std::string rest(HttpResponseDataWriter::MAX_MEMORY_LEN - w.GetMemLength(), 'r');
  ASSERT_TRUE(Write(w, rest));
  EXPECT_EQ(HttpResponseDataWriter::MAX_MEMORY_LEN, w.GetMemCapacity());
  EXPECT_FALSE(Write(w, "!"));
}

TEST_F(HttpDataWriter, MemoryCapAndOneByteOver) {
  qdtest::ResetLog();
  HttpResponseDataWriter w(9);
  // Ten bytes are left free, so that the next write ends exactly at the cap, which is still
  // accepted.
  std::string big(HttpResponseDataWriter::MAX_MEMORY_LEN - 10, 'm');
  ASSERT_TRUE(Write(w, big));
  big.clear();
  ASSERT_TRUE(Write(w, "0123456789"));
  EXPECT_EQ(HttpResponseDataWriter::MAX_MEMORY_LEN, w.GetLength());
  EXPECT_FALSE(Write(w, "!"));
  EXPECT_TRUE(qdtest::LogContains("Id[9] Recv Buf Len[102400001] > MAX[102400000],FAIL ",
                                  "Http.DataWriter"));
  // A refused write is dropped whole: length and content stay as they were.
  EXPECT_EQ(HttpResponseDataWriter::MAX_MEMORY_LEN, w.GetLength());
  EXPECT_EQ("0123456789", std::string(w.GetMemBuffer() + w.GetMemLength() - 10, 10));
}

TEST_F(HttpDataWriter, FirstWriteTimeAndSpeedMeter) {
  HttpResponseDataWriter w(1);
  // 0 stands for "nothing written yet".
  EXPECT_EQ(0u, w.GetFirstWriteTime());
  const unsigned before = SpeedMeter::Now();
  ASSERT_TRUE(Write(w, "abcd"));
  const unsigned first = w.GetFirstWriteTime();
  ASSERT_TRUE(Write(w, "efgh"));
  EXPECT_EQ(first, w.GetFirstWriteTime());  // only the first write sets it
  // Taken between `before` and now (differences modulo 2^32).
  EXPECT_LE(first - before, SpeedMeter::Now() - before);
  // Write feeds the meter itself: 4 + 4 bytes.
  EXPECT_EQ(8u, w.GetSpeedMeter().GetTotal());
}

TEST(SpeedMeter, AverageSinceTheFirstCount) {
  SpeedMeter m;
  // Both start at 1, so the zeros below show that Report sets them even when it has nothing to
  // report.
  unsigned long long speed = 1, delta = 1;
  m.Report(SpeedMeter::Now(), speed, delta);
  EXPECT_EQ(0u, speed);  // nothing counted yet
  EXPECT_EQ(0u, delta);

  m.Count(2000);
  // The first Count fixes the start time. The reports below pass times relative to it, so the test
  // neither sleeps nor depends on the clock.
  const unsigned start = m.GetStartTime();
  m.Report(start, speed, delta);
  EXPECT_EQ(0u, speed);  // the same millisecond as the first count
  EXPECT_EQ(2000u, delta);
  // 2000 bytes in 2000 ms are 1000 bytes per second.
  m.Report(start + 2000, speed, delta);
  EXPECT_EQ(1000u, speed);
  EXPECT_EQ(0u, delta);  // nothing since the previous report
  EXPECT_EQ(start + 2000, m.GetLastReportTime());

  m.Count(3000);
  // The speed is the average since the start, 5000 bytes in 5000 ms, while delta covers the time
  // since the last report.
  m.Report(start + 5000, speed, delta);
  EXPECT_EQ(1000u, speed);
  EXPECT_EQ(3000u, delta);
  // As an unsigned difference this time would lie almost 2^32 ms after the start. The report gives
  // speed 0 and leaves the last report time alone.
  m.Report(start - 1, speed, delta);  // before the start
  EXPECT_EQ(0u, speed);
  EXPECT_EQ(start + 5000, m.GetLastReportTime());
}
