// What the end-to-end tests of the job control commands share: the jobs
// they submit, what the three listings say of each step, a bounded wait
// until they say what a request should have made of them, and the runs
// of a command as a user.
#ifndef TESTS_E2E_JOB_CONTROL_SUPPORT_H
#define TESTS_E2E_JOB_CONTROL_SUPPORT_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"

namespace vd_e2e {

constexpr int kRoot = -1;
constexpr int kUser1 = 0;  // vdtest1
constexpr int kUser2 = 1;  // vdtest2

// A one-step job of class "small" named `name` whose step runs `script`
// and mails nobody; its output goes to /dev/null, which the jobs of
// several users may share. `extra`
// lines ("# @ key = value\n") go before the queue line.
std::string oneStepJob(const std::string& name, const std::string& script, const std::string& extra = "");

// A step script for road.work(): it notes "<step id> <pid>" in
// work()/marker at its start, then waits until work()/<release> exists
// (at most half an hour).
std::string waitingScript(RoadCluster& road, const std::string& release);

// Submits `file` (in work()) as `user`; the job id, "" on failure (the
// failure is added to the test's failures).
std::string submit(RoadCluster& road, int user, const std::string& file);

// What the listings say of one step; "" where a listing does not name it.
struct StepView {
  std::string state;          // vdq's state column
  std::string status;         // vdq -l, the central manager's copy
  std::string priority;       // its "User Priority"
  std::string favored;        // its "Favored Job"
  std::string queueStatus;    // vdq -x -l, the queue daemon's copy
  std::string queuePriority;  // its "User Priority"
  bool operator==(const StepView& o) const;
};

// By step id; a step that no listing names has the empty view.
using StepViews = std::map<std::string, StepView>;

// The views of `steps` in the three listings, run as root on machine 1.
StepViews viewSteps(RoadCluster& road, const std::vector<std::string>& steps);
// One line per step.
std::string describe(const StepViews& views);
// Waits up to `seconds` until viewSteps of the steps `want` names equals
// `want`. "" or what the listings said last, beside what was wanted.
std::string waitForViews(RoadCluster& road, const StepViews& want, double seconds = 120);

// Submits `file` as `user` and waits until its step runs (its view added
// to *expected); the job id, "" when that failed (a test failure).
std::string queueRunning(RoadCluster& road, int user, const std::string& file, StepViews* expected);
// Submits `file` once for each of `users`, in turn, and waits until every
// step is listed Idle (their views added to *expected); the step ids, ""
// for a submission that failed (a test failure).
std::vector<std::string> queueIdle(RoadCluster& road, const std::vector<int>& users, const std::string& file,
                                   StepViews* expected);

// The scene of the tests on one slot: a job of `blockerUser` runs and
// holds the slot until work()/block-go exists, then one job of each of
// `users` waits behind it (until work()/go exists, once it runs). Their
// views are added to *expected. The blocker's job id ("" when it did not
// run) and the waiting steps ("" for one that failed).
struct BlockedQueue {
  std::string blocker;
  std::vector<std::string> waiting;
};
BlockedQueue blockedQueue(RoadCluster& road, int blockerUser, const std::vector<int>& users, StepViews* expected);

// A step waiting in the queue, as the listings show it.
StepView idleView(const std::string& priority = "50");
// With the hold `code` ("H", "S", "HS").
StepView heldView(const std::string& code, const std::string& priority = "50");
// A running step.
StepView runningView(const std::string& priority = "50");
// A cancelled step of a job whose other steps are still queued: the job
// keeps it listed until the job leaves.
StepView removedView(const std::string& priority = "50");

// One command run and what it must print.
struct CommandRow {
  int user;  // kRoot, kUser1, kUser2
  std::string program;
  std::vector<std::string> args;
  std::string out;
  int status;
};
// Runs `row` on machine 1; "" when standard output and the status are as
// the row says and standard error is empty, else what it printed.
std::string runRow(RoadCluster& road, const CommandRow& row, const std::string& config = "");
// `row`'s words, for a trace.
std::string rowText(const CommandRow& row);

// A request and what it makes of the steps' views.
struct RequestRow {
  CommandRow command;
  std::function<void(StepViews&)> change;  // null: nothing changes
};
// Runs each row in turn on machine 1: its output and status, then a wait
// until the listings say what *expected says once the row's change is
// made (every other step as it was). A row that fails is reported and the
// views read then become the expectation, so that one fault is reported
// once.
void runRequests(RoadCluster& road, StepViews* expected, const std::vector<RequestRow>& rows);

// The value of the line "<padding><label>: value" of a long listing's
// `block` (blockOf); "" when there is none.
std::string fieldOf(const std::string& block, const std::string& label);

// A copy of the cluster's configuration with `extra` appended, in
// work() as `name`, for a run of a command alone (VANDL_CONFIG). Its path.
std::string configCopy(RoadCluster& road, const std::string& name, const std::string& extra);

}  // namespace vd_e2e

#endif
