// A daemon's own database and its log files end up readable by their
// owner only: made so, or tightened when an older run left them open; a
// link at one of the names is refused and its target left alone.
#include "vdapi/store/private_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

int modeOf(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(PrivateDatabase, AMissingDatabaseIsMadeAndAnOpenOneTightened) {
  vd_test::TempDir dir;
  std::string db = dir.file("state.db");
  ASSERT_EQ(vd::makeDatabaseOwnerOnly(db), "");
  EXPECT_EQ(modeOf(db), 0600);
  EXPECT_EQ(modeOf(db + "-wal"), -1) << "only the database itself is made";

  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    dir.write(std::string("state.db") + suffix, "x");
    ASSERT_EQ(chmod((db + suffix).c_str(), 0644), 0);
  }
  ASSERT_EQ(vd::makeDatabaseOwnerOnly(db), "");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_EQ(modeOf(db + suffix), 0600) << suffix;
}

TEST(PrivateDatabase, ALinkAtItsNameIsRefusedAndItsTargetLeftAlone) {
  vd_test::TempDir dir;
  std::string target = dir.write("elsewhere", "someone's file");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  for (const char* name : {"state.db", "other.db-wal"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0);
  }
  std::string refused = vd::makeDatabaseOwnerOnly(dir.file("state.db"));
  EXPECT_NE(refused.find(dir.file("state.db")), std::string::npos) << refused;
  ASSERT_EQ(vd::makeDatabaseOwnerOnly(dir.file("other.db")),
            dir.file("other.db-wal") + ": Too many levels of symbolic links");
  EXPECT_EQ(modeOf(target), 0644);
}

}  // namespace
