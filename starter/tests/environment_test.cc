// The job environment, as a table of steps: which variables each list
// holds and what reaches each program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "starter/environment.h"
#include "starter/tests/starter_fixture.h"
#include "tests/support/test_users.h"
#include "vdapi/tests/parse/jcf_test_support.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/proc/status_file.h"

namespace vd_test {
namespace {

// Builds an Environment from a small step and checks which variables reach the prolog, the task
// and the two epilogs. The tests call initEnv with the step first, then the task or prolog set-up,
// then add user variables, and last ask for one program's EnvArray, where find gives the whole
// NAME=value entry or null. The step is shared with the Environment, not copied: setCkptState
// changes the step's own list. With a status file the same calls also save their values, which
// restore reads into a fresh Environment.
class EnvironmentTest : public StarterCluster {
 protected:
  void SetUp() override {
    StarterCluster::SetUp();
    job_ = makeJob();
    UiLink<JobStep>* c = nullptr;
    step_ = job_->firstStep(c);
    step_->setName(string("0"));
    step_->stepVars().jobClass() = "short";
    step_->stepVars().environment().insert(string("HOME=/home/vdtest1"));
    // Has to stay the second insert, because the checkpoint test looks for this entry at index 1.
    step_->stepVars().environment().insert(string("CHECKPOINT=maybe"));
  }
  void TearDown() override {
    // The job goes before the cluster it was made in is torn down; step_ belongs to it and is not
    // deleted separately.
    delete job_;
    StarterCluster::TearDown();
  }
  void addMaster() {
    Node* n = new Node();
    Task* t = new Task();
    t->parallelType(Task::MASTER);
    t->taskVars().executable(string("/bin/echo"));
    t->taskVars().execArgs() = "hello world";
    n->addTask(t);
    step_->nodes().append(n);
  }
  Job* job_ = nullptr;
  JobStep* step_ = nullptr;
};

TEST_F(EnvironmentTest, PrologListFollowsTheStep) {
  // The rows with 128 and 129 hosts sit on both sides of the limit: the processor list is still
  // there at 128 and is dropped as a whole at 129, not cut short.
  struct Case {
    const char* name;
    bool master;
    int hosts;
    bool command;
    bool processorList;
  } const kCases[] = {
      {"no master task", false, 1, false, true},
      {"128 hosts", false, 128, false, true},
      {"129 hosts", false, 129, false, false},
      {"a master task", true, 1, true, true},  // last: the master stays
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.master && step_->masterTask() == nullptr) addMaster();
    Environment env;
    env.initEnv(step_);
    env.initPrologEnv(step_, nullptr, "SERIAL");
    Vector<string> hosts(10, 10);
    // The same name is inserted each time, so it is the number of entries that counts against the
    // limit, not the number of different hosts.
    for (int i = 0; i < c.hosts; ++i) hosts.insert(string("node1"));
    env.initResourceList(step_, hosts, nullptr);
    EnvArray a = env.getPrologEnv();
    EXPECT_STREQ(a.find("VANDLBATCH"), "VANDLBATCH=yes");
    EXPECT_STREQ(a.find("VANDL_STEP_ID"), "VANDL_STEP_ID=node1.45.0");
    EXPECT_STREQ(a.find("VANDL_JOB_NAME"), "VANDL_JOB_NAME=payroll");
    EXPECT_STREQ(a.find("VANDL_STEP_TYPE"), "VANDL_STEP_TYPE=SERIAL");
    // An account that is not set still gives an entry with an empty value, unlike GANG_SCHEDULER
    // below, which must be absent altogether.
    EXPECT_STREQ(a.find("VANDL_STEP_ACCT"), "VANDL_STEP_ACCT=");
    EXPECT_STREQ(a.find("VANDL_STEP_NICE"), "VANDL_STEP_NICE=0");
    EXPECT_STREQ(a.find("VANDL_STARTD_PORT"), "VANDL_STARTD_PORT=1");
    EXPECT_EQ(a.find("GANG_SCHEDULER"), nullptr);
    EXPECT_EQ(a.find("VANDL_STEP_COMMAND") != nullptr, c.command);
    if (c.command) {
      EXPECT_STREQ(a.find("VANDL_STEP_COMMAND"), "VANDL_STEP_COMMAND=/bin/echo");
      EXPECT_STREQ(a.find("VANDL_STEP_ARGS"), "VANDL_STEP_ARGS=hello world");
    }
    const char* list = a.find("VANDL_PROCESSOR_LIST");
    EXPECT_EQ(list != nullptr, c.processorList);
    if (list) {
      std::string v(list);
      EXPECT_EQ(v.back(), ' ') << "the list ends with a blank";
    }
  }
}

// MEMORY_AFFINITY=MCM for memory required or preferred, from the words of
// a parsed command file; never for mcm_mem_none or without a resource set.
TEST_F(EnvironmentTest, MemoryAffinityOnlyWhenTheOptionsAskForIt) {
  TempDir dir;
  const struct {
    const char* lines;
    bool affinity;
  } rows[] = {
      {"", false},
      {"# @ rset = rset_mcm_affinity\n", false},
      {"# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n", true},
      {"# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_pref mcm_distribute\n", true},
      {"# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_none mcm_sni_req\n", false},
      {"# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_sni_pref mcm_accumulate\n", false},
      {"# @ rset = rset_consumable_cpus\n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lines);
    Parsed p = parseText(dir, std::string(r.lines) + "# @ queue\n");
    ASSERT_EQ(p.error, "");
    step_->setRsetType(p.step(0)->rsetType());
    // All three options are copied for every row, because step_ lives through the whole loop and
    // would otherwise keep what an earlier row set.
    for (int i = 0; i < 3; ++i) step_->setMcmOption(i, p.step(0)->mcmOption(i));
    Environment env;
    env.initEnv(step_);
    env.initPrologEnv(step_, nullptr, "SERIAL");
    EnvArray a = env.getPrologEnv();
    if (r.affinity) {
      EXPECT_STREQ(a.find("MEMORY_AFFINITY"), "MEMORY_AFFINITY=MCM");
    } else {
      EXPECT_EQ(a.find("MEMORY_AFFINITY"), nullptr);
    }
  }
}

TEST_F(EnvironmentTest, OneEntryPerNameLaterListsWin) {
  Environment env;
  env.initEnv(step_);
  env.initTaskEnv(step_);
  env.initPrologEnv(step_, nullptr, "SERIAL");
  string home("HOME=/from/prolog");
  env.addUserVar(&home);
  EnvArray a = env.getTaskEnv();
  int homes = 0;
  // Walks the array to its null end, since find returns a single entry and could not reveal a
  // second HOME.
  for (char** p = a.data(); *p; ++p) homes += strncmp(*p, "HOME=", 5) == 0;
  EXPECT_EQ(homes, 1);
  EXPECT_STREQ(a.find("HOME"), "HOME=/from/prolog");
  // Neither the step nor the test sets PATH, so this value is the one Environment supplies itself.
  EXPECT_STREQ(a.find("PATH"), "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11");
}

TEST_F(EnvironmentTest, CheckpointIsReplacedNotDuplicated) {
  Environment env;
  env.initEnv(step_);
  // Only in the job environment: overwritten there.
  env.setCkptState();
  EXPECT_STREQ(step_->stepVars().environment()[1].c_str(), "CHECKPOINT=yes");
  EXPECT_EQ(env.userVars().size(), 0);
  // Among the user variables: replaced there.
  string user("CHECKPOINT=no");
  // With the name now among the user variables, the second call must change that entry and not add
  // another, so the size stays 1 and no becomes yes.
  env.addUserVar(&user);
  env.setCkptState();
  ASSERT_EQ(env.userVars().size(), 1);
  EXPECT_STREQ(env.userVars()[0].c_str(), "CHECKPOINT=yes");
}

TEST_F(EnvironmentTest, TheAdministratorEpilogGetsNoUserVariable) {
  Environment env;
  env.initEnv(step_);
  env.initTaskEnv(step_);
  env.initPrologEnv(step_, nullptr, "SERIAL");
  string preload("LD_PRELOAD=/tmp/evil.so");
  env.addUserVar(&preload);
  // The status is passed on as given: 256 goes in and the text 256 comes out, with no conversion
  // to an exit code.
  env.setPrologExitStatus(256, nullptr);
  EnvArray admin = env.getAdminEpilogEnv();
  EXPECT_EQ(admin.find("LD_PRELOAD"), nullptr);
  EXPECT_STREQ(admin.find("VANDL_PROLOG_EXIT_CODE"), "VANDL_PROLOG_EXIT_CODE=256");
  // The same variable does reach the user's own epilog, which shows that it was stored and is held
  // back just from the administrator's list.
  EnvArray user = env.getEpilogEnv(getuid());
  EXPECT_STREQ(user.find("LD_PRELOAD"), "LD_PRELOAD=/tmp/evil.so");
}

TEST_F(EnvironmentTest, AnUnenterablePwdIsLeftOut) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  std::string closed = dir_.file("root_only");
  // The test process creates this directory with mode 0700, so it can enter it itself while the
  // job's owner cannot. PWD is left out only if the check is made with the owner's rights.
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  struct Case {
    std::string dir;
  } const kCases[] = {{dir_.file("missing")}, {closed}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    Environment env;
    env.initEnv(step_);
    env.initTaskEnv(step_);
    env.setPwdVar(string(c.dir.c_str()));
    EnvArray a = env.getEpilogEnv(testUser(0).uid);
    EXPECT_EQ(a.find("PWD"), nullptr);
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, here) << "the starter stays where it was";
  }
  // An enterable one is entered and passed on.
  Environment env;
  env.setPwdVar(string(dir_.path().c_str()));
  EnvArray a = env.getEpilogEnv(testUser(0).uid);
  EXPECT_NE(a.find("PWD"), nullptr);
  // The enterable directory became the working directory of the whole test process. Going back
  // keeps later tests from running inside a temporary directory that is about to be removed.
  ASSERT_EQ(chdir(here), 0);
}

TEST_F(EnvironmentTest, ARestoreBringsTheSavedVariablesBack) {
  std::string path = spool_ + "/starter_status/node1.45.0";
  {
    // The inner block ends the first StatusFile and Environment before the same path is used
    // again, so what is found later can only have come from the file.
    StatusFile file(string(path.c_str()));
    ASSERT_EQ(file.open(), 0);
    Environment env;
    env.initEnv(step_);
    env.initPrologEnv(step_, &file, "SERIAL");
    // Passing the file is what gets a value saved; the other tests pass null or leave it out and
    // keep everything in memory.
    env.setPrologExitStatus(256, &file);
    string foo("FOO=bar");
    env.addUserVar(&foo, &file);
  }
  StatusFile file(string(path.c_str()));
  Environment env;
  env.initEnv(step_);
  // initPrologEnv is deliberately not called on this Environment, so the prolog variables checked
  // below must come from the restore.
  ASSERT_EQ(env.restore(&file), 0);
  EnvArray a = env.getPrologEnv();
  EXPECT_STREQ(a.find("VANDL_PROLOG_EXIT_CODE"), "VANDL_PROLOG_EXIT_CODE=256");
  EXPECT_STREQ(a.find("VANDL_STEP_ID"), "VANDL_STEP_ID=node1.45.0");
  EXPECT_EQ(a.find("VANDLBATCH"), nullptr) << "not saved: set again at a restart";
  ASSERT_EQ(env.userVars().size(), 1);
  EXPECT_STREQ(env.userVars()[0].c_str(), "FOO=bar");
  string restart;
  EXPECT_EQ(env.setRestartEnv(step_, restart), 7);
  // This string class returns -1 when nothing is found. The newline in the search text shows that
  // the restart text holds one NAME=value entry per line.
  EXPECT_NE(restart.find("VANDL_STEP_ID=node1.45.0\n"), -1);
}

}  // namespace
}  // namespace vd_test
