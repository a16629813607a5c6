// A machine daemon killed with signal 9 while its steps run: started
// again, it watches the starters that still run and ends the steps whose
// starter is gone, each once.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "startd/step_store.h"
#include "startd/tests/startd_fixture.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"

namespace startd_test {
namespace {

constexpr int kDispatch = 1700000600;

// The pid of the stand-in running step `stepId` for the machine whose
// COMM is `comm` (tests run side by side), -1 when none runs.
pid_t starterOf(const std::string& comm, const std::string& stepId) {
  DIR* d = opendir("/proc");
  pid_t found = -1;
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream s;
    s << in.rdbuf();
    std::string args = s.str();
    if (args.find("starter_standin") != std::string::npos &&
        args.find(std::string("-c") + '\0' + comm + '\0') != std::string::npos &&
        args.find(std::string("-s") + '\0' + stepId + '\0') != std::string::npos)
      found = atoi(e->d_name);
  }
  if (d) closedir(d);
  return found;
}

class StartdRestartTest : public StartdTest {
 protected:
  // node1's queue daemon at SCHEDD_STREAM_PORT, answering SendJobObject
  // 115 with the job of `number` (or 0 when `known` is false).
  void serveJobs(int number, bool known) {
    queue_ = std::make_unique<vd_test::ScriptedPeer>(cluster_->address(1));
    queue_->on(vd::kCmdSendJobObject, [this, number, known](vd_test::ScriptedRequest& r) {
      std::string id;
      r.readString(id);
      r.stream.skiprecord();
      r.answerInt(known ? 1 : 0);
      if (!known) return;
      Job* job = makeJob(number, kDispatch);
      r.stream.encode();
      r.stream.setRouteWord(0x24000003);
      Element* e = job;
      r.stream.route(e);
      r.stream.endofrecord(1);
      vd::freeElement(job);
      int got = 0;
      r.stream.decode();
      r.readInt(got);
    });
    ASSERT_EQ(queue_->start(9605), "");
  }
  void TearDown() override {
    StartdTest::TearDown();
    if (queue_) queue_->stop();
  }
  std::unique_ptr<vd_test::ScriptedPeer> queue_;
};

TEST_F(StartdRestartTest, RunningStartersAreAdoptedAndAGoneOneGetsOneRecoveryStarter) {
  script("first:fetch\nfirst:status 4\nfirst:waitsignal\nfirst:status 13\nfirst:exit 0\n"
         "recovery:fetch\nrecovery:status 15\nrecovery:exit 0\n");
  serveJobs(2, true);
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(1, kDispatch)), 1);
  ASSERT_EQ(jobStart(makeJob(2, kDispatch)), 1);
  ASSERT_EQ(waitFor([&] {
              return reportsOf(vd::kCmdJobStatus, stepIdOf(1)).size() == 1 &&
                     reportsOf(vd::kCmdJobStatus, stepIdOf(2)).size() == 1;
            }),
            "");
  pid_t first = starterOf(cluster_->commDir(2), stepIdOf(1));
  pid_t second = starterOf(cluster_->commDir(2), stepIdOf(2));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  startd_->signal(SIGKILL);
  ASSERT_NE(startd_->waitExit(10), -1);
  // The second starter dies while its machine daemon is down.
  ASSERT_EQ(kill(second, SIGKILL), 0);
  ASSERT_EQ(waitFor([&] { return starterOf(cluster_->commDir(2), stepIdOf(2)) < 0; }), "");

  ASSERT_EQ(startStartd(), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "starter " + std::to_string(first) + " of an earlier run is adopted"),
            "");
  // The gone starter's step: its job is fetched again, and one recovery
  // starter ends it as vacated, once.
  ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdJobStatus, stepIdOf(2)).size() >= 2; }), "");
  EXPECT_EQ(reportsOf(vd::kCmdJobStatus, stepIdOf(2)).back().state, Status::VACATING);
  EXPECT_TRUE(queue_->waitServed(vd::kCmdSendJobObject, 1));
  EXPECT_EQ(queue_->served(vd::kCmdSendJobObject), 1);
  // The adopted starter takes orders and its end is seen.
  EXPECT_EQ(order(vd::kCmdStartdRemove, stepIdOf(1)), 1);
  ASSERT_EQ(waitFor([&] {
              auto r = reportsOf(vd::kCmdJobStatus, stepIdOf(1));
              return r.size() >= 2 && r.back().state == Status::REMOVED;
            }),
            "");
  ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdAcctUpdate, stepIdOf(1)).size() == 1; }), "")
      << "the adopted starter's end queues the step's last usage";
  EXPECT_EQ(reportsOf(vd::kCmdJobStatus, stepIdOf(2)).size(), 2u);
  EXPECT_EQ(reportsOf(vd::kCmdJobStatus, stepIdOf(1)).size(), 2u);
  EXPECT_EQ(recordCount("argv"), 3) << "one recovery starter, nothing else";
  EXPECT_EQ(recordCount("argv -p 122 -c " + cluster_->commDir(2) + " -r -s " + stepIdOf(2)), 1);
}

TEST_F(StartdRestartTest, WithoutItsJobAGoneStartersStepEndsHere) {
  script("first:fetch\nfirst:status 4\nfirst:waitsignal\nfirst:exit 0\n");
  serveJobs(3, false);
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(3, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  pid_t starter = starterOf(cluster_->commDir(2), stepIdOf(3));
  ASSERT_GT(starter, 0);
  startd_->signal(SIGKILL);
  ASSERT_NE(startd_->waitExit(10), -1);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  ASSERT_EQ(waitFor([&] { return starterOf(cluster_->commDir(2), stepIdOf(3)) < 0; }), "");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdJobStatus, stepIdOf(3)).size() >= 2; }), "");
  EXPECT_EQ(reportsOf(vd::kCmdJobStatus, stepIdOf(3)).back().state, Status::VACATING);
  EXPECT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
  EXPECT_EQ(recordCount("argv"), 1);
}

TEST_F(StartdRestartTest, AStepAcceptedJustBeforeAKillGetsAnOrdinaryStarter) {
  // The daemon was killed after its JobStart answer and before it started
  // the step's starter: the row stands accepted, with no starter.
  {
    startd::StepStore store;
    ASSERT_EQ(store.open(cluster_->spoolDir(2) + "/startd_state.db"), "");
    startd::StepRow row;
    row.stepId = stepIdOf(4);
    row.scheddHost = "node1";
    row.dispatchTime = kDispatch;
    row.machineZero = true;
    row.uid = vd_test::testUser(0).uid;
    row.gid = vd_test::testUser(0).gid;
    row.owner = vd_test::testUser(0).name;
    row.starterStepId = stepIdOf(4);
    row.statusState = Status::PENDING;
    ASSERT_EQ(store.putRow(row, true), "");
  }
  script("first:fetch\nfirst:status 4\nfirst:status 11\nfirst:exit 0\n");
  serveJobs(4, true);
  ASSERT_EQ(startStartd(), "");
  // Nothing of the step ran: it runs now, as it would have, and ends once.
  ASSERT_EQ(waitFor([&] {
              auto r = reportsOf(vd::kCmdJobStatus, stepIdOf(4));
              return !r.empty() && r.back().state == Status::COMPLETE;
            }),
            "");
  EXPECT_TRUE(queue_->waitServed(vd::kCmdSendJobObject, 1));
  EXPECT_EQ(queue_->served(vd::kCmdSendJobObject), 1);
  EXPECT_EQ(recordCount("argv"), 1);
  EXPECT_EQ(recordCount("argv -p 122 -c " + cluster_->commDir(2) + " -s " + stepIdOf(4)), 1) << record();
  for (const Report& r : reportsOf(vd::kCmdJobStatus, stepIdOf(4)))
    EXPECT_NE(r.state, Status::REJECTED) << "a step that never ran is not rejected";
}

TEST_F(StartdRestartTest, AnAdoptedStarterThatHadNotItsJobYetIsFollowedByAnOrdinaryStarter) {
  // Each starter waits for a signal before it asks for its job.
  script("first:waitsignal\nfirst:fetch\nfirst:status 4\nfirst:status 11\nfirst:exit 0\n");
  serveJobs(5, true);
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(5, kDispatch)), 1);
  pid_t first = -1;
  ASSERT_EQ(waitFor([&] { return (first = starterOf(cluster_->commDir(2), stepIdOf(5))) > 0; }), "");
  startd_->signal(SIGKILL);
  ASSERT_NE(startd_->waitExit(10), -1);
  ASSERT_EQ(startStartd(), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", "starter " + std::to_string(first) + " of an earlier run is adopted"),
            "");
  // Its job went with the old daemon: its 88 finds none (or no daemon
  // yet) and it ends without a status.
  ASSERT_EQ(waitFor([&] { return recordCount("argv") == 1; }), "");
  ASSERT_EQ(kill(first, SIGUSR1), 0);
  // Nothing of the step ran: its job is fetched again for a new starter.
  pid_t second = -1;
  ASSERT_EQ(waitFor([&] {
              second = starterOf(cluster_->commDir(2), stepIdOf(5));
              return second > 0 && second != first;
            }),
            "");
  // Signalled once its handlers are in place (it has noted its arguments).
  ASSERT_EQ(waitFor([&] { return recordCount("argv") == 2; }), "");
  ASSERT_EQ(kill(second, SIGUSR1), 0);
  ASSERT_EQ(waitFor([&] {
              auto r = reportsOf(vd::kCmdJobStatus, stepIdOf(5));
              return !r.empty() && r.back().state == Status::COMPLETE;
            }),
            "");
  EXPECT_TRUE(queue_->waitServed(vd::kCmdSendJobObject, 1));
  EXPECT_EQ(queue_->served(vd::kCmdSendJobObject), 1);
  EXPECT_EQ(recordCount("argv -p 122 -c " + cluster_->commDir(2) + " -s " + stepIdOf(5)), 2) << record();
  EXPECT_EQ(recordCount("argv"), 2) << "no recovery starter";
  for (const Report& r : reportsOf(vd::kCmdJobStatus, stepIdOf(5)))
    EXPECT_NE(r.state, Status::REJECTED) << "a step that never ran is not rejected";
}

// A step whose end was reported and acknowledged when the machine daemon
// was killed, before the queue daemon's order to remove its files came:
// the restarted daemon removes its row, run folder, status files and
// child socket itself, once the end is settled, also when its last
// reports are answered only after the restart.
TEST_F(StartdRestartTest, ASettledStepLeavesNothingAfterAKillAndARestart) {
  vd_test::ClusterOptions o = cluster_->options();
  o.config_extra += "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nTIMER_SCALE = 4\n";
  cluster_->rewrite(o);
  ASSERT_EQ(cluster_->useAs(1), "");
  script("first:fetch\nfirst:status 4\nfirst:finalfile 11\nfirst:status 11\nfirst:exit 0\n");
  ASSERT_EQ(startStartd(), "");
  const std::string id = stepIdOf(6);
  const std::string status = cluster_->spoolDir(2) + "/starter_status/" + id;
  const std::string run = cluster_->executeDir(2) + "/" + id;
  const std::string socket = cluster_->commDir(2) + "/." + id + "_child_sun";
  ASSERT_EQ(jobStart(makeJob(6, kDispatch)), 1);
  ASSERT_EQ(waitFor([&] {
              auto r = reportsOf(vd::kCmdJobStatus, id);
              return !r.empty() && r.back().state == Status::COMPLETE;
            }),
            "");
  ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdAcctUpdate, id).size() == 1; }), "");
  // What a starter leaves besides its final file.
  const vd_test::TestUser& u = vd_test::testUser(0);
  mkdir(run.c_str(), 0700);
  ASSERT_EQ(chown(run.c_str(), u.uid, u.gid), 0);
  std::ofstream(status) << "status";
  std::ofstream(socket) << "";
  ASSERT_EQ(access((status + ".final").c_str(), F_OK), 0);
  startd_->signal(SIGKILL);
  ASSERT_NE(startd_->waitExit(10), -1);
  // The status file of a step that has no row at all goes too.
  const std::string orphan = cluster_->spoolDir(2) + "/starter_status/node1.99.0.final";
  std::ofstream(orphan) << "final";

  ASSERT_EQ(startStartd(), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", id + ": its end was reported and acknowledged"), "");
  for (const std::string& p : {run, status, status + ".final", socket, orphan}) {
    EXPECT_EQ(waitFor([&] { return access(p.c_str(), F_OK) != 0; }), "") << p;
  }
  startd_->stop();
  startd_ = nullptr;
  startd::StepStore store;
  ASSERT_EQ(store.open(cluster_->spoolDir(2) + "/startd_state.db"), "");
  std::string err;
  for (const startd::StepRow& r : store.loadRows(&err)) EXPECT_NE(r.stepId, id);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(store.loadOutbox(&err).empty());
}

}  // namespace
}  // namespace startd_test
