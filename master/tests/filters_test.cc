// Who may send the master what, and bad bodies: refused or dropped
// requests change nothing, and the master serves the next request.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "master/tests/master_cluster.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_send.h"
#include "tests/support/test_users.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/net/command_codes.h"

using mst_test::MasterMachine;
using mst_test::waitUntil;

namespace {

class MasterFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::sharedMunge());
    std::vector<std::pair<std::string, std::string>> all = {
        {"127.30.30.1", "node1"}, {"127.30.30.2", "node2"}, {"127.30.30.4", "node4"}};
    for (int i = 0; i < 3; ++i) {
      std::vector<std::pair<std::string, std::string>> peers;
      for (int j = 0; j < 3; ++j) {
        if (j != i) peers.push_back(all[j]);
      }
      machines_.push_back(std::make_unique<MasterMachine>(all[i].first, all[i].second, peers));
      MasterMachine& m = *machines_.back();
      m.set("CENTRAL_MANAGER_LIST", "node1 node2");
      m.set("MACHINE_LIST", "node1 node2 node4");
      m.setAdmin("node1: type = machine\n    schedd_host = true\nnode2: type = machine\nnode4: type = machine\n");
      m.configure();
    }
    // node1's machine daemon listens, so what the master orders is seen.
    machines_[0]->setScript("startd", "role startd\n");
    ASSERT_EQ(machines_[0]->start().status, 0);
    ASSERT_TRUE(machines_[0]->waitStarts("schedd", 1));
  }
  // Sends one request as machine i (0 node1, 1 node2, 2 node4), from a
  // child process that reads that machine's configuration, as user `uid`
  // when not 0. The exchange's outcome and error.
  std::string sendAs(int i, int code, const std::vector<std::string>& items, const std::string& expect = "",
                     uid_t uid = 0, gid_t gid = 0, const char* to = "node1") {
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      if (uid != 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(10);
      setenv("VANDL_CONFIG", machines_[i]->configPath().c_str(), 1);
      std::string text;
      try {
        if (config(machines_[i]->configPath().c_str(), 0) != 0) _exit(11);
        vd::installPeerAuthentication();
        vd_test::SendSpec spec;
        spec.host = to;
        spec.port = 9616;
        spec.code = code;
        for (const std::string& w : items) {
          vd_test::WireItem it;
          if (!vd_test::parseItem(w, it).empty()) _exit(12);
          spec.items.push_back(std::move(it));
        }
        if (!vd_test::parseLayout(expect, spec.expect).empty()) _exit(13);
        spec.timeout = 5;
        vd_test::Exchange e = vd_test::sendOnce(spec);
        text = e.outcome + " " + e.error;
      } catch (...) {
        _exit(14);
      }
      ssize_t w = write(fds[1], text.data(), text.size());
      (void)w;
      _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " child status " + std::to_string(status);
    return out;
  }
  void TearDown() override {
    if (!HasFailure() || machines_.empty()) return;
    std::string log = machines_[0]->log();
    size_t at = 0;
    while ((at = log.find("efus", at)) != std::string::npos) {
      size_t b = log.rfind('\n', at);
      size_t e = log.find('\n', at);
      std::cerr << log.substr(b == std::string::npos ? 0 : b + 1, e - (b == std::string::npos ? 0 : b + 1)) << "\n";
      at = e;
    }
  }
  std::string record() const { return vd_test::TempDir::read(machines_[0]->dir() + "/log/Vandl_CM"); }
  std::vector<std::unique_ptr<MasterMachine>> machines_;
};

}  // namespace

TEST_F(MasterFilterTest, SendersOutsideTheirRightsAreRefusedAndChangeNothing) {
  const std::string before = record();
  EXPECT_EQ(before, "node1");
  struct Case {
    int code;
    std::vector<std::string> items;
  };
  const Case kCases[] = {
      {vd::kCmdCMNotify, {"str:node4"}},
      {vd::kCmdCMheartbeat, {}},
      {vd::kCmdCMretiring, {}},
      {vd::kCmdCMtimeout, {"str:node1"}},
      {vd::kCmdDisableSavelog, {}},
  };
  // node4: in the cluster, not a central manager machine. A refused
  // stream is closed after the header.
  for (const Case& c : kCases) {
    std::string out = sendAs(2, c.code, c.items);
    EXPECT_EQ(out.find("child status"), std::string::npos) << c.code << ": " << out;
  }
  // An ordinary user's CMrequest.
  std::string why = vd_test::ensureTestUsers();
  if (why.empty()) {
    const vd_test::TestUser& u = vd_test::testUser(0);
    std::string out = sendAs(1, vd::kCmdCMrequest, {}, "", u.uid, u.gid);
    EXPECT_EQ(out.find("child status"), std::string::npos) << out;
  }
  // None of them had an effect: no switch, no request handled.
  std::string log = machines_[0]->log();
  EXPECT_EQ(log.find("CMnotifyCommandIn::do_command"), std::string::npos);
  EXPECT_EQ(log.find("CMheartbeatCommandIn::do_command"), std::string::npos);
  EXPECT_EQ(log.find("CMretiringCommand::do_command"), std::string::npos);
  EXPECT_EQ(log.find("CMtimeoutCommand::do_command"), std::string::npos);
  EXPECT_EQ(log.find("CMrequestCommandIn::do_command"), std::string::npos);
  EXPECT_EQ(log.find("There is an error attempting to write to the SAVELOG directory"), std::string::npos);
  // A central manager machine naming a host outside the list.
  EXPECT_EQ(sendAs(1, vd::kCmdCMNotify, {"str:node9"}), "ok ");
  EXPECT_TRUE(waitUntil([&] { return machines_[0]->log().find("node9 is not one of the central managers") != std::string::npos; }));
  EXPECT_EQ(record(), before);
  EXPECT_FALSE(machines_[0]->log().find("Switching central manager to node4") != std::string::npos);
  EXPECT_TRUE(machines_[0]->masterRunning());
}

TEST_F(MasterFilterTest, BadBodiesAreLoggedAndTheMasterServesTheNextRequest) {
  // node2: a central manager machine.
  sendAs(1, vd::kCmdCMNotify, {"raw:00000010"});  // a length, no text
  EXPECT_TRUE(waitUntil([&] { return machines_[0]->log().find("CM_NOTIFY: Cannot receive central manager name.") != std::string::npos; }));
  sendAs(1, vd::kCmdProtocolReset, {"raw:0000"});
  EXPECT_TRUE(waitUntil([&] { return machines_[0]->log().find("ProtocolReset: the machine name and version could not be read.") != std::string::npos; }));
  std::string control = sendAs(1, vd::kCmdPurge, {"raw:00000001"}, "int");
  EXPECT_NE(control.substr(0, 3), "ok ") << control;
  EXPECT_TRUE(waitUntil([&] { return machines_[0]->log().find("Master: Cannot receive command parameters, command not executed.") != std::string::npos; }));
  // node1 itself: its own daemons' CMtimeout.
  sendAs(0, vd::kCmdCMtimeout, {"raw:00000010"});
  EXPECT_TRUE(waitUntil([&] { return machines_[0]->log().find("CM_TIMEOUT: Cannot receive central manager name.") != std::string::npos; }));
  // The master still answers.
  EXPECT_EQ(sendAs(1, vd::kCmdGetScheddList, {}, "elem,eor"), "ok ");
  EXPECT_EQ(record(), "node1");
}

TEST_F(MasterFilterTest, AStaleCentralManagerNameInATimeoutOnlyTellsTheDaemonsAgain) {
  sendAs(0, vd::kCmdCMtimeout, {"str:node2"});
  EXPECT_TRUE(waitUntil([&] { return machines_[0]->log().find("does not match master's \"node1\"") != std::string::npos; }));
  EXPECT_EQ(machines_[0]->log().find("Sending central manager request"), std::string::npos);
  EXPECT_EQ(record(), "node1");
}

TEST_F(MasterFilterTest, ATimeoutNamingTheKnownCentralManagerAsksEveryCentralManagerMachine) {
  // On node1, the active central manager whose own daemon runs: the
  // administrators hear of it, nobody is asked.
  sendAs(0, vd::kCmdCMtimeout, {"str:node1"});
  EXPECT_TRUE(waitUntil([&] {
    for (const std::string& mail : machines_[0]->mails())
      if (mail.find("A local Vandrel daemon was unable to connect to the central manager on node1.") != std::string::npos)
        return true;
    return false;
  })) << machines_[0]->log();
  EXPECT_EQ(machines_[0]->log().find("Sending central manager request"), std::string::npos);

  // On node4, a plain machine: every central manager machine's master is
  // asked, and node1's, the active one, names itself again.
  MasterMachine& node4 = *machines_[2];
  ASSERT_EQ(node4.start().status, 0);
  ASSERT_TRUE(waitUntil([&] { return node4.masterRunning(); }));
  size_t notices = 0;
  for (size_t at = 0; (at = node4.log().find("Received CM_NOTIFY from machine = node1", at)) != std::string::npos; ++at)
    ++notices;
  EXPECT_EQ(sendAs(2, vd::kCmdCMtimeout, {"str:node1"}, "", 0, 0, "node4"), "ok ");
  EXPECT_TRUE(waitUntil([&] { return node4.log().find("Sending central manager request to node1") != std::string::npos; }))
      << node4.log();
  // The requests go out one after the other: node2's line may follow.
  EXPECT_TRUE(waitUntil([&] { return node4.log().find("Sending central manager request to node2") != std::string::npos; }))
      << node4.log();
  EXPECT_TRUE(waitUntil([&] {
    size_t n = 0;
    std::string log = node4.log();
    for (size_t at = 0; (at = log.find("Received CM_NOTIFY from machine = node1", at)) != std::string::npos; ++at) ++n;
    return n > notices;
  })) << node4.log();
  EXPECT_TRUE(waitUntil([&] { return vd_test::TempDir::read(node4.dir() + "/log/Vandl_CM") == "node1"; }))
      << node4.log();
}

TEST_F(MasterFilterTest, ADrainClassWithAnEmptyClassListIsLoggedAndSendsNothing) {
  // vdctl never builds this record: "drain startd" alone is DRAINSTARTD.
  EXPECT_EQ(sendAs(0, vd::kCmdPurge, {"ctxi:138:CtlOp=7"}, "int"), "ok ");
  EXPECT_TRUE(waitUntil([&] {
    return machines_[0]->log().find("Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD") !=
           std::string::npos;
  })) << machines_[0]->log();
  // The same with two classes reaches the machine daemon, and is the first
  // DrainClass it sees.
  EXPECT_EQ(sendAs(0, vd::kCmdPurge, {"ctxi:138:CtlOp=7;CtlClasses=classA,classB"}, "int"), "ok ");
  EXPECT_TRUE(waitUntil([&] { return machines_[0]->json("startd").find("\"code\":85,") != std::string::npos; }))
      << machines_[0]->json("startd");
  std::string json = machines_[0]->json("startd");
  EXPECT_EQ(json.find("\"code\":85,"), json.rfind("\"code\":85,")) << json;
}
