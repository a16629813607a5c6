// The queue daemon's orders, row by row and column by column: what the
// starter receives (a signal or a relayed order), the answer, and the
// statuses the queue daemon gets.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "startd/tests/startd_fixture.h"
#include "vdapi/model/job.h"
#include "vdapi/net/command_codes.h"

namespace startd_test {
namespace {

constexpr int kDispatch = 1700000200;

enum class Column { kAlive, kPending, kEnded, kUnknown };

const char* columnName(Column c) {
  switch (c) {
    case Column::kAlive: return "alive";
    case Column::kPending: return "spawn pending";
    case Column::kEnded: return "ended";
    default: return "unknown";
  }
}

struct Case {
  int order;
  Column column;
  int answer;             // -100: the order has none
  const char* starterGets;  // a record line, "" for nothing to check
  int reportedState;      // a JobStatus the order makes, -1 none
};

// The scripts: a starter that has its job and waits in state 2, one that
// has not fetched it, one that ended its step.
const char kAliveScript[] = "fetch\nstatus 2\nwaitsignal\nstatus 13\nexit 0\n";
const char kPendingScript[] = "waitsignal\nexit 0\n";
const char kEndedScript[] = "fetch\nstatus 11\nexit 0\n";

class StartdOrdersTest : public StartdTest {};

TEST_F(StartdOrdersTest, TheOrderTable) {
  const Case kCases[] = {
      // The starter ends the step itself on SIGINT or SIGTERM: its 13 comes.
      {53, Column::kAlive, 1, "signal 2", 13},
      {53, Column::kPending, 1, "signal 2", 13},
      {53, Column::kEnded, 1, "", 11},
      {53, Column::kUnknown, 0, "", -1},
      {56, Column::kAlive, 1, "signal 15", 13},
      {56, Column::kPending, 1, "signal 2", 15},
      {56, Column::kEnded, 1, "", 11},
      {56, Column::kUnknown, 0, "", -1},
      {89, Column::kAlive, 1, "order 89", -1},
      {89, Column::kPending, 1, "signal 2", 11},
      {89, Column::kEnded, 1, "", -1},
      {89, Column::kUnknown, 0, "", -1},
      {64, Column::kAlive, 1, "order 64", -1},
      {64, Column::kPending, 1, "", -1},  // remembered until state 2
      {64, Column::kEnded, -1, "", -1},
      {64, Column::kUnknown, -1, "", -1},
      {55, Column::kAlive, 1, "", 2},
      {55, Column::kPending, 1, "", 1},  // the stored status
      {55, Column::kEnded, 1, "", 11},
      {55, Column::kUnknown, 0, "", -1},
      {95, Column::kAlive, -100, "order 95", -1},
      {95, Column::kPending, -100, "", -1},  // remembered until the job is fetched
      {95, Column::kEnded, -100, "", -1},
      {95, Column::kUnknown, -100, "", -1},
      {96, Column::kAlive, -100, "order 96", -1},
      {96, Column::kPending, -100, "", -1},
      {96, Column::kEnded, -100, "", -1},
      {96, Column::kUnknown, -100, "", -1},
      // Relayed to a starter that has its job; otherwise answered and
      // followed by a start-failure record.
      {94, Column::kAlive, -100, "order 94", -1},
      {94, Column::kPending, -100, "", -1},
      {94, Column::kEnded, -100, "", -1},
      {94, Column::kUnknown, -100, "", -1},
      // The files go when the starter ends; a pending starter is cancelled
      // and the step ended here.
      {17, Column::kAlive, -100, "", -1},
      {17, Column::kPending, -100, "signal 2", 13},
      {17, Column::kEnded, -100, "", -1},
      {17, Column::kUnknown, -100, "", -1},
  };
  ASSERT_EQ(startStartd(), "");
  int number = 100;
  for (const Case& c : kCases) {
    ++number;
    SCOPED_TRACE(std::to_string(c.order) + " " + columnName(c.column));
    std::ofstream(files_.file("record"), std::ios::trunc);
    std::string id = stepIdOf(number);
    auto statuses = [&] { return reportsOf(vd::kCmdJobStatus, id); };
    if (c.column == Column::kAlive) {
      script(kAliveScript);
      ASSERT_EQ(jobStart(makeJob(number, kDispatch)), 1);
      ASSERT_EQ(waitFor([&] { return statuses().size() >= 1; }), "");
    } else if (c.column == Column::kPending) {
      script(kPendingScript);
      ASSERT_EQ(jobStart(makeJob(number, kDispatch)), 1);
      ASSERT_EQ(waitRecord("pid "), "");
    } else if (c.column == Column::kEnded) {
      script(kEndedScript);
      ASSERT_EQ(jobStart(makeJob(number, kDispatch)), 1);
      ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdAcctUpdate, id).size() >= 1; }), "");
    }
    size_t before = statuses().size();
    if (c.order == vd::kCmdCkptOrder) {
      EXPECT_EQ(ckptOrder(id), 1);
      if (c.column == Column::kAlive) {
        usleep(100000);
        EXPECT_TRUE(reportsOf(vd::kCmdCkptUpdate, id).empty());
      } else {
        ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdCkptUpdate, id).size() >= 1; }), "");
        EXPECT_EQ(reportsOf(vd::kCmdCkptUpdate, id).back().event, 4);
      }
    } else {
      int answer = order(c.order, id, c.order == vd::kCmdVerifyJob ? kDispatch : 0);
      EXPECT_EQ(answer, c.answer == -100 ? 0 : c.answer);
    }
    if (*c.starterGets) {
      EXPECT_EQ(waitRecord(c.starterGets), "");
    }
    if (c.reportedState >= 0) {
      ASSERT_EQ(waitFor([&] { return statuses().size() > before; }), "");
      EXPECT_EQ(statuses()[before].state, c.reportedState);
    } else {
      usleep(100000);
      EXPECT_EQ(statuses().size(), before);
    }
    if (c.order == vd::kCmdRmStartdFiles && c.column == Column::kEnded) {
      // The row is gone: the step is unknown now.
      EXPECT_EQ(order(vd::kCmdVerifyJob, id, 0), 0);
    }
    // Whatever still runs ends, so that the next row's record is its own.
    if (c.column == Column::kAlive || c.column == Column::kPending) {
      order(vd::kCmdStartdRemove, id);
      EXPECT_EQ(waitRecord("signal"), "");
      for (int i = 0; i < 500 && recordCount("pid ") > 0; ++i) {
        std::string rec = record();
        pid_t pid = atoi(rec.c_str() + rec.find("pid ") + 4);
        if (kill(pid, 0) != 0) break;
        usleep(10000);
      }
      if (c.order == vd::kCmdRmStartdFiles) {
        // Its starter gone, the row and the run directory went with it.
        EXPECT_EQ(waitFor([&] { return order(vd::kCmdVerifyJob, id, 0) == 0; }), "");
        EXPECT_NE(access((cluster_->executeDir(2) + "/" + id).c_str(), F_OK), 0);
      }
    }
  }
}

// A step's files go outside the step table's lock, and a JobStart of the
// step waits for them; once they are gone the step may be dispatched here
// again, after a 17 that came while its starter ran (the files go at the
// starter's end, then the row) and after one for the ended step.
TEST_F(StartdOrdersTest, AStepWhoseFilesWentMayComeBack) {
  script(kAliveScript);
  ASSERT_EQ(startStartd(), "");
  std::string id = stepIdOf(230);
  std::string run = cluster_->executeDir(2) + "/" + id;
  ASSERT_EQ(jobStart(makeJob(230, kDispatch)), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  order(vd::kCmdRmStartdFiles, id);
  EXPECT_EQ(order(vd::kCmdStartdRemove, id), 1);
  ASSERT_EQ(waitFor([&] { return order(vd::kCmdVerifyJob, id, 0) == 0; }), "");
  EXPECT_NE(access(run.c_str(), F_OK), 0);
  EXPECT_EQ(recordCount("argv"), 1);

  ASSERT_EQ(waitFor([&] { return jobStart(makeJob(230, kDispatch + 1)) == 1; }), "");
  ASSERT_EQ(waitFor([&] { return recordCount("argv") == 2; }), "");
  EXPECT_EQ(order(vd::kCmdStartdRemove, id), 1);
  ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdAcctUpdate, id).size() >= 2; }), "");
  order(vd::kCmdRmStartdFiles, id);
  ASSERT_EQ(waitFor([&] { return access(run.c_str(), F_OK) != 0 && order(vd::kCmdVerifyJob, id, 0) == 0; }), "");

  ASSERT_EQ(waitFor([&] { return jobStart(makeJob(230, kDispatch + 2)) == 1; }), "");
  ASSERT_EQ(waitFor([&] { return recordCount("argv") == 3; }), "");
  EXPECT_EQ(order(vd::kCmdStartdRemove, id), 1);
  ASSERT_EQ(waitFor([&] { return reportsOf(vd::kCmdAcctUpdate, id).size() >= 3; }), "");
}

// Orders remembered for a starter that has not fetched its job reach it
// once it has: a suspend, and an InitiateExec once it reports 2.
TEST_F(StartdOrdersTest, OrdersForAPendingStarterReachItOnceItHasItsJob) {
  script("waitsignal\nfetch\nwaitorder 95\nstatus 2\nwaitorder 64\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  ASSERT_EQ(jobStart(makeJob(210, kDispatch)), 1);
  ASSERT_EQ(waitRecord("pid "), "");
  EXPECT_EQ(order(vd::kCmdJobPreempt, stepIdOf(210)), 0);
  EXPECT_EQ(order(vd::kCmdInitiateExecutable, stepIdOf(210)), 1);
  usleep(200000);
  EXPECT_EQ(recordCount("order"), 0);
  std::string rec = record();
  kill(atoi(rec.c_str() + rec.find("pid ") + 4), SIGUSR1);
  ASSERT_EQ(waitRecord("order 95"), "");
  ASSERT_EQ(waitRecord("order 64"), "");
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
}

// A parallel step's starter gets no 64 before it reports 2; a 64 that came
// earlier is relayed once 2 arrives.
TEST_F(StartdOrdersTest, AnEarlyInitiateExecWaitsForState2) {
  script("fetch\nstatus 1\nwaitsignal\nstatus 2\nwaitorder 64\nstatus 11\nexit 0\n");
  ASSERT_EQ(startStartd(), "");
  Job* job = makeJob(200, kDispatch);
  ASSERT_EQ(jobStart(job), 1);
  ASSERT_EQ(waitReports(vd::kCmdJobStatus, 1), "");
  EXPECT_EQ(order(vd::kCmdInitiateExecutable, stepIdOf(200)), 1);
  usleep(200000);
  EXPECT_EQ(recordCount("order 64"), 0);
  // Let the starter go on to state 2 (it waits for any signal).
  std::string rec = record();
  kill(atoi(rec.c_str() + rec.find("pid ") + 4), SIGUSR1);
  ASSERT_EQ(waitRecord("order 64"), "");
  ASSERT_EQ(waitReports(vd::kCmdAcctUpdate, 1), "");
}

}  // namespace
}  // namespace startd_test
