// The harness of the end-to-end tests: machines started with vdctl through
// their masters, the readiness test, the stop and the sweep of what is
// left; and history_print over a history file written by the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "vdapi/history/history_file.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"

namespace {

// A machine whose master runs the central manager and the queue daemon
// but no machine daemon.
vd_e2e::RoadSpec withoutMachineDaemon() {
  vd_e2e::RoadSpec spec;
  spec.startds = {};
  return spec;
}

// Runs one helper program by its path with the given arguments. The TestCluster here is one
// machine that is never started, so a helper run this way finds no daemon to talk to and must get
// its result from its arguments and files alone.
vd_test::CommandResult runHelper(const std::string& path, const std::vector<std::string>& args) {
  vd_test::TestCluster none(vd_test::ClusterOptions::of(1));
  vd_test::CommandSpec s;
  s.args = args;
  return vd_test::runCommand(none, 1, path, s, 30);
}

TEST(ClusterHarnessTest, AMachineStartedWithVdctlIsReadyAndStopsWhole) {
  vd_e2e::RoadCluster road(withoutMachineDaemon());
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  // The log line is waited for first, so that the queue daemon has been started by the time the
  // processes are counted.
  EXPECT_EQ(c.waitForLog(1, "MASTER", "Vandl_schedd started"), "");
  // The master and its daemons count as the machine's processes.
  EXPECT_GE(c.processes(1).size(), 3u);
  // With one machine, its own process list and the whole cluster's must be the same.
  EXPECT_EQ(c.processes(1), c.processes());

  EXPECT_EQ(c.stopMachine(1), "");
  // Looks at the processes themselves, so an empty reason from stopMachine is not the only proof
  // that nothing is left.
  EXPECT_EQ(c.processes(), std::vector<pid_t>{});
}

TEST(ClusterHarnessTest, ReadinessNamesWhatIsNotUp) {
  vd_e2e::RoadCluster road(withoutMachineDaemon());
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  // Nothing runs: the central manager does not answer.
  std::string why = c.waitReady({}, {1}, 1);
  // A substring is enough: cluster_ready appends the query's status number, which this test leaves
  // open.
  EXPECT_NE(why.find("not ready: no answer from the central manager"), std::string::npos) << why;

  ASSERT_EQ(c.startMachine(1), "");
  // Asks for the queue daemon alone and must succeed, so the failure that follows can only come
  // from adding machine 1 to the machine daemon list.
  ASSERT_EQ(c.waitReady({}, {1}), "");
  // Its machine daemon never reported.
  why = c.waitReady({1}, {1}, 1);
  // A machine in both lists gets one report line, machine daemon first. The queue daemon is Avail
  // and adds nothing to the reasons, so "node1 startd Down" stands alone after "not ready: ".
  EXPECT_NE(why.find("node1 startd Down schedd Avail\nnot ready: node1 startd Down"), std::string::npos) << why;
}

TEST(ClusterHarnessTest, LeftoversAreSweptWithSignal9) {
  vd_e2e::RoadCluster road(withoutMachineDaemon());
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  std::vector<pid_t> before = c.processes();
  ASSERT_FALSE(before.empty());
  // The count matches only while no process starts or ends between the snapshot and the sweep.
  EXPECT_EQ(c.killLeftovers(), static_cast<int>(before.size()));
  EXPECT_TRUE(vd_test::waitUntil([&] { return c.processes().empty(); }, 20));
}

TEST(ClusterHarnessTest, HelpersRefuseBadCommandLines) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // The text stderr must begin with; the first case of each program gives the whole line, the
    // others just its start.
    std::string usage;
  } cases[] = {
      {VD_TEST_CLUSTER_READY, {"-x"}, "Usage: cluster_ready [-w seconds] [-m machines] [-s machines]\n"},
      {VD_TEST_CLUSTER_READY, {"-w", "soon"}, "Usage: cluster_ready"},
      {VD_TEST_CLUSTER_READY, {"extra"}, "Usage: cluster_ready"},
      {VD_TEST_HISTORY_PRINT, {}, "Usage: history_print <job history file>\n"},
      {VD_TEST_HISTORY_PRINT, {"a", "b"}, "Usage: history_print"},
  };
  // Each case ends in usage before any configuration or file is read: "-x" is an unknown option,
  // "soon" has no digits for strtod to take, and "extra" is left over after the options.
  for (const Case& k : cases) {
    vd_test::CommandResult r = runHelper(k.program, k.args);
    EXPECT_EQ(r.status, 2) << k.program << " " << (k.args.empty() ? "" : k.args[0]);
    EXPECT_EQ(r.err.compare(0, k.usage.size(), k.usage), 0) << r.err;
  }
}

TEST(ClusterHarnessTest, HistoryPrintShowsEachJobAndItsSteps) {
  vd_test::TempDir dir;
  std::string path = dir.file("history");
  {
    // The inner scope destroys the writer before history_print opens the same file.
    vd::HistorySettings settings;
    settings.accounting = 1;
    JobHistoryFile h(string(path.c_str()), settings);
    for (int n = 1; n <= 2; ++n) {
      Job* j = new Job();
      j->setNumber(n);
      j->setScheddHost("localhost");
      j->setQueueTime(1798329600 + n);  // 2026-12-27 00:00:0n UTC
      Credential* cred = new Credential();
      cred->setIdentity("vdtest1", 5001, "vdtest1", 5001);
      j->setCredential(cred);
      // Job n gets n steps, numbered from 0, and each completion code equals its step number: job
      // 2 has steps 0 and 1 with codes 0 and 1, so mixed-up steps would show.
      for (int i = 0; i < n; ++i) {
        JobStep* s = new JobStep();
        s->setNumber(i);
        s->setId(string::format("localhost.%d.%d", n, i));
        s->setState(STATE_COMPLETED);
        s->setCompletionCode(i);
        // 60 and 120 seconds after midnight, hence 00:01:00 and 00:02:00 in the printed lines.
        s->setStartTime(1798329660);
        s->setCompletionDate(1798329720);
        s->machineList().addMachine(dynamic_cast<VdMachine*>(Machine::get_machine("localhost")), new Status());
        j->stepList().addStep(s);
      }
      h.append(j);
      // The job still belongs to the test after append, so it is freed here.
      delete j;
    }
  }
  vd_test::CommandResult r = runHelper(VD_TEST_HISTORY_PRINT, {path});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the whole output, which also fixes the order of jobs and steps and rules out the
  // closing line about a record cut short, since that goes to stdout too.
  EXPECT_EQ(r.out,
            "job localhost.1 owner vdtest1 submitted 2026-12-27 00:00:01\n"
            "  step localhost.1.0 Completed code 0 machines localhost start 2026-12-27 00:01:00 end 2026-12-27 00:02:00\n"
            "job localhost.2 owner vdtest1 submitted 2026-12-27 00:00:02\n"
            "  step localhost.2.0 Completed code 0 machines localhost start 2026-12-27 00:01:00 end 2026-12-27 00:02:00\n"
            "  step localhost.2.1 Completed code 1 machines localhost start 2026-12-27 00:01:00 end 2026-12-27 00:02:00\n");

  // Something other than job records, and a missing file.
  std::string other = dir.write("other", "not a history file at all\n");
  r = runHelper(VD_TEST_HISTORY_PRINT, {other});
  EXPECT_EQ(r.status, 1);
  // Failing to open and failing to read a record both print this prefix and exit 1, so the check
  // holds whichever of them rejects the text.
  EXPECT_NE(r.err.find("history_print: "), std::string::npos) << r.err;
  r = runHelper(VD_TEST_HISTORY_PRINT, {dir.file("missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
}

}  // namespace
