// The queue daemon's command table and notices with real processes: node1
// runs Vandl_schedd and a scripted master (vdpeer), node2 is the central
// manager (vdpeer), node3 and node4 are machine daemons (vdpeer), node5 is
// a cluster machine with no role, node6 is outside the machine list and
// node7 is another cluster's gateway.
// Every client is a process of its own, so every identity is proved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "schedd/schedd_commands.h"
#include "schedd/tests/walk_senders.h"
#include "commands/tests/command_run.h"
#include "schedd/tests/schedd_process_fixture.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }

bool has(const std::string& text, const std::string& f) { return text.find(f) != std::string::npos; }

class CommandsProcessTest : public schedd_test::ScheddProcessTest {
 protected:
  // `scheddHost`: node1's stanza says it runs a queue daemon, so the
  // library sends a reservation there as it would send a job.
  void startCluster(const std::string& extra = "", bool scheddHost = false) {
    ClusterOptions o = ClusterOptions::of(7);
    o.central_managers = {2};
    o.unlisted = {6, 7};
    o.admin_extra = schedd_test::walkClusterStanzas();
    if (scheddHost) o.machine_extra[1] = "    schedd_host = true\n";
    o.debug = "D_FULLDEBUG D_DAEMON D_SCHEDD D_LOCKING";
    o.config_extra =
        "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\nTIMER_SCALE = 10\nMAX_SCHEDD_LOG = 200000000\n" + extra;
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  }
  // The central manager's peer: negotiator and collector on node2.
  VdPeerProcess& centralManager() {
    VdPeerProcess& cm = peer(2);
    EXPECT_EQ(cm.command("role cm"), "");
    return cm;
  }
  int count(const std::string& text) {
    std::string l = log();
    int n = 0;
    for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  int filterLines() { return count("Filter prevented transaction from executing"); }
  // Waits until the log holds `text` at least `n` times.
  std::string waitCount(const std::string& text, int n, double seconds = 20) {
    for (int i = 0; i < seconds * 100 && count(text) < n; ++i) usleep(10000);
    int got = count(text);
    return got >= n ? "" : "saw \"" + text + "\" " + std::to_string(got) + " times, wanted " + std::to_string(n);
  }
  void stopSchedd() {
    if (!schedd_) return;
    schedd_->signal(SIGTERM);
    EXPECT_EQ(exitCode(schedd_->waitExit(30)), 0);
    schedd_ = nullptr;
  }
};

// The central manager hears one empty ResetCM, then the machine record
// every scaled SCHEDD_INTERVAL, and ScheddShutdown at the end.
TEST_F(CommandsProcessTest, TheCentralManagerHearsResetRecordsAndTheShutdown) {
  startCluster("SCHEDD_INTERVAL = 1\n");
  VdPeerProcess& cm = centralManager();
  startSchedd();
  std::string why;
  EXPECT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 22)}, 20, 1, &why), "") << why;
  std::string record = cm.waitLine({jsonField("dir", "in"), jsonField("code", 19)}, 20, 2, &why);
  ASSERT_NE(record, "") << why;
  EXPECT_TRUE(has(record, "\"word\":\"0x23000013\"")) << record;
  EXPECT_TRUE(has(record, "\"key\":\"node1\"")) << record;
  EXPECT_EQ(cm.linesWith({jsonField("dir", "in"), jsonField("code", 22)}).size(), 1u);
  stopSchedd();
  EXPECT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 24)}, 20, 1, &why), "") << why;
}

// A central manager down at the start gets its ResetCM once it is up.
TEST_F(CommandsProcessTest, ACentralManagerDownAtTheStartGetsResetOnceUp) {
  startCluster();
  startSchedd();  // its first ResetCM finds nobody on node2
  VdPeerProcess& cm = centralManager();
  std::string why;
  EXPECT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 22)}, 90, 1, &why), "") << why;
  stopSchedd();
}

// Each code the daemon serves, sent by every identity its rule does not
// admit, is refused by the filter (a host outside the cluster by the
// framework) and changes nothing; then one admitted identity per rule is
// served.
TEST_F(CommandsProcessTest, TheRuleTableRefusesEverySenderItDoesNotAdmit) {
  startCluster("SCHEDD_INTERVAL = 600\n");
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& master = peer(1);
  ASSERT_EQ(master.command("role master"), "");
  VdPeerProcess& startd3 = peer(3);
  ASSERT_EQ(startd3.command("role startd"), "");
  startSchedd();
  std::string why;
  ASSERT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 22)}, 20, 1, &why), "") << why;

  using schedd_test::WalkSender;
  VdPeerProcess& user1 = peer(1, {"--user", "vdtest1"});
  VdPeerProcess& root3 = peer(3);
  VdPeerProcess& root5 = peer(5);
  VdPeerProcess& outsider = peer(6);
  VdPeerProcess& user2cm = peer(2, {"--user", "vdtest2"});
  VdPeerProcess& remoteRoot = peer(7);
  VdPeerProcess& remoteUser = peer(7, {"--user", "vdtest1"});
  const schedd_test::WalkSenders kSenders(user1, root3, root5, outsider, user2cm, remoteRoot, remoteUser);
  auto admits = schedd_test::walkAdmits;

  int rows = 0;
  const ScheddCommandRow* table = scheddCommandRows(&rows);
  int refusals = 0;
  for (int i = 0; i < rows; i++) {
    const ScheddCommandRow& row = table[i];
    if (!row.run) continue;
    for (const WalkSender& s : kSenders) {
      if (admits(row.rule, s)) continue;
      SCOPED_TRACE(std::string(row.name) + " from " + s.who);
      // A refused request is closed before anything is read or answered.
      EXPECT_EQ(s.p->command("send node1 9605 " + std::to_string(row.code) + " expect int int:1 str:node1"), "");
      std::string line = s.p->waitLine({jsonField("dir", "out"), jsonField("code", row.code)}, 20, 1, &why);
      // A host outside the cluster gets what its class answers a peer that
      // failed validation, where it has an answer of its own: GetHistory -2
      // and Query 1, as for no history file or an empty list.
      if (!s.reachesFilter() && (row.code == 49 || row.code == 31)) {
        EXPECT_TRUE(has(line, row.code == 49 ? "\"answer\":[-2]" : "\"answer\":[1]")) << line << why;
        continue;
      }
      EXPECT_TRUE(has(line, "\"outcome\":\"closed\"")) << line << why;
      if (s.reachesFilter()) refusals++;
    }
  }
  EXPECT_EQ(waitCount("Filter prevented transaction from executing", refusals), "");
  EXPECT_EQ(filterLines(), refusals);
  EXPECT_FALSE(has(log(), "DRAIN_COMMAND")) << "a refused drain ran";
  EXPECT_FALSE(has(log(), "CM_NOTIFY"));
  EXPECT_FALSE(has(log(), "SEND_ALL_JOBS"));
  EXPECT_FALSE(has(log(), "Clearing jobqueue_key"));
  // Nobody but the collector's 19 and the negotiator's 22 was told anything.
  for (const std::string& l : cm.linesWith({jsonField("dir", "in")})) {
    EXPECT_TRUE(has(l, "\"code\":22") || has(l, "\"code\":19")) << l;
  }
  EXPECT_TRUE(master.linesWith({jsonField("dir", "in")}).empty());
  EXPECT_TRUE(startd3.linesWith({jsonField("dir", "in")}).empty());

  // One admitted identity per rule is served.
  EXPECT_EQ(cm.command("send node1 9605 131 expect int,eor"), "");  // the central manager
  std::string ack = cm.waitLine({jsonField("dir", "out"), jsonField("code", 131)}, 20, 1, &why);
  EXPECT_TRUE(has(ack, "\"answer\":[1,\"eor\"]")) << ack << why;
  EXPECT_EQ(master.command("send node1 9605 112 expect int,eor ielem:1"), "");  // this machine's daemon
  ack = master.waitLine({jsonField("dir", "out"), jsonField("code", 112)}, 20, 1, &why);
  EXPECT_TRUE(has(ack, "\"answer\":[1,\"eor\"]")) << ack << why;
  EXPECT_EQ(root3.command("send node1 9605 152 expect none int:0"), "");  // a daemon of the cluster
  EXPECT_EQ(waitCount("jobqueue_key 0 is not a key", 1), "");
  EXPECT_EQ(user1.command("send node1 9605 123 expect none int:0"), "");  // any user: a body that is no request
  EXPECT_EQ(waitCount("makeReservationCommand: Cannot receive reservation request", 1), "");
  EXPECT_EQ(filterLines(), refusals);
  stopSchedd();
}

// SendAllJobs from the central manager with no jobs: the two 29s alone.
TEST_F(CommandsProcessTest, SendAllJobsWithNoJobsWritesTheTwoEndingWords) {
  startCluster();
  VdPeerProcess& cm = centralManager();
  startSchedd();
  ASSERT_EQ(cm.command("send node1 9605 25 expect rest"), "");
  std::string why;
  std::string line = cm.waitLine({jsonField("dir", "out"), jsonField("code", 25)}, 20, 1, &why);
  EXPECT_TRUE(has(line, "\"outcome\":\"ok\"")) << line << why;
  EXPECT_EQ(waitCount("SEND_ALL_JOBS: Completed, sent 0 jobs.", 1), "");
  ASSERT_EQ(cm.command("send node1 9605 25 expect elems,eor"), "");
  line = cm.waitLine({jsonField("dir", "out"), jsonField("code", 25)}, 20, 2, &why);
  EXPECT_TRUE(has(line, "\"answer\":[[],\"eor\"]")) << line << why;
  EXPECT_EQ(cm.command("send node1 9605 118 expect int,eor"), "");
  line = cm.waitLine({jsonField("dir", "out"), jsonField("code", 118)}, 20, 1, &why);
  EXPECT_TRUE(has(line, "\"answer\":[1,\"eor\"]")) << line << why;
  stopSchedd();
}

// GetJobid hands out numbers only while the daemon takes jobs: drained,
// it answers "Drained" and -1 and uses no number; resumed, it hands them
// out again, above the last one given.
TEST_F(CommandsProcessTest, ADrainedDaemonAnswersGetJobidWithDrained) {
  startCluster("SCHEDD_INTERVAL = 600\n");
  centralManager();
  VdPeerProcess& master = peer(1);
  startSchedd();
  std::string why;
  auto getJobid = [&](int n) {
    EXPECT_EQ(master.command("send node1 9605 30 expect str,int,eor"), "");
    return master.waitLine({jsonField("dir", "out"), jsonField("code", 30)}, 20, n, &why);
  };
  std::string first = getJobid(1);
  ASSERT_TRUE(has(first, "\"answer\":[\"node1\",")) << first << why;
  ASSERT_EQ(master.command("send node1 9605 45 expect none"), "");
  ASSERT_EQ(waitCount("DRAIN_COMMAND: Schedd is draining.", 1), "");
  std::string drained = getJobid(2);
  EXPECT_TRUE(has(drained, "\"answer\":[\"Drained\",-1,\"eor\"]")) << drained << why;
  ASSERT_EQ(master.command("send node1 9605 46 expect none"), "");
  ASSERT_EQ(waitCount("RESUME_COMMAND", 1), "");
  std::string resumed = getJobid(3);
  EXPECT_TRUE(has(resumed, "\"answer\":[\"node1\",")) << resumed << why;
  // The numbers rise past the drain: the refused request used none.
  auto numberOf = [](const std::string& line) {
    size_t at = line.find("\"answer\":[\"node1\",");
    return at == std::string::npos ? -1 : atoi(line.c_str() + at + strlen("\"answer\":[\"node1\","));
  };
  EXPECT_GT(numberOf(resumed), numberOf(first));
  stopSchedd();
}

// The master's drain, flush and resume run under the configuration write
// lock: the read share is given up before the write lock is asked for.
// The machine record that follows at once carries the new state.
TEST_F(CommandsProcessTest, DrainFlushAndResumeSwapTheConfigurationLock) {
  startCluster("SCHEDD_INTERVAL = 600\n");
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& master = peer(1);
  startSchedd();
  std::string why;
  ASSERT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 19)}, 20, 1, &why), "") << why;
  ASSERT_EQ(master.command("send node1 9605 45 expect none"), "");
  ASSERT_EQ(waitCount("DRAIN_COMMAND: Schedd is draining.", 1), "");
  EXPECT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 19)}, 20, 2, &why), "") << why;
  std::string l = log();
  size_t unlocked = l.find("DrainInboundTransaction::log_trans_start(): Unlocked Configuration");
  size_t asked = l.find("DrainInboundTransaction::log_trans_start(): Attempting to lock Configuration for write");
  ASSERT_NE(unlocked, std::string::npos) << l;
  ASSERT_NE(asked, std::string::npos);
  EXPECT_LT(unlocked, asked);
  EXPECT_EQ(waitCount("DrainInboundTransaction::log_trans_end(): Got Configuration read lock", 1), "");
  ASSERT_EQ(master.command("send node1 9605 47 expect none"), "");
  EXPECT_EQ(waitCount("FLUSH_COMMAND: Schedd is flushing.", 1), "");
  ASSERT_EQ(master.command("send node1 9605 46 expect none"), "");
  EXPECT_EQ(waitCount("RESUME_COMMAND: Schedd is resuming..", 1), "");
  stopSchedd();
}

// The drain figure of a machine record line (the collector's view of the
// daemon's state), -1 when the line carries none.
int drainFigure(const std::string& line) {
  const std::string key = "\"VD_MachineScheddFigures\":[";
  size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  const char* p = line.c_str() + at + key.size();
  for (int i = 0; i < 10; i++) {
    p = strchr(p, ',');
    if (!p) return -1;
    p++;
  }
  return atoi(p);
}

// Each of the master's drain, flush and resume gives the collector a
// machine record with the new state at once: with no active step, drained
// (1), flushed (3), then taking jobs again (0).
TEST_F(CommandsProcessTest, EachDrainFlushAndResumeReachesTheCollectorAtOnce) {
  startCluster("SCHEDD_INTERVAL = 600\n");
  VdPeerProcess& cm = peer(2, {"--verbose"});
  ASSERT_EQ(cm.command("role cm"), "");
  VdPeerProcess& master = peer(1);
  startSchedd();
  std::string why;
  std::string first = cm.waitLine({jsonField("dir", "in"), jsonField("code", 19)}, 20, 1, &why);
  ASSERT_NE(first, "") << why;
  EXPECT_EQ(drainFigure(first), 0) << first;
  struct Change {
    int code;
    int figure;
  };
  const Change kChanges[] = {{45, 1}, {47, 3}, {46, 0}, {47, 3}, {45, 1}};
  int n = 1;
  for (const Change& st : kChanges) {
    SCOPED_TRACE(st.code);
    ASSERT_EQ(master.command("send node1 9605 " + std::to_string(st.code) + " expect none"), "");
    std::string record = cm.waitLine({jsonField("dir", "in"), jsonField("code", 19)}, 20, ++n, &why);
    ASSERT_NE(record, "") << why;
    EXPECT_EQ(drainFigure(record), st.figure) << record;
  }
  stopSchedd();
}

// CM_Notify from the master names a new central manager: the old one's
// orders are refused from then on.
TEST_F(CommandsProcessTest, CmNotifyFromTheMasterMovesTheCentralManager) {
  startCluster();
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& master = peer(1);
  startSchedd();
  ASSERT_EQ(cm.command("send node1 9605 131 expect int,eor"), "");
  int before = filterLines();
  ASSERT_EQ(master.command("send node1 9605 67 expect none str:node5"), "");
  ASSERT_EQ(waitCount("CM_NOTIFY: Received new central manager node5.", 1), "");
  ASSERT_EQ(cm.command("send node1 9605 131 expect int,eor"), "");
  EXPECT_EQ(waitCount("Filter prevented transaction from executing", before + 1), "");
  stopSchedd();
}

// DaemonInfo with bit 0x80 from a daemon gives the performance record;
// without it, nothing.
TEST_F(CommandsProcessTest, DaemonInfoAnswersOnlyThePerformanceBit) {
  startCluster();
  VdPeerProcess& root3 = peer(3);
  startSchedd();
  ASSERT_EQ(root3.command("send node1 9605 82 expect elem,eor ielem:128"), "");
  std::string why;
  std::string line = root3.waitLine({jsonField("dir", "out"), jsonField("code", 82)}, 20, 1, &why);
  EXPECT_TRUE(has(line, "\"type\":141")) << line << why;
  ASSERT_EQ(root3.command("send node1 9605 82 expect int ielem:1"), "");
  line = root3.waitLine({jsonField("dir", "out"), jsonField("code", 82)}, 20, 2, &why);
  EXPECT_TRUE(has(line, "\"outcome\":\"closed\"")) << line << why;
  EXPECT_EQ(waitCount("DAEMON_INFO: Request for unknown data type.", 1), "");
  stopSchedd();
}

// QueryMClusterCmd 141 to a user of the cluster: outside a multicluster
// the count 0 and an empty record; with three cluster stanzas the count 3,
// then this cluster's description first (local) and the two others.
TEST_F(CommandsProcessTest, TheMulticlusterDescriptionIsACountThenTheClusters) {
  startCluster();
  ClusterOptions plain = cluster_->options();
  plain.admin_extra = "";  // no cluster stanza: no multicluster
  cluster_->rewrite(plain);
  VdPeerProcess& user = peer(3, {"--user", "vdtest1", "--verbose"});
  startSchedd();
  std::string why;
  ASSERT_EQ(user.command("send node1 9605 141 expect int,eor,eor query:QueryFlags=1"), "");
  std::string line = user.waitLine({jsonField("dir", "out"), jsonField("code", 141)}, 20, 1, &why);
  EXPECT_TRUE(has(line, "\"answer\":[0,\"eor\",\"eor\"]")) << line << why;
  stopSchedd();

  ClusterOptions o = cluster_->options();
  o.admin_extra =
      "west: type = cluster\n    local = true\n    inbound_hosts = node1\n    outbound_hosts = node1\n"
      "east: type = cluster\n    inbound_hosts = e1\n    outbound_hosts = e1\n"
      "north: type = cluster\n    inbound_hosts = n1\n    outbound_hosts = n1\n";
  cluster_->rewrite(o);
  startSchedd();
  ASSERT_EQ(user.command("send node1 9605 141 expect int,eor,elem,elem,elem,eor query:QueryFlags=1"),
            "");
  line = user.waitLine({jsonField("dir", "out"), jsonField("code", 141)}, 20, 2, &why);
  EXPECT_TRUE(has(line, "\"outcome\":\"ok\"")) << line << why;
  size_t west = line.find("\"key\":\"west\""), east = line.find("\"key\":\"east\""),
         north = line.find("\"key\":\"north\"");
  EXPECT_TRUE(has(line, "\"answer\":[3,\"eor\",")) << line;
  ASSERT_NE(west, std::string::npos) << line;
  ASSERT_NE(east, std::string::npos) << line;
  ASSERT_NE(north, std::string::npos) << line;
  EXPECT_LT(west, east);
  EXPECT_LT(west, north);
  stopSchedd();
}

// The log switches and ProtocolReset from the master: 111 with 0 silences
// the log until 111 with 1.
TEST_F(CommandsProcessTest, TheMastersSwitchesTurnTheLogOffAndOn) {
  startCluster();
  VdPeerProcess& master = peer(1);
  startSchedd();
  ASSERT_EQ(master.command("send node1 9605 36 expect none str:node3 int:77"), "");
  EXPECT_EQ(waitCount("ProtocolReset: node3 speaks version 77 now.", 1), "");
  ASSERT_EQ(master.command("send node1 9605 111 expect int,eor ielem:0"), "");
  ASSERT_EQ(master.command("send node1 9605 112 expect int,eor ielem:0"), "");
  ASSERT_EQ(master.command("send node1 9605 111 expect int,eor ielem:1"), "");
  ASSERT_EQ(master.command("send node1 9605 112 expect int,eor ielem:1"), "");
  EXPECT_EQ(waitCount("Saving of logs is switched on by the master.", 1), "");
  EXPECT_EQ(count("Saving of logs is switched off by the master."), 0);
  EXPECT_EQ(count("Logging is switched on by the master."), 1);
  stopSchedd();
}

// Bad input to the requests answered here: a truncated body, a wrong
// element type, a record that ends too soon. Each is logged, answered with
// nothing, the connection closes and nothing changes.
TEST_F(CommandsProcessTest, BadBodiesAreLoggedAndChangeNothing) {
  startCluster();
  VdPeerProcess& master = peer(1);
  VdPeerProcess& root3 = peer(3);
  startSchedd();
  const struct {
    VdPeerProcess* from;
    const char* send;
    const char* line;
  } kCases[] = {
      {&root3, "152 eor", "Error receiving jobqueue_key."},
      {&root3, "82 selem:x", "DAEMON_INFO: Cannot receive command parameters."},
      {&master, "67 int:5", "CM_NOTIFY: Cannot receive CM name from master."},
      {&master, "111 selem:x", "LogsControl: the request holds no integer."},
      {&master, "112 int:1", "SavelogControl: the request holds no integer."},
      {&master, "36 str:node3", "ProtocolReset: the machine name and version could not be read."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.send);
    EXPECT_EQ(c.from->command(std::string("send node1 9605 ") + c.send + " expect int"), "");
    EXPECT_EQ(waitCount(c.line, 1), "");
  }
  EXPECT_FALSE(has(log(), "CM_NOTIFY: Received new central manager"));
  EXPECT_FALSE(has(log(), "Clearing jobqueue_key"));
  EXPECT_TRUE(schedd_->running());
  stopSchedd();
}

// A reservation request of vdtest1 claiming to be root and an
// administrator reaches the central manager as vdtest1's, numbered by this
// daemon; the command gets the central manager's verdict, or -8 when none
// comes, and then the number and host.
TEST_F(CommandsProcessTest, AReservationGoesOutAsTheProvedUserAndItsVerdictComesBack) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  startCluster();
  VdPeerProcess& cm = centralManager();
  startSchedd();
  std::string why;
  ASSERT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 22)}, 20, 1, &why), "") << why;
  VdPeerProcess& user1 = peer(1, {"--user", "vdtest1"});
  std::string uid = std::to_string(vd_test::testUser(0).uid);
  struct Case {
    const char* rule;
    const char* answer;
  };
  const Case kCases[] = {
      {"rule 123 read elem,eor answer int:0", "\"answer\":[0,\"eor\","},
      {"rule 123 read elem,eor answer int:-12", "\"answer\":[-12,\"eor\","},
      {"rule 123 read elem,eor never", "\"answer\":[-8,\"eor\","},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    ASSERT_EQ(cm.command(c.rule), "");
    ASSERT_EQ(user1.command("send node1 9605 123 expect int,eor,int,str,eor timeout 60 "
                            "ctxi:139:ResMethod=4;ResUser=root;ResAdmin=1;CmdUid=" +
                            uid + ";CmdUserName=vdtest1"),
              "");
    std::string line = user1.waitLine({jsonField("dir", "out"), jsonField("code", 123)}, 90, ++n, &why);
    EXPECT_TRUE(has(line, c.answer)) << line << why;
    EXPECT_TRUE(has(line, "\"node1\",\"eor\"]")) << line;
  }
  // Each request went out once per attempt, named as the proved peer.
  EXPECT_GE(cm.linesWith({jsonField("dir", "in"), jsonField("code", 123)}).size(), 3u);
  EXPECT_EQ(count(" for vdtest1 (administrator 0), method 4."), 3) << log();
  EXPECT_EQ(count(" for root "), 0);
  stopSchedd();
}

// The library's vd_make_reservation, run as vdtest2 on node1: the central
// manager gets the request with this daemon's number and host, the proved
// user and no administrator right. Granted, the call gets 0 and the id
// "node1.N.r"; refused, the central manager's code; from a silent central
// manager, after three attempts, -5 ("no answer, it may still be made").
TEST_F(CommandsProcessTest, TheLibraryCallGetsTheVerdictOfTheCentralManager) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  startCluster("", true);
  VdPeerProcess& cm = peer(2, {"--verbose"});
  ASSERT_EQ(cm.command("role cm"), "");
  startSchedd();
  std::string why;
  ASSERT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 22)}, 20, 1, &why), "") << why;
  const vd_test::TestUser& user = vd_test::testUser(1);
  auto call = [&] {
    vd_test::CommandSpec c;
    c.uid = user.uid;
    c.gid = user.gid;
    return vd_test::runCommand(*cluster_, 1, RESERVATION_CLIENT, c);
  };
  struct Case {
    const char* rule;
    int rc;
    int attempts;
  };
  const Case kCases[] = {
      {"rule 123 read elem,eor answer int:0", 0, 1},
      {"rule 123 read elem,eor answer int:-12", -12, 1},
      {"rule 123 read elem,eor never", -5, 3},
  };
  size_t seen = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    ASSERT_EQ(cm.command(c.rule), "");
    vd_test::CommandResult r = call();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "rc=" + std::to_string(c.rc) + "\n")) << r.out << r.err;
    if (c.rc == -5) {
      EXPECT_EQ(waitCount("to CM 3 times. Giving up.", 1, 90), "");
    }
    // The peer writes a request's line once its exchange is over, which
    // for an unanswered one is when the daemon closes the connection.
    const std::vector<std::string> request = {jsonField("dir", "in"), jsonField("code", 123)};
    ASSERT_NE(cm.waitLine(request, 30, static_cast<int>(seen) + c.attempts, &why), "") << why;
    std::vector<std::string> asked = cm.linesWith(request);
    ASSERT_EQ(asked.size(), seen + c.attempts);
    const std::string& first = asked[seen];
    seen = asked.size();
    size_t at = first.find("\"VD_CmdResNumber\":");
    ASSERT_NE(at, std::string::npos) << first;
    int number = atoi(first.c_str() + at + 18);
    EXPECT_GT(number, 0) << first;
    EXPECT_TRUE(has(first, "\"VD_CmdResHost\":\"node1\"")) << first;
    EXPECT_TRUE(has(first, "\"VD_CmdResUser\":\"" + user.name + "\"")) << first;
    EXPECT_TRUE(has(first, "\"VD_CmdResAdmin\":0")) << first;
    for (size_t k = seen - c.attempts; k < seen; ++k)
      EXPECT_TRUE(has(asked[k], "\"VD_CmdResNumber\":" + std::to_string(number) + ",")) << asked[k];
    if (c.rc == 0) {
      EXPECT_TRUE(has(r.out, "id=node1." + std::to_string(number) + ".r\n")) << r.out;
    } else {
      EXPECT_FALSE(has(r.out, "id=")) << r.out;
      EXPECT_TRUE(has(r.out, "error=")) << r.out;
    }
  }
  stopSchedd();
}

// A drain from the master while a reservation waits on a central manager
// that never answers: the drain completes while the reservation still
// waits, and the reservation then gets -8 with its number and host.
TEST_F(CommandsProcessTest, ADrainWhileAReservationWaitsOnASilentCentralManagerCompletes) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  startCluster("SCHEDD_INTERVAL = 600\n");
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& master = peer(1);
  startSchedd();
  std::string why;
  ASSERT_NE(cm.waitLine({jsonField("dir", "in"), jsonField("code", 22)}, 20, 1, &why), "") << why;
  ASSERT_EQ(cm.command("rule 123 read elem,eor never"), "");
  VdPeerProcess& user1 = peer(1, {"--user", "vdtest1"});
  std::string uid = std::to_string(vd_test::testUser(0).uid);
  // The command returns with the exchange's end: on a thread of its own.
  std::string sent = "not sent";
  std::thread reservation([&] {
    sent = user1.command("send node1 9605 123 expect int,eor,int,str,eor timeout 90 ctxi:139:ResMethod=4;CmdUid=" +
                             uid + ";CmdUserName=vdtest1",
                         120);
  });
  // The request is numbered and on its way to the silent central manager.
  EXPECT_EQ(waitCount("reservation node1.1.r for vdtest1 (administrator 0), method 4.", 1, 30), "");
  EXPECT_EQ(master.command("send node1 9605 45 expect none"), "");
  EXPECT_EQ(waitCount("DRAIN_COMMAND: Schedd is draining.", 1, 60), "");
  reservation.join();
  EXPECT_EQ(sent, "");
  std::string line = user1.waitLine({jsonField("dir", "out"), jsonField("code", 123)}, 120, 1, &why);
  EXPECT_TRUE(has(line, "\"answer\":[-8,\"eor\",")) << line << why;
  EXPECT_TRUE(has(line, "\"node1\",\"eor\"]")) << line;
  std::string l = log();
  size_t drained = l.find("DRAIN_COMMAND: Schedd is draining.");
  size_t gaveUp = l.find("RES: Tried to send request to make reservation ");
  ASSERT_NE(gaveUp, std::string::npos) << l;
  EXPECT_LT(drained, gaveUp) << "the drain waited for the reservation";
  stopSchedd();
}

}  // namespace
