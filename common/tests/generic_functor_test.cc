/*
 * Checks that a functor made from a const method calls it on each object given, passing the
 * arguments that were added beforehand as pointers.
 */
#include "common/generic_functor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vdapi/base/vd_string.h"

namespace {

struct Part {
  const char* name;
  void to_string(string& out) const { out += name; }
  int pair(string& out, int& n) const {
    out.appendf("%s=%d ", name, n);
    return n;
  }
};

TEST(GenericFunctor, AppliesToEveryObject) {
  string text;
  GenericFunctor<Part, void, string> f(&Part::to_string);
  f.add(&text);
  Part parts[] = {{"a"}, {"bc"}, {"d"}};
  for (const Part& p : parts) f(p);
  EXPECT_EQ(text, "abcd");

  int n = 4;
  GenericFunctor<Part, int, string, int> g(&Part::pair);
  // add returns the functor, so calls chain, in the order of the method's parameters.
  g.add(&text).add(&n);
  EXPECT_EQ(g(parts[1]), 4);
  // Both functors append to the same text, hence "abcd" in front.
  EXPECT_EQ(text, "abcdbc=4 ");
}

TEST(GenericFunctor, ArgumentRange) {
  string text;
  int n = 0;
  GenericFunctor<Part, int, string, int> two(&Part::pair);
  two.add(&text).add(&n);
  try {
    // The method's signature sets the limit: pair takes two arguments, so the third add itself
    // must throw, before any call.
    two.add(&n);  // a third
    FAIL() << "no exception";
  } catch (const GFException& e) {
    EXPECT_STREQ(e.message(), "Exceeded argument range");
  }

  GenericFunctor<Part, void, string> one(&Part::to_string);
  one.add(&text);
  EXPECT_THROW(one.add(&text), GFException);

  GenericFunctor<Part, void, string> unbound(&Part::to_string);
  Part p = {"x"};
  try {
    // With nothing added, the call must throw instead of running the method.
    unbound(p);
    FAIL() << "no exception";
  } catch (const GFException& e) {
    EXPECT_STREQ(e.message(), "Missing argument");
  }
}

}  // namespace
