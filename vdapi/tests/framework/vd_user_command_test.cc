// For whom a user command acts, and who may act on a step: the verified
// peer, never a name in the record, unless a daemon relays the request.
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include "tests/support/test_users.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/peer.h"
#include "vdapi/framework/vd_user_command.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Checks two decisions of a user command: whose name it takes on, and what right a user has over a
// job step. The fixture names test user 1 as administrator and sets up a decoding stream over a
// zeroed buffer, enough to construct a command that does nothing. One test puts a verified peer in
// scope and sets it against the name in the record; the other asks about a step whose job belongs
// to test user 0.
class Order : public VdUserCommand {
 public:
  using VdUserCommand::VdUserCommand;
  void do_command() override {}
};

class VdUserCommandTest : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    ASSERT_EQ(config(configFor("node1: type = machine\n", "VANDL_ADMIN = " + vd_test::testUser(1).name + "\n").c_str(),
                     0),
              0);
    xdrmem_create(&xdr_, buf_, sizeof buf_, XDR_DECODE);
  }
  void TearDown() override {
    xdr_destroy(&xdr_);
    ConfigDir::TearDown();
  }
  // A peer of user `i` (or a daemon, uid 0), on this cluster's node1.
  vd::PeerIdentity peerOf(int i) {
    vd::PeerIdentity p;
    p.method = vd::PeerMethod::kMunge;
    // A negative index gives uid 0 and gid 0 without looking up a test user.
    const vd_test::TestUser* u = i >= 0 ? &vd_test::testUser(i) : nullptr;
    vd::completePeerIdentity(&p, u ? u->uid : 0, u ? u->gid : 0, "node1");
    return p;
  }
  char buf_[64] = {};
  XDR xdr_{};
};

TEST_F(VdUserCommandTest, UserIsThePeerUnlessADaemonRelays) {
  VdStream s(&xdr_);
  const std::string u0 = vd_test::testUser(0).name;
  const std::string u1 = vd_test::testUser(1).name;
  struct Case {
    int peer;          // test user, -1 a daemon
    std::string named; // the record's user
    int result;
    std::string user;
  };
  // User 0 may leave the name out or give its own, but naming user 1 yields 0. The daemon, peer
  // -1, may act for user 1, yet not for nosuchuser_vd.
  for (const Case& k : {Case{0, "", 1, u0}, Case{0, u0, 1, u0}, Case{0, u1, 0, ""}, Case{-1, u1, 1, u1},
                        Case{-1, "nosuchuser_vd", 0, ""}}) {
    vd::PeerIdentity p = peerOf(k.peer);
    vd::PeerScope scope(&p);
    Order o(s, nullptr);
    CmdParms parms(static_cast<CmdType>(0));
    parms.userName() = k.named.c_str();
    EXPECT_EQ(o.initialize_for_usercommand(&parms), k.result) << k.peer << " " << k.named;
    if (k.result) {
      EXPECT_STREQ(o.userName().c_str(), k.user.c_str());
    }
  }
  // Built outside the loop's PeerScope, so no verified peer stands behind it and the result is 0.
  Order unverified(s, nullptr);
  EXPECT_EQ(unverified.initialize_for_usercommand(nullptr), 0);
}

TEST_F(VdUserCommandTest, OwnerMayActAdministratorOverrides) {
  VdStream s(&xdr_);
  Order o(s, nullptr);
  Job job;
  Credential* cred = new Credential();
  cred->setIdentity(vd_test::testUser(0).name.c_str(), vd_test::testUser(0).uid, "", 0);
  job.setCredential(cred);
  JobStep step;
  step.setJob(&job);
  string owner = vd_test::testUser(0).name.c_str();
  string admin = vd_test::testUser(1).name.c_str();
  string other = "root";
  string none;
  EXPECT_EQ(o.check_permission(owner, &step), 1);
  // The answer 2 tells the administrator's right, which comes from VANDL_ADMIN in SetUp, from the
  // owner's 1.
  EXPECT_EQ(o.check_permission(admin, &step), 2);
  EXPECT_EQ(o.check_permission(other, &step), 0);
  EXPECT_EQ(o.check_permission(none, &step), 0);
  EXPECT_EQ(o.check_permission(owner, nullptr), 0);
  // The job is a local, so the step lets go of it before both are destroyed.
  step.setJob(nullptr);
}

}  // namespace
