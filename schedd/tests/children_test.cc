// The queue daemon's child processes as real children: the identity each
// takes, a refused start, failures inside the child, and the quoting of an
// installation exit's arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "schedd/schedd_processes.h"
#include "schedd/tests/failing_tracker.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/sync/event.h"

namespace {

// Collects everything up to end of file. A read error ends the loop just as an end of file does,
// so the caller gets whatever came before it. Appending by length keeps any zero bytes.
std::string readAll(FileDesc* fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = fd->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A refused start keeps status at -1 and both texts empty. Otherwise status is the raw wait
// status, to be taken apart with WIFEXITED or WIFSIGNALED.
struct ChildRun {
  int rc = -1;
  int status = -1;
  std::string out, err;
};

// Starts `p` on `path` with `argv`, reads its output and waits for its end.
ChildRun run(Process& p, const char* path, std::vector<const char*> argv) {
  // The vector only borrows the callers' strings, so these must outlive the call. The closing null
  // marks the end of the argument list.
  std::vector<char*> v;
  for (const char* a : argv) v.push_back(const_cast<char*>(a));
  v.push_back(nullptr);
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  Event ended;
  ChildRun r;
  r.rc = p.open(&ended, fds, path, v.data());
  if (r.rc == 0) {
    delete fds[0];
    // The loop at the end deletes all three entries, so this one is cleared to avoid a second
    // delete.
    fds[0] = nullptr;
    // Output is read before the wait, because a child blocked on output that nobody reads would
    // never end.
    r.out = readAll(fds[1]);
    r.err = readAll(fds[2]);
    // The event lives on this stack frame, so a started child must have ended before the function
    // returns.
    ended.wait();
    r.status = p.waitStatus();
  }
  for (FileDesc* f : fds) delete f;
  return r;
}

class ChildrenTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    vd_test::TestUsersTest::SetUp();
    // A skip in the base class returns only from the base's SetUp, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    ProcessQueuedInterrupt::initStatics();
    saved_admin_ = SorvaneUidName;
    // The administrative user is test user 1 while the owner in the tests is test user 0, so a
    // printed uid tells which identity was taken.
    SorvaneUidName = vd_test::testUser(1).name.c_str();
    // Children running as another user need search permission to reach files in this directory.
    chmod(dir_.path().c_str(), 0755);
  }
  void TearDown() override { SorvaneUidName = saved_admin_; }

  string saved_admin_;
  vd_test::TempDir dir_;
  vd_test::ReaperThread reaper_;
};

using schedd_test::FailingTracker;

// Fails the identity step without trying it, so the child's reaction can be tested whatever rights
// the test has.
class FailingVandl : public VandlProcess {
 protected:
  int takeIdentity(int* error) override {
    *error = EPERM;
    return -1;
  }
};

TEST_F(ChildrenTest, TrackerRunsAsTheOwner) {
  const vd_test::TestUser& u = vd_test::testUser(0);
  TrackerProcess p(u.name.c_str());
  ChildRun r = run(p, "/usr/bin/id", {"id", "-u"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::to_string(u.uid) + "\n");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
}

TEST_F(ChildrenTest, UnknownOwnerIsRefusedBeforeTheFork) {
  TrackerProcess p("no-such-user-here");
  std::string marker = dir_.file("ran");
  ChildRun r = run(p, "/usr/bin/touch", {"touch", marker.c_str()});
  EXPECT_EQ(r.rc, -1);
  // No pid and no marker file together show that nothing was started.
  EXPECT_EQ(p.pid(), -1);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(ChildrenTest, TrackerThatCannotTakeTheOwnerExits255AndSaysWhy) {
  FailingTracker p(vd_test::testUser(0).name.c_str());
  std::string marker = dir_.file("ran");
  ChildRun r = run(p, "/usr/bin/touch", {"touch", marker.c_str()});
  // The start itself succeeds because the identity is taken in the child, so the failure shows
  // only in the wait status and the error text.
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 255) << r.status;
  // The 1 is EPERM.
  EXPECT_NE(r.err.find("Error: cannot set user to " + vd_test::testUser(0).name + ". errno = 1"), std::string::npos)
      << r.err;
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(ChildrenTest, VandlProcessRunsAsTheAdministrativeUser) {
  VandlProcess p;
  ChildRun r = run(p, "/usr/bin/id", {"id", "-u"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::to_string(vd_test::testUser(1).uid) + "\n");
}

// The administrative user is the configuration's VANDL_USERID: read from
// the file, its name, ids and group reach the child.
TEST_F(ChildrenTest, VandlProcessRunsAsTheConfiguredVandlUserid) {
  const vd_test::TestUser& admin = vd_test::testUser(1);
  std::string hosts = dir_.file("hosts");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // config() reads it.
  std::ofstream(hosts) << "127.0.0.11 node1\n";
  std::string path = dir_.file("Vandl_config");
  std::ofstream(path) << "HOSTS_FILE = " << hosts << "\nHOSTNAME = node1\nVANDL_USERID = " << admin.name << "\n";
  // SetUp already stored the expected name. Overwriting it proves that the value checked below
  // came from the file.
  SorvaneUidName = "root";
  ASSERT_EQ(config(path.c_str(), 0), 0);
  EXPECT_STREQ(SorvaneUidName.c_str(), admin.name.c_str());
  VandlProcess uid;
  ChildRun r = run(uid, "/usr/bin/id", {"id", "-u"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::to_string(admin.uid) + "\n");
  VandlProcess gid;
  r = run(gid, "/usr/bin/id", {"id", "-g"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::to_string(admin.gid) + "\n");
  vd::clearConfig();
}

TEST_F(ChildrenTest, VandlProcessThatCannotTakeTheAdministrativeUserAbortsAndRunsNothing) {
  // A file left by an earlier run would make the last check fail.
  unlink("/tmp/setpcred_failure");
  FailingVandl p;
  std::string marker = dir_.file("ran");
  ChildRun r = run(p, "/usr/bin/touch", {"touch", marker.c_str()});
  ASSERT_EQ(r.rc, 0);
  // Unlike the tracker, which exits with 255, this child dies by a signal.
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << r.status;
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_NE(access("/tmp/setpcred_failure", F_OK), 0);
}

TEST_F(ChildrenTest, InstallationExitGetsEveryArgumentAsOneUnchangedWord) {
  // The shell's printf repeats its format for each argument, so "a blank" and "" give the lines
  // "[a blank]" and "[]".
  std::string exitProgram = dir_.write("exit.sh", "#!/bin/sh\nprintf '[%s]\\n' \"$@\"\n", 0755);
  // Each word would change if a shell read it unquoted: blanks and newlines split, the semicolon
  // starts a touch, the substitution runs and the empty word vanishes. The two adjacent literals
  // form one word.
  const std::vector<const char*> words = {"a blank", "x;touch " "/tmp/vd-muster-injected", "it's", "$(id -u)",
                                          "one\ntwo", ""};
  unlink("/tmp/vd-muster-injected");
  // The first entry is the program's own name, which "$@" leaves out, so the expected text is
  // built from the words alone.
  std::vector<const char*> argv = {"exit.sh"};
  argv.insert(argv.end(), words.begin(), words.end());
  MusterVandlProcess p;
  ChildRun r = run(p, exitProgram.c_str(), argv);
  ASSERT_EQ(r.rc, 0);
  std::string expected;
  for (const char* w : words) expected += std::string("[") + w + "]\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(access("/tmp/vd-muster-injected", F_OK), 0);

  MusterVandlProcess alone;
  r = run(alone, exitProgram.c_str(), {"exit.sh"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[]\n");  // printf with no argument prints its format once
}

TEST(UserProxyProcessTest, CountsFromZeroAndTheLastReleaseDestroysIt) {
  // This test does not use the fixture, so it makes the call that SetUp makes for the others.
  ProcessQueuedInterrupt::initStatics();
  string error;
  // Allocated with new and never deleted here, because the release that brings the count back to 0
  // destroys it.
  UserProxyProcess* p = new UserProxyProcess("-r", nullptr, error);
  EXPECT_EQ(p->display_ref(), 0);
  EXPECT_NE(std::string(p->program().c_str()).find("/vduserproxy"), std::string::npos);
  EXPECT_EQ(p->get_ref("test"), 1);
  EXPECT_EQ(p->rel_ref("test"), 0);  // deleted: the sanitizer sees any later use
}

}  // namespace
