/*
 * Checks how an error chain is printed and counted. A helper links two errors of different
 * severity; the tests print them by severity, collect them into a string, and let vd_error fall
 * back on the report left by setLastReport. Printed text accumulates in the fixture's printer, so
 * the tests compare either all of it or its tail.
 */
#include "vdapi/log/vd_error.h"

#include <gtest/gtest.h>

#include "vdapi/log/dprintf.h"
#include "vdapi/log/halvix_error_log.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

using vd_test::PrinterTest;

// An error chain as the file transfer builds it: an informational note on
// top of the error proper.
VdError* chain() {
  VdError* top = new VdError(0, D_ALWAYS | D_NOHEADER, "%s: note %d.\n", "vdq", 1);
  VdError* cause = new VdError(1, D_ALWAYS | D_NOHEADER | VdError::kSoft, 1, 9,
                               "%1$s: 3861-010 Unable to allocate memory.\n", "vdq");
  top->setCause(cause);
  return top;
}

TEST_F(PrinterTest, ExplainPrintsTheMessagesOfOneSeverity) {
  install(D_ALWAYS);
  VdError* e = chain();
  EXPECT_FALSE(e->isSoft());
  EXPECT_TRUE(e->cause()->isSoft());
  EXPECT_EQ(e->cause()->severity(), 1);
  struct Case {
    int severity;
    int all;
    const char* printed;
  };
  const Case kCases[] = {
      {0, 1, "vdq: note 1.\n"},
      {1, 1, "vdq: 3861-010 Unable to allocate memory.\n"},
      {1, 0, ""},  // only the error's own message, which is informational
  };
  std::string before;
  for (const Case& c : kCases) {
    // The trace packs both inputs into one number: severity 1 with all 0 shows as 10, severity 0
    // with all 1 as 1.
    SCOPED_TRACE(c.severity * 10 + c.all);
    before = printed();
    e->explain(c.severity, c.all);
    EXPECT_EQ(printed().substr(before.size()), c.printed);
  }
  string text("kept: ");
  e->explain(text);
  EXPECT_STREQ(text.c_str(), "kept: vdq: note 1.\nvdq: 3861-010 Unable to allocate memory.\n");
  delete e;
}

TEST_F(PrinterTest, VdErrorWithoutErrorReportsTheLastRequest) {
  install(D_ALWAYS);
  VdError* none = nullptr;
  EXPECT_EQ(vd_error(&none, 1), 0);
  vd::setLastReport(chain());
  EXPECT_EQ(vd_error(&none, 1), 2);
  // A second argument of 0 counts without printing: both calls return 2, yet the text expected
  // next holds the two messages once.
  EXPECT_EQ(vd_error(nullptr, 0), 2);
  EXPECT_EQ(printed(), "vdq: note 1.\nvdq: 3861-010 Unable to allocate memory.\n");
  VdError own(1, D_NOHEADER, "own %s\n", "error");
  VdError* mine = &own;
  EXPECT_EQ(vd_error(&mine, 1), 1);
  EXPECT_EQ(printed().substr(printed().size() - 10), "own error\n");
  vd::setLastReport(nullptr);
}

TEST(HalvixErrorLog, EntryNamesTheIdentifierInHex) {
  string e = vd::errorLogEntry(0x7E329831, "master/Master", 120, "1.4", "%s owner must be root");
  EXPECT_STREQ(e.c_str(), "0x7E329831 master/Master 120 1.4: %s owner must be root");
}

}  // namespace
