// An upgrade on one machine of one slot: jobs of two users queued (Idle,
// Held, Running), the queue daemon alone stopped while the machine daemon
// keeps the running step, one job given a requirement of another
// operating system and one staging flags through the library (a queue
// daemon marks a job whose requirements hold nowhere Not Run as it
// arrives, so such a job comes from a cluster whose machines reported
// another text), the queue converted with vddbconvert -o Linux in the
// spool as root, and the queue daemon started again. The same queue
// converted without -o, in a copy, gives the same rows byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/queue_rows.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_machines.h"
#include "vdapi/store/job_queue.h"

namespace {

namespace fs = std::filesystem;
using vd_e2e::stateOf;
using vd_e2e::submittedJob;

std::vector<std::string> jobRows(const std::string& pag) { return vd_test::queueRows(pag, "jobs"); }
std::vector<std::string> stepRows(const std::string& pag) { return vd_test::queueRows(pag, "steps"); }

int numberOf(const std::string& job) { return std::stoi(job.substr(job.rfind('.') + 1)); }

// Reads the closed queue at `base`, applies `change` to the job numbered
// `number` and, with `write`, stores it back through the library.
void changeStoredJob(const std::string& base, int number, const std::function<void(LmJob&)>& change,
                     bool write = true) {
  Job::_allocFcn = LmJob::createLmJob;
  vd::setKeepUnresolvedMachines(true);
  static std::vector<Job*>* seen = nullptr;
  std::vector<Job*> jobs;
  seen = &jobs;
  JobQueue q(base.c_str(), write ? O_RDWR : O_RDONLY, 0600);
  ASSERT_GE(q.scan([](Job* j) {
    seen->push_back(j);
    return 0;
  }),
            0);
  bool found = false;
  for (Job* j : jobs) {
    if (j->number() == number) {
      LmJob* lm = dynamic_cast<LmJob*>(j);
      ASSERT_NE(lm, nullptr);
      change(*lm);
      if (write) {
        EXPECT_EQ(q.update(*lm), 0);
      }
      found = true;
    }
    delete j;
  }
  EXPECT_TRUE(found) << "no job " << number << " in " << base;
}

// The requirements of the first node of the job's first step.
string& requirementsOf(Job& job) {
  UiLink<JobStep>* c = nullptr;
  JobStep* step = job.firstStep(c);
  UiLink<Node>* nc = nullptr;
  Node* node = step->nodes().list().next(nc);
  return node->requirements();
}

class QueueConvertTest : public vd_test::TestUsersTest {};

TEST_F(QueueConvertTest, AStoppedQueueIsConvertedAndTheDaemonCarriesOn) {
  vd_e2e::RoadSpec spec;
  spec.slots = 1;
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  const std::string work = road.work();
  road.write("wait.sh",
             "#!/bin/sh\necho \"$VANDL_STEP_ID\" >> marker\n" + vd_e2e::waitForFile(work + "/go"), 0755);
  auto jobFile = [&](const std::string& name, const std::string& extra) {
    road.write(name, "# @ class = small\n# @ notification = never\n# @ output = /dev/null\n# @ error = /dev/null\n" +
                         extra + "# @ executable = " + work + "/wait.sh\n# @ queue\n");
  };
  jobFile("plain.cmd", "");
  jobFile("held.cmd", "# @ hold = user\n");

  // The one slot runs the first job; the others wait for it.
  const std::string running = submittedJob(road.run(1, 0, "vdsubmit", {"plain.cmd"}));
  ASSERT_FALSE(running.empty());
  std::string listing;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        listing = road.run(1, 0, "vdq", {}).out;
        return stateOf(listing, running + ".0") == "R";
      },
      180))
      << listing;
  const std::string idle = submittedJob(road.run(1, 1, "vdsubmit", {"plain.cmd"}));
  const std::string held = submittedJob(road.run(1, 0, "vdsubmit", {"held.cmd"}));
  const std::string halvix = submittedJob(road.run(1, 1, "vdsubmit", {"plain.cmd"}));
  ASSERT_FALSE(idle.empty() || held.empty() || halvix.empty());
  // The highest number handed out belongs to a job that has left the
  // queue for the history.
  const std::string quick = submittedJob(road.run(1, 0, "vdsubmit", {"plain.cmd"}));
  ASSERT_FALSE(quick.empty());
  vd_test::CommandResult cancel = road.run(1, 0, "vdcancel", {quick});
  ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
  ASSERT_TRUE(vd_test::waitUntil([&] { return road.history(1).find("job " + quick + " ") != std::string::npos; },
                                 180))
      << road.history(1);
  listing = road.run(1, 0, "vdq", {}).out;
  std::map<std::string, std::string> before;
  for (const std::string& job : {running, idle, held, halvix}) before[job] = stateOf(listing, job + ".0");
  EXPECT_EQ(before[held], "H") << listing;
  EXPECT_EQ(before[idle], "I") << listing;
  EXPECT_EQ(before[halvix], "I") << listing;

  // The queue daemon alone stops; its master is held still meanwhile so
  // that it does not start it again before the conversion is done.
  ASSERT_EQ(c.vdctl(1, {"drain", "schedd"}), "");
  pid_t master = c.daemonPid(1, "Vandl_master");
  pid_t schedd = c.daemonPid(1, "Vandl_schedd");
  ASSERT_GT(master, 0);
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(master, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{master};
  ASSERT_EQ(kill(schedd, SIGTERM), 0);
  ASSERT_TRUE(vd_test::waitUntil([&] { return vd_test::TestCluster::programOf(schedd) != "Vandl_schedd"; }, 120));
  ASSERT_TRUE(vd_test::waitUntil([&] { return !fs::exists(c.spoolDir(1) + "/job_queue.pag-wal"); }, 60));

  const std::string spool = c.spoolDir(1);
  const std::string history = road.historyFile(1);
  changeStoredJob(spool + "/job_queue", numberOf(held),
                  [](LmJob& j) { j.setStagingFlags(STAGING_INPUT_COPIED | STAGING_OUTPUT_COPIED); });
  changeStoredJob(spool + "/job_queue", numberOf(halvix),
                  [](LmJob& j) { requirementsOf(j) = "(OpSys == \"Halvix\")"; });

  // A copy converted without -o keeps every row as it was.
  const std::string copy = work + "/copy";
  fs::create_directory(copy);
  fs::copy_file(spool + "/job_queue.dir", copy + "/job_queue.dir");
  fs::copy_file(spool + "/job_queue.pag", copy + "/job_queue.pag");
  {
    vd_test::CommandSpec s;
    s.cwd = copy;
    vd_test::CommandResult r = vd_test::runCommand(c, 1, std::string(VD_TEST_BIN_DIR) + "/vddbconvert", s, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The run names the configured history: it is given back.
    ASSERT_EQ(rename((history + "_in").c_str(), history.c_str()), 0);
  }
  EXPECT_EQ(jobRows(copy + "/job_queue.pag"), jobRows(copy + "/job_queue_in.pag"));
  EXPECT_EQ(stepRows(copy + "/job_queue.pag"), stepRows(copy + "/job_queue_in.pag"));
  EXPECT_EQ(jobRows(copy + "/job_queue.pag").size(), 4u);
  EXPECT_NE(stepRows(copy + "/job_queue.pag"), std::vector<std::string>{});

  // The conversion itself.
  vd_test::CommandSpec s;
  s.cwd = spool;
  s.args = {"-o", "Linux"};
  vd_test::CommandResult converted =
      vd_test::runCommand(c, 1, std::string(VD_TEST_BIN_DIR) + "/vddbconvert", s, 120);
  ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
  EXPECT_NE(converted.out.find("Number of jobs in converted job_queue     : 4\n"), std::string::npos)
      << converted.out;
  {
    std::string requirements;
    changeStoredJob(
        spool + "/job_queue", numberOf(halvix), [&](LmJob& j) { requirements = requirementsOf(j).c_str(); }, false);
    EXPECT_EQ(requirements, "(OpSys == \"Linux\")");
  }

  // The master goes on and starts the queue daemon again.
  kill(master, SIGCONT);
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        pid_t now = c.daemonPid(1, "Vandl_schedd");
        return now > 0 && now != schedd;
      },
      180));
  ASSERT_EQ(c.waitReady({1}, {1}, 180), "");

  // The same jobs with the same ids and states; the Halvix job's test
  // names this cluster's system.
  listing = road.run(1, 0, "vdq", {}).out;
  for (const std::string& job : {running, idle, held, halvix}) {
    EXPECT_EQ(stateOf(listing, job + ".0"), before[job]) << job << "\n" << listing;
  }

  // A new job gets a number above every one handed out before.
  const std::string later = submittedJob(road.run(1, 0, "vdsubmit", {"held.cmd"}));
  ASSERT_FALSE(later.empty());
  EXPECT_GT(numberOf(later), numberOf(quick));

  // The running step ends once, on its machine, with one history record;
  // then the waiting jobs run, the Halvix one too.
  road.write("go", "");
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        std::string h = road.history(1);
        return h.find("job " + running + " ") != std::string::npos && h.find("job " + halvix + " ") != std::string::npos &&
               h.find("job " + idle + " ") != std::string::npos;
      },
      300))
      << road.history(1);
  std::string records = road.history(1);
  EXPECT_EQ(vd_e2e::countOf(records, "job " + running + " "), 1u) << records;
  for (const std::string& job : {running, halvix}) {
    EXPECT_EQ(vd_e2e::countOf(records, "job " + job + " "), 1u) << records;
    EXPECT_TRUE(std::regex_search(records, std::regex("step " + std::regex_replace(job, std::regex("\\."), "\\.") +
                                                      "\\.0 Completed code 0 machines node1 ")))
        << records;
  }

  // The backups outlive the queue daemon's start-up clean-up.
  for (const std::string& kept : {spool + "/job_queue_in.dir", spool + "/job_queue_in.pag", history + "_in"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(c.stopMachine(1), "");
}

}  // namespace
