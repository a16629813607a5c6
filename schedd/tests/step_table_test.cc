// The state machine's whole table in process: every step state against
// every machine status a report may carry (0-21), for ordinary and for
// interactive jobs, on a one-machine step. Each cell checks the state the
// step is left in, its machine's status, the orders the machine daemon
// gets and the reports the central manager gets. An Idle step holds no
// machine (its return to Idle dropped them); its row is entered with the
// status alone, as a machine purge does.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "schedd/tests/step_test_support.h"

namespace {

using step_test::StepTest;

bool has(const char* text, const char* f) { return strstr(text, f) != nullptr; }

// What a report does, by the letters of kRows:
//   -  nothing
//   C  Complete: the machine Complete, then the completion check
//   J  Reject: interactive: messages, machine Removed, remove the step;
//      otherwise machine Idle, Reject Pending, reject the step
//   M  Remove: (interactive: messages) machine Removed, remove the step
//   V  Vacate: interactive: as Reject's; otherwise machine Idle, vacate
//   D  Drop: machine Removed, remove the step
//   X  Running's System Removed: "Vandrel" appended to the message, Drop
//   H  the completion check alone
//   r  the reject episode goes on (the machine still holds the step)
//   0  machine Idle, then the reject episode goes on
//   j  interactive: messages, machine Removed, remove; otherwise as 0
//   R  the remove episode goes on
//   v  the vacate episode goes on
//   P  Pending's Ready: machine Ready; interactive: mark Running,
//      otherwise start once all are Ready
//   S  Pending's Starting/Running: the others Ready, machine Running,
//      mark Running
//   T  Starting's Starting/Running: machine Running, mark Running
//   i  Idle: interactive: remove the step; otherwise nothing
//   I  Idle: remove the step
//   e  Preempted's Pending/Ready: machine as reported, Resume Pending
//   E  Preempted's Starting/Running: machine Running, Resume Pending,
//      resume
//   q  Preempt Pending's Ready: not interactive: machine Ready, start once
//      all are Ready; interactive: nothing
//   Q  Preempt Pending's Preempted: machine Preempted, Preempted once all
//      are
//   u  Resume Pending's Pending/Ready: machine as reported, resume
//   U  Resume Pending's Starting/Running: machine Running, resume
// Columns: machine statuses 0 to 21.
struct Row {
  int state;
  const char* reactions;
};
const Row kRows[] = {
    // statuses                0123456789012345678901
    {STATE_IDLE,              "------------iI-i------"},
    {STATE_IDLE_15,           "------------iI-i------"},
    {STATE_PENDING,           "--PSS------CJMVVD-----"},
    {STATE_STARTING,          "---TT------CJMVVD-----"},
    {STATE_RUNNING,           "-----------CJMVVX-----"},
    {STATE_COMPLETE_PENDING,  "-HHHH------CJMVVD-H---"},
    {STATE_REJECT_PENDING,    "-rrrr------0jDjjD-r---"},
    {STATE_REMOVE_PENDING,    "-RRRR------DDDDDD-R---"},
    {STATE_VACATE_PENDING,    "-vvvv------VVDVVD-v---"},
    {STATE_COMPLETED,         "----------------------"},
    {STATE_REMOVED,           "----------------------"},
    {STATE_NOT_RUN,           "----------------------"},
    {STATE_PREEMPTED,         "-eeEE------CJMVVD-----"},
    {STATE_PREEMPT_PENDING,   "--q--------CJMVVD-Q---"},
    {STATE_RESUME_PENDING,    "-uuUU------CJMVVD-----"},
};

// The end of one cell: the step's state, its machine's status (-1 once
// the return to Idle dropped the machine), the orders and the reports.
struct Outcome {
  int state;
  int machine;
  std::vector<int> orders;
  std::vector<int> reports;
  int rejectCount = 0;  // how much the reject count grew
  bool vandrel = false;
};

const Outcome kRemoved{STATE_REMOVED, Status::REMOVED, {17}, {8}};
const Outcome kCompleted{STATE_COMPLETED, Status::COMPLETE, {17}, {10}};
const Outcome kRejected{STATE_IDLE, -1, {17}, {11}};
const Outcome kVacated{STATE_IDLE, -1, {17}, {12}};
// A step with no machine removed: nobody to tell but the central manager.
const Outcome kRemovedIdle{STATE_REMOVED, -1, {}, {8}};

// What the cell must give, for a one-machine serial step whose restart
// bit is set, reported `status` while in `state`.
Outcome expected(int state, char r, int status, bool interactive) {
  bool idle = state == STATE_IDLE || state == STATE_IDLE_15;
  Outcome none{state, idle ? -1 : status, {}, {}};
  switch (r) {
    case '-':
      return none;
    case 'C':
      return kCompleted;
    case 'J': {
      if (interactive) return kRemoved;
      Outcome o = kRejected;
      o.rejectCount = 1;  // the step went through Reject Pending
      return o;
    }
    case 'M':
    case 'D':
      return kRemoved;
    case 'I':
      return kRemovedIdle;
    case 'X': {
      Outcome o = kRemoved;
      o.vandrel = true;
      return o;
    }
    case 'V':
      return interactive ? kRemoved : kVacated;
    case 'H':
      return none;  // the machine has not ended
    case 'r':
      return {STATE_REJECT_PENDING, Status::VACATE_SENT, {56}, {}};
    case '0':
      return kRejected;
    case 'j':
      return interactive ? kRemoved : kRejected;
    case 'R':
      return {STATE_REMOVE_PENDING, Status::REMOVE_SENT, {53}, {}};
    case 'v':
      return {STATE_VACATE_PENDING, Status::VACATE_SENT, {56}, {}};
    case 'P':
      if (interactive) return {STATE_RUNNING, Status::READY, {}, {9}};
      return {STATE_STARTING, Status::READY, {}, {}};
    case 'S':
      // An interactive step runs once every machine is Ready, which a
      // Running machine is not.
      if (interactive) return {STATE_PENDING, Status::RUNNING, {}, {}};
      return {STATE_RUNNING, Status::RUNNING, {}, {9}};
    case 'T':
      if (interactive) return {STATE_STARTING, Status::RUNNING, {}, {}};
      return {STATE_RUNNING, Status::RUNNING, {}, {9}};
    case 'i':
      return interactive ? kRemovedIdle : none;
    case 'e':
      return {STATE_RESUME_PENDING, status, {}, {}};
    case 'E':
    case 'U':
      return {STATE_RUNNING, Status::RUNNING, {}, {99}};
    case 'q':
      return {STATE_PREEMPT_PENDING, Status::READY, {}, {}};
    case 'Q':
      return {STATE_PREEMPTED, Status::PREEMPTED, {}, {98}};
    case 'u':
      // Every machine Pending or Ready: Pending again (114), then started
      // as from Pending.
      if (status == Status::PENDING) return {STATE_PENDING, Status::PENDING, {}, {114}};
      if (interactive) return {STATE_RUNNING, Status::READY, {}, {114, 9}};
      return {STATE_STARTING, Status::READY, {}, {114}};
  }
  ADD_FAILURE() << "no reaction " << r;
  return none;
}

TEST_F(StepTest, EveryStateAgainstEveryStatusForBothKindsOfJob) {
  int number = 1000;
  for (const Row& row : kRows) {
    ASSERT_EQ(strlen(row.reactions), 22u) << row.state;
    for (int status = 0; status <= 21; status++) {
      for (bool interactive : {false, true}) {
        SCOPED_TRACE(testing::Message() << "state " << row.state << " status " << status
                                        << (interactive ? " interactive" : ""));
        daemon_->clearCaught();
        bool idle = row.state == STATE_IDLE || row.state == STATE_IDLE_15;
        std::vector<const char*> machines;
        if (!idle) machines = {"m1"};
        ScheddStep* s = addStep(number++, row.state, machines, Status::RUNNING, MODE_SERIAL, true, interactive ? 1 : 0);
        ASSERT_NE(s, nullptr);
        int rejects = s->rejectCount();
        if (idle) {
          vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
          daemon_->updateJobStatus(s, status, 0);
        } else {
          report(s, "m1", status);
        }
        Outcome want = expected(row.state, row.reactions[status], status, interactive);
        EXPECT_EQ(s->step()->state(), want.state);
        EXPECT_EQ(statusOf(s, "m1"), want.machine);
        EXPECT_EQ(daemon_->orderCommands(), want.orders);
        {
          std::lock_guard<std::mutex> g(daemon_->mu);
          for (const step_test::Order& o : daemon_->orders) EXPECT_EQ(o.machine, "m1") << o.command;
          for (const step_test::Report& r : daemon_->reports) {
            EXPECT_EQ(r.id, s->id().c_str()) << r.command;
            if (r.command == 11) {
              EXPECT_EQ(r.machine, "m1");
            }
          }
        }
        EXPECT_EQ(daemon_->reportCommands(), want.reports);
        EXPECT_EQ(s->rejectCount() - rejects, want.rejectCount);
        EXPECT_EQ(has(s->step()->message().c_str(), "Vandrel"), want.vandrel);
      }
    }
  }
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

}  // namespace
