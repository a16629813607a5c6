// The keyboard daemon beside a real machine daemon and an X server of the
// test's own: what a tick sends, the settings, the X server's absence,
// refusal, loss and lack of the extension, the machine daemon's absence,
// SIGHUP, the ending signals and bad command lines.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "kbdd/tests/kbdd_fixture.h"

namespace kbdd_test {
namespace {

// Counts the entries of the process's fd directory in /proc, leaving out "." and ".."; -1 when the
// directory cannot be opened, for example because the process has ended.
int openDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The ticks of a log in order: each query's line, and a "Not idle" after
// it when the tick reported input. The number of reports that follow one
// query line, for every tick.
std::vector<int> reportsPerTick(const std::string& log) {
  std::vector<int> ticks;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(kIdleTime) != std::string::npos) ticks.push_back(0);
    // A report before the first query line belongs to no tick and is skipped, as back() needs a
    // non-empty vector.
    if (line.find("Not idle") != std::string::npos && !ticks.empty()) ++ticks.back();
  }
  return ticks;
}

TEST_F(KbddTest, EachTickWithInputSendsOneReportAndQuietTicksNone) {
  ASSERT_EQ(x_.start(), "");
  ASSERT_EQ(startBoth(), "");
  ASSERT_EQ(waitKbdd("Connection completed on '" + x_.display() + "'", 1), "");
  ASSERT_EQ(waitIdle(2), "");
  int quiet = kbddCount(kNotIdle);
  // Typing over a few ticks, then nothing for a few more.
  startTyping();
  // Keys come every 200 ms and ticks every second, so several keys fall into one tick; three new
  // reports therefore take about three ticks.
  ASSERT_EQ(waitKbdd(kNotIdle, quiet + 3), "");
  stopTyping();
  // An idle time of 3 s spans several ticks of 1 s, so the tick that saw the last key has already
  // logged its report and the count taken next is final.
  ASSERT_EQ(waitIdle(3), "");
  int afterTyping = kbddCount(kNotIdle);
  int ticks = kbddCount(kIdleTime);
  ASSERT_EQ(waitKbdd(kIdleTime, ticks + 3), "");
  EXPECT_EQ(kbddCount(kNotIdle), afterTyping) << "quiet ticks reported input:\n" << kbddLog();
  // Every report reached the machine daemon, once.
  ASSERT_EQ(waitStartd(kReported, afterTyping), "");
  // The wait above is content with more than enough lines; the exact comparison is what catches a
  // report delivered twice.
  EXPECT_EQ(startdCount(kReported), afterTyping);
  for (int n : reportsPerTick(kbddLog())) EXPECT_LE(n, 1) << kbddLog();
}

TEST_F(KbddTest, InvalidPollingValuesFallBackToTheirDefaults) {
  // No server: with one poll per update every tick tries the set-up, so
  // the attempts show the ticks.
  display_ = ":989";
  ASSERT_EQ(startBoth(), "");
  EXPECT_EQ(waitKbdd("Set POLLING_FREQENCY to 1\n", 1), "");
  struct Case {
    const char* line;
    const char* message;
    const char* set;
  } const kCases[] = {
      {"polling_frequency = abc", "Invalid \"POLLING_FEQUENCY\": abc. Using default.\n", "Set POLLING_FREQENCY to 5\n"},
      {"polling_frequency = 0", "Invalid \"POLLING_FEQUENCY\": 0. Using default.\n", "Set POLLING_FREQENCY to 5\n"},
      {"polling_frequency = -3", "Invalid \"POLLING_FEQUENCY\": -3. Using default.\n", "Set POLLING_FREQENCY to 5\n"},
      {"polling_frequency = 99999999", "Invalid \"POLLING_FEQUENCY\": 99999999. Using default.\n",
       "Set POLLING_FREQENCY to 5\n"},
      {"polls_per_update = x", "Invalid \"POLLS_PER_UPDATE\": x. Using default.\n", "Set POLLS_PER_UPDATE to 24\n"},
      {"polls_per_update = 0", "Invalid \"POLLS_PER_UPDATE\": 0. Using default.\n", "Set POLLS_PER_UPDATE to 24\n"},
  };
  // The reread line is the same for every row, so the number of signals sent so far tells which
  // one has been handled.
  int hups = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // The stanza's own keys come first; the row's line replaces one.
    ASSERT_EQ(setStanza(std::string("    ") + c.line + "\n"), "");
    // Several rows end in the same default, so a line left by an earlier row must not satisfy the
    // wait. The message with the bad value differs from row to row and needs no such count.
    int before = kbddCount(c.set);
    kbdd_->signal(SIGHUP);
    ++hups;
    ASSERT_EQ(waitKbdd("SIGHUP received: rereading config files.\n", hups), "");
    EXPECT_EQ(waitKbdd(c.message, 1), "");
    EXPECT_EQ(waitKbdd(c.set, before + 1), "");
    if (std::string(c.line) == "polling_frequency = abc") {
      // The default is the timer's period.
      std::vector<double> gaps = gapsOf(kAttempt, 3);
      // Three attempts give two gaps. The second is the one checked, against 4 s instead of the
      // full 5 s, which leaves room for delays in logging and in reading the log.
      ASSERT_EQ(gaps.size(), 2u);
      EXPECT_GE(gaps[1], 4.0);
    }
  }
}

TEST_F(KbddTest, WithoutAServerTheSetUpIsRetriedEveryPollsPerUpdateTicks) {
  ASSERT_EQ(x_.start(), "");
  x_.stop();  // the display stays this test's
  for (int polls : {1, 3}) {
    SCOPED_TRACE("POLLS_PER_UPDATE " + std::to_string(polls));
    std::string extra = "    POLLS_PER_UPDATE = " + std::to_string(polls) + "\n";
    // The first pass starts the daemons with 1 poll per update; the second finds the daemon
    // running and changes the value to 3 by SIGHUP, so the new count is tested on a live process.
    if (!kbdd_) {
      ASSERT_EQ(startBoth(extra), "");
    } else {
      ASSERT_EQ(setStanza(extra), "");
      kbdd_->signal(SIGHUP);
      ASSERT_EQ(waitKbdd("Set POLLS_PER_UPDATE to 3\n", 1), "");
    }
    ASSERT_EQ(waitKbdd("Could not open display\n", 1), "");
    std::vector<double> gaps = gapsOf(kAttempt, 4);
    ASSERT_EQ(gaps.size(), 3u);
    // After sorting, gaps[1] is the median, so one slow attempt does not fail the case of 1 poll.
    // gaps[0] is the smallest, so for 3 polls all three gaps must reach 2.5 s. Gaps of 1.0, 1.1
    // and 4.0 s would pass the first check and fail the second.
    std::sort(gaps.begin(), gaps.end());
    if (polls == 1) {
      EXPECT_LT(gaps[1], 2.5) << "one attempt per tick";
    } else {
      EXPECT_GE(gaps[0], 2.5) << "one attempt every third tick";
    }
  }
  // The server comes: the next attempt connects, and input is reported.
  int failed = kbddCount("Connection failed on '");
  ASSERT_EQ(x_.restart(), "");
  ASSERT_EQ(waitKbdd("Connection completed on '" + x_.display() + "'", 1), "");
  // One more failure is allowed, for an attempt made between the count and the moment the server
  // accepts connections.
  EXPECT_LE(kbddCount("Connection failed on '"), failed + 1) << "an attempt after the server came failed";
  ASSERT_EQ(x_.key({"a"}), "");
  ASSERT_EQ(waitKbdd(kNotIdle, 1), "");
  EXPECT_EQ(waitStartd(kReported, 1), "");
}

TEST_F(KbddTest, AnAuthorityFileOnlyRootReadsIsUsedOnceConfigured) {
  vd_test::XServerOptions o;
  o.auth = true;
  ASSERT_EQ(x_.start(o), "");
  ASSERT_EQ(startBoth(), "");
  // Two failures show that a refused connection is tried again, and not given up after the first.
  ASSERT_EQ(waitKbdd("Connection failed on '" + x_.display() + "'", 2), "");
  EXPECT_EQ(kbddCount("Connection completed"), 0);
  ASSERT_EQ(setStanza("    KBDD_XAUTHORITY = " + x_.authFile() + "\n"), "");
  kbdd_->signal(SIGHUP);
  ASSERT_EQ(waitKbdd("Connection completed on '" + x_.display() + "'", 1), "");
  ASSERT_EQ(waitIdle(2), "");
  int before = kbddCount(kNotIdle);
  ASSERT_EQ(x_.key({"b"}), "");
  EXPECT_EQ(waitKbdd(kNotIdle, before + 1), "");
}

TEST_F(KbddTest, AServerWithoutTheExtensionSendsNothingAndLeaksNoConnection) {
  vd_test::XServerOptions o;
  o.screenSaver = false;
  ASSERT_EQ(x_.start(o), "");
  ASSERT_EQ(startBoth(), "");
  // The second attempt shows that the daemon has already been through a whole failed set-up, so
  // the descriptor count taken below is that of a settled process.
  ASSERT_EQ(waitKbdd(kAttempt, 2), "");
  ASSERT_EQ(waitKbdd("Display DOES NOT supports ScreenSaverExtension\n", 1), "");
  int attempts = kbddCount(kAttempt);
  int fds = openDescriptors(kbdd_->pid());
  ASSERT_GT(fds, 0);
  ASSERT_EQ(x_.key({"c"}), "");
  // Ten further attempts make a leak plain: a connection left open each time would add about ten
  // descriptors to the count.
  ASSERT_EQ(waitKbdd(kAttempt, attempts + 10), "");
  EXPECT_LE(openDescriptors(kbdd_->pid()), fds);
  EXPECT_EQ(kbddCount(kNotIdle), 0);
  EXPECT_EQ(startdCount(kReported), 0);
  EXPECT_NE(vd_test::TestCluster::read(kbdd_->outputFile()).find("Display DOES NOT supports ScreenSaverExtension"),
            std::string::npos);
}

TEST_F(KbddTest, ALostServerIsSetUpAgainWithoutEndingTheDaemon) {
  ASSERT_EQ(x_.start(), "");
  ASSERT_EQ(startBoth(), "");
  ASSERT_EQ(waitKbdd("Connection completed on '" + x_.display() + "'", 1), "");
  ASSERT_EQ(waitKbdd(kIdleTime, 1), "");
  x_.kill9();
  ASSERT_EQ(waitKbdd("Got X I/O Error, errno = ", 1), "");
  ASSERT_EQ(x_.restart(), "");
  // The first connection left one such line in the log, so the second one proves the new set-up.
  ASSERT_EQ(waitKbdd("Connection completed on '" + x_.display() + "'", 2), "");
  EXPECT_TRUE(kbdd_->running());
  // Counted after the reconnection, so that the report awaited below must come over the new
  // connection.
  int before = kbddCount(kNotIdle);
  ASSERT_EQ(x_.key({"d"}), "");
  EXPECT_EQ(waitKbdd(kNotIdle, before + 1), "");
}

TEST_F(KbddTest, ReportsMadeWhileTheMachineDaemonIsAwayAreDropped) {
  ASSERT_EQ(x_.start(), "");
  ASSERT_EQ(startBoth(), "");
  ASSERT_EQ(waitKbdd("Connection completed", 1), "");
  ASSERT_EQ(waitIdle(2), "");
  ASSERT_EQ(startd_->stop(), 0);
  int away = kbddCount(kNotIdle);
  startTyping();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  int sentAway = kbddCount(kNotIdle) - away;
  // Thirty seconds of typing at one tick per second would give about 30 reports; 10 is a low bound
  // that a slow machine still meets.
  EXPECT_GE(sentAway, 10);
  // Each report of that time was given up, once.
  EXPECT_EQ(waitKbdd("it is dropped.\n", sentAway), "");
  // Both counts are taken before the machine daemon starts again, so that whatever it receives
  // from its first moment on is compared with the reports logged in the same span.
  int reportedBefore = startdCount(kReported);
  int notIdleBefore = kbddCount(kNotIdle);
  ASSERT_EQ(startStartd(), "");
  int ticks = kbddCount(kIdleTime);
  ASSERT_EQ(waitKbdd(kIdleTime, ticks + 5), "");
  stopTyping();
  // No backlog: from its start the machine daemon got at most what the
  // ticks since reported.
  int reported = startdCount(kReported) - reportedBefore;
  EXPECT_GE(reported, 1);
  // The extra one is for a report logged just before the count was read but delivered after the
  // start. A backlog from the 30 s away would exceed this by far.
  EXPECT_LE(reported, kbddCount(kNotIdle) - notIdleBefore + 1) << startdLog();
}

TEST_F(KbddTest, SighupRetimesTheTicks) {
  ASSERT_EQ(x_.start(), "");
  ASSERT_EQ(startBoth(), "");
  ASSERT_EQ(waitKbdd(kIdleTime, 1), "");
  std::vector<double> before = gapsOf(kIdleTime, 3);
  ASSERT_EQ(before.size(), 2u);
  // The smaller gap is compared, so a single delayed tick does not fail the test.
  EXPECT_LT(std::min(before[0], before[1]), 2.5);
  ASSERT_EQ(setStanza("    POLLING_FREQUENCY = 3\n"), "");
  kbdd_->signal(SIGHUP);
  ASSERT_EQ(waitKbdd("Set POLLING_FREQENCY to 3\n", 1), "");
  std::vector<double> after = gapsOf(kIdleTime, 4);
  ASSERT_EQ(after.size(), 3u);
  // The first gap is left out because it may reach back to the change of period; the later two
  // must show the 3 s timer, with half a second of slack.
  EXPECT_GE(after[1], 2.5);
  EXPECT_GE(after[2], 2.5);
}

TEST_F(KbddTest, EndingSignalsEndTheDaemonWithZero) {
  ASSERT_EQ(x_.start(), "");
  ASSERT_EQ(setStanza(), "");
  ASSERT_EQ(startStartd(), "");
  struct Case {
    int sig;
    const char* line;
  } const kCases[] = {
      {SIGINT, "Received SIGINT. Exiting Keybdd.\n"},
      {SIGQUIT, "Received SIGQUIT. Exiting Keybdd.\n"},
      {SIGTERM, "Received SIGTERM. Exiting Keybdd.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    int ticks = kbddCount(kIdleTime);
    ASSERT_EQ(startKbdd(), "");
    // A tick logged by this process shows that it is past its start and has the X server
    // connected, so the signal meets a daemon at work.
    ASSERT_EQ(waitKbdd(kIdleTime, ticks + 1), "");
    kbdd_->signal(c.sig);
    int status = kbdd_->waitExit(30);
    // The process must have exited by itself; death by the signal's default action would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(waitKbdd(c.line, 1), "");
    std::string out = vd_test::TestCluster::read(kbdd_->outputFile());
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    // This process has already been waited for, so TearDown must not stop it again; the next row
    // starts a new one.
    kbdd_ = nullptr;
  }
}

TEST_F(KbddTest, BadCommandLinesPrintTheUsageAndSendNothing) {
  ASSERT_EQ(x_.start(), "");
  ASSERT_EQ(startBoth(), "");
  ASSERT_EQ(kbdd_->stop(), 0);
  kbdd_ = nullptr;
  // Taken once the good daemon has stopped, so an increase by the end of the test would come from
  // the refused runs.
  int reported = startdCount(kReported);
  // The first row has an unknown option; the second is well formed but gives node1's directory to
  // a program started on node2.
  const std::vector<std::vector<std::string>> kCases = {
      {"-f", "-x", "-c", cluster_->commDir(2)},
      {"-f", "-c", cluster_->commDir(1)},
  };
  for (const std::vector<std::string>& args : kCases) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    vd_test::ClusterProgram* p = cluster_->start(2, VD_TEST_BIN_DIR "/Vandl_kbdd", args);
    ASSERT_NE(p, nullptr);
    int status = p->waitExit(30);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(vd_test::TestCluster::read(p->outputFile()).find("Usage: Vandl_kbdd -f [-C <core dir>] -c <COMM>"),
              std::string::npos);
  }
  EXPECT_EQ(startdCount(kReported), reported);
}

}  // namespace
}  // namespace kbdd_test
