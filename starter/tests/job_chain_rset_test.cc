// Resource sets through the real machine daemon and starter: a step whose
// task instance carries a CPU list (as the central manager would give it)
// runs with exactly that affinity, the starter records the sets in the
// step's status file, and a recovery starter after kill -9 reads them back
// and frees them.
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "starter/tests/job_chain_fixture.h"
#include "vdapi/proc/status_file.h"

namespace {

using job_chain_test::JobChainTest;
using startd_test::Report;

class JobChainRsetTest : public JobChainTest {
 protected:
  // The CPUs this test may run on.
  static std::vector<int> allowedCpus() {
    cpu_set_t mask;
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) out.push_back(c);
    return out;
  }
  static TaskInstance* masterInstance(Job* job) {
    UiLink<Node>* nc = nullptr;
    Node* n = firstStep(job)->nodes().list().next(nc);
    UiLink<Task>* tc = nullptr;
    Task* t = n ? n->tasks().list().next(tc) : nullptr;
    UiLink<TaskInstance>* ic = nullptr;
    return t ? t->instances().list().next(ic) : nullptr;
  }
  // The Cpus_allowed_list of process `pid`, "" once it is gone.
  static std::string allowedList(pid_t pid) {
    std::string status = vd_test::TestCluster::read("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("Cpus_allowed_list:");
    if (at == std::string::npos) return "";
    size_t from = status.find_first_not_of(" \t", at + 18);
    return status.substr(from, status.find('\n', from) - from);
  }
};

TEST_F(JobChainRsetTest, TheTaskRunsOnItsCpusAndARecoveryStarterFreesTheSets) {
  addConfig("RSET_SUPPORT = 1\nVANDL_USERID = root\n");
  ASSERT_EQ(startStartd(programFolder()), "");
  std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  // The last CPU this test may use, and the first when there is another:
  // a set that differs from what the starter itself runs on.
  std::vector<int> chosen = {cpus.back()};
  if (cpus.size() > 1) chosen.insert(chosen.begin(), cpus.front());
  std::string expected;
  for (int c : chosen) expected += (expected.empty() ? "" : ",") + std::to_string(c);

  program("#!/bin/sh\necho $$ > task\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n");
  const std::string dir = ownFolder("rset");
  Job* job = serialJob(940);
  setIwd(job, dir);
  for (int c : chosen) masterInstance(job)->cpuUsage().add(c);
  const std::string id = stepIdOf(940);
  ASSERT_EQ(jobStart(job), 1);
  pid_t starter = waitRunning(dir, id);
  ASSERT_GT(starter, 1);
  pid_t task = atoi(vd_test::TestCluster::read(dir + "/task").c_str());
  ASSERT_GT(task, 1);
  EXPECT_EQ(allowedList(task), expected);

  // Records 25 (sets made) and 106 (their list) in the status file.
  StatusFile file(string((cluster_->spoolDir(2) + "/starter_status/" + id).c_str()));
  int made = 0;
  string list;
  EXPECT_EQ(file.restore(25, made), StatusFile::kRestored);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(file.restore(106, list), StatusFile::kRestored);
  EXPECT_STREQ(list.c_str(), expected.c_str());

  kill(starter, SIGKILL);
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 15) << r.message;
  // Only the recovery starter got that far.
  EXPECT_EQ(waitStarterLog("Resource sets freed: " + expected), "");
  // The logs name this machine's state of the step, and no epilog, as none
  // is configured.
  std::string logs = cluster_->starterLogs(2);
  EXPECT_NE(logs.find("Sending Running status to Startd"), std::string::npos);
  EXPECT_EQ(logs.find("Epilog exited"), std::string::npos);
}

}  // namespace
