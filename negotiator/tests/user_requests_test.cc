// The users' requests to the central manager: cancel, hold, release,
// priority and run scheduler, from vdtest1, vdtest2, root (an
// administrator) and a queue daemon relaying for a user; each answer and
// exactly the orders the queue daemons (vdpeer) receive.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "negotiator/tests/job_cluster.h"
#include "vdapi/model/step_enums.h"

namespace vd_test {
namespace {

// The answer of the last send of `code` from `p`, or -99.
int answerOf(VdPeerProcess& p, int code) {
  std::vector<std::string> out = p.linesWith({jsonField("dir", "out"), jsonField("code", code) + ","});
  std::smatch m;
  if (out.empty() || !std::regex_search(out.back(), m, std::regex("\"answer\":\\[(-?[0-9]+)"))) return -99;
  return std::stoi(m[1]);
}

const char kShortStep[] = "# @ class = short\n";

class UserRequestsTest : public JobClusterTest {
 protected:
  void SetUp() override {
    JobClusterTest::SetUp();
    if (IsSkipped()) return;
    startCluster();
    ASSERT_EQ(arrive(*qd2_, "node2", 12, {kShortStep, kShortStep}, ";owner=vdtest1"), "");
    ASSERT_EQ(arrive(*qd2_, "node2", 13, {kShortStep}, ";owner=vdtest2"), "");
    ASSERT_EQ(arrive(*qd3_, "node3", 7, {kShortStep}, ";owner=vdtest1"), "");
    u1_ = peer(4, {"--user", "vdtest1"});
    u2_ = peer(4, {"--user", "vdtest2"});
    root_ = peer(4);
  }
  // The record of `type` with `pairs`, claiming `who`'s identity.
  static std::string record(int type, const std::string& who, const std::string& pairs) {
    int uid = who == "vdtest1"   ? static_cast<int>(testUser(0).uid)
              : who == "vdtest2" ? static_cast<int>(testUser(1).uid)
                                 : 0;
    return "ctxi:" + std::to_string(type) + ":UserName=" + who + ";CmdUid=" + std::to_string(uid) +
           (pairs.empty() ? "" : ";" + pairs);
  }
  // Sends request `code` from `from` and gives its answer; a queue
  // daemon relays under writer 2, a command writes as writer 1.
  int request(VdPeerProcess& from, int code, const std::string& body) {
    char word[16];
    snprintf(word, sizeof word, "0x%d30000%02X", &from == qd2_ || &from == qd3_ ? 2 : 1, code);
    EXPECT_EQ(from.command("send node1 9614 " + std::to_string(code) + " word " + word + " expect int,eor " + body),
              "");
    return answerOf(from, code);
  }
  // Every order (4, 5, 6, 95, 96, 133) the queue daemons received so
  // far, as "node2 6 node2.12.0,vdtest1" (133: with its type after).
  std::vector<std::string> orders() {
    std::vector<std::string> out;
    for (VdPeerProcess* qd : {qd2_, qd3_}) {
      for (int code : {4, 5, 6, 95, 96, 133}) {
        for (const std::string& line : received(*qd, code)) {
          std::smatch m;
          if (!std::regex_search(line, m, std::regex("\"items\":\\[\"([^\"]+)\",(\"[^\"]*\"|-?[0-9]+)(,-?[0-9]+)?")))
            continue;
          std::string second = m[2].str();
          if (second.front() == '"') second = second.substr(1, second.size() - 2);
          out.push_back(std::string(qd == qd2_ ? "node2 " : "node3 ") + std::to_string(code) + " " + m[1].str() + "," +
                        second + m[3].str());
        }
      }
    }
    return out;
  }
  // Checks that exactly `want` came on top of `before` orders.
  void expectOrders(std::vector<std::string> all) {
    std::vector<std::string> got = waitOrders(all.size());
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
  }
  // Waits until `n` orders came (bounded); the orders.
  std::vector<std::string> waitOrders(size_t n) {
    std::vector<std::string> got = orders();
    for (int i = 0; i < 1200 && got.size() < n; ++i) {
      usleep(50000);
      got = orders();
    }
    return got;
  }

  // PreemptJobs 162 from `from`: "<rc> <text>".
  static std::string preempt(VdPeerProcess& from, int op, int method, const std::string& users,
                             const std::string& hosts, const std::string& jobs) {
    std::string why =
        from.command("send node1 9614 162 word 0x130000A2 expect int,str,eor int:" + std::to_string(op) +
                     " int:" + std::to_string(method) + " strings:" + users + " strings:" + hosts + " strings:" + jobs);
    if (!why.empty()) return why;
    std::vector<std::string> out = from.linesWith({jsonField("dir", "out"), jsonField("code", 162) + ","});
    std::smatch m;
    if (out.empty() || !std::regex_search(out.back(), m, std::regex("\"answer\":\\[(-?[0-9]+),\"([^\"]*)\"")))
      return std::string("no answer");
    return m[1].str() + " " + m[2].str();
  }

  VdPeerProcess* u1_ = nullptr;
  VdPeerProcess* u2_ = nullptr;
  VdPeerProcess* root_ = nullptr;
};

constexpr int kCancel = 39, kHold = 40, kPrio = 38;
constexpr int kCancelType = 15, kHoldType = 28, kPrioType = 42;

// One table of request × requester × selection: the answer and the new
// orders at the queue daemons, in order. A -1 or 0 sends nothing.
TEST_F(UserRequestsTest, EachRequestGetsItsAnswerAndExactlyItsOrders) {
  struct Row {
    const char* what;
    VdPeerProcess* from;
    std::string who;
    int code;
    int type;
    std::string pairs;
    int answer;
    std::vector<std::string> orders;
  };
  VdPeerProcess* relay = qd2_;
  const std::string held = std::to_string(USER_HOLD), both = std::to_string(USER_HOLD | SYSTEM_HOLD),
                    system = std::to_string(SYSTEM_HOLD);
  const Row rows[] = {
      {"owner cancels a step",
       u1_,
       "vdtest1",
       kCancel,
       kCancelType,
       "Steps=node2.12.0",
       1,
       {"node2 6 node2.12.0,vdtest1"}},
      {"another user cancels it", u2_, "vdtest2", kCancel, kCancelType, "Steps=node2.12.0", -1, {}},
      {"another user names it among his own",
       u2_,
       "vdtest2",
       kCancel,
       kCancelType,
       "Steps=node2.13.0,node2.12.0",
       -1,
       {}},
      {"an administrator cancels a job",
       root_,
       "root",
       kCancel,
       kCancelType,
       "Jobs=node2.13",
       1,
       {"node2 6 node2.13.0,root"}},
      {"a queue daemon relays for the owner",
       relay,
       "vdtest2",
       kCancel,
       kCancelType,
       "Steps=node2.13.0",
       1,
       {"node2 6 node2.13.0,vdtest2"}},
      {"owner by users and hosts",
       u1_,
       "vdtest1",
       kCancel,
       kCancelType,
       "Users=vdtest1;Hosts=node2",
       1,
       {"node2 6 node2.12.0,vdtest1", "node2 6 node2.12.1,vdtest1"}},
      {"a user by host alone gets his own steps",
       u1_,
       "vdtest1",
       kCancel,
       kCancelType,
       "Hosts=node2",
       1,
       {"node2 6 node2.12.0,vdtest1", "node2 6 node2.12.1,vdtest1"}},
      {"a user naming another user", u1_, "vdtest1", kCancel, kCancelType, "Users=vdtest2", -1, {}},
      {"an unknown step", u1_, "vdtest1", kCancel, kCancelType, "Steps=node2.99.0", 0, {}},
      {"a record naming another uid", u1_, "vdtest2", kCancel, kCancelType, "Steps=node2.13.0", -1, {}},
      {"owner holds",
       u1_,
       "vdtest1",
       kHold,
       kHoldType,
       "Command=40;HoldType=0;Steps=node2.12.0",
       1,
       {"node2 4 node2.12.0," + held}},
      {"owner asks for a system hold",
       u1_,
       "vdtest1",
       kHold,
       kHoldType,
       "Command=40;HoldType=1;Steps=node2.12.0",
       -1,
       {}},
      {"an administrator holds by system",
       root_,
       "root",
       kHold,
       kHoldType,
       "Command=40;HoldType=1;Steps=node2.12.0",
       1,
       {"node2 4 node2.12.0," + both}},
      {"owner releases his hold",
       u1_,
       "vdtest1",
       kHold,
       kHoldType,
       "Command=40;HoldType=2;Steps=node2.12.0",
       1,
       {"node2 4 node2.12.0," + system}},
      {"owner cannot release the system hold",
       u1_,
       "vdtest1",
       kHold,
       kHoldType,
       "Command=40;HoldType=2;Steps=node2.12.0",
       0,
       {}},
      {"an administrator releases it",
       root_,
       "root",
       kHold,
       kHoldType,
       "Command=40;HoldType=2;Steps=node2.12.0",
       1,
       {"node2 4 node2.12.0,0"}},
      {"nobody sets the move hold", root_, "root", kHold, kHoldType, "Command=40;HoldType=3;Steps=node2.12.0", 0, {}},
      {"another user holds", u2_, "vdtest2", kHold, kHoldType, "Command=40;HoldType=0;Jobs=node3.7", -1, {}},
      {"owner holds the other queue daemon's job",
       u1_,
       "vdtest1",
       kHold,
       kHoldType,
       "Command=40;HoldType=0;Jobs=node3.7",
       1,
       {"node3 4 node3.7.0," + held}},
      {"priority 150", u1_, "vdtest1", kPrio, kPrioType, "PrioType=0;PrioValue=150;Steps=node2.12.0", 0, {}},
      {"priority 70",
       u1_,
       "vdtest1",
       kPrio,
       kPrioType,
       "PrioType=0;PrioValue=70;Steps=node2.12.0",
       1,
       {"node2 5 node2.12.0,70"}},
      {"priority raised by 50 is cut to 100",
       u1_,
       "vdtest1",
       kPrio,
       kPrioType,
       "PrioType=1;PrioValue=50;Steps=node2.12.0",
       1,
       {"node2 5 node2.12.0,100"}},
      {"priority lowered by 500 is cut to 0",
       root_,
       "root",
       kPrio,
       kPrioType,
       "PrioType=1;PrioValue=-500;Steps=node2.13.0",
       1,
       {"node2 5 node2.13.0,0"}},
      {"another user's priority", u2_, "vdtest2", kPrio, kPrioType, "PrioType=0;PrioValue=10;Steps=node2.12.0", -1, {}},
      // A queue daemon relaying another cluster's command acts for the
      // user its record names, by that user's rights.
      {"a relayed hold for the owner",
       relay,
       "vdtest2",
       kHold,
       kHoldType,
       "Command=40;HoldType=0;Steps=node2.13.0",
       1,
       {"node2 4 node2.13.0," + held}},
      {"a relayed release for the owner",
       relay,
       "vdtest2",
       kHold,
       kHoldType,
       "Command=40;HoldType=2;Steps=node2.13.0",
       1,
       {"node2 4 node2.13.0,0"}},
      {"a relayed system hold for an ordinary user",
       relay,
       "vdtest2",
       kHold,
       kHoldType,
       "Command=40;HoldType=1;Steps=node2.13.0",
       -1,
       {}},
      {"a relayed priority for the owner",
       relay,
       "vdtest2",
       kPrio,
       kPrioType,
       "PrioType=0;PrioValue=30;Steps=node2.13.0",
       1,
       {"node2 5 node2.13.0,30"}},
      {"a relayed priority on another user's step",
       relay,
       "vdtest2",
       kPrio,
       kPrioType,
       "PrioType=0;PrioValue=30;Steps=node2.12.0",
       -1,
       {}},
      // A relay that sends again after a cut acknowledgement: the same
      // command's token and code get the first answer and nothing more.
      {"a relayed adjustment",
       relay,
       "vdtest2",
       kPrio,
       kPrioType,
       "PrioType=1;PrioValue=10;Steps=node2.13.0;Route.OrigClusterName=c1;Route.ReturnNonce=token1",
       1,
       {"node2 5 node2.13.0,40"}},
      {"the same adjustment again",
       relay,
       "vdtest2",
       kPrio,
       kPrioType,
       "PrioType=1;PrioValue=10;Steps=node2.13.0;Route.OrigClusterName=c1;Route.ReturnNonce=token1",
       1,
       {}},
      {"another command's adjustment",
       relay,
       "vdtest2",
       kPrio,
       kPrioType,
       "PrioType=1;PrioValue=10;Steps=node2.13.0;Route.OrigClusterName=c1;Route.ReturnNonce=token2",
       1,
       {"node2 5 node2.13.0,50"}},
      {"a relayed hold",
       relay,
       "vdtest2",
       kHold,
       kHoldType,
       "Command=40;HoldType=0;Steps=node2.13.0;Route.OrigClusterName=c1;Route.ReturnNonce=token3",
       1,
       {"node2 4 node2.13.0," + held}},
      {"the same hold again",
       relay,
       "vdtest2",
       kHold,
       kHoldType,
       "Command=40;HoldType=0;Steps=node2.13.0;Route.OrigClusterName=c1;Route.ReturnNonce=token3",
       1,
       {}},
      {"a relayed refusal again",
       relay,
       "vdtest2",
       kCancel,
       kCancelType,
       "Steps=node2.12.0;Route.OrigClusterName=c1;Route.ReturnNonce=token4",
       -1,
       {}},
      {"the same refusal again",
       relay,
       "vdtest2",
       kCancel,
       kCancelType,
       "Steps=node2.12.0;Route.OrigClusterName=c1;Route.ReturnNonce=token4",
       -1,
       {}},
      // A user's own record is no relay: each one acts.
      {"a user's record with a token",
       u2_,
       "vdtest2",
       kHold,
       kHoldType,
       "Command=40;HoldType=0;Steps=node2.13.0;Route.OrigClusterName=c1;Route.ReturnNonce=token3",
       1,
       {"node2 4 node2.13.0," + held}},
  };
  std::vector<std::string> all;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(request(*r.from, r.code, record(r.type, r.who, r.pairs)), r.answer);
    all.insert(all.end(), r.orders.begin(), r.orders.end());
    std::vector<std::string> got = waitOrders(all.size());
    std::vector<std::string> want = all;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want);
  }
  // Nothing more comes after the last row.
  usleep(500000);
  EXPECT_EQ(orders().size(), all.size());
}

// Run scheduler: anyone may ask; a cycle follows and the answer is 0.
TEST_F(UserRequestsTest, RunSchedulerStartsACycle) {
  EXPECT_EQ(u1_->command("send node1 9614 164 word 0x130000A4 expect int,eor eor"), "");
  EXPECT_EQ(answerOf(*u1_, 164), 0);
  EXPECT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "a user asked for a cycle"), "");
}

// Favour lists are the administrators': a favoured user's steps and a
// favoured step show ORDERED in a listing, unfavour takes it away, and the
// lists outlive a SIGKILL of the central manager.
TEST_F(UserRequestsTest, FavourListsAreTheAdministratorsAndOutliveARestart) {
  constexpr int kFavorUser = 160, kFavorJob = 161, kUserType = 152, kJobType = 153;
  EXPECT_EQ(request(*u1_, kFavorUser, record(kUserType, "vdtest1", "FavorType=0;Users=vdtest1")), -1);
  EXPECT_EQ(request(*root_, kFavorUser, record(kUserType, "root", "FavorType=0;Users=vdtest2")), 1);
  EXPECT_EQ(request(*root_, kFavorJob, record(kJobType, "root", "FavorType=0;Steps=node2.12.1,node3.7.0")), 1);
  EXPECT_EQ(request(*root_, kFavorJob, record(kJobType, "root", "FavorType=0;Steps=node9.1.0")), 0);
  EXPECT_EQ(request(*root_, kFavorJob, record(kJobType, "root", "FavorType=1;Steps=node3.7.0")), 1);
  const std::string kOrdered = std::to_string(ORDERED);
  EXPECT_EQ(query("QueryFlags=1"), (std::vector<std::string>{"node2.12.0 0 0", "node2.12.1 0 " + kOrdered,
                                                             "node2.13.0 0 " + kOrdered, "node3.7.0 0 0"}));

  // The queue daemons give their jobs back at the synchronisation.
  ASSERT_EQ(qd2_->command("rule 25 read eor answer job:" + jobFile({kShortStep, kShortStep}) +
                          ";host=node2;number=12;owner=vdtest1 job:" + jobFile({kShortStep}) +
                          ";host=node2;number=13;owner=vdtest2 end word 0x23000019"),
            "");
  cm_->signal(SIGKILL);
  cm_->waitExit(10);
  cm_ = cluster_->startDaemon(1, VD_TEST_BIN_DIR "/Vandl_negotiator");
  ASSERT_NE(cm_, nullptr);
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "1 favoured users, 1 favoured steps"), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "SendAllJobs: node2 holds 2 jobs"), "");
  // Until its queue daemon reports again the restarted central manager
  // may show its steps as Not Queued: only the favour bit is compared.
  std::vector<std::string> favoured;
  for (const std::string& st : query("QueryFlags=64;Hosts=node2")) {
    unsigned flags = static_cast<unsigned>(std::stoul(st.substr(st.rfind(' ') + 1)));
    favoured.push_back(st.substr(0, st.find(' ')) + ((flags & ORDERED) != 0 ? " favoured" : ""));
  }
  EXPECT_EQ(favoured, (std::vector<std::string>{"node2.12.0", "node2.12.1 favoured", "node2.13.0 favoured"}));
}

// Preempt and resume: an administrator's, on the running steps of the
// selection; su preempts (95) and only what it preempted is resumed (96);
// vc, rm, uh and sh end the step with JobTerminate's kinds, uh and sh
// holding it in this daemon's copy too.
TEST_F(UserRequestsTest, PreemptAndResumeActOnRunningSteps) {
  ASSERT_EQ(arrive(*qd2_, "node2", 30, {kShortStep, kShortStep}, ";owner=vdtest1;states=3,3"), "");
  ASSERT_EQ(arrive(*qd3_, "node3", 31, {kShortStep}, ";owner=vdtest2;states=3"), "");
  std::vector<std::string> all;
  EXPECT_EQ(preempt(*u1_, 0, 0, "", "", "node2.30"),
            "-1 Only a Vandrel administrator may preempt or resume job steps.\\u000a");
  EXPECT_EQ(preempt(*root_, 5, 0, "", "", "node2.30"), "-3 Preempt operation 5 with method 0 is not known.\\u000a");
  EXPECT_EQ(preempt(*root_, 0, 9, "", "", "node2.30"), "-3 Preempt operation 0 with method 9 is not known.\\u000a");
  EXPECT_EQ(preempt(*root_, 0, 0, "", "", "node2.12"), "-2 No running job step was selected.\\u000a");
  expectOrders(all);

  EXPECT_EQ(preempt(*root_, 0, 0, "", "", "node2.30.0"), "0 1 job step(s) will be preempted.\\u000a");
  all.push_back("node2 95 node2.30.0,");
  expectOrders(all);
  // A queue daemon relaying a preempt is a daemon of the cluster: it acts
  // as an administrator.
  EXPECT_EQ(preempt(*qd3_, 0, 0, "", "", "node3.31.0"), "0 1 job step(s) will be preempted.\\u000a");
  all.push_back("node3 95 node3.31.0,");
  expectOrders(all);
  // Still running for this daemon until its queue daemon says otherwise.
  EXPECT_EQ(preempt(*root_, 1, 0, "", "", "node2.30"),
            "-2 No job step preempted by this central manager was selected.\\u000a");
  ASSERT_EQ(qd2_->command("send node1 9614 98 word 0x23000062 str:node2.30.0 int:0"), "");
  EXPECT_EQ(preempt(*root_, 1, 0, "", "", "node2.30"), "0 1 job step(s) will be resumed.\\u000a");
  all.push_back("node2 96 node2.30.0,");
  expectOrders(all);

  EXPECT_EQ(preempt(*root_, 0, 1, "vdtest2", "", ""), "0 1 job step(s) will be preempted.\\u000a");
  all.push_back("node3 133 node3.31.0,root,1");
  EXPECT_EQ(preempt(*root_, 0, 2, "", "", "node2.30.1"), "0 1 job step(s) will be preempted.\\u000a");
  all.push_back("node2 133 node2.30.1,root,0");
  EXPECT_EQ(preempt(*root_, 0, 4, "", "", "node2.30.1"), "0 1 job step(s) will be preempted.\\u000a");
  all.push_back("node2 133 node2.30.1,root,2");
  EXPECT_EQ(preempt(*root_, 0, 3, "", "node3", ""), "0 1 job step(s) will be preempted.\\u000a");
  all.push_back("node3 133 node3.31.0,root,3");
  expectOrders(all);
  EXPECT_EQ(query("QueryFlags=2;Jobs=node2.30,node3.31"),
            (std::vector<std::string>{"node2.30.0 " + std::to_string(STATE_PREEMPTED) + " 0", "node2.30.1 3 16",
                                      "node3.31.0 3 8"}));
}

// The steps a suspension preempted are kept in the state file: after a
// SIGKILL the restarted central manager resumes the one it suspended; one
// that ended in between has left the file and is never resumed.
TEST_F(UserRequestsTest, ASuspensionOutlivesARestartAndAnEndedStepLeavesIt) {
  ASSERT_EQ(arrive(*qd2_, "node2", 32, {kShortStep, kShortStep}, ";owner=vdtest1;states=3,3"), "");
  EXPECT_EQ(preempt(*root_, 0, 0, "", "", "node2.32"), "0 2 job step(s) will be preempted.\\u000a");
  ASSERT_EQ(qd2_->command("send node1 9614 98 word 0x23000062 str:node2.32.0 int:0"), "");
  ASSERT_EQ(qd2_->command("send node1 9614 98 word 0x23000062 str:node2.32.1 int:0"), "");
  ASSERT_EQ(qd2_->command("send node1 9614 10 word 0x2300000A str:node2.32.1 int:0 int:0"), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "CMCompletion: step node2.32.1"), "");

  const std::string preemptedState = std::to_string(STATE_PREEMPTED);
  ASSERT_EQ(qd2_->command("rule 25 read eor answer job:" + jobFile({kShortStep, kShortStep}) +
                          ";host=node2;number=32;owner=vdtest1;states=" + preemptedState + "," + preemptedState +
                          " end word 0x23000019"),
            "");
  cm_->signal(SIGKILL);
  cm_->waitExit(10);
  cm_ = cluster_->startDaemon(1, VD_TEST_BIN_DIR "/Vandl_negotiator");
  ASSERT_NE(cm_, nullptr);
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "flushed machines, 1 suspended steps"), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "SendAllJobs: node2 holds 1 jobs"), "");
  EXPECT_EQ(preempt(*root_, 1, 0, "", "", "node2.32.1"),
            "-2 No job step preempted by this central manager was selected.\\u000a");
  EXPECT_EQ(preempt(*root_, 1, 0, "", "", "node2.32"), "0 1 job step(s) will be resumed.\\u000a");
  EXPECT_EQ(preempt(*root_, 1, 0, "", "", "node2.32"),
            "-2 No job step preempted by this central manager was selected.\\u000a");
  std::vector<std::string> resumed;
  for (const std::string& o : waitOrders(3))
    if (o.rfind("node2 96 ", 0) == 0) resumed.push_back(o);
  EXPECT_EQ(resumed, (std::vector<std::string>{"node2 96 node2.32.0,"}));
}

// Modify: who may change what and in which state; each accepted step gets
// one JobModify, a wall-clock extension of a running step carries its
// limit flags and 0x1000; a relay's repeated request gets the first answer
// and changes nothing twice.
TEST_F(UserRequestsTest, ModifyChecksEveryWordAndSendsOneOrderPerStep) {
  ASSERT_EQ(arrive(*qd2_, "node2", 40, {std::string(kShortStep) + "# @ wall_clock_limit = 1:00:00,30:00\n"},
                   ";owner=vdtest1;states=3"),
            "");
  constexpr int kModify = 35, kModifyType = 86;
  struct Row {
    const char* what;
    VdPeerProcess* from;
    std::string who;
    std::string pairs;
    int rc;
    size_t orders;  // JobModify orders at node2 so far
  };
  const Row rows[] = {
      {"owner changes the class", u1_, "vdtest1", "ModifyWords=4;ModifyValues=long;ModifyTexts=long;Steps=node2.12.0",
       0, 1},
      {"a class without a stanza", u1_, "vdtest1",
       "ModifyWords=4;ModifyValues=nosuch;ModifyTexts=nosuch;Steps=node2.12.1", 4, 1},
      {"another user", u2_, "vdtest2", "ModifyWords=4;ModifyValues=long;ModifyTexts=long;Steps=node2.12.1", 1, 1},
      {"a wall-clock change by the owner", u1_, "vdtest1",
       "ModifyWords=3;ModifyValues=10;ModifyTexts=10;Steps=node2.12.1", 1, 1},
      {"a wall-clock extension of a running step", root_, "root",
       "ModifyWords=3;ModifyValues=10;ModifyTexts=10;Steps=node2.40.0", 0, 2},
      {"a class change of a running step", u1_, "vdtest1",
       "ModifyWords=4;ModifyValues=long;ModifyTexts=long;Steps=node2.40.0", 3, 2},
      {"an unknown step", u1_, "vdtest1", "ModifyWords=4;ModifyValues=long;ModifyTexts=long;Steps=node2.99.0", 2, 2},
      {"a relay", qd2_, "vdtest1", "ModifyWords=0;ModifyValues=2;ModifyTexts=2;RequestTime=1234;Steps=node2.12.1", 0,
       3},
      {"the relay's repeat", qd2_, "vdtest1",
       "ModifyWords=0;ModifyValues=2;ModifyTexts=2;RequestTime=1234;Steps=node2.12.1", 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string layout = r.rc == 0 ? "int,eor" : "int,eor,elem,elem,eor";
    EXPECT_EQ(r.from->command("send node1 9614 35 word 0x13000023 expect " + layout + " " +
                              record(kModifyType, r.who, r.pairs)),
              "");
    EXPECT_EQ(answerOf(*r.from, kModify), r.rc);
    std::vector<std::string> got = received(*qd2_, kModify);
    for (int i = 0; i < 1200 && got.size() < r.orders; ++i) {
      usleep(50000);
      got = received(*qd2_, kModify);
    }
    EXPECT_EQ(got.size(), r.orders);
  }
  usleep(300000);
  std::vector<std::string> got = received(*qd2_, kModify);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].find("\"VD_CmdModifyWords\":[" + std::to_string(3 | 0x10000 | 0x100000 | 0x1000) + "]"),
            std::string::npos)
      << got[1];
  EXPECT_NE(got[1].find("\"VD_CmdSteps\":[\"node2.40.0\"]"), std::string::npos) << got[1];
}

// Every kind of modification by its own rule: the owner's kinds taken
// from the owner on an Idle step, the administrator's (wall clock,
// preemptable, system priority) refused to the owner and taken from root,
// and a value of the wrong form refused with 4; one JobModify per
// accepted request.
TEST_F(UserRequestsTest, EachModifyKindFollowsItsRule) {
  constexpr int kModify = 35, kModifyType = 86;
  struct Row {
    int kind;
    VdPeerProcess* from;
    std::string who;
    std::string value;
    int rc;
  };
  const Row rows[] = {
      {0, u2_, "vdtest2", "2", 0},         // execution factor
      {1, u2_, "vdtest2", "4", 0},         // consumable CPUs
      {1, u2_, "vdtest2", "-4", 4},
      {2, u2_, "vdtest2", "1024", 0},      // consumable memory
      {3, u2_, "vdtest2", "10", 1},        // wall clock: an administrator's
      {3, root_, "root", "10", 0},
      {4, u2_, "vdtest2", "long", 0},      // class
      {4, u2_, "vdtest2", "12", 4},
      {5, u2_, "vdtest2", "acct7", 0},     // account
      {6, u2_, "vdtest2", "1", 1},         // preemptable: an administrator's
      {6, root_, "root", "2", 4},
      {6, root_, "root", "1", 0},
      {7, u2_, "vdtest2", "50", 1},        // system priority: an administrator's
      {7, root_, "root", "50", 0},
      {8, u2_, "vdtest2", "4", 0},         // Sky Loom size
      {9, u2_, "vdtest2", "2x2x1", 0},     // Sky Loom shape
      {10, u2_, "vdtest2", "1", 0},        // Sky Loom connection
      {11, u2_, "vdtest2", "P1", 0},       // Sky Loom partition
      {12, u2_, "vdtest2", "1", 0},        // Sky Loom rotate
      {13, root_, "root", "1", 4},         // no such kind
  };
  size_t accepted = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE("kind " + std::to_string(r.kind) + " by " + r.who + " = " + r.value);
    std::string pairs = "ModifyWords=" + std::to_string(r.kind) + ";ModifyValues=" + r.value + ";ModifyTexts=" + r.value +
                        ";Steps=node2.13.0";
    std::string layout = r.rc == 0 ? "int,eor" : "int,eor,elem,elem,eor";
    EXPECT_EQ(r.from->command("send node1 9614 35 word 0x13000023 expect " + layout + " " +
                              record(kModifyType, r.who, pairs)),
              "");
    EXPECT_EQ(answerOf(*r.from, kModify), r.rc);
    if (r.rc == 0) ++accepted;
    std::vector<std::string> got = received(*qd2_, kModify);
    for (int i = 0; i < 1200 && got.size() < accepted; ++i) {
      usleep(50000);
      got = received(*qd2_, kModify);
    }
    EXPECT_EQ(got.size(), accepted);
  }
  // The copy took the fixed system priority.
  std::vector<std::string> steps = query("QueryFlags=4;Steps=node2.13.0");
  ASSERT_EQ(steps.size(), 1u);
  unsigned flags = static_cast<unsigned>(std::stoul(steps[0].substr(steps[0].rfind(' ') + 1)));
  EXPECT_NE(flags & SYSPRIO_FIXED, 0u) << steps[0];
}

}  // namespace
}  // namespace vd_test
