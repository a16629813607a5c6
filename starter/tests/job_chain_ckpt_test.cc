// Checkpoints of a running serial step that orders and limits meet: a
// stand-in checkpoint program that waits until the test lets it end.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "starter/tests/job_chain_fixture.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

using job_chain_test::JobChainTest;
using startd_test::Report;

class JobChainCkptTest : public JobChainTest {
 protected:
  // The stand-in checkpoint program: it writes its pid into "ckpt.pid"
  // in the step's folder, ignores SIGINT (the starter's end signal for
  // it), waits up to 60 s for "go" there, then writes its checkpoint file
  // and the 16-byte header of a checkpoint that worked.
  std::string startWithWaitingCkpt(const std::string& dir) {
    std::string bin = programFolder();
    std::string ckpt = files_.file("bin/vdckptstarter");
    std::ofstream(ckpt) << "#!/bin/sh\ntrap '' INT\necho $$ > " << dir << "/ckpt.pid\n"
                        << "i=0\nwhile [ ! -e " << dir << "/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                        << "echo \"$*\" > \"$1\"\n"
                        << "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n";
    chmod(ckpt.c_str(), 0755);
    return bin;
  }

  // Starts a checkpointable step in `dir` and a checkpoint of it; the
  // starter's pid once the checkpoint program runs.
  pid_t runAndCheckpoint(int number, const std::string& dir) {
    program("#!/bin/sh\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n");
    Job* job = serialJob(number);
    setIwd(job, dir);
    checkpointable(job, dir);
    std::string id = stepIdOf(number);
    if (jobStart(job) != 1) return -1;
    pid_t starter = waitRunning(dir, id);
    if (starter < 0 || ckptOrder(id) != 1) return -1;
    if (vd_test::TestCluster::waitForText(dir + "/ckpt.pid", "\n", 30) != "") return -1;
    return starter;
  }

  // Sends a checkpoint record of event `event` for step `id` to the
  // step's child socket, as the program's checkpoint library does; for a
  // request the answer (-1 when none came), else 0 once sent.
  int ckptEvent(const std::string& id, int event) {
    std::string path = cluster_->commDir(2) + "/." + id + "_child_sun";
    string why;
    auto c = vd::OutboundConnection::openUnix(path.c_str(), 10, &why);
    if (!c) {
      ADD_FAILURE() << why.c_str();
      return -1;
    }
    if (!c->beginTransaction(vd::kCmdCkptUpdate, vd::routeWord(vd::kWriterStarter, vd::kDestStarter, 93))) return -1;
    CkptUpdateData record;
    record.setEvent(event);
    record.stepId() = id.c_str();
    record.setStartTime(static_cast<int>(time(nullptr)));
    Element* e = &record;
    if (!c->stream().route(e) || !c->stream().endofrecord(1)) return -1;
    int answer = -1;
    if (event == CkptUpdateData::kRequest && !vd::receiveAck(c->stream(), answer)) return -1;
    if (!c->beginTransaction(vd::kCmdEndConnection, 0) || !c->stream().endofrecord(1)) return -1;
    return event == CkptUpdateData::kRequest ? answer : 0;
  }

  // The checkpoint records of the step that the queue daemon got.
  std::vector<Report> ckptRecords(const std::string& id) { return reportsOf(vd::kCmdCkptUpdate, id); }
};

// A flush while the checkpoint runs waits for its end, then vacates.
TEST_F(JobChainCkptTest, AFlushDuringACheckpointVacatesOnceTheCheckpointEnds) {
  ASSERT_EQ(startStartd(startWithWaitingCkpt(ownFolder("flush"))), "");
  const std::string dir = files_.file("flush");
  const std::string id = stepIdOf(700);
  pid_t starter = runAndCheckpoint(700, dir);
  ASSERT_GT(starter, 1);
  kill(starter, SIGUSR2);
  ASSERT_EQ(vd_test::TestCluster::waitForText(starterLog(starter),
                                              "Flush order received but checkpoint is already in progress", 20),
            "");
  // The program still runs: nothing ended the step yet.
  EXPECT_EQ(states(id).back(), 4);
  std::ofstream(dir + "/go") << "go\n";
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 15) << r.message;
  EXPECT_NE(r.message.find("Received vacate order, step will be terminated."), std::string::npos) << r.message;
  EXPECT_NE(vd_test::TestCluster::read(dir + "/ck.0"), "");
  std::vector<Report> records = ckptRecords(id);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().event, CkptUpdateData::kEndCompleted);
  EXPECT_EQ(records.back().returnCode, 0) << records.back().message;
}

// A checkpoint program killed by SIGKILL once the hard checkpoint limit
// was exceeded: its end record says so with rc -1, and the step ends 13.
TEST_F(JobChainCkptTest, AKilledCheckpointProgramUnderTheHardLimitReportsTheLimit) {
  ASSERT_EQ(startStartd(startWithWaitingCkpt(ownFolder("hard"))), "");
  const std::string dir = files_.file("hard");
  const std::string id = stepIdOf(710);
  pid_t starter = runAndCheckpoint(710, dir);
  ASSERT_GT(starter, 1);
  ASSERT_EQ(jobLimit(starter, 4, LIMIT_KIND_CKPT_TIME, 30, 60), "");
  ASSERT_EQ(vd_test::TestCluster::waitForText(starterLog(starter), "to the vdckptstarter process", 20), "")
      << vd_test::TestCluster::read(starterLog(starter));
  pid_t ckpt = atoi(vd_test::TestCluster::read(dir + "/ckpt.pid").c_str());
  ASSERT_GT(ckpt, 1);
  kill(ckpt, SIGKILL);
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 13) << r.message;
  EXPECT_NE(r.message.find("Hard checkpoint time limit exceeded. Soft limit 30, Hard limit 60"), std::string::npos)
      << r.message;
  ASSERT_EQ(waitFor([&] {
              std::vector<Report> got = ckptRecords(id);
              return !got.empty() && got.back().event == CkptUpdateData::kEndCompleted;
            }),
            "");
  Report end = ckptRecords(id).back();
  EXPECT_EQ(end.returnCode, -1);
  EXPECT_NE(end.message.find("Hard checkpoint time limit exceeded. Soft limit 30, Hard limit 60"), std::string::npos)
      << end.message;
}

}  // namespace

namespace {

// The program's own checkpoint requests: the starter asks the real
// machine daemon, which denies them while it knows of a running
// checkpoint and accepts them once that checkpoint has ended.
TEST_F(JobChainCkptTest, TheMachineDaemonAcceptsOrDeniesTheProgramsRequests) {
  ASSERT_EQ(startStartd(programFolder()), "");
  program("#!/bin/sh\necho $PPID > ppid\nwhile :; do sleep 0.05; done\n");
  const std::string dir = ownFolder("request");
  Job* job = serialJob(720);
  setIwd(job, dir);
  checkpointable(job, dir);
  const std::string id = stepIdOf(720);
  ASSERT_EQ(jobStart(job), 1);
  pid_t starter = waitRunning(dir, id);
  ASSERT_GT(starter, 1);
  const std::string log = starterLog(starter);
  struct Case {
    const char* name;
    int event;
    int answer;  // for a request
  } const kCases[] = {
      {"a checkpoint the program started", CkptUpdateData::kStart, 0},
      {"a request while it runs", CkptUpdateData::kRequest, 0},
      {"its end", CkptUpdateData::kEndCompleted, 0},
      {"a request after it", CkptUpdateData::kRequest, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ckptEvent(id, c.event), c.answer);
    if (c.event == CkptUpdateData::kRequest) continue;
    // The record reached the queue daemon through the machine daemon.
    EXPECT_EQ(waitFor([&] {
                for (const Report& r : ckptRecords(id)) {
                  if (r.event == c.event) return true;
                }
                return false;
              }),
              "");
  }
  EXPECT_NE(vd_test::TestCluster::read(log).find("Request to checkpoint was denied by Startd."), std::string::npos);
  order(vd::kCmdStartdRemove, id);
  EXPECT_EQ(finalReport(id).state, 13);
}

}  // namespace
