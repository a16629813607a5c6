// The central manager's reservations with vdpeer as the queue daemons of
// node2 and node3 and as the machine daemons of node3 and node4: making
// them by each method and each refusal, changing, removing, binding and
// querying them as vdtest1, vdtest2 and root, the exchange with a queue
// daemon (131/132) by update count, a SIGKILL and restart that keeps them,
// and a step bound to a reservation nobody knows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "negotiator/tests/reservation_test_support.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/types.h"

namespace vd_test {
namespace {

const char kShortStep[] = "# @ class = short\n";
const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";

class ReservationsTest : public ReservationClusterTest {
 protected:
  void SetUp() override {
    ReservationClusterTest::SetUp();
    if (IsSkipped()) return;
    startReservationCluster(60);
    // Held, so they stay Idle on the machines the daemons report.
    ASSERT_EQ(arrive(*qd2_, "node2", 12, {kShortStep}, ";owner=vdtest1;flags=16"), "");
    ASSERT_EQ(arrive(*qd2_, "node2", 13, {kShortStep, kShortStep}, ";owner=vdtest1;flags=16,16"), "");
    ASSERT_EQ(arrive(*qd2_, "node2", 14, {kShortStep}, ";owner=vdtest2;flags=16"), "");
  }
  // A start `days` days from now at noon.
  static std::string day(int days) {
    time_t t = time(nullptr) + 86400L * days;
    struct tm tm;
    localtime_r(&t, &tm);
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return startText(mktime(&tm));
  }
  static std::string uidOf(const std::string& who) {
    return who == "vdtest1" ? std::to_string(testUser(0).uid)
           : who == "vdtest2" ? std::to_string(testUser(1).uid)
                              : "0";
  }
  // A request `code` from `from` with `items`, answered by `layout`.
  int request(VdPeerProcess& from, int code, const std::string& layout, const std::string& items) {
    char word[16];
    snprintf(word, sizeof word, "0x130000%02X", code);
    EXPECT_EQ(from.command("send node1 9614 " + std::to_string(code) + " word " + word + " expect " + layout + " " +
                           items),
              "");
    return answerOf(from, code);
  }
  std::vector<std::string> ids(VdPeerProcess& p, const std::string& pairs = "Flags=1") {
    std::vector<std::string> out;
    for (const std::string& r : queryReservations(p, pairs)) out.push_back(r.substr(0, r.find(':')));
    return out;
  }
};

// Each method and each refusal code of a make request, one row each.
TEST_F(ReservationsTest, EachMethodAndEachRefusalOfAMakeRequest) {
  struct Row {
    const char* what;
    int number;
    std::map<std::string, std::string> fields;
    int answer;
  };
  const std::string now = startText(time(nullptr));
  const Row rows[] = {
      {"two nodes", 1, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "2"}, {"CmdResStartTime", day(1)}}, 0},
      {"a listed host", 2, {{"CmdResMethod", "6"}, {"CmdResHosts", "node3"}, {"CmdResStartTime", day(2)}}, 0},
      {"all machines", 3, {{"CmdResMethod", "6"}, {"CmdResHosts", "all"}, {"CmdResStartTime", day(3)}}, 0},
      {"a step's machines", 4, {{"CmdResMethod", "9"}, {"CmdResStepId", "node2.12.0"}, {"CmdResStartTime", day(4)}},
       0},
      {"a job command file's first step", 5,
       {{"CmdResMethod", "10"}, {"CmdResStepId", "node2.13.0"}, {"CmdResStartTime", day(5)}}, 0},
      {"an unreadable start", 6, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "1"}, {"CmdResStartTime", "25:99"}},
       -1},
      {"a start within the setup time", 7,
       {{"CmdResMethod", "4"}, {"CmdResNodeCount", "1"}, {"CmdResStartTime", now}}, -10},
      {"no duration", 8,
       {{"CmdResMethod", "4"}, {"CmdResNodeCount", "1"}, {"CmdResStartTime", day(6)}, {"CmdResDuration", "0"}}, -17},
      {"more nodes than machines", 9, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "9"}, {"CmdResStartTime", day(6)}},
       -11},
      {"a count below one", 10, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "0"}, {"CmdResStartTime", day(6)}}, -1},
      {"an empty host list", 11, {{"CmdResMethod", "6"}, {"CmdResStartTime", day(6)}}, -1},
      {"a host outside the cluster", 12,
       {{"CmdResMethod", "6"}, {"CmdResHosts", "node9"}, {"CmdResStartTime", day(6)}}, -11},
      {"an unknown step", 13, {{"CmdResMethod", "9"}, {"CmdResStepId", "node2.99.0"}, {"CmdResStartTime", day(6)}},
       -14},
      {"an unknown method", 14, {{"CmdResMethod", "7"}, {"CmdResStartTime", day(6)}}, -1},
      {"a machine reserved in that window", 15,
       {{"CmdResMethod", "6"}, {"CmdResHosts", "node3"}, {"CmdResStartTime", day(2)}}, -16},
      {"every machine while one is reserved", 16,
       {{"CmdResMethod", "4"}, {"CmdResNodeCount", "4"}, {"CmdResStartTime", day(2)}}, -11},
      {"binding another user's job", 17,
       {{"CmdResMethod", "10"}, {"CmdResStepId", "node2.14.0"}, {"CmdResStartTime", day(7)}}, -2},
  };
  for (const Row& r : rows) EXPECT_EQ(make(*qd2_, r.number, r.fields), r.answer) << r.what;
  // Only the queue daemon that numbered a request speaks for it.
  EXPECT_EQ(make(*qd3_, 18, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "1"}, {"CmdResStartTime", day(8)}}), -2);
  // A repeat gets the first answer and changes nothing.
  EXPECT_EQ(make(*qd2_, 1, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "3"}, {"CmdResStartTime", day(9)}}), 0);
  EXPECT_EQ(make(*qd2_, 8, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "1"}, {"CmdResStartTime", day(9)}}), -17);

  VdPeerProcess* root = peer(4);
  std::vector<std::string> all = queryReservations(*root);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"node2.1.r:0:node1,node2", "node2.2.r:0:node3",
                                           "node2.3.r:0:node1,node2,node3,node4", "node2.4.r:0:node3",
                                           "node2.5.r:0:node3"}));
  // Each made reservation reached its queue daemon once; the job's steps
  // of method 10 were bound there.
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(statesSent(*qd2_, "node2." + std::to_string(n) + ".r"), std::vector<int>{RESERVATION_WAITING}) << n;
  ASSERT_TRUE(waitReceived(*qd2_, 126, "node2.5.r", 2, 20));
  std::vector<std::string> binds = received(*qd2_, 126);
  EXPECT_EQ(binds.size(), 2u);
  EXPECT_TRUE(received(*qd3_, 124).empty());
}

// A machine a forced cancel flushed is taken by no reservation, by any
// method, until its flush ends.
TEST_F(ReservationsTest, AFlushedMachineIsNeverReserved) {
  VdPeerProcess* root = peer(4);
  ASSERT_EQ(root->command("send node1 9614 169 word 0x130000A9 expect int,eor svelem:node3"), "");
  ASSERT_EQ(answerOf(*root, 169), 1);
  ASSERT_EQ(make(*qd2_, 1, {{"CmdResMethod", "6"}, {"CmdResHosts", "node4"}, {"CmdResStartTime", day(1)}}), 0);
  struct Row {
    const char* what;
    int number;
    std::map<std::string, std::string> fields;
    int answer;
  };
  const Row rows[] = {
      {"the flushed machine listed", 2, {{"CmdResMethod", "6"}, {"CmdResHosts", "node3"}, {"CmdResStartTime", day(2)}},
       -11},
      {"every machine", 3, {{"CmdResMethod", "6"}, {"CmdResHosts", "all"}, {"CmdResStartTime", day(2)}}, 0},
      {"more nodes than the unflushed", 4,
       {{"CmdResMethod", "4"}, {"CmdResNodeCount", "4"}, {"CmdResStartTime", day(3)}}, -11},
      {"a step's machines", 5, {{"CmdResMethod", "9"}, {"CmdResStepId", "node2.12.0"}, {"CmdResStartTime", day(3)}},
       0},
  };
  for (const Row& r : rows) EXPECT_EQ(make(*qd2_, r.number, r.fields), r.answer) << r.what;
  // A change cannot add it either.
  VdPeerProcess* u1 = peer(2, {"--user", "vdtest1"});
  EXPECT_EQ(request(*u1, 165, "int,str,eor", "str:node2.1.r int:1 int:7 int:1 str:node3"), -11);
  std::vector<std::string> all = queryReservations(*root);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"node2.1.r:0:node4", "node2.3.r:0:node1,node2,node4", "node2.5.r:0:node4"}));
}

// Change, remove, bind and query by requester: each answer, and the
// reservations as they are afterwards.
TEST_F(ReservationsTest, ChangeRemoveBindAndQueryFollowTheirRules) {
  ASSERT_EQ(make(*qd2_, 1, {{"CmdResMethod", "6"}, {"CmdResHosts", "node3"}, {"CmdResStartTime", day(1)}}), 0);
  ASSERT_EQ(make(*qd2_, 2,
                 {{"CmdResMethod", "6"}, {"CmdResHosts", "node4"}, {"CmdResStartTime", day(1)}, {"CmdResUser", "vdtest2"}}),
            0);
  ASSERT_EQ(make(*qd2_, 3, {{"CmdResMethod", "4"}, {"CmdResNodeCount", "1"}, {"CmdResStartTime", day(2)}}), 0);
  // vdtest1 asks from node2, so an id typed without its host is node2's.
  VdPeerProcess* u1 = peer(2, {"--user", "vdtest1"});
  VdPeerProcess* u2 = peer(4, {"--user", "vdtest2"});
  VdPeerProcess* root = peer(4);
  const std::string strings = "int:" + std::to_string(kTypeStringVector);

  struct Row {
    const char* what;
    VdPeerProcess* from;
    int code;
    std::string layout;
    std::string items;
    int answer;
  };
  const Row rows[] = {
      {"the owner lengthens it", u1, 165, "int,str,eor", "str:node2.1.r int:1 int:2 int:90", 0},
      {"another user changes it", u2, 165, "int,str,eor", "str:node2.1.r int:1 int:2 int:30", -2},
      {"an id typed without its host", u1, 165, "int,str,eor", "str:1 int:1 int:12 int:1 str:vdtest2", 0},
      {"an unknown id", u1, 165, "int,str,eor", "str:node2.77.r int:1 int:2 int:30", -7},
      {"an attribute out of range", u1, 165, "int,str,eor", "str:node2.1.r int:1 int:21 int:1", -1},
      {"a job command file", u1, 165, "int,str,eor", "str:node2.1.r int:1 int:10 str:/tmp/job.cmd", -18},
      {"a valid change then an invalid one", u1, 165, "int,str,eor",
       "str:node2.1.r int:2 int:2 int:5 int:0 str:25:99", -18},
      {"a duration below a minute", u1, 165, "int,str,eor", "str:node2.1.r int:1 int:3 int:-90", -17},
      {"a machine another holds", u1, 165, "int,str,eor", "str:node2.1.r int:1 int:7 int:1 str:node4", -16},
      {"no change at all", u1, 165, "int,str,eor", "str:node2.1.r int:0", -1},
      {"the owner binds his step", u1, 167, "int,eor", strings + " strings:node2.12.0 str:node2.1.r", 0},
      {"a step of another user", u1, 167, "int,eor", strings + " strings:node2.14.0 str:node2.1.r", -2},
      {"an admitted user binds to another's", u1, 167, "int,eor", strings + " strings:node2.13 str:node2.2.r", -2},
      {"an empty step list", u1, 167, "int,eor", strings + " strings: str:node2.1.r", -1},
      {"an unknown step", u1, 167, "int,eor", strings + " strings:node2.99.0 str:node2.1.r", -14},
      {"an unknown reservation", u1, 167, "int,eor", strings + " strings:node2.12.0 str:node2.77.r", -7},
      {"vdtest2 binds, admitted by the change above", u2, 167, "int,eor",
       strings + " strings:node2.14.0 str:node2.1.r", 0},
      {"the owner unbinds", u1, 167, "int,eor", strings + " strings:node2.12.0 str:", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(request(*r.from, r.code, r.layout, r.items), r.answer) << r.what;

  // The lengthened one kept its machine and holds its users; what was
  // refused changed nothing.
  std::vector<std::string> now = queryReservations(*root, "Flags=0x800;QueryReservations=node2.1.r");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], "node2.1.r:0:node3");
  std::string answer = lastAnswer(*root, 168);
  EXPECT_NE(answer.find("\"VD_ReservationDuration\":90"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"VD_ReservationUsers\":[\"vdtest2\"]"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"VD_ReservationSteps\":[\"node2.14.0\"]"), std::string::npos) << answer;
  // 126: bind 12.0, bind 14.0, unbind 12.0, each to the step's queue daemon.
  ASSERT_TRUE(waitReceived(*qd2_, 126, "node2.12.0", 2, 20));
  EXPECT_TRUE(waitReceived(*qd2_, 126, "node2.14.0", 1, 20));

  // Query selections.
  const std::string u2rec = ";UserName=vdtest2;CmdUid=" + uidOf("vdtest2");
  EXPECT_EQ(ids(*u2, "Flags=8;QueryUsers=vdtest2" + u2rec), std::vector<std::string>{"node2.2.r"});
  EXPECT_EQ(ids(*u2, "Flags=0x40;QueryHosts=node3" + u2rec), std::vector<std::string>{"node2.1.r"});
  EXPECT_EQ(ids(*u2, "Flags=0x48;QueryUsers=vdtest1;QueryHosts=node4" + u2rec).size(), 0u);

  // Remove: another user's id by name is refused whole; "all" is one's own
  // for a user and everything for an administrator.
  const std::string u1rec = ";UserName=vdtest1;CmdUid=" + uidOf("vdtest1");
  EXPECT_EQ(request(*u1, 166, "int,int,eor", "query:QueryReservations=node2.1.r,node2.2.r" + u1rec), -2);
  EXPECT_EQ(request(*u1, 166, "int,int,eor", "query:QueryReservations=node2.8.r" + u1rec), -7);
  // A record naming another uid does not read for an ordinary user.
  EXPECT_EQ(request(*u1, 166, "int,int,eor", "query:QueryReservations=node2.1.r;UserName=vdtest2;CmdUid=" +
                                                 uidOf("vdtest2")),
            -1);
  EXPECT_EQ(ids(*root).size(), 3u);
  EXPECT_EQ(request(*u1, 166, "int,int,eor", "query:QueryReservations=all;QueryHosts=node3" + u1rec), 0);
  EXPECT_NE(lastAnswer(*u1, 166).find("[0,1,"), std::string::npos) << lastAnswer(*u1, 166);
  EXPECT_TRUE(waitReceived(*qd2_, 125, "node2.1.r", 1, 20));
  EXPECT_TRUE(waitReceived(*qd2_, 126, "node2.14.0\",\"\"", 1, 20)) << "the bound Idle step is unbound";
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"node2.2.r", "node2.3.r"}));
  EXPECT_EQ(request(*root, 166, "int,int,eor", "query:QueryReservations=all;UserName=root;CmdUid=0"), 0);
  EXPECT_NE(lastAnswer(*root, 166).find("[0,2,"), std::string::npos) << lastAnswer(*root, 166);
  EXPECT_TRUE(ids(*root).empty());
}

// The queue daemon's 132 merges by update count both ways; a SIGKILL and
// restart keeps the reservations; a step bound to an unknown reservation
// is not run once its queue daemon's reservations came back.
TEST_F(ReservationsTest, SyncMergesByUpdateCountAndARestartKeepsThem) {
  ASSERT_EQ(make(*qd2_, 1, {{"CmdResMethod", "6"}, {"CmdResHosts", "node3"}, {"CmdResStartTime", day(1)}}), 0);
  ASSERT_EQ(make(*qd2_, 2, {{"CmdResMethod", "6"}, {"CmdResHosts", "node4"}, {"CmdResStartTime", day(1)}}), 0);
  VdPeerProcess* root = peer(4);
  auto reservationFile = [&](const std::string& name, int number, int duration, int update, const std::string& host) {
    std::string file = cluster_->dir() + "/" + name + ".res";
    std::ofstream(file) << "ReservationId = " << host << "." << number << ".r\nReservationHost = " << host
                        << "\nReservationNumber = " << number << "\nReservationStart = " << time(nullptr) + 86400
                        << "\nReservationDuration = " << duration << "\nReservationNodes = node3\n"
                        << "ReservationOwner = vdtest1\nReservationUpdateCount = " << update << "\n";
    return file;
  };
  // node2.1.r newer at the queue daemon, node2.2.r older there, node2.9.r
  // unknown here, node3.4.r another queue daemon's.
  std::string send = "send node1 9614 132 word 0x23000084 expect elems,eor ctx:100:" +
                     reservationFile("newer", 1, 77, 5, "node2") + " ctx:100:" + reservationFile("older", 2, 11, 0, "node2") +
                     " ctx:100:" + reservationFile("unknown", 9, 33, 1, "node2") + " ctx:100:" +
                     reservationFile("foreign", 4, 44, 1, "node3") + " ielem:-1";
  ASSERT_EQ(qd2_->command(send), "");
  std::string back = lastAnswer(*qd2_, 132);
  for (const char* id : {"node2.1.r", "node2.2.r", "node2.9.r"}) EXPECT_NE(back.find(id), std::string::npos) << id;
  EXPECT_EQ(back.find("node3.4.r"), std::string::npos) << back;
  std::vector<std::string> all = ids(*root);
  EXPECT_EQ(all, (std::vector<std::string>{"node2.1.r", "node2.2.r", "node2.9.r"}));
  std::string listing = lastAnswer(*root, 168);
  EXPECT_NE(listing.find("\"VD_ReservationDuration\":77"), std::string::npos) << "the newer copy wins";
  EXPECT_EQ(listing.find("\"VD_ReservationDuration\":11"), std::string::npos) << "the older copy loses";

  // SIGKILL and restart: the state file brings them back.
  cm_->signal(SIGKILL);
  ASSERT_NE(cm_->waitExit(30), -1);
  cm_ = cluster_->startDaemon(1, kNegotiator);
  ASSERT_NE(cm_, nullptr);
  ASSERT_EQ(cluster_->waitForPort(1, 9614), "");
  reportStartd(3);
  reportStartd(4);
  ASSERT_EQ(reportSchedd(*qd2_, "node2"), "");
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"node2.1.r", "node2.2.r", "node2.9.r"}));
  // The restarted daemon asks every queue daemon for its reservations
  // right after the jobs' 118.
  EXPECT_TRUE(waitReceived(*qd2_, 131, "", 2, 30));

  // A step bound to a reservation no one holds is not run once node2's
  // reservations came back; one bound to a known reservation waits.
  ASSERT_EQ(qd2_->command("send node1 9614 132 word 0x23000084 expect elems,eor ielem:-1"), "");
  ASSERT_EQ(arrive(*qd2_, "node2", 30, {kShortStep}, ";owner=vdtest1;res=node2.55.r"), "");
  ASSERT_EQ(arrive(*qd2_, "node2", 31, {kShortStep}, ";owner=vdtest1;res=node2.1.r"), "");
  ASSERT_TRUE(waitReceived(*qd2_, 65, "node2.30.0", 1, 30));
  std::string notRun = received(*qd2_, 65).back();
  EXPECT_NE(notRun.find("the reservation node2.55.r is not known"), std::string::npos) << notRun;
  EXPECT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "Step node2.31.0 waits: "), "");
  EXPECT_FALSE(waitReceived(*qd2_, 65, "node2.31.0", 1, 0.1));
}

// The answer of 168 goes by queue daemon, then by number, as the
// reservations were made ("node2.10.r" after "node2.3.r").
TEST_F(ReservationsTest, TheQueryAnswersInTheOrderTheyWereMade) {
  for (int n : {10, 2, 3})
    ASSERT_EQ(make(*qd2_, n, {{"CmdResMethod", "6"}, {"CmdResHosts", "node3"}, {"CmdResStartTime", day(n)}}), 0) << n;
  EXPECT_EQ(ids(*peer(4)), (std::vector<std::string>{"node2.2.r", "node2.3.r", "node2.10.r"}));
}

// A central manager whose TZ is not the users': a start sent as "@" and
// seconds is that moment; a plain text from another sender is read in
// this daemon's own zone; an "@" form that is no number is refused.
class ReservationZoneTest : public ReservationsTest {
 protected:
  void SetUp() override {
    cm_env_ = {"TZ=JST-9"};
    ReservationsTest::SetUp();
  }
  // The start the query from `asker` shows for `id`.
  long long startOf(VdPeerProcess& asker, const std::string& id) {
    queryReservations(asker, "Flags=0x800;QueryReservations=" + id);
    std::smatch m;
    std::string a = lastAnswer(asker, 168);
    return std::regex_search(a, m, std::regex("\"VD_ReservationStart\":([0-9]+)")) ? std::stoll(m[1]) : -1;
  }
};

TEST_F(ReservationZoneTest, AStartIsTheMomentTheUserMeant) {
  // 2099-12-31 10:00 UTC.
  const long long meant = 4102394400;
  VdPeerProcess* root = peer(4);
  ASSERT_EQ(make(*qd2_, 1, {{"CmdResMethod", "6"}, {"CmdResHosts", "node3"}, {"CmdResStartTime", "@4102394400"}}),
            0);
  EXPECT_EQ(startOf(*root, "node2.1.r"), meant);
  // 10:00 on the daemon's clock in Tokyo is 01:00 UTC.
  ASSERT_EQ(make(*qd2_, 2, {{"CmdResMethod", "6"}, {"CmdResHosts", "node4"}, {"CmdResStartTime", "12/31/2099 10:00"}}),
            0);
  EXPECT_EQ(startOf(*root, "node2.2.r"), meant - 9 * 3600);
  EXPECT_EQ(make(*qd2_, 3, {{"CmdResMethod", "6"}, {"CmdResHosts", "node4"}, {"CmdResStartTime", "@12x"}}), -1);
  // A change's start travels the same way.
  VdPeerProcess* u1 = peer(2, {"--user", "vdtest1"});
  EXPECT_EQ(request(*u1, 165, "int,str,eor", "str:node2.1.r int:1 int:0 str:@4102398000"), 0);
  EXPECT_EQ(startOf(*root, "node2.1.r"), meant + 3600);
}

}  // namespace
}  // namespace vd_test
