/*
 * Runs scanned expressions through the evaluator and checks the result, the failure code and the
 * reason given. Text goes through scan into a postfix element list, which evaluate_bool reduces to
 * 1 or 0, looking names up in a first context and then in a second. Since evaluate_bool returns
 * only a code, the table test calls evaluateExpr on the same list to get at the error text. Later
 * tests bypass the scanner with hand-built lists, and use very long or deep input to show that
 * evaluation copes with size.
 */
#include <gtest/gtest.h>

#include <memory>

#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_eval.h"
#include "vdapi/tests/parse/expr_test_support.h"

namespace {

// The numbers match what the table test computes: the result on success, -1 on failure. That lets
// one comparison cover both.
enum Want { kF = 0, kT = 1, kErr = -1 };

// One expression with its outcome for two lookups, so a row can show that a name is missing from
// the machine, or that the step's own value hides the machine's.
struct EvalCase {
  const char* text;
  Want machine_alone;  // evaluate_bool(e, &r, machine, null, 0)
  Want step_machine;   // evaluate_bool(e, &r, step, machine, 0)
  const char* error;   // for kErr rows: what the reason mentions
};

// The machine's Memory is 2048, so "Memory + 1 == 2049" holds for the machine alone but not once
// the step's smaller Memory is found first. Division keeps the fraction: 2048 / 3 is about
// 682.667, which lies between the two bounds in its row. An undefined name or a mismatch of kinds
// gives kErr rather than kF, because a plain F would hide a mistyped expression from the caller.
const EvalCase kCases[] = {
    {"(Arch == \"x86_64\") && (OpSys == \"Linux\")", kT, kT, nullptr},
    {"Opsys == \"LINUX\"", kT, kT, nullptr},  // names and texts without case
    {"Arch == \"ppc64\"", kF, kF, nullptr},
    {" (Disk >= 1024)", kT, kT, nullptr},
    {"(Memory >= 1024)", kT, kF, nullptr},  // the step's own Memory comes first
    {"(TotalMemory >= 4097)", kF, kF, nullptr},
    {"LargePageMemory >= 0", kT, kT, nullptr},
    {"(Machine == {\"node1\" \"node7.example.org\"} )", kT, kT, nullptr},
    {"(Machine == {\"node1\" \"node2\"} )", kF, kF, nullptr},
    {"Machine != {\"node1\"}", kT, kT, nullptr},
    {"Machine == {}", kF, kF, nullptr},
    {"(Feature == \"gpu\")", kT, kT, nullptr},
    {"(Feature == \"slow\")", kF, kF, nullptr},
    {"Feature == {\"slow\" \"fast\"}", kT, kT, nullptr},
    {"(Pool == 3)", kT, kT, nullptr},
    {"(Pool == 2)", kF, kF, nullptr},
    {"(Adapter == \"ib0\")", kT, kT, nullptr},
    {" (VD_Version >= \"3.9\")", kT, kT, nullptr},  // 3.10 is after 3.9
    {"VD_Version >= \"3.10.2.0\"", kT, kT, nullptr},
    {"VD_Version < \"03.10.3\"", kT, kT, nullptr},
    {"VD_Version == \"3.10.2\"", kT, kT, nullptr},
    {"\"abc\" < \"ABD\"", kT, kT, nullptr},
    {"(Connectivity >= 0.5) && Connectivity < 1", kT, kT, nullptr},
    {"Disk > 4999999.5", kT, kT, nullptr},
    {"Machine == machine.node7", kT, kT, nullptr},
    {"T", kT, kT, nullptr},
    {"(F)", kF, kF, nullptr},
    {"!F && !(Arch == \"ppc\")", kT, kT, nullptr},
    {"F || T", kT, kT, nullptr},
    {"T == T && T != F", kT, kT, nullptr},
    {"Memory < 1 == Disk < 1", kT, kT, nullptr},  // F == F
    {"Class == \"short\"", kErr, kT, "\"Class\" is not defined"},
    {"Interactive", kErr, kF, "\"Interactive\""},
    // The forms vdq -s builds.
    {"STEP_REQUIREMENTS = ( 1 == 1 )", kT, kT, nullptr},
    {"STEP_REQUIREMENTS = (T)                      && Opsys == \"Linux\"", kT, kT, nullptr},
    {"STEP_REQUIREMENTS = (T)                      && Opsys == Linux", kErr, kErr, "\"Linux\" is not defined"},
    // Undefined names and mismatches: an error, not F.
    {"Nosuch == 1", kErr, kErr, "\"Nosuch\" is not defined"},
    {"Arch == 1", kErr, kErr, "cannot compare a string with a number"},
    {"Memory == \"2048\"", kErr, kErr, "cannot compare a number with a string"},
    {"Memory && T", kErr, kErr, "needs T or F"},
    {"!Memory", kErr, kErr, "\"!\" needs T or F"},
    {"T < F", kErr, kErr, "cannot order T and F"},
    {"T == 1", kErr, kErr, "cannot compare"},
    {"Feature >= \"a\"", kErr, kErr, "use == or !="},
    {"Pool == \"1\"", kErr, kErr, "cannot compare"},
    {"Feature == Pool", kErr, kErr, "cannot compare"},
    {"Memory", kErr, kErr, "not T or F"},
    {"STEP_REQUIREMENTS = 5", kErr, kErr, "not T or F"},
    // Arithmetic over numbers.
    {"Memory + 1 == 2049", kT, kF, nullptr},
    {"Memory / 2 == 1024 && Memory * 2 - 1 == 4095", kT, kF, nullptr},
    {"-Memory < 0 && 0 - Memory == -2048", kT, kF, nullptr},
    {"Memory / 3 > 682.66 && Memory / 3 < 682.67", kT, kF, nullptr},
    {"LoadAvg * 2 >= 0", kT, kT, nullptr},
    {"9223372036854775807 * 4 > 9223372036854775807", kT, kT, nullptr},  // beyond 64 bits: a decimal
    {"Memory / 0 > 1", kErr, kErr, "divides by zero"},
    {"LoadAvg / 0.0 > 1", kErr, kErr, "divides by zero"},
    {"Arch + 1 > 1", kErr, kErr, "\"+\" needs numbers on both sides, not a string and a number"},
    {"-Arch == 1", kErr, kErr, "\"-\" needs a number, not a string"},
    {"T * 2 == 2", kErr, kErr, "needs numbers"},
};

TEST(ExprEval, TableOverTwoContexts) {
  vd::TableContext machine = vd::fixtureMachine();
  vd::TableContext step = vd::fixtureStep();
  for (const EvalCase& c : kCases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<EXPR> e(scan(c.text));
    ASSERT_NE(e, nullptr);
    // 7 is none of the values a Want can have, so a result that was never written cannot pass for
    // a real one.
    int r = 7;
    int rc = evaluate_bool(e.get(), &r, &machine, nullptr, 0);
    // A failure is mapped to -1, which equals kErr; otherwise the stored result is compared.
    EXPECT_EQ(rc == 0 ? r : -1, c.machine_alone);
    if (rc != 0) {
      EXPECT_EQ(r, 7);  // untouched on failure
    }
    // Set again so that the first evaluation's result cannot stand in for the second's.
    r = 7;
    rc = evaluate_bool(e.get(), &r, &step, &machine, 0);
    EXPECT_EQ(rc == 0 ? r : -1, c.step_machine);
    if (c.error != nullptr) {
      vd::ExprValue v;
      string error;
      // The reason is taken from the machine alone if that lookup is expected to fail, otherwise
      // from the step and machine together.
      const vd::ExprContext* first = c.machine_alone == kErr ? static_cast<vd::ExprContext*>(&machine) : &step;
      const vd::ExprContext* second = c.machine_alone == kErr ? nullptr : &machine;
      bool ok = vd::evaluateExpr(e.get(), first, second, v, error);
      // A value of another kind is evaluate_bool's refusal, not evaluateExpr's.
      string why = ok ? string(v.kind() == vd::ExprValue::kBool ? "" : "not T or F") : error;
      // This string's find returns -1 when the text is absent. For "Memory" evaluateExpr succeeds
      // with a number, so the reason searched is the "not T or F" put together above.
      EXPECT_NE(why.find(c.error), -1) << why.c_str();
    }
  }
}

TEST(ExprEval, NoContextsAndNullArguments) {
  // Constants need no context, so both may be null. The name in the next expression has nowhere to
  // be looked up and makes the evaluation fail.
  std::unique_ptr<EXPR> e(scan("1 < 2"));
  int r = 0;
  EXPECT_EQ(evaluate_bool(e.get(), &r, nullptr, nullptr, 0), 0);
  EXPECT_EQ(r, 1);
  std::unique_ptr<EXPR> named(scan("a == 1"));
  EXPECT_EQ(evaluate_bool(named.get(), &r, nullptr, nullptr, 0), -1);
  EXPECT_EQ(evaluate_bool(nullptr, &r, nullptr, nullptr, 0), -1);
  EXPECT_EQ(evaluate_bool(e.get(), nullptr, nullptr, nullptr, 0), -1);
}

TEST(ExprEval, ValueOfEachKind) {
  vd::TableContext machine = vd::fixtureMachine();
  struct Row {
    const char* text;
    vd::ExprValue::Kind kind;
  };
  // An assignment yields the value on its right side, so "START = T" is a bool. A bare name yields
  // whatever kind its context holds, including a list, which evaluate_bool would refuse.
  const Row kRows[] = {{"Memory", vd::ExprValue::kInt},       {"LoadAvg", vd::ExprValue::kFloat},
                       {"Arch", vd::ExprValue::kString},      {"Feature", vd::ExprValue::kList},
                       {"{\"a\" 1}", vd::ExprValue::kList},   {"START = T", vd::ExprValue::kBool}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    std::unique_ptr<EXPR> e(scan(row.text));
    ASSERT_NE(e, nullptr);
    vd::ExprValue v;
    string error;
    ASSERT_TRUE(vd::evaluateExpr(e.get(), &machine, nullptr, v, error)) << error.c_str();
    EXPECT_EQ(v.kind(), row.kind);
  }
}

// Lists built by hand or by a context that breaks the rules are refused,
// not followed.
TEST(ExprEval, MalformedListsAndContextValues) {
  vd::TableContext odd;
  // The context returns a list whose only member is itself a list. Comparing it with a text must
  // fail rather than descend into the inner list.
  odd.set("Nested", vd::ExprValue::list({vd::texts({"a"})}));
  std::unique_ptr<EXPR> e(scan("Nested == \"a\""));
  int r = 0;
  EXPECT_EQ(evaluate_bool(e.get(), &r, &odd, nullptr, 0), -1);

  // Elements are put together directly because the scanner refuses text with a missing operand and
  // so could not produce these lists. In postfix order each value is pushed and an operator takes
  // its operands from what was pushed before.
  EXPR hand;
  ELEM op;
  op.type = vd::kElemOp;
  op.op = OP_AND;
  ELEM t;
  t.type = vd::kElemBool;
  t.i_val = 1;
  ELEM end;
  end.type = vd::kElemEnd;
  hand.elems = {t, op, end};  // && with one operand
  EXPECT_EQ(evaluate_bool(&hand, &r, nullptr, nullptr, 0), -1);
  hand.elems = {t, t, end};   // two values left
  EXPECT_EQ(evaluate_bool(&hand, &r, nullptr, nullptr, 0), -1);
  // 99 stands for an element type the evaluator does not know; it must be refused, not skipped.
  ELEM junk;
  junk.type = 99;
  hand.elems = {junk, end};
  EXPECT_EQ(evaluate_bool(&hand, &r, nullptr, nullptr, 0), -1);
  // Without even an end marker there is no value to return.
  hand.elems = {};
  EXPECT_EQ(evaluate_bool(&hand, &r, nullptr, nullptr, 0), -1);
}

TEST(ExprEval, DeeplyNested) {
  // With 100000 nested negations, an evaluator that recursed once per level could exhaust the call
  // stack. The innermost comparison, 2048 >= 2048, is T, and an even number of negations leaves it
  // T.
  const int depth = 100000;
  string text;
  for (int i = 0; i < depth; i++) {
    text += "!(";
  }
  text += "Memory >= 2048";
  for (int i = 0; i < depth; i++) {
    text += ')';
  }
  vd::TableContext machine = vd::fixtureMachine();
  std::unique_ptr<EXPR> e(scan(text.c_str()));
  ASSERT_NE(e, nullptr);
  int r = -1;
  ASSERT_EQ(evaluate_bool(e.get(), &r, &machine, nullptr, 0), 0);
  EXPECT_EQ(r, 1);  // an even number of negations
  // This input is long instead of nested. "&&" groups from the left, so the list runs T T && T &&
  // and so on, with at most two values pending at a time.
  string chain = "T";
  for (int i = 0; i < depth; i++) {
    chain += " && T";
  }
  std::unique_ptr<EXPR> c(scan(chain.c_str()));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(evaluate_bool(c.get(), &r, nullptr, nullptr, 0), 0);
  EXPECT_EQ(r, 1);
}

}  // namespace
