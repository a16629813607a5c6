// GetHistory 49 as vdacctmrg asks it, on a real record stream, against
// the daemon's real history files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <sstream>
#include <atomic>
#include <thread>

#include "schedd/history_request.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/schedd_test_support.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/model/reservation.h"
#include "vdapi/transfer/net_file.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

class GetHistoryTest : public StepTest {
 protected:
  std::string extraConfig() override {
    return "ACCT = A_ON A_RES\nHISTORY = " + dir_ + "/history\nRESERVATION_HISTORY = " + dir_ +
           "/reservation_history\nVANDL_ADMIN = vdadmin\n";
  }
  void SetUp() override {
    StepTest::SetUp();
    daemon_->init_accounting();
    daemon_->initHistoryFiles();
  }
  static vd::PeerIdentity who(uid_t uid, const char* user) {
    vd::PeerIdentity p;
    p.method = vd::PeerMethod::kMunge;
    p.uid = uid;
    p.user = user;
    p.host = "node1";
    p.in_cluster = true;
    return p;
  }
  std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  struct Got {
    int answer = -100;
    std::string bytes;
  };
  // One GetHistory as `peer` claiming `version`, asking for `kind` (sent
  // above version 89); acknowledges with `ack` (none when negative).
  Got ask(const vd::PeerIdentity& peer, int version, int kind, int ack) {
    Got g;
    Exchange x;
    x.provePeer(&peer);
    x.claimVersion(version);
    x.serve<GetHistoryInboundTransaction>(machine("node1"));
    x.request([&](VdStream& w) {
      if (version > 89) xdr_int(w.xdrs(), &kind);
    });
    VdStream& s = x.peer();
    s.decode();
    if (!s.skiprecord() || !xdr_int(s.xdrs(), &g.answer)) return g;
    if (g.answer > 0) {
      std::string out = dir_ + "/received";
      FileDesc* f = FileDesc::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      {
        NetFile body(string(out.c_str()), f, &s);
        body.receive();
      }
      delete f;
      g.bytes = read(out);
      if (ack >= 0) {
        s.encode();
        xdr_int(s.xdrs(), &ack);
        s.endofrecord(1);
      }
    }
    x.join();
    return g;
  }
};

TEST_F(GetHistoryTest, OnlyAnAdministratorGetsTheFileWhichIsEmptiedOnlyAfterAnAcknowledgement) {
  std::string job = dir_ + "/history", res = dir_ + "/reservation_history";
  // Real records, as the daemon appends them.
  daemon_->terminateJob(schedd_test::makeJob(900, {0}), 1);
  Reservation r;
  r.createRid(string("node1"), 3);
  daemon_->appendReservationHistory(&r);
  const std::string jobRecords = read(job), resRecords = read(res);
  ASSERT_FALSE(jobRecords.empty());
  ASSERT_FALSE(resRecords.empty());
  vd::PeerIdentity user = who(60001, "vdtest1"), root = who(0, "root"), admin = who(60005, "vdadmin");
  EXPECT_EQ(ask(user, 121, 0, 1).answer, -3);
  EXPECT_EQ(read(job), jobRecords);
  // Acknowledged with 0: sent, kept.
  Got g = ask(root, 121, 0, 0);
  EXPECT_EQ(g.answer, static_cast<int>(jobRecords.size()));
  EXPECT_EQ(g.bytes, jobRecords);
  EXPECT_EQ(read(job), jobRecords);
  // A peer that claims a version that sends no acknowledgement gets the
  // file, which stays.
  for (int version : {70, 5}) {
    SCOPED_TRACE(version);
    g = ask(root, version, 0, -1);
    EXPECT_EQ(g.bytes, jobRecords);
    EXPECT_EQ(read(job), jobRecords);
  }
  // Kind 1 is the reservation history; acknowledged with 1 it is emptied.
  g = ask(admin, 121, 1, 1);
  EXPECT_EQ(g.bytes, resRecords);
  EXPECT_EQ(read(res), "");
  // Now empty: -1.
  EXPECT_EQ(ask(admin, 121, 1, 1).answer, -1);
  // The job history, acknowledged.
  g = ask(root, 121, 0, 1);
  EXPECT_EQ(g.bytes, jobRecords);
  EXPECT_EQ(read(job), "");
}

// Under DCE or the TQSEC mechanism, neither of which exists here, no
// administrator can be proved: root is refused too.
class ForeignSecurityHistoryTest : public GetHistoryTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string extraConfig() override { return GetHistoryTest::extraConfig() + GetParam(); }
};

TEST_P(ForeignSecurityHistoryTest, NobodyIsAnAdministrator) {
  std::string before = read(dir_ + "/history");
  EXPECT_EQ(ask(who(0, "root"), 121, 0, 1).answer, -3);
  EXPECT_EQ(read(dir_ + "/history"), before);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ForeignSecurityHistoryTest,
                         ::testing::Values("DCE_ENABLEMENT = true\n", "SECURITY_MECHANISM = TQSEC\n"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == 'D' ? "Dce" : "Tqsec");
                         });

// A job between its history record and its removal from the queue file
// (the termination's share, held here): a GetHistory that would empty the
// file waits, and the record stays in the file meanwhile, so a crash there
// leaves the record for the next start to find.
TEST_F(GetHistoryTest, TheFileIsNotEmptiedWhileAJobIsBetweenItsRecordAndItsRemoval) {
  std::string job = dir_ + "/history";
  daemon_->terminateJob(schedd_test::makeJob(901, {0}), 1);
  const std::string records = read(job);
  ASSERT_FALSE(records.empty());
  vd::PeerIdentity root = who(0, "root");
  daemon_->historyHandoverLock().pr();
  std::atomic<bool> done{false};
  Got g;
  std::thread asker([&] {
    g = ask(root, 121, 0, 1);
    done = true;
  });
  vd_test::settle();
  EXPECT_FALSE(done.load()) << "the file was handed over during a termination";
  EXPECT_EQ(read(job), records);
  daemon_->historyHandoverLock().v();
  asker.join();
  EXPECT_EQ(g.bytes, records);
  EXPECT_EQ(read(job), "");
}

class NoHistoryTest : public GetHistoryTest {
 protected:
  std::string extraConfig() override { return "VANDL_ADMIN = vdadmin\n"; }
};

TEST_F(NoHistoryTest, WithoutAHistoryFileTheAnswerIsMinusTwo) {
  vd::PeerIdentity root = who(0, "root");
  EXPECT_EQ(ask(root, 121, 0, 1).answer, -2);
  EXPECT_EQ(ask(root, 121, 1, 1).answer, -2);
}

TEST_F(GetHistoryTest, AHostOutsideTheClusterGetsMinusTwo) {
  Exchange x;
  std::thread th([&] {
    GetHistoryInboundTransaction t(*x.daemonStream(), nullptr);
    t.validateFailure();
  });
  th.join();
  EXPECT_EQ(x.answer(), -2);
}

}  // namespace
