// The machine daemons' reports (JobStatus 63, AcctUpdate 60) and the
// central manager's MachineFailure 2, each served on a real record stream
// with the test as the sender.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "schedd/acct_update.h"
#include "schedd/cm_order_transactions.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/model/element.h"
#include "vdapi/model/usage.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

// Machine `m`'s status report for `id`, as a machine daemon writes it.
int statusReport(const string& id, int when, int code, const char* m) {
  Exchange x;
  x.serve<StatusUpdateInboundTransaction>(machine(m));
  x.request([&](VdStream& w) {
    string sid = id;
    w.route(sid);
    xdr_int(w.xdrs(), &when);
    Status st;
    st.state(code);
    w.setRouteWord(0x4200003F);
    Element* e = &st;
    w.route(e);
  });
  int a = x.answer();
  x.join();
  return a;
}

struct StatusCase {
  const char* name;
  int stepTime;   // the step's dispatch time
  int sentTime;   // the report's
  int machineState;
  const char* sender;
  bool knownStep;
  int answer;
  bool ran;
};

class StatusReportTest : public StepTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReportTest, AnswersAndRunsTheStateMachineOnlyWhenEveryCheckPasses) {
  const StatusCase& c = GetParam();
  ScheddStep* s = addStep(10, STATE_STARTING, {"m1"}, c.machineState);
  s->step()->setDispatchTime(c.stepTime);
  string id = c.knownStep ? s->id() : string("node1.77.0");
  EXPECT_EQ(statusReport(id, c.sentTime, Status::RUNNING, c.sender), c.answer);
  EXPECT_EQ(s->step()->state(), c.ran ? STATE_RUNNING : STATE_STARTING);
  EXPECT_EQ(daemon_->reportCommands(), c.ran ? std::vector<int>({9}) : std::vector<int>());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StatusReportTest,
    ::testing::Values(StatusCase{"SentTimeZero", 1000, 0, Status::STARTING, "m1", true, 1, true},
                      StatusCase{"SameTime", 1000, 1000, Status::STARTING, "m1", true, 1, true},
                      StatusCase{"OtherTime", 1000, 999, Status::STARTING, "m1", true, -1, false},
                      StatusCase{"StepTimeZero", 0, 1000, Status::STARTING, "m1", true, -1, false},
                      StatusCase{"BothZero", 0, 0, Status::STARTING, "m1", true, 1, true},
                      StatusCase{"Terminated", 1000, 1000, Status::COMPLETE, "m1", true, -1, false},
                      StatusCase{"UnknownStep", 1000, 1000, Status::STARTING, "m1", false, -1, false},
                      StatusCase{"SenderWithoutStatus", 1000, 1000, Status::STARTING, "m2", true, -1, false}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

TEST_F(StepTest, AStatusWhoseAnswerIsLostIsStillApplied) {
  ScheddStep* s = addStep(11, STATE_STARTING, {"m1"}, Status::STARTING);
  {
    // The sender is gone before the answer is written.
    Exchange x;
    x.request([&](VdStream& w) {
      string id = s->id();
      int when = 1000;
      w.route(id);
      xdr_int(w.xdrs(), &when);
      Status st;
      st.state(Status::RUNNING);
      Element* e = &st;
      w.route(e);
    });
    x.closePeer();
    x.serve<StatusUpdateInboundTransaction>(machine("m1"));
    x.join();
  }
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_EQ(statusOf(s, "m1"), Status::RUNNING);
}

TEST_F(StepTest, ATruncatedStatusReportGetsNoAnswerAndChangesNothing) {
  ScheddStep* s = addStep(12, STATE_STARTING, {"m1"}, Status::STARTING);
  const std::function<void(VdStream&)> cuts[] = {
      [&](VdStream&) {},
      [&](VdStream& w) {
        string id = s->id();
        w.route(id);
      },
      [&](VdStream& w) {
        string id = s->id();
        int when = 1000;
        w.route(id);
        xdr_int(w.xdrs(), &when);
      },
      [&](VdStream& w) {
        // A string where the status belongs.
        string id = s->id(), wrong("running");
        int when = 1000;
        w.route(id);
        xdr_int(w.xdrs(), &when);
        Element* e = Element::allocate_string(wrong);
        w.route(e);
        vd::freeElement(e);
      },
  };
  for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; i++) {
    SCOPED_TRACE(i);
    Exchange x;
    x.serve<StatusUpdateInboundTransaction>(machine("m1"));
    x.request(cuts[i]);
    EXPECT_EQ(x.status(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
  EXPECT_EQ(s->step()->state(), STATE_STARTING);
  EXPECT_EQ(statusOf(s, "m1"), Status::STARTING);
}

// Reports of three machines at once for the steps of one job, each step
// walked to its end, while other threads look the steps up.
TEST_F(StepTest, ReportsOfSeveralMachinesAtOnceEndInTheRightStates) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<ScheddStep*> steps;
    const char* names[] = {"m1", "m2", "m3"};
    for (int i = 0; i < 3; i++) steps.push_back(addStep(20 + round * 3 + i, STATE_STARTING, {names[i]}, Status::STARTING));
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        for (ScheddStep* s : steps) {
          ScheddStep* f = daemon_->findStep(s->id(), "reader");
          if (f) f->rel_stepRef("reader");
        }
      }
    });
    std::vector<std::thread> peers;
    for (int i = 0; i < 3; i++) {
      peers.emplace_back([&, i] {
        string id = steps[i]->id();
        EXPECT_EQ(statusReport(id, 1000, Status::RUNNING, names[i]), 1);
        EXPECT_EQ(statusReport(id, 1000, Status::COMPLETE, names[i]), 1);
      });
    }
    for (auto& t : peers) t.join();
    done = true;
    reader.join();
    for (ScheddStep* s : steps) EXPECT_EQ(s->step()->state(), STATE_COMPLETED);
  }
}

// An accounting report of machine `m` for `id` with `seconds` of user time.
int acctReport(const string& id, const char* m, int seconds) {
  Exchange x;
  x.serve<AcctUpdateInboundTransaction>(machine(m));
  x.request([&](VdStream& w) {
    string sid = id;
    w.route(sid);
    Status st;
    DispatchUsage* u = new DispatchUsage();
    u->get_ref("test");
    u->stepUsage().usage().ru_utime.tv_sec = seconds;
    st.dispatchUsage(u);
    u->rel_ref("test");
    w.setRouteWord(0x4200003C);
    Element* e = &st;
    w.route(e);
  });
  int a = x.answer();
  x.join();
  return a;
}

TEST_F(StepTest, TheUsageTotalIsRecomputedOnceForAsManyReportsAsTheStepHasMachines) {
  ScheddStep* s = addStep(30, STATE_RUNNING, {"m1", "m2", "m3"}, Status::RUNNING);
  auto total = [&] { return s->step()->stepRusage().usage().ru_utime.tv_sec; };
  EXPECT_EQ(acctReport(s->id(), "m1", 1), 1);
  EXPECT_EQ(acctReport(s->id(), "m2", 2), 1);
  EXPECT_EQ(total(), 0);
  EXPECT_EQ(acctReport(s->id(), "m3", 4), 1);
  EXPECT_EQ(total(), 7);
  // Counted over all machines together: three more of m1 make the sixth.
  EXPECT_EQ(acctReport(s->id(), "m1", 10), 1);
  EXPECT_EQ(acctReport(s->id(), "m1", 20), 1);
  EXPECT_EQ(total(), 7);
  EXPECT_EQ(acctReport(s->id(), "m1", 30), 1);
  EXPECT_EQ(total(), 36);
  // A sender without a status: known step, nothing stored or counted.
  EXPECT_EQ(acctReport(s->id(), "node1", 99), 1);
  EXPECT_EQ(s->usageUpdates(), 0);
  // An unknown step.
  EXPECT_EQ(acctReport(string("node1.99.0"), "m1", 5), 0);
}

TEST_F(StepTest, AnAccountingReportWithoutItsStatusGetsNoAnswerAndStoresNothing) {
  ScheddStep* s = addStep(31, STATE_RUNNING, {"m1"}, Status::RUNNING);
  {
    Exchange x;
    x.serve<AcctUpdateInboundTransaction>(machine("m1"));
    x.request([&](VdStream& w) {
      string id = s->id();
      w.route(id);
    });
    EXPECT_EQ(x.status(), 0);
    EXPECT_TRUE(x.nothingMoreSent());
  }
  EXPECT_EQ(s->usageUpdates(), 0);
  EXPECT_EQ(s->step()->stepRusage().usage().ru_utime.tv_sec, 0);
}

// MachineFailure 2 from the central manager, with its answer.
int machineFailure(const string& id, std::vector<const char*> names) {
  Exchange x;
  x.serve<MachineFailureInboundTransaction>(machine("node1"));
  x.request([&](VdStream& w) {
    Element* e = Element::allocate_string(id);
    w.route(e);
    vd::freeElement(e);
    auto* v = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
    for (const char* n : names) v->append(string(n));
    e = v;
    w.route(e);
    vd::freeElement(e);
  });
  int a = x.answer();
  x.join();
  return a;
}

TEST_F(StepTest, MachineFailureAnswersByWhatTheListHolds) {
  // Every status terminated, Idle or Terminated: -2, nothing changed.
  ScheddStep* a = addStep(40, STATE_RUNNING, {"m1", "m2", "m3"}, Status::RUNNING);
  a->step()->machineList().statusOf("m1")->state(Status::COMPLETE);
  a->step()->machineList().statusOf("m2")->state(Status::IDLE);
  a->step()->machineList().statusOf("m3")->state(Status::TERMINATED);
  EXPECT_EQ(machineFailure(a->id(), {"m1", "m2", "m3"}), -2);
  EXPECT_EQ(statusOf(a, "m1"), Status::COMPLETE);
  EXPECT_EQ(statusOf(a, "m2"), Status::IDLE);

  // An unknown name anywhere: -1, no status changed, no machine record made.
  ScheddStep* b = addStep(41, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  EXPECT_EQ(machineFailure(b->id(), {"m1", "nosuchhost"}), -1);
  EXPECT_EQ(Machine::find_machine("nosuchhost"), nullptr);
  EXPECT_EQ(statusOf(b, "m1"), Status::RUNNING);
  // An unknown step: -1.
  EXPECT_EQ(machineFailure(string("node1.99.0"), {"m1"}), -1);
  EXPECT_TRUE(daemon_->orderCommands().empty());

  // Two live machines: both Vacated, the message on the second, which
  // lists every name, and the state machine run once.
  ScheddStep* c = addStep(42, STATE_RUNNING, {"m1", "m2", "m3", "node1"}, Status::RUNNING);
  c->step()->machineList().statusOf("node1")->state(Status::COMPLETE);
  EXPECT_EQ(machineFailure(c->id(), {"m1", "node1", "m2"}), 1);
  // The state machine ran once, for m2 with m1 failed too: only m3,
  // still running, is told to vacate.
  ASSERT_EQ(daemon_->orders.size(), 1u);
  EXPECT_EQ(daemon_->orders[0].command, 56);
  EXPECT_EQ(daemon_->orders[0].machine, "m3");
  EXPECT_EQ(c->step()->machineList().statusOf("m1")->messages().size(), 0);
  Status* second = c->step()->machineList().statusOf("m2");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->messages().size(), 1);
  std::string text = second->messages()[0].c_str();
  EXPECT_NE(text.find("\tm1\n\tnode1\n\tm2\n"), std::string::npos) << text;
  EXPECT_EQ(c->step()->state(), STATE_VACATE_PENDING);
}

TEST_F(StepTest, AMachineFailureWhoseAnswerIsLostIsUndone) {
  ScheddStep* s = addStep(43, STATE_RUNNING, {"m1"}, Status::RUNNING);
  {
    Exchange x;
    x.request([&](VdStream& w) {
      Element* e = Element::allocate_string(s->id());
      w.route(e);
      vd::freeElement(e);
      auto* v = static_cast<StringVectorElement*>(Element::allocate_array(kTypeStringVector));
      v->append(string("m1"));
      e = v;
      w.route(e);
      vd::freeElement(e);
    });
    x.closePeer();
    x.serve<MachineFailureInboundTransaction>(machine("node1"));
    x.join();
  }
  EXPECT_EQ(statusOf(s, "m1"), Status::RUNNING);
  EXPECT_EQ(s->step()->machineList().statusOf("m1")->messages().size(), 0);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_TRUE(daemon_->orderCommands().empty());
}

}  // namespace

namespace {

// A store that fails (the job queue file closed, as at shutdown) answers 0
// and puts the statuses back.
TEST_F(StepTest, AMachineFailureThatCannotBeStoredIsAnsweredZeroAndUndone) {
  ScheddStep* s = addStep(44, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING);
  daemon_->queueDoor().closeJobQueue("test");
  EXPECT_EQ(machineFailure(s->id(), {"m1"}), 0);
  EXPECT_EQ(statusOf(s, "m1"), Status::RUNNING);
  EXPECT_EQ(s->step()->machineList().statusOf("m1")->messages().size(), 0);
  EXPECT_EQ(s->step()->state(), STATE_RUNNING);
  EXPECT_TRUE(daemon_->orderCommands().empty());
}

}  // namespace
