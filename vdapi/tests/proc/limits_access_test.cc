/*
 * Checks the wrappers for resource limits and file access, and the checkpoint stubs, against small
 * tables of expected results. The limit and access calls return -1 and set errno, while
 * checkParentDirectory returns the error number itself. The parent directory test runs as an
 * ordinary user, because root passes permission checks that should fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/proc/access_check.h"
#include "vdapi/proc/ckpt_stubs.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/limits.h"

namespace {

TEST(Limits, ALoweredSoftLimitReadsBackAndIsRestored) {
  struct rlimit64 saved;
  ASSERT_EQ(vd_linux_getrlimit64(RLIMIT_CORE, &saved), 0);
  struct rlimit64 lower = saved;
  lower.rlim_cur = 4096;
  // A soft limit may not exceed the hard one: with a hard limit of 1024, the test sets 1024
  // instead of 4096.
  if (saved.rlim_max != RLIM64_INFINITY && saved.rlim_max < 4096) lower.rlim_cur = saved.rlim_max;
  ASSERT_EQ(vd_linux_setrlimit64(RLIMIT_CORE, &lower), 0);
  struct rlimit64 now;
  ASSERT_EQ(vd_linux_getrlimit64(RLIMIT_CORE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lower.rlim_cur);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  // Limits belong to the whole process, so later tests would inherit the changed one.
  ASSERT_EQ(vd_linux_setrlimit64(RLIMIT_CORE, &saved), 0);

  errno = 0;
  EXPECT_EQ(vd_linux_getrlimit64(9999, &now), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vd_linux_getrlimit64(RLIMIT_CORE, nullptr), -1);
}

TEST(Access, TheTestForAllUsersNeedsEveryonesPermission) {
  vd_test::TempDir dir;
  std::string open_prog = dir.write("open", "x", 0755);
  std::string own_prog = dir.write("own", "x", 0700);
  std::string missing = dir.file("missing");
  struct Case {
    std::string path;
    int mode;
    int who;
    int err;  // 0: granted
  };
  // Mode 0 asks only whether the path exists, so the 0700 file passes it for all users but fails
  // R_OK and X_OK. Its owner may still execute it. Mode 8 lies outside the read, write and execute
  // bits, which add up to 7.
  const Case cases[] = {
      {open_prog, 0, vd::kAccessAll, 0},
      {open_prog, R_OK, vd::kAccessAll, 0},
      {open_prog, X_OK, vd::kAccessAll, 0},
      {open_prog, W_OK, vd::kAccessAll, EACCES},
      {own_prog, 0, vd::kAccessAll, 0},
      {own_prog, R_OK, vd::kAccessAll, EACCES},
      {own_prog, X_OK, vd::kAccessAll, EACCES},
      {dir.path(), R_OK | W_OK | X_OK, vd::kAccessAll, 0},
      {missing, 0, vd::kAccessAll, ENOENT},
      {own_prog, X_OK, vd::kAccessSelf, 0},
      {missing, 0, vd::kAccessSelf, ENOENT},
      {open_prog, 8, vd::kAccessAll, EINVAL},
      {open_prog, 0, 0x7, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode) + " who " + std::to_string(c.who));
    // Reset in each round, or the error of an earlier case could satisfy this one.
    errno = 0;
    int rc = vd_accessx(c.path.c_str(), c.mode, c.who);
    if (c.err == 0) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.err);
    }
  }
}

using ParentDirectory = vd_test::TestUsersTest;

TEST_F(ParentDirectory, TheDirectoryMustExistAndTakeTheFile) {
  vd_test::TempDir dir;
  std::string file = dir.write("file", "x");
  ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0755), 0);
  struct Case {
    std::string path;
    int err;
  };
  // The file itself need not exist; what counts is that its parent is a directory the user may
  // write to.
  const Case cases[] = {
      {dir.file("new"), 0},
      {file, 0},
      {dir.file("none/new"), ENOENT},
      {file + "/new", ENOTDIR},
      {dir.file("closed/new"), EACCES},  // root's 0755 directory, tested as a user
      {"", EINVAL},
  };
  // Switched only after root has made the files. Being declared after dir, the switch is undone
  // before dir is destroyed.
  vd::EuidSwitch as_user(vd_test::testUser(0).uid);
  ASSERT_TRUE(as_user.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checkParentDirectory(c.path.c_str(), 0666), c.err);
  }
}

TEST(CheckpointStubs, EverythingSucceedsAndTheGroupIsThePid) {
  EXPECT_EQ(afs_SetPag(), 0);
  EXPECT_EQ(mkcrid(0), 0);
  EXPECT_EQ(setcrid(42), 0);
  // The pid comes back unchanged, although setcrid(42) was called just before.
  EXPECT_EQ(getcrid(4321), 4321);
  EXPECT_EQ(restart("ckpt", 1, 3649, nullptr, 0, "err"), 0);
  EXPECT_EQ(restart_wait(), 0);
}

}  // namespace
