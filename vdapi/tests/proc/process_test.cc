#include "vdapi/proc/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/child_side.h"
#include "vdapi/proc/identity.h"
#include "vdapi/proc/limits.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/sync/event.h"
#include "vdapi/sync/thread.h"

namespace {

// Everything a FileDesc gives until end of file.
std::string readAll(FileDesc* fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = fd->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The three parent ends that Process::open fills, deleted at the end.
struct ChildPipes {
  FileDesc* fd[3] = {nullptr, nullptr, nullptr};
  ~ChildPipes() {
    for (FileDesc* f : fd) delete f;
  }
};

char* const* args(std::initializer_list<const char*> list) {
  static thread_local std::vector<char*> v;
  v.clear();
  for (const char* a : list) v.push_back(const_cast<char*>(a));
  v.push_back(nullptr);
  return v.data();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessQueuedInterrupt::initStatics(); }
};

// A child that becomes a test user before its program runs; the user was
// looked up in the parent.
class AsUserProcess : public Process {
 public:
  explicit AsUserProcess(const std::string& user) : user_(user) {}
  bool ended = false;

 protected:
  int prepare() override { return prepareCredentials(user_.c_str()); }
  int initialize() override {
    int err = 0;
    if (vd_linux_setpcred(user_.c_str(), &err) != 0) {
      vd::childPrintf(2, "Error: cannot set user to %s. errno = %d\n", user_.c_str(), err);
      return 1;
    }
    return 0;
  }
  void terminated() override { ended = true; }

 private:
  std::string user_;
};

class ProcessUserTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    vd_test::TestUsersTest::SetUp();
    ProcessQueuedInterrupt::initStatics();
  }
};

TEST_F(ProcessUserTest, ChildAsTestUserReportsItsUidAndEndsInTerminatedWhileAPopenChildIsLeftAlone) {
  const vd_test::TestUser& user = vd_test::testUser(0);
  vd_test::ReaperThread reaper;

  // A child started by other code: its end raises SIGCHLD too, and the
  // manager must leave it to pclose.
  FILE* foreign = popen("exit 7", "r");
  ASSERT_NE(foreign, nullptr);
  char ignored[16];
  while (fread(ignored, 1, sizeof ignored, foreign) > 0) {
  }

  Event ended;
  AsUserProcess child(user.name);
  ChildPipes pipes;
  ASSERT_EQ(child.open(&ended, pipes.fd, "/bin/sh", args({"sh", "-c", "id -u; id -g; id -G"})), 0);
  delete pipes.fd[0];
  pipes.fd[0] = nullptr;
  std::string out = readAll(pipes.fd[1]);
  std::string err = readAll(pipes.fd[2]);
  EXPECT_EQ(ended.wait(), 0);
  ASSERT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.ended);
  EXPECT_TRUE(WIFEXITED(child.waitStatus()) && WEXITSTATUS(child.waitStatus()) == 0) << err;
  std::string uid = std::to_string(user.uid), gid = std::to_string(user.gid);
  EXPECT_EQ(out, uid + "\n" + gid + "\n" + gid + "\n");  // the root groups are gone

  ProcessQueuedInterrupt::process_manager->childSignal();
  int status = pclose(foreign);
  ASSERT_NE(status, -1) << "the manager reaped a child it did not start";
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ProcessUserTest, AFailedForkIsReportedAndLeavesNothingBehind) {
  // A copy of this program as a test user that may have no more processes:
  // its fork must fail.
  pid_t helper = fork();
  if (helper == 0) {
    vd::PreparedCred cred;
    struct rlimit64 none = {0, 0};
    if (vd::prepareCred(vd_test::testUser(1).name.c_str(), &cred) != 0 || vd::applyCred(cred) != 0 ||
        vd_linux_setrlimit64(RLIMIT_NPROC, &none) != 0)
      _exit(2);
    ProcessManager* manager = ProcessQueuedInterrupt::process_manager;
    int before = manager->childCount();
    Process* child = new Process;
    errno = 0;
    int rc = child->spawnl(nullptr, -1, nullptr, "/bin/true", "true", nullptr);
    int err = errno;
    bool clean =
        rc == -1 && err == EAGAIN && manager->childCount() == before && !child->running() && child->pid() == -1;
    delete child;
    _exit(clean ? 0 : 1);
  }
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Writes the exec's errno on standard error, as the daemons' children do.
class ReportingProcess : public Process {
 protected:
  void exec_failure() override { vd::childPrintf(2, "exec failed, errno = %d\n", errno); }
};

TEST_F(ProcessTest, AProgramThatCannotBeExecutedReportsExecFailure) {
  vd_test::TempDir dir;
  std::string plain = dir.write("not-a-program", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    std::string path;
    int err;
  };
  const Case cases[] = {{plain, EACCES}, {dir.file("missing"), ENOENT}, {dir.path(), EACCES}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ReportingProcess child;
    ChildPipes pipes;
    ASSERT_EQ(child.open(nullptr, pipes.fd, c.path.c_str(), args({"prog"})), 0);
    EXPECT_EQ(readAll(pipes.fd[2]), "exec failed, errno = " + std::to_string(c.err) + "\n");
    ASSERT_EQ(child.wait(), 0);
    ASSERT_TRUE(WIFEXITED(child.waitStatus()));
    EXPECT_EQ(256 - WEXITSTATUS(child.waitStatus()), c.err);
  }
}

TEST_F(ProcessTest, ABadStartIsRefusedWithoutAChild) {
  ReportingProcess child;
  errno = 0;
  EXPECT_EQ(child.spawnv(nullptr, -1, nullptr, nullptr, args({"x"})), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(child.spawnv(nullptr, -1, nullptr, "/bin/true", args({})), -1);
  EXPECT_EQ(child.wait(), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(child.kill(SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, TheChildStartsWithAnEmptySignalMaskAndDefaultActions) {
  // The daemon's state: signals blocked for its signal thread, SIGPIPE and
  // another signal ignored.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ign, old_pipe, old_usr2;
  sigemptyset(&ign.sa_mask);
  ign.sa_flags = 0;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR2, &ign, &old_usr2);

  ReportingProcess child;
  ChildPipes pipes;
  int rc = child.open(nullptr, pipes.fd, "/bin/grep", args({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(readAll(pipes.fd[1]), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(ProcessTest, TheProgramGetsOnlyTheDescriptorsHandedOver) {
  // A descriptor opened without close-on-exec by other code of the daemon.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  FileDesc* out[2];
  ASSERT_EQ(FileDesc::pipe(out), 0);
  std::unique_ptr<FileDesc> reader(out[0]);
  std::string script = "for n in 3 " + std::to_string(leaked) + " " + std::to_string(out[1]->fd()) +
                       "; do if [ -e /proc/$$/fd/$n ]; then echo open $n; fi; done; echo hello";
  ReportingProcess child;
  FileDesc* table[3] = {nullptr, out[1], out[1]};
  int pid = child.spawnl(nullptr, 3, table, "/bin/sh", "sh", "-c", script.c_str(), nullptr);
  delete out[1];
  close(leaked);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(child.pid(), pid);
  EXPECT_EQ(readAll(reader.get()), "hello\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(ProcessTest, SpawnveGivesExactlyTheEnvironment) {
  FileDesc* out[2];
  ASSERT_EQ(FileDesc::pipe(out), 0);
  std::unique_ptr<FileDesc> reader(out[0]);
  ReportingProcess child;
  FileDesc* table[2] = {nullptr, out[1]};
  char* env[] = {const_cast<char*>("A=1"), const_cast<char*>("B=two words"), nullptr};
  ASSERT_GT(child.spawnve(nullptr, 2, table, "/usr/bin/env", args({"env"}), env), 0);
  delete out[1];
  EXPECT_EQ(readAll(reader.get()), "A=1\nB=two words\n");
  EXPECT_EQ(child.wait(), 0);
}

// Notes its end.
class EndedProcess : public Process {
 public:
  bool ended = false;

 protected:
  void terminated() override { ended = true; }
};

// A start without a copy of the parent's memory: the child still gets
// "/dev/null" as its standard files, no other descriptor, every signal at
// its default action and unblocked, exactly the environment given; its
// end is delivered as any child's. A program that cannot be executed ends
// the child with its errno, as after a fork.
TEST_F(ProcessTest, ASharedSpawnStartsTheProgramAsCleanAsAFork) {
  vd_test::TempDir dir;
  const std::string seen = dir.file("seen");
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ign, old_pipe;
  sigemptyset(&ign.sa_mask);
  ign.sa_flags = 0;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);

  // The descriptors are read in a subshell, whose own output is a pipe.
  // The masks are read by the shell itself: the shell blocks every signal
  // around each child it starts, so a child reading them could see that.
  const std::string script = "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo $fds > " + seen +
                             "; for n in 3 " + std::to_string(leaked) +
                             "; do if [ -e /proc/$$/fd/$n ]; then echo open $n >> " + seen +
                             "; fi; done; while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done < /proc/$$/status >> " +
                             seen + "; echo A=$A >> " +
                             seen + "; exit 7";
  char* env[] = {const_cast<char*>("A=1"), nullptr};
  EndedProcess child;
  int pid = child.spawnveShared(nullptr, "/bin/sh", args({"sh", "-c", script.c_str()}), env);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(leaked);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(child.pid(), pid);
  ASSERT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.ended);
  EXPECT_TRUE(WIFEXITED(child.waitStatus()) && WEXITSTATUS(child.waitStatus()) == 7) << child.waitStatus();
  EXPECT_EQ(vd_test::TempDir::read(seen),
            "/dev/null /dev/null /dev/null\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nA=1\n");

  ReportingProcess missing;
  ASSERT_GT(missing.spawnveShared(nullptr, dir.file("missing").c_str(), args({"missing"}), env), 0);
  ASSERT_EQ(missing.wait(), 0);
  ASSERT_TRUE(WIFEXITED(missing.waitStatus()));
  EXPECT_EQ(256 - WEXITSTATUS(missing.waitStatus()), ENOENT);
}

TEST_F(ProcessTest, KillEndsTheChildAndAReapedChildCannotBeSignalled) {
  ReportingProcess child;
  ASSERT_GT(child.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "600", nullptr), 0);
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.wait(0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(child.kill(SIGTERM), 0);
  ASSERT_EQ(child.wait(), 0);
  EXPECT_TRUE(WIFSIGNALED(child.waitStatus()) && WTERMSIG(child.waitStatus()) == SIGTERM);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.kill(SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, AWaitForTheChildLetsAnotherThreadRun) {
  ReportingProcess child;
  ChildPipes pipes;
  ASSERT_EQ(child.open(nullptr, pipes.fd, "/bin/cat", args({"cat"})), 0);
  ASSERT_EQ(Thread::gainControl(), 1);
  // cat ends when its input closes, which needs the control.
  std::thread other([&] {
    Thread::gainControl();
    delete pipes.fd[0];
    pipes.fd[0] = nullptr;
    Thread::loseControl();
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(Thread::holdsControl());
  Thread::loseControl();
  other.join();
  EXPECT_EQ(child.waitStatus(), 0);
}

TEST_F(ProcessTest, AnObjectDeletedBeforeItsChildEndsLeavesNoZombie) {
  ProcessManager* manager = ProcessQueuedInterrupt::process_manager;
  int before = manager->childCount();
  FileDesc* in[2];
  ASSERT_EQ(FileDesc::pipe(in), 0);
  pid_t pid;
  {
    ReportingProcess child;
    FileDesc* table[1] = {in[0]};
    pid = child.spawnl(nullptr, 1, table, "/bin/cat", "cat", nullptr);
    ASSERT_GT(pid, 0);
  }
  delete in[0];
  delete in[1];  // cat sees end of file and exits
  EXPECT_EQ(manager->childCount(), before + 1);
  // The orphan is reaped by the next passes; poll against a bound.
  for (int i = 0; i < 5000 && manager->childCount() > before; ++i) {
    manager->childSignal();
    usleep(1000);
  }
  EXPECT_EQ(manager->childCount(), before);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
}

// terminated() may delete its own object, as the starter's exit handlers
// do; such an object is started without an event.
class SelfDeleting : public Process {
 public:
  explicit SelfDeleting(Event* gone) : gone_(gone) {}
  ~SelfDeleting() override { gone_->post_ready(); }

 protected:
  void terminated() override { delete this; }

 private:
  Event* gone_;
};

TEST_F(ProcessTest, TerminatedMayDeleteItsObject) {
  Event gone;
  SelfDeleting* child = new SelfDeleting(&gone);
  ASSERT_GT(child->spawnl(nullptr, -1, nullptr, "/bin/true", "true", nullptr), 0);
  vd_test::ReaperThread reaper;
  EXPECT_EQ(gone.wait(), 0);
}

TEST_F(ProcessTest, ReportStdErrLogsEachLineAndKeepsTheTextWhenAsked) {
  ReportingProcess child;
  ChildPipes pipes;
  ASSERT_EQ(child.open(nullptr, pipes.fd, "/bin/sh", args({"sh", "-c", "echo one >&2; printf two >&2"})), 0);
  string text;
  EXPECT_EQ(Process::reportStdErr(pipes.fd[2], "Cluster Metric", 1, text), 7);
  EXPECT_STREQ(text.c_str(), "one\ntwo");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace

namespace {

TEST_F(ProcessTest, TheEndCarriesTheChildsResourceUsage) {
  Process child;
  EXPECT_EQ(child.resourceUsage().ru_maxrss, 0);
  // A child that spends a little CPU time of its own.
  ASSERT_GT(child.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c",
                         "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done", nullptr),
            0);
  ASSERT_EQ(child.wait(), 0);
  const struct rusage& u = child.resourceUsage();
  EXPECT_GT(u.ru_maxrss, 0);
  EXPECT_GT(u.ru_utime.tv_sec * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1000000 + u.ru_stime.tv_usec, 0);
}

}  // namespace
