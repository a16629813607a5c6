/*
 * Checks how a scanned expression is turned back into text for display. FormatExpression2 rebuilds
 * infix text from the postfix list, and parse_display_elem writes a single element. The golden
 * lines are also scanned and formatted a second time, so the display has to be valid input that
 * formats to itself.
 */
#include <gtest/gtest.h>

#include <memory>

#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_format.h"

namespace {

// An empty shown text means that the scanner must refuse the input.
struct FormatCase {
  const char* text;
  const char* shown;
};

// Golden lines: what a listing prints for each expression.
const FormatCase kCases[] = {
    {"START = T", "T"},
    {"START: (LoadAvg < 1.50) && (KeyboardIdle > 900)", ""},  // not an expression
    {"START = (LoadAvg < 1.50) && (KeyboardIdle > 900)", "(LoadAvg < 1.50) && (KeyboardIdle > 900)"},
    {"(Arch == \"x86_64\") && (OpSys == \"Linux\")", "(Arch == \"x86_64\") && (OpSys == \"Linux\")"},
    {"  Arch==\"x86_64\"&&OpSys==\"Linux\"  ", "(Arch == \"x86_64\") && (OpSys == \"Linux\")"},
    {" (Disk >= 1024)", "Disk >= 1024"},
    {"(Machine == {\"a\" \"b\"} )", "Machine == {\"a\" \"b\"}"},
    {"a || b && c", "a || (b && c)"},
    {"(a || b) && c", "(a || b) && c"},
    {"!a == b", "!a == b"},
    {"!(a == b)", "!(a == b)"},
    {"! ! T", "!!T"},
    {"!(a < b == c >= d)", "!((a < b) == (c >= d))"},
    {"STEP_REQUIREMENTS = ( 1 == 1 )", "1 == 1"},
    {"STEP_REQUIREMENTS = (T)     && Opsys == Linux", "T && (Opsys == Linux)"},
    {"Pool == 1 && Pool != 3 || Memory <= 4 && Disk > 5",
     "((Pool == 1) && (Pool != 3)) || ((Memory <= 4) && (Disk > 5))"},
    {"Name == \"\"", "Name == \"\""},
    {"x == {}", "x == {}"},
    {"F", "F"},
    {"0-QDate", "0 - QDate"},
    {"a + b * c < d", "(a + (b * c)) < d"},
    {"(a + b) * -c", "(a + b) * -c"},
    {"a - (b - c)", "a - (b - c)"},
    {"-(a / 2)", "-(a / 2)"},
    {"- -1", "--1"},
};

// An operation with two operands gets parentheses when it is itself an operand, but not when it is
// the whole expression: "a || b && c" becomes "a || (b && c)". Plain values and negated names stay
// bare, as in "!a == b". The name and "=" of an assignment are dropped.
TEST(FormatExpression2, GoldenLines) {
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<EXPR> e(scan(c.text));
    if (c.shown[0] == '\0') {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    string shown = FormatExpression2(e.get());
    EXPECT_STREQ(shown.c_str(), c.shown);
    // The display scans back to the same value elements.
    std::unique_ptr<EXPR> again(scan(shown.c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(FormatExpression2(again.get()).c_str(), c.shown);
  }
}

TEST(FormatExpression2, NullAndMalformed) {
  EXPECT_STREQ(FormatExpression2(nullptr).c_str(), "");
  EXPR hand;
  ELEM op;
  op.type = vd::kElemOp;
  op.op = OP_OR;
  // An operator with no operands gives an empty text, not a partial one.
  hand.elems = {op};
  EXPECT_STREQ(FormatExpression2(&hand).c_str(), "");
}

TEST(ParseDisplayElem, EachKind) {
  std::unique_ptr<EXPR> e(scan("a.b == 12 && c != 2.50 || d == \"x y\" || !T || e == {\"p\" 3}"));
  ASSERT_NE(e, nullptr);
  string all;
  for (const ELEM& el : e->elems) {
    all += '[';
    all += parse_display_elem(&el);
    all += ']';
  }
  // The elements come in postfix order, and the empty brackets at the end are the end marker. 2.50
  // keeps its trailing zero, as it was written.
  EXPECT_STREQ(all.c_str(),
               "[a.b][12][==][c][2.50][!=][&&][d][\"x y\"][==][||][T][!][||][e][{\"p\" 3}][==][||][]");
  EXPECT_STREQ(parse_display_elem(nullptr).c_str(), "");
  ELEM f;
  f.type = vd::kElemFloat;
  // Only the number is set here, so the display has to be made from the value.
  f.f_val = 0.25;
  EXPECT_STREQ(parse_display_elem(&f).c_str(), "0.25");
}

TEST(FormatExpression2, DeepNestingIsLinear) {
  const int depth = 100000;
  string text;
  for (int i = 0; i < depth; i++) {
    text += "(";
  }
  text += "a";
  for (int i = 0; i < depth; i++) {
    text += " && b)";
  }
  std::unique_ptr<EXPR> e(scan(text.c_str()));
  ASSERT_NE(e, nullptr);
  string shown = FormatExpression2(e.get());
  // depth - 1 wrapped operations of "(... && b)" around "a".
  EXPECT_EQ(shown.length(), (depth - 1) * 2 + 1 + depth * 5);
  std::unique_ptr<EXPR> again(scan(shown.c_str()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->len(), e->len());
}

}  // namespace
