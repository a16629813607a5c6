// The exclusive-use accounting programs around a step that shares its
// machine with nobody. They live at fixed paths under /usr, which this
// machine does not have: the test program runs in a mount namespace of
// its own with an overlay on /usr that holds stand-ins, so the host's
// /usr stays as it is. The machine daemon and the starters it starts
// inherit the namespace.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "starter/tests/job_chain_fixture.h"
#include "tests/support/fixture_required.h"
#include "tests/support/mount_namespace.h"
#include "vdapi/model/step_enums.h"

namespace {

using job_chain_test::JobChainTest;
using startd_test::Report;

const char kAcctBin[] = "/usr/lpp/rys/bin";

class JobChainAcctTest : public JobChainTest {
 protected:
  void SetUp() override {
    JobChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VD_REQUIRE_FIXTURE(overlayOnUsr());
    seen_ = sharedFolder("seen");
    log_ = seen_ + "/order";
    stub("SJSJSJSJ", "start");
    stub("EJEJEJEJ", "stop");
  }

  // Once per test program: the overlay stays for all its tests. "" or
  // why not.
  static std::string overlayOnUsr() {
    static std::string why = [] {
      if (std::string w = vd_test::overlayOnUsr(); !w.empty()) return w;
      if (system((std::string("mkdir -p ") + kAcctBin).c_str()) != 0) return std::string("mkdir failed");
      return std::string();
    }();
    return why;
  }

  // An accounting stand-in that appends "<word> <its argument> <its uid>"
  // to the order log.
  void stub(const std::string& name, const std::string& word, mode_t mode = 0755) {
    std::string path = std::string(kAcctBin) + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho " << word << " \"$1\" $(id -u) >> " << log_ << "\n";
    chmod(path.c_str(), mode);
  }

  // The machine daemon with accounting on and administrator programs
  // that log their turn.
  std::string startWithAccounting() {
    addConfig("EXCLUSIVE_ACCOUNTING = true\nVANDL_USERID = root\n");
    if (HasFatalFailure()) return "the configuration could not be written";
    return startStartd(programFolder() + "    JOB_PROLOG = " +
                       witness("prolog", seen_ + "/prolog", "echo prolog >> " + log_ + "\n") + "\n" +
                       "    JOB_EPILOG = " + witness("epilog", seen_ + "/epilog", "echo epilog >> " + log_ + "\n") +
                       "\n");
  }

  Job* exclusiveJob(int number, int sharing = NOT_SHARED) {
    Job* job = serialJob(number);
    firstStep(job)->setSharing(sharing);
    return job;
  }

  std::string order() { return vd_test::TestCluster::read(log_); }
  void clearOrder() { unlink(log_.c_str()); }

  std::string seen_, log_;
};

TEST_F(JobChainAcctTest, TheProgramsRunAroundThePrologAndEpilogWithTheOwnersUid) {
  ASSERT_EQ(startWithAccounting(), "");
  const std::string uid = std::to_string(vd_test::testUser(0).uid);
  program("#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    int sharing;
    mode_t startMode;
    std::string order;
  } const kCases[] = {
      {"not shared", NOT_SHARED, 0755, "start " + uid + " 0\nprolog\nepilog\nstop " + uid + " 0\n"},
      {"a start program that cannot be executed", NOT_SHARED, 0644, "prolog\nepilog\nstop " + uid + " 0\n"},
      {"shared", SHARED, 0755, "prolog\nepilog\n"},
  };
  int number = 900;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clearOrder();
    stub("SJSJSJSJ", "start", c.startMode);
    std::string id = stepIdOf(number);
    ASSERT_EQ(jobStart(exclusiveJob(number++, c.sharing)), 1);
    Report r = finalReport(id);
    EXPECT_EQ(r.state, 11) << r.message;
    EXPECT_EQ(order(), c.order);
  }
}

// Neither a stop program that cannot be executed nor one that fails
// fails the step: it ends Complete, once, with its program's exit code.
TEST_F(JobChainAcctTest, AFailingStopProgramLeavesTheStepCompleted) {
  ASSERT_EQ(startWithAccounting(), "");
  const std::string uid = std::to_string(vd_test::testUser(0).uid);
  program("#!/bin/sh\nexit 3\n");
  struct Case {
    const char* name;
    std::string stop;  // the stop program's text
    mode_t mode;
    std::string order;
  } const kCases[] = {
      {"a stop program that cannot be executed", "#!/bin/sh\necho stop >> " + log_ + "\n", 0644,
       "start " + uid + " 0\nprolog\nepilog\n"},
      {"a stop program that exits with 5", "#!/bin/sh\necho stop >> " + log_ + "\nexit 5\n", 0755,
       "start " + uid + " 0\nprolog\nepilog\nstop\n"},
  };
  int number = 920;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clearOrder();
    std::string path = std::string(kAcctBin) + "/EJEJEJEJ";
    std::ofstream(path) << c.stop;
    chmod(path.c_str(), c.mode);
    std::string id = stepIdOf(number);
    ASSERT_EQ(jobStart(exclusiveJob(number++)), 1);
    Report r = finalReport(id);
    EXPECT_EQ(r.state, 11) << r.message;
    EXPECT_TRUE(WIFEXITED(r.exitStatus) && WEXITSTATUS(r.exitStatus) == 3) << r.exitStatus;
    EXPECT_EQ(r.message.find("Cannot exec"), std::string::npos) << r.message;
    std::vector<int> seen = states(id);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 12), 0) << "the step was rejected";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 11), 1) << "the step ended more than once";
    EXPECT_EQ(order(), c.order);
  }
  // The failure names the program it could not run.
  EXPECT_EQ(waitStarterLog("Failing command: /usr/lpp/rys/bin/EJEJEJEJ"), "");
  stub("EJEJEJEJ", "stop");
}

// A recovery starter reads back that accounting was on and runs the stop
// program after the epilog.
TEST_F(JobChainAcctTest, ARecoveredStepRunsTheStopProgram) {
  ASSERT_EQ(startWithAccounting(), "");
  const std::string uid = std::to_string(vd_test::testUser(0).uid);
  std::string id = stepIdOf(910);
  program("#!/bin/sh\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n");
  const std::string dir = ownFolder("recover");
  Job* job = exclusiveJob(910);
  setIwd(job, dir);
  ASSERT_EQ(jobStart(job), 1);
  pid_t starter = waitRunning(dir, id);
  ASSERT_GT(starter, 1);
  kill(starter, SIGKILL);
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 15) << r.message;
  EXPECT_EQ(order(), "start " + uid + " 0\nprolog\nepilog\nstop " + uid + " 0\n");
}

}  // namespace
