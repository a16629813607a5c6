// A step's files: the run directory goes as its owner and without
// following links, so a link the owner planted to a directory of root's
// leaves the target untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <thread>

#include "startd/step_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"

namespace {

// Builds small file trees as root, hands parts of them to a test user, runs the removal calls and
// looks at what is left. Those calls return an error text, so the tests check that result, and
// where files are involved the files too. The fixture tests need root to give files away or to
// keep some out of the user's reach. The last test only offers names that must be refused.
class StepFilesTest : public vd_test::TestUsersTest {};

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a leftover link counts even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

// <dir>/execute as EXECUTE is (mode 1777 in a folder all may search).
std::string makeExecute(vd_test::TempDir& dir) {
  std::string execute = dir.file("execute");
  EXPECT_EQ(mkdir(execute.c_str(), 01777), 0);
  // The umask cuts mkdir's mode: under 022 the folder would be 1755 and the owner could unlink
  // nothing in it.
  EXPECT_EQ(chmod(execute.c_str(), 01777), 0);
  EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
  return execute;
}

TEST_F(StepFilesTest, RunDirectoryGoesWithoutFollowingLinks) {
  vd_test::TempDir dir;
  const vd_test::TestUser& owner = vd_test::testUser(0);
  std::string execute = dir.file("execute");
  std::string comm = dir.file("comm");
  std::string spool = dir.file("spool");
  std::string target = dir.file("roots");
  ASSERT_EQ(mkdir(execute.c_str(), 01777), 0);
  ASSERT_EQ(chmod(execute.c_str(), 01777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(comm.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
  // Root's and 0700: the owner cannot search this folder, so its status files cannot be removed
  // under the owner's identity.
  ASSERT_EQ(mkdir((spool + "/starter_status").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  std::ofstream(target + "/precious") << "root's\n";

  std::string run = execute + "/node1.example.4.0";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((run + "/sub").c_str(), 0755), 0);
  std::ofstream(run + "/sub/out") << "x\n";
  // Links at two depths cover the top level and the recursion. Followed as root, they would cost
  // the target its file; followed as the owner, they would meet root's 0755 folder.
  ASSERT_EQ(symlink(target.c_str(), (run + "/link").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (run + "/sub/link2").c_str()), 0);
  for (const char* p : {"", "/sub", "/sub/out"}) ASSERT_EQ(lchown((run + p).c_str(), owner.uid, owner.gid), 0);
  // lchown changes the link itself; chown would follow it and give root's target to the owner.
  for (const char* p : {"/link", "/sub/link2"}) ASSERT_EQ(lchown((run + p).c_str(), owner.uid, owner.gid), 0);
  std::ofstream(spool + "/starter_status/node1.example.4.0") << "s";
  std::ofstream(spool + "/starter_status/node1.example.4.0.final") << "f";
  std::ofstream(comm + "/.node1.4.0_child_sun") << "";

  startd::StepFiles dirs{execute, spool, comm};
  EXPECT_EQ(startd::removeStepFiles(dirs, "node1.example.4.0", "node1.4.0", owner.uid, owner.gid), "");
  EXPECT_FALSE(exists(run));
  EXPECT_FALSE(exists(spool + "/starter_status/node1.example.4.0"));
  EXPECT_FALSE(exists(spool + "/starter_status/node1.example.4.0.final"));
  EXPECT_FALSE(exists(comm + "/.node1.4.0_child_sun"));
  EXPECT_TRUE(exists(target + "/precious"));
  // Nothing there any more is no failure.
  EXPECT_EQ(startd::removeStepFiles(dirs, "node1.example.4.0", "node1.4.0", owner.uid, owner.gid), "");
}

TEST_F(StepFilesTest, TheOwnerCannotRemoveWhatIsNotTheirs) {
  vd_test::TempDir dir;
  const vd_test::TestUser& owner = vd_test::testUser(0);
  std::string execute = makeExecute(dir);
  std::string run = execute + "/node1.example.5.0";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);  // root's
  std::ofstream(run + "/keep") << "x\n";
  // Unlinking keep needs write permission on root's 0755 directory, so the owner must get an
  // error; a removal done as root would succeed.
  EXPECT_NE(startd::removeRunDirectory(execute, "node1.example.5.0", owner.uid, owner.gid), "");
  EXPECT_TRUE(exists(run + "/keep"));
}

// The "Uid:", "Gid:" and "Groups:" lines of every thread of this process.
std::vector<std::string> identities() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      // rfind at position 0 is a prefix test. The Uid and Gid lines list real, effective, saved
      // and filesystem ids, so a change to one shows.
      if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
        out.push_back(line);
    }
  }
  if (d) closedir(d);
  return out;
}

// The removal's child shares the daemon's memory and takes the owner's
// identity: the daemon's own threads keep theirs, the waiting ones too.
TEST_F(StepFilesTest, TheRemovalLeavesEveryThreadOfTheDaemonAsItWas) {
  vd_test::TempDir dir;
  const vd_test::TestUser& owner = vd_test::testUser(0);
  std::string execute = makeExecute(dir);
  std::string run = execute + "/node1.example.6.0";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(chown(run.c_str(), owner.uid, owner.gid), 0);
  std::promise<void> done;
  // Has to live through both snapshots; it waits for done, so set_value must come before join.
  std::thread other([f = done.get_future()]() mutable { f.wait(); });
  std::vector<std::string> before = identities();
  ASSERT_GE(before.size(), 6u);  // at least two threads, three lines each
  EXPECT_EQ(startd::removeRunDirectory(execute, "node1.example.6.0", owner.uid, owner.gid), "");
  EXPECT_FALSE(exists(run));
  EXPECT_EQ(identities(), before);
  EXPECT_EQ(getuid(), 0u);
  EXPECT_EQ(geteuid(), 0u);
  done.set_value();
  other.join();
}

TEST(StepFiles, AStepIdIsOneNameInTheFolder) {
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(bad);
    // Uid 0 rules out a plain permission error, and a missing directory counts as success, so the
    // name itself must cause the refusal.
    EXPECT_NE(startd::removeRunDirectory("/tmp", bad, 0, 0), "");
  }
}

}  // namespace
