// The limits the machine daemon watches (JobLimit 78 to the starter),
// ExtendWallClockLimits 35, the workload statistics 172 and the purge
// tool's 16 and 17.
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "startd/tests/startd_fixture.h"
#include "tests/support/vdpeer_process.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/net/command_codes.h"

namespace startd_test {
namespace {

constexpr int kDispatch = 1700000500;

// A starter that has its job, runs, and waits for the test.
const char kRunning[] = "fetch\nstatus 4\nwaitsignal\nstatus 13\nexit 0\n";

JobStep* stepOf(Job* job) {
  UiLink<JobStep>* c = nullptr;
  return job->stepList().first(c);
}

// The step holds its master task here: this is its machine 0.
void addMasterTask(Job* job) {
  Node* n = new Node();
  Task* t = new Task();
  t->parallelType(Task::MASTER);
  n->addTask(t);
  stepOf(job)->nodes().append(n);
}

// The position of `text` in the record, npos when it is not there.
size_t at(const std::string& record, const std::string& text) { return record.find(text); }

class StartdLimitsTest : public StartdTest {
 protected:
  // A request of the tools, from the test process (node1, root).
  std::string tool(int command, const std::string& arg) { return sendAs(*cluster_, 1, 0, 0, "tcp", command, arg); }
};

TEST_F(StartdLimitsTest, TheWallClockPassesSoftThenHardOnMachineZero) {
  script(kRunning);
  ASSERT_EQ(startStartd(), "");
  Job* job = makeJob(1, kDispatch);
  addMasterTask(job);
  stepOf(job)->stepVars().wallClockLimit().setValues(1, 3);
  ASSERT_EQ(jobStart(job), 1);
  ASSERT_EQ(waitRecord("order 78 type 2"), "");
  std::string r = record();
  ASSERT_NE(at(r, "order 78 type 3 12 1 3"), std::string::npos) << r;
  EXPECT_LT(at(r, "order 78 type 3"), at(r, "order 78 type 2"));
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(1)), 1);
  EXPECT_EQ(waitReports(vd::kCmdJobStatus, 2), "");
  EXPECT_EQ(recordCount("order 78 type 3"), 1);
  EXPECT_EQ(recordCount("order 78 type 2"), 1);
}

TEST_F(StartdLimitsTest, CpuLimitsGoEverywhereTheWallClockOnlyOnMachineZero) {
  script(kRunning);
  ASSERT_EQ(startStartd("    JOB_LIMIT_POLICY = 1\n"), "");
  Job* job = makeJob(2, kDispatch);
  stepOf(job)->stepVars().wallClockLimit().setValues(1, 2);
  stepOf(job)->stepVars().jobCpuLimit().setValues(0, 0);
  ASSERT_EQ(jobStart(job), 1);
  ASSERT_EQ(waitRecord("order 78 type 0"), "");
  std::string r = record();
  EXPECT_LT(at(r, "order 78 type 1 11"), at(r, "order 78 type 0 11")) << r;
  // Past the hard wall clock limit, on a machine that is not the step's
  // machine 0: nothing.
  ASSERT_EQ(cluster_->waitForLog(2, "STARTD", "job CPU limit 0 passed"), "");
  sleep(3);
  EXPECT_EQ(recordCount("order 78 type 2"), 0);
  EXPECT_EQ(recordCount("order 78 type 3"), 0);
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(2)), 1);
}

TEST_F(StartdLimitsTest, AnExtensionMovesTheDeadline) {
  script(kRunning);
  ASSERT_EQ(startStartd(), "");
  Job* job = makeJob(3, kDispatch);
  addMasterTask(job);
  // A soft limit long enough for the extension to come before it on a slow
  // machine; the test then waits until the old limit is past.
  constexpr int kSoft = 20;
  stepOf(job)->stepVars().wallClockLimit().setValues(kSoft, -1);
  ASSERT_EQ(jobStart(job), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  auto running = std::chrono::steady_clock::now();
  // The soft limit moves by an hour; the unlimited hard one stays so.
  EXPECT_EQ(tool(vd::kCmdJobModify, stepIdOf(3) + ":3600:1:1"), "sent\n");
  ASSERT_EQ(waitRecord("order 78 type 6 12 " + std::to_string(kSoft + 3600) + " -1"), "");
  ASSERT_EQ(recordCount("order 78 type 3"), 0) << "the soft limit passed before the extension came";
  std::this_thread::sleep_until(running + std::chrono::seconds(kSoft + 3));
  EXPECT_EQ(recordCount("order 78 type 3"), 0) << "the extended limit has not passed";
  // For a step that does not run here: logged, nothing sent.
  EXPECT_EQ(tool(vd::kCmdJobModify, "node1.99.0:60:1:1"), "sent\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "node1.99.0: ExtendWallClockLimits for a step that does not run here"),
            "");
  EXPECT_EQ(recordCount("order 78 type 6"), 1);
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(3)), 1);
}

TEST_F(StartdLimitsTest, StatisticsAnswerByWhatIsKnown) {
  script(kRunning);
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(4, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  EXPECT_EQ(tool(vd::kCmdQueryZrmStat, stepIdOf(4)), "answer 3\n") << "resources are not enforced";
  EXPECT_EQ(tool(vd::kCmdQueryZrmStat, "node1.98.0"), "answer 2\n");
  EXPECT_EQ(tool(vd::kCmdQueryZrmStat, "-"), "answer -6\n");
  EXPECT_EQ(tool(vd::kCmdQueryZrmStat, "truncated"), "closed\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "the query could not be read"), "");
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(4)), 1);
}

class StartdPurgeTest : public StartdLimitsTest {
 protected:
  void SetUp() override {
    StartdLimitsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // vdtest1 administers the cluster; the purge tool runs as it.
    vd_test::ClusterOptions o = cluster_->options();
    o.config_extra += "VANDL_ADMIN = " + vd_test::testUser(0).name + "\n";
    cluster_->rewrite(o);
    ASSERT_EQ(cluster_->useAs(1), "");
    tool_ = std::make_unique<vd_test::ScriptedPeer>(cluster_->address(1));
    tool_->on(vd::kCmdJobStatus, [this](vd_test::ScriptedRequest& r) {
      std::string id;
      int time = 0;
      r.readString(id);
      r.readInt(time);
      Element* e = nullptr;
      int state = -1;
      if (Element::route_decode(r.stream, e) && e) {
        if (auto* s = dynamic_cast<Status*>(e)) state = s->state();
        vd::freeElement(e);
      }
      r.stream.skiprecord();
      std::lock_guard<std::mutex> g(mu_);
      purged_.push_back(id + " " + std::to_string(time) + " " + std::to_string(state));
      r.answerInt(1);
    });
    ASSERT_EQ(tool_->start(), "");
  }
  void TearDown() override {
    if (tool_) tool_->stop();
    StartdLimitsTest::TearDown();
  }
  std::string asAdmin(int command, const std::string& arg) {
    const vd_test::TestUser& u = vd_test::testUser(0);
    return sendAs(*cluster_, 1, u.uid, u.gid, "tcp", command, arg);
  }
  std::vector<std::string> purged() {
    std::lock_guard<std::mutex> g(mu_);
    return purged_;
  }
  std::unique_ptr<vd_test::ScriptedPeer> tool_;
  std::vector<std::string> purged_;
};

TEST_F(StartdPurgeTest, TheToolGetsTheEndAndTheRowGoes) {
  script("fetch\nstatus 4\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(5, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  std::string port = std::to_string(tool_->port());
  EXPECT_EQ(asAdmin(vd::kCmdStartdPurge, stepIdOf(5) + ":" + port), "answer 1\n");
  EXPECT_EQ(waitRecord("signal 3"), "") << "the starter gets SIGQUIT";
  ASSERT_EQ(waitFor([&] { return !purged().empty(); }), "");
  EXPECT_EQ(purged()[0], stepIdOf(5) + " " + std::to_string(kDispatch) + " 13");
  EXPECT_EQ(asAdmin(vd::kCmdRmStartdFiles, stepIdOf(5)), "sent\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", stepIdOf(5) + ": purged by"), "");
  EXPECT_EQ(waitFor([&] { return order(vd::kCmdVerifyJob, stepIdOf(5)) == 0; }), "") << "the row is gone";
  // An ended step unknown here, and a port that is none.
  EXPECT_EQ(asAdmin(vd::kCmdStartdPurge, "node1.97.0:" + port), "answer 0\n");
  EXPECT_EQ(asAdmin(vd::kCmdStartdPurge, stepIdOf(5) + ":0"), "answer -1\n");
}

// The purge tool is a process of an administrator who is not root: the
// terminated status reaches its own listener, which speaks as that user.
TEST_F(StartdPurgeTest, AToolRunningAsAnAdministratorOtherThanRootGetsTheEnd) {
  script("fetch\nstatus 4\nwaitsignal\nstatus 13\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(7, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  const vd_test::TestUser& admin = vd_test::testUser(0);
  vd_test::VdPeerProcess purger(*cluster_, 1, {"--user", admin.name});
  ASSERT_TRUE(purger.ok());
  const std::string step = stepIdOf(7);
  const std::string startd = cluster_->name(2) + " 9611";
  ASSERT_EQ(purger.command("listen 9690"), "");
  ASSERT_EQ(purger.command("rule 63 read str,int,elem,eor answer int:1"), "");
  ASSERT_EQ(purger.command("send " + startd + " 16 str:" + step + " int:9690 expect int,eor"), "");
  std::string why;
  EXPECT_NE(purger.waitLine({vd_test::jsonField("dir", "out"), vd_test::jsonField("code", 16), "\"answer\":[1,"}, 20,
                            1, &why),
            "")
      << why;
  EXPECT_EQ(waitRecord("signal 3"), "") << "the starter gets SIGQUIT";
  std::string in = purger.waitLine({vd_test::jsonField("dir", "in"), vd_test::jsonField("code", 63)}, 30, 1, &why);
  ASSERT_NE(in, "") << why;
  EXPECT_NE(in.find("\"items\":[\"" + step + "\"," + std::to_string(kDispatch) + ","), std::string::npos) << in;
  EXPECT_NE(in.find("\"outcome\":\"ok\""), std::string::npos) << in;
  ASSERT_EQ(purger.command("send " + startd + " 17 str:" + step + " expect none"), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", step + ": purged by uid " + std::to_string(admin.uid)), "");
  EXPECT_EQ(waitFor([&] { return order(vd::kCmdVerifyJob, step) == 0; }), "") << "the row is gone";
}

TEST_F(StartdPurgeTest, AnOrdinaryUserCannotPurge) {
  script(kRunning);
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(6, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  const vd_test::TestUser& u = vd_test::testUser(1);
  std::string port = std::to_string(tool_->port());
  EXPECT_EQ(sendAs(*cluster_, 1, u.uid, u.gid, "tcp", vd::kCmdStartdPurge, stepIdOf(6) + ":" + port), "closed\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "Filter prevented transaction from executing."), "");
  EXPECT_EQ(recordCount("signal"), 0);
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(6)), 1);
}

}  // namespace
}  // namespace startd_test
