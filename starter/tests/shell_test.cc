// The starter's command line, its exit codes and its idle life, with the
// real program and a scripted machine daemon on its Unix path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "starter/tests/starter_fixture.h"
#include "tests/support/scripted_peer.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/vd_stream.h"

namespace vd_test {
namespace {

// Adds nothing to the fixture. It gives the command-line tests a suite of their own and serves as
// the base of IdleStarter, which puts a machine daemon behind the same cluster directory.
class StarterShell : public StarterCluster {};

TEST_F(StarterShell, CommandLinesGiveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* log;  // in the log, or on standard output/error when the log is not open yet
  } const kCases[] = {
      {{"-p"}, 2, "Startd protocol version was not passed. Exiting"},
      {{"-p", "abc"}, 3, "Non-numeric startd protocol version\"abc\" was passed. Exiting"},
      {{"-p", "123"}, 4, "Startd protocol version \"123\" does not match starter protocol version \"122\". Exiting"},
      {{"-pv"}, 5, "Usage: Vandl_starter [-p int] [-v] [-c <directory>]"},
      {{"-x"}, 5, "Usage: Vandl_starter [-p int] [-v] [-c <directory>]"},
      {{"-v"}, 1, "Vandl_starter    "},
      {{"-p", "122", "-c", "/elsewhere"}, 9, "Starter exiting"},
      // No machine daemon on either path: AvailableStarter cannot go.
      {{"-p", "0122"}, 8, "Cannot send starter available to Startd. Exiting"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args{program_};
    std::string trace;
    for (const std::string& a : c.args) {
      args.push_back(a);
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    ::unlink(dir_.file("stdout").c_str());
    // start() opens the shared stdout file for appending, so without the unlink above, text left
    // by an earlier case could satisfy this case's search. The logs need no such step, since their
    // names carry the pid.
    pid_t pid = start(args);
    EXPECT_EQ(waitExit(pid), c.code);
    std::string seen = logOf(pid) + stdoutText();
    EXPECT_NE(seen.find(c.log), std::string::npos) << seen;
  }
}

TEST_F(StarterShell, ADifferentCommDirectoryMailsTheAdministrators) {
  pid_t pid = start({program_, "-p", "122", "-c", "/elsewhere"});
  ASSERT_EQ(waitExit(pid), 9);
  std::vector<std::string> got = mails();
  ASSERT_EQ(got.size(), 1u);
  const std::string& m = got[0];
  EXPECT_NE(m.find("Subject: Vandrel Problem"), std::string::npos) << m;
  EXPECT_NE(m.find("The communication directory, \"/elsewhere\",  in use by startd on \"node1\""), std::string::npos) << m;
  EXPECT_NE(m.find("Starter processes cannot run on node1 with this inconsistency."), std::string::npos) << m;
  EXPECT_NE(m.find("or Vandrel must be recycled on node1"), std::string::npos) << m;
  // The same -c as COMM passes the check and mails nothing.
  pid = start({program_, "-p", "122", "-c", comm_});
  // Exit code 8 instead of 9 is the proof that the directory check was passed: the starter got as
  // far as announcing itself, and no daemon listens in this fixture. The count stays 1 because
  // mails() still finds the mail of the first start.
  EXPECT_EQ(waitExit(pid), 8);
  EXPECT_EQ(mails().size(), 1u);
}

// The scripted machine daemon takes 129 and records the pid it names.
class IdleStarter : public StarterShell {
 protected:
  // The base SetUp comes first because it makes the COMM directory in which the peer's socket is
  // created. The peer must listen before a test starts a starter, which would otherwise leave with
  // exit code 8.
  void SetUp() override {
    StarterShell::SetUp();
    peer_.on(129, [this](ScriptedRequest& r) {
      int pid = 0;
      // A request without a readable pid leaves the old value, so the comparison with the child's
      // pid fails.
      if (r.readInt(pid)) announced_ = pid;
    });
    ASSERT_EQ(peer_.startUnix(startdPath()), "");
  }
  // The handler writes announced_, which is destroyed before peer_ because it is declared after
  // it. Stopping the peer here ends its work while both members still exist.
  void TearDown() override {
    peer_.stop();
    StarterShell::TearDown();
  }
  ScriptedPeer peer_;
  std::atomic<int> announced_{0};
};

TEST_F(IdleStarter, AnnouncesItsPidAndLeavesOnSigterm) {
  pid_t pid = start({program_, "-p", "122"});
  ASSERT_TRUE(peer_.waitServed(129, 1)) << logOf(pid);
  EXPECT_EQ(announced_.load(), pid);
  ASSERT_TRUE(waitLog(pid, "STARTER starting up"));
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(access(logPath(pid).c_str(), F_OK), -1) << "the idle starter's log is removed";
}

TEST_F(IdleStarter, SigintAndSigquitBeforeAJobManager) {
  struct Case {
    int sig;
    const char* line;
  } const kCases[] = {
      {SIGINT, "STARTER received SIGINT before Job Manager is created.Exiting"},
      {SIGQUIT, "STARTER received SIGQUIT before Job Manager is created.Exiting"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sig);
    // The served count runs on across the cases, since they share one peer. Waiting for before + 1
    // makes each case wait for its own starter and not for the announcement of the previous one.
    int before = peer_.served(129);
    pid_t pid = start({program_, "-p", "122"});
    ASSERT_TRUE(peer_.waitServed(129, before + 1)) << logOf(pid);
    ASSERT_TRUE(waitLog(pid, "STARTER starting up"));
    kill(pid, c.sig);
    EXPECT_EQ(waitExit(pid), 0);
    // The log is read after the exit here, so these two signals must leave it in place, unlike
    // SIGTERM, which removes it.
    EXPECT_NE(logOf(pid).find(c.line), std::string::npos) << logOf(pid);
  }
}

TEST_F(IdleStarter, PollingFrequencyZeroWarns) {
  // The extra text is appended to the defaults, so the file sets POLLING_FREQUENCY twice, first to
  // 1 and then to 0. The test depends on the later line taking effect.
  writeConfig("POLLING_FREQUENCY = 0\n");
  pid_t pid = start({program_, "-p", "122"});
  EXPECT_TRUE(waitLog(pid, "The \"POLLING_FEQUENCY\" value (0) is not valid. Using default 5000 milliseconds."))
      << logOf(pid);
  kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(IdleStarter, AnOrphanedIdleStarterLeaves) {
  // The starter's parent is a shell that starts it and exits.
  std::string script = dir_.write("spawn.sh",
                                  "#!/bin/sh\n" + program_ + " -p 122 >/dev/null 2>&1 &\necho $! > " +
                                      dir_.file("child.pid") + "\n",
                                  0755);
  pid_t shell = start({script});
  ASSERT_EQ(waitExit(shell), 0);
  // atoi gives 0 for an empty or missing pid file. The check below must stop the test then,
  // because kill with pid 0 addresses the test's own process group.
  int pid = atoi(TempDir::read(dir_.file("child.pid")).c_str());
  ASSERT_GT(pid, 0);
  // The orphan check runs every second (POLLING_FREQUENCY 1); the log goes
  // with the starter.
  bool gone = false;
  // The starter is a grandchild, so waitExit cannot collect it. Signal 0 only probes whether the
  // pid exists; 3000 rounds of 10 ms allow about 30 seconds.
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = kill(pid, 0) != 0;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the orphaned starter " << pid << " still runs";
  EXPECT_EQ(access(logPath(pid).c_str(), F_OK), -1);
}

}  // namespace
}  // namespace vd_test
