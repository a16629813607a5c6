// The accounting road on a whole cluster: queue daemons on node1 and
// node2, machine daemons on node2 and node3, jobs of two users in two
// classes (one a step on both machines) and a capture event while one
// runs. vdacctmrg collects both daemons' histories into one global file,
// vdsummary reports it, and the failures lose nothing. Real runs vary in
// their times, so the reports are checked by their counts, not golden.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/mount_namespace.h"
#include "vdapi/history/history_file.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"

namespace {

using vd_e2e::countOf;
using vd_e2e::submittedJob;

class AccountingRoadTest : public vd_test::TestUsersTest {};

long long sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<std::string> globalFiles(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& name : vd_test::TempDir::names(dir)) {
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(dir + "/" + name);
  }
  return out;
}

// The row of `key` in the first table of `report` that holds it, as its
// words ("vdtest1 2 2 0"); "" when none.
std::string rowOf(const std::string& report, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("(^|\n)(" + key + " +[^\n]*)"))) return "";
  return std::regex_replace(m[2].str(), std::regex(" +"), " ");
}

TEST_F(AccountingRoadTest, BothHistoriesAreMergedOnceSummarisedAndNothingIsLost) {
  vd_test::TempDir global;
  chmod(global.path().c_str(), 0755);
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.central_managers = {1};
  spec.startds = {2, 3};
  spec.schedds = {1, 2};
  spec.config_extra = "ACCT = A_ON A_DETAIL A_RES\nGLOBAL_HISTORY = " + global.path() +
                      "\nCLASS = small(8) big(8)\nMAX_STARTERS = 16\n";
  spec.admin_extra = "big: type = class\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");

  // The held step notes its start and runs until the test makes "go".
  std::string held = road.write("held.sh",
                                "#!/bin/sh\necho \"$VANDL_STEP_ID\" >> " + road.work() + "/marker\n" +
                                    vd_e2e::waitForFile(road.work() + "/go"),
                                0755);
  road.write("held.cmd", "# @ class = small\n# @ notification = never\n# @ output = /dev/null\n"
                         "# @ error = /dev/null\n# @ executable = " + held + "\n# @ queue\n");
  road.write("quick.cmd", "# @ class = big\n# @ notification = never\n# @ output = /dev/null\n"
                          "# @ error = /dev/null\n# @ executable = /bin/true\n# @ queue\n");
  std::string pe = vd_test::copyForAnyUser(VD_TEST_PARALLEL_ENV, road.work() + "/bin");
  road.write("par.cmd", "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n# @ class = small\n"
                        "# @ notification = never\n# @ executable = " + pe + "\n# @ arguments = /bin/true\n"
                        "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");

  const std::string heldJob = submittedJob(road.run(1, 0, "vdsubmit", {"held.cmd"}, 90));
  const std::string quickJob = submittedJob(road.run(2, 1, "vdsubmit", {"quick.cmd"}, 90));
  const std::string parJob = submittedJob(road.run(2, 0, "vdsubmit", {"par.cmd"}, 90));
  ASSERT_NE(heldJob, "");
  ASSERT_NE(quickJob, "");
  ASSERT_NE(parJob, "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return !vd_test::TempDir::read(road.work() + "/marker").empty(); }, 180))
      << "the held step did not start";
  // The capture event reaches both machine daemons while the held step
  // runs (-g names the queue daemons' machines only).
  for (int i : {2, 3}) EXPECT_EQ(c.vdctl(1, {"-h", c.name(i), "capture", "ev1"}), "");
  for (int i : {2, 3}) EXPECT_EQ(c.waitForLog(i, "STARTD", "Accounting event \"ev1\"", 60), "");
  road.write("go", "");

  auto recorded = [&](int i, const std::string& job) {
    return road.history(i).find("job " + job + " ") != std::string::npos;
  };
  ASSERT_TRUE(vd_test::waitUntil(
      [&] { return recorded(1, heldJob) && recorded(2, quickJob) && recorded(2, parJob); }, 300))
      << road.history(1) << road.history(2);
  const std::string h1 = road.historyFile(1), h2 = road.historyFile(2);
  const std::string before1 = vd_test::TempDir::read(h1), before2 = vd_test::TempDir::read(h2);
  ASSERT_FALSE(before1.empty());
  ASSERT_FALSE(before2.empty());
  const std::string printedBefore = road.history(1) + road.history(2);

  // A user who is no administrator is refused before anything moves.
  vd_test::CommandResult refused = road.run(1, 0, "vdacctmrg", {});
  EXPECT_EQ(refused.out, "vdacctmrg: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(vd_test::TempDir::read(h1), before1);
  EXPECT_EQ(vd_test::TempDir::read(h2), before2);
  EXPECT_TRUE(globalFiles(global.path(), "globalhist.").empty());

  // The administrator collects every queue daemon's history.
  vd_test::CommandResult merged = road.run(1, -1, "vdacctmrg", {});
  EXPECT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_EQ(merged.out, "vdacctmrg: History transferred successfully from node1 (" + std::to_string(before1.size()) +
                            " bytes)\nvdacctmrg: History transferred successfully from node2 (" +
                            std::to_string(before2.size()) + " bytes)\n");
  EXPECT_EQ(sizeOf(h1), 0);
  EXPECT_EQ(sizeOf(h2), 0);
  std::vector<std::string> files = globalFiles(global.path(), "globalhist.");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(".*/globalhist\\.[0-9]{12}")));
  EXPECT_EQ(vd_test::TempDir::read(files[0]), before1 + before2);

  // Nothing left: each daemon says so, and the run still succeeds. A
  // machine without a queue daemon fails the run; the next is still asked.
  vd_test::CommandResult again = road.run(1, -1, "vdacctmrg", {"-h", "node3", "node1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("vdacctmrg: 3861-021 Cannot connect to Vandl_schedd on host node3.\n"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("vdacctmrg: History file has a length of 0 on host node1.\n"), std::string::npos)
      << again.out;

  // The report counts exactly what ran, per user and per class.
  auto summary = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = words;
    args.push_back(files[0]);
    vd_test::CommandResult r = road.run(1, -1, "vdsummary", args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  };
  std::string byUser = summary({"-d", "user", "-r", "numeric"});
  EXPECT_EQ(rowOf(byUser, "vdtest1").substr(0, 12), "vdtest1 2 2 ") << byUser;
  EXPECT_EQ(rowOf(byUser, "vdtest2").substr(0, 12), "vdtest2 1 1 ") << byUser;
  EXPECT_EQ(rowOf(byUser, "TOTAL").substr(0, 10), "TOTAL 3 3 ") << byUser;
  std::string byClass = summary({"-d", "class", "-r", "numeric"});
  EXPECT_EQ(rowOf(byClass, "small").substr(0, 10), "small 2 2 ") << byClass;
  EXPECT_EQ(rowOf(byClass, "big").substr(0, 8), "big 1 1 ") << byClass;
  // The step on two machines has a row on each.
  std::string allocated = summary({"-d", "allocated", "-r", "numeric"});
  EXPECT_NE(rowOf(allocated, "node2[^ ]*"), "") << allocated;
  EXPECT_NE(rowOf(allocated, "node3[^ ]*"), "") << allocated;
  // The capture event is in the held step's usage on its machine.
  std::string detail = summary({"-l", "-x", "-j", heldJob});
  EXPECT_EQ(countOf(detail, "\nJob "), 0u);
  EXPECT_EQ(countOf(detail, "Job " + heldJob.substr(0, heldJob.find('.'))), 1u) << detail;
  EXPECT_NE(detail.find("      Event ev1\n"), std::string::npos) << detail;
  // The selections name exactly their jobs.
  const std::string number = heldJob.substr(heldJob.rfind('.') + 1);
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-u", "vdtest2"}, {"-c", "big"}, {"-j", quickJob}}) {
    std::string one = summary(words.size() == 2 ? std::vector<std::string>{words[0], words[1], "-d", "user"} : words);
    EXPECT_EQ(rowOf(one, "TOTAL").substr(0, 8), "TOTAL 1 ") << words[0] << " " << words[1] << "\n" << one;
  }
  // The step on both machines is among node3's, and a job that did not
  // run there is not.
  std::string onNode3 = summary({"-a", "node3", "-d", "jobid"});
  EXPECT_NE(rowOf(onNode3, parJob), "") << onNode3;
  // The daemons' own files are empty since the merge: what they held.
  const std::string& history = printedBefore;
  for (const std::string& job : {heldJob, quickJob}) {
    bool ranThere = std::regex_search(history, std::regex("step " + job + "\\.0 [^\n]*node3"));
    EXPECT_EQ(rowOf(onNode3, job) != "", ranThere) << job << "\n" << onNode3 << history;
  }
  std::string held1 = summary({"-j", "node1." + number, "-d", "user"});
  EXPECT_EQ(rowOf(held1, "TOTAL").substr(0, 8), "TOTAL 1 ") << held1;
}

// The failures, each losing nothing: no room for the merged file, a
// daemon that refuses the requester, a host without a history file and a
// daemon file whose last record is torn.
TEST_F(AccountingRoadTest, FailedTransfersLoseNothingAndATornRecordIsNotMerged) {
  vd_test::TempDir global;
  vd_e2e::RoadSpec spec;
  spec.machines = 2;
  spec.startds = {2};
  spec.schedds = {1, 2};
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");

  // node2's history: whole records written as the daemon writes them.
  const std::string h2 = road.historyFile(2);
  {
    vd::HistorySettings settings;
    settings.accounting = 1;
    JobHistoryFile file(string(h2.c_str()), settings);
    for (int n = 1; sizeOf(h2) < 24 * 1024; ++n) {
      Job* j = new Job();
      j->setNumber(n);
      j->setScheddHost("node2");
      j->setName(string(std::string(200, 'n').c_str()));
      j->setQueueTime(1767225600 + n);
      JobStep* s = new JobStep();
      s->setId(string::format("node2.%d.0", n));
      j->stepList().addStep(s);
      file.append(j);
      delete j;
    }
  }
  const std::string whole = vd_test::TempDir::read(h2);
  // node1 cannot open its history file.
  unlink(road.historyFile(1).c_str());
  ASSERT_EQ(mkdir(road.historyFile(1).c_str(), 0755), 0);

  // No room: 3861-150, nothing appended, the daemon keeps its file.
  const std::string small = global.path() + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(vd_test::enterPrivateMountNamespace(small), "");
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k,mode=0755"), 0) << strerror(errno);
  vd_test::CommandResult full = road.run(1, -1, "vdacctmrg", {"-d", small, "-h", "node2"});
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(std::regex_match(full.out, std::regex("vdacctmrg: 3861-150 Not enough available filesystem space for " +
                                                    small + "/globalhist\\.[0-9]{12}\\. Transfer from node2 "
                                                    "aborted\\.\n")))
      << full.out;
  for (const std::string& f : globalFiles(small, "globalhist.")) EXPECT_EQ(sizeOf(f), 0) << f;
  EXPECT_EQ(vd_test::TempDir::read(h2), whole);
  umount(small.c_str());

  // A torn last record, as a crash during an append leaves it.
  {
    std::ofstream torn(h2, std::ios::app | std::ios::binary);
    torn.write("\x80\x00\x01\x00\x00\x00\x00\x1e\x00\x00", 10);
  }
  // A user the command takes for an administrator but the daemon does
  // not: the daemon's refusal, and its file stays.
  const std::string lax = global.write("Vandl_config", vd_test::TempDir::read(c.configFile()) +
                                                        "VANDL_ADMIN = root vdtest1\n");
  vd_test::CommandResult refused =
      road.run(1, 0, "vdacctmrg", {"-d", global.path(), "-h", "node2"}, 60, {"VANDL_CONFIG=" + lax});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "vdacctmrg: Error receiving history file from node2.\n"
                         "vdacctmrg: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n");
  EXPECT_EQ(vd_test::TempDir::read(h2).substr(0, whole.size()), whole);

  // The administrator: node1 has no history, node2's whole records are
  // merged and its torn tail is not.
  vd_test::CommandResult merged = road.run(1, -1, "vdacctmrg", {"-d", global.path(), "-h", "node1", "node2"});
  EXPECT_EQ(merged.status, 0) << merged.out;
  EXPECT_EQ(merged.out, "vdacctmrg: No history file is available on host node1.\n"
                        "vdacctmrg: History transferred successfully from node2 (" +
                            std::to_string(whole.size()) + " bytes)\n");
  std::vector<std::string> files = globalFiles(global.path(), "globalhist.");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(vd_test::TempDir::read(files[0]), whole);
  EXPECT_EQ(sizeOf(h2), 0);
}

// -R collects the reservation histories the same way, into
// reservation_globalhist.YYYYMMDDHHmm, and empties the daemons' files.
TEST_F(AccountingRoadTest, ReservationHistoriesAreMergedWithR) {
  vd_test::TempDir global;
  chmod(global.path().c_str(), 0755);
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  for (int i = 1; i <= 2; ++i) {
    o.machine_extra[i] = "    reservation_history = " + global.path() + "/reservations" + std::to_string(i) + "\n";
  }
  vd_test::TestCluster cluster(o);
  vd_e2e::RoadSpec spec;
  spec.machines = 2;
  spec.startds = {2};
  spec.schedds = {1, 2};
  spec.config_extra = "ACCT = A_ON A_RES\n";
  vd_e2e::RoadCluster road(cluster, spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  std::string expected[3];
  for (int i = 1; i <= 2; ++i) {
    vd::HistorySettings settings;
    settings.accounting = 0x8;
    ReservationHistoryFile file(string((global.path() + "/reservations" + std::to_string(i)).c_str()), settings);
    for (int n = 1; n <= i + 1; ++n) {
      Reservation res;
      res.createRid(string(cluster.name(i).c_str()), n);
      res.setStartTime(1767225600 + n * 3600);
      res.setDuration(30);
      file.append(&res);
      string line;
      res.getHistory(line);
      expected[i] += line.c_str();
    }
  }
  vd_test::CommandResult merged = road.run(1, -1, "vdacctmrg", {"-R", "-d", global.path()});
  EXPECT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_EQ(merged.out, "vdacctmrg: History transferred successfully from node1 (" +
                            std::to_string(expected[1].size()) +
                            " bytes)\nvdacctmrg: History transferred successfully from node2 (" +
                            std::to_string(expected[2].size()) + " bytes)\n");
  std::vector<std::string> files = globalFiles(global.path(), "reservation_globalhist.");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(vd_test::TempDir::read(files[0]), expected[1] + expected[2]);
  EXPECT_TRUE(globalFiles(global.path(), "globalhist.").empty());
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(sizeOf(global.path() + "/reservations" + std::to_string(i)), 0);
}

}  // namespace
