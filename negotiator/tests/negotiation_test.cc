// The central manager's job table, its synchronisation with the queue
// daemons and its negotiator cycle: the real Vandl_negotiator on node1,
// vdpeer as the queue daemons and machine daemons of the other machines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "negotiator/tests/negotiation_cluster.h"
#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {
namespace {

// The road of one job: 7, JobStart, 114, 9, 10; the next step's JobStart
// comes from the cycle the 10 triggers (no periodic cycle runs).
TEST_F(NegotiationTest, AJobArrivesIsStartedAndItsNextStepFollowsTheCompletion) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(jobArrived(qd2, "node2", 1, 2), "");

  std::string first = jobStart(qd2, 1);
  EXPECT_EQ(stepIdOf(first), "node2.1.0") << first;
  EXPECT_TRUE(has(first, "\"machines\":[\"node4\"]")) << first;
  EXPECT_TRUE(has(first, "\"master_ok\":1")) << first;
  EXPECT_TRUE(has(first, "\"word\":\"0x32000003\"")) << first;
  int t = dispatchTime(first);
  ASSERT_GT(t, 0) << first;

  // The same 7 again changes nothing; a report of an older dispatch
  // neither.
  ASSERT_EQ(jobArrived(qd2, "node2", 1, 2), "");
  ASSERT_EQ(report(qd2, 10, "node2.1.0", t - 5, "int:0"), "");
  ASSERT_EQ(logHas("report is of an earlier dispatch"), "");
  ASSERT_EQ(report(qd2, 114, "node2.1.0", t), "");
  ASSERT_EQ(report(qd2, 9, "node2.1.0", t), "");
  EXPECT_EQ(count(qd2, 3), 1u);  // one machine, one slot: the second step waits
  ASSERT_EQ(report(qd2, 10, "node2.1.0", t, "int:0"), "");
  std::string second = jobStart(qd2, 2);
  EXPECT_EQ(stepIdOf(second), "node2.1.1") << second;
  EXPECT_TRUE(has(second, "\"machines\":[\"node4\"]")) << second;
  EXPECT_EQ(count(qd2, 3), 2u);
}

// JobStart answered -1 on the first try: the machine is free again; the
// next cycle offers it to the next step.
TEST_F(NegotiationTest, ARefusedJobStartFreesTheMachine) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(qd2.command("rule 3 answer int:-1"), "");
  ASSERT_EQ(jobArrived(qd2, "node2", 3, 1), "");
  ASSERT_NE(jobStart(qd2, 1), "");
  ASSERT_EQ(logHas("refused step node2.3.0; its machines are free"), "");
  ASSERT_EQ(qd2.command("rule 3 answer int:1"), "");
  ASSERT_EQ(jobArrived(qd2, "node2", 4, 1), "");
  // The freed machine goes to a step again (the refused step or the new one).
  ASSERT_NE(jobStart(qd2, 2), "");
}

// SendAllJobs is always followed by EnableNegotiatorQueue: after a full
// answer, after the answer broke off, and when nobody listens.
TEST_F(NegotiationTest, EverySendAllJobsIsFollowedByEnableNegotiatorQueue) {
  startCluster("CM_STARTUP_SETTLE = 2\n");
  VdPeerProcess& qd2 = peer(2);
  ASSERT_EQ(qd2.command("role schedd"), "");
  startCm();  // node3's queue daemon does not listen
  ASSERT_EQ(synced(qd2), "");
  // A ResetCM synchronises again; this time the answer drops mid-way.
  ASSERT_EQ(qd2.command("rule 25 read eor answer job:" + jobFile(1) + ";host=node2;number=9 drop after"), "");
  ASSERT_EQ(qd2.command("send node1 9614 22 word 0x23000016"), "");
  ASSERT_EQ(synced(qd2, 2), "");
  ASSERT_EQ(logHas("broke off"), "");
  // node3 was never reached; its 118 is given up after its retries, and
  // the central manager keeps serving.
  ASSERT_EQ(logHas("The start-up settle ends"), "");
}

// An answer that breaks off is asked for again until one comes whole: the
// table ends up with every job of the queue daemon. The retries ask at
// once; once they are used up, the queue daemon's next 19 asks again.
TEST_F(NegotiationTest, ASynchronisationThatBrokeOffIsAskedAgainUntilItIsWhole) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  const std::string two_jobs = "job:" + jobFile(1) + ";host=node2;number=31 job:" + jobFile(2) + ";host=node2;number=32";
  ASSERT_EQ(qd2.command("rule 25 read eor answer " + two_jobs + " drop after"), "");
  ASSERT_EQ(qd2.command("send node1 9614 22 word 0x23000016"), "");
  ASSERT_EQ(logHas("SendAllJobs: the answer of node2 broke off after 2 jobs (the connection closed"), "");
  ASSERT_EQ(qd2.command("rule 25 read eor answer " + two_jobs + " end word 0x23000019"), "");
  // Whether the retries are still running or were given up.
  ASSERT_EQ(scheddReport(qd2, "node2", 0, 3), "");
  ASSERT_EQ(logHas("SendAllJobs: node2 holds 2 jobs"), "");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  std::string start = jobStart(qd2, 1);
  EXPECT_TRUE(stepIdOf(start) == "node2.31.0" || stepIdOf(start) == "node2.32.0") << start;
}

// A job that arrives while an answer is on its way may be newer than the
// answer: the answer does not drop it.
TEST_F(NegotiationTest, AJobThatArrivesWhileTheAnswerIsOnItsWayStays) {
  startCluster("STREAM_TIMEOUT = 30\n");
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(qd2.command("rule 25 read eor delay 5000 answer job:" + jobFile(1) +
                        ";host=node2;number=41 end word 0x23000019"),
            "");
  ASSERT_EQ(qd2.command("send node1 9614 22 word 0x23000016"), "");
  // The first ask was the start-up's.
  for (int i = 0; i < 3000 && logCount("SendAllJobs: node2 is asked for its jobs") < 2; ++i) usleep(10000);
  ASSERT_EQ(logCount("SendAllJobs: node2 is asked for its jobs"), 2);
  ASSERT_EQ(jobArrived(qd2, "node2", 42, 1), "");
  ASSERT_EQ(logHas("SendAllJobs: node2 holds 1 jobs"), "");
  EXPECT_EQ(logHas("job node2.42 came in after the answer of node2 was asked for; it stays", 1), "");
  EXPECT_NE(logHas("no longer holds job node2.42", 0.1), "");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  std::string start = jobStart(qd2, 1);
  EXPECT_TRUE(stepIdOf(start) == "node2.41.0" || stepIdOf(start) == "node2.42.0") << start;
}

// A queue daemon's 19 counts its steps apart from the arrivals and
// reports on their way, so under a flow its total runs ahead of the
// table's: that alone never asks for every job again. A difference that
// stays over two 19s while nothing comes in is a step the table lost, and
// it does.
TEST_F(NegotiationTest, OnlyAStepTotalThatStaysOtherWhileNothingComesInSynchronises) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  const std::string reported = "SendVdMachine: node2 reported by";
  const std::string again = "The jobs of node2 are read again";
  int reports = logCount(reported);
  const int syncs = logCount(again);
  auto total = [&](int steps) {
    ASSERT_EQ(scheddReport(qd2, "node2", 0, steps), "");
    ASSERT_EQ(waitLogCount(reported, ++reports), "");
  };
  // Each 19 counts one job more than have arrived.
  total(1);
  ASSERT_EQ(jobArrived(qd2, "node2", 51, 1), "");
  total(2);
  ASSERT_EQ(jobArrived(qd2, "node2", 52, 1), "");
  total(3);
  EXPECT_EQ(logCount(again), syncs);
  // Job 53 never arrives.
  total(3);
  EXPECT_EQ(logHas(again + ": two reports in a row count other steps than the table, and nothing came in between"),
            "");
  EXPECT_EQ(synced(qd2, 2), "");
  // The answer held neither job, so the table counts none, as the queue
  // daemon does now.
  ASSERT_EQ(logHas("SendAllJobs: node2 holds 0 jobs"), "");
  const int after = logCount(again);
  total(0);
  total(0);
  EXPECT_EQ(logCount(again), after);
}

// A job missing from a complete answer is dropped; one the queue daemon
// holds but never announced is learnt and scheduled.
TEST_F(NegotiationTest, TheSynchronisationReplacesTheQueueDaemonsJobs) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(sd4_->command("send node1 9614 171 str:node4"), "");  // no machine takes work
  // Taken before anything that follows: the central manager serves each
  // connection on a thread of its own.
  ASSERT_EQ(logHas("StartdShutdown: the machine daemon of node4 is down."), "");
  ASSERT_EQ(jobArrived(qd2, "node2", 5, 1), "");
  ASSERT_EQ(logHas("JobArrived: job node2.5"), "");
  ASSERT_EQ(qd2.command("rule 25 read eor answer job:" + jobFile(1) + ";host=node2;number=6 end word 0x23000019"), "");
  ASSERT_EQ(qd2.command("send node1 9614 22 word 0x23000016"), "");
  ASSERT_EQ(synced(qd2, 2), "");
  ASSERT_EQ(logHas("no longer holds job node2.5"), "");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  std::string start = jobStart(qd2, 1);
  EXPECT_EQ(stepIdOf(start), "node2.6.0") << start;
}

// A class no machine offers gets JobNotRun with its reason and leaves the
// table once answered; a draining queue daemon's steps are not started.
TEST_F(NegotiationTest, StepsThatCanNeverRunGetJobNotRunAndDrainingQueueDaemonsWait) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  VdPeerProcess& qd3 = *qd3_;
  ASSERT_EQ(jobArrived(qd2, "node2", 7, 1, "nowhere"), "");
  std::string why;
  std::string line = qd2.waitLine({jsonField("dir", "in"), jsonField("code", 65)}, 20, 1, &why);
  ASSERT_NE(line, "") << why;
  EXPECT_TRUE(has(line, "node2.7.0") && has(line, "nowhere")) << line;
  ASSERT_EQ(logHas("step node2.7.0 is not run; it leaves the table"), "");

  ASSERT_EQ(scheddReport(qd3, "node3", 2), "");  // draining
  ASSERT_EQ(jobArrived(qd3, "node3", 8, 1), "");
  ASSERT_EQ(logHas("JobArrived: job node3.8"), "");
  ASSERT_EQ(scheddReport(qd3, "node3", 0), "");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");  // a 170 triggers a cycle
  ASSERT_NE(jobStart(qd3, 1), "");
}

// Reports are accepted from the step's own queue daemon only; another
// queue daemon's report is answered and changes nothing.
TEST_F(NegotiationTest, AReportFromAnotherQueueDaemonChangesNothing) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  VdPeerProcess& qd3 = *qd3_;
  ASSERT_EQ(jobArrived(qd2, "node2", 10, 2), "");
  int t = dispatchTime(jobStart(qd2, 1));
  ASSERT_EQ(report(qd3, 10, "node2.10.0", t, "int:0"), "");
  ASSERT_EQ(logHas("reported step node2.10.0 of the queue daemon of node2"), "");
  EXPECT_EQ(count(qd2, 3), 1u);
  ASSERT_EQ(report(qd2, 10, "node2.10.0", t, "int:0"), "");
  EXPECT_EQ(stepIdOf(jobStart(qd2, 2)), "node2.10.1");
  // A 7 naming another queue daemon's job is answered -1.
  ASSERT_EQ(jobArrived(qd3, "node2", 11, 1), "");
  ASSERT_EQ(logHas("sent job node2.11 of the queue daemon of node2"), "");
}

// An unknown Running step makes the central manager read its queue
// daemon's jobs again; an 8 for an unknown step does not.
TEST_F(NegotiationTest, AReportForAnUnknownRunningStepSynchronises) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(report(qd2, 8, "node2.40.0", 0), "");
  ASSERT_EQ(logHas("step node2.40.0 is not in the table"), "");
  ASSERT_EQ(report(qd2, 9, "node2.41.0", 1000), "");
  ASSERT_EQ(synced(qd2, 2), "");
  EXPECT_EQ(count(qd2, 25), 2u);
}

// A queue daemon's hold reaches the step's flag word and back by JobFlags;
// the step starts only after the release. A step reported 12 is re-read
// first, and a system hold found there keeps it waiting.
TEST_F(NegotiationTest, HoldsAndTheReReadKeepAStepFromStarting) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(sd4_->command("send node1 9614 171 str:node4"), "");  // nothing takes work
  // Taken before anything that follows: the central manager serves each
  // connection on a thread of its own.
  ASSERT_EQ(logHas("StartdShutdown: the machine daemon of node4 is down."), "");
  std::string job = jobFile(1);
  ASSERT_EQ(qd2.command("send node1 9614 7 word 0x23000007 job:" + job + ";host=node2;number=12 end"), "");
  ASSERT_EQ(qd2.command("send node1 9614 40 word 0x2300002A ctxi:28:Command=58;HoldType=0;Steps=node2.12.0"), "");
  std::string why;
  std::string flags = qd2.waitLine({jsonField("dir", "in"), jsonField("code", 4)}, 20, 1, &why);
  ASSERT_NE(flags, "") << why;
  EXPECT_TRUE(has(flags, "\"items\":[\"node2.12.0\",16,\"eor\"]")) << flags;
  int cycles = logCount("Negotiator cycle:");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  ASSERT_EQ(waitLogCount("Negotiator cycle:", cycles + 1), "");
  EXPECT_EQ(count(qd2, 3), 0u);
  ASSERT_EQ(qd2.command("send node1 9614 40 word 0x2300002A ctxi:28:Command=58;HoldType=2;Steps=node2.12.0"), "");
  flags = qd2.waitLine({jsonField("dir", "in"), jsonField("code", 4)}, 20, 2, &why);
  ASSERT_NE(flags, "") << why;
  EXPECT_TRUE(has(flags, "\"items\":[\"node2.12.0\",0,\"eor\"]")) << flags;
  int t = dispatchTime(jobStart(qd2, 1));
  ASSERT_GT(t, 0);

  // Running, then vacated (12 carries no dispatch time): re-read by Query
  // 31, whose answer shows a system hold.
  ASSERT_EQ(qd2.command("rule 31 read elem,eor answer job:" + job + ";host=node2;number=12;flags=8 end word 0x2100001F"),
            "");
  ASSERT_EQ(report(qd2, 114, "node2.12.0", t), "");
  ASSERT_EQ(logHas("StepReport114: step node2.12.0"), "");
  ASSERT_EQ(report(qd2, 12, "node2.12.0", 0), "");
  ASSERT_NE(qd2.waitLine({jsonField("dir", "in"), jsonField("code", 31)}, 20, 1, &why), "") << why;
  ASSERT_EQ(logHas("step node2.12.0 re-read: state 0, flags 0x8"), "");
  cycles = logCount("Negotiator cycle:");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  ASSERT_EQ(waitLogCount("Negotiator cycle:", cycles + 1), "");
  EXPECT_EQ(count(qd2, 3), 1u);
}

// For a fenced queue daemon another cluster daemon may report (the purge
// tool as root on node4); an ordinary user may not. A hold of an unknown
// type changes nothing.
TEST_F(NegotiationTest, AFencedQueueDaemonsStepsMayBeReportedByAnotherDaemon) {
  startCluster();
  ClusterOptions o = cluster_->options();
  o.machine_extra[2] += "    schedd_fenced = true\n";
  cluster_->rewrite(o);
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(jobArrived(qd2, "node2", 20, 1), "");
  ASSERT_EQ(logHas("JobArrived: job node2.20"), "");
  ASSERT_EQ(qd2.command("send node1 9614 40 word 0x2300002A ctxi:28:Command=58;HoldType=9;Steps=node2.20.0"), "");
  ASSERT_EQ(logHas("an unknown hold type"), "");
  peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, 4, std::vector<std::string>{"--user", "vdtest1"}));
  VdPeerProcess& user = *peers_.back();
  ASSERT_TRUE(user.ok());
  report(user, 8, "node2.20.0", 0);  // refused: the connection closes
  ASSERT_EQ(logHas("Filter prevented"), "");
  ASSERT_EQ(report(*sd4_, 8, "node2.20.0", 0), "");
  ASSERT_EQ(logHas("Job node2.20 leaves the job table"), "");
  EXPECT_EQ(count(qd2, 3), 0u);  // a fenced queue daemon's steps never start
}

// An 11 of an earlier dispatch that arrives after the next JobStart was
// answered changes nothing: the new dispatch keeps its machine.
TEST_F(NegotiationTest, ALateRejectionOfAnEarlierDispatchLeavesTheNewOneInPlace) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  std::string job = jobFile(1);
  ASSERT_EQ(qd2.command("rule 31 read elem,eor answer job:" + job + ";host=node2;number=30 end word 0x2100001F"), "");
  ASSERT_EQ(qd2.command("send node1 9614 7 word 0x23000007 job:" + job + ";host=node2;number=30 end"), "");
  int t1 = dispatchTime(jobStart(qd2, 1));  // on node4
  ASSERT_GT(t1, 0);
  ASSERT_EQ(report(qd2, 114, "node2.30.0", t1), "");
  ASSERT_EQ(logHas("StepReport114: step node2.30.0"), "");
  ASSERT_EQ(startdUpdate(*qd3_, "node3"), "");  // a second machine
  ASSERT_EQ(report(qd2, 11, "node2.30.0", 0, "str:node4"), "");  // rejected on node4
  std::string second = jobStart(qd2, 2);
  EXPECT_TRUE(has(second, "\"machines\":[\"node3\"]")) << second;
  // The rejection of the first dispatch once more, late: nothing changes.
  ASSERT_EQ(report(qd2, 11, "node2.30.0", 0, "str:node4"), "");
  ASSERT_EQ(logHas("the report is of an earlier dispatch"), "");
  ASSERT_EQ(jobArrived(qd2, "node2", 31, 1), "");
  std::string third = jobStart(qd2, 3);
  EXPECT_EQ(stepIdOf(third), "node2.31.0") << third;
  EXPECT_TRUE(has(third, "\"machines\":[\"node4\"]")) << third;  // node3 stays held
}

// A step waits for the earlier steps its dependency names; one whose
// dependency can no longer be met gets JobNotRun.
TEST_F(NegotiationTest, DependenciesHoldAStepUntilTheEarlierStepEnds) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(startdUpdate(*qd3_, "node3"), "");  // two machines of one slot
  std::string path = cluster_->dir() + "/dependent.cmd";
  std::ofstream(path) << "#!/bin/sh\n# @ step_name = first\n# @ class = short\n# @ queue\n"
                      << "# @ step_name = second\n# @ dependency = (first == 0)\n# @ class = short\n# @ queue\n"
                      << "# @ step_name = third\n# @ dependency = (first == 1) || (first == CC_NOTRUN)\n"
                      << "# @ class = short\n# @ queue\n";
  ASSERT_EQ(qd2.command("send node1 9614 7 word 0x23000007 job:" + path + ";host=node2;number=40 end"), "");
  std::string first = jobStart(qd2, 1);
  EXPECT_EQ(stepIdOf(first), "node2.40.0") << first;
  int t = dispatchTime(first);
  int cycles = logCount("Negotiator cycle:");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  ASSERT_EQ(waitLogCount("Negotiator cycle:", cycles + 1), "");
  EXPECT_EQ(count(qd2, 3), 1u);  // a machine is free, but the dependency holds
  ASSERT_EQ(report(qd2, 114, "node2.40.0", t), "");
  ASSERT_EQ(report(qd2, 9, "node2.40.0", t), "");
  ASSERT_EQ(report(qd2, 10, "node2.40.0", t, "int:0"), "");
  EXPECT_EQ(stepIdOf(jobStart(qd2, 2)), "node2.40.1");
  std::string why;
  std::string notRun = qd2.waitLine({jsonField("dir", "in"), codeIs(65)}, 20, 1, &why);
  ASSERT_NE(notRun, "") << why;
  EXPECT_TRUE(has(notRun, "node2.40.2") && has(notRun, "can never be met")) << notRun;
}

// SCHEDULER_TYPE API: no event and no interval starts a cycle; a run
// scheduler request does, and the cluster answer names the scheduler.
TEST_F(NegotiationTest, TheApiSchedulerCyclesOnlyWhenAsked) {
  startCluster("SCHEDULER_TYPE = API\nNEGOTIATOR_INTERVAL = 1\n");
  ready();
  ASSERT_EQ(jobArrived(*qd2_, "node2", 1, 1), "");
  ASSERT_EQ(logHas("No negotiator cycle for a job arrived: the API scheduler runs one on request only"), "");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  ASSERT_EQ(logHas("No negotiator cycle for a machine reported"), "");
  // Past several intervals no cycle has run.
  usleep(3000000);
  EXPECT_EQ(logCount("Negotiator cycle:"), 0);
  EXPECT_EQ(count(*qd2_, 3), 0u);
  VdPeerProcess& user = peer(4);
  ASSERT_EQ(user.command("send node1 9614 164 word 0x130000A4 expect int,eor eor"), "");
  EXPECT_EQ(stepIdOf(jobStart(*qd2_, 1)), "node2.1.0");
  ASSERT_EQ(waitLogCount("Negotiator cycle:", 1), "");
  EXPECT_EQ(logCount("Negotiator cycle:"), 1);
  ASSERT_EQ(user.command("send node1 9614 18 word 0x13000012 query:QueryFlags=1"), "");
  std::string why;
  std::string cluster = user.waitLine({jsonField("dir", "out"), codeIs(18)}, 20, 1, &why);
  EXPECT_NE(cluster.find("\"SCHEDULER_TYPE\":\"API\""), std::string::npos) << cluster << why;
}

}  // namespace
}  // namespace vd_test

namespace vd_test {
namespace {

// Bad bodies are refused or logged and change nothing: a report cut off
// before its dispatch time, a hold of an unknown type, a SendAllJobs
// answer with a machine where a job belongs (retried, then given up, the
// job table kept).
TEST_F(NegotiationTest, BadInputIsRefusedOrLoggedAndChangesNothing) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(sd4_->command("send node1 9614 171 str:node4"), "");  // nothing takes work
  // Taken before anything that follows: the central manager serves each
  // connection on a thread of its own.
  ASSERT_EQ(logHas("StartdShutdown: the machine daemon of node4 is down."), "");
  std::string job = jobFile(1);
  ASSERT_EQ(qd2.command("send node1 9614 7 word 0x23000007 job:" + job + ";host=node2;number=50 end"), "");
  ASSERT_EQ(logHas("JobArrived: job node2.50"), "");

  qd2.command("send node1 9614 114 word 0x23000072 str:node2.50.0");
  ASSERT_EQ(logHas("the report from"), "");
  ASSERT_EQ(qd2.command("send node1 9614 40 word 0x2300002A ctxi:28:Command=58;HoldType=7;Steps=node2.50.0"), "");
  ASSERT_EQ(logHas("an unknown hold type; it is refused"), "");
  EXPECT_EQ(count(qd2, 4), 0u);  // no JobFlags: the word did not change

  std::string machine = cluster_->dir() + "/bad.machine";
  std::ofstream(machine) << "Name = node2\n";
  ASSERT_EQ(qd2.command("rule 25 read eor answer machine:" + machine + " end word 0x23000019"), "");
  ASSERT_EQ(qd2.command("send node1 9614 22 word 0x23000016"), "");
  ASSERT_EQ(logHas("answered a VdMachine where a job belongs"), "");
  ASSERT_EQ(synced(qd2, 2), "");
  EXPECT_EQ(logCount("no longer holds job node2.50"), 0);
  EXPECT_EQ(logCount("SendAllJobs: node2 holds"), 1);  // the start-up's only

  // A good answer later synchronises it again; the job was kept and runs.
  ASSERT_EQ(qd2.command("rule 25 read eor answer job:" + job + ";host=node2;number=50 end word 0x23000019"), "");
  ASSERT_EQ(qd2.command("send node1 9614 22 word 0x23000016"), "");
  ASSERT_EQ(waitLogCount("SendAllJobs: node2 holds", 2), "");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  EXPECT_EQ(stepIdOf(jobStart(qd2, 1)), "node2.50.0");
}

// A JobStart that is never answered leaves the machine held and in doubt:
// no other step gets it until the synchronisation settles the step (here
// it shows the step Idle, so the machine is free again).
TEST_F(NegotiationTest, AnUnansweredJobStartKeepsTheMachineUntilTheSynchronisationSettlesIt) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  std::string file = jobFile(1);
  ASSERT_EQ(qd2.command("rule 3 never"), "");
  ASSERT_EQ(qd2.command("rule 25 read eor answer job:" + file + ";host=node2;number=60 job:" + file +
                        ";host=node2;number=61 end word 0x23000019"),
            "");
  ASSERT_EQ(qd2.command("send node1 9614 7 word 0x23000007 job:" + file + ";host=node2;number=60 end"), "");
  EXPECT_EQ(stepIdOf(jobStart(qd2, 1)), "node2.60.0");
  ASSERT_EQ(qd2.command("send node1 9614 7 word 0x23000007 job:" + file + ";host=node2;number=61 end"), "");
  ASSERT_EQ(logHas("JobArrived: job node2.61"), "");
  ASSERT_EQ(logHas("node2.60.0 (dispatch", 60), "");
  ASSERT_EQ(logHas("is in doubt", 60), "");
  ASSERT_EQ(logHas("SendAllJobs: node2 holds 2 jobs", 30), "");
  // Until then node4's one slot was never given to the second step; the
  // synchronisation freed it and the first step is started again.
  EXPECT_EQ(logCount("Step node2.61.0 is started"), 0);
  ASSERT_EQ(waitLogCount("Step node2.60.0 is started on node4", 2), "");
  for (const std::string& line : qd2.linesWith({jsonField("dir", "in"), codeIs(3)}))
    EXPECT_EQ(stepIdOf(line), "node2.60.0") << line;
}

}  // namespace
}  // namespace vd_test

namespace vd_test {
namespace {

// A step the machine daemon of node4 lists as running that the table does
// not hold keeps its slot (no JobStart goes to node4) and makes its queue
// daemon synchronise once; the same list again asks nothing more.
TEST_F(NegotiationTest, AStepAMachineDaemonRunsThatTheTableDoesNotHoldKeepsItsSlot) {
  startCluster();
  ready();
  VdPeerProcess& qd2 = *qd2_;
  ASSERT_EQ(startdUpdate(*sd4_, "node4", "short 1 1 0 node2.80.0"), "");
  ASSERT_EQ(synced(qd2, 2), "");
  ASSERT_EQ(logHas("a machine runs a step the table does not hold"), "");
  ASSERT_EQ(jobArrived(qd2, "node2", 81, 1), "");
  ASSERT_EQ(logHas("Step node2.81.0 waits: no free slot of the class"), "");
  ASSERT_EQ(startdUpdate(*sd4_, "node4", "short 1 1 0 node2.80.0"), "");
  // The cycle after the report stops at once, every slot being held; one
  // over every step would give the step its reason again.
  auto cycled = [&] {
    return logCount("Step node2.81.0 waits") >= 2 || logCount("Negotiator cycle: 0 of 1 waiting steps looked at") >= 1;
  };
  for (int i = 0; i < 6000 && !cycled(); ++i) usleep(10000);
  ASSERT_TRUE(cycled()) << "no cycle followed the second report";
  EXPECT_EQ(count(qd2, 25), 2u);
  EXPECT_EQ(count(qd2, 3), 0u);
  // Once the machine daemon no longer lists it, the slot is free.
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  EXPECT_EQ(stepIdOf(jobStart(qd2, 1)), "node2.81.0");
}

// The start-up orders: queue daemons first, the central manager later; a
// queue daemon whose SendAllJobs answer is slow; one that is down until
// later. Nothing starts before every reachable queue daemon answered or
// the settle ran out, and no machine is given twice.
TEST_F(NegotiationTest, NothingStartsBeforeTheQueueDaemonsAnsweredOrTheSettleEnds) {
  startCluster("CM_STARTUP_SETTLE = 4\n");
  VdPeerProcess& qd2 = peer(2);
  ASSERT_EQ(qd2.command("role schedd"), "");
  // node2 holds a job the central manager never heard of; its answer
  // comes late. node3's queue daemon is not up yet.
  std::string file = jobFile(1);
  ASSERT_EQ(qd2.command("rule 25 read eor delay 1500 answer job:" + file + ";host=node2;number=90 end word 0x23000019"),
            "");
  VdPeerProcess& sd4 = peer(4);
  startCm();
  ASSERT_EQ(scheddReport(qd2, "node2"), "");
  ASSERT_EQ(startdUpdate(sd4, "node4"), "");
  ASSERT_EQ(logHas("SendAllJobs: node2 holds 1 jobs"), "");
  // node3 never answered: the settle runs out first.
  EXPECT_NE(logHas("every queue daemon answered", 0.1), "");
  ASSERT_EQ(logHas("The start-up settle ends: its time ran out"), "");
  ASSERT_EQ(startdUpdate(sd4, "node4"), "");
  EXPECT_EQ(stepIdOf(jobStart(qd2, 1)), "node2.90.0");
  // node3's queue daemon comes up later with a job of its own: node4's one
  // slot is held, so it waits.
  VdPeerProcess& qd3 = peer(3);
  ASSERT_EQ(qd3.command("role schedd"), "");
  ASSERT_EQ(scheddReport(qd3, "node3"), "");
  ASSERT_EQ(synced(qd3), "");
  ASSERT_EQ(jobArrived(qd3, "node3", 91, 1), "");
  ASSERT_EQ(logHas("Step node3.91.0 waits: no free slot of the class"), "");
  EXPECT_EQ(count(qd3, 3), 0u);
  EXPECT_EQ(count(qd2, 3), 1u);
}

}  // namespace
}  // namespace vd_test
