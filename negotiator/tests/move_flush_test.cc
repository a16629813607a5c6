// The job move (163) and the forced cancel (169) at the real central
// manager: vdpeer as the queue daemons and node4's machine daemon, the
// requests from vdpeer as root and as vdtest1; and the favoured dispatch
// order.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <string>

#include "negotiator/tests/negotiation_cluster.h"
#include "tests/support/test_users.h"

namespace vd_test {
namespace {

class MoveFlushTest : public NegotiationTest {
 protected:
  // A command of node4: root, or `user`.
  VdPeerProcess& command(const std::string& user = "") {
    std::vector<std::string> args = {"--verbose"};
    if (!user.empty()) args = {"--user", user};
    peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, 4, args));
    EXPECT_TRUE(peers_.back()->ok());
    return *peers_.back();
  }
  // The answer items ("[rc,...") of the last send of `code` from `p`.
  static std::string answered(VdPeerProcess& p, int code) {
    std::vector<std::string> out = p.linesWith({jsonField("dir", "out"), codeIs(code)});
    if (out.empty()) return "no send";
    size_t at = out.back().find("\"answer\":[");
    return at == std::string::npos ? out.back() : out.back().substr(at + 10, out.back().find(']', at) - at - 10);
  }
  // vdmovejob's request from `p`: the job to cluster "far", with a route
  // record carrying the return token `token`.
  std::string move(VdPeerProcess& p, const std::string& job, const std::string& token = "t0k3n") {
    EXPECT_EQ(p.command("send node1 9614 163 word 0x130000A3 expect int,str,eor str:far str:" + job +
                        " ctxi:114:OrigClusterName=near;RemoteClusterName=far;OrigHostName=node4;SocketPort=4321;"
                        "ReturnNonce=" + token),
              "");
    return answered(p, 163);
  }
  std::string flush(VdPeerProcess& p, const std::string& machines) {
    EXPECT_EQ(p.command("send node1 9614 169 word 0x130000A9 expect int,eor svelem:" + machines), "");
    return answered(p, 169);
  }
  // A job of vdtest1 from node2's queue daemon.
  std::string arrive(int number, int steps = 1) {
    return qd2_->command("send node1 9614 7 word 0x23000007 job:" + jobFile(steps) +
                         ";host=node2;number=" + std::to_string(number) + ";owner=vdtest1 end");
  }
  // Waits for one more negotiator cycle after `before`.
  std::string cycleAfter(int before) { return waitLogCount("Negotiator cycle:", before + 1); }
  // A multicluster in which this cluster, "near", reaches "far" through
  // node2's queue daemon: a move there passes the target check.
  void startMulticluster() {
    startCluster("", "near: type = cluster\n  local = true\n  outbound_hosts = node2\n"
                     "far: type = cluster\n  inbound_hosts = farhost\n");
  }
};

// On a single cluster no move can succeed: 163 is refused before any hold
// is set, and the job is dispatched as before.
TEST_F(MoveFlushTest, AMoveToAClusterThisOneCannotReachIsRefusedAndHoldsNothing) {
  startCluster();
  ready();
  ASSERT_EQ(sd4_->command("send node1 9614 171 str:node4"), "");
  ASSERT_EQ(logHas("StartdShutdown: the machine daemon of node4 is down."), "");
  ASSERT_EQ(arrive(14), "");
  ASSERT_EQ(logHas("JobArrived: job node2.14 "), "");
  VdPeerProcess& owner = command("vdtest1");
  EXPECT_EQ(move(owner, "node2.14"), "-2,\"This cluster is not part of a multicluster.\\u000a\",\"eor\"");
  EXPECT_EQ(move(owner, "node9.1"), "-2,\"This cluster is not part of a multicluster.\\u000a\",\"eor\"");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  EXPECT_GT(dispatchTime(jobStart(*qd2_, 1)), 0);
  EXPECT_EQ(count(*qd2_, 143), 0u);
}

// A move holds the job in this daemon's copy and hands the route record,
// return token included, to the home queue daemon; a second move, a move
// by another user and a move of a running job are refused; ScheddHold type
// 3 ends the hold and the job is dispatched.
TEST_F(MoveFlushTest, AMoveHoldsTheJobUntilItsQueueDaemonReleasesIt) {
  startMulticluster();
  ready();
  ASSERT_EQ(qd2_->command("rule 143 read elem,eor answer int:-1"), "");
  ASSERT_EQ(sd4_->command("send node1 9614 171 str:node4"), "");  // nothing takes work yet
  // Taken before anything that follows: the central manager serves each
  // connection on a thread of its own.
  ASSERT_EQ(logHas("StartdShutdown: the machine daemon of node4 is down."), "");
  ASSERT_EQ(arrive(12), "");
  ASSERT_EQ(logHas("JobArrived: job node2.12 "), "");
  VdPeerProcess& root = command();
  VdPeerProcess& other = command("vdtest2");
  EXPECT_EQ(move(other, "node2.12"), "-1,\"Job node2.12 cannot be moved: only its owner or an administrator may move it.\\u000a\",\"eor\"");
  EXPECT_EQ(move(root, "node9.1"), "-33,\"Job node9.1 cannot be moved: it is not known.\\u000a\",\"eor\"");
  EXPECT_EQ(move(root, "node2.12"), "0,\"\",\"eor\"");
  std::string why;
  std::string order = qd2_->waitLine({jsonField("dir", "in"), codeIs(143)}, 20, 1, &why);
  ASSERT_NE(order, "") << why;
  // The move record is the central manager's own (its verifier checked
  // as the peer read it); the route record still names the requester.
  for (const char* f : {"\"type\":159,", "\"VD_CmdMoveJobId\":\"node2.12\"", "\"VD_CmdMoveCluster\":\"far\"",
                        "\"VD_RemoteReturnNonce\":\"t0k3n\"", "\"VD_RemoteSocketPort\":4321", "\"VD_CmdCommand\":143,",
                        "\"VD_CmdUid\":0,", "\"VD_CmdUserName\":\"root\""})
    EXPECT_NE(order.find(f), std::string::npos) << f << " in " << order;
  EXPECT_EQ(move(root, "node2.12"), "-32,\"Job node2.12 cannot be moved: it is being moved already.\\u000a\",\"eor\"");

  int cycles = logCount("Negotiator cycle:");
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  ASSERT_EQ(cycleAfter(cycles), "");
  EXPECT_EQ(count(*qd2_, 3), 0u);  // move-held: not dispatched

  ASSERT_EQ(qd2_->command("send node1 9614 40 word 0x2300002A ctxi:28:Command=58;HoldType=3;Jobs=node2.12"), "");
  int t = dispatchTime(jobStart(*qd2_, 1));
  ASSERT_GT(t, 0);
  ASSERT_EQ(report(*qd2_, 114, "node2.12.0", t), "");
  ASSERT_EQ(logHas("StepReport114: step node2.12.0"), "");
  EXPECT_EQ(move(root, "node2.12"), "-32,\"Job node2.12 cannot be moved: step node2.12.0 is not Idle.\\u000a\",\"eor\"");
  EXPECT_EQ(count(*qd2_, 143), 1u);
}

// A home queue daemon that refuses MoveJobCmd: after the retries the move
// hold is lifted here and the job is dispatched.
TEST_F(MoveFlushTest, AMoveTheQueueDaemonNeverTakesEndsAfterTheRetries) {
  startMulticluster();
  ready();
  // Each try is read and then closed unanswered.
  ASSERT_EQ(qd2_->command("rule 143 read elem,eor drop before"), "");
  ASSERT_EQ(sd4_->command("send node1 9614 171 str:node4"), "");
  // Taken before anything that follows: the central manager serves each
  // connection on a thread of its own.
  ASSERT_EQ(logHas("StartdShutdown: the machine daemon of node4 is down."), "");
  ASSERT_EQ(arrive(13), "");
  ASSERT_EQ(logHas("JobArrived: job node2.13 "), "");
  VdPeerProcess& owner = command("vdtest1");
  EXPECT_EQ(move(owner, "node2.13"), "0,\"\",\"eor\"");
  ASSERT_EQ(logHas("job node2.13 did not reach its queue daemon; its move hold is lifted", 120), "");
  EXPECT_EQ(count(*qd2_, 143), 4u);  // the first try and three more
  // Each try was signed afresh: a verifier checked once is refused after.
  for (const std::string& line : qd2_->linesWith({jsonField("dir", "in"), codeIs(143)}))
    EXPECT_NE(line.find("\"VD_CmdMoveJobId\":\"node2.13\""), std::string::npos) << line;
  ASSERT_EQ(startdUpdate(*sd4_, "node4"), "");
  EXPECT_GT(dispatchTime(jobStart(*qd2_, 1)), 0);
}

// The forced cancel: an administrator's only; an unknown machine changes
// nothing; a flushed machine is Down, its step gets one MachineFailure
// naming it and no new work goes there, across a restart of the central
// manager, until a machine daemon started after the flush reports no step.
TEST_F(MoveFlushTest, AFlushedMachineTakesNoWorkUntilARestartedDaemonReports) {
  startCluster();
  ready();
  ASSERT_EQ(qd2_->command("rule 2 read elem,elem,eor answer int:1"), "");
  ASSERT_EQ(arrive(20), "");
  int t = dispatchTime(jobStart(*qd2_, 1));
  ASSERT_GT(t, 0);
  ASSERT_EQ(report(*qd2_, 114, "node2.20.0", t), "");
  ASSERT_EQ(arrive(21), "");
  ASSERT_EQ(logHas("JobArrived: job node2.21 "), "");

  VdPeerProcess& user = command("vdtest1");
  VdPeerProcess& root = command();
  EXPECT_EQ(flush(user, "node4"), "-1,\"eor\"");
  EXPECT_EQ(flush(root, "node4,nosuch"), "0,\"eor\"");
  EXPECT_EQ(count(*qd2_, 2), 0u);
  EXPECT_EQ(flush(root, "node4"), "1,\"eor\"");
  std::string why;
  std::string failure = qd2_->waitLine({jsonField("dir", "in"), codeIs(2)}, 20, 1, &why);
  ASSERT_NE(failure, "") << why;
  EXPECT_NE(failure.find("\"items\":[{\"type\":55,\"value\":\"node2.20.0\"},{\"type\":24,\"value\":[\"node4\"]},\"eor\"]"),
            std::string::npos)
      << failure;
  ASSERT_EQ(logHas("MachineFailure: step node2.20.0 no longer holds its flushed machines"), "");
  ASSERT_EQ(root.command("send node1 9614 32 word 0x13000020 query:QueryFlags=1"), "");
  std::string listed = root.waitLine({jsonField("dir", "out"), codeIs(32)}, 20, 1, &why);
  EXPECT_NE(listed.find("\"VD_MachineStartdState\":\"Down\""), std::string::npos) << listed;

  // The daemon that was there all along reports: still flushed, even
  // after a restart of the central manager (whose queue daemon gives
  // back the waiting job).
  ASSERT_EQ(qd2_->command("rule 25 read eor answer job:" + jobFile(1) + ";host=node2;number=21;owner=vdtest1 end word 0x23000019"),
            "");
  cm_->signal(SIGKILL);
  cm_->waitExit(10);
  startCm();
  ASSERT_EQ(scheddReport(*qd2_, "node2"), "");
  ASSERT_EQ(synced(*qd2_, 2), "");
  ASSERT_EQ(waitLogCount("SendAllJobs: node2 holds 1 jobs", 1), "");
  const std::string old = "StartdStartTime = " + std::to_string(time(nullptr) - 3600) + "\n";
  int cycles = logCount("Negotiator cycle:");
  ASSERT_EQ(startdUpdate(*sd4_, "node4", "short 1\n" + old), "");
  ASSERT_EQ(cycleAfter(cycles), "");
  EXPECT_EQ(count(*qd2_, 3), 1u);
  EXPECT_EQ(count(*qd2_, 2), 1u);

  const std::string fresh = "StartdStartTime = " + std::to_string(time(nullptr) + 60) + "\n";
  ASSERT_EQ(startdUpdate(*sd4_, "node4", "short 1\n" + fresh), "");
  ASSERT_EQ(logHas("node4 started after its flush and runs nothing; the flush ends"), "");
  std::string next = jobStart(*qd2_, 2);
  EXPECT_EQ(stepIdOf(next), "node2.21.0") << next;
}

// Favoured steps and the favoured user's steps are dispatched first, in
// the order they arrived among themselves.
TEST_F(MoveFlushTest, FavouredStepsAreDispatchedFirst) {
  startCluster();
  ready();
  ASSERT_EQ(sd4_->command("send node1 9614 171 str:node4"), "");
  // Taken before anything that follows: the central manager serves each
  // connection on a thread of its own.
  ASSERT_EQ(logHas("StartdShutdown: the machine daemon of node4 is down."), "");
  ASSERT_EQ(arrive(30), "");
  ASSERT_EQ(arrive(31), "");
  ASSERT_EQ(qd3_->command("send node1 9614 7 word 0x23000007 job:" + jobFile(1) + ";host=node3;number=32;owner=vdtest2 end"),
            "");
  ASSERT_EQ(logHas("JobArrived: job node3.32 "), "");
  VdPeerProcess& root = command();
  ASSERT_EQ(root.command("send node1 9614 161 word 0x130000A1 expect int,eor "
                         "ctxi:153:UserName=root;CmdUid=0;FavorType=0;Steps=node2.31.0"),
            "");
  EXPECT_EQ(answered(root, 161), "1,\"eor\"");
  ASSERT_EQ(root.command("send node1 9614 160 word 0x130000A0 expect int,eor "
                         "ctxi:152:UserName=root;CmdUid=0;FavorType=0;Users=vdtest2"),
            "");
  EXPECT_EQ(answered(root, 160), "1,\"eor\"");
  // Three slots: one cycle starts all three, the favoured ones first.
  ASSERT_EQ(startdUpdate(*sd4_, "node4", "short 3", 3), "");
  ASSERT_EQ(logHas("Step node2.30.0 is started"), "");
  std::string log = TestCluster::read(cluster_->logFile(1, "NEGOTIATOR"));
  size_t plain = log.find("Step node2.30.0 is started");
  size_t step = log.find("Step node2.31.0 is started");
  size_t user = log.find("Step node3.32.0 is started");
  ASSERT_NE(step, std::string::npos);
  ASSERT_NE(user, std::string::npos);
  EXPECT_LT(step, plain);
  EXPECT_LT(user, plain);
}

}  // namespace
}  // namespace vd_test
