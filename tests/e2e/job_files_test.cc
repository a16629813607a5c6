// Job command files as users write them, through the real programs of a
// one-machine cluster: macros take their values before anything stores or
// shows the job and the steps run under the expanded names; what a file
// leaves out gets its default; a blocking step keeps its total of tasks, a
// step's consumable requirements and MCM options read back as written.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "vdapi/config/configuration.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"

namespace {

using vd_e2e::blockOf;
using vd_e2e::submittedJob;

std::string homeOf(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_dir : "";
}

std::string shellOf(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_shell : "";
}

// The output file of every step of `job` in machine i's history, one line
// each ("" when the job has no record there).
std::string historyOutputs(vd_e2e::RoadCluster& road, const std::string& job) {
  if (road.cluster().useAs(1) != "") return "";
  HistoryReader reader;
  std::string outputs;
  if (reader.open(string(road.historyFile(1).c_str())) != 0) return "";
  Job* j = nullptr;
  while (reader.next(j) == 1) {
    if (job == j->id().c_str()) {
      UiLink<JobStep>* c = nullptr;
      for (JobStep* s = j->firstStep(c); s; s = j->nextStep(c))
        outputs += std::string(s->stepVars().outputFile().c_str()) + "\n";
    }
    vd::freeElement(j);
    j = nullptr;
  }
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
  return outputs;
}

// Waits until vdq -l lists the last of `steps` steps of `job`; *q holds
// the last listing.
bool listedLong(vd_e2e::RoadCluster& road, const std::string& job, int steps, vd_test::CommandResult* q) {
  return vd_test::waitUntil(
      [&] {
        *q = road.run(1, 0, "vdq", {"-l", job});
        return blockOf(q->out, job + "." + std::to_string(steps - 1)) != "";
      },
      60);
}

class JobFilesTest : public vd_test::TestUsersTest {};

TEST_F(JobFilesTest, MacrosAreExpandedBeforeTheJobIsStoredShownOrRun) {
  vd_e2e::RoadCluster road;
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  const vd_test::TestUser& owner = vd_test::testUser(0);
  const std::string release = road.work() + "/release";
  // Its error file holds a line: an empty one is removed at the step's end.
  road.write("args.sh", "#!/bin/sh\necho \"$@\"\necho \"$@\" >&2\n" + vd_e2e::waitForFile(release), 0755);
  // The initial folder the macro names.
  const std::string iwd = road.work() + "/" + owner.name;
  ASSERT_EQ(mkdir(iwd.c_str(), 0755), 0);
  ASSERT_EQ(chown(iwd.c_str(), owner.uid, owner.gid), 0);
  std::string text = "# @ job_name = mac\n# @ notification = never\n";
  for (int i = 0; i < 3; ++i) {
    text += "# @ step_name = s" + std::to_string(i) + "\n"
            "# @ class = small\n"
            "# @ executable = " + road.work() + "/args.sh\n"
            "# @ arguments = $(home) $(user) $(job_name) $(step_name)\n"
            "# @ initialdir = " + road.work() + "/$(user)\n"
            "# @ output = $(job_name).$(jobid).$(stepid).out\n"
            "# @ error = $(host).$(Step_Name).$(nosuch).err\n"
            "# @ queue\n";
  }
  road.write("mac.cmd", text);
  vd_test::CommandResult submit = road.run(1, 0, "vdsubmit", {"-P", "mac.cmd"});
  const std::string job = submittedJob(submit);
  ASSERT_NE(job, "") << submit.out << submit.err;
  const std::string number = job.substr(job.rfind('.') + 1);
  // The dump shows the job as it was sent: expanded.
  EXPECT_NE(submit.out.find("StepVars::outputFile      :mac." + number + ".0.out\n"), std::string::npos) << submit.out;
  EXPECT_EQ(submit.out.find("$(jobid)"), std::string::npos) << submit.out;

  // vdq -l shows the expanded values; the unknown macro stays.
  const std::string args = homeOf(owner.name) + " " + owner.name + " mac s";
  vd_test::CommandResult q;
  ASSERT_TRUE(listedLong(road, job, 3, &q)) << q.out << q.err;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string block = blockOf(q.out, job + "." + n);
    for (const std::string& line :
         {"                Out: mac." + number + "." + n + ".out\n", "                Err: node1.s" + n + ".$(nosuch).err\n",
          "Initial Working Dir: " + iwd + "\n", "               Args: " + args + n + "\n"}) {
      EXPECT_NE(block.find("\n" + line), std::string::npos) << "step " << n << " lacks " << line << block;
    }
  }

  // The steps wrote their files under the expanded names.
  road.write("release", "");
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string out = iwd + "/mac." + number + "." + n + ".out";
    EXPECT_EQ(vd_test::TestCluster::waitForText(out, "\n", 180), "") << out;
    EXPECT_EQ(vd_test::TempDir::read(out), args + n + "\n") << out;
    const std::string err = iwd + "/node1.s" + n + ".$(nosuch).err";
    EXPECT_EQ(vd_test::TestCluster::waitForText(err, "\n", 60), "") << err;
  }
  // And the history record holds them.
  std::string outputs;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        outputs = historyOutputs(road, job);
        return !outputs.empty();
      },
      180))
      << "no history record of " << job;
  EXPECT_EQ(outputs, "mac." + number + ".0.out\nmac." + number + ".1.out\nmac." + number + ".2.out\n");
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

// A held job (it never runs): the defaults of what the file leaves out, a
// blocking step's total, its consumable requirements and its MCM options
// as vdq -l shows them. vdtest1 takes the class of the "default" user
// stanza, vdtest2 that of its own stanza, which the cluster does not have.
TEST_F(JobFilesTest, DefaultsTotalsResourcesAndMcmOptionsAsTheListingShowsThem) {
  vd_e2e::RoadSpec spec;
  spec.admin_extra =
      "default: type = user\n    default_class = small other\n"
      + vd_test::testUser(1).name + ": type = user\n    default_class = nosuch\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  const vd_test::TestUser& owner = vd_test::testUser(0);
  road.write("plain", "# @ hold = user\n# @ executable = /bin/true\n"
                      "# @ resources = ConsumableCpus(2) ConsumableMemory(512 mb)\n"
                      "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req mcm_sni_pref\n"
                      "# @ queue\n"
                      "# @ job_type = parallel\n# @ total_tasks = 16\n# @ blocking = 4\n"
                      "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_distribute\n# @ queue\n");
  vd_test::CommandResult submit = road.run(1, 0, "vdsubmit", {"-P", "plain"});
  const std::string job = submittedJob(submit);
  ASSERT_NE(job, "") << submit.out << submit.err;
  EXPECT_NE(submit.out.find("Job::name()               :plain\n"), std::string::npos) << submit.out;
  EXPECT_NE(submit.out.find("StepVars::jobClass        :small\n"), std::string::npos) << submit.out;

  vd_test::CommandResult q;
  ASSERT_TRUE(listedLong(road, job, 2, &q)) << q.out << q.err;
  const std::string serial = blockOf(q.out, job + ".0");
  const std::string parallel = blockOf(q.out, job + ".1");
  for (const std::string& block : {serial, parallel}) {
    for (const std::string& line : {std::string("           Job Name: plain\n"), std::string("              Class: small\n"),
                                    "        Notify User: " + owner.name + "@node1\n",
                                    "              Shell: " + shellOf(owner.name) + "\n"}) {
      EXPECT_NE(block.find("\n" + line), std::string::npos) << "lacks " << line << block;
    }
  }
  EXPECT_NE(serial.find("\n          Resources:  ConsumableCpus(2) ConsumableMemory(512 mb)\n"), std::string::npos)
      << serial;
  EXPECT_NE(serial.find("\nMcm Affinity Options: ALLOC_ACCUMULATE MEMORY_REQUIRED SNI_PREFERRED\n"), std::string::npos)
      << serial;
  EXPECT_NE(parallel.find("\n   Total Tasks     : 16\n"), std::string::npos) << parallel;
  EXPECT_NE(parallel.find("\nMcm Affinity Options: ALLOC_DISTRIBUTE MEMORY_NONE SNI_NONE\n"), std::string::npos)
      << parallel;

  // A default class that is not configured is refused like a written one.
  road.write("other", "# @ executable = /bin/true\n# @ queue\n");
  vd_test::CommandResult refused = road.run(1, 1, "vdsubmit", {"other"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("3861-718 The class nosuch of the job step 0 is not configured."), std::string::npos)
      << refused.err;
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
