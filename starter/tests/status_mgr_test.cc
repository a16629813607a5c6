// The status manager as a table of events: the state each reaches and
// whether a StarterStatus leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "starter/status_mgr.h"
#include "starter/tests/starter_fixture.h"
#include "vdapi/config/program_names.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"

namespace vd_test {
namespace {

// Builds each StatusMgr in the test itself, on a step with one node and two task instances, and
// checks the state in the step's node1 record. The managers come and go, while the record and the
// instances stay in the fixture, so one case can see what the last one left unless the test resets
// it. The first test counts reports as a difference around one event. The others check termination
// codes and which record a manager finds.
class StatusMgrTest : public StarterCluster {
 protected:
  void SetUp() override {
    StarterCluster::SetUp();
    job_ = makeJob(0, 2);
    UiLink<JobStep>* c = nullptr;
    step_ = job_->firstStep(c);
    Node* n = new Node();
    Task* t = new Task();
    for (int i = 0; i < 2; ++i) {
      TaskInstance* ti = new TaskInstance();
      ti->taskId(i);
      t->instances().append(ti);
      // Kept so that a test can set or read a task's state without walking down from the step.
      instances_[i] = ti;
    }
    n->addTask(t);
    step_->nodes().append(n);
  }
  void TearDown() override {
    delete job_;
    StarterCluster::TearDown();
  }
  // The tests use the result without a null check, so makeJob must have put node1 in the machine
  // list.
  Status* status() { return step_->machineList().statusOf("node1"); }
  Job* job_ = nullptr;
  JobStep* step_ = nullptr;
  TaskInstance* instances_[2] = {nullptr, nullptr};
};

TEST_F(StatusMgrTest, EventsAndTheirReports) {
  struct Case {
    const char* event;
    std::function<void(StatusMgr&, TaskInstance**)> before;  // brings the step where the event meets it
    std::function<void(StatusMgr&, TaskInstance**)> act;
    int state;
    int reports;  // made by `act`
  };
  auto none = [](StatusMgr&, TaskInstance**) {};
  auto setup = [](StatusMgr& m, TaskInstance**) { m.setupComplete(); };
  const Case kCases[] = {
      {"set-up", none, setup, Status::READY, 1},
      {"first of two tasks", setup, [](StatusMgr& m, TaskInstance** t) { m.taskStarted(t[0]); }, Status::STARTING, 1},
      {"second of two tasks",
       [](StatusMgr& m, TaskInstance** t) {
         m.setupComplete();
         m.taskStarted(t[0]);
       },
       [](StatusMgr& m, TaskInstance** t) { m.taskStarted(t[1]); }, Status::RUNNING, 1},
      {"all at once", setup, [](StatusMgr& m, TaskInstance**) { m.allTasksStarted(); }, Status::RUNNING, 1},
      {"all at once with none ready", none, [](StatusMgr& m, TaskInstance**) { m.allTasksStarted(); }, Status::PENDING,
       0},
      {"ready tasks", none,
       [](StatusMgr& m, TaskInstance** t) {
         // This row never calls setupComplete, so the instances are put in state 1 by hand before
         // readyTasks looks at them.
         t[0]->state(1);
         t[1]->state(1);
         m.readyTasks();
       },
       Status::READY, 1},
      {"preempt", setup, [](StatusMgr& m, TaskInstance**) { m.stepPreempt(); }, Status::PREEMPTED, 1},
      {"unpreempt",
       [](StatusMgr& m, TaskInstance**) {
         // No task has started here, so unpreempt is expected to lead back to READY, not to
         // RUNNING.
         m.setupComplete();
         m.stepPreempt();
       },
       [](StatusMgr& m, TaskInstance**) { m.stepUnpreempt(); }, Status::READY, 1},
      {"master ends", setup, [](StatusMgr& m, TaskInstance**) { m.masterTaskCompleted(); }, Status::COMPLETE, 0},
      {"a vacated step whose master then dies", setup,
       [](StatusMgr& m, TaskInstance**) {
         // From READY the master's end gives COMPLETE, as in the row above; here VACATING comes
         // first and must survive it.
         m.stepTerminated(Status::VACATING);
         m.masterTaskCompleted();
       },
       Status::VACATING, 0},
      {"a preempted step whose master ends reports 11 at the end",
       [](StatusMgr& m, TaskInstance**) {
         m.setupComplete();
         m.stepPreempt();
       },
       [](StatusMgr& m, TaskInstance**) {
         m.masterTaskCompleted();
         m.stepComplete();
       },
       Status::COMPLETE, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.event);
    // The last case's values are still in the fixture: after "ready tasks", for one, both
    // instances are left in state 1.
    status()->state(Status::PENDING);
    for (TaskInstance* t : instances_) t->state(0);
    StatusMgr m(step_, nullptr, nullptr);
    m.stepInitialization();
    c.before(m, instances_);
    // Leaves out what `before` reported. For "second of two tasks" the set-up and the first start
    // have made one report each, so the count goes from 2 to 3 and the row expects 1.
    int before = m.reports();
    c.act(m, instances_);
    EXPECT_EQ(status()->state(), c.state);
    EXPECT_EQ(m.reports() - before, c.reports);
  }
}

TEST_F(StatusMgrTest, TerminationSetsEveryTaskInstance) {
  struct Case {
    int code;
    int task;
  } const kCases[] = {{13, 5}, {12, 4}, {15, 6}, {16, 7}, {11, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // Nothing is reset between codes: the manager for 12 starts on a record left at 13 and
    // instances left at 5.
    StatusMgr m(step_, nullptr, nullptr);
    m.stepInitialization();
    m.stepTerminated(string("Vandl_starter: ended."), c.code);
    EXPECT_EQ(status()->state(), c.code);
    for (TaskInstance* t : instances_) EXPECT_EQ(t->state(), c.task);
  }
  EXPECT_EQ(status()->messageFlag(), 2);
}

TEST_F(StatusMgrTest, TheRecordIsFoundByMachineNotByText) {
  // The name differs in case only; the list holds the canonical name.
  OfficialHostname = "NODE1";
  StatusMgr m(step_, nullptr, nullptr);
  // Compares pointers, so an equal copy of the record would not pass. It is an EXPECT so that a
  // failure still reaches the line that restores the name.
  EXPECT_EQ(m.statusRec(), status());
  OfficialHostname = "node1";
}

}  // namespace
}  // namespace vd_test
