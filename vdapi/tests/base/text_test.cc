/*
 * Checks the helpers for C strings: comparing and copying that accept null, reading numbers,
 * splitting arguments, and narrowing or bounding results. Most tests walk a table and name the row
 * in a trace, so one run shows which inputs fail. The helpers differ in how they treat bad input,
 * some saturating and others refusing, and the tables pin that choice. They also differ in
 * ownership: copied strings and lists are released with free, but the array from parseDimension
 * with delete[].
 */
#include "vdapi/base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

TEST(Text, NullSafeForms) {
  EXPECT_EQ(strcmpx(nullptr, nullptr), 0);
  // Null compares equal to an empty string and sorts before any other text.
  EXPECT_EQ(strcmpx(nullptr, ""), 0);
  EXPECT_LT(strcmpx(nullptr, "a"), 0);
  EXPECT_GT(strcmpx("b", "a"), 0);
  EXPECT_EQ(strncmpx("abcX", "abcY", 3), 0);
  EXPECT_NE(strncmpx("abcX", "abcY", 4), 0);
  EXPECT_EQ(strncmpx(nullptr, "x", 0), 0);
  EXPECT_EQ(strlenx(nullptr), 0);
  EXPECT_EQ(strlenx("four"), 4);
  EXPECT_EQ(stricmp("ConsumableCpus", "consumablecpus"), 0);
  EXPECT_NE(stricmp("consumable_cpus", "consumablecpus"), 0);
  EXPECT_EQ(stricmp(nullptr, ""), 0);

  char mixed[] = "MiXeD 12";
  EXPECT_STREQ(strlower(mixed), "mixed 12");
  // A null stays null here and in strdupx below; it is not turned into an empty string as in the
  // comparisons.
  EXPECT_EQ(strlower(nullptr), nullptr);

  EXPECT_EQ(strdupx(nullptr), nullptr);
  char* copy = strdupx("text");
  EXPECT_STREQ(copy, "text");
  free(copy);
}

TEST(Text, NumberReaders) {
  // Two fields share their names with the functions under test: in the loop atoix(c.text) is the
  // call and c.atoix the expected value.
  struct Case {
    const char* text;
    int atoix;
    long long atoi64;
  };
  // Both readers take the leading number and ignore what follows, and text without a number gives
  // 0. Out of range they stop at the limit of their type: 5000000000 becomes INT_MAX in one and
  // stays whole in the other.
  const Case kCases[] = {
      {nullptr, 0, 0},
      {"", 0, 0},
      {"abc", 0, 0},
      {"12abc", 12, 12},
      {"  -7", -7, -7},
      {"+5", 5, 5},
      {"2147483647", INT_MAX, 2147483647LL},
      {"5000000000", INT_MAX, 5000000000LL},
      {"-5000000000", INT_MIN, -5000000000LL},
      {"99999999999999999999", INT_MAX, LLONG_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(atoix(c.text), c.atoix);
    EXPECT_EQ(atoi64(c.text), c.atoi64);
  }
}

TEST(Text, Atoi32xStatus) {
  struct Case {
    const char* text;
    int value;
    int status;
  };
  // This reader is strict where atoix is lenient. Blanks may come before the number, but nothing
  // may follow it, and a number too large is refused instead of held at the limit. A refusal gives
  // value 0 with status 1, so only the status tells it from a typed "0".
  const Case kCases[] = {
      {"0", 0, 0},
      {"+5", 5, 0},
      {" -5", -5, 0},
      {"\t42", 42, 0},
      {"2147483647", INT_MAX, 0},
      {"-2147483648", INT_MIN, 0},
      {"2147483648", 0, 1},
      {"-2147483649", 0, 1},
      {"123456789012345678901234567890", 0, 1},
      {"", 0, 1},
      {"-", 0, 1},
      {"+-5", 0, 1},
      {"5x", 0, 1},
      {"5 ", 0, 1},
      {"abc", 0, 1},
      {nullptr, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // -1 is neither of the two results, so a status that was never written shows up.
    int status = -1;
    EXPECT_EQ(atoi32x(c.text, &status), c.value);
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(atoi32x("7", nullptr), 7);
}

TEST(Text, DigitsOnly) {
  EXPECT_TRUE(IsStringOfDigits("0123"));
  EXPECT_FALSE(IsStringOfDigits(""));
  EXPECT_FALSE(IsStringOfDigits(nullptr));
  EXPECT_FALSE(IsStringOfDigits("-1"));
  EXPECT_FALSE(IsStringOfDigits("12 "));
}

TEST(Text, KeywordValuePairs) {
  struct Case {
    const char* argument;
    int result;
    const char* keyword;
    const char* value;
  };
  // The split is at the first "=", so "a=b=c" gives "a" and "b=c". Blanks around the keyword go,
  // but the value is kept exactly, as " -5" shows. An empty value is allowed; an empty or blank
  // keyword is not.
  const Case kCases[] = {
      {"sysprio=+5", 1, "sysprio", "+5"},
      {"sysprio= -5", 1, "sysprio", " -5"},
      {" class =short", 1, "class", "short"},
      {"class=", 1, "class", ""},
      {"a=b=c", 1, "a", "b=c"},
      {"=5", 0, nullptr, nullptr},
      {"  =5", 0, nullptr, nullptr},
      {"noassignment", 0, nullptr, nullptr},
      {"", 0, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.argument);
    // Both pointers start as null in each row, so a refusal can be seen to have set neither. The
    // free calls at the end then do nothing, because free accepts null.
    char* keyword = nullptr;
    char* value = nullptr;
    EXPECT_EQ(get_keyword_value_pair(c.argument, &keyword, &value), c.result);
    if (c.result) {
      EXPECT_STREQ(keyword, c.keyword);
      EXPECT_STREQ(value, c.value);
    } else {
      EXPECT_EQ(keyword, nullptr);
      EXPECT_EQ(value, nullptr);
    }
    free(keyword);
    free(value);
  }
}

TEST(Text, ParseDimension) {
  struct Case {
    const char* text;
    int count;
    int values[3];
  };
  // One bad part refuses the whole text, so "2x4x" gives 0 and not 2. "0x1" is read as the
  // dimensions 0 and 1, not as a hexadecimal number.
  const Case kCases[] = {
      {"2x4x8", 3, {2, 4, 8}}, {"1X2x3", 3, {1, 2, 3}}, {"16", 1, {16}},   {"0x1", 2, {0, 1}},
      {"2x4x", 0, {}},         {"x4x8", 0, {}},         {"2xx8", 0, {}},   {"2x-4x8", 0, {}},
      {"2 x4x8", 0, {}},       {"", 0, {}},             {"9999999999x1x1", 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int sentinel = 0;
    int* dims = &sentinel;  // must be overwritten
    // A wrong count must end the test here, since the lines below would index or delete an array
    // of another size, or the sentinel itself.
    ASSERT_EQ(parseDimension(c.text, &dims), c.count);
    if (c.count == 0) {
      EXPECT_EQ(dims, nullptr);
      continue;
    }
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(dims[i], c.values[i]);
    delete[] dims;
  }
}

TEST(Text, NonAsciiCount) {
  struct Case {
    const char* text;
    int count;
  };
  // Characters are counted, not bytes: the two bytes of \xc3\xa9 count once. Bytes that form no
  // valid character count one each, so \x80\x80 gives 2.
  const Case kCases[] = {
      {"plain ascii ~", 0},
      {"", 0},
      {nullptr, 0},
      {"caf\xc3\xa9", 1},                   // one two-byte character
      {"\xe2\x82\xac and \xf0\x9f\x98\x80", 2},  // three- and four-byte characters
      {"\x80\x80", 2},                      // stray continuation bytes
      {"\xff", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(nls_verify_string("vdtest", c.text), c.count);
  }
}

TEST(Text, GetStringsStopsAtOption) {
  char a[] = "bp1", b[] = "bp2", opt[] = "-l", c[] = "tail";
  char* words[] = {a, b, opt, c, nullptr};
  char** argv = words;
  // The call copies words up to the first one that starts with "-" and moves argv to it, so the
  // caller goes on at "-l". The list ends with a null, which the loop below needs in order to free
  // each word before the list.
  char** list = get_strings(&argv);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0], "bp1");
  EXPECT_STREQ(list[1], "bp2");
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(argv, words + 2);
  for (char** p = list; *p; ++p) free(*p);
  free(list);

  // At an option or the end nothing is read.
  EXPECT_EQ(get_strings(&argv), nullptr);
  EXPECT_EQ(argv, words + 2);
  char* none[] = {nullptr};
  argv = none;
  EXPECT_EQ(get_strings(&argv), nullptr);
}

TEST(Text, I64toI32Saturates) {
  struct Case {
    long long in;
    int out;
  };
  // A plain cast would keep only the low 32 bits: on the usual platforms 2147483648 would turn
  // into INT_MIN, and LLONG_MAX into -1, which has a meaning of its own.
  const Case kCases[] = {
      {0, 0},
      {-1, -1},  // the system's "no limit" stays as it is
      {123456, 123456},
      {2147483647LL, INT_MAX},
      {2147483648LL, INT_MAX},
      {LLONG_MAX, INT_MAX},  // unlimited stays unlimited
      {-2147483648LL, INT_MIN},
      {-2147483649LL, INT_MIN},
      {LLONG_MIN, INT_MIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(i64toi32(c.in), c.out);
  }
}

TEST(Text, StrerrorKeepsItsBound) {
  char buf[128];
  EXPECT_EQ(vd_linux_strerror_r(ENOENT, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, strerror(ENOENT));

  // A text longer than the buffer is cut and terminated, nothing beyond.
  char small[8];
  memset(small, 'Z', sizeof small);
  // With a bound of 5, four characters and the terminator fill small[0] to small[4]. small[5] must
  // therefore still hold its 'Z'.
  vd_linux_strerror_r(ENOENT, small, 5);
  EXPECT_EQ(strlen(small), 4u);
  EXPECT_EQ(strncmp(small, strerror(ENOENT), 4), 0);
  EXPECT_EQ(small[5], 'Z');

  // No system error has this number, so the text must at least carry the number itself.
  vd_linux_strerror_r(123456, buf, sizeof buf);
  EXPECT_NE(strstr(buf, "123456"), nullptr);
  // With no room even for a terminator, or no buffer at all, the result is null, so a caller that
  // passes either can't print it unchecked.
  EXPECT_EQ(vd_linux_strerror_r(ENOENT, buf, 0), nullptr);
  EXPECT_EQ(vd_linux_strerror_r(ENOENT, nullptr, 128), nullptr);
}

}  // namespace
