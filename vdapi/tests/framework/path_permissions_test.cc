// The folder checks of the daemons: who may own and write a spool, an
// execute folder and a socket folder, each refusal naming the folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

// Builds folders with a chosen mode and owner, then checks two routes to the same kind of
// decision: VdNetProcess::check_path_permissions called directly, and vd::openUnixSocket judging
// the folder its socket would go into. The fixture captures the log, because a refusal must also
// print a line naming the folder. Folders are given to other users by chown, which takes root, and
// the tests are skipped when the test users can't be set up.
class PathPermissionsTest : public vd_test::PrinterTest {
 protected:
  void SetUp() override {
    std::string reason = vd_test::ensureTestUsers();
    if (!reason.empty()) GTEST_SKIP() << reason;
    install(D_ALWAYS);
  }
  // A folder `name` in the test's folder with `mode`, owned by `owner`.
  std::string folder(const char* name, mode_t mode, uid_t owner) {
    std::string path = dir_.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    // The mode is set last and by chmod, since mkdir's mode is cut by the umask: with 022, a
    // request for 0777 would give 0755 and the open cases would test nothing.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  vd_test::TempDir dir_;
};

// The allowed mode acts as an upper limit on write access, and root is accepted as owner beside
// the administrative user. For 0775 against 0755 the extra bit is 020, so the group is named; for
// 0777 it is 022, and the line must speak of all users. 0777 against 01777 has no extra bit, yet
// is refused because the sticky bit is missing.
TEST_F(PathPermissionsTest, FoldersAreCheckedAgainstWhatTheCallerAllows) {
  // vdtest1 stands for the administrative user; vdtest2 for anybody else.
  const uid_t admin = vd_test::testUser(0).uid;
  const uid_t other = vd_test::testUser(1).uid;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    unsigned int allowed;
    bool ok;
    const char* mentions;
  };
  const Case kCases[] = {
      {"a spool of root", 0755, 0, 0755, true, ""},
      {"a spool of the administrative user", 0700, admin, 0755, true, ""},
      {"a spool open to all", 0777, 0, 0755, false, "all users"},
      {"a spool its group may write", 0775, admin, 0755, false, "its group"},
      {"a spool of another user", 0755, other, 0755, false, "belongs to uid"},
      {"an execute folder like /tmp", 01777, 0, 01777, true, ""},
      {"an execute folder without the sticky bit", 0777, 0, 01777, false, "no sticky bit"},
      {"a comm folder like /tmp", 01777, admin, 01777, true, ""},
      {"a comm folder without the sticky bit", 0777, admin, 01777, false, "no sticky bit"},
      {"a sticky folder of another user", 01777, other, 01777, false, "belongs to uid"},
  };
  VdNetProcess process;
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = folder(("f" + std::to_string(n++)).c_str(), c.mode, c.owner);
    // The captured log grows over all cases, so its length is noted here and only the text added
    // by this case is examined.
    size_t before = printed().size();
    EXPECT_EQ(process.check_path_permissions(string(path.c_str()), c.allowed, admin), c.ok ? 0 : -1);
    std::string line = printed().substr(before);
    if (c.ok) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find(path), std::string::npos) << line;
      EXPECT_NE(line.find(c.mentions), std::string::npos) << line;
    }
  }
}

TEST_F(PathPermissionsTest, MissingPathsAndFilesAreRefused) {
  VdNetProcess process;
  std::string file = dir_.write("plain", "x");
  EXPECT_EQ(process.check_path_permissions(string(file.c_str()), 0755, 0), -1);
  EXPECT_NE(printed().find("is not a folder"), std::string::npos);
  EXPECT_EQ(process.check_path_permissions(string(dir_.file("absent").c_str()), 0755, 0), -1);
  EXPECT_NE(printed().find(dir_.file("absent")), std::string::npos);
}

// A folder that others can't write needs no sticky bit, hence 0755 is served while 0777 is not.
// The sticky bit alone is not enough either: an ordinary user as owner is refused.
TEST_F(PathPermissionsTest, SocketFoldersMustBeStickyWhenOthersWrite) {
  const uid_t other = vd_test::testUser(1).uid;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool served;
  };
  const Case kCases[] = {
      {"a comm folder of root, mode 1777", 01777, 0, true},
      {"a comm folder of root, mode 0755", 0755, 0, true},
      {"a comm folder of root, mode 0777", 0777, 0, false},
      {"a comm folder of an ordinary user, mode 1777", 01777, other, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string comm = folder(("comm" + std::to_string(n++)).c_str(), c.mode, c.owner);
    std::string path = comm + "/.vandl_schedd_sun";
    size_t before = printed().size();
    // Cleared so that the EACCES expected below can't be left over from an earlier case.
    errno = 0;
    std::unique_ptr<FileDesc> fd(vd::openUnixSocket(path.c_str(), 0666, static_cast<uid_t>(-1),
                                                    static_cast<gid_t>(-1), SOCK_STREAM));
    EXPECT_EQ(fd != nullptr, c.served);
    if (c.served) {
      struct stat st{};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u);
    } else {
      EXPECT_EQ(errno, EACCES);
      EXPECT_NE(printed().substr(before).find(comm), std::string::npos) << printed();
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing is made in a refused folder";
    }
  }
}

}  // namespace
