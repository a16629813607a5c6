// The output return between whole clusters of one host: c2n2 holds a job
// vdtest1 submitted in c1 that ran in c2 as vdtest2, its step Completed
// (stored before c2 starts, so that its start-up ends the job), and sends
// its cluster output file home with CopyOutputFilesCmd 58 to c1n1, which
// writes it as vdtest1. The user hears of it through remote mail.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon}; c2 {c2n1 the central manager and a machine daemon; c2n2, c2n3
// inbound queue daemons, c2n2 also outbound}.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/ran_job.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

using vd_test::TestCluster;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The pid of the queue daemon of machine `host` of the cluster whose
// configuration is `config`; 0 when none runs.
pid_t scheddOf(const std::string& config, const std::string& host) {
  for (pid_t pid : vd_test::processesOf(config, host)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "Vandl_schedd") return pid;
  }
  return 0;
}

class MulticlusterOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    RoadGroupMember c1{describedMember(2, {1}, {1}, 120), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 120), roadOf({1}, {2, 3}, 1)};
    group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2});
    ASSERT_EQ(group_->why(), "");
    work_ = group_->road(1).work();
    std::string there = work_ + "/c2";
    ASSERT_EQ(mkdir(there.c_str(), 0755), 0);
    const vd_test::TestUser& ran = vd_test::testUser(1);
    ASSERT_EQ(chown(there.c_str(), ran.uid, ran.gid), 0);
    std::ofstream(there + "/out.dat") << "vdtest2\nthe input's bytes\n";
    ASSERT_EQ(chown((there + "/out.dat").c_str(), ran.uid, ran.gid), 0);
  }
  void TearDown() override { unsetenv("VANDL_STOP_AT"); }

  // c1 first, then the finished job into c2n2's queue, then c2; the
  // queue daemons of member `stopIn` (0: none) with the stop point
  // `stopAt`.
  void startWith(int stopIn = 0, const std::string& stopAt = "") {
    if (stopIn == 1) setenv("VANDL_STOP_AT", stopAt.c_str(), 1);
    ASSERT_EQ(group_->road(1).start(), "");
    unsetenv("VANDL_STOP_AT");
    storeFinishedJob();
    if (stopIn == 2) setenv("VANDL_STOP_AT", stopAt.c_str(), 1);
    ASSERT_EQ(group_->road(2).start(), "");
    unsetenv("VANDL_STOP_AT");
  }
  void storeFinishedJob() {
    vd_test::RanJob job;
    job.host = "c1n2";
    job.holder = "c2n2";
    job.submitted_in = "c1";
    job.ran_in = "c2";
    job.submit_host = "c1n2";
    job.home_name = work_ + "/out.dat";
    job.running_name = work_ + "/c2/out.dat";
    vd_test::storeRanJob(group_->cluster(2).spoolDir(2), job);
  }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }
  std::string success() {
    return "The output files for job c1n2.5 have been successfully copied from cluster c2 to cluster c1 Schedd c1n1.";
  }
  // The output is home as vdtest1's, c2's copy is gone with the job, and
  // c2n2 wrote one history record; c1 none.
  void checkReturned() {
    std::string out = work_ + "/out.dat";
    EXPECT_EQ(TestCluster::read(out), "vdtest2\nthe input's bytes\n");
    struct stat st = {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vd_test::testUser(0).uid);
    EXPECT_TRUE(vd_test::waitUntil([&] { return access((work_ + "/c2/out.dat").c_str(), F_OK) != 0; }, 60));
    std::string history = group_->road(2).history(2);
    EXPECT_EQ(countOf(history, "job c1n2.5 "), 1u) << history;
    EXPECT_EQ(group_->road(1).history(1), "");
  }

  std::unique_ptr<RoadGroup> group_;
  std::string work_;
};

// The job's end in c2 returns the file to c1, and vdtest1 gets mail 11 in
// c1 through remote mail.
TEST_F(MulticlusterOutputTest, TheOutputComesHomeAndTheUserIsTold) {
  startWith();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(1).mail("vdtest1"), success()); }, 120))
      << log(2, 2) << log(1, 1);
  EXPECT_EQ(countOf(group_->road(1).mail("vdtest1"), success()), 1u);
  EXPECT_TRUE(has(log(1, 1), "CopyOutputFilesInboundTx::do_command: Receiving remote job from"));
  checkReturned();
}

struct StopRow {
  const char* point;
  int member;  // whose queue daemon stops
  const char* host;
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.point; }

class MulticlusterOutputStopTest : public MulticlusterOutputTest, public ::testing::WithParamInterface<StopRow> {};

// Signal 9 at each stop point of the return, the daemon restarted by its
// master: after the receiver wrote the files, after the sender sent them,
// after the sender read the final acknowledgement. The record and the file
// go again (the receiver writes twice); the job ends once in c2, its
// output is home, and the user is told once.
TEST_P(MulticlusterOutputStopTest, ADaemonKilledInTheReturnLosesAndDoublesNothing) {
  const StopRow& row = GetParam();
  std::string mark = group_->cluster(row.member).dir() + "/stopped.58";
  startWith(row.member, std::string(row.point) + ":" + mark);
  if (HasFatalFailure()) return;
  int at = row.member == 1 ? 1 : 2;
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(log(row.member, at), std::string("Stopping at ") + row.point + "."); },
                                 120))
      << log(2, 2) << log(1, 1);
  pid_t stopped = scheddOf(group_->cluster(row.member).configFile(), row.host);
  ASSERT_NE(stopped, 0);
  ASSERT_TRUE(vd_test::waitStopped(stopped, 30));
  ASSERT_EQ(kill(stopped, SIGKILL), 0);
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(1).mail("vdtest1"), success()); }, 180))
      << log(2, 2) << log(1, 1);
  EXPECT_EQ(countOf(log(1, 1), "CopyOutputFilesInboundTx::do_command: Receiving remote job from"), 2u) << log(1, 1);
  EXPECT_EQ(countOf(group_->road(1).mail("vdtest1"), success()), 1u);
  checkReturned();
}

INSTANTIATE_TEST_SUITE_P(EachPoint, MulticlusterOutputStopTest,
                         ::testing::Values(StopRow{"58.recv.files", 1, "c1n1"}, StopRow{"58.send.files", 2, "c2n2"},
                                           StopRow{"58.send.final-ack", 2, "c2n2"}),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                           std::string name = info.param.point;
                           for (char& ch : name)
                             if (ch == '.' || ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace vd_e2e
