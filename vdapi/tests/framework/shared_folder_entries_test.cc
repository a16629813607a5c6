// Entries a daemon makes in folders every user may write: whatever
// another user planted at the name (a link to someone's private folder, a
// folder of his own, a link to a root folder, a file) is moved into root's
// own aside folder, never followed, and the owner's folder takes its
// place; a plant at the aside folder's own name is never used; a socket's
// path is freed the same way.
#include "vdapi/framework/shared_folder_entries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/support/fixture_required.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/tests/auth/auth_test_support.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

class SharedFolderTest : public vd_test::PrinterTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    install(D_ALWAYS);
    shared_ = dir_.file("execute");
    ASSERT_EQ(mkdir(shared_.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
  }
  // Runs `plant` as the stranger (test user 2); true when it returned 0.
  bool asStranger(const std::function<int()>& plant) {
    return vd_test::waitChild(vd_test::startAs(vd_test::testUser(1), plant)) == 0;
  }
  static struct stat lstatOf(const std::string& path) {
    struct stat st{};
    lstat(path.c_str(), &st);
    return st;
  }
  vd_test::TempDir dir_;
  std::string shared_;
};

TEST_F(SharedFolderTest, PlantsAreMovedAsideAndTheOwnersFolderTakesTheirPlace) {
  const vd_test::TestUser& owner = vd_test::testUser(0);
  const vd_test::TestUser& stranger = vd_test::testUser(1);
  // The targets the links point at: the owner's private folder, a root one.
  std::string privateDir = dir_.file("private");
  ASSERT_EQ(mkdir(privateDir.c_str(), 0700), 0);
  ASSERT_EQ(chown(privateDir.c_str(), owner.uid, owner.gid), 0);
  std::string rootDir = dir_.file("rootonly");
  ASSERT_EQ(mkdir(rootDir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<int(const std::string&)> plant;
  };
  const Case kCases[] = {
      {"node1.14.0", [&](const std::string& at) { return symlink(privateDir.c_str(), at.c_str()); }},
      {"node1.15.0", [&](const std::string& at) { return mkdir(at.c_str(), 0777); }},
      {"node1.16.0", [&](const std::string& at) { return symlink(rootDir.c_str(), at.c_str()); }},
      {"node1.17.0", [&](const std::string& at) { return close(creat(at.c_str(), 0666)) == 0 ? 0 : -1; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string at = shared_ + "/" + c.name;
    ASSERT_TRUE(asStranger([&] { return c.plant(at); }));
    EXPECT_EQ(vd::makeOwnedFolder(shared_, c.name, owner.uid, owner.gid), "");
    struct stat st = lstatOf(at);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, owner.uid);
    EXPECT_EQ(st.st_gid, owner.gid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(printed().find(std::string(c.name) + " (a "), std::string::npos) << printed();
    EXPECT_NE(printed().find("of uid " + std::to_string(stranger.uid) + ") was moved aside to " + shared_ + "/" +
                             vd::kAsideFolder + "/" + c.name + "."),
              std::string::npos)
        << printed();
  }
  // The targets are as they were; what was planted is root's alone now.
  struct stat mine = lstatOf(privateDir);
  EXPECT_EQ(mine.st_uid, owner.uid);
  EXPECT_EQ(mine.st_mode & 07777, 0700u);
  EXPECT_EQ(lstatOf(rootDir).st_uid, 0u);
  struct stat aside = lstatOf(shared_ + "/" + vd::kAsideFolder);
  EXPECT_TRUE(S_ISDIR(aside.st_mode));
  EXPECT_EQ(aside.st_uid, 0u);
  EXPECT_EQ(aside.st_mode & 07777, 0700u);
  // The owner's own folder, left by an earlier run, is kept; one that
  // group or others may write is not.
  std::string kept = shared_ + "/node1.14.0/left";
  ASSERT_EQ(close(creat(kept.c_str(), 0600)), 0);
  EXPECT_EQ(vd::makeOwnedFolder(shared_, "node1.14.0", owner.uid, owner.gid), "");
  EXPECT_EQ(access(kept.c_str(), F_OK), 0);
  ASSERT_EQ(chmod((shared_ + "/node1.14.0").c_str(), 0777), 0);
  EXPECT_EQ(vd::makeOwnedFolder(shared_, "node1.14.0", owner.uid, owner.gid), "");
  EXPECT_EQ(lstatOf(shared_ + "/node1.14.0").st_mode & 07777, 0700u);
  EXPECT_NE(access(kept.c_str(), F_OK), 0);
}

TEST_F(SharedFolderTest, APlantAtTheAsideFoldersNameIsNeverUsed) {
  const vd_test::TestUser& owner = vd_test::testUser(0);
  std::string elsewhere = dir_.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "a folder of his" : "a link to one");
    std::string name = "node1." + std::to_string(20 + kind) + ".0";
    std::string aside = shared_ + "/" + vd::kAsideFolder;
    ASSERT_TRUE(asStranger([&] {
      int made = kind == 0 ? mkdir(aside.c_str(), 0777) : symlink(elsewhere.c_str(), aside.c_str());
      return made == 0 && symlink(elsewhere.c_str(), (shared_ + "/" + name).c_str()) == 0 ? 0 : 1;
    }));
    EXPECT_EQ(vd::makeOwnedFolder(shared_, name, owner.uid, owner.gid), "");
    struct stat st = lstatOf(aside);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nothing went into the stranger's folder.
    EXPECT_EQ(rmdir(elsewhere.c_str()), 0) << "the link's target stays empty";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(system(("rm -rf " + aside).c_str()), 0);
  }
  EXPECT_NE(printed().find("was no folder of root's; it was renamed to"), std::string::npos) << printed();
}

TEST_F(SharedFolderTest, ASocketPathTakenByAPlantIsFreedForTheBind) {
  std::string path = shared_ + "/.node1.18.0_child_sun";
  ASSERT_TRUE(asStranger([&] { return close(creat(path.c_str(), 0666)) == 0 ? 0 : 1; }));
  std::unique_ptr<FileDesc> fd(vd::openUnixSocket(path.c_str(), 0600, 0, 0, SOCK_STREAM));
  ASSERT_NE(fd, nullptr) << strerror(errno) << "\n" << printed();
  EXPECT_TRUE(S_ISSOCK(lstatOf(path).st_mode));
  EXPECT_NE(printed().find("A Unix socket's path: " + path), std::string::npos) << printed();
}

}  // namespace
