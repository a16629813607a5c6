// Cluster keys and TLS between clusters: keys are made once, and a
// handshake succeeds only when each side's public key is authorized by
// the other.
#include "vdapi/auth/ssl_security.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vdapi/auth/cluster_auth.h"
#include "vdapi/auth/ssl_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/tests/auth/auth_test_support.h"

namespace vd_test {
namespace {

std::string keysIn(const TempDir& dir, const char* name) {
  std::string path = dir.file(name);
  VdError* err = vd::createClusterKeys(path.c_str(), name);
  EXPECT_EQ(err, nullptr) << (err ? err->text() : "");
  delete err;
  return path;
}

void authorize(const std::string& truster, const std::string& trusted, const char* as) {
  std::filesystem::copy_file(trusted + "/public.pem", truster + "/authorized_keys/" + as);
}

// Runs a handshake between a server of `server` and a client of `client`
// over a socket pair; true when both sides complete it. Under TLS 1.3 the
// client may finish before the server has judged the client's key, so the
// server's verdict counts as much as the client's.
bool handshake(SslSecurity& server, SslSecurity& client) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SSL* s = SSL_new(server.context());
  SSL* c = SSL_new(client.context());
  SSL_set_fd(s, fds[0]);
  SSL_set_fd(c, fds[1]);
  int server_rc = 0;
  std::thread t([&] { server_rc = SSL_accept(s); });
  int client_rc = SSL_connect(c);
  // A refused server would otherwise wait for the rest of the handshake.
  if (client_rc != 1) shutdown(fds[1], SHUT_RDWR);
  t.join();
  SSL_free(s);
  SSL_free(c);
  close(fds[0]);
  close(fds[1]);
  return server_rc == 1 && client_rc == 1;
}

TEST(ClusterAuth, KeysAreMadeOnceWithPrivateModes) {
  TempDir dir;
  std::string keys = keysIn(dir, "west");
  struct stat st;
  ASSERT_EQ(stat((keys + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat((keys + "/cert.pem").c_str(), &st), 0);
  EXPECT_EQ(stat((keys + "/public.pem").c_str(), &st), 0);
  ASSERT_EQ(stat((keys + "/authorized_keys").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  VdError* again = vd::createClusterKeys(keys.c_str(), "west");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(std::string(again->text()).find("already exists"), std::string::npos) << again->text();
  delete again;
}

TEST(ClusterAuth, VersionAndOperationAreChecked) {
  struct Case {
    int version;
    int operation;
  };
  const Case kCases[] = {{329, 0}, {330, 1}, {330, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version * 10 + c.operation);
    int op = c.operation;
    VdClusterAuthParms parms{&op, 0};
    VdError* err = nullptr;
    EXPECT_NE(vd_cluster_auth(c.version, &err, &parms), 0);
    ASSERT_NE(err, nullptr);
    delete err;
  }
  VdError* err = nullptr;
  EXPECT_NE(vd_cluster_auth(330, &err, nullptr), 0);
  delete err;
}

TEST(ClusterAuth, OperationZeroMakesKeysBesideTheConfiguration) {
  TempDir dir;
  const char* before = getenv("VANDL_CONFIG");
  std::string saved = before ? before : "";
  setenv("VANDL_CONFIG", dir.file("Vandl_config").c_str(), 1);
  EXPECT_STREQ(vd::defaultSslKeyDirectory().c_str(), dir.file("ssl").c_str());
  int op = 0;
  VdClusterAuthParms parms{&op, 0};
  VdError* err = nullptr;
  EXPECT_EQ(vd_cluster_auth(kClusterAuthVersion, &err, &parms), 0) << (err ? err->text() : "");
  EXPECT_EQ(err, nullptr);
  delete err;
  SslSecurity ssl;
  EXPECT_EQ(ssl.initializeSsl("", ""), 0);
  EXPECT_STREQ(ssl.keyDirectory().c_str(), dir.file("ssl").c_str());
  if (before) {
    setenv("VANDL_CONFIG", saved.c_str(), 1);
  } else {
    unsetenv("VANDL_CONFIG");
  }
}

TEST(SslSecurityTest, InitializeNeedsKeysAndUsableCiphers) {
  TempDir dir;
  std::string keys = keysIn(dir, "west");
  SslSecurity missing, bad_ciphers, good;
  EXPECT_EQ(missing.initializeSsl(dir.file("none").c_str(), ""), -1);
  EXPECT_EQ(missing.context(), nullptr);
  EXPECT_EQ(bad_ciphers.initializeSsl(keys.c_str(), "NO-SUCH-CIPHER"), -1);
  EXPECT_EQ(good.initializeSsl(keys.c_str(), "HIGH"), 0);
  EXPECT_NE(good.context(), nullptr);
}

TEST(SslSecurityTest, OnlyAuthorizedClustersCompleteTheHandshake) {
  TempDir dir;
  std::string west = keysIn(dir, "west"), east = keysIn(dir, "east"), rogue = keysIn(dir, "rogue");
  authorize(west, east, "east.pem");
  authorize(east, west, "west.pem");
  authorize(rogue, west, "west.pem");  // the rogue trusts west; west does not trust it
  SslSecurity w, e, r;
  ASSERT_EQ(w.initializeSsl(west.c_str(), ""), 0);
  ASSERT_EQ(e.initializeSsl(east.c_str(), ""), 0);
  ASSERT_EQ(r.initializeSsl(rogue.c_str(), ""), 0);
  EXPECT_TRUE(handshake(w, e));
  EXPECT_TRUE(handshake(e, w));
  EXPECT_FALSE(handshake(w, r)) << "rogue client";
  EXPECT_FALSE(handshake(r, w)) << "rogue server";

  // Authorized after a key reload.
  authorize(west, rogue, "rogue.pem");
  std::filesystem::path junk = west + "/authorized_keys/notes.pem";
  dir.write(junk.string().substr(dir.path().size() + 1), "not a key\n");
  EXPECT_EQ(w.readKeys(), 2);
  EXPECT_TRUE(handshake(w, r));
}

// Records over TLS on a loopback connection from node2 to node1, between
// clusters that authorized each other's keys. Both ends read the
// configuration of a third cluster, for which node1 is west's gateway and
// node2 east's, as each end's own cluster would name the other.
class SslStreamTest : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    signal(SIGPIPE, SIG_IGN);  // as the daemons do
    ASSERT_EQ(config(configFor("north: type = cluster\n  local = true\n"
                               "west: type = cluster\n  inbound_hosts = node1\n"
                               "east: type = cluster\n  outbound_hosts = node2\n",
                               "")
                         .c_str(),
                     0),
              0);
  }
};

TEST_F(SslStreamTest, RecordsTravelBetweenAuthorizedClusters) {
  TempDir dir;
  std::string west = keysIn(dir, "west"), east = keysIn(dir, "east"), rogue = keysIn(dir, "rogue");
  authorize(west, east, "east.pem");
  authorize(east, west, "west.pem");
  authorize(rogue, west, "west.pem");
  SslSecurity w, e, r;
  ASSERT_EQ(w.initializeSsl(west.c_str(), ""), 0);
  ASSERT_EQ(e.initializeSsl(east.c_str(), ""), 0);
  ASSERT_EQ(r.initializeSsl(rogue.c_str(), ""), 0);
  int port = 0;
  FileDesc listener(listenTcp(kNode1, &port));
  ASSERT_GE(listener.fd(), 0);

  for (SslSecurity* client_keys : {&e, &r}) {
    bool authorized = client_keys == &e;
    SCOPED_TRACE(authorized ? "east" : "rogue");
    FileDesc client(connectTcp(kNode2, kNode1, port));
    FileDesc conn(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    vd::PeerIdentity peer;
    string server_why;
    int received = 0;
    std::thread server([&] {
      SslStream* s = vd::sslAccept(w, conn.fd(), &peer, &server_why);
      if (!s) {
        shutdown(conn.fd(), SHUT_RDWR);
        return;
      }
      s->decode();
      if (s->skiprecord() && xdr_int(s->xdrs(), &received)) {
        int answer = received + 1;
        s->encode();
        xdr_int(s->xdrs(), &answer);
        s->endofrecord(1);
      }
      delete s;
    });
    vd::PeerIdentity server_peer;
    string why;
    SslStream* s = vd::sslConnect(*client_keys, client.fd(), "node1", &server_peer, &why);
    int answer = 0;
    if (s) {
      int question = 42;
      s->encode();
      EXPECT_TRUE(xdr_int(s->xdrs(), &question));
      EXPECT_TRUE(s->endofrecord(1));
      s->decode();
      if (s->skiprecord()) xdr_int(s->xdrs(), &answer);
      EXPECT_EQ(s->kind(), vd::kStreamKindSsl);
      delete s;
    } else {
      shutdown(client.fd(), SHUT_RDWR);
    }
    server.join();
    if (authorized) {
      EXPECT_EQ(received, 42) << server_why.c_str();
      EXPECT_EQ(answer, 43) << why.c_str();
      EXPECT_EQ(peer.method, vd::PeerMethod::kTls);
      EXPECT_STREQ(peer.remote_cluster.c_str(), "east");
      EXPECT_STREQ(peer.host.c_str(), "node2");
      EXPECT_TRUE(peer.isRemoteClusterDaemon());
      EXPECT_FALSE(peer.isClusterDaemon());
      EXPECT_STREQ(server_peer.remote_cluster.c_str(), "west");
    } else {
      EXPECT_EQ(received, 0);
      EXPECT_EQ(answer, 0);
      EXPECT_FALSE(peer.authenticated());
    }
  }
}

// The relays read each record as a plain stream allows: decode, move to
// the next record, read. Over TLS each move leaves the record read
// before, and two moves with nothing read between them make one.
TEST_F(SslStreamTest, MovingToTheNextRecordLeavesTheOneRead) {
  TempDir dir;
  std::string west = keysIn(dir, "west"), east = keysIn(dir, "east");
  authorize(west, east, "east.pem");
  authorize(east, west, "west.pem");
  SslSecurity w, e;
  ASSERT_EQ(w.initializeSsl(west.c_str(), ""), 0);
  ASSERT_EQ(e.initializeSsl(east.c_str(), ""), 0);
  int port = 0;
  FileDesc listener(listenTcp(kNode1, &port));
  ASSERT_GE(listener.fd(), 0);
  FileDesc client(connectTcp(kNode2, kNode1, port));
  FileDesc conn(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  std::vector<int> received;
  std::thread server([&] {
    SslStream* s = vd::sslAccept(w, conn.fd(), nullptr, nullptr);
    if (!s) {
      shutdown(conn.fd(), SHUT_RDWR);
      return;
    }
    for (int i = 0; i < 3; i++) {
      int value = 0;
      s->decode();
      if (i == 1 && !s->moveToNextRecord()) break;
      if (!s->moveToNextRecord() || !xdr_int(s->xdrs(), &value)) break;
      received.push_back(value);
      s->encode();
      if (!xdr_int(s->xdrs(), &value) || !s->endofrecord(1)) break;
    }
    delete s;
  });
  SslStream* s = vd::sslConnect(e, client.fd(), "node1", nullptr, nullptr);
  std::vector<int> answers;
  if (s) {
    for (int question : {7, 8, 9}) {
      int answer = 0;
      s->encode();
      if (!xdr_int(s->xdrs(), &question) || !s->endofrecord(1)) break;
      s->decode();
      if (!s->moveToNextRecord() || !xdr_int(s->xdrs(), &answer)) break;
      answers.push_back(answer);
    }
    delete s;
  } else {
    shutdown(client.fd(), SHUT_RDWR);
  }
  server.join();
  EXPECT_EQ(received, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(answers, (std::vector<int>{7, 8, 9}));
}

}  // namespace
}  // namespace vd_test
