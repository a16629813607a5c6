// The whole road of a job on one machine: the master, the central
// manager, the queue daemon, the machine daemon and the starters, all
// real, started with vdctl; a job of three steps submitted with vdsubmit
// by a test user, run as that user, and ended in the history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {

using vd_e2e::countOf;

// Each step notes "<step id> <host> <pid>" at its start (a step run twice
// shows twice), prints who runs it, and ends once the test has made the
// file "go" (at most 5 minutes): the job stays until vdq has listed it,
// however slowly this machine runs vdq.
std::string stepScript() {
  return "#!/bin/sh\n"
         "echo \"$VANDL_STEP_ID ${VANDL_HOSTNAME:-$(hostname)} $$\" >> marker\n"
         "id -un\n" +
         vd_e2e::waitForFile("go");
}

std::string threeSteps(const std::string& work) {
  std::string text = "# @ job_name = three\n# @ notification = complete\n";
  for (int i = 0; i < 3; ++i) {
    text += "# @ step_name = s" + std::to_string(i) + "\n";
    text += "# @ class = small\n";
    text += "# @ executable = " + work + "/step.sh\n";
    text += "# @ output = step" + std::to_string(i) + ".out\n";
    text += "# @ error = step" + std::to_string(i) + ".err\n";
    text += "# @ queue\n";
  }
  return text;
}

class OneHostTest : public vd_test::TestUsersTest {};

TEST_F(OneHostTest, AJobOfThreeStepsRunsAsItsOwnerAndEndsInTheHistory) {
  vd_e2e::RoadCluster road;
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  road.write("step.sh", stepScript(), 0755);
  road.write("three.cmd", threeSteps(road.work()));

  vd_test::CommandResult submit = road.run(1, 0, "vdsubmit", {"three.cmd"});
  ASSERT_EQ(submit.status, 0) << submit.out << submit.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(submit.out, m, std::regex("The job \"(node1\\.[0-9]+)\"(?: with [0-9]+ job steps)? has been submitted")))
      << submit.out;
  const std::string job = m[1];

  // The central manager lists the job's steps once its JobArrived came.
  std::string listing;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        listing = road.run(1, 0, "vdq", {}).out;
        return listing.find("\n" + job + ".0 ") != std::string::npos;
      },
      60))
      << "vdq never listed " << job << ":\n" << listing;
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(listing.find("\n" + job + "." + std::to_string(i) + " "), std::string::npos) << listing;
  road.write("go", "");

  // The job leaves the queue with its record in the history.
  std::string history;
  bool ended = vd_test::waitUntil(
      [&] {
        history = road.history(1);
        return history.find("job " + job + " ") != std::string::npos;
      },
      180);
  ASSERT_TRUE(ended) << "waited 180 s for " << job << " in " << road.historyFile(1) << "; it holds:\n" << history;

  EXPECT_EQ(countOf(history, "job " + job + " "), 1u) << history;
  EXPECT_NE(history.find("owner " + vd_test::testUser(0).name), std::string::npos) << history;
  for (int i = 0; i < 3; ++i) {
    std::string step = job + "." + std::to_string(i);
    EXPECT_TRUE(std::regex_search(history, std::regex("step " + std::regex_replace(step, std::regex("\\."), "\\.") +
                                                      " Completed code 0 machines node1 ")))
        << history;
    // The step ran as its owner: its output is the owner's and names it.
    std::string out = road.work() + "/step" + std::to_string(i) + ".out";
    struct stat st{};
    ASSERT_EQ(stat(out.c_str(), &st), 0) << out;
    EXPECT_EQ(st.st_uid, vd_test::testUser(0).uid) << out;
    EXPECT_EQ(vd_test::TempDir::read(out), vd_test::testUser(0).name + "\n") << out;
  }
  std::string marker = vd_test::TempDir::read(road.work() + "/marker");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(countOf(marker, job + "." + std::to_string(i) + " "), 1u) << marker;

  // Nothing of the job is left in the spool.
  std::string number = job.substr(job.rfind('.') + 1);
  char prefix[32];
  snprintf(prefix, sizeof prefix, "job%06d", std::stoi(number));
  EXPECT_EQ(road.spoolFiles(1, prefix), std::vector<std::string>{}) << prefix;

  // The owner's mail names the job, and vdq has no job left to report.
  std::string mail;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        mail = road.mail(vd_test::testUser(0).name);
        return mail.find(job) != std::string::npos;
      },
      30))
      << "no mail to " << vd_test::testUser(0).name << " names " << job << ":\n" << mail;
  vd_test::CommandResult q;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        q = road.run(1, 0, "vdq", {});
        return (q.out + q.err).find("There is currently no job status to report.") != std::string::npos;
      },
      60))
      << q.out << q.err;

  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
