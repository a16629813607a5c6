// The exit status store, the clamps and the fatal messages.
#include "commands/support/exit_status.h"

#include <gtest/gtest.h>

#include "commands/support/fatal_messages.h"
#include "commands/tests/child_output.h"
#include "vdapi/log/dprintf.h"

namespace {

TEST(ExitStatus, StoresTheStatus) {
  EXPECT_EQ(get_rc(), 0);
  set_rc(5);
  EXPECT_EQ(get_rc(), 5);
  // The store outlives this test, so it goes back to 0.
  set_rc(0);
}

// For -1 with maximum 5, p_imax gives 0 while z_imax keeps -1. The x_imax cases fit a lower bound
// of minus a tenth of the maximum, cut to a whole number: -10 for 100, -1 for 15.
TEST(Clamps, Table) {
  struct Case {
    int (*f)(int, int);
    int a, b, expected;
  };
  const Case cases[] = {
      {p_imax, -1, 5, 0},   {p_imax, 3, 5, 3},    {p_imax, 9, 5, 5},     {z_imax, -1, 5, -1},
      {z_imax, 0, 5, 0},    {z_imax, 9, 5, 5},    {x_imax, -50, 100, -10}, {x_imax, 500, 100, 100},
      {x_imax, -10, 100, -10}, {x_imax, -5, 100, -5}, {x_imax, 50, 100, 50}, {x_imax, -3, 15, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f(c.a, c.b), c.expected) << c.a << " " << c.b;
  EXPECT_EQ(p_dmax(-0.5, 2.0), 0.0);
  EXPECT_EQ(p_dmax(1.5, 2.0), 1.5);
  EXPECT_EQ(p_dmax(3.5, 2.0), 2.0);
}

// A shell sees only the low byte, so 256 would read as 0; it becomes 255 instead, while 257 stays
// 1.
TEST(ShellStatus, AFailureNeverReadsAsSuccess) {
  const struct {
    int result, status;
  } kCases[] = {{0, 0}, {-1, 255}, {-2, 254}, {-3, 253}, {1, 1}, {256, 255}, {-256, 255}, {257, 1}};
  for (const auto& c : kCases) EXPECT_EQ(vd::shellStatus(c.result), c.status) << c.result;
}

// NewLine returns, so its status 0 comes from runInChild; the other two end the child themselves.
TEST(FatalMessages, PrintTheirLineAndEndWithStatus1) {
  struct Case {
    void (*f)();
    std::string output;
    int status;
  };
  const Case cases[] = {
      {InternalErrors, "vdtest: 3861-176 Internal errors detected. Exiting.\n", 1},
      {OutOfMemory, "vdtest: 3861-010 Unable to allocate memory.\n", 1},
      {NewLine, "\n", 0},
  };
  for (const Case& c : cases) {
    vd_test::ChildResult r = vd_test::runInChild([&] {
      // Set inside the child, so the test process keeps its own name.
      MyName = "vdtest";
      c.f();
    });
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
