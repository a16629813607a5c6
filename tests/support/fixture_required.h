// What a test does when a fixture it needs (munged, the test users, root,
// a mount) cannot be had. Under CI every fixture must be there: a test
// skipped there is a part left untested, so it fails with the fixture's
// reason. Elsewhere (a developer's machine without munged or root) it is
// skipped with the reason, which the test script lists at the end.
#ifndef TESTS_SUPPORT_FIXTURE_REQUIRED_H
#define TESTS_SUPPORT_FIXTURE_REQUIRED_H

#include <gtest/gtest.h>

#include <string>

namespace vd_test {

// True when the environment's CI is set to anything but "", "0", "false"
// or "no": the continuous-integration run, or scripts/test.sh under CI.
bool fixturesRequired();

}  // namespace vd_test

// Ends the current test or SetUp when `reason` (a std::string expression,
// "" for a fixture that is there) is not empty: a failure under CI, else a
// skip. Use in the test body or in SetUp, like GTEST_SKIP.
#define VD_REQUIRE_FIXTURE(reason)                                     \
  do {                                                                 \
    const std::string vd_fixture_reason_ = (reason);                   \
    if (!vd_fixture_reason_.empty()) {                                 \
      if (::vd_test::fixturesRequired())                               \
        GTEST_FAIL() << "fixture unavailable: " << vd_fixture_reason_; \
      else                                                             \
        GTEST_SKIP() << vd_fixture_reason_;                            \
    }                                                                  \
  } while (0)

#endif
