// The users' requests to the central manager: cancel, hold, release,
// priority and run scheduler, from vdtest1, vdtest2, root (an
// administrator) and a queue daemon relaying for a user; each answer and
// exactly the orders the queue daemons (vdpeer) receive.
#include <gtest/gtest.h>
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

class UserRequestsTest : public JobClusterTest {
 protected:
  void SetUp() override {
    JobClusterTest::SetUp();
    if (IsSkipped()) return;
    startCluster();
    const std::string s = "# @ class = short\n";
    ASSERT_EQ(arrive(*qd2_, "node2", 12, {s, s}, ";owner=vdtest1"), "");
    ASSERT_EQ(arrive(*qd2_, "node2", 13, {s}, ";owner=vdtest2"), "");
    ASSERT_EQ(arrive(*qd3_, "node3", 7, {s}, ";owner=vdtest1"), "");
    u1_ = peer(4, {"--user", "vdtest1"});
    u2_ = peer(4, {"--user", "vdtest2"});
    root_ = peer(4);
  }
  // The record of `type` with `pairs`, claiming `who`'s identity.
  static std::string record(int type, const std::string& who, const std::string& pairs) {
    int uid = who == "vdtest1" ? static_cast<int>(testUser(0).uid)
              : who == "vdtest2" ? static_cast<int>(testUser(1).uid)
                                 : 0;
    return "ctxi:" + std::to_string(type) + ":UserName=" + who + ";CmdUid=" + std::to_string(uid) +
           (pairs.empty() ? "" : ";" + pairs);
  }
  // Sends request `code` from `from` and gives its answer.
  int request(VdPeerProcess& from, int code, const std::string& body) {
    char word[16];
    snprintf(word, sizeof word, "0x130000%02X", code);
    EXPECT_EQ(from.command("send node1 9614 " + std::to_string(code) + " word " + word + " expect int,eor " + body),
              "");
    return answerOf(from, code);
  }
  // Every order (4, 5, 6) the queue daemons received so far, as
  // "node2 6 node2.12.0,vdtest1".
  std::vector<std::string> orders() {
    std::vector<std::string> out;
    for (VdPeerProcess* qd : {qd2_, qd3_}) {
      for (int code : {4, 5, 6}) {
        for (const std::string& line : received(*qd, code)) {
          std::smatch m;
          if (!std::regex_search(line, m, std::regex("\"items\":\\[\"([^\"]+)\",(\"[^\"]*\"|-?[0-9]+)"))) continue;
          std::string second = m[2].str();
          if (second.front() == '"') second = second.substr(1, second.size() - 2);
          out.push_back(std::string(qd == qd2_ ? "node2 " : "node3 ") + std::to_string(code) + " " + m[1].str() +
                        "," + second);
        }
      }
    }
    return out;
  }
  // Waits until `n` orders came (bounded); the orders.
  std::vector<std::string> waitOrders(size_t n) {
    std::vector<std::string> got = orders();
    for (int i = 0; i < 200 && got.size() < n; ++i) {
      usleep(50000);
      got = orders();
    }
    return got;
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
      {"owner cancels a step", u1_, "vdtest1", kCancel, kCancelType, "Steps=node2.12.0", 1,
       {"node2 6 node2.12.0,vdtest1"}},
      {"another user cancels it", u2_, "vdtest2", kCancel, kCancelType, "Steps=node2.12.0", -1, {}},
      {"another user names it among his own", u2_, "vdtest2", kCancel, kCancelType, "Steps=node2.13.0,node2.12.0",
       -1, {}},
      {"an administrator cancels a job", root_, "root", kCancel, kCancelType, "Jobs=node2.13", 1,
       {"node2 6 node2.13.0,root"}},
      {"a queue daemon relays for the owner", relay, "vdtest2", kCancel, kCancelType, "Steps=node2.13.0", 1,
       {"node2 6 node2.13.0,vdtest2"}},
      {"owner by users and hosts", u1_, "vdtest1", kCancel, kCancelType, "Users=vdtest1;Hosts=node2", 1,
       {"node2 6 node2.12.0,vdtest1", "node2 6 node2.12.1,vdtest1"}},
      {"a user by host alone gets his own steps", u1_, "vdtest1", kCancel, kCancelType, "Hosts=node2", 1,
       {"node2 6 node2.12.0,vdtest1", "node2 6 node2.12.1,vdtest1"}},
      {"a user naming another user", u1_, "vdtest1", kCancel, kCancelType, "Users=vdtest2", -1, {}},
      {"an unknown step", u1_, "vdtest1", kCancel, kCancelType, "Steps=node2.99.0", 0, {}},
      {"a record naming another uid", u1_, "vdtest2", kCancel, kCancelType, "Steps=node2.13.0", -1, {}},
      {"owner holds", u1_, "vdtest1", kHold, kHoldType, "Command=40;HoldType=0;Steps=node2.12.0", 1,
       {"node2 4 node2.12.0," + held}},
      {"owner asks for a system hold", u1_, "vdtest1", kHold, kHoldType, "Command=40;HoldType=1;Steps=node2.12.0",
       -1, {}},
      {"an administrator holds by system", root_, "root", kHold, kHoldType, "Command=40;HoldType=1;Steps=node2.12.0",
       1, {"node2 4 node2.12.0," + both}},
      {"owner releases his hold", u1_, "vdtest1", kHold, kHoldType, "Command=40;HoldType=2;Steps=node2.12.0", 1,
       {"node2 4 node2.12.0," + system}},
      {"owner cannot release the system hold", u1_, "vdtest1", kHold, kHoldType,
       "Command=40;HoldType=2;Steps=node2.12.0", 0, {}},
      {"an administrator releases it", root_, "root", kHold, kHoldType, "Command=40;HoldType=2;Steps=node2.12.0", 1,
       {"node2 4 node2.12.0,0"}},
      {"nobody sets the move hold", root_, "root", kHold, kHoldType, "Command=40;HoldType=3;Steps=node2.12.0", 0, {}},
      {"another user holds", u2_, "vdtest2", kHold, kHoldType, "Command=40;HoldType=0;Jobs=node3.7", -1, {}},
      {"owner holds the other queue daemon's job", u1_, "vdtest1", kHold, kHoldType,
       "Command=40;HoldType=0;Jobs=node3.7", 1, {"node3 4 node3.7.0," + held}},
      {"priority 150", u1_, "vdtest1", kPrio, kPrioType, "PrioType=0;PrioValue=150;Steps=node2.12.0", 0, {}},
      {"priority 70", u1_, "vdtest1", kPrio, kPrioType, "PrioType=0;PrioValue=70;Steps=node2.12.0", 1,
       {"node2 5 node2.12.0,70"}},
      {"priority raised by 50 is cut to 100", u1_, "vdtest1", kPrio, kPrioType,
       "PrioType=1;PrioValue=50;Steps=node2.12.0", 1, {"node2 5 node2.12.0,100"}},
      {"priority lowered by 500 is cut to 0", root_, "root", kPrio, kPrioType,
       "PrioType=1;PrioValue=-500;Steps=node2.13.0", 1, {"node2 5 node2.13.0,0"}},
      {"another user's priority", u2_, "vdtest2", kPrio, kPrioType, "PrioType=0;PrioValue=10;Steps=node2.12.0", -1,
       {}},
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

}  // namespace
}  // namespace vd_test
