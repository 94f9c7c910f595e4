// Conversion without a code page 936 converter, in a process whose
// conversion tables were never filled: the tables are filled at first use,
// and a fill that cannot open the converter leaves them empty.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "quendal/encoding.h"
#include "quendal/qdstring.h"

namespace {
// While set, iconv_open fails, as on a C library without code page 936.
std::atomic<bool> g_refuseConverters{false};
}  // namespace

// Stands in front of the C library's iconv_open for the whole test binary
// (the executable's definition is found first), so that a test can take the
// converter away.
extern "C" iconv_t iconv_open(const char* tocode, const char* fromcode) {
  using OpenFn = iconv_t (*)(const char*, const char*);
  static const OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "iconv_open"));
  if (g_refuseConverters.load() || real == nullptr) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  return real(tocode, fromcode);
}

namespace {

using halvik::av::qdgbk2utf16;
using halvik::av::qdutf162gbk;
using halvik::av::qd::strutf16;
using halvik::av::qd::strutf8;

TEST(GbkFallbackTest, MissingConverterGivesQuestionMarksUntilItComesBack) {
  // ASCII stays; a byte from 0x80 gives '?' and takes the next byte along.
  const char gbk[] =
      "ab\xD6\xD0"
      "c\x80";
  // One '?' per unit from 0x80, so a surrogate pair gives two.
  const char16_t utf16[] =
      u"ab\u4E2D"
      u"c\xD83D\xDE00";

  g_refuseConverters = true;
  strutf16 w;
  ASSERT_EQ(1, qdgbk2utf16(gbk, 6, w));
  EXPECT_EQ(u"ab?c?", std::u16string(w.c_str(), w.length()));
  char16_t* wb = nullptr;
  ASSERT_EQ(5u, qdgbk2utf16(gbk, 6, &wb));
  EXPECT_EQ(u"ab?c?", std::u16string(wb, 5));
  free(wb);
  strutf8 g;
  ASSERT_EQ(1, qdutf162gbk(utf16, 6, g));
  EXPECT_EQ("ab?c??", std::string(g.c_str(), g.length()));
  char* nb = nullptr;
  ASSERT_EQ(6u, qdutf162gbk(utf16, 6, &nb));
  EXPECT_EQ("ab?c??", std::string(nb, 6));
  free(nb);

  // Once the converter can be opened, the next conversion fills the tables.
  g_refuseConverters = false;
  ASSERT_EQ(1, qdgbk2utf16(gbk, 6, w));
  EXPECT_EQ(u"ab\u4E2Dc\u20AC", std::u16string(w.c_str(), w.length()));
  ASSERT_EQ(1, qdutf162gbk(utf16, 6, g));
  EXPECT_EQ(
      "ab\xD6\xD0"
      "c??",
      std::string(g.c_str(), g.length()));
}

}  // namespace
