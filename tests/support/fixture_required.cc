/*
 * Decides from the CI environment variable, read afresh at each call, whether a missing fixture
 * fails the test.
 */
#include "tests/support/fixture_required.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace vd_test {

bool fixturesRequired() {
  const char* ci = getenv("CI");
  if (ci == nullptr || *ci == '\0') return false;
  return strcmp(ci, "0") != 0 && strcasecmp(ci, "false") != 0 && strcasecmp(ci, "no") != 0;
}

}  // namespace vd_test
