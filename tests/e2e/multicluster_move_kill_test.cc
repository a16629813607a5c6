// Signal 9 on a move's road: vdtest1 on c1n2 moves a two-step Idle job to
// c2 (forwarded 138 to c1n1, which sends it 137 to c2n2), and one queue
// daemon on the road stops at a stop point, is killed and comes back
// under its master. Whatever the point, the job ends in one cluster only,
// never marked in c1 once its move ended: in c2, run once, when c2n2
// takes it; back in c1, unmarked and released, when c2n2 is drained.
// Then the two windows where the move waits: a target that stopped
// answering after it stored the job, and a central manager that gave up
// its 143 while the home was about to mark. The group is MoveGroup's.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/move_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/fixture_required.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct KillRow {
  const char* point;
  int k, machine;  // whose queue daemon stops there
  bool drained;    // c2n2 drained: the move fails
};

std::string rowName(const ::testing::TestParamInfo<KillRow>& info) {
  std::string name = std::string(info.param.point) + (info.param.drained ? "_drained" : "");
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return name;
}

class MoveRoadTest : public ::testing::Test {
 protected:
  void startGroup(const MoveGroupOptions& options = {}) {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    group_ = std::make_unique<MoveGroup>(options);
    ASSERT_EQ(group_->why(), "");
  }
  // Runs vdmovejob for `id` on c1n2 on a thread of its own.
  void startMove(const std::string& id, double seconds = 400) {
    mover_ = std::thread([this, id, seconds] { moved_ = group_->move(2, id, seconds); });
  }
  // Submits job.cmd on c1n2, Idle, and moves it as startMove does; its
  // id, or "" (the failure recorded).
  std::string submitAndStartMove() {
    std::string why, id = group_->submitIdle(2, &why);
    EXPECT_NE(id, "") << why;
    if (!id.empty()) startMove(id);
    return id;
  }
  vd_test::CommandResult endMove() {
    if (mover_.joinable()) mover_.join();
    return moved_;
  }
  void TearDown() override {
    if (mover_.joinable()) mover_.join();
  }
  // Machine i of c1's vdq listing as vdtest1.
  std::string queue(int i) { return group_->road(1).run(i, 0, "vdq", {}, 60).out; }
  // What the logs on the road say, for a failure message.
  std::string logs() {
    return "c1n2:\n" + group_->log(1, 2) + "c1n1:\n" + group_->log(1, 1) + "c2n2:\n" + group_->log(2, 2);
  }

  std::unique_ptr<MoveGroup> group_;
  std::thread mover_;
  vd_test::CommandResult moved_;
};

class MoveKillTest : public MoveRoadTest, public ::testing::WithParamInterface<KillRow> {};

TEST_P(MoveKillTest, TheJobEndsInOneClusterAndIsNeverMarkedInC1AfterItsMove) {
  const KillRow& row = GetParam();
  startGroup();
  ASSERT_EQ(restartWithStopPoint(group_->group(), row.k, row.machine, row.point, group_->road(1).work()), "");
  if (row.drained) {
    ASSERT_EQ(group_->cluster(2).vdctl(2, {"drain", "schedd"}), "");
  }
  std::string id = submitAndStartMove();
  ASSERT_NE(id, "");
  vd_test::TestCluster& stopped = group_->cluster(row.k);
  pid_t pid = queueDaemonStoppedAt(stopped, row.machine, row.point);
  ASSERT_GT(pid, 0) << logs();
  ASSERT_EQ(killQueueDaemon(stopped, row.machine, pid), "");
  vd_test::CommandResult r = endMove();
  std::string said = r.out + r.err;

  if (!row.drained) {
    // Taken over: once in c2, nothing left in c1, the owner told.
    EXPECT_EQ(group_->ranOnceInC2(id), "") << said << logs();
    EXPECT_EQ(group_->goneFromC1(2, id), "") << said;
    EXPECT_TRUE(vd_test::waitUntil([&] { return group_->moveMails() >= 1; }, 120)) << logs();
    // A home killed between the taking over and its mail mails again.
    size_t most = std::string(row.point) == "move.taken-over" ? 2 : 1;
    EXPECT_LE(group_->moveMails(), most) << group_->road(1).mail(vd_test::testUser(0).name);
    EXPECT_TRUE(r.status == 0 || has(said, "No answer about the move came back")) << said;
    return;
  }
  // Refused by c2: back in c1, its marks undone, released, never in c2.
  EXPECT_NE(r.status, 0) << said;
  EXPECT_FALSE(has(said, "has been submitted to cluster")) << said;
  // Undone at the home, or (killed with the 143 read) never marked once
  // the central manager gave the move up.
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        return has(group_->log(1, 2), "Remove job failed for job " + id + ".") ||
               has(group_->negotiatorLog(1), "MoveJobCmd: job " + id + " did not reach its queue daemon");
      },
      240))
      << said << logs();
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        std::string q = queue(2);
        return stateOf(q, id + ".0") == "I" && stateOf(q, id + ".1") == "I";
      },
      120))
      << queue(2);
  EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(1).spoolFiles(1, "job0").empty(); }, 60));
  // Unmarked: c1 starts it, each step once, as vdtest1 (a marked step is
  // refused at its start).
  ASSERT_EQ(group_->runScheduler(), "");
  const std::string home = vd_test::testUser(0).name;
  EXPECT_TRUE(vd_test::waitUntil([&] { return has(group_->road(1).history(2), "job " + id + " "); }, 300))
      << queue(2) << group_->log(1, 2) << group_->negotiatorLog(1);
  EXPECT_TRUE(vd_test::waitUntil([&] { return group_->marker() == home + "\n" + home + "\n"; }, 60))
      << group_->marker();
  EXPECT_EQ(countOf(group_->road(1).history(2), "job " + id + " "), 1u) << group_->road(1).history(2);
  EXPECT_FALSE(has(group_->log(1, 2), "which is being moved to another cluster")) << group_->log(1, 2);
  for (int i : {2, 3}) EXPECT_FALSE(has(group_->road(2).history(i), "job " + id + " ")) << i;
  EXPECT_EQ(group_->moveMails(), 0u);
  // Stopped with the outcome stored, the outbound queue daemon tells the
  // home once it is back.
  if (std::string(row.point) == "move.outcome-stored") {
    std::string outbound = group_->log(1, 1);
    size_t stop = outbound.find("Stopping at move.outcome-stored.");
    EXPECT_NE(stop, std::string::npos) << outbound;
    EXPECT_NE(outbound.find("Job " + id + " could not move; its home", stop), std::string::npos) << outbound;
  }
}

// The home's points, the outbound queue daemon's, and the target's.
const KillRow kTakenOver[] = {
    {"move.read", 1, 2, false},          {"move.marked", 1, 2, false},
    {"move.forwarded", 1, 2, false},     {"move.taken-over", 1, 2, false},
    {"move.ending-stored", 1, 2, false}, {"138.send.target", 1, 2, false},
    {"138.send.final-ack", 1, 2, false}, {"138.recv.stored", 1, 1, false},
    {"138.recv.receipt", 1, 1, false},   {"137.send.target", 1, 1, false},
    {"137.send.final-ack", 1, 1, false}, {"move.outcome-stored", 1, 1, false},
    {"137.recv.stored", 2, 2, false},
};
INSTANTIATE_TEST_SUITE_P(TakenOver, MoveKillTest, ::testing::ValuesIn(kTakenOver), rowName);

// With c2n2 drained the outbound queue daemon's offer is refused and its
// 144 with -1 undoes the move at the home.
const KillRow kRefused[] = {
    {"move.read", 1, 2, true},          {"move.marked", 1, 2, true},        {"move.forwarded", 1, 2, true},
    {"move.ending-stored", 1, 2, true}, {"138.send.final-ack", 1, 2, true}, {"138.recv.stored", 1, 1, true},
    {"138.recv.receipt", 1, 1, true},   {"137.send.first-ack", 1, 1, true}, {"move.outcome-stored", 1, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Refused, MoveKillTest, ::testing::ValuesIn(kRefused), rowName);

using MoveWaitTest = MoveRoadTest;

// c2n2 stops once it stored the job and its receipt, and stays down past
// six offers: the job stays in c1, held and marked, and never starts
// there; vdmovejob hears the in-doubt text and then gives up. With c2n2
// back, c1n1's next offer gets 7: the job runs once in c2 and c1 cancels
// its copy with one mail.
TEST_F(MoveWaitTest, ATargetInDoubtKeepsTheJobMarkedInC1UntilItAnswers) {
  // Short stream time-outs, so that six offers to a stopped daemon fit in
  // the command's wait.
  startGroup({"STREAM_TIMEOUT = 15\n", 200, nullptr});
  ASSERT_EQ(restartWithStopPoint(group_->group(), 2, 2, "137.recv.stored", group_->road(1).work()), "");
  std::string id = submitAndStartMove();
  ASSERT_NE(id, "");
  pid_t pid = queueDaemonStoppedAt(group_->cluster(2), 2, "137.recv.stored");
  ASSERT_GT(pid, 0) << logs();
  const std::string inDoubt = "Job " + id + ": inbound Schedd c2n2 stopped answering after it was sent the job";
  EXPECT_EQ(group_->cluster(1).waitForLog(1, "SCHEDD", inDoubt, 300), "");
  // Held at home: c1 dispatches nothing of it.
  ASSERT_EQ(group_->runScheduler(), "");
  vd_test::CommandResult r = endMove();
  std::string said = r.out + r.err;
  EXPECT_EQ(r.status, 1) << said;
  size_t told = said.find(inDoubt);
  size_t gaveUp = said.find("No answer about the move came back from cluster \"c2\" within 200 seconds.");
  EXPECT_NE(told, std::string::npos) << said;
  EXPECT_NE(gaveUp, std::string::npos) << said;
  EXPECT_LT(told, gaveUp) << said;
  // Still c1's: its central manager lists it all along.
  std::string q = queue(2);
  EXPECT_NE(stateOf(q, id + ".0"), "") << q << group_->negotiatorLog(1);
  EXPECT_EQ(group_->marker(), "");
  EXPECT_FALSE(has(group_->road(1).history(2), "job " + id + " "));
  // c2n2 back.
  ASSERT_EQ(killQueueDaemon(group_->cluster(2), 2, pid), "");
  EXPECT_EQ(group_->ranOnceInC2(id, 400), "") << logs();
  EXPECT_EQ(group_->goneFromC1(2, id, 300), "");
  EXPECT_TRUE(has(group_->log(1, 1), "Remote Schedd c2n2 took job " + id + " over before.")) << group_->log(1, 1);
  EXPECT_TRUE(vd_test::waitUntil([&] { return group_->moveMails() >= 1; }, 120));
  EXPECT_EQ(group_->moveMails(), 1u);
  // Any start order c1 sent for it was refused.
  std::string home = group_->log(1, 2);
  EXPECT_EQ(countOf(home, "JOB_START: Step id " + id), countOf(home, "which is being moved to another cluster"))
      << home;
}

// c1n2 stops with the 143 read and nothing written, past the central
// manager's four tries, which lifts its move hold; continued, it marks and
// forwards the job. c1n1 stops once it stored the forward, so the job
// waits marked while vdrunscheduler makes c1 dispatch it: c1n2 refuses
// the start and resynchronises, and once c1n1 goes on the move ends as
// any other.
TEST_F(MoveWaitTest, AMoveTheCentralManagerGaveUpStillEndsOnceInC2) {
  startGroup({"STREAM_TIMEOUT = 15\n", 300, nullptr});
  const std::string work = group_->road(1).work();
  ASSERT_EQ(restartWithStopPoint(group_->group(), 1, 2, "move.read", work), "");
  ASSERT_EQ(restartWithStopPoint(group_->group(), 1, 1, "138.recv.stored", work), "");
  std::string id = submitAndStartMove();
  ASSERT_NE(id, "");
  pid_t home = queueDaemonStoppedAt(group_->cluster(1), 2, "move.read");
  ASSERT_GT(home, 0) << logs();
  EXPECT_EQ(group_->cluster(1).waitForLog(1, "NEGOTIATOR",
                                          "MoveJobCmd: job " + id +
                                              " did not reach its queue daemon; its move hold is lifted.",
                                          300),
            "");
  kill(home, SIGCONT);
  pid_t outbound = queueDaemonStoppedAt(group_->cluster(1), 1, "138.recv.stored");
  ASSERT_GT(outbound, 0) << logs();
  ASSERT_EQ(group_->runScheduler(), "");
  EXPECT_EQ(group_->cluster(1).waitForLog(2, "SCHEDD", "which is being moved to another cluster", 240), "")
      << group_->negotiatorLog(1);
  EXPECT_TRUE(has(group_->log(1, 2), "JOB_START:  ScheddReset is being sent to CM."));
  kill(outbound, SIGCONT);
  vd_test::CommandResult r = endMove();
  std::string said = r.out + r.err;
  EXPECT_EQ(r.status, 0) << said << logs();
  EXPECT_TRUE(has(said, "Job " + id + " has been submitted to cluster \"c2\"")) << said;
  EXPECT_EQ(group_->ranOnceInC2(id), "") << logs();
  EXPECT_EQ(group_->goneFromC1(2, id), "");
  EXPECT_TRUE(vd_test::waitUntil([&] { return group_->moveMails() >= 1; }, 120));
  EXPECT_EQ(group_->moveMails(), 1u);
}

}  // namespace
}  // namespace vd_e2e
