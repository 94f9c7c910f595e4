/*
 * Runs the text-to-number parsers, the number-to-text functions and a few string helpers over
 * tables of input and expected result. A parser returns a success flag and stores a value even
 * when it fails, so CheckParser compares both for every row. The number-to-text functions hand out
 * a buffer that the caller has to free.
 */
#include "quendal/numbers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

template <typename T>
struct ParseRow {
  const char* text;
  unsigned char ok;
  // Expected in failing rows too: the part read before the error, or the wrapped number.
  T value;
};

template <typename T>
void CheckParser(unsigned char (*parse)(const char*, T*),
                 const std::initializer_list<ParseRow<T>>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("text '") + (row.text ? row.text : "(null)") + "'");
    // No table expects 12345, so a parser that leaves the output untouched is caught, even when it
    // fails.
    T out = static_cast<T>(12345);
    EXPECT_EQ(row.ok, parse(row.text, &out));
    EXPECT_EQ(row.value, out);
  }
  EXPECT_EQ(0, parse("1", nullptr));
}

TEST(QdNumbersTest, StrictIntParser) {
  // Spaces around the number are allowed, a tab is not. Blank text or a bare sign counts as 0, but
  // the empty string fails. On a bad character the digits so far are kept (12a gives 12). The
  // limit is 2147483647 for either sign, so even -2147483648 is refused. Overflow wraps at 32
  // bits: 4294967297 is 2^32 + 1 and leaves 1.
  CheckParser<int>(qd_str2int, {
                                   {"  -0x1F  ", 1, -31},
                                   {"2147483647", 1, 2147483647},
                                   {"0x7fffffff", 1, 2147483647},
                                   {"+42", 1, 42},
                                   {"010", 1, 10},  // no octal form
                                   {"0XaB", 1, 171},
                                   {"   ", 1, 0},
                                   {"+", 1, 0},
                                   {"-", 1, 0},
                                   {"0x", 1, 0},
                                   {"12a", 0, 12},
                                   {"1 2", 0, 1},
                                   {"\t1", 0, 0},
                                   {"--1", 0, 0},
                                   {"1-", 0, 1},
                                   {"2147483648", 0, static_cast<int>(0x80000000u)},
                                   {"-2147483648", 0, static_cast<int>(0x80000000u)},
                                   {"0x80000000", 0, static_cast<int>(0x80000000u)},
                                   {"4294967297", 0, 1},  // wrapped
                                   {"", 0, 0},
                                   {nullptr, 0, 0},
                               });
}

TEST(QdNumbersTest, StrictUnsignedAndWideParsers) {
  // A plus sign is accepted, a minus is not and leaves 0. 4294967296 is 2^32, which also wraps to
  // 0.
  CheckParser<unsigned int>(qd_str2uint32, {
                                               {"4294967295", 1, 4294967295u},
                                               {"0xFFFFFFFF", 1, 4294967295u},
                                               {" +7 ", 1, 7u},
                                               {"4294967296", 0, 0u},
                                               {"-1", 0, 0u},
                                           });
  // As with int, the magnitude may not exceed the positive maximum, so the smallest long long is
  // refused although the stored value is equal to it.
  CheckParser<long long>(
      qd_str2int64, {
                        {"9223372036854775807", 1, 9223372036854775807LL},
                        {"-9223372036854775807", 1, -9223372036854775807LL},
                        {"-0x10", 1, -16},
                        {"9223372036854775808", 0, static_cast<long long>(0x8000000000000000ULL)},
                        {"-9223372036854775808", 0, static_cast<long long>(0x8000000000000000ULL)},
                    });
  // A hex 1 with sixteen zeros is 2^64, one more than fits, so it fails and leaves 0.
  CheckParser<unsigned long long>(qd_str2uint64,
                                  {
                                      {"18446744073709551615", 1, 18446744073709551615ULL},
                                      {"0xffffffffffffffff", 1, 18446744073709551615ULL},
                                      {"18446744073709551616", 0, 0ULL},
                                      {"0x10000000000000000", 0, 0ULL},
                                      {"-5", 0, 0ULL},
                                  });
}

TEST(QdNumbersTest, NumberToText) {
  struct Row {
    const char* name;
    // Each row's lambda fixes the number, so signed and unsigned functions fit one pointer type.
    // The signed one prints the bits as unsigned: -1 becomes 2^64 - 1.
    unsigned char (*fn)(char**, int*);
    const char* text;
  } rows[] = {
      {"uint64 max", [](char** t, int* n) { return qd_uint642str(18446744073709551615ULL, t, n); },
       "18446744073709551615"},
      {"uint64 zero", [](char** t, int* n) { return qd_uint642str(0, t, n); }, "0"},
      {"int64 -1 as unsigned", [](char** t, int* n) { return qd_int642str(-1, t, n); },
       "18446744073709551615"},
      {"int64 positive", [](char** t, int* n) { return qd_int642str(1234567890123LL, t, n); },
       "1234567890123"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char* text = nullptr;
    int len = -1;
    // Stops the test on failure, since text would still be null for the comparisons below.
    ASSERT_EQ(1, row.fn(&text, &len));
    EXPECT_STREQ(row.text, text);
    EXPECT_EQ(static_cast<int>(strlen(row.text)), len);
    // The buffer belongs to the caller and goes back through free, not delete.
    free(text);
  }
  int len = 0;
  char* text = nullptr;
  EXPECT_EQ(0, qd_uint642str(1, nullptr, &len));
  EXPECT_EQ(0, qd_int642str(1, &text, nullptr));
  // A refused call must not leave a buffer behind that nobody would free.
  EXPECT_EQ(nullptr, text);
}

TEST(QdNumbersTest, DigitsStrtoAndUtf16Length) {
  EXPECT_EQ(1, qd_isalldigit("0123456789"));
  // The empty string has no character that isn't a digit, so it passes; null does not.
  EXPECT_EQ(1, qd_isalldigit(""));
  EXPECT_EQ(0, qd_isalldigit("12 "));
  EXPECT_EQ(0, qd_isalldigit("-1"));
  EXPECT_EQ(0, qd_isalldigit(nullptr));

  char* end = nullptr;
  // Unlike the strict parsers, this one stops at the first character it can't use and reports the
  // place through end.
  EXPECT_EQ(-0x7f, qd_strtoll("  -0x7fz", &end, 16));
  EXPECT_STREQ("z", end);
  EXPECT_EQ(18446744073709551615ULL, qd_strtoull("18446744073709551615", nullptr, 10));
  EXPECT_EQ(8, qd_strtoll("010", nullptr, 0));  // the C library's own rules

  EXPECT_EQ(0, qd_strlen(nullptr));
  EXPECT_EQ(0, qd_strlen(u""));
  // The length counts 16-bit units, not characters: one for U+4E2D and two for the pair make 3.
  EXPECT_EQ(3, qd_strlen(u"\u4e2d\U0001F600"));  // U+4E2D and a surrogate pair
  const char16_t embedded[] = {u'x', u'y', 0, u'z', 0};
  // Counting ends at the first zero unit, so the z behind it is not seen.
  EXPECT_EQ(2, qd_strlen(embedded));
}

}  // namespace
