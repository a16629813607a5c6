// vdfavorjob and vdfavoruser against the real daemons of a one-machine
// cluster with one slot: while a job holds the slot, the favour decides
// which waiting job runs next. The favour lives through a restart of the
// central manager after signal 9; unfavoured jobs run in the order they
// were submitted; a user who is no administrator is stopped by the
// command, and under TQSEC by the central manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

const std::string kJobSent = "vdfavorjob: Favorjob command has been sent to the central manager.\n";
const std::string kJobNotSent = "vdfavorjob: 3861-220 Favorjob command has not been sent to the central manager.\n";
const std::string kUserSent = "vdfavoruser: Favoruser command has been sent to the central manager.\n";

// The steps of `steps` in the order the marker noted their start.
std::vector<std::string> startOrder(RoadCluster& road, const std::vector<std::string>& steps) {
  std::istringstream in(vd_test::TempDir::read(road.work() + "/marker"));
  std::vector<std::string> order;
  std::string id;
  long pid = 0;
  while (in >> id >> pid) {
    if (std::find(steps.begin(), steps.end(), id) != steps.end()) order.push_back(id);
  }
  return order;
}

StepView favoured(StepView v) {
  v.favored = "Yes";
  return v;
}

class JobFavourTest : public vd_test::TestUsersTest {
 protected:
  // Submits `user`'s job that holds the slot until work()/<release>
  // exists and waits until it runs; its step id.
  std::string block(RoadCluster& road, int user, const std::string& release, StepViews* expected) {
    road.write(release + ".cmd", oneStepJob(release, waitingScript(road, release)));
    return queueRunning(road, user, release + ".cmd", expected) + ".0";
  }
  // Submits `users`' jobs, which end as soon as they run; their step ids.
  std::vector<std::string> waiting(RoadCluster& road, const std::vector<int>& users, StepViews* expected) {
    return queueIdle(road, users, "quick.cmd", expected);
  }
  // Lets `blocker` end; then every step of `order` runs, in that order.
  void runInOrder(RoadCluster& road, const std::string& release, const std::string& blocker,
                  const std::vector<std::string>& order, StepViews* expected) {
    road.write(release, "");
    expected->erase(blocker);
    for (const std::string& s : order) (*expected)[s] = StepView{};
    EXPECT_EQ(waitForViews(road, *expected, 300), "");
    EXPECT_EQ(startOrder(road, order), order);
  }
};

TEST_F(JobFavourTest, TheFavourDecidesWhatRunsNext) {
  RoadSpec spec;
  spec.slots = 1;
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  road.write("go", "");
  road.write("quick.cmd", oneStepJob("quick", waitingScript(road, "go")));
  StepViews expected;

  // Favoured before the slot frees, C runs first; the favour lives through
  // a restart of the central manager.
  std::string blocker = block(road, kUser2, "first-go", &expected);
  std::vector<std::string> abc = waiting(road, {kUser1, kUser1, kUser1}, &expected);
  const std::string a = abc[0], b = abc[1], c = abc[2];

  // A user who is no administrator: the command stops him, and the
  // central manager never hears of it.
  const std::string cmLog = road.cluster().logFile(1, "NEGOTIATOR");
  const size_t favourLines = countOf(vd_test::TempDir::read(cmLog), "FavorJob");
  runRequests(road, &expected, {
      {{kUser1, "vdfavorjob", {c}, "vdfavorjob: 3861-025 Only the Vandrel administrator is permitted to issue this "
                                   "command.\n", 1}, nullptr},
      {{kUser1, "vdfavoruser", {"vdtest1"}, "vdfavoruser: 3861-025 Only the Vandrel administrator is permitted to "
                                            "issue this command.\n", 1}, nullptr},
  });
  EXPECT_EQ(countOf(vd_test::TempDir::read(cmLog), "FavorJob"), favourLines);
  // Under TQSEC (given to the command alone: the master refuses to start
  // under it) there is no local check; the central manager refuses.
  const std::string tqsec =
      configCopy(road, "tqsec.config", "SECURITY_MECHANISM = TQSEC\nSEC_ADMIN_GROUP = vdadmins\n");
  const std::string refusal =
      ": 3861-193 TQSEC is enabled for this Vandrel cluster. Only members of the UNIX group vdadmins are permitted "
      "to issue this command.\n";
  for (const CommandRow& row : std::vector<CommandRow>{
           {kUser1, "vdfavorjob", {c}, "vdfavorjob" + refusal + kJobNotSent, 1},
           {kUser1, "vdfavorjob", {"-q", c}, "vdfavorjob" + refusal, 1},
           {kUser1, "vdfavoruser", {"-q", "vdtest1"}, "vdfavoruser" + refusal, 1}}) {
    EXPECT_EQ(runRow(road, row, tqsec), "");
  }
  EXPECT_NE(vd_test::TempDir::read(cmLog).find("FavorJob: "), std::string::npos);
  EXPECT_EQ(waitForViews(road, expected), "");

  runRequests(road, &expected, {{{kRoot, "vdfavorjob", {c}, kJobSent, 0},
                                 [&](StepViews& e) { e[c] = favoured(e[c]); }}});
  const pid_t cm = road.cluster().daemonPid(1, "Vandl_negotiator");
  ASSERT_GT(cm, 0);
  ASSERT_EQ(kill(cm, SIGKILL), 0);
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        pid_t now = road.cluster().daemonPid(1, "Vandl_negotiator");
        return now > 0 && now != cm;
      },
      120))
      << "the master did not start the central manager again";
  EXPECT_EQ(road.cluster().waitReady({1}, {1}, 180), "");
  EXPECT_EQ(waitForViews(road, expected, 180), "");
  runInOrder(road, "first-go", blocker, {c, a, b}, &expected);

  // Favoured and unfavoured before the slot frees: submission order. The
  // monitor's "vdfavorjob -q id" and "vdfavorjob -q -u id".
  blocker = block(road, kUser2, "second-go", &expected);
  std::vector<std::string> def = waiting(road, {kUser1, kUser2, kUser1}, &expected);
  runRequests(road, &expected, {
      {{kRoot, "vdfavorjob", {"-q", def[2]}, "", 0}, [&](StepViews& e) { e[def[2]] = favoured(e[def[2]]); }},
      {{kRoot, "vdfavorjob", {"-q", "-u", def[2]}, "", 0}, [&](StepViews& e) { e[def[2]] = idleView(); }},
  });
  runInOrder(road, "second-go", blocker, def, &expected);

  // A favoured user: his jobs submitted afterwards run first. The
  // monitor's "vdfavoruser -q vdtest2". The slot is vdtest1's this time.
  blocker = block(road, kUser1, "third-go", &expected);
  runRequests(road, &expected, {{{kRoot, "vdfavoruser", {"-q", "vdtest2"}, "", 0}, nullptr}});
  std::vector<std::string> ghi;
  for (int user : {kUser1, kUser2, kUser1}) {
    ghi.push_back(submit(road, user, "quick.cmd") + ".0");
    expected[ghi.back()] = user == kUser2 ? favoured(idleView()) : idleView();
  }
  EXPECT_EQ(waitForViews(road, expected), "");
  runRequests(road, &expected, {{{kRoot, "vdfavoruser", {"-u", "vdtest2"}, kUserSent, 0},
                                 [&](StepViews& e) { e[ghi[1]] = idleView(); }},
                                {{kRoot, "vdfavoruser", {"vdtest2"}, kUserSent, 0},
                                 [&](StepViews& e) { e[ghi[1]] = favoured(e[ghi[1]]); }}});
  runInOrder(road, "third-go", blocker, {ghi[1], ghi[0], ghi[2]}, &expected);
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
