/*
 * Exercises user and group lookups that keep their strings in a malloc'd block passed by address.
 * A lookup may replace the block with a larger one, so the same pointer serves several calls and
 * is freed once. A missing entry and a bad argument both return -1; errno tells them apart, 0 for
 * the first and EINVAL for the second.
 */
#include "vdapi/base/users.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

TEST(Users, RootByNameWithSmallCallerBuffer) {
  // The caller's 128 bytes are grown as needed; the caller frees the block.
  char* buf = static_cast<char*>(malloc(128));
  struct passwd pw;
  ASSERT_EQ(getpwnam_vd("root", &pw, &buf, 128), 0);
  EXPECT_EQ(pw.pw_uid, 0u);
  EXPECT_STREQ(pw.pw_name, "root");
  free(buf);
}

TEST(Users, MissingUserIsNotAnError) {
  char* buf = nullptr;
  struct passwd pw;
  // A stale value, to show that the lookup itself clears errno.
  errno = EBADF;
  EXPECT_EQ(getpwnam_vd("no-such-user-vd-test", &pw, &buf, 0), -1);
  EXPECT_EQ(errno, 0);
  free(buf);
}

TEST(Users, OtherLookups) {
  char* buf = static_cast<char*>(malloc(1));  // far too small: must grow
  struct passwd pw;
  ASSERT_EQ(getpwuid_vd(0, &pw, &buf, 1), 0);
  EXPECT_STREQ(pw.pw_name, "root");
  struct group gr;
  ASSERT_EQ(getgrgid_vd(0, &gr, &buf, 1), 0);
  EXPECT_EQ(gr.gr_gid, 0u);
  // Copied out because the next call reuses the block that holds gr_name.
  std::string name = gr.gr_name;
  ASSERT_EQ(getgrnam_vd(name.c_str(), &gr, &buf, 1), 0);
  EXPECT_EQ(gr.gr_gid, 0u);
  EXPECT_EQ(getgrnam_vd("no-such-group-vd-test", &gr, &buf, 1), -1);
  EXPECT_EQ(errno, 0);
  free(buf);
}

TEST(Users, BadArguments) {
  char* buf = nullptr;
  struct passwd pw;
  EXPECT_EQ(getpwnam_vd(nullptr, &pw, &buf, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(getpwnam_vd("root", nullptr, &buf, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(getpwnam_vd("root", &pw, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  free(buf);
}

}  // namespace
