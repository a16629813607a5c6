// Unprivileged test users for identity tests. The suite runs as root in
// CI; the users vdtest1 and vdtest2 are created there on first use
// (useradd), serialised across parallel test programs with a lock file.
// Elsewhere (not root, no useradd) the tests that need them are skipped
// with the reason; under CI they fail with it.
#ifndef TESTS_SUPPORT_TEST_USERS_H
#define TESTS_SUPPORT_TEST_USERS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "tests/support/fixture_required.h"

namespace vd_test {

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

constexpr int kTestUsers = 2;

// Makes sure every test user exists. "" when they do; else why not.
// Thread-safe; the work is done once per process.
std::string ensureTestUsers();

// Test user i (0 or 1). REQUIRES: ensureTestUsers() returned "".
const TestUser& testUser(int i);

// `file` placed into `dir` (made 0755 if missing) under its own name, as
// a hard link, or a copy of mode 0755 across file systems. Its path there;
// an existing one is reused. A failed copy is a test failure.
std::string placeForAnyUser(const std::string& file, const std::string& dir);

// `program` placed into `dir` for a test user to run, with the core
// library beside it when the build links it shared: the build tree may
// sit where no test user can reach, such as under a home of mode 0700.
// The program's path there; an existing one is reused.
std::string copyForAnyUser(const std::string& program, const std::string& dir);

// A fixture for tests that need root and the test users: without them, a
// failure under CI and a skip elsewhere, with the reason.
class TestUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(ensureTestUsers());
  }
};

}  // namespace vd_test

#endif
