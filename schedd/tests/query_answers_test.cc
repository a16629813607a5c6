// The job query's answers in process: the daemon answers into memory and
// the answer is decoded as a client would. One table covers the selection
// flags and their edge cases (which jobs come back, with which steps); the
// private fields reach only the job's owner and administrators; a job that
// leaves the trees after the selection is still sent; a client that stops
// reading ends the answer and holds nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "schedd/query_answers.h"
#include "schedd/tests/schedd_test_support.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/peer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace {

using schedd_test::DaemonTest;
using schedd_test::makeJob;

struct Answered {
  std::string id;
  std::vector<std::string> steps;
  int environment = 0;  // entries of the first step's environment
};

class QueryAnswersTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // node1.1: vdtest1, steps in classes A and B; node1.2: vdtest2, A;
    // node1.3: vdtest1, B, bound to reservation node1.5.r.
    add(1, "vdtest1", {"A", "B"});
    add(2, "vdtest2", {"A"});
    add(3, "vdtest1", {"B"}, "node1.5.r");
  }
  void add(int number, const char* owner, std::vector<const char*> classes, const char* reservation = "") {
    LmJob* j = makeJob(number, std::vector<int>(classes.size(), STATE_IDLE));
    Credential* c = new Credential();
    c->setIdentity(string(owner), 1000 + number, string(owner), 1000);
    j->setCredential(c);
    UiLink<JobStep>* cur = nullptr;
    int i = 0;
    for (JobStep* s = j->firstStep(cur); s; s = j->nextStep(cur), i++) {
      s->stepVars().jobClass() = classes[i];
      s->stepVars().environment().insert(string("SECRET=") + string(owner));
    }
    ASSERT_EQ(daemon_->insertJob(j, 0), 0);
    // Bound after its entry: an idle step's entry clears a binding.
    cur = nullptr;
    for (JobStep* s = j->firstStep(cur); s; s = j->nextStep(cur)) s->reservationId() = reservation;
  }
  std::string extraConfig() override { return "VANDL_ADMIN = vdadmin\n"; }
  // The daemon's answer to `flags` and the lists, asked by `peer`; with
  // `relayedFor` the record carries a route and names that user, as a
  // query of another cluster does.
  std::vector<Answered> ask(int flags, std::map<int, std::vector<const char*>> lists, vd::PeerIdentity* peer = nullptr,
                            bool* ended = nullptr, const char* relayedFor = nullptr) {
    QueryParms parms;
    parms.setQueryFlags(flags);
    if (relayedFor != nullptr) {
      auto* route = new RemoteCmdParms();
      route->origClusterName() = "c1";
      parms.setRemoteCmdParms(route);
      parms.userName() = relayedFor;
    }
    for (auto& [which, items] : lists) {
      for (const char* item : items) parms.list(which).insert(string(item));
    }
    vd::StepIdSet ids;
    datum unused{nullptr, 0};
    VdBufferStream out(&unused);
    {
      vd::PeerScope as(peer ? peer : &root_);
      daemon_->queryCommand(out, parms, ids);
    }
    VdBufferStream in(out.bytes().data(), static_cast<unsigned int>(out.bytes().size()));
    in.setRouteWord(0x2100001F);
    in.decode();
    std::vector<Answered> got;
    Element* e = nullptr;
    int rc;
    while ((rc = vd::receiveListElement(in, e)) == 1) {
      Job* j = dynamic_cast<Job*>(e);
      EXPECT_NE(j, nullptr);
      if (j) {
        Answered a{j->id().c_str(), {}, 0};
        UiLink<JobStep>* cur = nullptr;
        for (JobStep* s = j->firstStep(cur); s; s = j->nextStep(cur)) {
          a.steps.push_back(s->id().c_str());
          if (a.steps.size() == 1) a.environment = s->stepVars().environment().size();
        }
        got.push_back(a);
      }
      vd::freeElement(e);
      e = nullptr;
    }
    if (ended) *ended = rc == 0;
    EXPECT_EQ(rc, 0) << "the answer does not end with the ending integer";
    return got;
  }
  static vd::PeerIdentity peerOf(const char* user, uid_t uid) {
    vd::PeerIdentity p;
    p.method = vd::PeerMethod::kMunge;
    p.uid = uid;
    p.user = user;
    p.in_cluster = true;
    return p;
  }
  vd::PeerIdentity root_ = peerOf("root", 0);
};

std::string shape(const std::vector<Answered>& answer) {
  std::string out;
  for (const Answered& a : answer) {
    out += a.id + "[";
    for (size_t i = 0; i < a.steps.size(); i++) out += (i ? " " : "") + a.steps[i];
    out += "]";
  }
  return out;
}

TEST_F(QueryAnswersTest, TheFlagsChooseWhichJobsComeBackAndWhichStepsTheyCarry) {
  struct Case {
    const char* name;
    int flags;
    std::map<int, std::vector<const char*>> lists;  // 1 users, 4 classes, 5 steps, 6 jobs, 8 reservations
    const char* expected;
  };
  const Case kCases[] = {
      {"all jobs", 0x1, {}, "node1.1[node1.1.0 node1.1.1]node1.2[node1.2.0]node1.3[node1.3.0]"},
      {"a job asked twice comes twice", 0x2, {{6, {"node1.2", "node1.9", "node1.2"}}},
       "node1.2[node1.2.0]node1.2[node1.2.0]"},
      {"two steps of one job make one answer with just them", 0x4, {{5, {"node1.1.1", "node1.1.0"}}},
       "node1.1[node1.1.0 node1.1.1]"},
      {"one step of a job", 0x4, {{5, {"node1.1.1"}}}, "node1.1[node1.1.1]"},
      {"a step of a job asked whole goes with it once", 0x2 | 0x4,
       {{6, {"node1.1"}}, {5, {"node1.1.0", "node1.3.0"}}}, "node1.1[node1.1.0 node1.1.1]node1.3[node1.3.0]"},
      {"owner alone gives every step", 0x8, {{1, {"vdtest1"}}},
       "node1.1[node1.1.0 node1.1.1]node1.3[node1.3.0]"},
      {"class gives only the steps in it", 0x20, {{4, {"A"}}}, "node1.1[node1.1.0]node1.2[node1.2.0]"},
      {"owner and class", 0x8 | 0x20, {{1, {"vdtest1"}}, {4, {"A"}}}, "node1.1[node1.1.0]"},
      {"names are compared exactly", 0x20, {{4, {"a"}}}, ""},
      {"a user in another case", 0x8, {{1, {"VDTEST1"}}}, ""},
      {"reservation", 0x800, {{8, {"node1.5.r"}}}, "node1.3[node1.3.0]"},
      {"class and reservation", 0x20 | 0x800, {{4, {"A"}}, {8, {"node1.5.r"}}}, ""},
      {"an unknown flag", 0x10, {{1, {"vdtest1"}}}, ""},
      {"nothing asked", 0x2, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(ask(c.flags, c.lists)), c.expected);
  }
}

TEST_F(QueryAnswersTest, PrivateFieldsReachOnlyTheOwnerAndAdministrators) {
  struct Case {
    const char* name;
    vd::PeerIdentity peer;
    int environment;
  };
  const Case kCases[] = {
      {"another user", peerOf("vdtest2", 1002), 0},
      {"the owner", peerOf("vdtest1", 1001), 1},
      {"an administrator (root)", peerOf("root", 0), 1},
      {"not authenticated", vd::PeerIdentity(), 0},
  };
  for (Case c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Answered> got = ask(0x2, {{6, {"node1.1"}}}, &c.peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].environment, c.environment);
  }
  // A query of another cluster, relayed by a daemon of this one, is judged
  // for the user its record names, never for the daemon; a user's own
  // record with a route still for the user.
  const struct {
    const char* name;
    vd::PeerIdentity peer;
    const char* user;
    int environment;
  } kRelayed[] = {
      {"relayed for another user", peerOf("root", 0), "vdtest2", 0},
      {"relayed for the owner", peerOf("root", 0), "vdtest1", 1},
      {"relayed for an administrator", peerOf("root", 0), "vdadmin", 1},
      {"relayed for root", peerOf("root", 0), "root", 0},
      {"relayed for nobody", peerOf("root", 0), "", 0},
      {"a user's record naming the owner", peerOf("vdtest2", 1002), "vdtest1", 0},
  };
  for (auto c : kRelayed) {
    SCOPED_TRACE(c.name);
    std::vector<Answered> got = ask(0x2, {{6, {"node1.1"}}}, &c.peer, nullptr, c.user);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].environment, c.environment);
  }
  // Each job is judged for its own owner.
  vd::PeerIdentity owner2 = peerOf("vdtest2", 1002);
  std::vector<Answered> all = ask(0x1, {}, &owner2);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].environment, 0);
  EXPECT_EQ(all[1].environment, 1);
  EXPECT_EQ(all[2].environment, 0);
}

TEST_F(QueryAnswersTest, AnEmptyQueueIsAnsweredWithTheEndingIntegerAlone) {
  daemon_->emptyTrees();
  bool ended = false;
  EXPECT_TRUE(ask(0x1, {}, nullptr, &ended).empty());
  EXPECT_TRUE(ended);
}

TEST_F(QueryAnswersTest, AClientThatStopsReadingEndsTheAnswerAndLeavesNoReference) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<ScheddJob*> records;
  for (const char* id : {"node1.1", "node1.2", "node1.3"}) {
    string s(id);
    records.push_back(daemon_->findJob(s));
    ASSERT_NE(records.back(), nullptr);
  }
  std::vector<int> before;
  for (ScheddJob* j : records) before.push_back(j->display_ref());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A buffer too small for one job: the first write reaches the socket.
  int one = 1;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  ::close(fds[1]);
  FileDesc* fd = new FileDesc(fds[0]);
  {
    VdStream out(fd, 512, 512);
    QueryParms parms;
    parms.setQueryFlags(0x1);
    vd::StepIdSet ids;
    vd::PeerScope as(&root_);
    daemon_->queryCommand(out, parms, ids);
  }
  delete fd;
  for (size_t i = 0; i < records.size(); i++) EXPECT_EQ(records[i]->display_ref(), before[i]) << i;
  for (ScheddJob* j : records) j->rel_jobRef("test");
}

TEST_F(QueryAnswersTest, AJobThatLeavesTheTreesAfterItsSelectionIsStillSent) {
  // The selection's reference keeps the record; sending it after the job
  // left the trees is what a query running beside the job's end does.
  string id("node1.2");
  ScheddJob* j = daemon_->findJob(id);
  ASSERT_NE(j, nullptr);
  std::vector<ScheddJob*> chosen = {j};
  daemon_->deleteJob(j->job());
  EXPECT_EQ(daemon_->jobCount(), 2);
  datum unused{nullptr, 0};
  VdBufferStream out(&unused);
  QueryParms parms;
  parms.setQueryFlags(0x2);
  vd::StepIdSet ids;
  QueryAnswerScope scope(parms, ids, out.peerVersion());
  {
    vd::PeerScope as(&root_);
    EXPECT_EQ(schedd_answers::sendJobs(out, chosen, 0x2100001F, scope, &scope, "test"), 1);
  }
  VdBufferStream in(out.bytes().data(), static_cast<unsigned int>(out.bytes().size()));
  in.setRouteWord(0x2100001F);
  in.decode();
  Element* e = nullptr;
  ASSERT_EQ(vd::receiveListElement(in, e), 1);
  Job* got = dynamic_cast<Job*>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->id().c_str(), "node1.2");
  vd::freeElement(e);
}

}  // namespace

namespace {

// SendAllJobs tells the central manager every job of this queue but one
// held only to be sent on to another cluster: the central manager of the
// cluster that takes it over hears of it there.
TEST_F(QueryAnswersTest, SendAllJobsLeavesOutAJobHeldToBeSentOn) {
  for (const char* id : {"node1.2", "node1.3"}) {
    string s(id);
    ScheddJob* r = daemon_->findJob(s);
    ASSERT_NE(r, nullptr);
    r->job()->setTransferState(std::string(id) == "node1.2" ? TRANSFER_TO_SEND : TRANSFER_HERE);
    r->rel_jobRef("test");
  }
  datum unused{nullptr, 0};
  VdBufferStream out(&unused);
  {
    vd::PeerScope as(&root_);
    daemon_->sendAllJobs(out);
  }
  VdBufferStream in(out.bytes().data(), static_cast<unsigned int>(out.bytes().size()));
  in.setRouteWord(0x23000019);
  in.decode();
  std::vector<std::string> ids;
  Element* e = nullptr;
  while (vd::receiveListElement(in, e) == 1) {
    if (Job* j = dynamic_cast<Job*>(e)) ids.push_back(j->id().c_str());
    vd::freeElement(e);
    e = nullptr;
  }
  vd::freeElement(e);
  EXPECT_EQ(ids, (std::vector<std::string>{"node1.1", "node1.3"}));
}

}  // namespace
