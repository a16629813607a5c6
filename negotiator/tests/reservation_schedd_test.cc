// Reservations between the central manager and the real queue daemon:
// vdtest1's make request reaches Vandl_schedd on node2, which numbers it
// and asks Vandl_negotiator on node1; the verdict comes back to vdtest1
// and the queue daemon keeps its copy. A central manager that starts with
// a state file of its own (an alternate) gets the reservation back from
// the queue daemon through SendAllReservations and ReservationSync.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {
namespace {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";
const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";

class ReservationScheddTest : public TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ClusterOptions o = ClusterOptions::of(3);
    o.debug = "D_FULLDEBUG D_NEGOTIATE D_RESERVATION";
    o.config_extra =
        "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\nNEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 5\n"
        "CLASS = short(1)\nSCHEDD_INTERVAL = 1\n";
    o.machine_extra[2] = "    schedd_host = true\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  }
  std::string startCm() {
    cm_ = cluster_->startDaemon(1, kNegotiator);
    if (cm_ == nullptr) return "the central manager did not start";
    return cluster_->waitForPort(1, 9614);
  }
  // vdtest1's make request to node2's queue daemon; the answer items.
  std::string make(VdPeerProcess& user, const std::string& start) {
    std::string file = cluster_->dir() + "/make" + std::to_string(++requests_) + ".ctx";
    std::ofstream(file) << "CmdUserName = vdtest1\nCmdUid = " << testUser(0).uid
                        << "\nCmdResMethod = 6\nCmdResHosts = node3\nCmdResDuration = 60\nCmdResStartTime = " << start
                        << "\n";
    chmod(file.c_str(), 0644);
    EXPECT_EQ(user.command("send node2 9605 123 word 0x1200007B expect int,eor,int,str,eor timeout 60 ctx:139:" + file),
              "");
    std::vector<std::string> out = user.linesWith({jsonField("dir", "out"), jsonField("code", 123) + ","});
    if (out.empty()) return "";
    size_t at = out.back().find("\"answer\":");
    return at == std::string::npos ? "" : out.back().substr(at);
  }
  static std::string tomorrow() {
    time_t t = time(nullptr) + 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%m/%d/%Y 12:00", &tm);
    return text;
  }

  std::unique_ptr<TestCluster> cluster_;
  ClusterProgram* cm_ = nullptr;
  int requests_ = 0;
};

TEST_F(ReservationScheddTest, AMakeRequestTravelsThroughTheQueueDaemonAndComesBackToAnAlternate) {
  ASSERT_EQ(startCm(), "");
  ClusterProgram* schedd = cluster_->startDaemon(2, kSchedd);
  ASSERT_NE(schedd, nullptr);
  ASSERT_EQ(cluster_->waitForPort(2, 9605), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "SendAllJobs: node2 holds 0 jobs"), "");
  // The queue daemon answers SendAllReservations with its (empty) list.
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "ReservationSync: node2 sent 0 reservations"), "");

  VdPeerProcess user(*cluster_, 2, {"--user", "vdtest1", "--verbose"});
  ASSERT_TRUE(user.ok());
  std::string made = make(user, tomorrow());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex("^\"answer\":\\[0,\"eor\",([0-9]+),\"([^\"]+)\"")))
      << made;
  const std::string id = m[2].str() + "." + m[1].str() + ".r";
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "MakeReservation: " + id + " for vdtest1: 0"), "");
  // The queue daemon stores the central manager's copy.
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "ChangeReservationCmd: Received Reservation " + id), "");
  // A refusal reaches the user with its code, the number used up.
  std::string refused = make(user, "25:99");
  EXPECT_EQ(refused.rfind("\"answer\":[-1,\"eor\",", 0), 0u) << refused;

  // An alternate: the central manager starts again with a state file of
  // its own (empty) and gets the reservation back from the queue daemon.
  cm_->signal(SIGKILL);
  ASSERT_NE(cm_->waitExit(30), -1);
  ASSERT_EQ(unlink((cluster_->spoolDir(1) + "/negotiator.db").c_str()), 0);
  std::string log = cluster_->logFile(1, "NEGOTIATOR");
  size_t seen = TestCluster::read(log).size();
  ASSERT_EQ(startCm(), "");
  std::string written;
  for (int i = 0; i < 600; ++i) {
    std::string all = TestCluster::read(log);
    written = all.size() >= seen ? all.substr(seen) : all;
    if (written.find("ReservationSync: node2 sent 1 reservations: 1 adopted") != std::string::npos) break;
    usleep(50000);
  }
  EXPECT_NE(written.find("ReservationSync: node2 sent 1 reservations: 1 adopted"), std::string::npos) << written;
  VdPeerProcess asker(*cluster_, 3, {"--verbose"});
  ASSERT_TRUE(asker.ok());
  ASSERT_EQ(asker.command("send node1 9614 168 word 0x130000A8 expect elems,eor expect-word 0x310000A8 query:Flags=1"),
            "");
  std::vector<std::string> out = asker.linesWith({jsonField("dir", "out"), jsonField("code", 168) + ","});
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find("\"key\":\"" + id + "\""), std::string::npos) << out.back();
  EXPECT_NE(out.back().find("\"VD_ReservationNodes\":[\"node3\"]"), std::string::npos) << out.back();
}

}  // namespace
}  // namespace vd_test
