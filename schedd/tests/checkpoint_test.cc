// Checkpoint orders (94) and events (93, 146) on real record streams: the
// test is the API client ordering a checkpoint, the machine daemon relaying
// the starter's events, and another queue daemon relaying a remote event.
#include <gtest/gtest.h>

#include "schedd/checkpoint_transactions.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/step_test_support.h"
#include "tests/support/test_users.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/remote_cmd_parms.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

class CheckpointTest : public StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    std::string why = vd_test::ensureTestUsers();
    ASSERT_EQ(why, "") << why;
  }
  // A running step of job `number` owned by vdtest2 on m1 and m2.
  ScheddStep* ownedStep(int number, int state = STATE_RUNNING) {
    ScheddStep* s = addStep(number, state, {"m1", "m2"}, state == STATE_IDLE ? Status::IDLE : Status::RUNNING);
    Credential* c = new Credential();
    const vd_test::TestUser& u = vd_test::testUser(1);
    c->setIdentity(string(u.name.c_str()), u.uid, string(u.name.c_str()), u.gid);
    s->step()->job()->setCredential(c);
    dynamic_cast<JobStep*>(s->step())->stepVars().setCheckpoint(CKPT_USER_INITIATED);
    return s;
  }
  static vd::PeerIdentity user(int i) {
    const vd_test::TestUser& u = vd_test::testUser(i);
    vd::PeerIdentity p;
    p.method = vd::PeerMethod::kMunge;
    p.uid = u.uid;
    p.user = u.name.c_str();
    p.host = "node1";
    p.in_cluster = true;
    return p;
  }
  static vd::PeerIdentity daemonOf(const char* host) {
    vd::PeerIdentity p;
    p.method = vd::PeerMethod::kMunge;
    p.uid = 0;
    p.user = "root";
    p.host = host;
    p.in_cluster = true;
    return p;
  }
  // An order of `type` for `id` with the requester port 7000, as `who`
  // from node1; the order's acknowledgement.
  int order(const vd::PeerIdentity& who, const string& id, int type) {
    Exchange x;
    x.provePeer(&who);
    x.serve<ScheddCkptOrderInboundTransaction>(machine("node1"));
    x.request([&](VdStream& w) {
      CkptParms p;
      p.stepId() = id;
      p.userName() = who.user;
      p.setUid(static_cast<int>(who.uid));
      p.requesterHost() = "m3";  // a host the body claims; never believed
      p.setRequesterPort(7000);
      p.setCkptType(type);
      Element* e = &p;
      w.route(e);
    });
    int a = x.answer();
    x.join();
    return a;
  }
  // Event `event` for `id` from machine `from` with return code `rc`.
  int event(const char* from, const string& id, int ev, int rc = 0, const char* text = "") {
    vd::PeerIdentity d = daemonOf(from);
    Exchange x;
    x.provePeer(&d);
    x.serve<ScheddCkptUpdateInboundTransaction>(machine(from));
    x.request([&](VdStream& w) {
      CkptUpdateData r;
      r.stepId() = id;
      r.setEvent(ev);
      r.setStartTime(ev == CkptUpdateData::kStart ? 5000 : 0);
      r.setReturnCode(rc);
      r.message() = text;
      Element* e = &r;
      w.route(e);
    });
    int a = x.answer();
    x.join();
    return a;
  }
  // The start-failure texts sent to listeners so far.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(daemon_->mu);
    for (auto& o : daemon_->sent) {
      auto* t = dynamic_cast<CkptUpdateOutboundTransaction*>(o.t);
      if (t && t->record()->event() == CkptUpdateData::kStartFailed) out.push_back(t->record()->message().c_str());
    }
    return out;
  }
  bool waitForOrder() {
    return waitFor([&] {
      std::lock_guard<std::mutex> g(daemon_->mu);
      return !daemon_->orders.empty();
    });
  }
};

TEST_F(CheckpointTest, TheOwnersOrderReachesTheFirstMachineAndTheEventsTheirListeners) {
  ScheddStep* s = ownedStep(20);
  EXPECT_EQ(order(user(1), s->id(), 1), 1);
  ASSERT_TRUE(waitForOrder()) << "the order to the first machine";
  EXPECT_EQ(daemon_->orders[0].command, 94);
  EXPECT_EQ(daemon_->orders[0].machine, "m1");
  EXPECT_EQ(daemon_->orders[0].t->routeFlag(), 0x2400005E);
  EXPECT_EQ(s->step()->checkpointing(), 1);
  // The requester is the connection's machine, not the body's.
  EXPECT_EQ(std::string(s->step()->ckptRequesterHost().c_str()), "node1");
  EXPECT_EQ(s->step()->ckptRequesterPort(), 7000);
  EXPECT_TRUE(failures().empty());

  // Start, then a completed end: the central manager hears both, the
  // listener the end; the restart flag is set and the markers cleared.
  EXPECT_EQ(event("m1", s->id(), CkptUpdateData::kStart), 1);
  EXPECT_EQ(s->step()->ckptStartTime(), 5000);
  EXPECT_EQ(s->step()->ckptRunning(), 1);
  EXPECT_EQ(event("m1", s->id(), CkptUpdateData::kEndCompleted, 0), 1);
  EXPECT_EQ(daemon_->reportCommands(), std::vector<int>({93, 93}));
  {
    std::lock_guard<std::mutex> g(daemon_->mu);
    ASSERT_EQ(daemon_->sent.size(), 1u);
    EXPECT_EQ(daemon_->sent[0].machine, "node1:7000");
    EXPECT_EQ(daemon_->sent[0].t->routeFlag(), 0x2800005D);
  }
  JobStep* js = dynamic_cast<JobStep*>(s->step());
  EXPECT_NE(js->stepVars().flags() & VARS_RESTART_FROM_CKPT, 0);
  EXPECT_EQ(s->step()->checkpointing(), 0);
  EXPECT_EQ(s->step()->ckptRequesterPort(), -1);
  EXPECT_EQ(s->step()->ckptPendingType(), 0);
  EXPECT_EQ(s->step()->ckptStartTime(), 0);
  EXPECT_EQ(s->step()->ckptRunning(), 0);
}

TEST_F(CheckpointTest, EachRefusalGoesBackWithItsMessage) {
  ScheddStep* idle = ownedStep(21, STATE_IDLE);
  EXPECT_EQ(order(user(1), idle->id(), 1), 1);
  ScheddStep* off = ownedStep(22);
  dynamic_cast<JobStep*>(off->step())->stepVars().setCheckpoint(2);
  EXPECT_EQ(order(user(1), off->id(), 1), 1);
  ScheddStep* other = ownedStep(23);
  EXPECT_EQ(order(user(0), other->id(), 1), 1);
  EXPECT_EQ(order(user(1), string("node1.99.0"), 1), 1);
  std::vector<std::string> texts = failures();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find("is not running, current state = "), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("checkpointing is not enabled"), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("is not authorized to checkpoint the job"), std::string::npos) << texts[2];
  EXPECT_NE(texts[3].find("job step not found"), std::string::npos) << texts[3];
  // The refused orders' markers are put back.
  for (ScheddStep* s : {idle, off, other}) {
    EXPECT_EQ(s->step()->checkpointing(), 0);
    EXPECT_EQ(s->step()->ckptRequesterPort(), -1);
  }
  EXPECT_TRUE(daemon_->orderCommands().empty());
}

TEST_F(CheckpointTest, ASecondOrderIsRefusedAndTheFirstOrdersMarkersStay) {
  ScheddStep* s = ownedStep(24);
  EXPECT_EQ(order(user(1), s->id(), 3), 1);
  ASSERT_TRUE(waitForOrder());
  EXPECT_EQ(order(user(1), s->id(), 1), 1);
  std::vector<std::string> texts = failures();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("a checkpoint is pending or already in progress"), std::string::npos) << texts[0];
  EXPECT_EQ(s->step()->checkpointing(), 1);
  EXPECT_EQ(s->step()->ckptPendingType(), 3);
  EXPECT_EQ(s->step()->ckptRequesterPort(), 7000);
  // The end of a type-3 order holds the step; a failed one leaves the
  // restart flag alone.
  EXPECT_EQ(event("m2", s->id(), CkptUpdateData::kEndFailed, -1), 1);
  EXPECT_NE(s->step()->flags() & USER_HOLD, 0u);
  EXPECT_EQ(dynamic_cast<JobStep*>(s->step())->stepVars().flags() & VARS_RESTART_FROM_CKPT, 0);
}

TEST_F(CheckpointTest, TheDeliveryGivenUpTellsTheRequester) {
  ScheddStep* s = ownedStep(25);
  EXPECT_EQ(order(user(1), s->id(), 1), 1);
  ASSERT_TRUE(waitForOrder());
  auto* t = dynamic_cast<CkptOrderOutboundTransaction*>(daemon_->orders[0].t);
  ASSERT_NE(t, nullptr);
  int attempts = 1;
  while (t->reInit(attempts) == 1) attempts++;
  std::vector<std::string> texts = failures();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("cannot be sent to the Startd on node m1"), std::string::npos) << texts[0];
  EXPECT_EQ(s->step()->checkpointing(), 0);
  EXPECT_EQ(s->step()->ckptRequesterPort(), -1);
}

TEST_F(CheckpointTest, AnEventFromAMachineThatIsNotTheStepsChangesNothing) {
  ScheddStep* s = ownedStep(26);
  s->step()->setCkptRequesterPort(7000);
  EXPECT_EQ(event("m3", s->id(), CkptUpdateData::kEndCompleted, 0, "forged"), 1);
  EXPECT_EQ(std::string(s->step()->message().c_str()), "");
  EXPECT_EQ(s->step()->ckptRequesterPort(), 7000);
  EXPECT_TRUE(daemon_->reportCommands().empty());
  // A start failure without a recorded start tells nobody but the
  // requester, and clears the markers.
  EXPECT_EQ(event("m2", s->id(), CkptUpdateData::kStartFailed, -1, "no space"), 1);
  EXPECT_EQ(std::string(s->step()->message().c_str()), "no space");
  EXPECT_EQ(s->step()->ckptRequesterPort(), -1);
  EXPECT_TRUE(daemon_->reportCommands().empty());
  EXPECT_EQ(failures().size(), 1u);
}

// 146 relays only towards a configured cluster's own outbound queue daemon.
class RemoteCheckpointTest : public CheckpointTest {
 protected:
  std::string extraConfig() override {
    std::string admin = write("Vandl_admin", "east: type = cluster\n outbound_hosts = m2\n inbound_hosts = m2\n");
    return "ADMIN_FILE = " + admin + "\n";
  }
};

TEST_F(RemoteCheckpointTest, ARemoteEventNamingAnUnconfiguredClusterIsNotRelayed) {
  for (const char* cluster : {"west", "east"}) {
    SCOPED_TRACE(cluster);
    vd::PeerIdentity d = daemonOf("m1");
    Exchange x;
    x.provePeer(&d);
    x.serve<ScheddRemoteCkptUpdateInboundTransaction>(machine("m1"));
    x.request([&](VdStream& w) {
      CkptUpdateData r;
      r.stepId() = "east.4.0";
      r.setEvent(CkptUpdateData::kEndCompleted);
      RemoteCmdParms* route = new RemoteCmdParms();
      route->origClusterName() = cluster;
      route->localOutboundSchedd() = "m3";
      route->origHostName() = "m3";
      route->setSocketPort(9000);
      r.setRemoteRoute(route);
      Element* e = &r;
      w.route(e);
    });
    EXPECT_EQ(x.answer(), 1);
    x.join();
  }
  // m3 is none of east's outbound hosts: nothing was relayed anywhere.
  std::lock_guard<std::mutex> g(daemon_->mu);
  EXPECT_TRUE(daemon_->sent.empty());
}

}  // namespace
