// A job's move at its home queue daemon, in process: the job in a real job
// queue, the hand-over's two roads, the answers to the command, the hold
// requests and the mails recorded instead of sent. This cluster is "c1"
// with node2 its outbound queue daemon for "c2".
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/report_transactions.h"
#include "schedd/schedd_job.h"
#include "schedd/tests/schedd_test_support.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/store/job_queue.h"

namespace {

struct Answer {
  int kind, status;
  std::string text;
};

struct Mail {
  std::string user, host, subject, text, cluster;
};

class MoveDaemon : public schedd_test::TestDaemon {
 public:
  void answerMove(RemoteCmdParms* route, int kind, int status, const string& text) override {
    std::lock_guard<std::mutex> g(mu);
    answers.push_back({kind, status, text.c_str()});
    answerTokens.push_back(route ? route->returnNonce().c_str() : "");
  }
  int sendToNegotiator(OutboundTransAction* t) override {
    if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(t)) {
      std::lock_guard<std::mutex> g(mu);
      holds.push_back({h->parms()->jobList()[0].c_str(), h->parms()->holdType()});
    }
    return 1;
  }
  void sendRemoteMail(string& user, string& host, string& subject, string& text, string* cluster) override {
    std::lock_guard<std::mutex> g(mu);
    mails.push_back({user.c_str(), host.c_str(), subject.c_str(), text.c_str(), cluster ? cluster->c_str() : "-"});
  }
  int sendRemoteJobOut(ScheddJob* j, const char* program) override { return road(j, "send", program); }
  int forwardRemoteJobTo(ScheddJob* j, VdMachine* m, const char* program) override {
    return road(j, std::string("forward ") + m->name().c_str(), program);
  }
  int road(ScheddJob* j, const std::string& what, const char* program) {
    std::lock_guard<std::mutex> g(mu);
    roads.push_back(what + " " + j->job()->id().c_str() + " " + program);
    return roadResult;
  }
  int roadResult = 0;
  std::vector<Answer> answers;
  std::vector<std::string> answerTokens;
  std::vector<std::pair<std::string, int>> holds;
  std::vector<Mail> mails;
  std::vector<std::string> roads;
};

const char kToken[] = "0123456789abcdef0123456789abcdef";

class RemoteMoveTest : public schedd_test::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    delete daemon_;
    move_ = new MoveDaemon();
    daemon_ = move_;
    daemon_->setSpool(spool_);
    configure("node2");
    ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  }
  // c1 with `outbound` as its outbound queue daemon, c2 with node2 inbound.
  void configure(const std::string& outbound) {
    std::string admin = "c1: type = cluster\n    local = true\n" +
                        (outbound.empty() ? std::string() : "    outbound_hosts = " + outbound + "\n") +
                        "c2: type = cluster\n    inbound_hosts = node2\n";
    ASSERT_EQ(config(configFor(admin, "SPOOL = " + spool_ + "\n").c_str(), 0), 0);
  }
  // A stored job of vdtest1 in the trees, one step per state.
  LmJob* queued(int number, std::vector<int> states, ClusterInfo* info = nullptr) {
    LmJob* j = schedd_test::makeJob(number, states);
    j->setName(string("job") + string(number));
    j->submitHost() = "node1";
    auto* cred = new Credential();
    cred->setIdentity("vdtest1", 60001, "vdtest1", 60001);
    j->setCredential(cred);
    j->setClusterInfo(info);
    EXPECT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); }), 0);
    EXPECT_EQ(daemon_->insertJob(j, 0), 0);
    return j;
  }
  // A 143's request for job node1.`number` to `cluster` under `token`.
  void move(int number, const char* token = kToken, const char* cluster = "c2") {
    VdMoveJobParms request;
    request.jobId() = string("node1.") + string(number);
    request.clusterName() = cluster;
    auto* route = new RemoteCmdParms();
    route->origClusterName() = "c1";
    route->remoteClusterName() = cluster;
    route->origHostName() = "node3";
    route->setSocketPort(40123);
    route->returnNonce() = token;
    request.setRemoteCmdParms(route);
    daemon_->moveJob(request);
  }
  // The job as the store holds it (the caller deletes it), or null.
  Job* stored(int number) {
    static Job* found;
    static int wanted;
    found = nullptr;
    wanted = number;
    daemon_->queueDoor().withJobQueue("test", [](JobQueue& q) {
      return q.scan([](Job* j) {
        if (j->number() == wanted && !found) {
          found = j;
        } else {
          delete j;
        }
        return 0;
      });
    });
    return found;
  }
  std::vector<int> words(Job* j) {
    std::vector<int> out;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* s = j->firstStep(c); s; s = j->nextStep(c)) out.push_back(static_cast<int>(s->flags()));
    return out;
  }
  bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

  MoveDaemon* move_ = nullptr;
};

// A local job's move: every step's word saved and marked, a new record for
// the target with the command's address and token, a new transfer token,
// this daemon as the home, the phase and the snapshot "none", all in the
// store; the forward road named in the command's one answer.
TEST_F(RemoteMoveTest, TheMarkRewritesEveryStepAndTheRecordInOneStore) {
  LmJob* j = queued(1, {STATE_IDLE, STATE_IDLE});
  UiLink<JobStep>* c = nullptr;
  j->firstStep(c)->setFlags(0x100);
  move(1);
  EXPECT_EQ(move_->roads, std::vector<std::string>{"forward node2 node1.1 vdmovejob"});
  ASSERT_EQ(move_->answers.size(), 1u);
  EXPECT_EQ(move_->answers[0].kind, vd::kReturnInfo);
  EXPECT_EQ(move_->answers[0].text, "Job node1.1 assigned to local outbound Schedd node2.\n");
  EXPECT_TRUE(move_->holds.empty());

  Job* back = stored(1);
  ASSERT_NE(back, nullptr);
  for (Job* job : {static_cast<Job*>(j), back}) {
    SCOPED_TRACE(job == j ? "in memory" : "in the store");
    EXPECT_EQ(words(job), (std::vector<int>{0x102, 0x2}));
    UiLink<JobStep>* k = nullptr;
    EXPECT_EQ(job->firstStep(k)->stepVars().savedFlags(), 0x100);
    ClusterInfo* info = job->clusterInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->requestedCluster().c_str(), "c2");
    EXPECT_STREQ(info->schedulingCluster().c_str(), "c2");
    EXPECT_STREQ(info->submittingCluster().c_str(), "c1");
    EXPECT_STREQ(info->submittingUser().c_str(), "vdtest1");
    EXPECT_STREQ(info->cmdCluster().c_str(), "c1");
    EXPECT_STREQ(info->cmdHost().c_str(), "node3");
    EXPECT_EQ(info->cmdPort(), 40123);
    EXPECT_STREQ(info->cmdNonce().c_str(), kToken);
    EXPECT_STREQ(info->moveHome().c_str(), "node1");
    EXPECT_STREQ(info->jobidSchedd().c_str(), "node1");
    EXPECT_EQ(info->moving(), 1);
    EXPECT_EQ(info->transferToken().length(), 32);
    ASSERT_NE(job->submittingCredential(), nullptr);
    EXPECT_STREQ(job->submittingCredential()->userName().c_str(), "vdtest1");
    auto* lm = dynamic_cast<LmJob*>(job);
    ASSERT_NE(lm, nullptr);
    EXPECT_EQ(lm->movePhase(), MOVE_MARKED);
    EXPECT_EQ(lm->moveSnapshot(), nullptr);
    EXPECT_EQ(lm->moveSnapshotFlags(), 0);
  }
  delete back;
}

// A hand-over that fails (the roads of this daemon refuse today) takes the
// failure ending: the command gets 3861-374, every mark, the record and
// the submitting credential are undone in memory and in the store, and the
// central manager is asked to release the job.
TEST_F(RemoteMoveTest, AFailedHandOverUndoesTheMarkAndAsksForTheRelease) {
  move_->roadResult = -1;
  auto* info = new ClusterInfo();
  info->submittingCluster() = "c3";
  info->submittingUser() = "far1";
  info->requestedCluster() = "c1";
  info->scheddHistory().insert("c3n1");
  info->transferToken() = "feedfeedfeedfeedfeedfeedfeedfeed";
  LmJob* j = queued(2, {STATE_IDLE, STATE_IDLE});
  j->setClusterInfo(info);
  ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.update(*j); }), 0);
  move(2);
  ASSERT_EQ(move_->answers.size(), 1u);
  EXPECT_EQ(move_->answers[0].kind, vd::kReturnError);
  EXPECT_EQ(move_->answers[0].status, -1);
  EXPECT_EQ(move_->answers[0].text, "vdmovejob: 3861-374 Error occured processing remote job node1.2.\n");
  EXPECT_EQ(move_->holds, (std::vector<std::pair<std::string, int>>{{"node1.2", 3}}));
  Job* back = stored(2);
  ASSERT_NE(back, nullptr);
  for (Job* job : {static_cast<Job*>(j), back}) {
    SCOPED_TRACE(job == j ? "in memory" : "in the store");
    EXPECT_EQ(words(job), (std::vector<int>{0, 0}));
    ClusterInfo* now = job->clusterInfo();
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now->requestedCluster().c_str(), "c1");
    EXPECT_STREQ(now->submittingCluster().c_str(), "c3");
    EXPECT_STREQ(now->transferToken().c_str(), "feedfeedfeedfeedfeedfeedfeedfeed");
    EXPECT_EQ(now->moving(), 0);
    EXPECT_STREQ(now->cmdNonce().c_str(), "");
    EXPECT_EQ(job->submittingCredential(), nullptr);
    EXPECT_EQ(dynamic_cast<LmJob*>(job)->movePhase(), MOVE_NONE);
    EXPECT_EQ(dynamic_cast<LmJob*>(job)->moveSnapshot(), nullptr);
  }
  delete back;
  // Unmarked: the job may move again.
  move_->roadResult = 0;
  move(2, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(move_->roads.size(), 2u);
}

// The refusals at the home: each answered to the command with its status
// and text, followed by the release unless another move holds the job,
// and none leaves a mark.
TEST_F(RemoteMoveTest, TheRefusalsAnswerTheCommandAndMarkNothing) {
  queued(3, {STATE_IDLE, STATE_RUNNING});
  queued(4, {STATE_IDLE});
  move(4);  // under way
  move_->answers.clear();
  const struct {
    const char* what;
    int number;
    const char* token;
    int status;
    const char* text;
    bool hold;
  } kCases[] = {
      {"unknown id", 9, kToken, -33, "Vandl_schedd: Cannot move job node1.9 because the job was not found.\n", true},
      {"second step Running", 3, kToken, -32,
       "Vandl_schedd: 3861-383 Cannot move job node1.3 because step node1.3.1 is not in an idle state. Current state "
       "is Running\n",
       true},
      {"another command's move", 4, "ffffffffffffffffffffffffffffffff", -32,
       "Vandl_schedd: 3861-388 Cannot move job node1.4 because the job is already in the process of being moved.\n",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    move_->answers.clear();
    move_->holds.clear();
    move(c.number, c.token);
    ASSERT_EQ(move_->answers.size(), 1u);
    EXPECT_EQ(move_->answers[0].status, c.status);
    EXPECT_EQ(move_->answers[0].text, c.text);
    EXPECT_EQ(move_->holds.size(), c.hold ? 1u : 0u);
  }
  Job* back = stored(3);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(words(back), (std::vector<int>{0, 0}));
  EXPECT_EQ(back->clusterInfo(), nullptr);
  delete back;

  // The same command's order again: nothing answered, nothing held, the
  // move goes on.
  move_->answers.clear();
  move_->holds.clear();
  move(4);
  EXPECT_TRUE(move_->answers.empty());
  EXPECT_TRUE(move_->holds.empty());
  EXPECT_EQ(move_->roads.size(), 1u);
}

// Without an outbound queue daemon for the target, and with a store that
// fails, the job stays as it was.
TEST_F(RemoteMoveTest, NoRoadOrNoStoreLeavesTheJobUnmarked) {
  configure("");
  LmJob* j = queued(5, {STATE_IDLE});
  move(5);
  ASSERT_EQ(move_->answers.size(), 1u);
  EXPECT_EQ(move_->answers[0].status, -4);
  EXPECT_EQ(move_->answers[0].text,
            "Vandl_schedd: 3861-256 An outbound schedd for cluster \"c2\" is not configured.\n");
  EXPECT_EQ(move_->holds.size(), 1u);
  EXPECT_EQ(words(j), std::vector<int>{0});

  configure("node2");
  move_->answers.clear();
  ASSERT_EQ(rename((spool_ + "/job_queue.pag").c_str(), (spool_ + "/job_queue.moved").c_str()), 0);
  move(5);
  ASSERT_EQ(move_->answers.size(), 1u);
  EXPECT_EQ(move_->answers[0].status, -34);
  EXPECT_EQ(move_->answers[0].text,
            "Vandl_schedd: Cannot move job node1.5 because update of job queue on node1 failed.\n");
  EXPECT_EQ(words(j), std::vector<int>{0});
  EXPECT_EQ(j->clusterInfo(), nullptr);
  EXPECT_TRUE(move_->roads.empty());
}

// The taking over: one mail to the owner with the three lines, then each
// step cancelled by "vandl" (the dated note for an interactive job); an
// order again, or under another token, changes nothing.
TEST_F(RemoteMoveTest, TheTakingOverMailsOnceAndCancelsEveryStep) {
  LmJob* j = queued(6, {STATE_IDLE, STATE_IDLE});
  LmJob* k = queued(7, {STATE_IDLE});
  k->setApi(1, 0);
  UiLink<JobStep>* c = nullptr;
  k->firstStep(c)->stepVars().notifyUser() = "someone@example.org";
  move(6);
  move(7);
  EXPECT_EQ(daemon_->moveTakenOver("node1.6", "ffffffffffffffffffffffffffffffff"), 0);
  EXPECT_TRUE(move_->mails.empty());
  EXPECT_EQ(daemon_->moveTakenOver("node1.6", kToken), 1);
  EXPECT_EQ(daemon_->moveTakenOver("node1.6", kToken), 0);
  EXPECT_EQ(daemon_->moveFailed("node1.6", kToken), 0);
  ASSERT_EQ(move_->mails.size(), 1u);
  const Mail& m = move_->mails[0];
  EXPECT_EQ(m.user, "vdtest1");
  EXPECT_EQ(m.host, "node1");
  EXPECT_EQ(m.subject, "job6");
  EXPECT_EQ(m.cluster, "c1");
  EXPECT_EQ(m.text,
            "\nVandrel Job step: node1.6\nYour job has been moved to cluster c2.\nThe job will be cancelled on cluster "
            "c1.\n");
  UiLink<JobStep>* s = nullptr;
  for (JobStep* step = j->firstStep(s); step; step = j->nextStep(s)) {
    EXPECT_TRUE(has(step->message().c_str(), "vandl")) << step->message().c_str();
  }
  EXPECT_EQ(daemon_->moveTakenOver("node1.7", kToken), 1);
  ASSERT_EQ(move_->mails.size(), 2u);
  EXPECT_EQ(move_->mails[1].user, "someone@example.org");
  EXPECT_EQ(move_->mails[1].host, "");
  UiLink<JobStep>* t = nullptr;
  EXPECT_TRUE(has(k->firstStep(t)->message().c_str(), "The job step was cancelled by vandl at: "))
      << k->firstStep(t)->message().c_str();
  EXPECT_TRUE(move_->holds.empty());
}

// The failure told by a 144: no mail, the marks undone with a hold set
// meanwhile kept, the release asked for once.
TEST_F(RemoteMoveTest, AToldFailureUndoesTheMoveOnce) {
  LmJob* j = queued(8, {STATE_IDLE});
  move(8);
  UiLink<JobStep>* c = nullptr;
  JobStep* step = j->firstStep(c);
  step->setFlags(step->flags() | USER_HOLD);
  int answered = 0;
  EXPECT_EQ(daemon_->moveFailed("node1.8", kToken, [&] { ++answered; }), 1);
  EXPECT_EQ(daemon_->moveFailed("node1.8", kToken, [&] { ++answered; }), 0);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(words(j), std::vector<int>{static_cast<int>(USER_HOLD)});
  EXPECT_EQ(j->clusterInfo(), nullptr);
  EXPECT_EQ(move_->holds, (std::vector<std::pair<std::string, int>>{{"node1.8", 3}}));
  EXPECT_TRUE(move_->mails.empty());
}

// A restart: a job taken over is cancelled and mailed again; one still
// marked goes on its road again and, that road refusing, ends unmarked;
// one forwarded waits.
TEST_F(RemoteMoveTest, AtStartUpEachPhaseGoesOn) {
  queued(10, {STATE_IDLE});
  queued(11, {STATE_IDLE});
  queued(12, {STATE_IDLE});
  move(10);
  move(11);
  move(12);
  string id = "node1.10";
  ScheddJob* r = daemon_->findJob(id);
  ASSERT_NE(r, nullptr);
  r->job()->setMovePhase(MOVE_TAKEN_OVER);
  ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.update(*r->job()); }), 0);
  r->rel_jobRef("test");
  id = "node1.12";
  r = daemon_->findJob(id);
  ASSERT_NE(r, nullptr);
  r->rel_jobRef("test");
  EXPECT_EQ(daemon_->moveForwarded("node1.12", "ffffffffffffffffffffffffffffffff"), 0);
  EXPECT_EQ(daemon_->moveForwarded("node1.12", kToken), 1);
  EXPECT_EQ(daemon_->moveForwarded("node1.12", kToken), 0);
  daemon_->emptyTrees();
  move_->roads.clear();
  move_->roadResult = -1;
  daemon_->readJobQueue();
  ASSERT_EQ(move_->mails.size(), 1u);
  EXPECT_TRUE(has(move_->mails[0].text, "node1.10"));
  EXPECT_EQ(move_->roads, std::vector<std::string>{"forward node2 node1.11 vdmovejob"});
  EXPECT_EQ(move_->holds, (std::vector<std::pair<std::string, int>>{{"node1.11", 3}}));
  Job* back = stored(11);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(words(back), std::vector<int>{0});
  delete back;
  back = stored(12);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(words(back), std::vector<int>{0x2});
  delete back;
}

// A duplicate: the owner told, both cluster lines naming the requested
// cluster, then every step marked not to run and cancelled by "vandl"; a
// job without a cluster record stays.
TEST_F(RemoteMoveTest, ADuplicateIsMailedAndCancelledNotToRun) {
  auto* info = new ClusterInfo();
  info->submittingCluster() = "c3";
  info->submittingUser() = "far1";
  info->requestedCluster() = "c1";
  LmJob* j = queued(13, {STATE_IDLE, STATE_IDLE, STATE_IDLE}, info);
  queued(14, {STATE_IDLE});
  daemon_->removeDuplicateJob("node1.14");
  EXPECT_TRUE(move_->mails.empty());
  daemon_->removeDuplicateJob("node1.99");
  EXPECT_TRUE(move_->mails.empty());
  daemon_->removeDuplicateJob("node1.13");
  ASSERT_EQ(move_->mails.size(), 1u);
  EXPECT_EQ(move_->mails[0].user, "far1");
  EXPECT_EQ(move_->mails[0].cluster, "c3");
  EXPECT_EQ(move_->mails[0].text,
            "\nVandrel Job step: node1.13\nThis job has been submitted to cluster c1, but there is already a job with "
            "the same name on that cluster.\nThe job will be cancelled on cluster c1.\n");
  UiLink<JobStep>* c = nullptr;
  int n = 0;
  for (JobStep* s = j->firstStep(c); s; s = j->nextStep(c), ++n) {
    string sid = s->id();
    ScheddStep* r = daemon_->findStep(sid, "test");
    if (!r) continue;  // already gone with its job
    EXPECT_TRUE(r->flags() & SSTEP_NOT_TO_RUN);
    EXPECT_TRUE(has(s->message().c_str(), "vandl"));
    r->rel_stepRef("test");
  }
  EXPECT_EQ(n, 3);
}

}  // namespace
