// The step state machine, its actions, the forced updates and the orders
// of the central manager, in process: the orders and reports are caught
// at the daemon's two hand-over points, everything else is the real
// daemon with its real job queue file.
#include "schedd/tests/step_test_support.h"

#include <signal.h>
#include <sys/socket.h>

#include <random>

#include "schedd/cm_order_transactions.h"
#include "tests/support/fixture_required.h"
#include "tests/support/munge_daemon.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

#include "vdapi/model/step.h"

namespace {

using step_test::Report;
using step_test::StepTest;

// Dispatch time carried by the job starts. It differs from the 1000 found on a prepared step and
// from the 0 of reports without a dispatch, so a report holding it must have taken it from the
// start.
const int kT = 1700000000;

// The numbers compared here are the commands of the caught messages. Reports to the central
// manager grow in order: 114 when the start is accepted, 9 when the step runs, 10 when it has
// completed. Orders to the machine are 3 for the start and 17 once the step is over.
TEST_F(StepTest, SerialRoadFromJobStartToCompletion) {
  ScheddStep* s = addStep(1, STATE_IDLE);
  ASSERT_NE(s, nullptr);
  jobStart(s, {"m1"}, kT);
  EXPECT_EQ(s->step()->state(), STATE_PENDING);
  EXPECT_EQ(daemon_->counter(kCountPending), 1);
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({114}));
  EXPECT_EQ(daemon_->reports[0].dispatchTime, kT);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({3}));
  EXPECT_EQ(daemon_->orders[0].machine, "m1");
  // The flag belongs to machine index 0 and stays set as long as the start order is under way.
  EXPECT_EQ(s->orderFlags(0) & SORDER_START, SORDER_START);
  // The start order's end clears its flag.
  daemon_->releaseOrders();
  EXPECT_EQ(s->orderFlags(0) & SORDER_START, 0);

  // Ready alone only brings the step to Starting. The dispatch count and report 9 wait for
  // Running, so a start that never gets that far is not counted here.
  report(s, "m1", Status::READY);
  EXPECT_EQ(s->step()->state(), STATE_STARTING);
  report(s, "m1", Status::RUNNING);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_EQ(s->step()->dispatchCount(), 1);
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({114, 9}));
  EXPECT_EQ(daemon_->reports[1].dispatchTime, kT);

  // The completion value 256 must reach the report unchanged.
  report(s, "m1", Status::COMPLETE, 256);
  EXPECT_EQ(s->step()->state(), STATE_COMPLETED);
  EXPECT_EQ(s->step()->prevState(), STATE_RUNNING);
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({114, 9, 10}));
  EXPECT_EQ(daemon_->reports[2].completion, 256);
  // The start order was released above, so the list holds only what completion added.
  EXPECT_EQ(daemon_->orderCommands(), std::vector<int>({17}));
  EXPECT_EQ(daemon_->ended.size(), 1u);

  // The file and the memory agree.
  LmJob key;
  // The stored step is looked up by the queue key of its job together with its own number, so a
  // bare job with just the key is enough to fetch it. Both objects are local and the daemon never
  // owns them.
  key.setQueueKey(1);
  JobStep stored;
  stored.setJob(&key);
  stored.setId(s->step()->id());
  stored.setNumber(0);
  ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.fetch(stored); }), 0);
  EXPECT_EQ(stored.state(), STATE_COMPLETED);
  EXPECT_EQ(stored.prevState(), STATE_RUNNING);
  // counters() is what the daemon keeps up to date on each change, recount() is the reference it
  // is compared with; a transition that forgets either the old or the new state makes them differ.
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// The step moves on only when the last machine has answered, at the start and at the end. m1,
// first in the list, leads: it alone gets order 64 once all three are Ready, and its completion
// sends 89 to the other two.
TEST_F(StepTest, ParallelStepStartsOnlyWhenEveryMachineIsReadyAndCompletesAfterAll) {
  ScheddStep* s = addStep(2, STATE_IDLE, {}, Status::IDLE, MODE_PARALLEL);
  jobStart(s, {"m1", "m2", "m3"}, kT);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({3, 3, 3}));
  daemon_->releaseOrders();
  // m1 is left for last on purpose. Two Ready machines out of three must cause neither an order
  // nor a change of state.
  report(s, "m2", Status::READY);
  report(s, "m3", Status::READY);
  EXPECT_TRUE(daemon_->orderCommands().empty());
  EXPECT_EQ(s->step()->state(), STATE_PENDING);
  report(s, "m1", Status::READY);
  EXPECT_EQ(s->step()->state(), STATE_STARTING);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({64}));
  EXPECT_EQ(daemon_->orders[0].machine, "m1");
  daemon_->releaseOrders();
  report(s, "m1", Status::RUNNING);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);

  report(s, "m1", Status::COMPLETE);
  EXPECT_EQ(s->step()->state(), STATE_COMPLETE_PENDING);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({89, 89}));
  EXPECT_EQ(daemon_->orders[0].machine, "m2");
  EXPECT_EQ(daemon_->orders[1].machine, "m3");
  daemon_->releaseOrders();
  // With m3 still out the step stays Complete Pending, and m2's answer must not send a second
  // round of orders.
  report(s, "m2", Status::COMPLETE);
  EXPECT_EQ(s->step()->state(), STATE_COMPLETE_PENDING);
  EXPECT_TRUE(daemon_->orderCommands().empty());
  report(s, "m3", Status::COMPLETE);
  EXPECT_EQ(s->step()->state(), STATE_COMPLETED);
  // Only the number of completion reports is checked, so that three completing machines still give
  // one report 10, whatever other reports are among them.
  int tens = 0;
  for (int c : daemon_->reportCommands()) tens += c == 10;
  EXPECT_EQ(tens, 1);
}

TEST_F(StepTest, RefusedJobStartsChangeNothing) {
  // A step that is already Pending keeps its state and its old dispatch time of 1000. The refusal
  // is told with report 22.
  ScheddStep* pending = addStep(3, STATE_PENDING, {"m1"}, Status::PENDING);
  jobStart(pending, {"m2"}, kT);
  EXPECT_EQ(pending->step()->state(), STATE_PENDING);
  EXPECT_EQ(pending->step()->dispatchTime(), 1000);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({22}));
  daemon_->clearCaught();

  // An unknown step: one 8 with time 0.
  ScheddStep* idle = addStep(4, STATE_IDLE);
  // The fifth argument replaces the id in the order. The existing Idle step must not be touched by
  // an order for a step nobody knows.
  jobStart(idle, {"m1"}, kT, "node1.99.0");
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({8}));
  EXPECT_EQ(daemon_->reports[0].id, "node1.99.0");
  EXPECT_EQ(daemon_->reports[0].dispatchTime, 0);
  EXPECT_EQ(idle->step()->state(), STATE_IDLE);
  daemon_->clearCaught();

  // A record that names another step than the order: refused whole.
  jobStart(idle, {"m1"}, kT, "", "node1.98.0");
  // The id is checked too, because taking over the record would have renamed the step. Unlike the
  // unknown step, this refusal sends no report.
  EXPECT_EQ(idle->step()->id(), "node1.4.0");
  EXPECT_EQ(idle->step()->state(), STATE_IDLE);
  EXPECT_EQ(idle->step()->machineList().count(), 0);
  EXPECT_TRUE(daemon_->reportCommands().empty());
  EXPECT_TRUE(daemon_->orderCommands().empty());

  // Drained: an 11 with an empty name, the step stays Idle without its
  // dispatch data.
  daemon_->setDrainState(1);
  jobStart(idle, {"m1"}, kT);
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({11}));
  EXPECT_EQ(daemon_->reports[0].machine, "");
  EXPECT_EQ(daemon_->reports[0].dispatchTime, 0);
  EXPECT_EQ(idle->step()->state(), STATE_IDLE);
  // The machine list must be empty again: a leftover m1 would make the Idle step look dispatched.
  EXPECT_EQ(idle->step()->machineList().count(), 0);
  EXPECT_TRUE(daemon_->orderCommands().empty());
  // Draining is switched off so that the same step can show that none of the refusals left
  // anything behind that blocks a good start.
  daemon_->setDrainState(0);
  daemon_->clearCaught();

  // Accepted afterwards.
  jobStart(idle, {"m1"}, kT);
  EXPECT_EQ(idle->step()->state(), STATE_PENDING);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({114}));
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// The step cannot go back to Idle while m2 still holds it. The reject therefore waits in Reject
// Pending until m2 has answered its vacate order 56; only then are the report and the closing
// orders 17 sent.
TEST_F(StepTest, RejectByMachineZeroVacatesTheOtherMachineFirst) {
  ScheddStep* s = addStep(5, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  report(s, "m1", Status::REJECTED);
  EXPECT_EQ(s->step()->state(), STATE_REJECT_PENDING);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({56}));
  EXPECT_EQ(daemon_->orders[0].machine, "m2");
  EXPECT_EQ(statusOf(s, "m2"), Status::VACATE_SENT);
  // Reporting at this point would let the central manager start the step again while m2 still runs
  // it.
  EXPECT_TRUE(daemon_->reportCommands().empty());
  daemon_->releaseOrders();
  report(s, "m2", Status::VACATED);
  EXPECT_EQ(s->step()->state(), STATE_IDLE);
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({11}));
  // The report names m1, which rejected the step, and not m2, whose answer came last.
  EXPECT_EQ(daemon_->reports[0].machine, "m1");
  EXPECT_EQ(daemon_->reports[0].dispatchTime, 0);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({17, 17}));
  EXPECT_EQ(daemon_->orders[0].machine, "m1");
  EXPECT_EQ(daemon_->orders[1].machine, "m2");
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// Both rounds take the same way up to the machine's answer. Then the restart bit decides: Idle
// with report 12, or Removed with report 8 because the step cannot be run a second time.
TEST_F(StepTest, VacateReturnsARestartableStepToIdleAndEndsTheOther) {
  for (bool restart : {true, false}) {
    SCOPED_TRACE(restart);
    ScheddStep* s = addStep(restart ? 6 : 7, STATE_RUNNING, {"m1"}, Status::RUNNING, MODE_SERIAL, restart);
    {
      // vacateStep() is called with the step lock held for writing. The block gives the lock back
      // before the orders are released and the machine's answer is fed in.
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
      daemon_->vacateStep(s);
    }
    EXPECT_EQ(daemon_->orderCommands(), std::vector<int>({56}));
    daemon_->releaseOrders();
    report(s, "m1", Status::VACATED);
    if (restart) {
      EXPECT_EQ(s->step()->state(), STATE_IDLE);
      EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({12}));
    } else {
      EXPECT_EQ(s->step()->state(), STATE_REMOVED);
      EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({8}));
    }
    EXPECT_EQ(daemon_->counters(), daemon_->recount());
    // The second round compares whole lists, so what the first one caught has to go.
    daemon_->clearCaught();
  }
}

TEST_F(StepTest, VerificationReportsFinalStatesAndAsksMachinesOfActiveOnes) {
  // Steps in these states need no machine to be asked: the stored state decides the report. A
  // removed step and one that was not run give the same report 8.
  const struct {
    int state;
    int report;
  } kCases[] = {{STATE_IDLE, 12}, {STATE_COMPLETED, 10}, {STATE_REMOVED, 8}, {STATE_NOT_RUN, 8}};
  int n = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.state);
    ScheddStep* s = addStep(n++, c.state);
    // The code is set in every row but is checked only with report 10, the completion.
    s->step()->setCompletionCode(7);
    {
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
      daemon_->verifyJobStatus(s);
    }
    ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({c.report}));
    if (c.report == 10) {
      EXPECT_EQ(daemon_->reports[0].completion, 7);
    }
    daemon_->clearCaught();
  }
  // A Running step on machines at 4 and 11: one verification, to the
  // machine at 4; asked again before the answer, none.
  ScheddStep* s = addStep(20, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  // A machine that has already completed has nothing left to verify, so only m1 is asked.
  s->step()->machineList().statusOf("m2")->state(Status::COMPLETE);
  // The lock is taken anew in each round. The second call finds the verification of the first
  // still unanswered and must not queue another order 55.
  for (int round = 0; round < 2; round++) {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    daemon_->verifyJobStatus(s);
  }
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({55}));
  EXPECT_EQ(daemon_->orders[0].machine, "m1");
}

// One machine cannot be reached for good while the other is already Ready. The step must end as if
// m1 had rejected it: m2 is vacated first, then the step is Idle and the report names m1.
TEST_F(StepTest, AStartThatFailsForGoodRejectsTheStepOnAThreadOfItsOwn) {
  ScheddStep* s = addStep(30, STATE_IDLE);
  jobStart(s, {"m1", "m2"}, kT);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({3, 3}));
  OutboundTransAction* start = daemon_->orders[0].t;
  // The caught order was never sent, so the test sets the machine that the failure text will name.
  start->setMachine(step_test::machine("m1"));
  report(s, "m2", Status::READY);
  // reInit() gives 1 as long as another attempt is allowed. It does so for 1, 2 and 3, and the
  // fourth call ends the loop with attempts at 4, the number found in the message below.
  int attempts = 1;
  while (start->reInit(attempts) == 1) attempts++;
  EXPECT_EQ(attempts, 4);
  // m1 is rejected by force; m2 still holds the step and is vacated.
  ASSERT_TRUE(waitFor([&] {
    // The state is changed by another thread, so each poll takes the step lock before it reads.
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    return s->step()->state() == STATE_REJECT_PENDING;
  })) << "the forced reject";
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    Status* st = s->step()->machineList().statusOf("m1");
    ASSERT_NE(st, nullptr);
    ASSERT_GT(st->messages().size(), 0);
    EXPECT_NE(std::string(st->messages()[0].c_str()).find("failed to send job to Startd on m1 4 times"),
              std::string::npos);
    EXPECT_EQ(statusOf(s, "m2"), Status::VACATE_SENT);
  }
  // m2 has not answered yet, so only the accepted start has been reported; the 11 follows after
  // its Vacated.
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({114}));
  report(s, "m2", Status::VACATED);
  EXPECT_EQ(s->step()->state(), STATE_IDLE);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({114, 11}));
  EXPECT_EQ(daemon_->reports[1].machine, "m1");
}

// A running step stays Remove Pending with order 53 until its machine answers; the removal is
// reported only then.
TEST_F(StepTest, RemoveOfARunningStepWaitsForTheMachine) {
  ScheddStep* s = addStep(40, STATE_RUNNING, {"m1"}, Status::RUNNING);
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    daemon_->doJobRemoveCommand(s);
  }
  EXPECT_EQ(s->step()->state(), STATE_REMOVE_PENDING);
  EXPECT_EQ(daemon_->orderCommands(), std::vector<int>({53}));
  // Removing a step directly does not set this flag. The remove order of the central manager does,
  // as the test of the orders shows.
  EXPECT_EQ(s->flags() & SSTEP_REMOVING, 0);
  daemon_->releaseOrders();
  report(s, "m1", Status::REMOVED);
  EXPECT_EQ(s->step()->state(), STATE_REMOVED);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({8}));

  // A NO_ALLOCATE step: no remove order, removed at once.
  ScheddStep* na = addStep(41, STATE_RUNNING, {"m1"}, Status::RUNNING);
  // With this flag there is no machine to wait for, so the step skips Remove Pending. The only
  // order is 17, sent as at every end.
  na->step()->setFlags(NO_ALLOCATE);
  daemon_->clearCaught();
  {
    vd::ValueLockGuard g(na->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    daemon_->doJobRemoveCommand(na);
  }
  EXPECT_EQ(na->step()->state(), STATE_REMOVED);
  EXPECT_EQ(daemon_->orderCommands(), std::vector<int>({17}));
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({8}));
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// The start is refused in a way that ends the step: no start order and no 114, but one report 8,
// one mail and one entry among the ended steps.
TEST_F(StepTest, NonRestartableEndIsToldOnce) {
  // A step dispatched before without the restart bit cannot start again.
  ScheddStep* s = addStep(50, STATE_IDLE, {}, Status::IDLE, MODE_SERIAL, false);
  // A count of 1 means the step has run before. With a count of 0 the missing restart bit would
  // not matter yet, since a first start is not a restart.
  s->step()->setDispatchCount(1);
  jobStart(s, {"m1"}, kT);
  EXPECT_EQ(s->step()->state(), STATE_REMOVED);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({8}));
  EXPECT_EQ(daemon_->mails.size(), 1u);
  EXPECT_EQ(daemon_->ended.size(), 1u);
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// One report from the step's only machine, by step state, machine status
// and kind of job: the state the step is left in. (An Idle step has no
// machines; its row is reached by purges, in the tests of those.)
TEST_F(StepTest, TransitionTableForOneMachine) {
  // The first two columns prepare the step and its machine, the next two are the report and the
  // kind of job, the last is the expected state. For example, a Pending step whose machine reports
  // Ready becomes Starting, but an interactive one goes straight to Running.
  const struct {
    int state;
    int machineBefore;
    int report;
    bool interactive;
    int after;
  } kRows[] = {
      {STATE_PENDING, Status::PENDING, Status::READY, false, STATE_STARTING},
      {STATE_PENDING, Status::PENDING, Status::READY, true, STATE_RUNNING},
      {STATE_PENDING, Status::PENDING, Status::STARTING, false, STATE_RUNNING},
      {STATE_PENDING, Status::PENDING, Status::RUNNING, false, STATE_RUNNING},
      {STATE_PENDING, Status::PENDING, Status::SUSPENDED, false, STATE_PENDING},
      {STATE_PENDING, Status::PENDING, Status::PREEMPTED, false, STATE_PENDING},
      {STATE_PENDING, Status::PENDING, Status::COMPLETE, false, STATE_COMPLETED},
      {STATE_PENDING, Status::PENDING, Status::REJECTED, false, STATE_IDLE},
      {STATE_PENDING, Status::PENDING, Status::REMOVED, false, STATE_REMOVED},
      {STATE_PENDING, Status::PENDING, Status::VACATED, false, STATE_IDLE},
      {STATE_PENDING, Status::PENDING, Status::SYSTEM_REMOVED, false, STATE_REMOVED},
      {STATE_STARTING, Status::READY, Status::RUNNING, false, STATE_RUNNING},
      {STATE_STARTING, Status::READY, Status::COMPLETE, false, STATE_COMPLETED},
      {STATE_RUNNING, Status::RUNNING, Status::PENDING, false, STATE_RUNNING},
      {STATE_RUNNING, Status::RUNNING, Status::COMPLETE, false, STATE_COMPLETED},
      {STATE_RUNNING, Status::RUNNING, Status::REJECTED, false, STATE_IDLE},
      {STATE_RUNNING, Status::RUNNING, Status::REJECTED, true, STATE_REMOVED},
      {STATE_RUNNING, Status::RUNNING, Status::REMOVED, false, STATE_REMOVED},
      {STATE_RUNNING, Status::RUNNING, Status::VACATING, false, STATE_IDLE},
      {STATE_RUNNING, Status::RUNNING, Status::VACATING, true, STATE_REMOVED},
      {STATE_RUNNING, Status::RUNNING, Status::SYSTEM_REMOVED, false, STATE_REMOVED},
      {STATE_RUNNING, Status::RUNNING, Status::TERMINATED, false, STATE_RUNNING},
      {STATE_RUNNING, Status::RUNNING, 21, false, STATE_RUNNING},
      {STATE_REMOVE_PENDING, Status::REMOVE_SENT, Status::COMPLETE, false, STATE_REMOVED},
      {STATE_REMOVE_PENDING, Status::REMOVE_SENT, Status::REMOVED, false, STATE_REMOVED},
      {STATE_REMOVE_PENDING, Status::REMOVE_SENT, Status::RUNNING, false, STATE_REMOVE_PENDING},
      {STATE_VACATE_PENDING, Status::VACATE_SENT, Status::VACATED, false, STATE_IDLE},
      {STATE_VACATE_PENDING, Status::VACATE_SENT, Status::REMOVED, false, STATE_REMOVED},
      {STATE_REJECT_PENDING, Status::VACATE_SENT, Status::VACATED, false, STATE_IDLE},
      {STATE_REJECT_PENDING, Status::VACATE_SENT, Status::COMPLETE, false, STATE_IDLE},
      {STATE_REJECT_PENDING, Status::VACATE_SENT, Status::REMOVED, false, STATE_REMOVED},
      {STATE_PREEMPTED, Status::PREEMPTED, Status::PENDING, false, STATE_RESUME_PENDING},
      {STATE_PREEMPTED, Status::PREEMPTED, Status::RUNNING, false, STATE_RUNNING},
      {STATE_PREEMPT_PENDING, Status::RUNNING, Status::PREEMPTED, false, STATE_PREEMPTED},
      {STATE_PREEMPT_PENDING, Status::RUNNING, Status::COMPLETE, false, STATE_COMPLETED},
      {STATE_RESUME_PENDING, Status::PREEMPTED, Status::RUNNING, false, STATE_RUNNING},
      {STATE_RESUME_PENDING, Status::PREEMPTED, Status::READY, false, STATE_STARTING},
      {STATE_REMOVED, Status::REMOVED, Status::RUNNING, false, STATE_REMOVED},
      {STATE_COMPLETED, Status::COMPLETE, Status::REJECTED, false, STATE_COMPLETED},
  };
  // Each row gets a step of its own under a new number, so no row depends on the outcome of an
  // earlier one. The counters are compared once at the end, over all rows together.
  int n = 300;
  for (const auto& r : kRows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " status " << r.report << " interactive "
                                    << r.interactive);
    // The steps are serial and restartable, so an end in Removed comes from the report or from the
    // job being interactive, not from a missing restart bit.
    ScheddStep* s = addStep(n++, r.state, {"m1"}, r.machineBefore, MODE_SERIAL, true, r.interactive ? 1 : 0);
    ASSERT_NE(s, nullptr);
    report(s, "m1", r.report);
    EXPECT_EQ(s->step()->state(), r.after);
    // A removal by the system leaves this text as the step's message; it is checked for the
    // Running row only.
    if (r.report == Status::SYSTEM_REMOVED && r.state == STATE_RUNNING) {
      EXPECT_EQ(std::string(s->step()->message().c_str()), "Vandrel");
    }
  }
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// Random reports over many steps keep every counter equal to a recount.
TEST_F(StepTest, CountersEqualARecountAfterRandomReports) {
  // The seed is fixed, so the generator yields the same numbers in each run and a failure can be
  // looked at again.
  std::mt19937 rng(18);
  std::vector<ScheddStep*> steps;
  const int kStates[] = {STATE_IDLE, STATE_PENDING, STATE_STARTING, STATE_RUNNING, STATE_REMOVE_PENDING,
                         STATE_PREEMPTED, STATE_RESUME_PENDING};
  const char* kMachines[] = {"m1", "m2"};
  for (int i = 0; i < 200; i++) {
    int state = kStates[rng() % 7];
    // Every state but Idle starts with its machines at Running, even where that pair is unusual.
    // The counters have to hold for odd combinations too.
    int status = state == STATE_IDLE ? Status::IDLE : Status::RUNNING;
    steps.push_back(addStep(100 + i, state, {"m1", "m2"}, status, rng() % 2 ? MODE_PARALLEL : MODE_SERIAL,
                            rng() % 2 == 0));
  }
  for (int k = 0; k < 2000; k++) {
    ScheddStep* s = steps[rng() % steps.size()];
    // The codes run from 0 to 21. The last is the bare number that the transition table also uses,
    // where it leaves a Running step as it is.
    int code = static_cast<int>(rng() % 22);
    const char* m = kMachines[rng() % 2];
    // About one turn in five purges a machine by index instead of reporting. This is also how Idle
    // steps, which have no machine to report, are reached.
    if (rng() % 5 == 0) {
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
      daemon_->purgeIdle(s, static_cast<int>(rng() % 2));
    } else if (statusOf(s, m) >= 0) {
      report(s, m, code);
    }
    // The caught orders are released from time to time, so that the steps go on both with orders
    // under way and after those orders have ended.
    if (k % 100 == 0) daemon_->releaseOrders();
  }
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// Feeds an order of the central manager that `write` puts on the wire.
void feed(LmDaemon* d, void (LmDaemon::*op)(VdStream&), const std::function<void(VdStream&)>& write) {
  // The order is first written to memory and then read back by a decoding stream, so the daemon's
  // method parses real wire data without a connection. The bytes are kept in b because the decoder
  // is built on them and used until the call returns.
  vd_test::Encoder enc(0x32000000);
  write(enc.s);
  vd_test::Bytes b = enc.bytes();
  vd_test::Decoder in(b);
  (d->*op)(in.s);
}

// Both directions follow one rule: the order goes to each machine, the step waits in a pending
// state, and the report (98 for the preempt, 99 for the resume) is sent only when the last machine
// has answered.
TEST_F(StepTest, PreemptAndResumeGoToEveryMachineAndWaitForAllOfThem) {
  ScheddStep* s = addStep(60, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  string id = s->id(), by("node1.61.0");
  feed(daemon_, &LmDaemon::jobPreemptCommand, [&](VdStream& w) {
    w.route(id);
    w.route(by);
  });
  EXPECT_EQ(s->step()->state(), STATE_PREEMPT_PENDING);
  // The id of the step that takes over is kept during the preemption. The resume order clears it
  // at once, before any machine has answered.
  EXPECT_EQ(s->step()->preemptingId(), by);
  EXPECT_EQ(daemon_->orderCommands(), std::vector<int>({95, 95}));
  daemon_->releaseOrders();
  // One preempted machine out of two is not enough; a report 98 at this point would show up in the
  // comparison after the second answer.
  report(s, "m1", Status::PREEMPTED);
  EXPECT_EQ(s->step()->state(), STATE_PREEMPT_PENDING);
  report(s, "m2", Status::PREEMPTED);
  EXPECT_EQ(s->step()->state(), STATE_PREEMPTED);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({98}));

  feed(daemon_, &LmDaemon::jobResumeCommand, [&](VdStream& w) { w.route(id); });
  EXPECT_EQ(s->step()->state(), STATE_RESUME_PENDING);
  EXPECT_EQ(s->step()->preemptingId(), "");
  EXPECT_EQ(daemon_->orderCommands(), std::vector<int>({96, 96}));
  report(s, "m1", Status::RUNNING);
  EXPECT_EQ(s->step()->state(), STATE_RESUME_PENDING);
  report(s, "m2", Status::RUNNING);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({98, 99}));

  // A step that is not running is not preempted; an unknown one is
  // reported removed.
  ScheddStep* idle = addStep(62, STATE_IDLE);
  string idleId = idle->id(), unknown("node1.63.0");
  daemon_->clearCaught();
  // The step is known but Idle, so the order is dropped in silence. The single report 8 found
  // below therefore belongs to the unknown id of the resume.
  feed(daemon_, &LmDaemon::jobPreemptCommand, [&](VdStream& w) {
    w.route(idleId);
    w.route(by);
  });
  feed(daemon_, &LmDaemon::jobResumeCommand, [&](VdStream& w) { w.route(unknown); });
  EXPECT_EQ(idle->step()->state(), STATE_IDLE);
  EXPECT_TRUE(daemon_->orderCommands().empty());
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({8}));
  EXPECT_EQ(daemon_->reports[0].id, "node1.63.0");
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// Each order is fed as the central manager writes it, with the id first and the value after it.
// Flags and priority change the step without a report, as does an order that is cut short or names
// no step.
TEST_F(StepTest, FlagsPriorityRemoveAndNotRunOrders) {
  ScheddStep* s = addStep(70, STATE_IDLE);
  string id = s->id();
  feed(daemon_, &LmDaemon::jobFlagsCommand, [&](VdStream& w) {
    w.route(id);
    int f = USER_HOLD;
    xdr_int(w.xdrs(), &f);
  });
  EXPECT_EQ(s->step()->flags(), static_cast<unsigned>(USER_HOLD));
  feed(daemon_, &LmDaemon::jobPrioCommand, [&](VdStream& w) {
    w.route(id);
    int p = 42;
    xdr_int(w.xdrs(), &p);
  });
  EXPECT_EQ(s->step()->prio(), 42);
  // A flags order without its value changes nothing.
  feed(daemon_, &LmDaemon::jobFlagsCommand, [&](VdStream& w) { w.route(id); });
  // The value is still the one from the first order: reading past the end must not store zero or a
  // stray number as the flags.
  EXPECT_EQ(s->step()->flags(), static_cast<unsigned>(USER_HOLD));
  // A remove with an empty id changes nothing.
  feed(daemon_, &LmDaemon::jobRemoveCommand, [&](VdStream& w) {
    // The user is valid and only the id is empty, so it is the id alone that makes the order void.
    string empty, user("vdtest1");
    w.route(empty);
    w.route(user);
  });
  EXPECT_EQ(s->step()->state(), STATE_IDLE);
  EXPECT_TRUE(daemon_->reportCommands().empty());

  // The remove of an Idle step: marked not to mail, removed at once, the
  // canceller in its message.
  feed(daemon_, &LmDaemon::jobRemoveCommand, [&](VdStream& w) {
    string user("vdtest1");
    w.route(id);
    w.route(user);
  });
  EXPECT_EQ(s->step()->state(), STATE_REMOVED);
  // This flag marks a step removed by an order, so that no mail goes out for it.
  EXPECT_NE(s->flags() & SSTEP_REMOVING, 0);
  EXPECT_EQ(std::string(s->step()->message().c_str()), "vdtest1");
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({8}));

  // Not run: completion code 1002, the messages, no report.
  ScheddStep* n = addStep(71, STATE_IDLE);
  string nid = n->id();
  daemon_->clearCaught();
  feed(daemon_, &LmDaemon::jobNotrunCommand, [&](VdStream& w) {
    string why("no machine has the resources");
    w.route(nid);
    w.route(why);
  });
  EXPECT_EQ(n->step()->state(), STATE_NOT_RUN);
  // 1002 is set by the daemon itself, as the order carries only the id and the reason. The central
  // manager made this decision, so it is not told about it again.
  EXPECT_EQ(n->step()->completionCode(), 1002);
  EXPECT_EQ(std::string(n->step()->message().c_str()), "no machine has the resources");
  EXPECT_TRUE(daemon_->reportCommands().empty());
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

TEST_F(StepTest, AVacateToAPurgedMachineGivesUpAfterFourAttemptsAndIdlesTheStep) {
  ScheddStep* s = addStep(80, STATE_RUNNING, {"m2"}, Status::RUNNING);
  // The order is queued by itself, without vacating the step first. The step is still Running, and
  // this is the kind of vacate whose number of attempts is limited.
  LmDaemon::queueVacateOrder(s);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({56}));
  OutboundTransAction* v = daemon_->orders[0].t;
  // As with the failed start, reInit() allows attempts 1 to 3 and refuses the fourth. Giving up
  // then forces the vacate.
  int attempts = 1;
  while (v->reInit(attempts) == 1) attempts++;
  EXPECT_EQ(attempts, 4);
  // The report is added by another thread, so the list is read under the daemon's mutex until
  // something is in it.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(daemon_->mu);
    return !daemon_->reports.empty();
  })) << "the forced vacate's report";
  // The forcing thread may not be done with the step when its report is seen; taking the step lock
  // waits for it before the state is read.
  vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
  EXPECT_EQ(s->step()->state(), STATE_IDLE);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({12}));
}

// Here m1 has already vacated and the step waits for m2 alone. Giving up would free the step while
// m2 may still run it, so the order is tried again each time until it is cancelled.
TEST_F(StepTest, AVacateOfAnEpisodeIsRetriedWithoutLimit) {
  ScheddStep* s = addStep(81, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  report(s, "m1", Status::VACATED);
  EXPECT_EQ(s->step()->state(), STATE_VACATE_PENDING);
  ASSERT_EQ(daemon_->orderCommands(), std::vector<int>({56}));
  OutboundTransAction* v = daemon_->orders[0].t;
  // Twenty attempts are well past the four after which the single vacate above gives up.
  for (int i = 1; i <= 20; i++) ASSERT_EQ(v->reInit(i), 1);
  EXPECT_EQ(s->step()->state(), STATE_VACATE_PENDING);
  EXPECT_TRUE(daemon_->reportCommands().empty());
  // Its cancellation ends the episode: the machine is Vacating.
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    // The order is cancelled with the step lock held. Once m2 counts as Vacating nobody holds the
    // step any more, and it goes to Idle with report 12.
    v->cancel();
  }
  EXPECT_EQ(s->step()->state(), STATE_IDLE);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({12}));
}

// Runs inbound transaction T on an order that `write` puts on the wire.
template <class T>
void serve(const std::function<void(VdStream&)>& write) {
  // This works like feed() but runs a whole transaction, which reads its own request from the
  // stream in do_command(). The bytes and the decoder live longer than the transaction that uses
  // them.
  vd_test::Encoder enc(0x32000000);
  write(enc.s);
  vd_test::Bytes b = enc.bytes();
  vd_test::Decoder in(b);
  T t(in.s, nullptr);
  t.do_command();
}

TEST_F(StepTest, AMachineFailureVacatesTheFailedMachinesWithTheirNames) {
  ScheddStep* s = addStep(100, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  string id = s->id();
  // Writes the failure request for the given machine names and runs it at once, so the step can be
  // checked right after each call.
  auto failure = [&](std::vector<const char*> names) {
    serve<MachineFailureInboundTransaction>([&](VdStream& w) {
      Element* e = Element::allocate_string(id);
      w.route(e);
      // route() only writes the element here; the test allocated it and has to free it. The same
      // holds for the list of names.
      vd::freeElement(e);
      auto* v = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
      for (const char* n : names) v->append(string(n));
      e = v;
      w.route(e);
      vd::freeElement(e);
    });
  };
  // A name that is not the step's: nothing changes.
  failure({"m2", "node1"});
  EXPECT_EQ(statusOf(s, "m2"), Status::RUNNING);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  // m2 failed: its status is Vacated with the list; the step is vacated.
  failure({"m2"});
  EXPECT_EQ(s->step()->state(), STATE_VACATE_PENDING);
  EXPECT_EQ(daemon_->orderCommands(), std::vector<int>({56}));
  Status* st = s->step()->machineList().statusOf("m2");
  ASSERT_NE(st, nullptr);
  ASSERT_GT(st->messages().size(), 0);
  // The failed machine is listed in the message on a line of its own, after a tab.
  EXPECT_NE(std::string(st->messages()[0].c_str()).find("\tm2\n"), std::string::npos);
}

// The request MachineFailure 2 for `id` naming `names`, as the central
// manager writes it.
void writeMachineFailure(VdStream& w, const string& id, const std::vector<const char*>& names) {
  // The id goes first as a string element, then the names as a string vector. Each element is
  // freed as soon as it is written, since the stream does not take it over.
  Element* e = Element::allocate_string(id);
  w.route(e);
  vd::freeElement(e);
  auto* v = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
  for (const char* n : names) v->append(string(n));
  e = v;
  w.route(e);
  vd::freeElement(e);
}

// A machine failure whose answer cannot reach the central manager is
// undone: the failed machine's status, its messages and their level are
// as before, the step runs on and no machine is told anything.
TEST_F(StepTest, AMachineFailureWhoseAnswerIsLostIsUndone) {
  // Writing to a socket whose other end is shut down raises SIGPIPE, which would end the test
  // process; ignored, the write fails with an error that the transaction can handle.
  signal(SIGPIPE, SIG_IGN);
  ScheddStep* s = addStep(105, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The descriptors are declared before the streams that use them, so they are destroyed after
  // them.
  FileDesc writerFd(sv[0]);
  FileDesc readerFd(sv[1]);
  {
    VdStream w(&writerFd);
    w.encode();
    writeMachineFailure(w, s->id(), {"m2"});
    // The whole request must be in the socket before the shutdown below.
    ASSERT_TRUE(w.endofrecord(1));
  }
  // The central manager is gone before the answer.
  ASSERT_EQ(shutdown(sv[0], SHUT_RDWR), 0);
  VdStream r(&readerFd);
  {
    MachineFailureInboundTransaction t(r, nullptr);
    t.do_command();
  }
  Status* st = s->step()->machineList().statusOf("m2");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->state(), Status::RUNNING);
  // The state alone would not show a full undo: the failure also adds a message and a level to the
  // status, and both have to be gone.
  EXPECT_EQ(st->messages().size(), 0);
  EXPECT_EQ(st->messageFlag(), 0);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  // No order may have gone out before the answer was sent, because an order could not be taken
  // back.
  EXPECT_TRUE(daemon_->orderCommands().empty());
  EXPECT_TRUE(daemon_->reportCommands().empty());
}

// A machine failure that cannot be stored is undone the same way.
TEST_F(StepTest, AMachineFailureThatCannotBeStoredIsUndone) {
  ScheddStep* s = addStep(106, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  string id = s->id();
  daemon_->queueDoor().closeJobQueue("test");  // every store now fails
  // The request comes from memory this time, so there is no broken connection and the closed job
  // queue is what makes it fail.
  vd_test::Encoder enc(0x32000000);
  writeMachineFailure(enc.s, id, {"m2"});
  vd_test::Bytes b = enc.bytes();
  vd_test::Decoder in(b);
  {
    MachineFailureInboundTransaction t(in.s, nullptr);
    t.do_command();
  }
  Status* st = s->step()->machineList().statusOf("m2");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->state(), Status::RUNNING);
  EXPECT_EQ(st->messages().size(), 0);
  EXPECT_EQ(st->messageFlag(), 0);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_TRUE(daemon_->orderCommands().empty());
  EXPECT_TRUE(daemon_->reportCommands().empty());
}

// Type 0 removes the step; 1, 2 and 3 vacate it, with no hold, a user hold or a system hold. An
// unknown type such as 7 leaves state and flags alone, yet the user's name is still stored as the
// message.
TEST_F(StepTest, TerminateRemovesOrVacatesByItsType) {
  const struct {
    int type;
    int state;
    unsigned flag;
  } kCases[] = {{0, STATE_REMOVE_PENDING, 0}, {1, STATE_VACATE_PENDING, 0}, {2, STATE_VACATE_PENDING, USER_HOLD},
                {3, STATE_VACATE_PENDING, SYSTEM_HOLD}, {7, STATE_RUNNING, 0}};
  int n = 110;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    ScheddStep* s = addStep(n++, STATE_RUNNING, {"m1"}, Status::RUNNING);
    string id = s->id();
    serve<JobTerminateInboundTransaction>([&](VdStream& w) {
      string user("vdtest2");
      int type = c.type;
      w.route(id);
      w.route(user);
      xdr_int(w.xdrs(), &type);
    });
    EXPECT_EQ(s->step()->state(), c.state);
    // The flags are compared as a whole, so a hold that is not asked for fails as well as a
    // missing one.
    EXPECT_EQ(s->step()->flags(), c.flag);
    EXPECT_EQ(std::string(s->step()->message().c_str()), "vdtest2");
  }
  // An unknown step is reported removed.
  daemon_->clearCaught();
  // The step number is one that this test never creates, and the caught reports were cleared
  // before, so the single 8 answers this request.
  serve<JobTerminateInboundTransaction>([&](VdStream& w) {
    string id("node1.199.0"), user("vdtest2");
    int type = 0;
    w.route(id);
    w.route(user);
    xdr_int(w.xdrs(), &type);
  });
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({8}));
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// The reject limit and what it does.
struct RejectCase {
  // reports lists all report commands expected after one reject, in their order. holdType is
  // compared only for a report 40; the rows without one carry -1, which nothing reads.
  const char* name;
  const char* config;
  std::vector<int> reports;
  int holdType;
};

class RejectLimitTest : public StepTest, public ::testing::WithParamInterface<RejectCase> {
 protected:
  // The hold request's verifier is a munge credential.
  void SetUp() override {
    // The munge daemon has to be there before the base class sets up the daemon, or no hold
    // request could be given a verifier.
    VD_REQUIRE_FIXTURE(vd_test::sharedMunge());
    StepTest::SetUp();
  }
  // The settings of each case are in force from the daemon's start, so one step and one reject are
  // enough for each of them.
  std::string extraConfig() override { return GetParam().config; }
};

TEST_P(RejectLimitTest, TheLimitHoldsOrCancelsTheStep) {
  ScheddStep* s = addStep(90, STATE_RUNNING, {"m1"}, Status::RUNNING);
  // The step counts as rejected once before, so the report below makes it two. That reaches a
  // limit of 2 but not one of 3, which is why BelowTheLimit behaves like the case without a limit.
  s->setRejectCount(1);
  report(s, "m1", Status::REJECTED);
  EXPECT_EQ(daemon_->reportCommands(), GetParam().reports);
  // For the cases without a hold request the loop checks nothing; the comparison of the report
  // list above has already shown that there is no 40.
  for (const Report& r : daemon_->reports) {
    if (r.command != 40) continue;
    EXPECT_EQ(r.holdType, GetParam().holdType);
    EXPECT_EQ(r.holdCommand, 58);
    EXPECT_EQ(r.verified, 1) << r.why;
  }
  // The expected end is derived from the report list: a lone 8 means that the step was cancelled.
  // In the other cases it returns to Idle, also when it is held.
  bool cancelled = GetParam().reports == std::vector<int>({8});
  EXPECT_EQ(s->step()->state(), cancelled ? STATE_REMOVED : STATE_IDLE);
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// Without ACTION_ON_MAX_REJECT a reached limit acts like HOLD. In the hold cases 40 comes before
// 11, so the central manager hears of the hold before it learns that the step is free again.
INSTANTIATE_TEST_SUITE_P(Settings, RejectLimitTest,
                         ::testing::Values(RejectCase{"Default", "", {11}, -1},
                                           RejectCase{"NoLimit", "MAX_JOB_REJECT = -1\n", {11}, -1},
                                           RejectCase{"HoldByDefault", "MAX_JOB_REJECT = 2\n", {40, 11}, 0},
                                           RejectCase{"Hold", "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = HOLD\n", {40, 11}, 0},
                                           RejectCase{"SystemHold", "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = SYSTEM_HOLD\n",
                                                      {40, 11}, 1},
                                           RejectCase{"Cancel", "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = CANCEL\n", {8}, -1},
                                           RejectCase{"BelowTheLimit", "MAX_JOB_REJECT = 3\n", {11}, -1}),
                         [](const ::testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.name); });

}  // namespace
