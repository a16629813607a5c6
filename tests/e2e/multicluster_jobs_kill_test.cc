// Queue daemons killed with signal 9 while they hand a job between whole
// clusters of one host, on the group of multicluster_jobs_fixture.h: at each
// stop point of the forward (138) and the remote submission (137), on
// both sides, and at start-up. The job runs once in c2 whatever is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/multicluster_jobs_fixture.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

using vd_test::TestCluster;

// vdsubmit ended with the job submitted, or not knowing; never refused.
void neverRefused(const vd_test::CommandResult& r) {
  EXPECT_TRUE(r.status == 0 || has(r.out + r.err, "outcome is not known")) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "3861-051")) << r.out << r.err;
}

struct StopRow {
  const char* point;
  int member, machine;  // whose queue daemon stops
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.point; }

class MulticlusterJobsKillTest : public MulticlusterJobsFixture {};

class MulticlusterJobsStopTest : public MulticlusterJobsFixture, public ::testing::WithParamInterface<StopRow> {};

// The daemon stops at the point, is killed and its master starts it
// again: the job, with a cluster input and output file, runs exactly once
// in c2, its output comes home, and nothing is left of it.
TEST_P(MulticlusterJobsStopTest, ASignal9AtTheStopPointNeitherLosesNorDoublesTheJob) {
  const StopRow& row = GetParam();
  startGroup();
  if (HasFatalFailure()) return;
  writeFilesJob();
  restartWithStopPoint(row.member, row.machine, row.point);
  if (HasFatalFailure()) return;
  vd_test::CommandResult r;
  std::thread submitter([&] { r = submit(300, "c2", "files.cmd"); });
  pid_t pid = stoppedAt(row.member, row.machine, row.point);
  if (pid > 0) killAndAwaitRestart(row.member, row.machine, pid);
  submitter.join();
  neverRefused(r);
  std::string id = jobIdOf(r.out + r.err);
  if (id.empty()) id = "c1n2.1";
  ranOnceInC2(id);
  outputCameHome();
  if (std::string(row.point) == "138.recv.stored") {
    // Stored at c1n1 without its receipt: dropped there, offered again.
    EXPECT_TRUE(has(log(1, 1), "Job " + id + " never finished arriving (it was forwarded here and has no receipt)"))
        << log(1, 1);
    EXPECT_GE(countOf(log(1, 2), "ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd c1n1."), 2u)
        << log(1, 2);
  }
}

// The points that multicluster_jobs_test.cc does not kill at.
INSTANTIATE_TEST_SUITE_P(EachPoint, MulticlusterJobsStopTest,
                         ::testing::Values(StopRow{"137.send.record", 1, 1}, StopRow{"137.send.first-ack", 1, 1},
                                           StopRow{"137.send.target", 1, 1}, StopRow{"137.send.jcf", 1, 1},
                                           StopRow{"137.send.second-ack", 1, 1}, StopRow{"137.send.input", 1, 1},
                                           StopRow{"137.recv.first-ack", 2, 2}, StopRow{"137.recv.second-ack", 2, 2},
                                           StopRow{"137.recv.final-ack", 2, 2}, StopRow{"138.send.first-ack", 1, 2},
                                           StopRow{"138.send.target", 1, 2}, StopRow{"138.send.jcf", 1, 2},
                                           StopRow{"138.recv.stored", 1, 1}),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                           std::string name = info.param.point;
                           std::replace(name.begin(), name.end(), '.', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// c2n2 killed once the job and its receipt are stored, and kept down past
// six attempts: c1n1 keeps the job in doubt, tries no other inbound queue
// daemon and never gives up; once c2n2 is back it answers 7 and the job
// runs once.
TEST_F(MulticlusterJobsKillTest, AReceiverDownAfterItsStoreIsWaitedForAndAnswers7) {
  // vdsubmit still waits when the in-doubt text comes, past six attempts.
  remote_timeout_ = 600;
  startGroup();
  if (HasFatalFailure()) return;
  restartWithStopPoint(2, 2, "137.recv.stored");
  if (HasFatalFailure()) return;
  vd_test::CommandResult r;
  std::thread submitter([&] { r = submit(600); });
  TestCluster& c2 = group_->cluster(2);
  pid_t pid = stoppedAt(2, 2, "137.recv.stored");
  pid_t master = c2.daemonPid(2, "Vandl_master");
  EXPECT_GT(master, 0);
  // The master first, so that nothing starts the queue daemon again.
  if (master > 0) kill(master, SIGKILL);
  if (pid > 0) kill(pid, SIGKILL);
  const std::string doubt = "stopped answering after it was sent the job; the job is kept here and offered to it again";
  EXPECT_TRUE(vd_test::waitUntil([&] { return has(log(1, 1), doubt); }, 400)) << log(1, 1);
  std::string id = jobIdOf(log(1, 1));
  EXPECT_FALSE(has(log(1, 1), "to remote Schedd c2n3")) << log(1, 1);
  EXPECT_FALSE(has(log(1, 1), "3867-837")) << log(1, 1);
  EXPECT_FALSE(has(log(2, 3), "Receiving remote job")) << log(2, 3);
  vd_test::CommandResult start = group_->road(2).run(2, -1, "vdctl", {"start"}, 60);
  EXPECT_EQ(start.status, 0) << start.out << start.err;
  submitter.join();
  neverRefused(r);
  EXPECT_TRUE(has(r.out + r.err, doubt)) << r.out << r.err;
  if (id.empty()) id = "c1n2.1";
  ranOnceInC2(id);
  EXPECT_TRUE(has(log(1, 1), "Remote Schedd c2n2 took job " + id + " over before.")) << log(1, 1);
}

// At start-up. c2n2 holds a received job A (its step waits) when it is
// killed receiving job B, whose sender c1n1 is frozen meanwhile: after
// the restart A keeps its files under the key c2n2 gave it and none of B
// is left. c1n1, killed then, sends B on again to c2n2 without telling
// its central manager, and both run once.
TEST_F(MulticlusterJobsKillTest, ARestartKeepsReceivedJobsAndDropsCutOffReceptions) {
  startGroup();
  if (HasFatalFailure()) return;
  RoadCluster& road = group_->road(1);
  const std::string w = road.work();
  road.write("held.sh", "#!/bin/sh\nid -un >> " + w + "/marker\n" + waitForFile(w + "/go"), 0755);
  road.write("held.cmd", "# @ executable = " + w + "/held.sh\n# @ output = /dev/null\n# @ error = /dev/null\n"
                         "# @ class = small\n# @ queue\n");
  vd_test::CommandResult a = submit(240, "c2", "held.cmd");
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  std::string first = jobIdOf(a.out);
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(marker(), vd_test::testUser(1).name); }, 300)) << log(2, 2);
  std::vector<std::string> kept = group_->road(2).spoolFiles(2, "job0");
  EXPECT_FALSE(kept.empty());

  restartWithStopPoint(2, 2, "137.recv.second-ack");
  if (HasFatalFailure()) return;
  vd_test::CommandResult b;
  std::thread submitter([&] { b = submit(600); });
  pid_t receiver = stoppedAt(2, 2, "137.recv.second-ack");
  pid_t sender = group_->cluster(1).daemonPid(1, "Vandl_schedd");
  ASSERT_GT(sender, 0);
  kill(sender, SIGSTOP);
  EXPECT_TRUE(vd_test::waitStopped(sender, 60));
  EXPECT_NE(group_->road(2).spoolFiles(2, "job0"), kept) << "the reception wrote nothing";
  if (receiver > 0) killAndAwaitRestart(2, 2, receiver);
  EXPECT_EQ(group_->cluster(2).waitReady({1}, {2, 3}, 180), "");
  EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(2).spoolFiles(2, "job0") == kept; }, 60))
      << "c2n2's spool after the restart differs from the received job's files";

  // c1n1 killed with the job to send in doubt: its restart sends it on.
  killAndAwaitRestart(1, 1, sender);
  submitter.join();
  neverRefused(b);
  std::string second = jobIdOf(b.out + b.err);
  if (second.empty()) second = "c1n2.2";
  EXPECT_TRUE(vd_test::waitUntil([&] { return has(log(1, 1), "Job " + second + " is sent on again to c2n2."); }, 180))
      << log(1, 1);
  road.write("go", "");
  const std::string user = vd_test::testUser(1).name;
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(2).history(2), "job " + first + " "); }, 300));
  ranOnceInC2(second, user + "\n" + user + "\n");
  EXPECT_EQ(countOf(group_->road(2).history(2), "job " + first + " "), 1u);
  EXPECT_FALSE(has(negotiatorLog(1), first + ".0"));
}

}  // namespace
}  // namespace vd_e2e
