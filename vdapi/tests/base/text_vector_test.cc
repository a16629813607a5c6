/*
 * Checks how a list of strings becomes one allocated C string that the caller frees: separators go
 * between items, the text is cut at a character limit, and an empty or null list gives an empty
 * string.
 */
#include "vdapi/base/text_vector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/vector.h"

namespace {

char* join(Vector<string>* list, const char* sep, int limit) { return VectorStringToChar4(list, sep, limit); }

TEST(TextVector, JoinAndBound) {
  Vector<string> names;
  names.insert(string("cluster1"));
  names.insert(string("cluster2"));
  names.insert(string("c3"));
  struct Case {
    const char* sep;
    int limit;
    const char* text;
  };
  // A limit of -1 cuts nothing. With a blank between the names the text has 8+1+8+1+2 = 20
  // characters, so 20 keeps it whole and 12 ends inside "cluster2".
  const Case kCases[] = {
      {" ", 2048, "cluster1 cluster2 c3"},
      {", ", -1, "cluster1, cluster2, c3"},
      {" ", 20, "cluster1 cluster2 c3"},  // exactly the limit
      {" ", 12, "cluster1 clu"},
      {" ", 0, ""},
      {nullptr, 100, "cluster1cluster2c3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    char* text = join(&names, c.sep, c.limit);
    EXPECT_STREQ(text, c.text);
    free(text);
  }
}

TEST(TextVector, EmptyAndNullLists) {
  Vector<string> empty;
  char* text = VectorStringToChar4(&empty, " ", 2048);
  EXPECT_STREQ(text, "");
  free(text);
  text = VectorStringToChar4(nullptr, " ", 2048);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(TextVector, LongListStaysWithinBound) {
  Vector<string> many;
  // 5000 names of 18 characters come to far more than 2048.
  for (int i = 0; i < 5000; ++i) many.insert(string("schedd.example.com"));
  char* text = VectorStringToChar4(&many, " ", 2048);
  EXPECT_EQ(std::string(text).size(), 2048u);
  free(text);
}

}  // namespace
