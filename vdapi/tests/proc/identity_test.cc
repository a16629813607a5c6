/*
 * Checks that a switch of the effective user stays within its thread, nests like a stack and
 * changes nothing when it fails, and that a forked child can take on a user's whole identity. The
 * tests expect to start as root and to be root again after the last undo. Permanent changes of
 * user happen in a child, which reports back through its exit status or its output.
 */
#include "vdapi/proc/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/proc/process.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/proc/user_env.h"

namespace {

using IdentityTest = vd_test::TestUsersTest;

TEST_F(IdentityTest, TwoThreadsSwitchToTwoUsersAtOnceAndOnlyThemselves) {
  vd_test::TempDir dir;
  // Three parties each: the two workers and the test thread. The first barrier opens when both
  // workers are switched, the second holds them there while the test thread reads its own ids.
  std::barrier<> switched(3), checked(3);
  struct Seen {
    uid_t euid = 0;
    int rc = -1;
  } seen[2];
  auto body = [&](int i) {
    const vd_test::TestUser& user = vd_test::testUser(i);
    {
      vd::EuidSwitch as_user(user.uid);
      seen[i].rc = as_user.ok() ? 0 : -1;
      seen[i].euid = geteuid();
      // The kernel gives a new file the creating thread's effective ids, so the owner found later
      // shows who this thread was. O_EXCL rules out a file that was there before.
      std::unique_ptr<FileDesc> f(FileDesc::open(dir.file(user.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      if (f) f->write("x", 1);
      switched.arrive_and_wait();  // both threads are switched now
      checked.arrive_and_wait();
    }
    seen[i].euid = geteuid();  // back to root
  };
  std::thread a(body, 0), b(body, 1);
  switched.arrive_and_wait();
  // The switches did not reach this thread.
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
  checked.arrive_and_wait();
  // The workers write to seen after the last barrier, so only the joins make it safe to read.
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    const vd_test::TestUser& user = vd_test::testUser(i);
    SCOPED_TRACE(user.name);
    EXPECT_EQ(seen[i].rc, 0);
    EXPECT_EQ(seen[i].euid, 0u);
    struct stat st;
    ASSERT_EQ(stat(dir.file(user.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
  }
}

TEST_F(IdentityTest, SwitchesNestAndUnwind) {
  const vd_test::TestUser& user = vd_test::testUser(0);
  ASSERT_EQ(vd::setThreadEuid(user.uid), 0);
  EXPECT_EQ(geteuid(), user.uid);
  EXPECT_EQ(getegid(), user.gid);
  // Switching to root is a level of its own, not an undo. The levels are now user 0 and root; the
  // next switch makes the depth 3.
  ASSERT_EQ(vd::setThreadEuid(0), 0);  // root again for a moment
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
  ASSERT_EQ(vd::setThreadEuid(vd_test::testUser(1).uid), 0);
  EXPECT_EQ(vd::threadEuidDepth(), 3);
  EXPECT_EQ(vd::unsetThreadEuid(), 0);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(vd::unsetThreadEuid(), 0);
  EXPECT_EQ(geteuid(), user.uid);
  // Two undos have left one level, the switch to user 0. Restoring drops what is left and returns
  // 1 here.
  EXPECT_EQ(vd::restoreThreadIdentity(), 1);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(vd::unsetThreadEuid(), 0);  // nothing left to undo
  EXPECT_EQ(vd::threadEuidDepth(), 0);
}

TEST_F(IdentityTest, AUidWithoutUserIsRefusedAndNothingChanges) {
  // Cleared first, so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_EQ(vd::setThreadEuid(4000000000u), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vd::threadEuidDepth(), 0);
  vd::EuidSwitch none(4000000000u);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(IdentityTest, SetpcredOutsideAChildLooksTheUserUp) {
  const vd_test::TestUser& user = vd_test::testUser(1);
  // The real ids change too, which the test process could not take back, so a child does it. It
  // leaves by _exit, which skips the exit handlers and buffered output copied from the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // Starts at -1, so a 0 afterwards shows that the call stored its result.
    int err = -1;
    int ok = vd_linux_setpcred(user.name.c_str(), &err) == 0 && err == 0 && getuid() == user.uid &&
             geteuid() == user.uid && getgid() == user.gid;
    int bad = vd_linux_setpcred("no-such-user-vd", &err) != 0 && err == ENOENT;
    _exit(ok && bad ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
}

// The starter's last step: the child takes the user and runs the command
// in the user's environment.
class UserEnvProcess : public Process {
 public:
  // Only the pointer to the command is kept, so the text must outlive this object.
  UserEnvProcess(const std::string& user, const char* command) : user_(user), command_(command) {}

 protected:
  int prepare() override { return prepareCredentials(user_.c_str()); }
  int initialize() override {
    int err = 0;
    return vd_linux_setpcred(user_.c_str(), &err);
  }
  int execIt() override {
    // USER= and HOME= are left empty for vdsetpenv to fill in from the user, while SHELL and TZ
    // pass through as given. The expected output below also shows LOGNAME added at the end.
    static char* env[] = {const_cast<char*>("USRENVIRON:"),     const_cast<char*>("USER="),  const_cast<char*>("HOME="),
                          const_cast<char*>("SHELL=/bin/bash"), const_cast<char*>("TZ=UTC"), nullptr};
    return vdsetpenv(user_.c_str(), vd::kPenvUserVars, env, command_);
  }

 private:
  std::string user_;
  const char* command_;
};

TEST_F(IdentityTest, VdsetpenvRunsTheCommandInTheUsersEnvironment) {
  ProcessQueuedInterrupt::initStatics();
  const vd_test::TestUser& user = vd_test::testUser(0);
  struct Case {
    const char* command;
    std::string expected;
  };
  // In the second case the leading blanks are skipped and printf repeats its format for each
  // argument, so 'a b' stays one word and gives "a b|".
  const Case cases[] = {
      {"/usr/bin/env",
       "USER=" + user.name + "\nHOME=/nonexistent\nSHELL=/bin/bash\nTZ=UTC\nLOGNAME=" + user.name + "\n"},
      // The text after "-c" is one argument: the shell sees the whole line.
      {"  /bin/sh -c exec /usr/bin/printf '%s|' \"$USER\" 'a b'", user.name + "|a b|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    UserEnvProcess child(user.name, c.command);
    FileDesc* fds[3] = {nullptr, nullptr, nullptr};
    char* const unused[] = {const_cast<char*>("unused"), nullptr};  // execIt runs the command instead
    ASSERT_EQ(child.open(nullptr, fds, "unused", unused), 0);
    std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
    in.reset();
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = out->read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(text, c.expected);
    // Waiting comes after reading to end of file; a child blocked on a full pipe would never end.
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(child.waitStatus(), 0);
  }
}

}  // namespace
