// The tool's transactions against scripted peers: how each answer to a
// purge order ends a machine, what a machine daemon's status report may
// change, and how the queries and the step reports are read.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/purge_schedd/tests/purge_tool_fixture.h"

namespace purge_test {
namespace {

using vd_test::jsonField;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Steps one character past each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The report of steps each on its machines, in order.
std::string report(const std::vector<std::pair<std::string, std::vector<std::string>>>& steps) {
  // Only exactly one step takes the singular wording; the tests compare the whole of stdout, so
  // both texts must match exactly.
  std::string out = steps.size() == 1
                        ? "\nThe following job step, which was scheduled from node2, was purged:\n"
                        : "\nThe following " + std::to_string(steps.size()) +
                              " job steps, which were scheduled from node2, were purged:\n";
  for (const auto& [id, machines] : steps) {
    if (machines.empty()) {
      out += "\t" + id + "\n";
      continue;
    }
    out += "\t" + id + " was running on the following nodes:\n";
    for (const std::string& m : machines) out += "\t\t" + m + "\n";
  }
  return out;
}

const char kNotConfirmed[] = " - PURGE NOT CONFIRMED";
const char kGaveUpOnNode3[] =
    "Tried to send purge job transaction for step node2.12.0 to Startd on node3 4 times. Giving up.\n"
    "Job step node2.12.0 is declared to be removed from node3.\n";

// The step ids of the exchanges of `code` that `peer` took in.
std::vector<std::string> stepsOf(const vd_test::VdPeerProcess& peer, int code) {
  std::vector<std::string> ids;
  // Captures the first item only when it is a string, which the tests read as the step id; an
  // exchange without one is left out of the result.
  std::regex first("\"items\":\\[\"([^\"]*)\"");
  for (const std::string& l : peer.linesWith({jsonField("dir", "in"), jsonField("code", code)})) {
    std::smatch m;
    if (std::regex_search(l, m, first)) ids.push_back(m[1]);
  }
  return ids;
}

// The step ids of the exchanges of `code` that `peer` answered 1, sorted.
std::vector<std::string> answeredSteps(const vd_test::VdPeerProcess& peer, int code) {
  std::vector<std::string> ids;
  std::regex first("\"items\":\\[\"([^\"]*)\"");
  // The closing bracket in the text matters: [1] matches, while an answer such as [1,"eor"] does
  // not.
  for (const std::string& l : peer.linesWith({jsonField("dir", "in"), jsonField("code", code), "\"answer\":[1]"})) {
    std::smatch m;
    if (std::regex_search(l, m, first)) ids.push_back(m[1]);
  }
  // Reports of different steps may be answered in any order; sorting allows comparison with a
  // fixed list and brings repeats together for std::unique.
  std::sort(ids.begin(), ids.end());
  return ids;
}

class PurgeTransactionsTest : public PurgeToolTest {};

TEST_F(PurgeTransactionsTest, AStepUnknownToItsMachineDaemonIsRemovedAtOnceAndConfirmed) {
  ASSERT_EQ(makeCluster(100), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node3"}));
  // Answer 0 to the order, code 16, stands for a step the daemon does not know, which ends the
  // machine with no status report needed.
  vd_test::VdPeerProcess* startd = machineDaemon(3, "answer int:0");
  ASSERT_TRUE(cm && startd);
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {"node3"}}})) << r.err;
  EXPECT_EQ(stepsOf(*startd, 16), std::vector<std::string>{"node2.12.0"});
  // Code 17 reaches the daemon once its machine is done with; code 8 reports the step to the
  // central manager once no machine is left open.
  EXPECT_EQ(stepsOf(*startd, 17), std::vector<std::string>{"node2.12.0"});
  EXPECT_EQ(stepsOf(*cm, 8), std::vector<std::string>{"node2.12.0"});
  EXPECT_EQ(countOf(mail(), "The job step was canceled by the Vandrel administrator at: "), 1u) << mail();
}

TEST_F(PurgeTransactionsTest, AnOrderWhoseAnswerIsLostFourTimesIsGivenUpAndNotConfirmed) {
  ASSERT_EQ(makeCluster(100), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node3"}));
  vd_test::VdPeerProcess* startd = machineDaemon(3, "drop before");
  ASSERT_TRUE(cm && startd);
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {std::string("node3") + kNotConfirmed}}})) << r.err;
  EXPECT_TRUE(contains(r.err, kGaveUpOnNode3)) << r.err;
  // Four orders, matching the "4 times" of the message, but a single code 17: giving up still ends
  // the machine once.
  EXPECT_EQ(stepsOf(*startd, 16).size(), 4u);
  EXPECT_EQ(stepsOf(*startd, 17).size(), 1u);
  EXPECT_EQ(stepsOf(*cm, 8).size(), 1u);
}

TEST_F(PurgeTransactionsTest, AnOrderToAStoppedMachineDaemonIsTriedFourTimesThenForced) {
  ASSERT_EQ(makeCluster(100), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node3"}));
  // No peer is started for node3, so the attempts can be seen only in the error output.
  ASSERT_NE(cm, nullptr);
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {std::string("node3") + kNotConfirmed}}})) << r.err;
  EXPECT_TRUE(contains(r.err, kGaveUpOnNode3)) << r.err;
  EXPECT_EQ(stepsOf(*cm, 8).size(), 1u);
}

TEST_F(PurgeTransactionsTest, ARefusedOrderIsNotRetriedAndTheTimeOutForcesIt) {
  ASSERT_EQ(makeCluster(1000), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node3"}));
  // Answer -1 is a reply, unlike a lost one, so the order is sent once and the machine stays open
  // until the time-out.
  vd_test::VdPeerProcess* startd = machineDaemon(3, "answer int:-1");
  ASSERT_TRUE(cm && startd);
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {std::string("node3") + kNotConfirmed}}})) << r.err;
  EXPECT_FALSE(contains(r.err, "Giving up")) << r.err;
  EXPECT_EQ(stepsOf(*startd, 16).size(), 1u);
  EXPECT_EQ(stepsOf(*startd, 17).size(), 1u);
}

TEST_F(PurgeTransactionsTest, AnAcceptedOrderWhoseReportNeverComesIsForcedAtTheTimeOut) {
  ASSERT_EQ(makeCluster(1000), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node3+node4"}));
  // With no answer given here the daemon accepts the order, but no status report follows, so only
  // the time-out can end these machines.
  vd_test::VdPeerProcess* node3 = machineDaemon(3);
  vd_test::VdPeerProcess* node4 = machineDaemon(4);
  ASSERT_TRUE(cm && node3 && node4);
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {std::string("node3") + kNotConfirmed, std::string("node4") + kNotConfirmed}}}))
      << r.err;
  for (vd_test::VdPeerProcess* p : {node3, node4}) {
    EXPECT_EQ(stepsOf(*p, 16).size(), 1u);
    EXPECT_EQ(stepsOf(*p, 17).size(), 1u);
  }
  EXPECT_EQ(stepsOf(*cm, 8).size(), 1u);
}

// What a status report may do: a daemon's report for a step and machine of
// the purge, once, and only a terminated one ends the machine.
TEST_F(PurgeTransactionsTest, AStatusReportIsCheckedBeforeItChangesAnything) {
  ASSERT_EQ(makeCluster(10), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node3"}));
  vd_test::VdPeerProcess* node3 = machineDaemon(3);
  // Senders are separate from the daemon peers: node3 takes in the tool's orders while node3Sender
  // sends status reports in that machine's name. The user peer is on the same machine, so only its
  // identity can be the reason for turning it away.
  vd_test::VdPeerProcess* node4 = sender(4);
  vd_test::VdPeerProcess* user = sender(3, {"--user", vd_test::testUser(0).name});
  vd_test::VdPeerProcess* node3Sender = sender(3);
  ASSERT_TRUE(cm && node3 && node4 && user && node3Sender);
  // Runs beside the test, since the reports must arrive while the tool is still waiting for node3.
  std::unique_ptr<vd_test::RunningCommand> tool = startPurge();
  int port = toolPort(*node3);
  ASSERT_GT(port, 0);
  const std::string removed = status("Removed"), running = status("Running");

  // Holds borrowed pointers only; the peers and the state texts must outlive the table, which is
  // why the states are named locals.
  struct Case {
    const char* what;
    vd_test::VdPeerProcess* from;
    const char* step;
    const std::string* state;
    const char* answer;  // the answer's items, or "" when the connection is closed
  };
  // The third case is the subtle one: a Running report is answered 1, as valid, yet must leave the
  // step waiting just like the refused ones. The cases share one running tool, so one that did end
  // the machine would show in the checks after it.
  const Case kBefore[] = {
      {"an unknown step", node3Sender, "node2.99.0", &removed, "[-1,\"eor\"]"},
      {"a machine not in the step", node4, "node2.12.0", &removed, "[-1,\"eor\"]"},
      {"a status that is not terminated", node3Sender, "node2.12.0", &running, "[1,\"eor\"]"},
      {"a user, not a daemon", user, "node2.12.0", &removed, ""},
  };
  for (const Case& c : kBefore) {
    SCOPED_TRACE(c.what);
    std::string line = sendStatus(*c.from, port, c.step, *c.state);
    // An empty expectation means the tool closes the connection with no answer at all.
    if (*c.answer) {
      EXPECT_TRUE(contains(line, std::string("\"answer\":") + c.answer)) << line;
    } else {
      EXPECT_TRUE(contains(line, "\"outcome\":\"closed\"")) << line;
    }
    // Nothing has changed: the step is still waiting for its machine.
    EXPECT_TRUE(stepsOf(*node3, 17).empty());
    EXPECT_TRUE(stepsOf(*cm, 8).empty());
  }
  // Another command than 63 is closed too.
  EXPECT_EQ(node3Sender->command("send node1 " + std::to_string(port) + " 16 expect int,eor str:node2.12.0 int:1"),
            "");
  EXPECT_TRUE(contains(node3Sender->linesWith({jsonField("dir", "out"), jsonField("code", 16)}).back(),
                       "\"outcome\":\"closed\""));

  // The step's report is held back until the repeat has been answered:
  // once it is read the tool ends, and its port with it.
  ASSERT_EQ(cm->command("rule 8 read str,int,eor drop before"), "");
  // The first terminated report ends node3 and gets 1; the same report again gets -1, because the
  // machine is no longer open.
  std::string ended = sendStatus(*node3Sender, port, "node2.12.0", removed);
  EXPECT_TRUE(contains(ended, "\"answer\":[1,\"eor\"]")) << ended;
  std::string again = sendStatus(*node3Sender, port, "node2.12.0", removed);
  EXPECT_TRUE(contains(again, "\"answer\":[-1,\"eor\"]")) << again;
  // Now the step's report can be answered, which the tool waits for before it ends.
  ASSERT_EQ(cm->command("rule 8 read str,int,eor answer int:1"), "");

  vd_test::CommandResult r = tool->finish(120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {"node3"}}})) << r.err;
  EXPECT_EQ(stepsOf(*node3, 17).size(), 1u);
  // The attempts dropped earlier are recorded as well, so only the answered one is compared here,
  // not the total.
  EXPECT_EQ(answeredSteps(*cm, 8), std::vector<std::string>{"node2.12.0"});
}

TEST_F(PurgeTransactionsTest, TwoReportsOfOneRemovalAtOnceRemoveTheStepOnce) {
  ASSERT_EQ(makeCluster(10), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node3+node4"}));
  vd_test::VdPeerProcess* node3 = machineDaemon(3);
  vd_test::VdPeerProcess* node4 = machineDaemon(4);
  vd_test::VdPeerProcess* a = sender(4);
  vd_test::VdPeerProcess* b = sender(4);
  vd_test::VdPeerProcess* c = sender(3);
  ASSERT_TRUE(cm && node3 && node4 && a && b && c);
  std::unique_ptr<vd_test::RunningCommand> tool = startPurge();
  int port = toolPort(*node3);
  ASSERT_GT(port, 0);
  ASSERT_EQ(toolPort(*node4), port);
  const std::string removed = status("Removed");
  // node4 reports twice at once, then node3 once: the last machine.
  std::string first, second;
  // Each thread has its own peer and its own string; the strings are read only after both joins.
  std::thread one([&] { first = sendStatus(*a, port, "node2.12.0", removed); });
  std::thread two([&] { second = sendStatus(*b, port, "node2.12.0", removed); });
  one.join();
  two.join();
  // Both may pass the first look; only one removes the machine.
  EXPECT_TRUE(contains(first + second, "\"answer\":[1,\"eor\"]")) << first << "\n" << second;
  // node3 is still open, so the step must not be reported yet, even after two reports for node4.
  EXPECT_TRUE(stepsOf(*cm, 8).empty());
  std::string last = sendStatus(*c, port, "node2.12.0", removed);
  EXPECT_TRUE(contains(last, "\"answer\":[1,\"eor\"]")) << last;

  vd_test::CommandResult r = tool->finish(120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {"node3", "node4"}}})) << r.err;
  EXPECT_EQ(stepsOf(*node3, 17).size(), 1u);
  EXPECT_EQ(stepsOf(*node4, 17).size(), 1u);
  EXPECT_EQ(stepsOf(*cm, 8).size(), 1u);
  EXPECT_EQ(countOf(mail(), "\nVandrel Job Step: node2.12.0\n"), 1u) << mail();
}

TEST_F(PurgeTransactionsTest, AJobQueryCutOnEveryAttemptPurgesNothing) {
  ASSERT_EQ(makeCluster(100), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), "");
  vd_test::VdPeerProcess* startd = machineDaemon(3);
  ASSERT_TRUE(cm && startd);
  // The job comes, the ending integer never does.
  ASSERT_EQ(cm->command("rule 31 read elem,eor answer " + job(12, {"node3"}) + " word 0x3100001F drop after"), "");
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "vdpurgeschedd: The central manager did not answer the job query in full; nothing was "
                              "purged.\n"))
      << r.err;
  // Six queries in all before the tool gives up; the job that did arrive must not be acted on, so
  // node3's daemon gets no order.
  EXPECT_EQ(received(*cm, 31).size(), 6u);
  EXPECT_TRUE(received(*startd, 16).empty());
}

TEST_F(PurgeTransactionsTest, AJobQueryAnsweredWholeOnItsThirdAttemptGivesEachJobOnce) {
  // Unscaled: the second retry waits 2 s, time enough to mend the answer.
  ASSERT_EQ(makeCluster(1), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), "");
  vd_test::VdPeerProcess* startd = machineDaemon(3, "answer int:0");
  ASSERT_TRUE(cm && startd);
  // Both jobs come with every attempt, so keeping those of the two cut answers would list each
  // step three times.
  const std::string jobs = job(12, {"node3"}) + " " + job(13, {"node3"});
  ASSERT_EQ(cm->command("rule 31 read elem,eor answer " + jobs + " word 0x3100001F drop after"), "");
  std::unique_ptr<vd_test::RunningCommand> tool = startPurge();
  std::string why;
  // Waits for the second query, so that the rule set next meets the third; an empty return means
  // the line did not come.
  ASSERT_NE(cm->waitLine({jsonField("dir", "in"), jsonField("code", 31)}, 60, 2, &why), "") << why;
  ASSERT_EQ(cm->command("rule 31 read elem,eor answer " + jobs + " end word 0x3100001F"), "");
  vd_test::CommandResult r = tool->finish(120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received(*cm, 31).size(), 3u);
  EXPECT_EQ(r.out, report({{"node2.12.0", {"node3"}}, {"node2.13.0", {"node3"}}})) << r.err;
  EXPECT_EQ(stepsOf(*startd, 16), (std::vector<std::string>{"node2.12.0", "node2.13.0"}));
}

TEST_F(PurgeTransactionsTest, TheToolEndsOnlyOnceEveryStepsReportWasAnswered) {
  ASSERT_EQ(makeCluster(1), "");
  // An empty machine name gives steps with no machine to wait for, so the two reports are what
  // holds the tool back.
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {""}) + " " + job(13, {""}));
  ASSERT_NE(cm, nullptr);
  ASSERT_EQ(cm->command("rule 8 read str,int,eor drop before"), "");
  std::unique_ptr<vd_test::RunningCommand> tool = startPurge();
  std::string why;
  ASSERT_NE(cm->waitLine({jsonField("dir", "in"), jsonField("code", 8)}, 60, 1, &why), "") << why;
  ASSERT_EQ(cm->command("rule 8 read str,int,eor answer int:1"), "");
  vd_test::CommandResult r = tool->finish(120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {}}, {"node2.13.0", {}}})) << r.err;
  // Both steps' reports were answered before the tool ended.
  std::vector<std::string> answered = answeredSteps(*cm, 8);
  // A step may be answered more than once; what counts is that neither is missing.
  answered.erase(std::unique(answered.begin(), answered.end()), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"node2.12.0", "node2.13.0"})) << vd_test::TestCluster::read(cm->jsonFile());
}

TEST_F(PurgeTransactionsTest, WithoutJobsTheTargetsStepsAreRebuiltFromTheRunClasses) {
  ASSERT_EQ(makeCluster(100), "");
  // Only node2.12.0 belongs to node2: node22.5.0 and node2x.3.0 merely begin with the same letters
  // and would slip in under a plain prefix test.
  std::string classes = "run_class = small 8 3 0 node2.12.0 node22.5.0 node2x.3.0\n";
  // The job list is empty and only node3's record carries the class text, so node3 is the machine
  // found for the step.
  vd_test::VdPeerProcess* cm = centralManager(
      machine("node2", true, 7) + " " + machine("node3", false, 7, classes) + " " + machine("node4", false, 7), "");
  vd_test::VdPeerProcess* startd = machineDaemon(3, "answer int:0");
  ASSERT_TRUE(cm && startd);
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {"node3"}}})) << r.err;
  EXPECT_EQ(stepsOf(*startd, 16), std::vector<std::string>{"node2.12.0"});
  EXPECT_EQ(stepsOf(*cm, 8), std::vector<std::string>{"node2.12.0"});
  EXPECT_EQ(mail(), "");
}

TEST_F(PurgeTransactionsTest, AStepOnlyOnTheTargetsOwnMachineIsRemovedThereAndReported) {
  ASSERT_EQ(makeCluster(100), "");
  // node2 is the target itself, so its machine is declared done without an order to a daemon, and
  // counts as confirmed: status 0 and no mark in the report.
  vd_test::VdPeerProcess* cm = centralManager(machines(), job(12, {"node2"}));
  vd_test::VdPeerProcess* startd = machineDaemon(3);
  ASSERT_TRUE(cm && startd);
  vd_test::CommandResult r = purge();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report({{"node2.12.0", {"node2"}}})) << r.err;
  EXPECT_TRUE(contains(r.err, "Job step node2.12.0 is declared to be removed from node2.\n")) << r.err;
  EXPECT_TRUE(received(*startd, 16).empty());
  EXPECT_TRUE(received(*startd, 17).empty());
  EXPECT_EQ(stepsOf(*cm, 8), std::vector<std::string>{"node2.12.0"});
}

TEST_F(PurgeTransactionsTest, SigtermEndsAToolThatWaitsForTheCentralManager) {
  ASSERT_EQ(makeCluster(1), "");
  vd_test::VdPeerProcess* cm = centralManager(machines(), "");
  ASSERT_NE(cm, nullptr);
  // The query of code 32 is taken in but gets no answer, which leaves the tool waiting.
  ASSERT_EQ(cm->command("rule 32 read elem,eor never"), "");
  std::unique_ptr<vd_test::RunningCommand> tool = startPurge();
  std::string why;
  // The signal must not go out before the query is in, or it would hit the tool before the wait
  // under test.
  ASSERT_NE(cm->waitLine({jsonField("dir", "in"), jsonField("code", 32)}, 60, 1, &why), "") << why;
  tool->signal(SIGTERM);
  vd_test::CommandResult r = tool->finish(60);
  // 128 plus the signal number, 143 for SIGTERM's 15: the form a shell uses for a process killed
  // by a signal.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
}

}  // namespace
}  // namespace purge_test
