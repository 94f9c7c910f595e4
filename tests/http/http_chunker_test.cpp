// The chunked decoder: every case is fed whole, split in two at every byte
// boundary and byte by byte, and must come out the same each way.
#include "quendal/http_chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendal/http_data_writer.h"
#include "support/chunked_feed.h"
#include "support/log_capture.h"

using halvik::av::Chunker;
using halvik::av::HttpResponseDataWriter;
using qdtest::ChunkedOutcome;
using qdtest::DecodeInPieces;

namespace {

// One input with its expected outcome. ok is false once the framing is broken; input that merely
// stops early keeps ok true and complete false. body holds what was decoded up to that point, even
// for a failed case.
struct ChunkCase {
  const char* name;
  std::string input;
  bool trailer;
  bool ok;
  bool complete;
  std::string body;
  std::string trailerText;
};

// Checks one case fed whole, in two pieces at every boundary and byte by
// byte; returns the outcome of the whole feed.
ChunkedOutcome CheckEverySplit(const ChunkCase& c, HttpResponseDataWriter* writer = nullptr) {
  ChunkedOutcome want;
  want.ok = c.ok;
  want.complete = c.complete;
  want.body = c.body;
  want.trailer = c.trailerText;
  // An empty list of cuts feeds the input in one piece.
  ChunkedOutcome whole = DecodeInPieces(c.input, c.trailer, {}, writer);
  EXPECT_EQ(want, whole) << c.name << " fed whole: ok " << whole.ok << " complete "
                         << whole.complete << " body '" << whole.body << "'";
  // Cuts run from 1 to size - 1, so both pieces hold at least one byte; Decode refuses a length of
  // 0. A cut may fall between CR and LF or inside the size digits, where the decoder has to carry
  // its state into the next call.
  for (size_t cut = 1; cut < c.input.size(); ++cut) {
    EXPECT_EQ(want, DecodeInPieces(c.input, c.trailer, {cut}, writer))
        << c.name << " split at " << cut;
  }
  // A cut after each byte but the last makes all the pieces one byte long.
  std::vector<size_t> bytes;
  for (size_t i = 1; i < c.input.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(want, DecodeInPieces(c.input, c.trailer, bytes, writer)) << c.name << " byte by byte";
  return whole;
}

// A trailer section of exactly n bytes, its closing blank line included.
std::string TrailerOf(size_t n) {
  // The name and blank take 7 bytes and the two line ends 4, so 2048 needs 2037 times 'p'. n must
  // be at least 11, or the unsigned subtraction wraps.
  std::string field = "X-Pad: ";
  field.append(n - field.size() - 4, 'p');
  return field + "\r\n\r\n";
}

}  // namespace

// Size lines allow 16 hex digits, leading zeros counted, and values up to 2^63 - 1. Without a
// trailer the last chunk completes the body; with one, only the blank line that closes the section
// does. The stored trailer includes that line, so an empty section is "\r\n" and not an empty
// string.
TEST(HttpChunker, FramingTable) {
  const std::string end = "0\r\n\r\n";
  const std::vector<ChunkCase> cases = {
      {"one chunk", "5\r\nhello\r\n" + end, false, true, true, "hello", ""},
      {"two chunks, both hex cases", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n" + end, false, true,
       true, "0123456789abcdefghij", ""},
      {"leading zeros", "0005\r\nhello\r\n" + end, false, true, true, "hello", ""},
      {"16 digits", "0000000000000005\r\nhello\r\n" + end, false, true, true, "hello", ""},
      {"17 digits", "00000000000000005\r\nhello\r\n" + end, false, false, false, "", ""},
      {"extension", "5;name=v\r\nhello\r\n" + end, false, true, true, "hello", ""},
      {"blanks before an extension", "5 \t;a=\"b c\"\r\nhello\r\n" + end, false, true, true,
       "hello", ""},
      {"blanks before CR LF", "5  \r\nhello\r\n" + end, false, true, true, "hello", ""},
      {"text after blanks", "5 x\r\nhello\r\n" + end, false, false, false, "", ""},
      {"CR without LF in a size line", "5\rxhello\r\n" + end, false, false, false, "", ""},
      {"0x5", "0x5\r\nhello\r\n" + end, false, false, false, "", ""},
      {"+5", "+5\r\nhello\r\n" + end, false, false, false, "", ""},
      {" 5", " 5\r\nhello\r\n" + end, false, false, false, "", ""},
      {"-5", "-5\r\nhello\r\n" + end, false, false, false, "", ""},
      {"bare LF after the size", "5\nhello\r\n" + end, false, false, false, "", ""},
      {"bare LF after the data", "5\r\nhello\n" + end, false, false, false, "hello", ""},
      {"size of 2^32 + 5 before a short body", "100000005\r\nhello", false, true, false, "hello",
       ""},
      {"size of 2^63", "8000000000000000\r\nhello", false, false, false, "", ""},
      {"size of 2^63 - 1", "7fffffffffffffff\r\nhello", false, true, false, "hello", ""},
      {"runaway chunk", "5\r\nhelloXX\r\n" + end, false, false, false, "hello", ""},
      {"cut mid-chunk", "5\r\nhel", false, true, false, "hel", ""},
      {"cut in a size line", "5;ext", false, true, false, "", ""},
      {"no digits", "\r\nhello", false, false, false, "", ""},
      {"last chunk ends the body, the rest is not read", "2\r\nab\r\n0\r\n\r\nGARBAGE", false, true,
       true, "ab", ""},
      {"last chunk with an extension", "2\r\nab\r\n0;x=1\r\n\r\n", false, true, true, "ab", ""},
      {"trailer", "5\r\nhello\r\n0\r\nX-A: 1\r\n\r\n", true, true, true, "hello", "X-A: 1\r\n\r\n"},
      {"trailer after a last-chunk extension", "0;e=1\r\nX-A: 1\r\nX-B: 2\r\n\r\n", true, true,
       true, "", "X-A: 1\r\nX-B: 2\r\n\r\n"},
      {"empty trailer section", "5\r\nhello\r\n0\r\n\r\n", true, true, true, "hello", "\r\n"},
      {"bytes after the trailer section are not stored", "0\r\nX-A: 1\r\n\r\nMORE", true, true,
       true, "", "X-A: 1\r\n\r\n"},
      {"trailer section not ended", "0\r\nX-A: 1\r\n", true, true, false, "", "X-A: 1\r\n"},
      {"trailer of 2048 bytes", "0\r\n" + TrailerOf(2048), true, true, true, "", TrailerOf(2048)},
  };
  // An input that breaks off stays ok in these rows, because more bytes could still follow.
  for (const ChunkCase& c : cases) CheckEverySplit(c);
}

TEST(HttpChunker, TrailerOf2049BytesFails) {
  qdtest::ResetLog();
  // One byte above the 2048 that the framing table accepts.
  std::string input = "0\r\n" + TrailerOf(2049);
  // 0 stands for no cut. A cut at 1000 falls inside the section, and the last one leaves only the
  // final LF for the second call, so the length has to be counted across calls.
  for (size_t cut : {size_t{0}, size_t{1000}, input.size() - 1}) {
    std::vector<size_t> cuts;
    if (cut) cuts.push_back(cut);
    ChunkedOutcome out = DecodeInPieces(input, true, cuts);
    EXPECT_FALSE(out.ok) << "cut " << cut;
    // The section that was too long is dropped, however it was split.
    EXPECT_EQ("", out.trailer) << "cut " << cut;
  }
  EXPECT_TRUE(qdtest::LogContains("> m_dwTrailerBufTotalLen[2048],Let bComplete", "Http"));
}

TEST(HttpChunker, SizeLineRestIsBounded) {
  // With its semicolon the longest accepted rest is 4096 bytes and the first refused one 4097.
  // Blanks count towards the bound too, and so does an extension of the last chunk.
  struct Row {
    const char* name;
    std::string input;
    bool with_trailer;
    bool ok;
  } rows[] = {
      {"extension of 4095 bytes", "2;" + std::string(4095, 'x') + "\r\nok\r\n0\r\n\r\n", false,
       true},
      {"extension of 4096 bytes", "2;" + std::string(4096, 'x') + "\r\nok\r\n0\r\n\r\n", false,
       false},
      {"endless extension", "2;" + std::string(10000, 'x'), false, false},
      {"endless blanks", "2" + std::string(5000, ' ') + "\r\nok\r\n", false, false},
      {"endless last extension", "0;" + std::string(5000, 'x') + "\r\n\r\n", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 3 splits after the first byte of the rest, so the count must carry over. 4098 falls between
    // CR and LF for the 4095 byte extension and right after the last 'x' for the 4096 byte one.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4098}}) {
      std::vector<size_t> cuts;
      if (cut && cut < row.input.size()) cuts.push_back(cut);
      EXPECT_EQ(row.ok, DecodeInPieces(row.input, row.with_trailer, cuts).ok) << "cut " << cut;
    }
  }
}

TEST(HttpChunker, FailuresAreLogged) {
  // The line shows the offending byte in hex: 0x78 is the 'x' after the digit 0, and 0x58 the 'X'
  // where the CR after the one data byte belongs.
  struct Row {
    const char* input;
    const char* line;
  };
  const Row rows[] = {
      {"00000000000000005\r\n", "Chunker HexDigit > MAXNUM_SIZE[16]"},
      {";\r\n", "Chunker HexDigitLen = 0 [0]"},
      {"0x5\r\n", "Chunker bad byte [0x78] after size [0]"},
      {"8000000000000000\r\n", "Chunker size [0x8000000000000000] too large"},
      {"1\r\naXY", "Chunker bad byte [0x58] after chunk data"},
  };
  for (const Row& r : rows) {
    // Cleared for each row, so that a line from an earlier row cannot satisfy the check.
    qdtest::ResetLog();
    EXPECT_FALSE(DecodeInPieces(r.input, false, {}).ok) << r.input;
    EXPECT_TRUE(qdtest::LogContains(r.line, "Http")) << r.input;
  }
}

TEST(HttpChunker, RefusesBadArgumentsAndStaysEndedAfterTheBody) {
  HttpResponseDataWriter writer(1);
  Chunker chunker(7);
  bool complete = true;
  // The refused calls must leave the decoder as it was. Had the "5\r\n" been taken in, the body
  // below would be read as chunk data and not as a new size line.
  EXPECT_FALSE(chunker.Decode(false, nullptr, 3, &writer, complete));
  EXPECT_FALSE(chunker.Decode(false, "5\r\n", 0, &writer, complete));
  EXPECT_FALSE(chunker.Decode(false, "5\r\n", 3, nullptr, complete));

  const std::string body = "1\r\na\r\n0\r\n\r\n";
  ASSERT_TRUE(
      chunker.Decode(false, body.data(), static_cast<unsigned>(body.size()), &writer, complete));
  EXPECT_TRUE(complete);
  // Once the body has ended nothing more is written.
  complete = false;
  // The same decoder gets a well-formed chunk after the end. It reports success and completion
  // again, and the writer still holds only "a".
  EXPECT_TRUE(chunker.Decode(false, "1\r\nb\r\n", 6, &writer, complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(std::string("a"), std::string(writer.GetMemBuffer(), writer.GetMemLength()));
}

TEST(HttpChunker, WriterAtItsCapFailsTheDecode) {
  // A memory writer that already holds the most it may: every write fails,
  // so the same writer serves every split.
  HttpResponseDataWriter writer(1);
  std::string fill(HttpResponseDataWriter::MAX_MEMORY_LEN, 'f');
  // Filling up to exactly the cap must succeed; otherwise the failures below would not come from
  // the decoder's own writes.
  ASSERT_TRUE(writer.Write(fill.data(), static_cast<unsigned>(fill.size())));
  fill.clear();
  qdtest::ResetLog();
  // The outcome is checked by hand, since the body read back is the filling of the writer and not
  // the empty text given here.
  ChunkCase c{"writer at its cap", "5\r\nhello\r\n0\r\n\r\n", false, false, false, "", ""};
  ChunkedOutcome whole = DecodeInPieces(c.input, c.trailer, {}, &writer);
  EXPECT_FALSE(whole.ok);
  EXPECT_EQ(HttpResponseDataWriter::MAX_MEMORY_LEN, whole.body.size());
  for (size_t cut = 1; cut < c.input.size(); ++cut)
    EXPECT_FALSE(DecodeInPieces(c.input, c.trailer, {cut}, &writer).ok) << "split at " << cut;
  // The length is still the cap after all the feeds, so no failed write left a part of its bytes
  // behind.
  EXPECT_EQ(HttpResponseDataWriter::MAX_MEMORY_LEN, writer.GetMemLength());
  // 5 is the length of "hello", which the whole feed passes on in one write.
  EXPECT_TRUE(qdtest::LogContains("Error Chunker Write Fail,dwLen=[5]", "Http"));
}
