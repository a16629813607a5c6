// The keyboard daemon under its master, end to end: the master starts it
// when KBDD_RUNS_HERE says so, its reports bring the machine's KeyboardIdle
// down in the central manager's machine query, the machine daemon's policy
// suspends a real step while somebody types and resumes it after, a lost X
// server is set up again without a death, and the master's reconfiguration
// and stop end it with SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fixture_required.h"
#include "tests/support/x_server.h"

namespace {

using vd_e2e::countOf;

const char kSigterm[] = "Received SIGTERM. Exiting Keybdd.\n";

// The machine stanza of the keyboard daemon's settings; `runs` is
// KBDD_RUNS_HERE.
std::string kbddStanza(const std::string& display, bool runs) {
  return std::string("    KBDD_RUNS_HERE = ") + (runs ? "true" : "false") + "\n    KBDD_DISPLAY = " + display +
         "\n    POLLING_FREQUENCY = 1\n    POLLS_PER_UPDATE = 2\n"
         "    SUSPEND = KeyboardIdle < 3\n    CONTINUE = KeyboardIdle > 6\n";
}

// Appends a line every 0.2 s to "ticks" until "stop" exists (at most five
// minutes), after its start marker.
std::string stepScript() {
  return "#!/bin/sh\n"
         "echo \"$VANDL_STEP_ID $$\" >> marker\n"
         "i=0\n"
         "while [ ! -e stop ] && [ $i -lt 1500 ]; do echo tick >> ticks; sleep 0.2; i=$((i+1)); done\n";
}

std::vector<std::string> argsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  return args;
}

uid_t uidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  return static_cast<uid_t>(-1);
}

// The state letter of /proc/<pid>/stat ('?' when it is gone).
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

off_t sizeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class KeyboardDaemonTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    vd_test::TestUsersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VD_REQUIRE_FIXTURE(vd_test::XServer::missingPrograms());
  }

  // node1's KeyboardIdle as the central manager's machine query gives it;
  // -1 without an answer.
  int keyboardIdle(vd_e2e::RoadCluster& road) {
    vd_test::CommandResult r = road.runPath(1, -1, VD_E2E_KEYBOARD_IDLE_READER, {}, 30);
    std::smatch m;
    if (r.status == 0 && std::regex_search(r.out, m, std::regex("(^|\n)node1 (-?[0-9]+)\n"))) return std::stoi(m[2]);
    return -1;
  }
  ::testing::AssertionResult waitIdle(vd_e2e::RoadCluster& road, const std::function<bool(int)>& pred,
                                      const char* what, int seconds = 60) {
    int last = -1;
    if (vd_test::waitUntil(
            [&] {
              last = keyboardIdle(road);
              return last >= 0 && pred(last);
            },
            seconds))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "KeyboardIdle never became " << what << "; last " << last;
  }
  // The step's processes: the cluster's processes of the test user.
  std::vector<pid_t> stepProcesses(vd_test::TestCluster& c) {
    std::vector<pid_t> mine;
    for (pid_t p : c.processes(1))
      if (uidOf(p) == vd_test::testUser(0).uid) mine.push_back(p);
    return mine;
  }
  bool allStopped(vd_test::TestCluster& c, bool stopped) {
    std::vector<pid_t> ps = stepProcesses(c);
    if (ps.empty()) return false;
    for (pid_t p : ps)
      if ((stateOf(p) == 'T') != stopped) return false;
    return true;
  }
  // Types for `seconds`, a key every 200 ms.
  void typeFor(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(x_.key({"a"}), "");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::string kbddLog(vd_test::TestCluster& c) { return vd_test::TestCluster::read(c.logFile(1, "KBDD")); }

  vd_test::XServer x_;
};

TEST_F(KeyboardDaemonTest, UnderItsMasterTypingSuspendsAStepAndTheDaemonSurvivesItsServer) {
  ASSERT_EQ(x_.start(), "");
  vd_e2e::RoadSpec spec;
  spec.timer_scale = 1;
  spec.machine_extra[1] = kbddStanza(x_.display(), true);
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");

  // The master starts it with -f -c <COMM>.
  ASSERT_EQ(c.waitForLog(1, "KBDD", "Connection completed on '" + x_.display() + "'", 60), "");
  EXPECT_NE(kbddLog(c).find("***          VANDL_KBDD STARTING UP          ***"), std::string::npos);
  pid_t kbdd = c.daemonPid(1, "Vandl_kbdd");
  ASSERT_GT(kbdd, 0);
  std::vector<std::string> args = argsOf(kbdd);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-f", "-c", c.commDir(1)}));

  // KeyboardIdle grows without input, drops with a few keys, grows again.
  ASSERT_TRUE(waitIdle(road, [](int v) { return v > 6; }, "above 6"));
  // Typing goes on while it waits: the machine reports every two seconds,
  // so a single key leaves a reading below 2 for one report only, and a
  // slow probe misses it.
  ASSERT_EQ(x_.key({"a", "b", "c"}), "");
  ASSERT_TRUE(waitIdle(road, [&](int v) {
    EXPECT_EQ(x_.key({"a"}), "");
    return v < 2;
  }, "below 2", 30));
  ASSERT_TRUE(waitIdle(road, [](int v) { return v >= 3; }, "3 or more again"));

  // A real step of vdtest1, suspended while somebody types.
  road.write("step.sh", stepScript(), 0755);
  road.write("typed.cmd", "# @ job_name = typed\n# @ class = small\n# @ executable = " + road.work() +
                              "/step.sh\n# @ output = step.out\n# @ error = step.err\n# @ queue\n");
  vd_test::CommandResult submit = road.run(1, 0, "vdsubmit", {"typed.cmd"});
  ASSERT_EQ(submit.status, 0) << submit.out << submit.err;
  std::string job = vd_e2e::submittedJob(submit);
  ASSERT_NE(job, "") << submit.out;
  const std::string ticks = road.work() + "/ticks";
  ASSERT_TRUE(vd_test::waitUntil([&] { return sizeOf(ticks) > 0 && allStopped(c, false); }, 120))
      << "the step never ran";
  ASSERT_TRUE(waitIdle(road, [](int v) { return v > 6; }, "above 6"));
  typeFor(2);
  EXPECT_TRUE(vd_test::waitUntil([&] { return allStopped(c, true); }, 30)) << "the step was not stopped";
  off_t stoppedAt = sizeOf(ticks);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sizeOf(ticks), stoppedAt) << "a stopped step went on writing";
  // Without input KeyboardIdle passes CONTINUE's threshold and the step runs on.
  EXPECT_TRUE(vd_test::waitUntil([&] { return allStopped(c, false); }, 60)) << "the step was not resumed";
  EXPECT_TRUE(vd_test::waitUntil([&] { return sizeOf(ticks) > stoppedAt; }, 30)) << "the step did not go on";
  road.write("stop", "");
  EXPECT_EQ(road.eachEndedOnce(1, {job}, 180), "");

  // The X server killed and started again on its display: the daemon
  // lives on, and the master counted no death.
  x_.kill9();
  ASSERT_EQ(c.waitForLog(1, "KBDD", "Got X I/O Error, errno = ", 60), "");
  ASSERT_EQ(x_.restart(), "");
  int reports = static_cast<int>(countOf(kbddLog(c), "Not idle\n"));
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        x_.key({"b"});
        return static_cast<int>(countOf(kbddLog(c), "Not idle\n")) > reports;
      },
      60))
      << kbddLog(c);
  EXPECT_EQ(c.daemonPid(1, "Vandl_kbdd"), kbdd);
  std::string master = vd_test::TestCluster::read(c.logFile(1, "MASTER"));
  EXPECT_EQ(master.find("\"Vandl_kbdd\" on"), std::string::npos) << master;
  EXPECT_EQ(road.mail("root").find("Vandl_kbdd"), std::string::npos) << road.mail("root");

  // vdctl stop ends it with SIGTERM.
  ASSERT_EQ(c.stopMachine(1), "");
  EXPECT_EQ(countOf(kbddLog(c), kSigterm), 1u);

  // Switched off by a reconfiguration, it gets SIGTERM and the master
  // goes on without it.
  ASSERT_EQ(road.start(), "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return countOf(kbddLog(c), "VANDL_KBDD STARTING UP") == 2; }, 60));
  vd_test::ClusterOptions o = c.options();
  std::string& stanza = o.machine_extra[1];
  stanza.replace(stanza.find("KBDD_RUNS_HERE = true"), strlen("KBDD_RUNS_HERE = true"), "KBDD_RUNS_HERE = false");
  c.rewrite(o);
  ASSERT_EQ(c.vdctl(1, {"reconfig"}), "");
  EXPECT_TRUE(vd_test::waitUntil([&] { return c.daemonPid(1, "Vandl_kbdd") < 0; }, 60)) << kbddLog(c);
  EXPECT_EQ(countOf(kbddLog(c), kSigterm), 2u) << kbddLog(c);
  EXPECT_GT(c.daemonPid(1, "Vandl_master"), 0);
  std::string out;
  for (int n = 1; n <= 3; ++n) out += vd_test::TestCluster::read(c.logDir(1) + "/Vandl_kbdd." + std::to_string(n) + ".out");
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(c.stopMachine(1), "");
}

}  // namespace
