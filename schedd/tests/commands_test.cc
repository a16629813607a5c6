// The command table and its sender rules, and the daemon-wide requests, in
// process: every row's rule against the identities a request can come
// from, the table the daemon installs, and the clearing of a stored key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "schedd/schedd_commands.h"
#include "schedd/tests/schedd_test_support.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/command_table.h"

namespace {

using schedd_test::DaemonTest;

vd::PeerIdentity peer(uid_t uid, const char* host, bool local, bool inCluster = true) {
  vd::PeerIdentity p;
  p.method = vd::PeerMethod::kMunge;
  p.uid = uid;
  p.user = uid == 0 ? "root" : "vdtest1";
  p.host = host;
  p.local = local;
  p.in_cluster = inCluster;
  return p;
}

class RulesTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    vd::setCentralManagerName("node2");
  }
  void TearDown() override {
    vd::setCentralManagerName("");
    DaemonTest::TearDown();
  }
};

// Each rule against a user, this machine's daemon, the central manager's
// daemon, another machine's daemon, another cluster's gateway daemon (by
// munge and by its key) and user, and an unproved peer.
TEST_F(RulesTest, EachRuleAdmitsExactlyItsSenders) {
  vd::PeerIdentity user = peer(60001, "node1", true);
  vd::PeerIdentity master = peer(0, "node1", true);
  vd::PeerIdentity cm = peer(0, "node2", false);
  vd::PeerIdentity cmUser = peer(60001, "node2", false);
  vd::PeerIdentity other = peer(0, "node3", false);
  vd::PeerIdentity remote = peer(0, "gw1", false, false);
  remote.remote_cluster = "elsewhere";
  vd::PeerIdentity remoteTls = remote;
  remoteTls.method = vd::PeerMethod::kTls;
  remoteTls.uid = static_cast<uid_t>(-1);
  vd::PeerIdentity remoteUser = peer(60001, "gw1", false, false);
  remoteUser.remote_cluster = "elsewhere";
  vd::PeerIdentity none;
  const struct {
    SenderRule rule;
    bool user, master, cm, cmUser, other, remote;
  } kCases[] = {
      {SenderRule::kCentralManager, false, false, true, false, false, false},
      {SenderRule::kLocalDaemon, false, true, false, false, false, false},
      {SenderRule::kAnyUser, true, true, true, true, true, false},
      {SenderRule::kUserInBody, true, true, true, true, true, false},
      {SenderRule::kClusterDaemon, false, true, true, false, true, false},
      {SenderRule::kDaemonOrAdmin, false, true, true, false, true, false},
      {SenderRule::kRemoteClusterDaemon, false, false, false, false, false, true},
      {SenderRule::kNobody, false, false, false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(senderRuleName(c.rule));
    EXPECT_EQ(senderRuleAdmits(c.rule, &user), c.user);
    EXPECT_EQ(senderRuleAdmits(c.rule, &master), c.master);
    EXPECT_EQ(senderRuleAdmits(c.rule, &cm), c.cm);
    EXPECT_EQ(senderRuleAdmits(c.rule, &cmUser), c.cmUser);
    EXPECT_EQ(senderRuleAdmits(c.rule, &other), c.other);
    EXPECT_EQ(senderRuleAdmits(c.rule, &remote), c.remote);
    EXPECT_EQ(senderRuleAdmits(c.rule, &remoteTls), c.remote);
    EXPECT_FALSE(senderRuleAdmits(c.rule, &remoteUser));
    EXPECT_FALSE(senderRuleAdmits(c.rule, &none));
    EXPECT_FALSE(senderRuleAdmits(c.rule, nullptr));
  }
}

// Without a central manager's name nobody is the central manager.
TEST_F(RulesTest, NoCentralManagerNameAdmitsNobodyAsIt) {
  vd::setCentralManagerName("");
  vd::PeerIdentity cm = peer(0, "node2", false);
  EXPECT_FALSE(senderRuleAdmits(SenderRule::kCentralManager, &cm));
}

// The rows: one per code, in order, with the codes the central manager,
// the master and the multicluster waves send; the installed table serves
// exactly the rows that have a driver, and every served code has a row.
TEST_F(RulesTest, TheInstalledTableIsTheRowsWithADriver) {
  int n = 0;
  const ScheddCommandRow* rows = scheddCommandRows(&n);
  EXPECT_EQ(n, 56);  // the 53 codes of the daemon and the master's 36, 111, 112
  std::set<int> codes;
  for (int i = 0; i < n; i++) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].code, rows[i].code);
    }
    codes.insert(rows[i].code);
    EXPECT_EQ(scheddCommandRow(rows[i].code), &rows[i]);
  }
  for (int c : {2, 3, 4, 5, 6, 25, 35, 65, 95, 96, 118, 124, 125, 126, 131, 133}) {
    SCOPED_TRACE(c);
    ASSERT_NE(scheddCommandRow(c), nullptr);
    EXPECT_EQ(scheddCommandRow(c)->rule, SenderRule::kCentralManager);
  }
  for (int c : {36, 45, 46, 47, 67, 111, 112, 113, 145}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(scheddCommandRow(c)->rule, SenderRule::kLocalDaemon);
  }
  // Jobs between clusters: another cluster's queue daemon sends 137; 138
  // stays inside the cluster.
  EXPECT_EQ(scheddCommandRow(137)->rule, SenderRule::kRemoteClusterDaemon);
  EXPECT_EQ(scheddCommandRow(138)->rule, SenderRule::kClusterDaemon);
  // The remote command road: a command of this cluster sends 135; another
  // cluster's queue daemons send 142 and 136.
  EXPECT_EQ(scheddCommandRow(135)->rule, SenderRule::kAnyUser);
  EXPECT_EQ(scheddCommandRow(136)->rule, SenderRule::kRemoteClusterDaemon);
  EXPECT_EQ(scheddCommandRow(142)->rule, SenderRule::kRemoteClusterDaemon);
  // The output of a job that ran in another cluster comes home with 58.
  EXPECT_EQ(scheddCommandRow(58)->rule, SenderRule::kRemoteClusterDaemon);
  // A move: the central manager orders it (143) and a duplicate's removal
  // (148); a queue daemon of this cluster tells its outcome (144).
  EXPECT_EQ(scheddCommandRow(143)->rule, SenderRule::kCentralManager);
  EXPECT_EQ(scheddCommandRow(148)->rule, SenderRule::kCentralManager);
  EXPECT_EQ(scheddCommandRow(144)->rule, SenderRule::kClusterDaemon);
  // Mail: another cluster's queue daemon delivers with 139; a daemon of
  // this cluster hands a mail for another cluster over with 149.
  EXPECT_EQ(scheddCommandRow(139)->rule, SenderRule::kRemoteClusterDaemon);
  EXPECT_EQ(scheddCommandRow(149)->rule, SenderRule::kClusterDaemon);
  // The multicluster description goes to any user of the cluster.
  EXPECT_EQ(scheddCommandRow(141)->rule, SenderRule::kAnyUser);
  EXPECT_EQ(scheddCommandRow(152)->rule, SenderRule::kClusterDaemon);
  EXPECT_EQ(scheddCommandRow(82)->rule, SenderRule::kDaemonOrAdmin);
  EXPECT_EQ(scheddCommandRow(200), nullptr);

  CommandTable table;
  installScheddCommands(table);
  for (int code = 0; code < CommandTable::kSize; code++) {
    SCOPED_TRACE(code);
    const CommandTableEntry* e = table.entry(code);
    const ScheddCommandRow* row = scheddCommandRow(code);
    if (e->run) {
      ASSERT_NE(row, nullptr) << "a served code without a rule";
      EXPECT_EQ(e->run, row->run);
      EXPECT_STREQ(e->name.c_str(), row->name);
    } else {
      EXPECT_TRUE(row == nullptr || row->run == nullptr);
    }
  }
}

class ClearKeyTest : public DaemonTest {};

// A key of a job the daemon holds is left; a stale one is cleared; keys of
// 0 and below ask nothing of the store.
TEST_F(ClearKeyTest, OnlyAStaleKeyIsCleared) {
  ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  LmJob* held = schedd_test::makeJob(7, {0});
  LmJob* stale = schedd_test::makeJob(8, {0});
  int stored = daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) {
    return q.store(*held, 1) == 0 && q.store(*stale, 1) == 0 ? 0 : -1;
  });
  ASSERT_EQ(stored, 0);
  ASSERT_EQ(daemon_->insertJob(held, 1), 0);
  delete stale;
  EXPECT_TRUE(daemon_->holdsJobKey(7));
  EXPECT_FALSE(daemon_->holdsJobKey(8));

  EXPECT_EQ(daemon_->clearJobQueueKey(7), 1);
  EXPECT_EQ(daemon_->clearJobQueueKey(0), 1);
  EXPECT_EQ(daemon_->clearJobQueueKey(-3), 1);
  EXPECT_EQ(daemon_->clearJobQueueKey(8), 0);

  static std::set<int> keys;
  keys.clear();
  daemon_->queueDoor().withJobQueue("test", [](JobQueue& q) {
    return q.scan([](Job* j) {
      keys.insert(j->queueKey());
      delete j;
      return 0;
    });
  });
  EXPECT_EQ(keys, std::set<int>{7});
}

}  // namespace
