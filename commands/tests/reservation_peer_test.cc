// The reservation commands against a scripted central manager (vdpeer as
// machine 1), for what the real one never answers: reservations in the
// listing-only states CANCEL, COMPLETE and an undefined one, hosts with a
// domain under -s, an answer that breaks off, requests that are never
// answered (-5), and a central manager that is not there or stopped (-6).
// Every command runs as vdtest1 on machine 2, without and with the built
// catalogue; the listings are compared with golden/reservations/peer_*
// (VD_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;

std::string bin(const std::string& program) { return std::string(VD_TEST_BIN_DIR) + "/" + program; }

std::string goldenPath(const std::string& name) { return std::string(GOLDEN_DIR) + "/reservations/" + name; }

// Times the reservations carry: 2099-12-31 10:00 UTC and the creation a
// year before.
constexpr long kStart = 4102394400;
constexpr long kMade = 4070858400;

// A reservation file for vdpeer's reservation: item.
std::string reservationFile(const std::string& id, const std::string& state, const std::string& nodes,
                            const std::string& steps, const std::string& users) {
  return "Id = " + id + "\nStart = " + std::to_string(kStart) + "\nDuration = 90\nNodes = " + nodes +
         "\nSteps = " + steps + "\nShared = 1\nRemoveOnIdle = 0\nstate = " + state +
         "\nOwner = vdtest1\nGroup = staff\nCreated = " + std::to_string(kMade) +
         "\nModifiedBy = root\nModified = " + std::to_string(kMade + 60) + "\nUsers = " + users +
         "\nGroups = \n";
}

class ReservationPeerTest : public vd_test::TestUsersTest {
 protected:
  static vd_test::ClusterOptions options() {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
    o.config_extra = "STREAM_TIMEOUT = 3\nCONNECT_TIMEOUT = 2\n";
    return o;
  }

  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
    chmod(dir_.path().c_str(), 0755);
  }

  // Starts vdpeer as the central manager with `rules`.
  void startCentralManager(const std::vector<std::string>& rules) {
    cm_ = std::make_unique<vd_test::VdPeerProcess>(cluster_, 1);
    ASSERT_TRUE(cm_->ok());
    ASSERT_EQ(cm_->command("role cm"), "");
    for (const std::string& r : rules) ASSERT_EQ(cm_->command(r), "") << r;
  }

  std::string write(const std::string& name, const std::string& text) { return dir_.write(name, text); }

  CommandResult run(const std::string& program, const std::vector<std::string>& args) {
    CommandSpec s = vd_test::asTestUser(0, args, dir_.path());
    s.catalogue = false;
    CommandResult plain = vd_test::runCommand(cluster_, 2, bin(program), s);
    s.catalogue = true;
    CommandResult withCatalogue = vd_test::runCommand(cluster_, 2, bin(program), s);
    EXPECT_EQ(plain.out, withCatalogue.out);
    EXPECT_EQ(plain.err, withCatalogue.err);
    EXPECT_EQ(plain.status, withCatalogue.status);
    return plain;
  }

  // The run against golden/reservations/<name>.
  void golden(const std::string& name, const std::vector<std::string>& args, int status) {
    SCOPED_TRACE(name);
    CommandResult r = run("vdqres", args);
    if (getenv("VD_UPDATE_GOLDEN") != nullptr) std::ofstream(goldenPath(name)) << r.out;
    std::ifstream in(goldenPath(name));
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(r.out, want.str());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
  }

  vd_test::TestCluster cluster_{options()};
  vd_test::TempDir dir_;
  std::unique_ptr<vd_test::VdPeerProcess> cm_;
};

TEST_F(ReservationPeerTest, ListingOnlyStatesAndDomainsUnderShortNames) {
  std::string cancel = write("cancel.res", reservationFile("node1.example.com.4.r", "4",
                                                           "node1.example.com,node2", "node1.example.com.7.0", "vdtest2"));
  std::string complete = write("complete.res", reservationFile("node1.example.com.5.r", "COMPLETE", "node2.example.com",
                                                               "", ""));
  std::string undefined = write("undefined.res", reservationFile("node2.6.r", "9", "node2", "node2.8.1", "vdtest1,vdtest2"));
  const std::string answer = "answer reservation:" + cancel + " reservation:" + complete + " reservation:" +
                             undefined + " end word 0x310000A8";
  startCentralManager({"rule 168 read elem,eor " + answer});
  golden("peer_standard.out", {}, 0);
  golden("peer_long.out", {"-l"}, 0);
  golden("peer_long_short.out", {"-l", "-s"}, 0);
  golden("peer_raw_short.out", {"-s", "-r"}, 0);
}

TEST_F(ReservationPeerTest, AnAnswerThatBreaksOffAndAnEmptyOne) {
  std::string one = write("one.res", reservationFile("node1.4.r", "0", "node2", "", ""));
  startCentralManager({"rule 168 read elem,eor answer reservation:" + one + " word 0x310000A8 drop after"});
  CommandResult r = run("vdqres", {});
  EXPECT_EQ(r.out, "vdqres: 3861-301 An error occurred while receiving data from the Vandl_negotiator daemon on host "
                   "node1.\n");
  EXPECT_EQ(r.status, 1);
  // Nothing matched is an answer (the library's -6): no status to report.
  ASSERT_EQ(cm_->command("rule 168 read elem,eor answer end word 0x310000A8"), "");
  r = run("vdqres", {"-u", "nobody"});
  EXPECT_EQ(r.out, "vdqres: There is currently no reservation status to report.\n");
  EXPECT_EQ(r.status, 0);
}

// A central manager that takes the request and never answers: the
// request may still be granted, and each command says where to look.
TEST_F(ReservationPeerTest, NoAnswerNamesTheCommandThatShowsTheOutcome) {
  startCentralManager({"rule 165 read rest never", "rule 166 read rest never", "rule 167 read rest never"});
  struct Row {
    std::string program;
    std::vector<std::string> args;
    std::string tail;
  };
  const Row rows[] = {
      {"vdchres", {"-R", "node1.1", "-d", "+5"},
       "vdchres: 3861-874 vd_change_reservation() returns VD_RES_NO_REPLY. Please use vdqres to check whether the "
       "request has been granted.\n"},
      {"vdrmres", {"-R", "node1.1"},
       "vdrmres: 3861-874 vd_remove_reservation() returns VD_RES_NO_REPLY. Please use vdqres to check whether the "
       "request has been granted.\n"},
      {"vdbind", {"-R", "node1.1", "node2.3"},
       "vdbind: 3861-874 vd_bind() returns VD_RES_NO_REPLY. Please use vdq to check whether the request has been "
       "granted.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    CommandResult r = run(row.program, row.args);
    EXPECT_EQ(r.out, "No answer came back to the reservation request.\n" + row.tail);
    EXPECT_EQ(r.status, 1);
  }
}

// No central manager, and one that is stopped (it never says its hello):
// nothing is sent, VD_RES_CANT_CONNECT.
TEST_F(ReservationPeerTest, NoConnectionIsCantConnect) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "not running");
    if (stopped) {
      startCentralManager({});
      cm_->program()->signal(SIGSTOP);
    }
    CommandResult r = run("vdchres", {"-R", "node1.1", "-d", "+5"});
    EXPECT_NE(r.out.find("vdchres: 3861-867 Unable to complete the request. vd_change_reservation() returns "
                         "VD_RES_CANT_CONNECT.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 1);
    r = run("vdbind", {"-r", "node2.3"});
    EXPECT_NE(r.out.find("vdbind: 3861-867 Unable to complete the request. vd_bind() returns VD_RES_CANT_CONNECT.\n"
                         "vdbind: 3861-883 Unbind request failed. The job steps have not been unbound from their "
                         "respective reservations.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 1);
    r = run("vdqres", {});
    EXPECT_EQ(r.out, "vdqres: 3861-301 An error occurred while receiving data from the Vandl_negotiator daemon on "
                     "host node1.\n");
    EXPECT_EQ(r.status, 1);
    if (stopped) cm_->program()->signal(SIGCONT);
  }
}

}  // namespace
