// The target cluster's relays on the wire: a real Vandl_schedd as c2n2,
// the inbound queue daemon, which receives ScheddRemoteCmd (142) and
// relays; the test process plays c1n1 (the issuing cluster's gateway: it
// sends the 142 and takes the answers, RemoteReturnCmd 136), c2n1's
// central manager and c2n3's queue daemon, as scripted peers whose answer
// may change from one attempt to the next.
// c1 {c1n1, c1n2}, c2 {c2n1, c2n2 inbound and outbound, c2n3 inbound}.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/bounded_wait.h"
#include "tests/support/cluster_group.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/scripted_send.h"
#include "tests/support/test_users.h"
#include "tests/support/wire_items.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

using vd_test::ClusterGroup;
using vd_test::GroupMember;
using vd_test::ScriptedPeer;
using vd_test::ScriptedRequest;
using vd_test::TestCluster;

const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

GroupMember member(int machines, std::vector<int> inbound, std::vector<int> outbound) {
  GroupMember m;
  m.machines = machines;
  m.inbound = std::move(inbound);
  m.outbound = std::move(outbound);
  m.options.debug = "D_ALWAYS";
  m.options.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 3\nTIMER_SCALE = 10\nMAX_SCHEDD_LOG = 200000000\n";
  return m;
}

// A job of `host` numbered `number`, owned by vdtest1, one step.
Job* job(const char* host, int number) {
  auto* j = new Job();
  j->setNumber(number);
  j->setScheddHost(host);
  j->setName(string(host) + "." + string(number));
  auto* s = new JobStep();
  s->setNumber(0);
  s->setId(string(host) + "." + string(number) + ".0");
  j->stepList().addStep(s);
  const vd_test::TestUser& u = vd_test::testUser(0);
  auto* c = new Credential();
  c->setIdentity(string(u.name.c_str()), u.uid, string(u.name.c_str()), u.gid);
  j->setCredential(c);
  return j;
}

// A context of `type` from "k=v;k=v", the caller's to free.
Element* context(int type, const std::string& pairs) {
  std::string why;
  Element* e = vd_test::makeContext(type, pairs, &why);
  EXPECT_NE(e, nullptr) << why;
  return e;
}

// The request's record, read and freed; its command field and verifier
// size in *command and *verifier.
bool readRecord(ScriptedRequest& r, int* command = nullptr, int* verifier = nullptr) {
  Element* e = nullptr;
  bool ok = Element::route_decode(r.stream, e) && e != nullptr && r.stream.skiprecord();
  if (auto* p = dynamic_cast<CmdParms*>(e)) {
    if (command) *command = p->command();
    if (verifier) *verifier = p->verifier().size();
  }
  vd::freeElement(e);
  return ok;
}

// Ends the connection under the relay: its attempt fails.
void drop(ScriptedRequest& r) { ::shutdown(r.stream.get_fd(), SHUT_RDWR); }

// Writes `e` (the caller's) as one element.
bool write(ScriptedRequest& r, Element* e) { return r.stream.route(e); }

// One scripted party: a handler per code that is told which attempt it
// serves (from 1), and the count of attempts.
class Party {
 public:
  using Serve = std::function<void(ScriptedRequest&, int attempt)>;
  Party(const std::string& address, int port) : peer_(address), port_(port) {}
  std::string start() { return peer_.start(port_); }
  void stop() { peer_.stop(); }
  // `serve` answers every later request of `code`; the count starts anew.
  void serve(int code, Serve serve) {
    {
      std::lock_guard<std::mutex> g(lock_);
      attempts_[code] = 0;
      serves_[code] = std::move(serve);
    }
    peer_.on(code, [this, code](ScriptedRequest& r) {
      Serve s;
      int n;
      {
        std::lock_guard<std::mutex> g(lock_);
        n = ++attempts_[code];
        s = serves_[code];
      }
      r.stream.setRouteWord(r.header.route_word);
      s(r, n);
      // The peer reads the next request on the same connection.
      r.stream.decode();
    });
  }
  int attempts(int code) {
    std::lock_guard<std::mutex> g(lock_);
    return attempts_[code];
  }

 private:
  ScriptedPeer peer_;
  int port_;
  std::mutex lock_;
  std::map<int, int> attempts_;
  std::map<int, Serve> serves_;
};

class RemoteRelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    GroupMember c2 = member(3, {2, 3}, {2});
    // Class stanzas for the class relay: "default" only supplies values.
    c2.options.admin_extra = "default: type = class\n    maxjobs = 7\nshort: type = class\n    priority = 3\n"
                             "long: type = class\n";
    group_ = std::make_unique<ClusterGroup>(std::vector<GroupMember>{member(2, {1}, {1}), c2});
    ASSERT_TRUE(group_->ok()) << group_->why();
    ASSERT_EQ(cluster(1).useAs(1), "");
    vd::installPeerAuthentication();
    gateway_ = std::make_unique<ScriptedPeer>(cluster(1).address(1));
    gateway_->on(vd::kCmdRemoteReturn, [this](ScriptedRequest& r) { take(r); });
    ASSERT_EQ(gateway_->start(9605), "");
    cm_ = std::make_unique<Party>(cluster(2).address(1), 9614);
    ASSERT_EQ(cm_->start(), "");
    c2n3_ = std::make_unique<Party>(cluster(2).address(3), 9605);
    ASSERT_EQ(c2n3_->start(), "");
    schedd_ = cluster(2).startDaemon(2, kSchedd);
    ASSERT_NE(schedd_, nullptr);
    ASSERT_EQ(cluster(2).waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
    ASSERT_EQ(cluster(2).waitForPort(2, 9605), "");
  }
  void TearDown() override {
    if (schedd_ != nullptr) {
      // Under the sanitizers a record or machine of the relays touched
      // after it was freed ends the daemon with a report.
      schedd_->stop(60);
      std::string out = TestCluster::read(schedd_->outputFile());
      EXPECT_FALSE(has(out, "Sanitizer")) << out;
    }
    if (gateway_) gateway_->stop();
    if (cm_) cm_->stop();
    if (c2n3_) c2n3_->stop();
    std::lock_guard<std::mutex> g(lock_);
    for (ReturnData* r : answers_) vd::freeElement(r);
  }
  TestCluster& cluster(int k) { return group_->cluster(k); }
  std::string log() { return TestCluster::read(cluster(2).logFile(2, "SCHEDD")); }

  // The gateway's side of 136: the record as c1n1 reads it, answered 1.
  void take(ScriptedRequest& r) {
    VdStream& s = r.stream;
    s.setRouteWord(r.header.route_word);
    s.allowDaemonAnswer();
    Element* e = nullptr;
    bool ok = Element::route_decode(s, e) && e != nullptr && s.skiprecord();
    auto* record = ok ? dynamic_cast<ReturnData*>(e) : nullptr;
    if (record == nullptr) {
      vd::freeElement(e);
      return;
    }
    r.answerInt(1);
    std::lock_guard<std::mutex> g(lock_);
    answers_.push_back(record);
    if ((record->flags() & vd::kReturnInformation) == 0) ++finals_;
    changed_.notify_all();
  }
  // The next answer that came back (in order), waiting up to `seconds`;
  // null when none came.
  ReturnData* next(int seconds = 90) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, std::chrono::seconds(seconds), [&] { return answers_.size() > taken_; });
    return answers_.size() > taken_ ? answers_[taken_++] : nullptr;
  }
  int finals() {
    std::lock_guard<std::mutex> g(lock_);
    return finals_;
  }

  // ScheddRemoteCmd from c1n1: the record of `type` for vdtest1 of c1,
  // with `extra` fields; c2n2 must answer 0.
  void send(int type, const std::string& extra) {
    const vd_test::TestUser& u = vd_test::testUser(0);
    std::string record = "ctxi:" + std::to_string(type) + ":CmdUid=" + std::to_string(u.uid) + ";UserName=" + u.name +
                         ";Route.OrigClusterName=c1;Route.RemoteClusterName=c2;Route.OrigHostName=c1n2;"
                         "Route.SocketPort=40123;Route.LocalOutboundSchedd=c1n1;Route.ReturnNonce=token" +
                         extra;
    vd_test::SendSpec spec;
    spec.host = "c2n2";
    spec.port = 9605;
    spec.code = vd::kCmdScheddRemoteCmd;
    spec.word = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueueDaemon, vd::kCmdScheddRemoteCmd);
    vd_test::WireItem item;
    ASSERT_EQ(vd_test::parseItem(record, item), "");
    spec.items.push_back(item);
    ASSERT_EQ(vd_test::parseLayout("int", spec.expect), "");
    vd_test::Exchange x = vd_test::sendOnce(spec);
    ASSERT_EQ(x.outcome, "ok") << x.error;
    ASSERT_EQ(x.answer, std::vector<std::string>{"0"});
    ++requests_;
  }
  // A query of another cluster asking with `code`, for `target` ("": none).
  void query(int code, const std::string& target = "", const std::string& extra = "") {
    send(kTypeQueryParms, ";QueryFlags=1;Route.QueryOrigCmd=" + std::to_string(code) +
                              (target.empty() ? "" : ";Route.TargetHostName=" + target) + extra);
  }
  // After the last request: each queue's sentinel comes back, so any
  // answer sent again would have come first; exactly one final answer per
  // request then.
  void expectOneFinalAnswerEach() {
    cm_->serve(vd::kCmdQueryCluster, [](ScriptedRequest& r, int) {
      readRecord(r);
      r.stream.encode();
      vd::sendEndingInteger(r.stream);
    });
    c2n3_->serve(vd::kCmdQueryMCluster, [](ScriptedRequest& r, int) {
      readRecord(r);
      r.answerInt(0);
      r.stream.encode();
      r.stream.endofrecord(1);
    });
    query(vd::kCmdQueryCluster);
    ASSERT_NE(next(), nullptr);
    query(vd::kCmdQueryMCluster, "c2n3");
    ASSERT_NE(next(), nullptr);
    EXPECT_EQ(finals(), requests_);
  }

  std::unique_ptr<ClusterGroup> group_;
  vd_test::ClusterProgram* schedd_ = nullptr;
  std::unique_ptr<ScriptedPeer> gateway_;
  std::unique_ptr<Party> cm_;
  std::unique_ptr<Party> c2n3_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ReturnData*> answers_;
  size_t taken_ = 0;
  int finals_ = 0;
  int requests_ = 0;
};

const char k849[] = "RemoteCmd: 3867-849 The Schedd failed to send the remote command to the central manager in cluster c2.";
const char kSentToCm[] = "The remote command has been sent to the central manager in cluster c2.\n";

// The user command relay: the central manager's verdict is the status the
// command gets (any unknown value 0), the record goes out as 38, 39 or 40
// without a verifier, and a central manager that never acknowledges gets
// four attempts, then 3867-849 with status -9.
TEST_F(RemoteRelaysTest, TheCentralManagersVerdictReachesTheCommandAndFourFailuresGiveUp) {
  const struct {
    int type;
    int code;
    int ack;
    int status;
  } kCases[] = {
      {kTypeCancelParms, vd::kCmdCancel, 1, 1},
      {kTypeHoldParms, vd::kCmdHold, 0, 0},
      {kTypePrioParms, vd::kCmdPrio, -1, -1},
      {kTypeCancelParms, vd::kCmdCancel, 7, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code) + " answered " + std::to_string(c.ack));
    std::atomic<int> command{-1}, verifier{-1};
    cm_->serve(c.code, [&, ack = c.ack](ScriptedRequest& r, int) {
      int cmd = -1, v = -1;
      readRecord(r, &cmd, &v);
      command = cmd;
      verifier = v;
      r.answerInt(ack);
    });
    send(c.type, ";Steps=c2n3.1.0");
    ReturnData* a = next();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sub_type(), kTypeReturnData);
    EXPECT_EQ(a->rc(), c.status);
    EXPECT_EQ(a->cmd(), vd::kCmdRemoteCmd);
    EXPECT_EQ(std::string(a->messages().c_str()), kSentToCm);
    EXPECT_EQ(std::string(a->nonce().c_str()), "token");
    EXPECT_EQ(std::string(a->clusterName().c_str()), "c2");
    EXPECT_EQ(command.load(), c.code);
    EXPECT_EQ(verifier.load(), 0);
    EXPECT_EQ(cm_->attempts(c.code), 1);
  }
  cm_->serve(vd::kCmdCancel, [](ScriptedRequest& r, int) {
    readRecord(r);
    drop(r);
  });
  send(kTypeCancelParms, ";Steps=c2n3.1.0");
  ReturnData* a = next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rc(), -9);
  EXPECT_EQ(std::string(a->messages().c_str()).find(k849), 0u) << a->messages().c_str();
  EXPECT_EQ(cm_->attempts(vd::kCmdCancel), 4);
  EXPECT_TRUE(has(log(), "(MUSTER)UserCmdOutbound: Tried to send remote request to CM 4 times. Giving up."));
  expectOneFinalAnswerEach();
}

// The modify relay: the central manager's refusals come back in the
// record's lists as they came; a broken second record is sent again, and
// after four a plain -1; a record that went back ends the relay even when
// the end of its answer fails.
TEST_F(RemoteRelaysTest, AModifyAnswerComesBackOnceWithTheRefusalsInOrder) {
  // The error answer: `ack`, then the two lists in a record of their own.
  auto refusal = [](std::vector<int> codes, std::vector<std::string> texts, bool cut) {
    return [=](ScriptedRequest& r, int) {
      readRecord(r);
      r.answerInt(7);
      r.stream.encode();
      IntVectorElement c;
      StringVectorElement t;
      for (int code : codes) c.append(code);
      for (const std::string& text : texts) t.append(string(text.c_str()));
      Element* ce = &c;
      Element* te = &t;
      r.stream.route(ce);
      r.stream.route(te);
      if (!cut) {
        r.stream.endofrecord(1);
        return;
      }
      // Past the buffer, so that the lists leave in a fragment of their
      // own, and the record never ends.
      Element* pad = Element::allocate_string(string(std::string(200000, 'p').c_str()));
      r.stream.route(pad);
      vd::freeElement(pad);
      drop(r);
    };
  };
  struct Case {
    const char* what;
    Party::Serve serve;
    int rc;
    std::vector<int> codes;
    std::vector<std::string> texts;
  };
  const Case kCases[] = {
      {"accepted",
       [](ScriptedRequest& r, int) {
         readRecord(r);
         r.answerInt(0);
       },
       0,
       {},
       {}},
      {"two refusals", refusal({2, 3}, {"first\n", "second\n"}, false), -2, {2, 3}, {"first\n", "second\n"}},
      {"no lists", refusal({}, {}, false), -2, {}, {}},
      {"the answer's end cut", refusal({4}, {"bad\n"}, true), -2, {4}, {"bad\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cm_->serve(vd::kCmdJobModify, c.serve);
    send(kTypeModifyParms, ";Steps=c2n3.1.0");
    ReturnData* a = next();
    ASSERT_NE(a, nullptr);
    auto* m = dynamic_cast<ModifyReturnData*>(a);
    ASSERT_NE(m, nullptr) << a->sub_type();
    EXPECT_EQ(m->rc(), c.rc);
    std::vector<int> codes;
    std::vector<std::string> texts;
    for (int i = 0; i < m->errorCodes().size(); ++i) codes.push_back(m->errorCodes()[i]);
    for (int i = 0; i < m->errorStrings().size(); ++i) texts.push_back(m->errorStrings()[i].c_str());
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(std::string(m->messages().c_str()), kSentToCm);
    EXPECT_EQ(cm_->attempts(vd::kCmdJobModify), 1) << "sent again";
  }
  // The second record broken every time: four sends, then -1.
  cm_->serve(vd::kCmdJobModify, [](ScriptedRequest& r, int) {
    readRecord(r);
    r.answerInt(7);
    drop(r);
  });
  send(kTypeModifyParms, ";Steps=c2n3.1.0");
  ReturnData* a = next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sub_type(), kTypeReturnData);
  EXPECT_EQ(a->rc(), -1);
  EXPECT_TRUE(has(a->messages().c_str(), k849)) << a->messages().c_str();
  EXPECT_EQ(cm_->attempts(vd::kCmdJobModify), 4);
  expectOneFinalAnswerEach();
}

// The checkpoint relay to the job's queue daemon: status 0 with report-back
// 0, nothing with report-back 1; four failures, each logged, then
// 3861-839 naming that queue daemon.
TEST_F(RemoteRelaysTest, ACheckpointOrderReachesTheJobsQueueDaemonOrNamesIt) {
  std::atomic<int> command{-1};
  c2n3_->serve(vd::kCmdCkptOrder, [&](ScriptedRequest& r, int) {
    int cmd = -1;
    readRecord(r, &cmd);
    command = cmd;
    r.answerInt(1);
  });
  send(kTypeCkptParms, ";StepId=c2n3.1.0;Wait=0;Route.TargetHostName=c2n3");
  ReturnData* a = next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rc(), 0);
  EXPECT_EQ(std::string(a->messages().c_str()), "The remote command has been sent to the Schedd in cluster c2.\n");
  EXPECT_EQ(command.load(), vd::kCmdCkptOrder);

  // Report-back 1: the order goes, nothing comes back from the relay; the
  // sentinel's answer is the next one.
  send(kTypeCkptParms, ";StepId=c2n3.1.0;Wait=1;Route.TargetHostName=c2n3");
  ASSERT_TRUE(vd_test::waitUntil([&] { return c2n3_->attempts(vd::kCmdCkptOrder) == 2; }, 60));
  --requests_;

  c2n3_->serve(vd::kCmdCkptOrder, [](ScriptedRequest& r, int) {
    readRecord(r);
    drop(r);
  });
  for (int wait : {0, 1}) {
    SCOPED_TRACE(wait);
    send(kTypeCkptParms, ";StepId=c2n3.1.0;Wait=" + std::to_string(wait) + ";Route.TargetHostName=c2n3");
    a = next();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rc(), -9);
    EXPECT_EQ(std::string(a->messages().c_str()),
              "CkptCmd: 3861-839 Request to checkpoint job step c2n3.1.0 failed because the checkpoint order cannot be "
              "sent to the Schedd on node c2n3.\n");
    EXPECT_EQ(c2n3_->attempts(vd::kCmdCkptOrder), 4);
    c2n3_->serve(vd::kCmdCkptOrder, [](ScriptedRequest& r, int) {
      readRecord(r);
      drop(r);
    });
  }
  EXPECT_EQ(countOf(log(), "c2n3.1.0 Unable to send checkpoint request."), 8u);
  EXPECT_EQ(countOf(log(), "c2n3.1.0 Tried to send remote request to Schedd 4 times. Giving up."), 2u);
  expectOneFinalAnswerEach();
}

// The job query relay: the jobs of the answer in order, cmd 31; a broken
// answer is asked again and nothing partial comes back; an answer of
// 100,000 jobs is read whole; four failures give a negative rc, never 0.
TEST_F(RemoteRelaysTest, AJobQueryBringsEveryJobOfOneWholeAnswer) {
  // `jobs` jobs of c2n3, the ending integer unless `cut`.
  auto jobs = [](int count, bool cut) {
    return [=](ScriptedRequest& r, int) {
      readRecord(r);
      r.stream.encode();
      r.stream.setRouteWord(vd::kRouteQueryAnswer);
      for (int i = 1; i <= count; ++i) {
        Job* j = job("c2n3", i);
        write(r, j);
        vd::freeElement(j);
      }
      if (cut) {
        r.stream.endofrecord(1);
        drop(r);
      } else {
        vd::sendEndingInteger(r.stream);
      }
    };
  };
  const struct {
    const char* what;
    int count;
  } kCases[] = {{"the ending integer alone", 0}, {"three jobs", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c2n3_->serve(vd::kCmdQuery, jobs(c.count, false));
    query(vd::kCmdQuery, "c2n3");
    auto* a = dynamic_cast<QJobReturnData*>(next());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rc(), 0);
    EXPECT_EQ(a->cmd(), vd::kCmdQuery);
    std::vector<std::string> ids;
    UiLink<Job>* at = nullptr;
    for (Job* j = a->jobs().list().next(at); j != nullptr; j = a->jobs().list().next(at)) ids.push_back(j->id().c_str());
    std::vector<std::string> want;
    for (int i = 1; i <= c.count; ++i) want.push_back("c2n3." + std::to_string(i));
    EXPECT_EQ(ids, want);
  }
  // Cut after two jobs, then whole: one record of three.
  Party::Serve cutThenWhole = [jobs](ScriptedRequest& r, int attempt) { jobs(attempt == 1 ? 2 : 3, attempt == 1)(r, attempt); };
  c2n3_->serve(vd::kCmdQuery, cutThenWhole);
  query(vd::kCmdQuery, "c2n3");
  auto* a = dynamic_cast<QJobReturnData*>(next());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rc(), 0);
  EXPECT_EQ(a->jobs().count(), 3);
  EXPECT_EQ(c2n3_->attempts(vd::kCmdQuery), 2);

  // No target host: the central manager answers, under its own word.
  cm_->serve(vd::kCmdQuery, [](ScriptedRequest& r, int) {
    readRecord(r);
    r.stream.encode();
    r.stream.setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuery));
    Job* j = job("c2n2", 9);
    write(r, j);
    vd::freeElement(j);
    vd::sendEndingInteger(r.stream);
  });
  query(vd::kCmdQuery);
  a = dynamic_cast<QJobReturnData*>(next());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->jobs().count(), 1);
  EXPECT_EQ(cm_->attempts(vd::kCmdQuery), 1);

  c2n3_->serve(vd::kCmdQuery, jobs(100000, false));
  query(vd::kCmdQuery, "c2n3");
  a = dynamic_cast<QJobReturnData*>(next(900));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rc(), 0);
  EXPECT_EQ(a->jobs().count(), 100000);
  EXPECT_EQ(c2n3_->attempts(vd::kCmdQuery), 1);

  // Four broken answers: an empty record, rc -5, 3867-858 naming 4.
  c2n3_->serve(vd::kCmdQuery, jobs(1, true));
  query(vd::kCmdQuery, "c2n3");
  a = dynamic_cast<QJobReturnData*>(next());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rc(), -5);
  EXPECT_EQ(a->cmd(), -1);
  EXPECT_EQ(a->jobs().count(), 0);
  EXPECT_EQ(std::string(a->messages().c_str()),
            "[c1n2]->[c1:c1n1]->[c2:c2n2]->[c2n3]: 3867-858 The remote Schedd tried to send the remote request to the "
            "Schedd or CM 4 times. Giving up.\n");
  expectOneFinalAnswerEach();
}

// The status query relays: each answer form, the texts every failed
// attempt leaves riding on the answer, a cut answer asked again, a
// refusal that is not, and the give-up after six attempts.
TEST_F(RemoteRelaysTest, EachQueryRelayReadsItsFormAndGathersEveryFailure) {
  const std::string header = "[c1n2]->[c1:c1n1]->[c2:c2n2]";
  const std::string atC2n3 = header + "->[c2n3]: ";
  const std::string atCm = header + ": ";
  // The multicluster description: the count, then that many.
  auto descriptions = [](int count) {
    return [=](ScriptedRequest& r, int) {
      readRecord(r);
      r.answerInt(count);
      r.stream.encode();
      r.stream.setRouteWord(vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueryClient, vd::kCmdQueryMCluster));
      for (int i = 0; i < count; ++i) {
        Element* e = context(kTypeMCluster, "");
        write(r, e);
        vd::freeElement(e);
      }
      r.stream.endofrecord(1);
    };
  };
  for (int count : {0, 3}) {
    SCOPED_TRACE(count);
    c2n3_->serve(vd::kCmdQueryMCluster, descriptions(count));
    query(vd::kCmdQueryMCluster, "c2n3");
    auto* a = dynamic_cast<QMclusterReturnData*>(next());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rc(), 0);
    EXPECT_EQ(a->clusters().count(), count);
    EXPECT_EQ(std::string(a->messages().c_str()), "");
  }
  c2n3_->serve(vd::kCmdQueryMCluster, descriptions(-1));
  query(vd::kCmdQueryMCluster, "c2n3");
  auto* mc = dynamic_cast<QMclusterReturnData*>(next());
  ASSERT_NE(mc, nullptr);
  EXPECT_EQ(mc->rc(), -5);
  EXPECT_EQ(std::string(mc->messages().c_str()),
            atC2n3 + "3867-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n");
  EXPECT_EQ(c2n3_->attempts(vd::kCmdQueryMCluster), 1) << "a refusal is not asked again";

  // Machines: cut at the third, then whole.
  auto machines = [](int count, bool cut) {
    return [=](ScriptedRequest& r, int) {
      readRecord(r);
      r.stream.encode();
      r.stream.setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryMachines));
      for (int i = 1; i <= count; ++i) {
        Element* e = context(kTypeMachine, "Name=c2n" + std::to_string(i));
        write(r, e);
        vd::freeElement(e);
      }
      if (cut) {
        r.stream.endofrecord(1);
        drop(r);
      } else {
        vd::sendEndingInteger(r.stream);
      }
    };
  };
  cm_->serve(vd::kCmdQueryMachines, [machines](ScriptedRequest& r, int attempt) {
    machines(attempt == 1 ? 2 : 3, attempt == 1)(r, attempt);
  });
  query(vd::kCmdQueryMachines);
  auto* qm = dynamic_cast<QmachineReturnData*>(next());
  ASSERT_NE(qm, nullptr);
  EXPECT_EQ(qm->rc(), 0);
  EXPECT_EQ(qm->machines().count(), 3);
  EXPECT_EQ(std::string(qm->messages().c_str()),
            atCm + "3867-859 The Machine route from the central manager failed. Will retry.\n");
  EXPECT_EQ(cm_->attempts(vd::kCmdQueryMachines), 2);

  // Classes: the third vector cut, then whole; this cluster's stanzas but
  // "default" ride along as names and classes.
  cm_->serve(vd::kCmdQueryClasses, [](ScriptedRequest& r, int attempt) {
    readRecord(r);
    r.stream.encode();
    Vector<string> names(0, 5);
    Vector<int> slots(0, 5);
    names.insert(string("short"));
    slots.insert(4);
    r.stream.route(names);
    r.stream.route(slots);
    if (attempt == 1) {
      r.stream.endofrecord(1);
      drop(r);
      return;
    }
    r.stream.route(slots);
    r.stream.route(slots);
    r.stream.endofrecord(1);
  });
  query(vd::kCmdQueryClasses);
  auto* qc = dynamic_cast<QclassReturnData*>(next());
  ASSERT_NE(qc, nullptr);
  EXPECT_EQ(qc->rc(), 0);
  ASSERT_EQ(qc->names().size(), 1);
  EXPECT_EQ(std::string(qc->names()[0].c_str()), "short");
  EXPECT_EQ(qc->freeSlots().size(), 1);
  ASSERT_EQ(qc->texts().size(), 2);
  EXPECT_EQ(std::string(qc->texts()[0].c_str()), "long");
  EXPECT_EQ(std::string(qc->texts()[1].c_str()), "short");
  ASSERT_EQ(qc->classes().count(), 2);
  UiLink<VdClass>* at = nullptr;
  qc->classes().list().next(at);
  VdClass* shortClass = qc->classes().list().next(at);
  EXPECT_EQ(std::string(shortClass->name().c_str()), "short");
  EXPECT_EQ(shortClass->priority(), 3);
  EXPECT_EQ(std::string(qc->messages().c_str()),
            atCm + "3867-859 The freeSlots route from the central manager failed. Will retry.\n");

  // Clusters: two failures, then one cluster, named served by the central
  // manager this daemon knows.
  cm_->serve(vd::kCmdQueryCluster, [](ScriptedRequest& r, int attempt) {
    readRecord(r);
    if (attempt < 3) return drop(r);
    r.stream.encode();
    r.stream.setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryCluster));
    Element* e = context(kTypeCluster, "");
    write(r, e);
    vd::freeElement(e);
    vd::sendEndingInteger(r.stream);
  });
  query(vd::kCmdQueryCluster);
  auto* ql = dynamic_cast<QclusterReturnData*>(next());
  ASSERT_NE(ql, nullptr);
  EXPECT_EQ(ql->rc(), 0);
  ASSERT_EQ(ql->clusters().count(), 1);
  UiLink<VdCluster>* cat = nullptr;
  EXPECT_EQ(std::string(ql->clusters().list().next(cat)->servingCentralManager().c_str()), "c2n1");
  const std::string clusterFailed = atCm + "3867-859 The Cluster route from the central manager failed. Will retry.\n";
  EXPECT_EQ(std::string(ql->messages().c_str()), clusterFailed + clusterFailed);

  // Six failures: 3867-858 naming 6 after every text; -5 for the reads of
  // the machine relay, -9 for the multicluster relay's count.
  cm_->serve(vd::kCmdQueryMachines, machines(1, true));
  query(vd::kCmdQueryMachines);
  qm = dynamic_cast<QmachineReturnData*>(next());
  ASSERT_NE(qm, nullptr);
  EXPECT_EQ(qm->rc(), -5);
  EXPECT_EQ(qm->machines().count(), 0);
  std::string m = qm->messages().c_str();
  EXPECT_EQ(countOf(m, "3867-859 The Machine route"), 6u) << m;
  EXPECT_TRUE(has(m, atCm + "3867-858 The remote Schedd tried to send the remote request to the central manager 6 "
                            "times. Giving up.\n")) << m;
  EXPECT_EQ(cm_->attempts(vd::kCmdQueryMachines), 6);

  c2n3_->serve(vd::kCmdQueryMCluster, [](ScriptedRequest& r, int) {
    readRecord(r);
    drop(r);
  });
  query(vd::kCmdQueryMCluster, "c2n3");
  mc = dynamic_cast<QMclusterReturnData*>(next());
  ASSERT_NE(mc, nullptr);
  EXPECT_EQ(mc->rc(), -9);
  m = mc->messages().c_str();
  EXPECT_EQ(countOf(m, "3867-855"), 6u) << m;
  EXPECT_TRUE(has(m, atC2n3 + "3867-858 The remote Schedd tried to send the remote request to the Schedd 6 times.")) << m;

  // Sky Loom: the count, then the machine in its fast path; cut after the
  // count every time, -5 and a retry each time.
  cm_->serve(vd::kCmdQuerySkyloom, [](ScriptedRequest& r, int) {
    readRecord(r);
    r.answerInt(1);
    r.stream.encode();
    auto* sk = dynamic_cast<SkMachine*>(context(kTypeSkMachine, "Name=loom"));
    sk->routeFastPath(r.stream);
    vd::freeElement(sk);
    r.stream.endofrecord(1);
  });
  query(vd::kCmdQuerySkyloom);
  auto* qs = dynamic_cast<QskReturnData*>(next());
  ASSERT_NE(qs, nullptr);
  EXPECT_EQ(qs->rc(), 0);
  ASSERT_EQ(qs->machines().count(), 1);
  UiLink<SkMachine>* sat = nullptr;
  EXPECT_EQ(std::string(qs->machines().list().next(sat)->name().c_str()), "loom");
  cm_->serve(vd::kCmdQuerySkyloom, [](ScriptedRequest& r, int) {
    readRecord(r);
    r.answerInt(1);
    drop(r);
  });
  query(vd::kCmdQuerySkyloom);
  qs = dynamic_cast<QskReturnData*>(next());
  ASSERT_NE(qs, nullptr);
  EXPECT_EQ(qs->rc(), -5);
  EXPECT_EQ(qs->machines().count(), 0);
  m = qs->messages().c_str();
  EXPECT_EQ(countOf(m, atCm + "3867-859 The SKL route from the central manager failed. Will retry.\n"), 6u) << m;
  EXPECT_EQ(cm_->attempts(vd::kCmdQuerySkyloom), 6);
  expectOneFinalAnswerEach();
}

}  // namespace
