// The request calls and the job control commands' objects against a
// scripted central manager: what they send, how they read the answers,
// and the interface version check.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <thread>

#include "common/vector.h"
#include "vdapi/client/job_command.h"
#include "vdapi/history/acct_mrg_command.h"
#include "vdapi/client/remote_return_transaction.h"
#include "vdapi/base/names.h"
#include "vdapi/client/request_api.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/tests/client/client_test_support.h"
#include "vdapi/tests/submit/submit_test_support.h"

namespace vd_test {
namespace {

// The fixture describes two machines and two clusters. c1 is marked local and c2 is not, so a
// command aimed at "c2" has to travel as a remote command, and node2 is the machine named for the
// traffic between the clusters. Tests that need another layout override admin().
class ClientRequestTest : public ClientTest {
 protected:
  std::string admin() override {
    return "node1: type = machine\nnode2: type = machine\n"
           "c1: type = cluster\n  local = true\n  outbound_hosts = node2\n  inbound_hosts = node2\n"
           "c2: type = cluster\n  inbound_hosts = node2\n";
  }
};

TEST_F(ClientRequestTest, CancelAnswersSentRefusedOrNotSent) {
  std::mutex lock;
  std::vector<std::string> users;
  int next = 0;
  // These answers pair up by position with kOutcomes below: 1 gives 1, -1 gives -1 and 0 gives 0.
  // The last one, 7, also gives 0, so a word outside the known answers counts as not sent.
  const int kAnswers[] = {1, -1, 0, 7};
  peer_->on(vd::kCmdCancel, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    int answer;
    {
      std::lock_guard<std::mutex> hold(lock);
      auto* p = dynamic_cast<VdCancelParms*>(e);
      users.push_back(p && p->userList().size() == 1 ? p->userList()[0].c_str() : "?");
      // The index has no bound of its own, so the test may send no more requests than kAnswers has
      // entries. The name and the answer are taken under one lock, which keeps users and next in
      // step.
      answer = kAnswers[next++];
    }
    vd::freeElement(e);
    // The answer goes out after the name is stored, so a client that has read its answer can rely
    // on the entry being in users.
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

// The forced cancel sends the machines as one string list and reads the
// central manager's word like any job control request.
TEST_F(ClientRequestTest, ForcedCancelNamesTheMachines) {
  std::mutex lock;
  std::vector<std::string> seen;
  int next = 0;
  const int kAnswers[] = {1, -1};
  peer_->on(169, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    Vector<string> hosts(0, 5);
    // The text starts empty when the element is a readable string vector and with "?" otherwise,
    // so a malformed request fails the comparison with "node1 node3 ". The null test must come
    // first because the later tests call through e.
    std::string text = e != nullptr && e->type() == kTypeStringVector && e->to_vector(hosts) ? "" : "?";
    for (int i = 0; i < hosts.size(); ++i) text += std::string(hosts[i].c_str()) + " ";
    vd::freeElement(e);
    int answer;
    {
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back(text);
      answer = kAnswers[next++];
    }
    r.answerInt(answer);
  });
  startClient();
  VdCancelCommand command("vdcancel -f");
  Vector<string> hosts(0, 5);
  EXPECT_EQ(command.sendTransaction(hosts), 0);  // no machine: nothing is sent
  hosts.insert(string("node1"));
  hosts.insert(string("node3"));
  EXPECT_EQ(command.sendTransaction(hosts), 1);
  EXPECT_EQ(command.sendTransaction(hosts), -1);
  // From here the peer closes once it has the header, so the handler does not run a third time.
  // That matters twice: kAnswers has only two entries, and seen must still hold two texts at the
  // end.
  peer_->misbehave(Misbehaviour::kCloseAfterHeader);
  EXPECT_EQ(command.sendTransaction(hosts), 0);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "node1 node3 ");
}

// A connection lost before the answer arrives gives the same 0 as an answer of 0. The difference
// lies in the message left behind, which vd_error must still be able to report after the call.
TEST_F(ClientRequestTest, ACommandWithoutAnAnswerIsNotSent) {
  peer_->on(vd::kCmdHold, [&](ScriptedRequest& r) { vd::freeElement(readRequest(r)); });
  startClient();
  peer_->misbehave(Misbehaviour::kCloseAfterHeader);
  VdHoldCommand command("vdhold");
  VdHoldParms parms;
  EXPECT_EQ(command.sendTransaction(&parms, 2), 0);
  EXPECT_GT(vd_error(nullptr, 0), 0);
}

// A remote command is answered in two stages. The peer first accepts the request on the same
// connection, then opens a connection of its own to the host and port named in the request's route
// and delivers a ReturnData there. The client must therefore be listening while it waits. The 1
// set with setRc is what sendRemoteCommand returns.
TEST_F(ClientRequestTest, ARemoteCommandGetsItsAnswerBack) {
  peer_->on(vd::kCmdRemoteCmd, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* p = dynamic_cast<CmdParms*>(e);
    // The first answer is 0 only if the request carries its route. Without one there is nowhere to
    // send the result, so the answer is -1 and the second stage is left out.
    r.answerInt(p && p->remoteCmdParms() ? 0 : -1);
    if (p != nullptr && p->remoteCmdParms() != nullptr) {
      RemoteCmdParms* route = p->remoteCmdParms();
      auto* a = new ReturnData(0);
      // This reference keeps the ReturnData alive while the transaction uses it. It is given back
      // by rel_ref under the same name, whether or not the connection could be opened.
      a->get_ref("test");
      vd::addressReturnData(*a, *route);
      a->setRc(1);
      a->messages() = "held in c2\n";
      string why;
      std::unique_ptr<vd::OutboundConnection> c =
          vd::OutboundConnection::open(route->origHostName().c_str(), route->socketPort(), 2, &why);
      if (c && c->beginTransaction(136, vd::routeWord(2, 1, 136))) {
        // The transaction is a local object and ends with its scope. The two references taken on
        // it are not released in this handler.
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
  parms.setHoldType(HOLD_TYPE_USER);
  EXPECT_EQ(command.sendRemoteCommand(&parms, "c2"), 1);
  VdError* none = nullptr;
  EXPECT_EQ(vd_error(&none, 0), 1);  // the answer's text is kept for vd_error
}

// Only 330 is accepted, so the test tries both neighbours, zero and the negated number. Most calls
// get null lists, and the message must still name 330, which means the version has to be checked
// before the other arguments. No connection may be opened by any of them.
TEST_F(ClientRequestTest, AnotherInterfaceVersionIsRefused) {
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
      // Each round starts with a null pointer, so a non-null value afterwards was set by this
      // call. The error object belongs to the caller, who deletes it.
      VdError* err = nullptr;
      EXPECT_EQ(c.run(version, &err), -1);
      ASSERT_NE(err, nullptr);
      EXPECT_NE(std::string(err->text()).find("330"), std::string::npos) << err->text();
      delete err;
    }
  }
  EXPECT_EQ(peer_->connections(), 0);
}

TEST_F(ClientRequestTest, ModifyAcceptedAndRefused) {
  std::mutex lock;
  std::string seen;
  int calls = 0;
  peer_->on(vd::kCmdJobModify, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    int call;
    {
      std::lock_guard<std::mutex> hold(lock);
      auto* p = dynamic_cast<VdModifyParms*>(e);
      // The sizes are checked before the first elements are used. seen is overwritten by each
      // well-formed request, so at the end it describes the second call: code 4, the text "short"
      // and the step.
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
    // A refusal takes two records: the result word, then the details. The client must go on
    // reading after a 3, whereas the 0 above ends the exchange at once.
    r.answerInt(3);
    // The codes and the texts as an int vector and a string vector element.
    string text("class short is not allowed");
    r.stream.encode();
    // The record holds two vectors, each as type, count and elements: the int type, 1, 3, then the
    // string type, 1 and the text. n serves as the count of both, so code and text match by
    // position.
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
  // The code decides what the value pointer refers to: an int for the execution factor, a
  // character string for the class further down. The lists carry no count and end with a null
  // pointer.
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
  // The lock is held to the end of the test. Calls placed after this line must not reach the
  // handler, which takes the same mutex.
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seen, "4 short node1.3.0");
  // A modification without a value is refused before anything is sent.
  VdModifyParam empty = {MODIFY_SYSPRIO, nullptr};
  VdModifyParam* mods3[] = {&empty, nullptr};
  err = nullptr;
  EXPECT_EQ(vd_modify(330, &err, mods3, steps), -1);
  delete err;
}

TEST_F(ClientRequestTest, PreemptAndRunScheduler) {
  std::mutex lock;
  std::string seen;
  peer_->on(vd::kCmdPreemptJobs, [&](ScriptedRequest& r) {
    int op = -1, method = -1;
    Vector<string> users(0, 5), hosts(0, 5), jobs(0, 5);
    // The fields are read in the order they travel: operation, method, users, hosts, jobs. The &&
    // chain stops at the first failed read, and seen then stays empty, so a short record fails the
    // test.
    bool ok = r.readInt(op) && r.readInt(method) && r.stream.route(users) && r.stream.route(hosts) &&
              r.stream.route(jobs);
    r.stream.skiprecord();
    {
      std::lock_guard<std::mutex> hold(lock);
      if (ok) seen = std::to_string(op) + " " + std::to_string(method) + " " + std::to_string(jobs.size());
    }
    r.stream.encode();
    // The result word and a text share one record here, so answerInt, which sends the word alone,
    // does not fit. The text is written even when it is empty because the client reads it after
    // the word.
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
  // "vc" maps to method 1 and the single entry in jobs gives a count of 1, so the handler records
  // "0 1 1". The two null pointers leave the user and host lists out.
  VdPreemptParam p = {0, preemptMethodEnum("vc"), nullptr, nullptr, jobs};
  VdPreemptParam* list[] = {&p, nullptr};
  VdError* err = nullptr;
  EXPECT_EQ(vd_preempt_jobs(330, &err, list, nullptr), 0);
  EXPECT_EQ(vd_run_scheduler(330, &err), 0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(preemptMethodEnum("xx"), -1);
  // A method outside the table is refused before anything is sent.
  VdPreemptParam bad = {0, 5, nullptr, nullptr, jobs};
  VdPreemptParam* badList[] = {&bad, nullptr};
  EXPECT_EQ(vd_preempt_jobs(330, &err, badList, nullptr), -1);
  ASSERT_NE(err, nullptr);
  delete err;
  err = nullptr;
  // One header in total shows that the refused list never reached the central manager.
  EXPECT_EQ(peer_->headers(vd::kCmdPreemptJobs), 1);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seen, "0 1 1");
}


// Writes the answer of a reservation request: the result word and the
// given texts and ints, in one record.
void answerReservation(ScriptedRequest& r, int rc, std::initializer_list<const char*> texts, int count = -1) {
  r.stream.encode();
  xdr_int(r.stream.xdrs(), &rc);
  for (const char* t : texts) {
    string text(t);
    r.stream.route(text);
  }
  if (count >= 0) xdr_int(r.stream.xdrs(), &count);
  r.stream.endofrecord(1);
}

// The queue daemon's answer to MakeReservation: the result word alone,
// then the reservation's number and the daemon's host in a second record.
void answerMakeReservation(ScriptedRequest& r, int rc, int number, const char* host) {
  r.answerInt(rc);
  r.stream.encode();
  xdr_int(r.stream.xdrs(), &number);
  string h(host);
  r.stream.route(h);
  r.stream.endofrecord(1);
}

// What a MakeReservation record asks for, in one line.
std::string describe(VdMakeReservationParms& p) {
  // Entries are joined by commas and an empty list gives no text, so "h=" in the result means that
  // no host was sent. The brackets around the step id make an empty one visible in the same way.
  auto list = [](Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string(v[i].c_str());
    return out;
  };
  return std::to_string(p.method()) + " [" + p.stepId().c_str() + "] " + p.startTime().c_str() + " " +
         std::to_string(p.duration()) + "m n=" + std::to_string(p.nodeCount()) + " h=" + list(p.hostList()) +
         " mode=" + std::to_string(p.mode()) + " u=" + list(p.userList()) + " g=" + list(p.groupList()) + " o=" +
         p.group().c_str();
}

// Reads a change list: "code=value" words joined by blanks.
std::string readChanges(ScriptedRequest& r) {
  std::string out;
  int n = 0;
  // The number of changes leads the list. A list that breaks off is returned up to that point with
  // a "?" added, so the comparison in the test shows where it ended. Skipping the rest of the
  // record is left to the caller.
  if (!r.readInt(n)) return "?";
  for (int i = 0; i < n; ++i) {
    int code = -1;
    if (!r.readInt(code)) return out + "?";
    out += std::to_string(code) + "=";
    // The code alone tells how its value is laid out: one text here, a count and that many texts
    // in the next branch, otherwise a single int. A code in the wrong branch would misread its own
    // value and shift every change after it.
    if (code == 0 || code == 9 || code == 10 || code == 19 || code == 20) {
      std::string text;
      r.readString(text);
      out += text;
    } else if (code == 6 || code == 11 || code == 14 || code == 7 || code == 8) {
      int count = 0;
      r.readInt(count);
      for (int k = 0; k < count; ++k) {
        std::string text;
        r.readString(text);
        out += (k ? "," : "") + text;
      }
    } else {
      int v = 0;
      r.readInt(v);
      out += std::to_string(v);
    }
    out += " ";
  }
  return out;
}

// The reservation requests as a command on node1 makes them: node1 runs
// a queue daemon (schedd_host), so a reservation goes there.
class ReservationRequestTest : public ClientRequestTest {
 protected:
  void SetUp() override {
    ClientRequestTest::SetUp();
    saved_ = MyName;
    MyName = "vdmkres";
    const char* tz = getenv("TZ");
    // The value is copied because the tests call setenv, after which the pointer from getenv may
    // no longer be good. hadTz_ separates an unset variable from an empty one, so TearDown can
    // restore either state.
    tz_ = tz != nullptr ? tz : "";
    hadTz_ = tz != nullptr;
  }
  void TearDown() override {
    MyName = saved_;
    if (hadTz_) {
      setenv("TZ", tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own idea of the zone, so changing the variable is not enough; tzset
    // makes it read the restored value before another test runs.
    tzset();
    ClientRequestTest::TearDown();
  }
  std::string admin() override { return "node1: type = machine\n  schedd_host = true\nnode2: type = machine\n"; }

  const char* saved_ = nullptr;
  std::string tz_;
  bool hadTz_ = false;
};

// Every message of `err`'s chain, in order, with its severity.
std::string chainOf(VdError* err) {
  std::string out;
  for (VdError* e = err; e != nullptr; e = e->cause()) out += std::to_string(e->severity()) + ":" + e->text();
  return out;
}

// Two peers take part: peer_ as the central manager and local as the queue daemon on node1. local
// has to be started before the client, which is given its port. Three calls reach it and are
// answered 0, -8 and -9 in turn.
TEST_F(ReservationRequestTest, MakeGoesToTheQueueDaemonWithTheStartReadInTheUsersZone) {
  std::mutex lock;
  std::string seen;
  int calls = 0;
  ScriptedPeer local("127.0.0.11");
  local.on(vd::kCmdMakeReservation, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* p = dynamic_cast<VdMakeReservationParms*>(e);
    int call;
    {
      std::lock_guard<std::mutex> hold(lock);
      seen = p ? describe(*p) : "?";
      call = calls++;
    }
    vd::freeElement(e);
    const int kResults[] = {0, -8, -9};
    answerMakeReservation(r, kResults[call % 3], call == 0 ? 5 : -1, "node1");
  });
  ASSERT_EQ(local.start(), "");
  startClient(0, local.port());
  VdReservationParam p;
  VdError* err = nullptr;
  ASSERT_EQ(vd_init_reservation_param(330, &err, &p), 0);
  // With this default, p.data is taken as a pointer to the number of nodes; the request below
  // shows it as method 4 and n=2.
  EXPECT_EQ(p.data_type, 4);
  // The user's clock reads 10:00 in Tokyo: 01:00 UTC.
  setenv("TZ", "JST-9", 1);
  tzset();
  char start[] = "12/31/2099 10:00";
  int nodes = 2;
  p.start_time = start;
  p.duration = 30;
  p.data = &nodes;
  p.mode = 1;
  char user[] = "vdtest1";
  char* users[] = {user, nullptr};
  p.users = users;
  char group[] = "staff";
  p.group = group;
  ASSERT_EQ(vd_make_reservation(330, &err, &p), 0) << (err ? err->text() : "");
  ASSERT_NE(p.ids, nullptr);
  EXPECT_STREQ(p.ids[0], "node1.5.r");
  EXPECT_EQ(p.ids[1], nullptr);
  // The ids are malloc memory owned by the caller: each text is freed, then the list itself, which
  // ends with a null pointer.
  free(p.ids[0]);
  free(p.ids);
  {
    // The whole reservation is inside the one record the queue daemon
    // passes on; the start as the seconds the user meant.
    std::lock_guard<std::mutex> hold(lock);
    // Midnight UTC on that day is 4102358400, and 01:00 UTC adds 3600, giving 4102362000. Had the
    // start been read as UTC, the value would be 4102394400, so the test can tell the zones apart.
    EXPECT_EQ(seen, "4 [] @4102362000 30m n=2 h= mode=1 u=vdtest1 g= o=staff");
  }
  // The queue daemon's "no answer" is the interface's -5.
  p.ids = nullptr;
  EXPECT_EQ(vd_make_reservation(330, &err, &p), -5);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("did not answer"), std::string::npos);
  // ids was cleared before the call, so a null pointer here shows that the refusal left no list to
  // free.
  EXPECT_EQ(p.ids, nullptr);
  delete err;
  err = nullptr;
  // Every other refusal passes as the queue daemon gave it.
  EXPECT_EQ(vd_make_reservation(330, &err, &p), -9);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("VD_RES_NO_RID"), std::string::npos) << err->text();
  delete err;
  err = nullptr;
  // Refused before anything is sent, with the central manager's codes.
  struct Refused {
    const char* start;
    int duration;
    int nodes;
    int rc;
  };
  const Refused refused[] = {{"25:99", 30, 2, -1}, {"12/31/2099 10:00", 0, 2, -17}, {"12/31/2099 10:00", 30, 0, -1}};
  for (const Refused& c : refused) {
    p.start_time = const_cast<char*>(c.start);
    p.duration = c.duration;
    // p.data still points at nodes, so assigning the variable is enough to change the request.
    // Each row spoils one value and keeps the others valid, which ties the code to that value.
    nodes = c.nodes;
    EXPECT_EQ(vd_make_reservation(330, &err, &p), c.rc) << c.start << " " << c.duration << " " << c.nodes;
    ASSERT_NE(err, nullptr);
    delete err;
    err = nullptr;
  }
  // A step that is no step id: -14, naming it.
  p.start_time = start;
  p.duration = 30;
  p.data_type = VdMakeReservationParms::kJobStep;
  p.data = const_cast<char*>("node1.x");
  EXPECT_EQ(vd_make_reservation(330, &err, &p), -14);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("\"node1.x\""), std::string::npos) << err->text();
  delete err;
  err = nullptr;
  EXPECT_TRUE(local.waitServed(vd::kCmdMakeReservation, 3));
  // The three requests are the one granted and the two refused by the queue daemon. The four calls
  // refused in the client add none.
  EXPECT_EQ(local.headers(vd::kCmdMakeReservation), 3);
  // No queue daemon to reach: -6, nothing sent.
  local.stop();
  // The type and the pointer were left on the step case, so both must be set back together;
  // otherwise the call would fail on the step id instead of on the connection.
  p.data_type = VdMakeReservationParms::kNodes;
  nodes = 1;
  p.data = &nodes;
  EXPECT_EQ(vd_make_reservation(330, &err, &p), -6);
  ASSERT_NE(err, nullptr);
  delete err;
}

// With a job command file the job is submitted first, every step asking
// for "MAKERES"; the request then names its first step and goes to the
// queue daemon that took the job.
TEST_F(ReservationRequestTest, AJobCommandFileIsSubmittedMarkedAndItsLineComesFirst) {
  std::mutex lock;
  std::string seen;
  ScriptedPeer local("127.0.0.11");
  // The scripted job intake and the MakeReservation handler sit on the same peer, because the
  // request must go to the daemon that took the job. Host and number make the job id node1.21, and
  // its first step is node1.21.0.
  ScriptedSchedd schedd(local);
  schedd.host = "node1";
  schedd.number = 21;
  local.on(vd::kCmdMakeReservation, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* p = dynamic_cast<VdMakeReservationParms*>(e);
    {
      std::lock_guard<std::mutex> hold(lock);
      seen = p ? std::to_string(p->method()) + " " + p->stepId().c_str() : "?";
    }
    vd::freeElement(e);
    answerMakeReservation(r, -16, -1, "node1");
  });
  ASSERT_EQ(local.start(), "");
  startClient(0, local.port());
  TempDir dir;
  std::string file = dir.write("job.cmd", "# @ executable = /bin/true\n# @ queue\n# @ queue\n");
  VdReservationParam p;
  VdError* err = nullptr;
  ASSERT_EQ(vd_init_reservation_param(330, &err, &p), 0);
  char start[] = "12/31/2099 10:00";
  p.start_time = start;
  p.duration = 30;
  p.data_type = VdMakeReservationParms::kJobCommandFile;
  p.data = const_cast<char*>(file.c_str());
  EXPECT_EQ(vd_make_reservation(330, &err, &p), -16);
  // The job's line first, as information, then the refusal.
  std::string chain = chainOf(err);
  const std::string line = "0:vdmkres: The job \"node1.21\" with 2 job steps has been submitted.\n";
  size_t refusal = chain.find("1:The reservation was not made: VD_RES_CONFLICT (-16).");
  ASSERT_NE(refusal, std::string::npos) << chain;
  // This also fails if the job's line is missing, because find then returns npos, which is larger
  // than any position. The refusal has to be found first for the comparison to mean anything.
  EXPECT_LT(chain.find(line), refusal) << chain;
  delete err;
  err = nullptr;
  ASSERT_TRUE(schedd.received().job);
  UiLink<JobStep>* cursor = nullptr;
  int marked = 0;
  for (JobStep* s = schedd.received().job->firstStep(cursor); s != nullptr;
       s = schedd.received().job->nextStep(cursor))
    marked += std::string(s->requestedReservationId().c_str()) == "MAKERES" ? 1 : 0;
  // The two queue statements in the file make two steps, and both must carry the mark, not just
  // the one named in the request.
  EXPECT_EQ(marked, 2);
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(seen, "10 node1.21.0");
  }

  // A file that cannot be submitted: -13, no request.
  std::string missing = dir.file("missing.cmd");
  p.data = const_cast<char*>(missing.c_str());
  EXPECT_EQ(vd_make_reservation(330, &err, &p), -13);
  ASSERT_NE(err, nullptr);
  delete err;
  err = nullptr;
  // A start that does not read submits nothing either.
  p.data = const_cast<char*>(file.c_str());
  p.start_time = const_cast<char*>("25:99");
  EXPECT_EQ(vd_make_reservation(330, &err, &p), -1);
  delete err;
  // served() counts a request once its handler has returned.
  EXPECT_TRUE(local.waitServed(vd::kCmdMakeReservation, 1));
  EXPECT_EQ(local.served(vd::kCmdMakeReservation), 1);
  // Only the first call asked for a job id. The missing file and the unreadable start therefore
  // both stopped before submission, which means the start is checked ahead of the file's job being
  // sent.
  EXPECT_EQ(local.headers(vd::kCmdGetJobid), 1);
}

TEST_F(ReservationRequestTest, ChangeRemoveAndBind) {
  std::mutex lock;
  std::string changes, removed, bound;
  peer_->on(vd::kCmdChangeReservation, [&](ScriptedRequest& r) {
    std::string id;
    r.readString(id);
    std::string c = readChanges(r);
    r.stream.skiprecord();
    {
      std::lock_guard<std::mutex> hold(lock);
      changes = id + ": " + c;
    }
    // The central manager answers the id it completed.
    answerReservation(r, 0, {"node1.5.r"});
  });
  peer_->on(vd::kCmdRemoveReservation, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    if (auto* q = dynamic_cast<QueryParms*>(e)) {
      std::lock_guard<std::mutex> hold(lock);
      removed = std::string(q->reservationList().size() ? q->reservationList()[0].c_str() : "") + " " +
                std::to_string(q->userList().size());
    }
    vd::freeElement(e);
    answerReservation(r, 0, {}, 1);
  });
  peer_->on(vd::kCmdBindReservation, [&](ScriptedRequest& r) {
    // Read as the central manager reads it.
    int type = 0;
    Vector<string> steps(0, 5);
    std::string id;
    // The record starts with an int that is read only to get past it; the step list and the
    // reservation id follow in that order. Each request is appended to bound, so the final text
    // shows both calls and their sequence.
    xdr_int(r.stream.xdrs(), &type);
    r.stream.route(steps);
    r.readString(id);
    r.stream.skiprecord();
    {
      std::lock_guard<std::mutex> hold(lock);
      bound += "[";
      for (int i = 0; i < steps.size(); ++i) bound += std::string(i ? "," : "") + steps[i].c_str();
      bound += "] [" + id + "] ";
    }
    answerReservation(r, 0, {});
  });
  startClient();
  setenv("TZ", "JST-9", 1);
  tzset();
  // The id is malloc text because the change call replaces idp with another such text, and the
  // test releases whatever it holds at the end with free.
  char* idp = strdup("5");
  int minutes = -15;
  char host[] = "node2";
  char* hosts[] = {host, nullptr};
  char when[] = "12/31/2099 10:00";
  VdReservationChange c1 = {1, &minutes};
  VdReservationChange c2 = {7, hosts};
  VdReservationChange c3 = {0, when};
  // The changes travel in list order, not sorted by code, so the central manager sees 1, 7 and
  // then 0.
  VdReservationChange* list[] = {&c1, &c2, &c3, nullptr};
  VdError* err = nullptr;
  EXPECT_EQ(vd_change_reservation(330, &err, &idp, list), 0) << (err ? err->text() : "");
  // The id as the central manager completed it, in a new malloc text.
  EXPECT_STREQ(idp, "node1.5.r");
  // Refused before anything is sent: an unknown code (-1), a start that
  // does not read, a count below 1, no owner (-18), a step that is no
  // step id (-14).
  char bad[] = "25:99";
  char none[] = "";
  char noStep[] = "node1.4";
  int zero = 0;
  VdReservationChange unknown = {21, &minutes};
  VdReservationChange badStart = {0, bad};
  VdReservationChange noNodes = {4, &zero};
  VdReservationChange noOwner = {19, none};
  // "node1.4" names a job without a step number, so it is refused here, although vd_bind accepts
  // the same word further down.
  VdReservationChange notAStep = {9, noStep};
  struct Refused {
    VdReservationChange* change;
    int rc;
  };
  for (Refused c : {Refused{&unknown, -1}, Refused{&badStart, -18}, Refused{&noNodes, -18}, Refused{&noOwner, -18},
                    Refused{&notAStep, -14}}) {
    // Each list holds one change, so the returned code can come from that change alone.
    VdReservationChange* one[] = {c.change, nullptr};
    EXPECT_EQ(vd_change_reservation(330, &err, &idp, one), c.rc) << c.change->type;
    ASSERT_NE(err, nullptr);
    delete err;
    err = nullptr;
  }
  // The library's limit: 255 changes.
  std::vector<VdReservationChange> many(256, c1);
  std::vector<VdReservationChange*> manyList;
  // The pointers lead into many, which must not grow once they are taken. With 256 entries the
  // list is just one over the limit, and every entry is valid by itself, so only the length can
  // cause the refusal.
  for (VdReservationChange& c : many) manyList.push_back(&c);
  manyList.push_back(nullptr);
  EXPECT_EQ(vd_change_reservation(330, &err, &idp, manyList.data()), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("255"), std::string::npos);
  delete err;
  err = nullptr;

  char* ids[] = {idp, nullptr};
  EXPECT_EQ(vd_remove_reservation(330, &err, ids, nullptr, nullptr, nullptr), 0);
  // With all four lists null nothing selects a reservation, and the call is refused rather than
  // taken to mean every one of them.
  EXPECT_EQ(vd_remove_reservation(330, &err, nullptr, nullptr, nullptr, nullptr), -1);
  delete err;
  err = nullptr;

  // Step and job ids go out completed; a word that is no id is refused.
  char step[] = "3.0";
  char job[] = "node1.4";
  char* steps[] = {step, job, nullptr};
  VdBindParam b = {steps, idp, 0};
  EXPECT_EQ(vd_bind(330, &err, &b), 0);
  // Without a reservation id the request is still sent, and the id travels as an empty text: the
  // second entry in bound ends with "[]".
  VdBindParam u = {steps, nullptr, 1};
  EXPECT_EQ(vd_bind(330, &err, &u), 0);
  EXPECT_EQ(err, nullptr);
  char word[] = "node1.x";
  char* words[] = {word, nullptr};
  VdBindParam w = {words, idp, 0};
  EXPECT_EQ(vd_bind(330, &err, &w), -14);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("\"node1.x\""), std::string::npos) << err->text();
  delete err;
  err = nullptr;
  std::lock_guard<std::mutex> hold(lock);
  // The reservation id went out as "5", just as it was given, and was completed by the central
  // manager. The steps are treated differently: "3.0" had already become "node1.3.0" when it was
  // sent.
  EXPECT_EQ(changes, "5: 1=-15 7=node2 0=@4102362000 ");
  EXPECT_EQ(removed, "node1.5.r 0");
  EXPECT_EQ(bound, "[node1.3.0,node1.4] [node1.5.r] [node1.3.0,node1.4] [] ");
  EXPECT_EQ(peer_->headers(vd::kCmdBindReservation), 2);
  EXPECT_EQ(peer_->headers(vd::kCmdChangeReservation), 1);
  free(idp);
}

// A central manager that cannot be reached: -6, and no id is touched.
TEST_F(ReservationRequestTest, NoCentralManagerIsCantConnect) {
  startClient();
  // The peer is stopped only after the client has been started against it, so the configuration is
  // valid and the connection itself is what fails.
  peer_->stop();
  char* idp = strdup("node1.5.r");
  int minutes = 5;
  VdReservationChange c = {3, &minutes};
  VdReservationChange* list[] = {&c, nullptr};
  VdError* err = nullptr;
  EXPECT_EQ(vd_change_reservation(330, &err, &idp, list), -6);
  EXPECT_STREQ(idp, "node1.5.r");
  delete err;
  err = nullptr;
  char* ids[] = {idp, nullptr};
  EXPECT_EQ(vd_remove_reservation(330, &err, ids, nullptr, nullptr, nullptr), -6);
  delete err;
  free(idp);
}

// The accounting merge reaches a queue daemon through the library's
// connection once the process object exists.
TEST_F(ClientRequestTest, AccountingMergeUsesTheClientConnection) {
  std::mutex lock;
  int kind = -1, ack = -1;
  const std::string kBytes = "one history record\n";
  peer_->on(vd::kCmdGetHistory, [&](ScriptedRequest& r) {
    int k = -1;
    r.readInt(k);
    r.stream.skiprecord();
    r.stream.encode();
    int size = static_cast<int>(kBytes.size());
    xdr_int(r.stream.xdrs(), &size);
    vd::BodyWriter body(r.stream);
    body.size(size);
    body.chunk(kBytes.data(), size);
    body.end();
    int a = -1;
    // The exchange turns round here: the peer has sent the size and the body and now reads the
    // client's acknowledgement on the same stream. It must switch to decoding before that read.
    r.stream.decode();
    xdr_int(r.stream.xdrs(), &a);
    std::lock_guard<std::mutex> hold(lock);
    kind = k;
    ack = a;
  });
  startClient();
  // startClient is expected to have installed the connector. It is a static shared by all merge
  // commands in the process, so the test clears it at the end.
  ASSERT_TRUE(static_cast<bool>(AcctMrgCommand::connector));
  AcctMrgCommand merge("vdacctmrg", false);
  merge.directory() = string(dir_.c_str());
  merge.buildFileName();
  merge.sendTransaction(1, string("node2"));
  EXPECT_EQ(merge.status(), AcctMrgCommand::kTransferred);
  EXPECT_EQ(merge.bytes(), static_cast<long>(kBytes.size()));
  // The handler stores kind and ack after reading the acknowledgement, so it may still be running
  // when sendTransaction returns. Waiting for it here keeps the checks below from reading the
  // initial -1.
  EXPECT_TRUE(peer_->waitServed(vd::kCmdGetHistory, 1));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(ack, 1);
  AcctMrgCommand::connector = nullptr;
}

}  // namespace
}  // namespace vd_test
