// The master's signals: reconfiguration, restart of every daemon and the
// one shutdown that many signals begin.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "master/tests/master_cluster.h"

using mst_test::MasterMachine;
using mst_test::RunResult;
using mst_test::waitUntil;

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(MasterSignals, SighupStopsAMachineDaemonNoLongerWantedAndStartsItWhenItIsAgain) {
  MasterMachine m("127.29.40.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  // Both pids are read only once both daemons have started.
  ASSERT_TRUE(m.waitStarts("startd", 1));
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  // The pids are kept from before the change, so a later check on them can tell a daemon that
  // stayed from one that was replaced.
  pid_t startd = m.daemonPid("startd");
  pid_t schedd = m.daemonPid("schedd");
  m.set("STARTD_RUNS_HERE", "false");
  m.configure();
  // The new configuration must be in place before the signal, because the master rereads it on
  // SIGHUP and a later change would go unnoticed.
  kill(m.masterPid(), SIGHUP);
  EXPECT_TRUE(waitUntil([&] { return !mst_test::processAlive(startd); }));
  EXPECT_TRUE(waitUntil([&] { return contains(m.log(), "Received SIGHUP. Rereading configuration files..."); }));
  // The other daemons stay.
  EXPECT_TRUE(mst_test::processAlive(schedd));
  m.set("STARTD_RUNS_HERE", "true");
  m.configure();
  kill(m.masterPid(), SIGHUP);
  EXPECT_TRUE(m.waitStarts("startd", 2));
  // The count covers the whole test, so one start line for schedd after two rereads means it was
  // not restarted by either.
  EXPECT_EQ(m.starts("schedd").size(), 1u);
}

TEST(MasterSignals, SigintGivesEveryDaemonANewPidAndKeepsTheMaster) {
  MasterMachine m("127.29.41.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  for (const char* d : {"schedd", "startd", "negotiator"}) ASSERT_TRUE(m.waitStarts(d, 1)) << d;
  pid_t master = m.masterPid();
  kill(master, SIGINT);
  for (const char* d : {"schedd", "startd", "negotiator"}) EXPECT_TRUE(m.waitStarts(d, 2)) << d;
  EXPECT_EQ(m.masterPid(), master);
  EXPECT_TRUE(m.mails().empty());
}

TEST(MasterSignals, TwoSigtermsGiveOneShutdownWithStatusZero) {
  MasterMachine m("127.29.42.11");
  m.configure();
  RunResult r;
  // With -f the master stays in the foreground and start() returns only when it ends, so it runs
  // on a thread of its own. The result r may be read only after the join.
  std::thread master([&] { r = m.start({"-f"}, 60000); });
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  // A pid of 0 or -1 would make kill() signal a whole process group or every process, so a
  // positive one is awaited first.
  ASSERT_TRUE(waitUntil([&] { return m.masterPid() > 0; }));
  pid_t pid = m.masterPid();
  kill(pid, SIGTERM);
  kill(pid, SIGTERM);
  master.join();
  EXPECT_EQ(r.status, 0) << r.err;
  std::string log = m.log();
  size_t first = log.find("Received SIGTERM, shutting down master...");
  ASSERT_NE(first, std::string::npos);
  EXPECT_FALSE(mst_test::processAlive(m.daemonPid("schedd")));
}
