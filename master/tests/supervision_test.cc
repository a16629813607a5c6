// Supervision of the daemons by the real master: restarts, obituaries,
// the restart limit, the bounded stop and a master that is killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "master/tests/master_cluster.h"
#include "tests/support/temp_dir.h"

using mst_test::MasterMachine;
using mst_test::RunResult;
using mst_test::waitUntil;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A machine whose intervals are short: the stop bound is one second.
void shortTimes(MasterMachine& m) { m.set("TIMER_SCALE", "60"); }

}  // namespace

TEST(Supervision, ADaemonKilledWithSignalNineIsBackWithANewPidAndNoMail) {
  MasterMachine m("127.29.20.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  pid_t first = m.daemonPid("schedd");
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  ASSERT_TRUE(m.waitStarts("schedd", 2, 5000));
  EXPECT_NE(m.daemonPid("schedd"), first);
  EXPECT_TRUE(waitUntil([&] { return contains(m.log(), "died due to signal 9, attempting to restart"); }));
  EXPECT_TRUE(m.mails().empty());
}

TEST(Supervision, TheFirstDeathOfAHealthyDaemonIsMailedOnce) {
  struct Case {
    const char* mode;
    const char* first;
  };
  const Case kCases[] = {
      {"exit 3", "\"Vandl_schedd\" on \"node1\" exited with status 3\n"},
      {"die 11", "\"Vandl_schedd\" on \"node1\" died due to signal 11\n"},
  };
  int block = 23;
  for (const Case& c : kCases) {
    MasterMachine m("127.29." + std::to_string(block++) + ".11");
    m.set("OBITUARY_LOG_LENGTH", "2");
    m.configure();
    FILE* f = fopen((m.dir() + "/log/ScheddLog").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("line one\nline two\nline three\n", f);
    fclose(f);
    // Every start dies: the first death is mailed, the second (count 1)
    // is not, and the default limit of 12 keeps the master up meanwhile.
    m.setScript("schedd", c.mode);
    ASSERT_EQ(m.start().status, 0);
    ASSERT_TRUE(m.waitStarts("schedd", 3, 10000));
    m.setScript("schedd", "");
    ASSERT_TRUE(waitUntil([&] { return m.mails().size() >= 1; }));
    m.stop();
    std::vector<std::string> mails = m.mails();
    ASSERT_EQ(mails.size(), 1u) << c.mode;
    EXPECT_TRUE(contains(mails[0], c.first)) << mails[0];
    EXPECT_TRUE(contains(mails[0], "***** The last 2 lines of the \"Vandl_schedd\" logfile follow: *****")) << mails[0];
    EXPECT_TRUE(contains(mails[0], "line two\nline three\n")) << mails[0];
    EXPECT_FALSE(contains(mails[0], "line one")) << mails[0];
    EXPECT_TRUE(contains(mails[0], "End of the last 2 lines of the \"Vandl_schedd\" logfile")) << mails[0];
  }
}

TEST(Supervision, TooManyDeathsMailForHelpAndEndTheMasterWithStatusOne) {
  MasterMachine m("127.29.25.11");
  m.set("RESTARTS_PER_HOUR", "2");
  m.configure();
  m.setScript("startd", "exit 1");
  // In the foreground the master is our child: its status is ours to see.
  RunResult r = m.start({"-f"}, 60000);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(m.starts("startd").size(), 3u);
  bool help = false;
  for (const std::string& mail : m.mails()) {
    if (contains(mail, "HELP!") && contains(mail, "has exceeded 2 restarts/hour for [Vandl_startd]") &&
        contains(mail, "Vandrel will be terminated."))
      help = true;
  }
  EXPECT_TRUE(help);
  // Every daemon was stopped with it.
  for (const char* d : {"schedd", "negotiator"}) EXPECT_FALSE(mst_test::processAlive(m.daemonPid(d))) << d;
  EXPECT_TRUE(contains(m.log(), "Vandl_startd daemon exceeded Restarts_Per_Hour"));
}

// A daemon that dies at once (its port held, say) is started again after
// waits that double: its restarts are spread out instead of used up in a
// second. Once it starts well it runs on, and no wait follows.
TEST(Supervision, RestartsOfAFailingDaemonWaitLongerEachTimeAndARecoveredOneRunsOn) {
  MasterMachine m("127.29.14.11");
  m.set("TIMER_SCALE", "10");
  m.configure();
  m.setScript("schedd", "exit 1");
  ASSERT_EQ(m.start().status, 0);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> seen;
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(m.waitStarts("schedd", n, 30000)) << m.log();
    seen.push_back(Clock::now());
  }
  // The waits are 1, 2, 4 and 8 s divided by the scale.
  for (size_t i = 1; i < seen.size(); ++i) {
    long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count();
    EXPECT_GE(waited, 100LL << (i - 1)) << "restart " << i;
  }
  std::string log = m.log();
  size_t at = 0;
  for (int seconds : {1, 2, 4, 8}) {
    at = log.find("\"Vandl_schedd\" will be started again in " + std::to_string(seconds) + " seconds.\n", at);
    EXPECT_NE(at, std::string::npos) << seconds << "\n" << log;
  }
  // It recovers: the next start stays up, and nothing more is waited for.
  // (The fifth start must have read its script and died first.)
  ASSERT_TRUE(waitUntil([&] { return contains(m.log(), "will be started again in 16 seconds."); }, 60000));
  size_t before = m.starts("schedd").size();
  m.setScript("schedd", "");
  ASSERT_TRUE(m.waitStarts("schedd", before + 1, 60000)) << m.log();
  pid_t running = m.daemonPid("schedd");
  EXPECT_FALSE(waitUntil([&] { return m.starts("schedd").size() > before + 1; }, 3000)) << m.log();
  EXPECT_TRUE(mst_test::processAlive(running));
  EXPECT_TRUE(m.masterRunning());
  m.stop();
}

// A stop while a restart is waited for ends the master, and the daemon is
// not started again.
TEST(Supervision, AStopDuringTheWaitBeforeARestartCancelsIt) {
  MasterMachine m("127.29.15.11");
  m.configure();
  m.setScript("schedd", "exit 1");
  ASSERT_EQ(m.start().status, 0);
  ASSERT_TRUE(m.waitStarts("schedd", 3, 30000));
  // Now the master waits 4 s before the next start.
  ASSERT_TRUE(waitUntil([&] { return contains(m.log(), "will be started again in 4 seconds."); }));
  pid_t master = m.masterPid();
  kill(master, SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return !mst_test::processAlive(master); }, 20000));
  EXPECT_FALSE(waitUntil([&] { return m.starts("schedd").size() > 3; }, 5000)) << m.log();
}

TEST(Supervision, ADaemonIgnoringSigtermIsKilledAfterTheBound) {
  MasterMachine m("127.29.26.11");
  shortTimes(m);
  m.configure();
  m.setScript("schedd", "ignore TERM");
  ASSERT_EQ(m.start().status, 0);
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  // Its SIGTERM is ignored from here on.
  ASSERT_TRUE(waitUntil([&] { return contains(m.json("schedd"), "{\"command\":\"ignore\",\"seq\":1,\"ok\":true}"); }))
      << m.json("schedd");
  pid_t schedd = m.daemonPid("schedd");
  pid_t master = m.masterPid();
  kill(master, SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return !mst_test::processAlive(master); }, 20000));
  EXPECT_FALSE(mst_test::processAlive(schedd));
  EXPECT_TRUE(contains(m.log(), "did not end after SIGTERM; sent SIGKILL."));
}

TEST(Supervision, KillingTheMasterEndsItsDaemonsAndANewStartWorks) {
  MasterMachine m("127.29.27.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  ASSERT_TRUE(m.waitStarts("startd", 1));
  std::vector<pid_t> daemons = {m.daemonPid("schedd"), m.daemonPid("startd"), m.daemonPid("negotiator")};
  kill(m.masterPid(), SIGKILL);
  for (pid_t p : daemons) EXPECT_TRUE(waitUntil([p] { return !mst_test::processAlive(p); }, 10000)) << p;
  RunResult r = m.start();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(m.waitStarts("schedd", 2));
}

TEST(Supervision, AMachineDaemonWhoseStarterIsMissingIsNotStarted) {
  MasterMachine m("127.29.28.11");
  m.set("STARTER", "/nonexistent/starter");
  m.configure();
  RunResult r = m.start();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "Vandl_starter=/nonexistent/starter: cannot execute.")) << r.err;
  EXPECT_TRUE(m.starts("startd").empty());
}
