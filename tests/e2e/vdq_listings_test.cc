// vdq against the real daemons of a one-machine cluster: a job of vdtest1
// and a job of vdtest2, each with its own environment, run until the test
// lets them end. The listings from the central manager and from the queue
// daemon name the same steps; each user sees the environment and the
// command file of its own job only; a list of a job and another job's step
// lists exactly those steps; an ended job is listed no more.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {

using vd_e2e::blockOf;
using vd_e2e::countOf;
using vd_e2e::stateOf;
using vd_e2e::submittedJob;

const std::string kNoStatus = "vdq: There is currently no job status to report.\n";

// A step that runs until the test writes `release` (at most five minutes).
std::string waitScript(const std::string& release) {
  return "#!/bin/sh\n" + vd_e2e::waitForFile(release);
}

std::string commandFile(const std::string& name, const std::string& script, int steps) {
  std::string text = "# @ job_name = " + name + "\n";
  for (int i = 0; i < steps; ++i) {
    text += "# @ step_name = s" + std::to_string(i) + "\n"
            "# @ class = small\n"
            "# @ executable = " + script + "\n"
            "# @ input = /dev/null\n"
            "# @ output = " + name + std::to_string(i) + ".out\n"
            "# @ error = " + name + std::to_string(i) + ".err\n"
            "# @ environment = VDQ_E2E_SECRET=" + name + "-secret\n"
            "# @ cpu_limit = 600,500\n"
            "# @ requirements = (Machine == \"node1\")\n"
            "# @ notification = never\n"
            "# @ queue\n";
  }
  return text;
}

// The "Running On" column of `step`'s row, "" when the row has none.
std::string runningOnOf(const std::string& listing, const std::string& step) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::string id, owner, date, time, state, prio, cls, host;
    if (row >> id >> owner >> date >> time >> state && id == step) return row >> prio >> cls >> host ? host : "";
  }
  return "";
}

// The ids of the steps a listing's rows name.
std::vector<std::string> rowIds(const std::string& listing, const std::vector<std::string>& known) {
  std::vector<std::string> ids;
  for (const std::string& step : known) {
    if (!stateOf(listing, step).empty()) ids.push_back(step);
  }
  return ids;
}

// Standard error without the library's note on the test cluster's scaled
// intervals, which every command of the cluster prints.
std::string withoutScaleNote(const std::string& err) {
  std::istringstream in(err);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" TIMER_SCALE is ") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

class VdqListingsTest : public vd_test::TestUsersTest {};

TEST_F(VdqListingsTest, ListingsThroughTheRealDaemons) {
  vd_e2e::RoadCluster road;
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  const std::string release = road.work() + "/release";
  const std::string script = road.write("wait.sh", waitScript(release), 0755);
  const std::string alphaFile = commandFile("alpha", script, 1);
  const std::string betaFile = commandFile("beta", script, 2);
  road.write("alpha.cmd", alphaFile);
  road.write("beta.cmd", betaFile);

  vd_test::CommandResult submit = road.run(1, 0, "vdsubmit", {"alpha.cmd"});
  const std::string alpha = submittedJob(submit);
  ASSERT_NE(alpha, "") << submit.out << submit.err;
  submit = road.run(1, 1, "vdsubmit", {"beta.cmd"});
  const std::string beta = submittedJob(submit);
  ASSERT_NE(beta, "") << submit.out << submit.err;
  const std::vector<std::string> steps = {alpha + ".0", beta + ".0", beta + ".1"};

  // JobArrived reaches the central manager after the acknowledgement, and
  // the steps start a cycle later: both listings show every step running.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-x"}}) {
    vd_test::CommandResult q;
    bool running = vd_test::waitUntil(
        [&] {
          q = road.run(1, 0, "vdq", args);
          for (const std::string& s : steps) {
            if (stateOf(q.out, s) != "R") return false;
          }
          return true;
        },
        120);
    EXPECT_TRUE(running) << "vdq " << (args.empty() ? "" : args[0]) << " never showed every step running:\n"
                         << q.out << q.err;
    // Where each runs: the central manager shows the machine of its own
    // dispatch, the queue daemon the one the step was started on.
    for (const std::string& s : steps)
      EXPECT_EQ(runningOnOf(q.out, s), "node1") << "vdq " << (args.empty() ? "" : args[0]) << " " << s << "\n" << q.out;
  }

  // Each case: who runs vdq, its arguments, the steps its rows name, texts
  // its output holds and texts it must not hold.
  const std::string mine = "                Env: VDQ_E2E_SECRET=alpha-secret";
  const std::string theirs = "                Env: VDQ_E2E_SECRET=beta-secret";
  const std::string noEnv = "                Env: \n";
  const std::string alphaBanner = "================== Job " + alpha + " ==================\n";
  const std::string betaBanner = "================== Job " + beta + " ==================\n";
  struct Case {
    int user;
    std::vector<std::string> args;
    std::vector<std::string> rows;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  const Case cases[] = {
      {0, {}, steps, {" job step(s) in queue, 0 waiting, 0 pending, 3 running, 0 held, 0 preempted"}, {}},
      {1, {"-x"}, steps, {" job step(s) in queue, 0 waiting, 0 pending, 3 running, 0 held, 0 preempted"}, {}},
      {0, {alpha, beta + ".1"}, {alpha + ".0", beta + ".1"}, {"2 job step(s) in query"}, {}},
      {1, {"-x", alpha, beta + ".1"}, {alpha + ".0", beta + ".1"}, {"2 job step(s) in query"}, {}},
      {0, {"-x", "-d"}, {}, {alphaBanner + alphaFile, kNoStatus}, {betaBanner, betaFile}},
      {1, {"-x", "-d"}, {}, {betaBanner + betaFile, kNoStatus}, {alphaBanner, alphaFile}},
  };
  // Runs vdq as test user `user`; `what` names the run. Every run here
  // lists, with nothing on standard error.
  auto vdq = [&road](int user, const std::vector<std::string>& args, std::string& what) {
    what = "vdtest" + std::to_string(user + 1) + ": vdq";
    for (const std::string& a : args) what += " " + a;
    vd_test::CommandResult r = road.run(1, user, "vdq", args);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
    EXPECT_EQ(withoutScaleNote(r.err), "") << what;
    return r;
  };
  for (const Case& c : cases) {
    std::string what;
    vd_test::CommandResult r = vdq(c.user, c.args, what);
    EXPECT_EQ(rowIds(r.out, steps), c.rows) << what << "\n" << r.out;
    for (const std::string& t : c.holds) EXPECT_NE(r.out.find(t), std::string::npos) << what << " lacks " << t << "\n" << r.out;
    for (const std::string& t : c.lacks) EXPECT_EQ(r.out.find(t), std::string::npos) << what << " holds " << t << "\n" << r.out;
  }

  // The long listings: the job command file's class, files, limits and
  // requirements; the environment only from the queue daemon, and there
  // only to the job's owner.
  struct Long {
    int user;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // step -> its Env line
  };
  const Long longs[] = {
      {0, {"-l"}, {{alpha + ".0", noEnv}, {beta + ".0", noEnv}, {beta + ".1", noEnv}}},
      {0, {"-x", "-l"}, {{alpha + ".0", mine + "\n"}, {beta + ".0", noEnv}, {beta + ".1", noEnv}}},
      {1, {"-x", "-l"}, {{alpha + ".0", noEnv}, {beta + ".0", theirs + "\n"}, {beta + ".1", theirs + "\n"}}},
  };
  for (const Long& l : longs) {
    std::string what;
    vd_test::CommandResult r = vdq(l.user, l.args, what);
    for (const auto& [step, env] : l.env) {
      std::string block = blockOf(r.out, step);
      ASSERT_NE(block, "") << what << " has no block for " << step << "\n" << r.out;
      EXPECT_EQ(countOf(block, "\n                Env: "), 1u) << what << " " << step << "\n" << block;
      EXPECT_NE(block.find("\n     Allocated Host: node1\n"), std::string::npos) << what << " " << step << "\n" << block;
      EXPECT_NE(block.find("\n" + env), std::string::npos) << what << " " << step << "\n" << block;
      const std::string name = step.rfind(alpha, 0) == 0 ? "alpha" : "beta";
      const std::string n = step.substr(step.rfind('.') + 1);
      const std::vector<std::string> lines = {
          "             Status: Running\n",
          "              Class: small\n",
          "                 In: /dev/null\n",
          "                Out: " + name + n + ".out\n",
          "                Err: " + name + n + ".err\n",
          "     Cpu Hard Limit: 00:10:00 (600 seconds)\n",
          "     Cpu Soft Limit: 00:08:20 (500 seconds)\n",
          "       Requirements: (Machine == \"node1\")\n"};
      for (const std::string& line : lines) {
        EXPECT_NE(block.find("\n" + line), std::string::npos) << what << " " << step << " lacks " << line << block;
      }
    }
  }

  // Once the steps end, the jobs leave both listings.
  std::ofstream(release) << "go\n";
  vd_test::CommandResult q;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        q = road.run(1, 0, "vdq", {});
        return q.out == kNoStatus;
      },
      120))
      << q.out << q.err;
  q = road.run(1, 1, "vdq", {"-x"});
  EXPECT_EQ(q.out, kNoStatus) << q.err;
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
