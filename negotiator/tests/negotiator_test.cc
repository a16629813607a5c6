// The central manager as a real process on a test cluster, with vdpeer
// playing the machine daemons, the queue daemons, the masters and the
// commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "negotiator/tests/central_manager_test.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_test {
namespace {

// A finished run is read from a wait status, so WIFEXITED has to hold before WEXITSTATUS means
// anything. A run that outlasts the 20 seconds yields -1, whose low seven bits are not zero, so
// the same assertion stops the test in that case too.
TEST_F(CentralManagerTest, VersionOptionPrintsTheVersionLine) {
  startCluster();
  ClusterProgram* p = cluster_->start(1, kNegotiator, {"-v"});
  ASSERT_NE(p, nullptr);
  int status = p->waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(TestCluster::read(p->outputFile()).find("Vandl_negotiator"), std::string::npos)
      << TestCluster::read(p->outputFile());
}

TEST_F(CentralManagerTest, BadOptionGivesTheUsageAndStatusOne) {
  startCluster();
  ClusterProgram* p = cluster_->start(1, kNegotiator, {"-x"});
  ASSERT_NE(p, nullptr);
  int status = p->waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(TestCluster::read(p->outputFile()).find("Usage:"), std::string::npos);
}

// Exit status 1 is also what a bad option gives, so the status alone does not prove the reason.
// The line in node2's own log does.
TEST_F(CentralManagerTest, HostOutsideTheCentralManagerListDoesNotStart) {
  startCluster();
  ClusterProgram* p = cluster_->startDaemon(2, kNegotiator);
  ASSERT_NE(p, nullptr);
  int status = p->waitExit(20);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // waitForLog returns an empty string once the text is found and a non-empty one otherwise, so
  // comparing with "" both checks the result and prints what went wrong.
  EXPECT_EQ(cluster_->waitForLog(2, "NEGOTIATOR", "is not in CENTRAL_MANAGER_LIST", 5), "");
}

// The client connects and sends nothing, so the daemon holds a connection on which no request will
// ever finish. Shutdown must not wait for that peer.
TEST_F(CentralManagerTest, SigtermWithAConnectionOpenEndsWithStatusZero) {
  startCluster();
  startCm();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9614);
  inet_pton(AF_INET, cluster_->address(1).c_str(), &to.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  cm_->signal(SIGTERM);
  int status = cm_->waitExit(60);
  // The socket stays open until the wait is over, or the daemon would be stopping without a
  // connection. It is closed before the assertions because a failed ASSERT returns at once and
  // would leak the descriptor.
  close(fd);
  ASSERT_NE(status, -1) << "still running 60 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CentralManagerTest, StartUpNotifiesItsOwnMaster) {
  startCluster();
  VdPeerProcess& master = peer(1);
  // The peer has to be in the master role before the central manager starts: the notice goes out
  // during start-up, and this order makes sure somebody is there to take it.
  ASSERT_EQ(master.command("role master"), "");
  startCm();
  std::string why;
  std::string line = master.waitLine({jsonField("dir", "in"), jsonField("code", 67)}, 20, 1, &why);
  ASSERT_NE(line, "") << why;
  EXPECT_TRUE(has(line, "\"items\":[\"node1\",\"eor\"]")) << line;
  // The low part of the word repeats the transaction code: 0x43 is 67, the code waited for above.
  // The other words in these tests follow the same pattern, for example 0x18 for 24 and 0xAB for
  // 171.
  EXPECT_TRUE(has(line, "\"word\":\"0x30000043\"")) << line;
}

TEST_F(CentralManagerTest, MachineQueryAnswersReportedAndFencedMachines) {
  startCluster();
  startCm();
  VdPeerProcess& command = peer(2);
  // Configured machines that have not reported are not listed. This empty answer is the baseline
  // which shows that the records found later come from the two reports.
  EXPECT_TRUE(has(machines(command), "\"answer\":[[],\"eor\"]"));
  VdPeerProcess& node2 = peer(2);
  VdPeerProcess& node3 = peer(3);
  ASSERT_EQ(startdUpdate(node2, "node2"), "");
  // The third argument is the queue daemon state to report. It comes back below as
  // VD_MachineScheddState 2, while a report without it reads 0.
  ASSERT_EQ(scheddReport(node3, "node3", 2), "");
  std::string got = machines(command);
  EXPECT_TRUE(has(got, "\"key\":\"node2\"") && has(got, "\"key\":\"node3\"")) << got;
  EXPECT_FALSE(has(got, "\"key\":\"node4\"") || has(got, "\"key\":\"node1\"")) << got;
  EXPECT_TRUE(has(got, "\"VD_MachineStartdState\":\"Idle\"")) << got;
  EXPECT_TRUE(has(got, "\"VD_MachineScheddState\":2")) << got;  // node3 draining
  EXPECT_TRUE(has(got, "\"VD_MachineScheddFigures\":[1,0,0,2,0,0,0,0,0,0,2,3,1]")) << got;

  // The options are copied, changed and written back before the signal. With the signal first, the
  // daemon could reread the old configuration and never see the fence.
  ClusterOptions o = cluster_->options();
  o.machine_extra[4] = "    schedd_fenced = true\n";
  cluster_->rewrite(o);
  cm_->signal(SIGHUP);
  std::string fenced;
  // SIGHUP is handled at some moment after signal() returns, so the query is repeated until node4
  // shows up. 200 rounds with a 20 ms pause give it at least 4 seconds. If node4 never appears,
  // the last answer is printed by the assertion below.
  for (int i = 0; i < 200 && !has(fenced, "\"key\":\"node4\""); ++i) {
    fenced = machines(command);
    usleep(20000);
  }
  // The checks need node4's record alone. In the whole answer, node3 without a machine daemon and
  // node2 without a queue daemon also read as down and could satisfy them by mistake.
  std::string node4 = recordOf(fenced, "node4");
  ASSERT_NE(node4, "") << fenced;
  EXPECT_TRUE(has(node4, "\"VD_MachineStartdState\":\"Down\"")) << node4;
  EXPECT_TRUE(has(node4, "\"VD_MachineScheddState\":7")) << node4;
  EXPECT_TRUE(has(node4, "\"VD_MachineWords\":[0,0,0,1,1,0,0,0,0,0]")) << node4;

  // A host name that matches no machine is passed over: node3 is still answered, and the query
  // does not fail because of "nosuch".
  std::string selected = machines(command, "query:QueryFlags=64;Hosts=node3,nosuch");
  EXPECT_TRUE(has(selected, "\"key\":\"node3\"")) << selected;
  EXPECT_FALSE(has(selected, "\"key\":\"node2\"") || has(selected, "\"key\":\"node4\"")) << selected;
}

TEST_F(CentralManagerTest, ShutdownsAndSilenceMarkPartsDownUntilTheNextReport) {
  ClusterOptions o = ClusterOptions::of(5);
  o.config_extra = "SCHEDD_INTERVAL = 1\n";  // 3 s without a 19: Down
  startCluster(o);
  startCm();
  VdPeerProcess& command = peer(2);
  VdPeerProcess& node2 = peer(2);
  VdPeerProcess& node3 = peer(3);
  // Each part is judged on its own machine's record: node2 runs no queue
  // daemon and node3 no machine daemon, so the other record always reads
  // down.
  const std::string avail = "\"VD_MachineScheddState\":0", down = "\"VD_MachineScheddState\":7";
  // The reports are handed over as callables so that reportUntil can send them itself. With a
  // limit of 3 seconds, a state set by a single earlier report could lapse before a slow query
  // sees it.
  auto report = [&] { return scheddReport(node3, "node3"); };
  auto update = [&] { return startdUpdate(node2, "node2"); };
  std::string got = reportUntil(update, command, "node2", "\"VD_MachineStartdState\":\"Idle\"");
  EXPECT_TRUE(has(got, "\"VD_MachineStartdState\":\"Idle\"")) << got;
  got = reportUntil(report, command, "node3", avail);
  EXPECT_TRUE(has(got, avail)) << got;
  ASSERT_EQ(node3.command("send node1 9614 24 word 0x23000018"), "");
  // The state alone would not tell a shutdown from silence, since both end in 7. The log line
  // proves that the 24 was taken.
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "ScheddShutdown: the queue daemon of node3 is down."), "");
  got = waitRecord(command, "node3", down);
  EXPECT_TRUE(has(got, down)) << got;
  got = reportUntil(report, command, "node3", avail);
  EXPECT_TRUE(has(got, avail)) << got;
  // Silence: Down after 3 x SCHEDD_INTERVAL.
  got = waitRecord(command, "node3", down);
  // No 24 was sent after the last report, so this time only the missing reports can have brought
  // the state back to 7.
  EXPECT_TRUE(has(got, down)) << got;

  // The update that follows the shutdown is sent only once the shutdown
  // is taken: the two come on connections of their own and may be taken
  // in either order.
  ASSERT_EQ(node2.command("send node1 9614 171 word 0x430000AB str:node2"), "");
  // Waiting here also fixes the order for the rest of the test: the update below cannot be
  // overtaken by a shutdown that is still on its way.
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "StartdShutdown: the machine daemon of node2 is down."), "");
  got = waitRecord(command, "node2", "\"VD_MachineStartdState\":\"Down\"");
  EXPECT_TRUE(has(got, "\"VD_MachineStartdState\":\"Down\"")) << got;
  got = reportUntil(update, command, "node2", "\"VD_MachineStartdState\":\"Idle\"");
  EXPECT_TRUE(has(got, "\"VD_MachineStartdState\":\"Idle\"")) << got;
}

// No 171 is sent anywhere in this test, so the change to Down can only come from the missing
// updates, and the change back to Idle only from a new one.
TEST_F(CentralManagerTest, SilentMachineDaemonGoesDownUntilItReportsAgain) {
  ClusterOptions o = ClusterOptions::of(5);
  o.config_extra = "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";  // 3 s without a 170: Down
  startCluster(o);
  startCm();
  VdPeerProcess& command = peer(2);
  VdPeerProcess& node2 = peer(2);
  const std::string idle = "\"VD_MachineStartdState\":\"Idle\"";
  auto update = [&] { return startdUpdate(node2, "node2"); };
  std::string got = reportUntil(update, command, "node2", idle);
  EXPECT_TRUE(has(got, idle)) << got;
  got = waitRecord(command, "node2", "\"VD_MachineStartdState\":\"Down\"");
  EXPECT_TRUE(has(got, "\"VD_MachineStartdState\":\"Down\"")) << got;
  got = reportUntil(update, command, "node2", idle);
  EXPECT_TRUE(has(got, idle)) << got;
}

TEST_F(CentralManagerTest, RefusedReportsLeaveTheTableUnchanged) {
  startCluster();
  startCm();
  VdPeerProcess& command = peer(2);
  VdPeerProcess& node2 = peer(2);
  VdPeerProcess& node5 = peer(5);
  // An empty result from a peer command says that the peer did its part, not that the central
  // manager accepted the request. Refusals are therefore counted in the log, starting from the
  // number of filter lines already there.
  int before = filterLines();
  // A host outside the machine list is refused at accept, before its hello.
  ASSERT_EQ(startdUpdate(node5, "node5"), "");
  EXPECT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "is node5, no machine of the cluster; closed."), "");
  ASSERT_EQ(startdUpdate(node2, "node3"), "");  // another machine's record
  ASSERT_EQ(node2.command("send node1 9614 111 word 0x0000006F ielem:0"), "");  // not node1's master
  // Three requests are sent but only two filter lines are expected. node5 is turned away at accept
  // and never gets as far as the filter, which leaves node2's report for node3 and its 111.
  EXPECT_EQ(waitFilterLines(before + 2), "");
  EXPECT_TRUE(has(machines(command), "\"answer\":[[],\"eor\"]"));
}

TEST_F(CentralManagerTest, SighupWithAnAddedMachineStanzaAddsTheMachine) {
  startCluster();
  startCm();
  VdPeerProcess& node5 = peer(5);
  VdPeerProcess& command = peer(2);
  ASSERT_EQ(startdUpdate(node5, "node5"), "");
  EXPECT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "is node5, no machine of the cluster; closed."), "");
  ClusterOptions o = cluster_->options();
  // By default node5 is left out of the machine list, which is why its first report was refused.
  // Emptying the list of omitted machines gives it a stanza.
  o.unlisted = {};
  cluster_->rewrite(o);
  cm_->signal(SIGHUP);
  // The second report must not be sent before the new list is in force, or it would be refused
  // just like the first. The count goes from 4 to 5 when node5 joins.
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "5 machines in the cluster"), "");
  ASSERT_EQ(startdUpdate(node5, "node5"), "");
  std::string got;
  // The report and the query travel on different connections and can be taken in either order, so
  // a first answer without node5 is no failure.
  for (int i = 0; i < 100 && !has(got, "\"key\":\"node5\""); ++i) got = machines(command);
  EXPECT_TRUE(has(got, "\"key\":\"node5\"")) << got;
}

TEST_F(CentralManagerTest, ProtocolResetIsTakenFromTheOwnMasterOnly) {
  startCluster();
  startCm();
  VdPeerProcess& master = peer(1);
  VdPeerProcess& other = peer(2);
  int before = filterLines();
  ASSERT_EQ(master.command("send node1 9614 36 word 0x00000024 str:node2 int:130"), "");
  ASSERT_EQ(other.command("send node1 9614 36 word 0x00000024 str:node3 int:130"), "");
  EXPECT_EQ(waitFilterLines(before + 1), "");
  // waitFilterLines is satisfied by the first new line. The pause gives a second one time to
  // appear, so that the exact count below fails if the master's own request was refused as well.
  usleep(200000);
  EXPECT_EQ(filterLines(), before + 1);
  EXPECT_TRUE(cm_->running());
}

// Tests that run a peer as an ordinary user need real accounts on the host. A fixture of their own
// keeps that requirement away from the other tests.
class CentralManagerUserTest : public CentralManagerTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(ensureTestUsers());
  }
};

TEST_F(CentralManagerUserTest, OrdinaryUsersCannotReportOrAskForTheScheddList) {
  startCluster();
  startCm();
  // The host is a machine of the cluster and the reports name its own record, so the user is the
  // only thing left to refuse. All three requests must leave a filter line, hence before + 3.
  VdPeerProcess& user = peer(2, {"--verbose", "--user", testUser(0).name});
  int before = filterLines();
  ASSERT_EQ(startdUpdate(user, "node2"), "");
  ASSERT_EQ(scheddReport(user, "node2"), "");
  ASSERT_EQ(user.command("send node1 9614 14 word 0x0000000E"), "");
  EXPECT_EQ(waitFilterLines(before + 3), "");
  VdPeerProcess& command = peer(3);
  EXPECT_TRUE(has(machines(command), "\"answer\":[[],\"eor\"]"));
}

TEST_F(CentralManagerTest, ActiveScheddsAreTheMachinesWhoseQueueDaemonIsUp) {
  startCluster();
  startCm();
  VdPeerProcess& node2 = peer(2);
  VdPeerProcess& node3 = peer(3);
  VdPeerProcess& node4 = peer(4);
  // The reports are sent in the order node4, node2, node3, while the answer is expected as node2,
  // node4. The list must not depend on who reported first.
  ASSERT_EQ(scheddReport(node4, "node4"), "");
  ASSERT_EQ(scheddReport(node2, "node2"), "");
  ASSERT_EQ(scheddReport(node3, "node3"), "");
  ASSERT_EQ(node3.command("send node1 9614 24 word 0x23000018"), "");
  std::string got;
  for (int i = 0; i < 100 && !has(got, "\"node4\""); ++i) {
    EXPECT_EQ(node2.command("send node1 9614 14 word 0x0000000E"), "");
    // The peer keeps its earlier answers, so each round asks for the next one: round i = 0 reads
    // answer 1, round 1 reads answer 2. A fixed number would return the first answer again and
    // again.
    got = answer(node2, 14, i + 1);
    // An answer that still names node3 was given before its shutdown was taken. Clearing it makes
    // the loop condition true again, so the loop ends early only on an answer with node4 and
    // without node3.
    if (has(got, "\"node3\"")) got.clear();
  }
  EXPECT_TRUE(has(got, "\"answer\":[[{\"type\":55,\"value\":\"node2\"},{\"type\":55,\"value\":\"node4\"}],\"eor\"]"))
      << got;
}

TEST_F(CentralManagerTest, LogSwitchFromTheOwnMasterStopsAndResumesTheLog) {
  startCluster();
  startCm();
  VdPeerProcess& master = peer(1);
  ASSERT_EQ(master.command("send node1 9614 111 word 0x0000006F ielem:0"), "");
  EXPECT_TRUE(has(answer(master, 111, 1), "\"answer\":[1,\"eor\"]"));
  // The switch-off notice is itself written to the log. Waiting for it makes sure that node2's
  // report below is sent after logging has stopped.
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "Logging is switched off"), "");
  VdPeerProcess& node2 = peer(2);
  ASSERT_EQ(startdUpdate(node2, "node2"), "");
  ASSERT_EQ(master.command("send node1 9614 111 word 0x0000006F ielem:1"), "");
  EXPECT_TRUE(has(answer(master, 111, 2), "\"answer\":[1,\"eor\"]"));
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "Logging is switched on"), "");
  std::string log = TestCluster::read(cluster_->logFile(1, "NEGOTIATOR"));
  // Cutting the log at the switch-off notice keeps earlier lines out of the check. The rest runs
  // to the end of the file, so a report line written late, after logging resumed, would be caught
  // too.
  std::string off = log.substr(log.find("Logging is switched off"));
  EXPECT_EQ(off.find("StartdUpdate: node2 reported"), std::string::npos) << off;
}

TEST_F(CentralManagerTest, BadInputClosesTheConnectionAndServiceGoesOn) {
  startCluster();
  startCm();
  VdPeerProcess& node2 = peer(2);
  const char* bad[] = {
      "send node1 9614 170 word 0x430000AA raw:00000011",       // a truncated record
      "send node1 9614 170 word 0x430000AA ielem:5",            // not a VdMachine
      "send node1 9614 170 word 0x430000AA raw:0000008c0000138900ffffff",  // a list count past the limit
      "send node1 9614 97 word 0x43000061",                     // no such transaction
      "send node1 9614 300 word 0x4300012C",                    // out of range
      "send node1 9614 170 nocred",                             // no credential
  };
  for (const char* line : bad) ASSERT_EQ(node2.command(line), "") << line;
  // The two bad codes fail in different ways: 300 is outside the range of codes, while 97 lies
  // within it but has no transaction. Both lines are awaited so that the query below runs after
  // these inputs were handled.
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "Command code 300"), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "Unknown command 97"), "");
  VdPeerProcess& command = peer(3);
  EXPECT_TRUE(has(machines(command), "\"answer\":[[],\"eor\"]"));
  // The sender of the bad input is used again on purpose: errors cost it the connection, not the
  // right to report later.
  ASSERT_EQ(startdUpdate(node2, "node2"), "");
  EXPECT_TRUE(has(machines(command), "\"key\":\"node2\""));
  EXPECT_TRUE(cm_->running());
}

// A bare TCP connect-and-close (a monitor's test of the port) is noted at
// D_FULLDEBUG only: absent from a log without that flag.
TEST_F(CentralManagerTest, ABareConnectIsNotedAtFullDebugOnly) {
  // The two rounds belong together. The first shows that a bare connect does produce the message,
  // without which its absence in the second round would prove nothing.
  for (const char* flags : {"D_FULLDEBUG D_DAEMON", "D_DAEMON"}) {
    SCOPED_TRACE(flags);
    ClusterOptions o = ClusterOptions::of(3);
    o.debug = flags;
    o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    cm_ = cluster_->startDaemon(1, kNegotiator);
    ASSERT_NE(cm_, nullptr);
    ASSERT_EQ(cluster_->waitForPort(1, 9614), "");
    VdPeerProcess& command = peer(2);
    EXPECT_TRUE(has(machines(command), "\"answer\":[[],\"eor\"]"));
    // From node2's address: a connection from 127.0.0.1 (localhost, no
    // machine of the cluster) is closed at accept once its name is known,
    // before any hello could be awaited.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, cluster_->address(2).c_str(), &from.sin_addr);
    to.sin_port = htons(9614);
    inet_pton(AF_INET, cluster_->address(1).c_str(), &to.sin_addr);
    // The port in the zeroed address is 0, so the system picks a free one and only the source
    // address is fixed.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(fd);
    if (std::string(flags).find("D_FULLDEBUG") == 0) {
      EXPECT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "closed before its hello"), "");
    } else {
      EXPECT_EQ(TestCluster::read(cluster_->logFile(1, "NEGOTIATOR")).find("closed before its hello"), std::string::npos);
    }
    EXPECT_TRUE(cm_->running());
    // These peers were made for this round's cluster, which the next round replaces. They have to
    // go first, or they would outlive the cluster they were started on.
    peers_.clear();
    queries_.clear();
  }
}

TEST_F(CentralManagerTest, ClusterQueryAnswersOneFreshCluster) {
  ClusterOptions o = ClusterOptions::of(5);
  o.central_managers = {1, 2};
  // No step runs in this test, so nothing is taken from the floating resources: licA(4) licB(2)
  // must come back as [4,2] both in the totals and in what is available.
  o.config_extra = "FLOATING_RESOURCES = licA(4) licB(2)\nNEGOTIATOR_INTERVAL = 45\nMACHPRIO = Cpus\n";
  o.machine_extra[4] = "    submit_only = true\n";
  startCluster(o);
  startCm();
  VdPeerProcess& command = peer(2);
  VdPeerProcess& relay = peer(3);  // a queue daemon relaying a query of another cluster
  ASSERT_EQ(command.command("send node1 9614 18 word 0x13000012 query:QueryFlags=1"), "");
  ASSERT_EQ(relay.command("send node1 9614 18 word 0x23000012 query:QueryFlags=1"), "");
  for (VdPeerProcess* p : {&command, &relay}) {
    std::string got = answer(*p, 18, 1);
    // The first and the last occurrence being the same means there is no second cluster in the
    // answer. Both searches would also agree if there were none at all; the field checks below
    // catch that case.
    EXPECT_EQ(got.find("\"type\":124"), got.rfind("\"type\":124")) << "one cluster: " << got;
    for (const char* f : {"\"SCHEDULER_TYPE\":\"BACKFILL\"", "\"VD_ClusterResourceNames\":[\"licA\",\"licB\"]",
                          "\"VD_ClusterResourceTotals\":[4,2]", "\"VD_ClusterResourceAvailable\":[4,2]", "\"VD_ClusterNegotiatorInterval\":45",
                          "\"VD_ClusterServingCentralManager\":\"node1\"",
                          "\"VD_ClusterCentralManagerList\":[\"node1\",\"node2\"]",
                          "\"VD_ClusterMachineList\":[\"node1\",\"node2\",\"node3\",\"node4\"]",
                          "\"VD_ClusterSubmitOnlyList\":[\"node4\"]", "\"VD_ClusterMachprio\":\"Cpus\""})
      EXPECT_TRUE(has(got, f)) << f << " in " << got;
  }
}

TEST_F(CentralManagerTest, SkyloomQueryWithoutSkyloomAnswersCountZeroAndAnEmptyMachine) {
  startCluster();
  startCm();
  VdPeerProcess& command = peer(2);
  // The answer comes as two messages: the count first, then a record of type 130. The record
  // follows even when the count is 0, with an empty key and empty lists, so a reader can always
  // read both parts.
  ASSERT_EQ(command.command("send node1 9614 150 word 0x13000096 expect int,eor,fast:130,eor expect-word 0x31000096 query:QueryFlags=1"), "");
  std::string got = answer(command, 150, 1);
  EXPECT_TRUE(has(got, "\"answer\":[0,\"eor\",{\"type\":130,\"name\":\"SkMachine\",\"key\":\"\"")) << got;
  EXPECT_TRUE(has(got, "\"base_partitions\":[],\"partitions\":[]")) << got;
}

TEST_F(CentralManagerTest, SkyloomQueryAnswersTheDescribedMachineAndItsSelections) {
  ClusterOptions o = ClusterOptions::of(5);
  o.config_extra = "SKYLOOM_ENABLED = true\n";
  startCluster(o);
  // The description has to be in place before the daemon starts, because it is read and checked
  // during start-up.
  describeSkyloom(kSkyloom);
  startCm();
  VdPeerProcess& command = peer(2);
  ASSERT_EQ(command.command("send node1 9614 150 word 0x13000096 expect int,eor,fast:130,eor expect-word 0x31000096 query:QueryFlags=1"), "");
  std::string all = answer(command, 150, 1);
  EXPECT_TRUE(has(all, "\"answer\":[1,\"eor\",{\"type\":130,\"name\":\"SkMachine\",\"key\":\"loom\"")) << all;
  EXPECT_TRUE(has(all, "\"base_partitions\":[\"B00\",\"B10\"],\"partitions\":[\"P1\",\"P2\"]")) << all;
  // Both selections pass their names through SkNames, and the flag decides which list they narrow.
  // With 16384 only the base partitions are cut to B10 and both partitions stay; with 32768 below
  // it is the other way round.
  ASSERT_EQ(command.command("send node1 9614 150 word 0x13000096 expect int,eor,fast:130,eor expect-word 0x31000096 query:QueryFlags=16384;SkNames=B10"), "");
  std::string bp = answer(command, 150, 2);
  EXPECT_TRUE(has(bp, "\"base_partitions\":[\"B10\"],\"partitions\":[\"P1\",\"P2\"]")) << bp;
  ASSERT_EQ(command.command("send node1 9614 150 word 0x13000096 expect int,eor,fast:130,eor expect-word 0x31000096 query:QueryFlags=32768;SkNames=P2"), "");
  std::string part = answer(command, 150, 3);
  EXPECT_TRUE(has(part, "\"base_partitions\":[\"B00\",\"B10\"],\"partitions\":[\"P2\"]")) << part;
}

TEST_F(CentralManagerTest, SkyloomDescriptionsThatDoNotFitTheGridStopStartUp) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case kCases[] = {
      {"machine loom 2 1 1 4 4 4\nbp B00 0 0 0 0\nbp B10 2 0 0 0\n", "skyloom:3: the base partition lies outside"},
      {"machine loom 2 1 1 4 4 4\nbp B00 0 0 0 0\nbp B10 0 0 0 0\n", "skyloom:3: two base partitions at one location"},
      {"machine loom 2 1 1 4 4 4\nbp B00 0 0 0 0\n", "skyloom:1: the grid has holes"},
  };
  for (const Case& c : kCases) {
    ClusterOptions o = ClusterOptions::of(2);
    o.unlisted = {};
    o.config_extra = "SKYLOOM_ENABLED = true\n";
    startCluster(o);
    describeSkyloom(c.text);
    ClusterProgram* p = cluster_->startDaemon(1, kNegotiator);
    ASSERT_NE(p, nullptr);
    int status = p->waitExit(20);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.text;
    EXPECT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", c.error, 5), "");
  }
}

// Class figures over stanzas and startd reports.
TEST_F(CentralManagerTest, ClassFiguresFollowSlotsStartersDrainsAndMaxjobs) {
  startClassCluster();
  // A failed ASSERT inside a helper returns only from that helper. Without this check the test
  // would go on with a cluster that was not fully set up.
  if (HasFatalFailure()) return;
  VdPeerProcess& command = peer(2);
  ASSERT_EQ(command.command("send node1 9614 119 word 0x13000077 query:QueryFlags=1"), "");
  std::string got = answer(command, 119, 1);
  // long: max 1 (node2) + 2 (node3) = 3; free 1, node3 has it drained;
  // no bit: no limit cut anything. short: max min(2, 1) + 2 + 2 = 5 (bit
  // 2: node2's one starter); free 1 (bit 1: node2's starters) + 2 + 0
  // (node4 in Drain) = 3, cut to maxjobs 2 (bit 4).
  EXPECT_TRUE(has(got, "\"answer\":[[\"long\",\"short\"],[3,5],[1,2],[0,7],\"eor\"]")) << got;
  // The answer holds parallel lists, so a class has the same position in each. Asking for "short"
  // alone must give the same 5, 2 and 7 as before (7 being bits 1 + 2 + 4): the selection picks
  // classes and does not change how they are counted.
  ASSERT_EQ(command.command("send node1 9614 119 word 0x13000077 query:QueryFlags=32;Classes=short"), "");
  EXPECT_TRUE(has(answer(command, 119, 2), "\"answer\":[[\"short\"],[5],[2],[7],\"eor\"]"))
      << answer(command, 119, 2);
}

}  // namespace
}  // namespace vd_test
