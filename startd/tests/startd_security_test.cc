// Who may talk to the machine daemon: ordinary users not at all, other
// machines' daemons not about this queue daemon's steps, a starter only for
// itself; and bad input gets a clear line and nothing stored.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "startd/tests/startd_fixture.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/outbound_connection.h"

namespace startd_test {
namespace {

constexpr int kDispatch = 1700000300;

class StartdSecurityTest : public StartdTest {};

TEST_F(StartdSecurityTest, AnOrdinaryUserIsRefused) {
  script("fetch\nstatus 4\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(1, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  const vd_test::TestUser& u = vd_test::testUser(0);
  EXPECT_EQ(sendAs(*cluster_, 2, u.uid, u.gid, "unix", vd::kCmdJobStatus, stepIdOf(1)).rfind("refused", 0), 0u);
  for (int command : {vd::kCmdJobStatus, vd::kCmdSendJobStep, vd::kCmdAvailableStarter}) {
    SCOPED_TRACE(command);
    std::string arg = command == vd::kCmdAvailableStarter ? "1" : stepIdOf(1);
    EXPECT_EQ(sendAs(*cluster_, 2, u.uid, u.gid, "tcp", command, arg), "closed\n");
  }
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "Filter prevented transaction from executing."), "");
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(1)), 1);
}

TEST_F(StartdSecurityTest, ADaemonOfAnotherMachineCannotOrderThisQueueDaemonsStep) {
  script("fetch\nstatus 4\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(2, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  // node2's own root is a daemon of the cluster, but not node1's.
  EXPECT_EQ(sendAs(*cluster_, 2, 0, 0, "tcp", vd::kCmdStartdRemove, stepIdOf(2)), "closed\n");
  EXPECT_EQ(recordCount("signal"), 0);
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(2)), 1);
  EXPECT_EQ(waitRecord("signal 2"), "");
}

TEST_F(StartdSecurityTest, AnAvailableStarterForAnotherPidIsRefused) {
  ASSERT_EQ(startStartd(), "");
  EXPECT_EQ(sendAs(*cluster_, 2, 0, 0, "unix", vd::kCmdAvailableStarter, "1"), "closed\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "Filter prevented transaction from executing."), "");
}

TEST_F(StartdSecurityTest, BadInputIsLoggedAndStoresNothing) {
  ASSERT_EQ(startStartd(), "");
  // A JobStart whose record ends inside the job.
  {
    string why;
    auto c = vd::OutboundConnection::open("node2", 9611, 10, &why);
    ASSERT_TRUE(c) << why.c_str();
    ASSERT_TRUE(c->beginTransaction(vd::kCmdJobStart, 0x24000003));
    int type = 30;
    ASSERT_TRUE(xdr_int(c->stream().xdrs(), &type));
    ASSERT_TRUE(c->stream().endofrecord(1));
    int v = -99;
    EXPECT_FALSE(vd::receiveAck(c->stream(), v));
  }
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "the job could not be read"), "");
  // A step id without its two dots: the decode refuses it, the
  // connection closes.
  Job* job = makeJob(3, kDispatch);
  UiLink<JobStep>* cur = nullptr;
  job->stepList().first(cur)->setId("node1");
  EXPECT_EQ(jobStart(job), -99);
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "step node1 received with a id out of range"), "");
  EXPECT_EQ(recordCount("argv"), 0);
}

// A StarterStatus whose step does not decode, or carries no Status of this
// machine, is logged and closed; nothing reaches the queue daemon.
TEST_F(StartdSecurityTest, ABadStarterStatusStoresNothing) {
  script("fetch\nbrokenstatus\notherstatus\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(4, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  EXPECT_NE(record().find("broken 63 -99"), std::string::npos) << record();
  EXPECT_NE(record().find("other 63 -99"), std::string::npos) << record();
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "the step could not be read"), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "the report carries no Status of this machine"), "");
  std::vector<Report> s = reports(vd::kCmdJobStatus);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].state, 11);
}

}  // namespace
}  // namespace startd_test
