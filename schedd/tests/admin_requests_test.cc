// Purge 71 and the accounting switches 113 and 145, on a real record
// stream with the test as vdctl or the master; the drain state that
// drain, flush and resume set.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "schedd/admin_requests.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/model/element.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

vd::PeerIdentity identity(uid_t uid, const char* user) { return peer_test::provedUser(uid, user); }

// Purge of `machines` as `who`, the record naming the sender itself; the
// answer, -100 for none.
int purge(const vd::PeerIdentity& who, std::vector<const char*> machines) {
  Exchange x;
  x.provePeer(&who);
  x.serve<ControlInboundTransaction>(machine("node1"));
  x.request([&](VdStream& w) {
    CtlParms p;
    // The record's identity is a claim; the proved peer decides.
    p.setOp(CtlParms::PURGE);
    p.user() = who.user;
    p.setCtlUid(static_cast<int>(who.uid));
    p.userName() = who.user;
    p.setUid(static_cast<int>(who.uid));
    for (const char* m : machines) p.machineList().insert(string(m));
    Element* e = &p;
    w.route(e);
  });
  int a = x.answer();
  x.join();
  return a;
}

TEST_F(StepTest, APurgeFromAnAdministratorVacatesTheStepsOfEachNamedMachine) {
  ScheddStep* a = addStep(60, STATE_RUNNING, {"m1"}, Status::RUNNING);
  ScheddStep* b = addStep(61, STATE_RUNNING, {"m2"}, Status::RUNNING);
  ScheddStep* c = addStep(62, STATE_RUNNING, {"m3"}, Status::RUNNING);
  ASSERT_TRUE(a && b && c);
  vd::PeerIdentity user = identity(60001, "vdtest1");
  EXPECT_EQ(purge(user, {"m1", "m2"}), -3);
  EXPECT_TRUE(daemon_->orderCommands().empty());
  vd::PeerIdentity root = identity(0, "root");
  EXPECT_EQ(purge(root, {}), -1);
  EXPECT_TRUE(daemon_->orderCommands().empty());
  // An unknown name is only logged; it makes no machine record.
  EXPECT_EQ(purge(root, {"m1", "nosuchhost", "m2"}), 1);
  EXPECT_EQ(Machine::find_machine("nosuchhost"), nullptr);
  std::vector<std::string> vacated;
  for (auto& o : daemon_->orders) {
    EXPECT_EQ(o.command, 56);
    vacated.push_back(o.machine);
  }
  EXPECT_EQ(vacated, (std::vector<std::string>{"m1", "m2"}));
}

// A step stands in the list of each of its machines: purging one of them
// vacates a three-machine step on all three, while status updates keep
// taking the step's lock.
TEST_F(StepTest, APurgeVacatesEveryMachineOfAWideStepWhileStatusesArrive) {
  ScheddStep* wide = addStep(63, STATE_RUNNING, {"m1", "m2", "m3"}, Status::RUNNING, MODE_PARALLEL);
  ScheddStep* one = addStep(64, STATE_RUNNING, {"m1"}, Status::RUNNING);
  ScheddStep* other = addStep(65, STATE_RUNNING, {"m2"}, Status::RUNNING);
  ASSERT_TRUE(wide && one && other);
  std::atomic<bool> stop{false};
  std::atomic<int> updates{0};
  std::thread statuses([&] {
    while (!stop.load()) {
      vd::ValueLockGuard g(wide->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
      updates++;
    }
  });
  // The updates are under way before the purge starts.
  ASSERT_TRUE(vd_test::eventually([&] { return updates.load() > 0; }));
  vd::PeerIdentity root = identity(0, "root");
  EXPECT_EQ(purge(root, {"m1"}), 1);
  stop = true;
  statuses.join();
  std::multiset<std::string> vacated;
  for (auto& o : daemon_->orders) {
    EXPECT_EQ(o.command, 56);
    vacated.insert(o.machine);
  }
  EXPECT_EQ(vacated, (std::multiset<std::string>{"m1", "m1", "m2", "m3"}));
}

TEST_F(StepTest, APurgeThatCannotBeDecodedGetsNoAnswer) {
  vd::PeerIdentity root = identity(0, "root");
  Exchange x;
  x.provePeer(&root);
  x.serve<ControlInboundTransaction>(machine("node1"));
  x.request([&](VdStream& w) {
    Element* e = Element::allocate_string(string("purge m1"));
    w.route(e);
    vd::freeElement(e);
  });
  EXPECT_EQ(x.status(), 0);
  EXPECT_TRUE(x.nothingMoreSent());
}

// Under DCE or the TQSEC mechanism, neither of which exists here, no
// administrator can be proved: root's purge is refused and nothing moves.
class ForeignSecurityPurgeTest : public StepTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string extraConfig() override { return GetParam(); }
};

TEST_P(ForeignSecurityPurgeTest, NobodyIsAnAdministrator) {
  ASSERT_NE(addStep(63, STATE_RUNNING, {"m1"}, Status::RUNNING), nullptr);
  EXPECT_EQ(purge(identity(0, "root"), {"m1"}), -3);
  EXPECT_TRUE(daemon_->orderCommands().empty());
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ForeignSecurityPurgeTest,
                         ::testing::Values("DCE_ENABLEMENT = true\n", "SECURITY_MECHANISM = TQSEC\n"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == 'D' ? "Dce" : "Tqsec");
                         });

// The master's switch `T` carrying `e`; the answer.
template <class T>
int accountingSwitch(Element* e) {
  Exchange x;
  x.serve<T>(machine("node1"));
  x.request([&](VdStream& w) { w.route(e); });
  vd::freeElement(e);
  int a = x.answer();
  x.join();
  return a;
}

TEST_F(StepTest, EachAccountingSwitchChangesOnlyItsOwnBit) {
  std::atomic<int>& word = daemon_->historySettings().accounting;
  word.store(kAcctJob | kAcctReservation);
  EXPECT_EQ(accountingSwitch<ControlAccountingCommand>(Element::allocate_int(0)), 1);
  EXPECT_EQ(word.load(), kAcctReservation);
  EXPECT_EQ(accountingSwitch<ControlReservationAccountingCommand>(Element::allocate_int(0)), 1);
  EXPECT_EQ(word.load(), 0);
  EXPECT_EQ(accountingSwitch<ControlAccountingCommand>(Element::allocate_int(7)), 1);
  EXPECT_EQ(word.load(), kAcctJob);
  // Not an integer: acknowledged, nothing changed.
  EXPECT_EQ(accountingSwitch<ControlReservationAccountingCommand>(Element::allocate_string(string("1"))), 1);
  EXPECT_EQ(word.load(), kAcctJob);
  EXPECT_EQ(accountingSwitch<ControlReservationAccountingCommand>(Element::allocate_int(1)), 1);
  EXPECT_EQ(word.load(), kAcctJob | kAcctReservation);
}

TEST_F(StepTest, ASighupKeepsTheAccountingTheMasterSwitched) {
  daemon_->initHistoryFiles();
  std::atomic<int>& word = daemon_->historySettings().accounting;
  int seeded = word.load();
  EXPECT_EQ(accountingSwitch<ControlAccountingCommand>(Element::allocate_int((seeded & kAcctJob) ? 0 : 1)), 1);
  int switched = word.load();
  EXPECT_NE(switched, seeded);
  daemon_->initHistoryFiles();
  EXPECT_EQ(word.load(), switched);
}

// Drain, flush and resume from every state, with no active step and with
// one: each replaces the state by its own value; the last active step's
// end turns draining into drained.
TEST_F(StepTest, DrainFlushAndResumeSetTheStateByWhetherAStepIsActive) {
  struct Case {
    int code;  // 45 drain, 47 flush, 46 resume
    int idle;  // the state without an active step
    int active;  // with one
  };
  const Case kCases[] = {{45, 1, 2}, {47, 3, 4}, {46, 0, 0}};
  auto run = [&](int code) {
    return code == 45 ? daemon_->drainCommand() : code == 47 ? daemon_->flushCommand() : daemon_->resumeCommand();
  };
  ScheddStep* running = nullptr;
  for (bool active : {false, true}) {
    if (active) {
      running = addStep(70, STATE_RUNNING, {"m1"}, Status::RUNNING);
      ASSERT_NE(running, nullptr);
    }
    for (int from = 0; from <= 4; ++from) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.code) + " from " + std::to_string(from) + (active ? " with" : " without") +
                     " an active step");
        daemon_->setDrainState(from);
        EXPECT_EQ(run(c.code), 1);
        EXPECT_EQ(daemon_->drainState(), active ? c.active : c.idle);
      }
    }
  }
  daemon_->drainCommand();
  ASSERT_EQ(daemon_->drainState(), 2);
  report(running, "m1", Status::COMPLETE);
  EXPECT_EQ(running->step()->state(), STATE_COMPLETED);
  EXPECT_EQ(daemon_->drainState(), 1);
}

}  // namespace
