// The user-environment prolog and epilog: they run as the step's owner,
// the prolog's "env" lines reach the program and the epilog, and a
// recovery starter runs the epilog due with what the killed starter saved
// in the step's status file, unless the owner's credentials no longer
// verify here.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "starter/tests/job_chain_fixture.h"

namespace {

using job_chain_test::JobChainTest;
using startd_test::Report;

class JobChainUserExitsTest : public JobChainTest {
 protected:
  void SetUp() override {
    JobChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seen_ = sharedFolder("seen");
  }

  // Starts the machine daemon with both user-environment programs: the
  // prolog prints one "env" line on its standard output.
  std::string startWithUserExits() {
    return startStartd(programFolder() + "    JOB_USER_PROLOG = " +
                       witness("ue_prolog", seen_ + "/ue_prolog", "echo 'env FOO=bar'\n") + "\n" +
                       "    JOB_USER_EPILOG = " + witness("ue_epilog", seen_ + "/ue_epilog") + "\n");
  }

  Job* userExitsJob(int number, const std::string& dir) {
    Job* job = serialJob(number);
    setIwd(job, dir);
    firstStep(job)->setUeExitsConfigured(1);
    return job;
  }

  std::string seen_;
};

TEST_F(JobChainUserExitsTest, ThePrologsVariablesReachTheProgramAndTheEpilog) {
  ASSERT_EQ(startWithUserExits(), "");
  program("#!/bin/sh\necho FOO=$FOO\nexit 2\n");
  const std::string dir = ownFolder("real");
  ASSERT_EQ(jobStart(userExitsJob(800, dir)), 1);
  Report r = finalReport(stepIdOf(800));
  EXPECT_EQ(r.state, 11) << r.message;
  const std::string uid = "uid=" + std::to_string(vd_test::testUser(0).uid) + " ";
  std::string prolog = vd_test::TestCluster::read(seen_ + "/ue_prolog");
  std::string epilog = vd_test::TestCluster::read(seen_ + "/ue_epilog");
  EXPECT_NE(prolog.find(uid), std::string::npos) << prolog;
  EXPECT_NE(epilog.find(uid), std::string::npos) << epilog;
  EXPECT_NE(vd_test::TestCluster::read(dir + "/out").find("FOO=bar"), std::string::npos);
  EXPECT_NE(epilog.find("\nFOO=bar\n"), std::string::npos) << epilog;
  EXPECT_NE(epilog.find("VANDL_JOB_STEP_EXIT_CODE=" + std::to_string(2 << 8)), std::string::npos) << epilog;
}

// kill -9 of the running starter: the recovery starter fetches the
// owner's credentials again (81) and runs the epilog due with the
// prolog's variables read back from the status file.
TEST_F(JobChainUserExitsTest, ARecoveryStarterRunsTheEpilogOnlyForCredentialsThatVerify) {
  ASSERT_EQ(startWithUserExits(), "");
  struct Case {
    const char* name;
    int uidShift;  // of the credential the queue daemon hands the recovery starter
    bool epilogRuns;
  } const kCases[] = {
      {"credentials that verify", 0, true},
      {"credentials that no longer verify", 7, false},
  };
  int number = 810;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink((seen_ + "/ue_epilog").c_str());
    credentials_ = [shift = c.uidShift](int, Credential& cred) {
      ownerCredential(cred, shift);
      return true;
    };
    const int requests = credential_requests_.load();
    program("#!/bin/sh\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n");
    const std::string dir = ownFolder("recover-" + std::to_string(number));
    const std::string id = stepIdOf(number);
    ASSERT_EQ(jobStart(userExitsJob(number++, dir)), 1);
    pid_t starter = waitRunning(dir, id);
    ASSERT_GT(starter, 1);
    kill(starter, SIGKILL);
    Report r = finalReport(id);
    EXPECT_EQ(r.state, 15) << r.message;
    EXPECT_EQ(credential_requests_.load(), requests + 1);
    if (c.epilogRuns) {
      ASSERT_EQ(vd_test::TestCluster::waitForText(seen_ + "/ue_epilog", "VANDL_STEP_ID=" + id, 20), "");
      std::string epilog = vd_test::TestCluster::read(seen_ + "/ue_epilog");
      EXPECT_NE(epilog.find("uid=" + std::to_string(vd_test::testUser(0).uid) + " "), std::string::npos) << epilog;
      EXPECT_NE(epilog.find("\nFOO=bar\n"), std::string::npos) << epilog;
      EXPECT_EQ(r.message.find("not authorized"), std::string::npos) << r.message;
    } else {
      EXPECT_NE(r.message.find("3861-938 User credentials are not authorized."), std::string::npos) << r.message;
      EXPECT_EQ(vd_test::TestCluster::read(seen_ + "/ue_epilog"), "");
    }
    EXPECT_EQ(cluster_->waitForLog(2, "STARTD", id + ": UserTasksTerminated"), "");
  }
}

}  // namespace
