// The identity tests and the names-in-requests rule, on identities as the
// transports fill them.
#include "vdapi/auth/peer_identity.h"

#include <gtest/gtest.h>

#include "vdapi/auth/request_owner.h"
#include "vdapi/auth/security_compat.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/framework/peer.h"
#include "vdapi/model/job.h"
#include "vdapi/model/types.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/tests/auth/auth_test_support.h"

namespace vd_test {
namespace {

// Builds peer identities from a uid, a gid and a host, then checks which roles they have and how
// far the names inside a request are believed. The roles also depend on the loaded configuration
// and the central manager's name, so those must be set before the checks. applyRequestOwner takes
// the identity as an argument and sets, believes or refuses the owner in the record. deCryption
// and verifySecAdmin are not handed one: the first finds it through a PeerScope, the second on the
// stream, and both refuse when none is there.
vd::PeerIdentity peerOf(uid_t uid, gid_t gid, const char* host) {
  vd::PeerIdentity peer;
  vd::completePeerIdentity(&peer, uid, gid, host);
  peer.method = vd::PeerMethod::kMunge;
  return peer;
}

class PeerIdentityTest : public AuthTest {};

TEST_F(PeerIdentityTest, Tests) {
  // The name is process-wide state that AuthTest clears in TearDown; the second row below needs it
  // to be node2.
  vd::setCentralManagerName("node2");
  const TestUser& plain = testUser(0);
  const TestUser& admin = testUser(1);  // named in VANDL_ADMIN
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    const char* host;
    bool administrator, cluster_daemon, local_daemon, central_manager;
  };
  // Being administrator follows from the user alone, so root keeps it even from an address outside
  // the cluster. The daemon roles need root and a suitable host together, which is why an
  // administrator by name on node2 is no cluster daemon.
  const Case kCases[] = {
      {"root here", 0, 0, "node1", true, true, true, false},
      {"root on the central manager", 0, 0, "node2", true, true, false, true},
      {"root outside the cluster", 0, 0, "127.0.0.13", true, false, false, false},
      {"user", plain.uid, plain.gid, "node1", false, false, false, false},
      {"administrator by name", admin.uid, admin.gid, "node2", true, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    vd::PeerIdentity peer = peerOf(c.uid, c.gid, c.host);
    EXPECT_EQ(peer.isVandrelAdministrator(), c.administrator);
    EXPECT_EQ(peer.isClusterDaemon(), c.cluster_daemon);
    EXPECT_EQ(peer.isLocalDaemon(), c.local_daemon);
    EXPECT_EQ(peer.isCentralManager(), c.central_manager);
  }
  // An identity that was never completed must carry no rights.
  vd::PeerIdentity none;
  EXPECT_FALSE(none.isVandrelAdministrator());
  EXPECT_FALSE(none.isClusterDaemon());
  EXPECT_STREQ(peerOf(plain.uid, plain.gid, "node1").userName().c_str(), plain.name.c_str());
  EXPECT_EQ(peerOf(plain.uid, plain.gid, "node1").groups.front(), plain.gid);
}

TEST_F(PeerIdentityTest, NamesInRequestsNeverGrantRights) {
  const TestUser& plain = testUser(0);
  const TestUser& admin = testUser(1);
  struct Case {
    const char* what;
    uid_t peer_uid;
    gid_t peer_gid;
    const char* host;
    int record_uid;
    const char* record_user;
    int expected;
    const char* user_after;  // null: unchanged
  };
  const int puid = static_cast<int>(plain.uid);
  // The three outcomes side by side. If the record's uid is the peer's own, the name is
  // overwritten with the peer's real one. If the peer is root on a cluster machine, the record is
  // believed as it stands, since daemons pass on requests for others. Otherwise it is refused,
  // which includes root from outside the cluster.
  const Case kCases[] = {
      {"own uid, administrator's name", plain.uid, plain.gid, "node2", puid, admin.name.c_str(), vd::kOwnerSet,
       plain.name.c_str()},
      {"own uid, root's name", plain.uid, plain.gid, "node2", puid, "root", vd::kOwnerSet, plain.name.c_str()},
      {"another uid", plain.uid, plain.gid, "node2", 0, "root", vd::kOwnerRefused, nullptr},
      {"daemon relaying", 0, 0, "node2", static_cast<int>(admin.uid), admin.name.c_str(), vd::kOwnerBelieved,
       nullptr},
      {"root outside the cluster", 0, 0, "127.0.0.13", puid, plain.name.c_str(), vd::kOwnerRefused, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    vd::PeerIdentity peer = peerOf(c.peer_uid, c.peer_gid, c.host);
    CmdParms parms(kTypeQueryParms);
    parms.setUid(c.record_uid);
    parms.userName() = c.record_user;
    string why;
    EXPECT_EQ(vd::applyRequestOwner(peer, parms, &why), c.expected);
    // A refused record keeps the name it arrived with, just like a believed one.
    EXPECT_STREQ(parms.userName().c_str(), c.user_after ? c.user_after : c.record_user);
    if (c.expected == vd::kOwnerRefused) {
      EXPECT_GT(why.length(), 0);
    }
  }
  // The administrator's name in a plain user's request grants nothing:
  // after the rule the record names the sender, who is no administrator.
  {
    vd::PeerIdentity sender = peerOf(plain.uid, plain.gid, "node2");
    CmdParms parms(kTypeQueryParms);
    parms.setUid(static_cast<int>(plain.uid));
    parms.userName() = admin.name.c_str();
    // Makes sure the name really would grant rights before the rule is applied; without this the 0
    // expected afterwards would prove nothing.
    ASSERT_EQ(user_is_vd_administrator(parms.userName().c_str()), 1);
    ASSERT_EQ(vd::applyRequestOwner(sender, parms), vd::kOwnerSet);
    EXPECT_EQ(user_is_vd_administrator(parms.userName().c_str()), 0);
    EXPECT_FALSE(sender.isVandrelAdministrator());
  }

  // A submitted job's owner: taken from the peer, whatever it named.
  vd::PeerIdentity peer = peerOf(plain.uid, plain.gid, "node2");
  Credential owner;
  // The uid is the sender's own, but the name and the group are not; both must come back as the
  // sender's.
  owner.setIdentity(admin.name.c_str(), plain.uid, "root", 0);
  EXPECT_EQ(vd::applyRequestOwner(peer, owner), vd::kOwnerSet);
  EXPECT_STREQ(owner.userName().c_str(), plain.name.c_str());
  EXPECT_EQ(owner.gid(), plain.gid);
  // Uid 0 is not the sender's, so the owner is refused and its name stays untouched instead of
  // being corrected.
  owner.setIdentity("root", 0, "root", 0);
  EXPECT_EQ(vd::applyRequestOwner(peer, owner), vd::kOwnerRefused);
  EXPECT_STREQ(owner.userName().c_str(), "root");

  int uid = 5;
  string user = "root";
  EXPECT_EQ(vd::applyRequestOwner(vd::PeerIdentity(), uid, user), vd::kOwnerRefused) << "no identity";
}

TEST_F(PeerIdentityTest, OtherClustersQueueDaemonsAreAKindOfTheirOwn) {
  const char kAdmin[] =
      "node1: type = machine\n"
      "node2: type = machine\n"
      "east: type = cluster\n"
      "  local = true\n"
      "  inbound_hosts = node1\n"
      "west: type = cluster\n"
      "  inbound_hosts = 127.0.0.13\n";
  ASSERT_EQ(config(configFor(kAdmin, "").c_str(), 0), 0);
  const TestUser& plain = testUser(0);
  struct Case {
    const char* what;
    uid_t uid;
    const char* host;
    bool remote;
    int owner;  // applyRequestOwner on a record naming uid 4242
  };
  const Case kCases[] = {
      {"root on west's inbound host", 0, "127.0.0.13", true, vd::kOwnerBelieved},
      {"a user on west's inbound host", plain.uid, "127.0.0.13", false, vd::kOwnerRefused},
      {"root of this cluster", 0, "node2", false, vd::kOwnerBelieved},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    vd::PeerIdentity peer = peerOf(c.uid, c.uid == 0 ? 0 : plain.gid, c.host);
    EXPECT_EQ(peer.isRemoteClusterDaemon(), c.remote);
    if (c.remote) {
      EXPECT_STREQ(peer.remote_cluster.c_str(), "west");
      // The two kinds exclude each other, so code that admits only this cluster's daemons does not
      // admit west's.
      EXPECT_FALSE(peer.isClusterDaemon());
    }
    // A uid that belongs to none of the peers, so the record can pass only because a daemon
    // vouches for it, not because the uid matches.
    int uid = 4242;
    string user = "someone";
    EXPECT_EQ(vd::applyRequestOwner(peer, uid, user), c.owner);
  }
}

TEST_F(PeerIdentityTest, ArrivingJobOwnerIsTheSubmitter) {
  const TestUser& plain = testUser(0);
  Job job;
  EXPECT_EQ(deCryption(&job), -1) << "no peer, no credential";
  auto* owner = new Credential;
  owner->setIdentity("root", plain.uid, "root", 0);
  job.setCredential(owner);
  EXPECT_EQ(deCryption(&job), -1) << "no proved peer";
  vd::PeerIdentity peer = peerOf(plain.uid, plain.gid, "node2");
  {
    // Makes the peer current for this block only; deCryption has no parameter for it and refused
    // the same job just before.
    vd::PeerScope scope(&peer);
    EXPECT_EQ(deCryption(&job), 0);
    EXPECT_STREQ(job.credential()->userName().c_str(), plain.name.c_str());
    // The call above rewrote the owner, so it is set again, this time with a uid that differs from
    // the peer's.
    job.credential()->setIdentity("root", 0, "root", 0);
    EXPECT_EQ(deCryption(&job), -1) << "owner names another uid";
  }
  // The end of the scope must clear the current peer, or a later job could be judged by the
  // identity of an earlier sender.
  EXPECT_EQ(vd::currentPeer(), nullptr);
}

TEST_F(PeerIdentityTest, SecurityAdministratorComesFromTheStream) {
  vd::PeerIdentity plain = peerOf(testUser(0).uid, testUser(0).gid, "node1");
  vd::PeerIdentity admin = peerOf(testUser(1).uid, testUser(1).gid, "node1");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FileDesc a(pair[0]), b(pair[1]);
  VdStream s(&a);
  // A connected stream proves nothing by itself; an identity has to be set on it first.
  EXPECT_EQ(vd::verifySecAdmin(&s), 0) << "no proved peer";
  s.setPeerIdentity(&plain);
  EXPECT_EQ(vd::verifySecAdmin(&s), 0);
  s.setPeerIdentity(&admin);
  EXPECT_EQ(vd::verifySecAdmin(&s), 1);
  CredDCE dce;
  CredTqSec tq;
  // The stream carries an administrator at this point, and the DCE group checks still answer 0.
  EXPECT_EQ(dce.userInDceAdminGroup(s), 0);
  EXPECT_EQ(dce.userInDceServicesGroup(s), 0);
  EXPECT_EQ(tq.userInSecAdminGroup(), 0);
  string name = "x", uuid = "y";
  EXPECT_NE(get_my_dce_identity(nullptr, &name, &uuid), 0);
  EXPECT_STREQ(getUserID().c_str(), "root");
}

}  // namespace
}  // namespace vd_test
