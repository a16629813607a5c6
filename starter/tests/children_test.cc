// The starter's children with a small job manager: the user's identity
// and environment, exec failures, the prolog's "env" lines, the
// checkpoint program's header, and signals to a child's process group.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "starter/environment.h"
#include "starter/job_mgr.h"
#include "starter/starter_process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/proc/user_env.h"

namespace vd_test {
namespace {

// Runs real child processes through StarterProcess and its prolog and checkpoint kinds, and checks
// how their output, ends and failures come back. setpenv starts the program; runUntil then stands
// in for the starter's loop, reading ready pipes and collecting ended children until the awaited
// state holds. The job manager's exit hooks just count their calls, so a test can tell an exit
// handled twice from one handled once. A test with a pipe calls initPipe before setpenv and closes
// its own copy of the child's end afterwards.
class TestMgr : public JobMgr {
 public:
  TestMgr() : JobMgr(nullptr, nullptr) {}
  const char* jobType() override { return "SERIAL"; }
  void startupFailure(string& msg, const char*) override {
    vd::sendStartupFailure(failure_path, msg);
    // Ends the child at once, without the exit handlers and stdio flushing it shares with the test
    // process. The 255 is the status the exec failure table expects for the reported kinds.
    _exit(255);
  }
  // The master task leads its own process group; the other kinds' set-up
  // is the chain's (job_chain_test.cc), none here.
  int initMasterTask() override { return setpgid(0, 0); }
  int initRYAcct() override { return 0; }
  int initProlog() override { return 0; }
  int initUeProlog() override { return 0; }
  int initCheckPriv() override { return 0; }
  int initTask() override { return 0; }
  int initEpilog() override { return 0; }
  int initUeEpilog() override { return 0; }
  int initCkptProcess() override { return 0; }
  void uePrologExit() override { ++ue_prolog_exits; }
  void ckptStarterExit(StarterProcess*) override { ++ckpt_exits; }
  void masterTaskExit(StarterProcess*) override { ++master_exits; }
  std::string failure_path;
  int ue_prolog_exits = 0;
  int ckpt_exits = 0;
  int master_exits = 0;
};

class ChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessQueuedInterrupt::initStatics(); }
  // Runs the loop's work (pipes, child ends) until `done` holds, at most
  // 20 s; false when it did not.
  bool runUntil(const std::function<bool()>& done, bool pipes = true) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the deadline, so one that already holds returns true without
    // any dispatching.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (pipes) FileDesc::dispatchReady(10);
      ProcessQueuedInterrupt::process_manager->childSignal();
      // Without pipes nothing else in the loop waits, so this pause keeps it from spinning. Output
      // stays unread in that mode, which lets a test see a child's end before its data.
      if (!pipes) usleep(10000);
    }
    return true;
  }
  TempDir dir_;
  TestMgr mgr_;
};

TEST_F(ChildrenTest, AProgramRunsAsTheOwnerWithItsEnvironment) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  const TestUser& u = testUser(0);
  std::string out = dir_.file("out");
  FileDesc* file = FileDesc::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_NE(file, nullptr);
  // Output and errors share one file, so any complaint from the shell would also break the exact
  // comparison below.
  FileDesc* fds[3] = {nullptr, file, file};
  StarterProcess p(&mgr_, StarterProcess::kUeEpilog);
  char foo[] = "FOO=bar";
  char* env[] = {foo, nullptr};
  // The text after -c has to reach sh as one script; split at blanks, sh would run a bare echo.
  // The list passed in holds FOO alone, so the name expected for $USER must come from setpenv.
  ASSERT_EQ(p.setpenv(nullptr, 3, fds, u.name.c_str(), vd::kPenvUserVars, env,
                      "/bin/sh -c echo $(id -u) $(id -g) $FOO $USER"),
            0);
  ASSERT_TRUE(runUntil([&] { return !p.running(); }));
  delete file;
  EXPECT_EQ(TempDir::read(out), std::to_string(u.uid) + " " + std::to_string(u.gid) + " bar " + u.name + "\n");
  EXPECT_EQ(p.waitStatus(), 0);
  EXPECT_GT(p.resourceUsage().ru_maxrss, 0);
}

TEST_F(ChildrenTest, AnExecFailureIsReportedToTheStarter) {
  ScriptedPeer starter;
  std::mutex lock;
  std::string text;
  starter.on(87, [&](ScriptedRequest& r) {
    int pid = 0;
    std::string message;
    if (!r.readInt(pid) || !r.readString(message)) return;
    r.stream.skiprecord();
    {
      std::lock_guard<std::mutex> g(lock);
      text = message;
    }
    r.answerInt(1);
  });
  mgr_.failure_path = dir_.file(".node1.45.0_child_sun");
  ASSERT_EQ(starter.startUnix(mgr_.failure_path), "");
  struct Case {
    int kind;
    int status;
    bool reported;
  } const kCases[] = {
      {StarterProcess::kMasterTask, 255, true},
      {StarterProcess::kUeEpilog, 255, true},
      {StarterProcess::kCheckPriv, 4, false},
      {StarterProcess::kCkptProgram, 4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    // The peer serves all four cases, so each one compares with the count at its own start: the
    // master task moves it from 0 to 1, the epilog from 1 to 2, and the last two must leave it at
    // 2.
    int before = starter.served(87);
    StarterProcess p(&mgr_, c.kind);
    std::string missing = dir_.file("no-such-program") + " arg";
    ASSERT_EQ(p.setpenv(nullptr, -1, nullptr, "root", 0, nullptr, missing.c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return !p.running(); }, false));
    ASSERT_TRUE(WIFEXITED(p.waitStatus()));
    EXPECT_EQ(WEXITSTATUS(p.waitStatus()), c.status);
    if (c.reported) {
      // The child's end does not prove that the peer is done with the request, so this wait comes
      // before text is read.
      ASSERT_TRUE(starter.waitServed(87, before + 1));
      std::lock_guard<std::mutex> g(lock);
      EXPECT_NE(text.find("Cannot exec process for " + std::string(p.name().c_str())), std::string::npos) << text;
      EXPECT_NE(text.find("stat check of command \"" + dir_.file("no-such-program") + "\" returned errno=2"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(starter.served(87), before);
    }
  }
  // The handler uses lock and text by reference, and both are destroyed before starter, which was
  // declared first. Stopping here ends that use in time.
  starter.stop();
}

TEST_F(ChildrenTest, PrologEnvLinesBecomeUserVariables) {
  Environment env;
  PrologProcess p(&mgr_, &env, nullptr);
  ASSERT_GE(p.initPipe(), 0);
  FileDesc* fds[3] = {nullptr, p.processPipe(1), nullptr};
  // Of the four lines just the first is both marked env and of the form NAME=value. The others
  // lack an equals sign, lack the env mark, or are 5000 characters long, so one variable is
  // expected.
  std::string script = dir_.write("prolog.sh",
                                  "#!/bin/sh\n"
                                  "echo 'env FOO=bar'\n"
                                  "echo 'env BAD LINE'\n"
                                  "echo 'export FOO=1'\n"
                                  "echo '" + std::string(5000, 'x') + "'\n",
                                  0755);
  ASSERT_EQ(p.setpenv(nullptr, 3, fds, "root", 0, nullptr, script.c_str()), 0);
  // While the test holds the write end open, the pipe never reports its end, even after the script
  // has finished.
  p.closePipe(1);
  ASSERT_TRUE(runUntil([&] { return mgr_.ue_prolog_exits > 0; }));
  // Nothing more arrives.
  runUntil([] { return false; }, true) ;
  // The wait above has a condition that never holds, so it pumps for the full 20 s; a second exit
  // call would show here.
  EXPECT_EQ(mgr_.ue_prolog_exits, 1);
  ASSERT_EQ(env.userVars().size(), 1);
  EXPECT_STREQ(env.userVars()[0].c_str(), "FOO=bar");
}

TEST_F(ChildrenTest, APrologThatEndsFirstIsHandledAfterItsOutput) {
  Environment env;
  PrologProcess p(&mgr_, &env, nullptr);
  ASSERT_GE(p.initPipe(), 0);
  FileDesc* fds[3] = {nullptr, p.processPipe(1), nullptr};
  ASSERT_EQ(p.setpenv(nullptr, 3, fds, "root", 0, nullptr, "/bin/echo env EARLY=1"), 0);
  p.closePipe(1);
  // The child's end first, its output unread.
  ASSERT_TRUE(runUntil([&] { return !p.running(); }, false));
  EXPECT_EQ(mgr_.ue_prolog_exits, 0) << "not before the pipe's end";
  ASSERT_TRUE(runUntil([&] { return p.pipeClosed(); }));
  EXPECT_EQ(mgr_.ue_prolog_exits, 1);
  ASSERT_EQ(env.userVars().size(), 1);
  EXPECT_STREQ(env.userVars()[0].c_str(), "EARLY=1");
}

TEST_F(ChildrenTest, AShortCheckpointHeaderGivesTheFirstWord) {
  CkptStarterProcess p(&mgr_, string("checkpoint program"));
  ASSERT_GE(p.initPipe(), 0);
  FileDesc* fds[3] = {nullptr, p.processPipe(1), nullptr};
  // printf turns the octal escapes into six bytes: 1 0 0 0 2 0. The first four make the word 1 in
  // little-endian order; the remaining two do not fill a word, so result()[1] must be 0, not 2.
  ASSERT_EQ(p.setpenv(nullptr, 3, fds, "root", 0, nullptr, "/usr/bin/printf \\001\\000\\000\\000\\002\\000"), 0);
  p.closePipe(1);
  ASSERT_TRUE(runUntil([&] { return mgr_.ckpt_exits > 0; }));
  EXPECT_EQ(p.result()[0], 1);
  EXPECT_EQ(p.result()[1], 0);
  EXPECT_EQ(p.result()[2], 0);
  EXPECT_EQ(p.result()[3], 0);
}

TEST_F(ChildrenTest, SignalsToTheGroup) {
  std::string counts = dir_.file("conts");
  std::string grandchild = dir_.file("grandchild");
  StarterProcess p(&mgr_, StarterProcess::kMasterTask);
  // The trap is set before the grandchild's pid is written, so a filled file means SIGCONT can be
  // caught. The short sleeps matter because the shell runs a trap only after its foreground
  // command ends.
  std::string cmd = "/bin/sh -c trap 'echo c >> " + counts + "' CONT; sleep 30 & echo $! > " + grandchild +
                    "; while :; do sleep 0.05; done";
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  ASSERT_EQ(p.setpenv(nullptr, -1, nullptr, "root", 0, env, cmd.c_str()), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (TempDir::read(grandchild).empty() && std::chrono::steady_clock::now() < deadline) usleep(10000);
  int gc = atoi(TempDir::read(grandchild).c_str());
  // A pid of 0 would make the kill below address the test's own process group.
  ASSERT_GT(gc, 0);
  EXPECT_EQ(getpgid(p.pid()), p.pid());
  EXPECT_EQ(p.signalProcessGroup(SIGCONT), 0);
  ASSERT_TRUE(runUntil([&] { return !TempDir::read(counts).empty(); }, false));
  usleep(200000);
  EXPECT_EQ(TempDir::read(counts), "c\n") << "SIGCONT once, not twice";
  EXPECT_EQ(p.signalProcessGroup(SIGKILL), 0);
  ASSERT_TRUE(runUntil([&] { return !p.running(); }, false));
  // The grandchild went with the group.
  bool gone = false;
  // kill with signal 0 still succeeds on a dead process until its new parent collects it, hence up
  // to 6000 tries of 10 ms, about 60 s.
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = kill(gc, 0) != 0;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vd_test
