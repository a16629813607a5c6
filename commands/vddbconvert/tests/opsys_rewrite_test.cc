// The OpSys rewrite as a table: the text before, the -o value, the text
// after and the number of operands replaced.
#include <gtest/gtest.h>

#include <string>

#include "commands/vddbconvert/opsys_rewrite.h"

namespace {

struct Case {
  const char* before;
  const char* value;  // without its quotes
  const char* after;
  int replaced;
};

TEST(ConvertOpSys, RewritesEachStringComparisonAndNothingElse) {
  const Case cases[] = {
      // Every comparison operator, with and without blanks.
      {"(OpSys == \"Halvix\")", "Linux", "(OpSys == \"Linux\")", 1},
      {"(OpSys==\"Halvix\")", "Linux", "(OpSys==\"Linux\")", 1},
      {"(OpSys != \"Halvix\")", "Linux", "(OpSys != \"Linux\")", 1},
      {"(OpSys!=\"Halvix\")", "Linux", "(OpSys!=\"Linux\")", 1},
      {"(OpSys < \"Halvix\")", "Linux", "(OpSys < \"Linux\")", 1},
      {"(OpSys<=\"Halvix\")", "Linux", "(OpSys<=\"Linux\")", 1},
      {"(OpSys > \"Halvix\")", "Linux", "(OpSys > \"Linux\")", 1},
      {"(OpSys\t>=\t\"Halvix\")", "Linux", "(OpSys\t>=\t\"Linux\")", 1},
      // "=<" and "=>" are comparisons to the rewrite, but no operator of
      // the expressions: such a text never scanned, and it is kept.
      {"(OpSys =< \"Halvix\")", "Linux", "(OpSys =< \"Halvix\")", -1},
      {"(OpSys => \"Halvix\")", "Linux", "(OpSys => \"Halvix\")", -1},
      // Names match without regard to case.
      {"(opsys == \"Halvix\")", "Linux", "(opsys == \"Linux\")", 1},
      {"(OPSYS == \"Halvix\")", "Linux", "(OPSYS == \"Linux\")", 1},
      // Other names that end in OpSys.
      {"(xOpSys == \"Halvix\")", "Linux", "(xOpSys == \"Halvix\")", 0},
      {"(_OpSys == \"Halvix\")", "Linux", "(_OpSys == \"Halvix\")", 0},
      {"(machine.OpSys == \"Halvix\")", "Linux", "(machine.OpSys == \"Halvix\")", 0},
      {"(OpSys2 == \"Halvix\")", "Linux", "(OpSys2 == \"Halvix\")", 0},
      // No comparison with a string.
      {"(OpSys = \"Halvix\")", "Linux", "(OpSys = \"Halvix\")", 0},
      {"(OpSys == Arch)", "Linux", "(OpSys == Arch)", 0},
      {"(Arch == \"x86_64\") && OpSys", "Linux", "(Arch == \"x86_64\") && OpSys", 0},
      {"(Memory > 64) && (Arch == \"x86_64\")", "Linux", "(Memory > 64) && (Arch == \"x86_64\")", 0},
      {"", "Linux", "", 0},
      // An operand without its closing quote is replaced to the end.
      {"(Arch == \"x\") && OpSys == \"Halvix", "Linux", "(Arch == \"x\") && OpSys == \"Linux\"", 1},
      // An empty value.
      {"(OpSys == \"Halvix\")", "", "(OpSys == \"\")", 1},
      // Two tests in one expression; the rest is copied as it stands.
      {"(OpSys == \"Halvix\" || OpSys != \"Halvix2\") && (Arch == \"x86_64\")", "Linux",
       "(OpSys == \"Linux\" || OpSys != \"Linux\") && (Arch == \"x86_64\")", 2},
      // An "OpSys ==" inside a string would make text that does not scan:
      // the expression is kept.
      {"(Feature == \"OpSys == \") && (Arch == \"x\")", "Linux", "(Feature == \"OpSys == \") && (Arch == \"x\")", -1},
  };
  for (const Case& c : cases) {
    std::string expr = c.before;
    int n = vd::convertOpSys(expr, std::string("\"") + c.value + "\"");
    EXPECT_EQ(n, c.replaced) << c.before;
    EXPECT_EQ(expr, c.after) << c.before;
  }
}

TEST(ConvertOpSys, RefusesValuesNoStringCanHold) {
  EXPECT_TRUE(vd::usableOpSysValue("Linux"));
  EXPECT_TRUE(vd::usableOpSysValue(""));
  EXPECT_TRUE(vd::usableOpSysValue("Linux 6.1"));
  EXPECT_FALSE(vd::usableOpSysValue("Li\"nux"));
  EXPECT_FALSE(vd::usableOpSysValue("Linux\n"));
  EXPECT_FALSE(vd::usableOpSysValue("Li\tnux"));
}

}  // namespace
