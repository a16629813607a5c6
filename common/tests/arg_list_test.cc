/*
 * Checks how ArgList builds an argument array from single texts and from a command line. Each test
 * fills a list with add or make, then compares its argv with the expected words through one shared
 * helper.
 */
#include "common/arg_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects texts up to the first null pointer and then checks that this null sits at index
// count(), so the array's end and the count must agree.
std::vector<std::string> args(const ArgList& list) {
  std::vector<std::string> out;
  char* const* v = list.argv();
  for (int i = 0; v[i]; i++) out.push_back(v[i]);
  EXPECT_EQ(static_cast<int>(out.size()), list.count());
  EXPECT_EQ(v[list.count()], nullptr);
  return out;
}

TEST(ArgList, AddCopiesTheText) {
  ArgList list;
  EXPECT_EQ(args(list), (std::vector<std::string>{}));
  char text[] = "program";
  // The length rules, not the end of the text: "cut here" with 3 is stored as "cut".
  int sum = list.add(text, 7) + list.add("-i", 2) + list.add("two words", 9) + list.add("cut here", 3);
  EXPECT_EQ(sum, 0);
  text[0] = 'X';  // the list holds its own copy
  EXPECT_EQ(args(list), (std::vector<std::string>{"program", "-i", "two words", "cut"}));
  EXPECT_LT(list.add(nullptr, 3), 0);
  EXPECT_LT(list.add("x", -1), 0);
  EXPECT_EQ(list.count(), 4);
}

TEST(ArgList, MakeSplitsOnBlanks) {
  struct Row {
    const char* command;
    int result;
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {"/bin/vdq -s  host.1.0\thost.2", 0, {"/bin/vdq", "-s", "host.1.0", "host.2"}},
      {"  lead and trail  ", 0, {"lead", "and", "trail"}},
      {"", -1, {}},
      {" \t ", -1, {}},
      {nullptr, -1, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command ? r.command : "(null)");
    ArgList list;
    EXPECT_EQ(list.make(r.command), r.result);
    EXPECT_EQ(args(list), r.words);
  }
}

}  // namespace
