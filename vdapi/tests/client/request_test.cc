// The request calls and the job control commands' objects against a
// scripted central manager: what they send, how they read the answers,
// and the interface version check.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/vector.h"
#include "vdapi/client/job_command.h"
#include "vdapi/client/remote_return_transaction.h"
#include "vdapi/base/names.h"
#include "vdapi/client/request_api.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/tests/client/client_test_support.h"

namespace vd_test {
namespace {

class RequestTest : public ClientTest {
 protected:
  std::string admin() override {
    return "node1: type = machine\nnode2: type = machine\n"
           "c1: type = cluster\n  local = true\n  outbound_hosts = node2\n  inbound_hosts = node2\n"
           "c2: type = cluster\n  inbound_hosts = node2\n";
  }
};

TEST_F(RequestTest, CancelAnswersSentRefusedOrNotSent) {
  std::mutex lock;
  std::vector<std::string> users;
  int next = 0;
  const int kAnswers[] = {1, -1, 0, 7};
  peer_->on(vd::kCmdCancel, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    int answer;
    {
      std::lock_guard<std::mutex> hold(lock);
      auto* p = dynamic_cast<VdCancelParms*>(e);
      users.push_back(p && p->userList().size() == 1 ? p->userList()[0].c_str() : "?");
      answer = kAnswers[next++];
    }
    vd::freeElement(e);
    r.answerInt(answer);
  });
  startClient();
  VdCancelCommand command("vdcancel");
  EXPECT_EQ(command.verifyConfig(), 0);
  const int kOutcomes[] = {1, -1, 0, 0};
  for (int expected : kOutcomes) {
    VdCancelParms parms;
    parms.userList().insert(string("vdtest1"));
    EXPECT_EQ(command.sendTransaction(&parms, 2), expected);
  }
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], "vdtest1");
}

TEST_F(RequestTest, ACommandWithoutAnAnswerIsNotSent) {
  peer_->on(vd::kCmdHold, [&](ScriptedRequest& r) { vd::freeElement(readRequest(r)); });
  startClient();
  peer_->misbehave(Misbehaviour::kCloseAfterHeader);
  VdHoldCommand command("vdhold");
  VdHoldParms parms;
  EXPECT_EQ(command.sendTransaction(&parms, 2), 0);
  EXPECT_GT(vd_error(nullptr, 0), 0);
}

TEST_F(RequestTest, ARemoteCommandGetsItsAnswerBack) {
  peer_->on(vd::kCmdRemoteCmd, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* p = dynamic_cast<CmdParms*>(e);
    r.answerInt(p && p->remoteCmdParms() ? 0 : -1);
    if (p != nullptr && p->remoteCmdParms() != nullptr) {
      RemoteCmdParms* route = p->remoteCmdParms();
      auto* a = new ReturnData(0);
      a->get_ref("test");
      vd::addressReturnData(*a, *route);
      a->setRc(1);
      a->messages() = "held in c2\n";
      string why;
      std::unique_ptr<vd::OutboundConnection> c =
          vd::OutboundConnection::open(route->origHostName().c_str(), route->socketPort(), 2, &why);
      if (c && c->beginTransaction(136, vd::routeWord(2, 1, 136))) {
        RemoteReturnDataOutboundTransaction t(a, nullptr, true);
        t.get_ref("test");
        t.get_ref("test");
        t.executeCommand(&c->stream());
      }
      a->rel_ref("test");
    }
    vd::freeElement(e);
  });
  startClient();
  VdHoldCommand command("vdhold");
  VdHoldParms parms;
  parms.setHoldType(HOLD_USER);
  EXPECT_EQ(command.sendRemoteCommand(&parms, "c2"), 1);
  VdError* none = nullptr;
  EXPECT_EQ(vd_error(&none, 0), 1);  // the answer's text is kept for vd_error
}

TEST_F(RequestTest, AnotherInterfaceVersionIsRefused) {
  startClient();
  VdReservationParam reservation = {};
  VdBindParam bind = {};
  char* id = nullptr;
  const struct {
    const char* call;
    std::function<int(int, VdError**)> run;
  } kCalls[] = {
      {"vd_modify", [](int v, VdError** e) { return vd_modify(v, e, nullptr, nullptr); }},
      {"vd_preempt_jobs", [](int v, VdError** e) { return vd_preempt_jobs(v, e, nullptr, nullptr); }},
      {"vd_move_job", [](int v, VdError** e) { return vd_move_job(v, e, nullptr); }},
      {"vd_run_scheduler", [](int v, VdError** e) { return vd_run_scheduler(v, e); }},
      {"vd_init_reservation_param", [&](int v, VdError** e) { return vd_init_reservation_param(v, e, &reservation); }},
      {"vd_make_reservation", [&](int v, VdError** e) { return vd_make_reservation(v, e, &reservation); }},
      {"vd_change_reservation", [&](int v, VdError** e) { return vd_change_reservation(v, e, &id, nullptr); }},
      {"vd_remove_reservation",
       [](int v, VdError** e) { return vd_remove_reservation(v, e, nullptr, nullptr, nullptr, nullptr); }},
      {"vd_bind", [&](int v, VdError** e) { return vd_bind(v, e, &bind); }},
  };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.call);
    for (int version : {0, 329, 331, -330}) {
      VdError* err = nullptr;
      EXPECT_EQ(c.run(version, &err), -1);
      ASSERT_NE(err, nullptr);
      EXPECT_NE(std::string(err->text()).find("330"), std::string::npos) << err->text();
      delete err;
    }
  }
  EXPECT_EQ(peer_->connections(), 0);
}

TEST_F(RequestTest, ModifyAcceptedAndRefused) {
  std::mutex lock;
  std::string seen;
  int calls = 0;
  peer_->on(vd::kCmdJobModify, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    int call;
    {
      std::lock_guard<std::mutex> hold(lock);
      auto* p = dynamic_cast<VdModifyParms*>(e);
      if (p && p->words().size() == 1 && p->stepList().size() == 1) {
        seen = std::to_string(p->words()[0]) + " " + p->texts()[0].c_str() + " " + p->stepList()[0].c_str();
      }
      call = calls++;
    }
    vd::freeElement(e);
    if (call == 0) {
      r.answerInt(0);
      return;
    }
    r.answerInt(3);
    // The codes and the texts as an int vector and a string vector element.
    string text("class short is not allowed");
    r.stream.encode();
    int type = kTypeIntVector, n = 1, v = 3;
    xdr_int(r.stream.xdrs(), &type);
    xdr_int(r.stream.xdrs(), &n);
    xdr_int(r.stream.xdrs(), &v);
    type = kTypeStringVector;
    xdr_int(r.stream.xdrs(), &type);
    xdr_int(r.stream.xdrs(), &n);
    r.stream.route(text);
    r.stream.endofrecord(1);
  });
  startClient();
  int factor = 5;
  VdModifyParam m = {MODIFY_EXECUTION_FACTOR, &factor};
  VdModifyParam* mods[] = {&m, nullptr};
  char step[] = "node1.3.0";
  char* steps[] = {step, nullptr};
  VdError* err = nullptr;
  EXPECT_EQ(vd_modify(330, &err, mods, steps), 0);
  EXPECT_EQ(err, nullptr);
  char cls[] = "short";
  VdModifyParam c = {MODIFY_CLASS, cls};
  VdModifyParam* mods2[] = {&c, nullptr};
  EXPECT_EQ(vd_modify(330, &err, mods2, steps), 3);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("class short is not allowed"), std::string::npos) << err->text();
  delete err;
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seen, "4 short node1.3.0");
  // A modification without a value is refused before anything is sent.
  VdModifyParam empty = {MODIFY_SYSPRIO, nullptr};
  VdModifyParam* mods3[] = {&empty, nullptr};
  err = nullptr;
  EXPECT_EQ(vd_modify(330, &err, mods3, steps), -1);
  delete err;
}

TEST_F(RequestTest, PreemptAndRunScheduler) {
  std::mutex lock;
  std::string seen;
  peer_->on(vd::kCmdPreemptJobs, [&](ScriptedRequest& r) {
    int op = -1, method = -1;
    Vector<string> users(0, 5), hosts(0, 5), jobs(0, 5);
    bool ok = r.readInt(op) && r.readInt(method) && r.stream.route(users) && r.stream.route(hosts) &&
              r.stream.route(jobs);
    r.stream.skiprecord();
    {
      std::lock_guard<std::mutex> hold(lock);
      if (ok) seen = std::to_string(op) + " " + std::to_string(method) + " " + std::to_string(jobs.size());
    }
    r.stream.encode();
    int rc = 0;
    string text;
    xdr_int(r.stream.xdrs(), &rc);
    r.stream.route(text);
    r.stream.endofrecord(1);
  });
  peer_->on(vd::kCmdRunScheduler, [&](ScriptedRequest& r) {
    r.stream.skiprecord();
    r.answerInt(0);
  });
  startClient();
  char job[] = "node1.4";
  char* jobs[] = {job, nullptr};
  VdPreemptParam p = {0, preemptMethodEnum("vc"), nullptr, nullptr, jobs};
  VdPreemptParam* list[] = {&p, nullptr};
  VdError* err = nullptr;
  EXPECT_EQ(vd_preempt_jobs(330, &err, list, nullptr), 0);
  EXPECT_EQ(vd_run_scheduler(330, &err), 0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(preemptMethodEnum("xx"), -1);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seen, "0 1 1");
}

}  // namespace
}  // namespace vd_test
