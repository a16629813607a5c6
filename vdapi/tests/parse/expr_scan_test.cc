/*
 * Checks the scanner that turns expression text into a postfix element list, along with two small
 * helpers: the operand stack and the check of consumable resource names. The table test flattens
 * each list to one line through postfix, so operator order and grouping can be compared as text,
 * while refused input is matched against part of its error message. Other tests look directly at
 * element types and values, at the assignment form and at input that is very long or deeply
 * nested.
 */
#include <gtest/gtest.h>

#include <memory>

#include "vdapi/parse/expr.h"
#include "vdapi/parse/parse_stack.h"
#include "vdapi/parse/resource_name.h"

namespace {

// The elements of `e` in postfix order, as parse_display_elem writes them,
// joined by blanks; the end marker shows as "$".
string postfix(const EXPR& e) {
  string out;
  for (const ELEM& el : e.elems) {
    if (!out.empty()) {
      out += ' ';
    }
    // parse_display_elem gives an empty text for the end marker, so it is shown as "$" to make a
    // missing or misplaced marker visible.
    out += el.type == vd::kElemEnd ? string("$") : parse_display_elem(&el);
  }
  return out;
}

// Exactly one of postfix and error is set in a row, and a null postfix selects the refusal checks.
struct ScanCase {
  const char* text;
  const char* postfix;  // null: refused, and the error mentions `error`
  const char* error;
};

// Positions in the messages count from 1: in "a == b)" the stray parenthesis is character 7. Equal
// precedence groups from the left, so "a - b - c" gives a b - c -, which is (a - b) - c. The
// ordering comparisons bind tighter than == and !=, as "a < b != c <= d" shows. An assignment
// keeps its name first and its "=" last, just before the end marker. An integer too large for 64
// bits is refused, not turned into a decimal, and a decimal beyond the range of a double is
// refused too.
const ScanCase kCases[] = {
    // The forms the Job Builder composes.
    {"(Arch == \"x86_64\") && (OpSys == \"Linux\")", "Arch \"x86_64\" == OpSys \"Linux\" == && $", nullptr},
    {" (Disk >= 1024)", "Disk 1024 >= $", nullptr},
    {"(Machine == {\"a\" \"b\"} )", "Machine {\"a\" \"b\"} == $", nullptr},
    {"(Pool == 1) && (Pool == 3)", "Pool 1 == Pool 3 == && $", nullptr},
    {" (VD_Version >= \"3.2\")", "VD_Version \"3.2\" >= $", nullptr},
    {"(Connectivity >= 0.5)", "Connectivity 0.5 >= $", nullptr},
    // What vdq -s hands over.
    {"STEP_REQUIREMENTS = ( 1 == 1 )", "STEP_REQUIREMENTS 1 1 == = $", nullptr},
    {"STEP_REQUIREMENTS = (T)                      && Opsys == Linux",
     "STEP_REQUIREMENTS T Opsys Linux == && = $", nullptr},
    {"Machine == machine.node7", "Machine machine.node7 == $", nullptr},
    // Precedence: comparisons over && over ||; ! binds tightest.
    {"a || b && c", "a b c && || $", nullptr},
    {"a && b || c", "a b && c || $", nullptr},
    {"!a == b", "a ! b == $", nullptr},
    {"!(a == b)", "a b == ! $", nullptr},
    {"a < b != c <= d", "a b < c d <= != $", nullptr},
    {"a == b != c", "a b == c != $", nullptr},
    {"a > b >= c", "a b > c >= $", nullptr},
    {"x > 1 && y != \"\" && z", "x 1 > y \"\" != && z && $", nullptr},
    {"{}", "{} $", nullptr},
    {"{ 1 2\t\"three\" }", "{1 2 \"three\"} $", nullptr},
    {"F", "F $", nullptr},
    {"TT", "TT $", nullptr},
    {"_a.b_1", "_a.b_1 $", nullptr},
    // Arithmetic binds tighter than the comparisons; * and / tighter than
    // + and -; each groups from the left; a "-" where a value belongs
    // negates it.
    {"0 - QDate", "0 QDate - $", nullptr},
    {"-QDate", "QDate - $", nullptr},
    {"a + b * c < d", "a b c * + d < $", nullptr},
    {"a - b - c", "a b - c - $", nullptr},
    {"a / b * c", "a b / c * $", nullptr},
    {"(a + b) * -c", "a b + c - * $", nullptr},
    {"- -1", "1 - - $", nullptr},
    {"a*-1>=2", "a 1 - * 2 >= $", nullptr},
    {"!a == -b", "a ! b - == $", nullptr},
    {"UserPrio*100-QDate/60", "UserPrio 100 * QDate 60 / - $", nullptr},
    // Refusals.
    {"", nullptr, "incomplete"},
    {"   ", nullptr, "incomplete"},
    {"Arch ==", nullptr, "incomplete"},
    {"== 1", nullptr, "value is missing at character 1"},
    {"Arch \"x\"", nullptr, "operator is missing at character 6"},
    {"(a == b", nullptr, "\"(\" at character 1 is not closed"},
    {"a == b)", nullptr, "\")\" without \"(\" at character 7"},
    {"()", nullptr, "value is missing at character 2"},
    {"Arch == \"x86", nullptr, "unterminated string at character 9"},
    {"Machine == {\"a\" \"b\"", nullptr, "unterminated set"},
    {"Machine == {a}", nullptr, "only strings and integers"},
    {"Machine == {1.5}", nullptr, "only strings and integers"},
    {"a = b = c", nullptr, "\"=\" may only follow the name"},
    {"1 = 2", nullptr, "\"=\" may only follow the name"},
    {"A =", nullptr, "incomplete"},
    {"a & b", nullptr, "unexpected character at character 3"},
    {"a | b", nullptr, "unexpected character"},
    {"Disk >= 1024kb", nullptr, "after a number"},
    {"Disk >= 1.2.3", nullptr, "after a number"},
    {"Disk >= 99999999999999999999", nullptr, "out of range"},
    {"a == 'x'", nullptr, "unexpected character"},
    {"Disk >= 1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000.5",
     nullptr, "out of range"},
    {"a ! b", nullptr, "operator is missing"},
    {"+a", nullptr, "value is missing at character 1"},
    {"a * / b", nullptr, "value is missing at character 5"},
    {"a -", nullptr, "incomplete"},
    {"a % b", nullptr, "unexpected character at character 3"},
};

TEST(ExprScan, Table) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.text);
    string error;
    std::unique_ptr<EXPR> e(vd::scanExpr(c.text, error));
    if (c.postfix) {
      ASSERT_NE(e, nullptr) << error.c_str();
      EXPECT_STREQ(postfix(*e).c_str(), c.postfix);
      // Success must leave no message behind, so a caller may not find an error text beside a
      // usable expression.
      EXPECT_STREQ(error.c_str(), "");
    } else {
      EXPECT_EQ(e, nullptr);
      // Only a fragment is looked for, so the rest of the wording may change; find returns -1 when
      // it is absent.
      EXPECT_NE(error.find(c.error), -1) << error.c_str();
    }
  }
}

TEST(ExprScan, AssignmentShape) {
  std::unique_ptr<EXPR> e(scan("START = T"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->isAssignment());
  EXPECT_STREQ(e->assignedName().c_str(), "START");
  // "==" compares, so this list starts with the same name but is no assignment, and the assigned
  // name is empty.
  std::unique_ptr<EXPR> plain(scan("START == T"));
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->isAssignment());
  EXPECT_STREQ(plain->assignedName().c_str(), "");
}

TEST(ExprScan, ConstantValues) {
  std::unique_ptr<EXPR> e(scan("x == 9223372036854775807 && y == 2.5 && z == \"A b\""));
  ASSERT_NE(e, nullptr);
  // The indexes follow postfix order: x, the integer, ==, y, 2.5, ==, &&, z, the string. The
  // integer is the largest that fits in signed 64 bits and must not become a decimal.
  EXPECT_EQ(e->elems[1].type, vd::kElemInt);
  EXPECT_EQ(e->elems[1].i_val, 9223372036854775807LL);
  EXPECT_EQ(e->elems[4].type, vd::kElemFloat);
  EXPECT_DOUBLE_EQ(e->elems[4].f_val, 2.5);
  EXPECT_EQ(e->elems[8].type, vd::kElemString);
  EXPECT_STREQ(e->elems[8].s_val.c_str(), "A b");
}

TEST(ExprScan, NullAndOverlongText) {
  EXPECT_EQ(scan(nullptr), nullptr);
  string big;
  // The loop stops at the first length above the limit, and the final "a" completes the last "&&".
  // The text is therefore well formed, and its length is the only ground for refusing it.
  while (big.length() <= vd::kMaxExprText) {
    big += "a && ";
  }
  big += "a";
  string error;
  EXPECT_EQ(vd::scanExpr(big.c_str(), error), nullptr);
  EXPECT_NE(error.find("longer than"), -1);
}

// Nesting costs heap, not stack: this depth would overflow a recursive
// parser many times over.
TEST(ExprScan, DeepNesting) {
  const int depth = 100000;
  string text;
  for (int i = 0; i < depth; i++) {
    text += "!(";
  }
  text += "T";
  for (int i = 0; i < depth; i++) {
    text += ')';
  }
  std::unique_ptr<EXPR> e(scan(text.c_str()));
  ASSERT_NE(e, nullptr);
  // Parentheses leave no elements. What remains is T, one "!" per level and the end marker: 100000
  // + 2.
  EXPECT_EQ(e->len(), depth + 2);
  // One extra ")" must still be noticed after all the levels have closed.
  text += ')';
  EXPECT_EQ(scan(text.c_str()), nullptr);
}

TEST(ParseStack, PushPopFree) {
  ParseStack s;
  parse_Push(&s, "Arch", 91);
  // A null text is stored as an empty one, and the code may be negative. It was pushed last, so it
  // is popped first.
  parse_Push(&s, nullptr, -5);
  ParseOperand op;
  ASSERT_EQ(parse_Pop(&s, &op), 1);
  EXPECT_STREQ(op.text.c_str(), "");
  EXPECT_EQ(op.code, -5);
  parse_Push(&s, "x", 1);
  // The stack holds "Arch" and "x" at this point; freeing drops both, so the next pop finds
  // nothing and returns 0.
  parse_FreeStack(&s);
  EXPECT_EQ(parse_Pop(&s, &op), 0);
  EXPECT_EQ(op.code, -5);  // unchanged by the refused pop
  EXPECT_EQ(parse_Pop(nullptr, &op), 0);
  EXPECT_EQ(parse_Pop(&s, nullptr), 0);
  // Freeing a null stack is allowed and does nothing.
  parse_FreeStack(nullptr);
}

TEST(ResourceName, Table) {
  struct Case {
    const char* name;
    int valid;
  };
  // A valid name starts with a letter, continues with letters, digits or underscores, and has at
  // most 63 characters. The last two rows sit on either side of that limit: 26 + 26 + 11 is 63,
  // and one more letter makes 64.
  const Case kNames[] = {
      {"ConsumableCpus", 1}, {"ConsumableMemory", 1}, {"licenses_2", 1}, {"a", 1},
      {"", 0}, {"2cpus", 0}, {"_x", 0}, {"Consumable Cpus", 0}, {"mem(2)", 0}, {"a.b", 0}, {"a-b", 0},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk", 1},   // 63
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl", 0},  // 64
  };
  for (const Case& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAValidConsumableResourceName(c.name), c.valid);
  }
  EXPECT_EQ(IsAValidConsumableResourceName(nullptr), 0);
}

}  // namespace
