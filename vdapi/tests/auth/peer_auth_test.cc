// Authentication when a connection opens: a client run as a test user is
// seen with its uid over a Unix socket and over TCP; bad credentials and
// bad hellos are refused; a client refuses a daemon port held by an
// ordinary user.
#include "vdapi/auth/peer_auth.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <string>
#include <thread>
#include <vector>

#include "vdapi/auth/munge_credential.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/tests/auth/auth_test_support.h"

namespace vd_test {
namespace {

// The credential the test hook hands to sendClientHello.
string forced_credential;
// Ignores the stream it is given, so a test decides the exact credential text that goes out,
// including an empty or damaged one.
string forcedCredential(const VdStream&) { return forced_credential; }

class PeerAuthTest : public AuthTest {
 protected:
  // helloTo leaves the process-wide hook pointing at forcedCredential, so peer authentication is
  // installed again here before the base class takes the configuration down.
  void TearDown() override {
    vd::installPeerAuthentication();
    AuthTest::TearDown();
  }

  // Sends a hello from `from` claiming `claim` with `credential` (and
  // `version`) to a fresh listener on node1, authenticates it there and
  // returns the server's result; the client must hear the same refusal.
  int tryHello(const char* from, const char* claim, const string& credential, int version, int* port_used) {
    int port = 0;
    FileDesc listener(listenTcp(kNode1, &port));
    if (port_used) *port_used = port;
    return helloTo(listener, port, from, claim, credential, version);
  }

  // Plays client and server in one thread. That works because connect completes in the listener's
  // backlog before accept is called, and the short hello and answer fit in the socket buffers, so
  // neither side has to wait for the other to run. The listener belongs to the caller, which lets
  // several hellos go to the same port.
  int helloTo(FileDesc& listener, int port, const char* from, const char* claim, const string& credential,
              int version) {
    FileDesc client(connectTcp(from, kNode1, port));
    EXPECT_GE(client.fd(), 0);
    FileDesc server(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    VdStream cs(&client), ss(&server);
    forced_credential = credential;
    // Both the text and the hook must be in place before sendClientHello, which takes the
    // credential from the hook and not from the hello filled in below.
    vd::helloCredential = forcedCredential;
    vd::ClientHello hello;
    hello.version = version;
    hello.host = claim;
    EXPECT_TRUE(vd::sendClientHello(cs, hello));
    vd::PeerIdentity peer;
    string why;
    // The server checks against the listener's real port, whatever port the credential names.
    int rc = vd::authenticateTcpClient(ss, server.fd(), "node1", port, &peer, &why);
    vd::ServerHello answer;
    // A refusal is answered too: the server end is still open here, so a server that returned
    // without replying would leave this read waiting.
    EXPECT_TRUE(vd::receiveServerHello(cs, answer));
    EXPECT_EQ(answer.result, rc) << why.c_str();
    return rc;
  }
};

// A credential for the hello, made by this process (root).
string helloCredential(const char* client, const char* server, int port, int ttl = 0) {
  string payload = string::format("VDN1|%s|%s|%d|%s", client, server, port, vd::makeNonce().c_str());
  string cred;
  EXPECT_TRUE(vd::mungeEncode(payload, ttl, &cred));
  return cred;
}

TEST_F(PeerAuthTest, UnixClientIsSeenWithItsUid) {
  TempDir dir;
  std::string path = dir.file("sock");
  FileDesc listener(listenUnix(path));
  ASSERT_GE(listener.fd(), 0);
  const TestUser& user = testUser(0);
  pid_t child = startAs(user, [&] {
    FileDesc fd(connectUnix(path));
    VdStream s(&fd);
    vd::PeerIdentity server;
    string why;
    // Port -1 goes with the Unix socket on both sides. The client demands a daemon at the other
    // end, which holds because the parent runs as root. Exit status 1 means the hello failed, 2
    // that it succeeded but showed the wrong server uid.
    if (!vd::helloAsClient(s, fd.fd(), "node1", "node1", -1, true, &server, &why)) return 1;
    return server.uid == 0 ? 0 : 2;
  });
  FileDesc conn(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  VdStream s(&conn);
  vd::PeerIdentity peer;
  string why;
  ASSERT_EQ(vd::authenticateStreamClient(s, conn.fd(), "node1", -1, &peer, &why), vd::kHelloAccepted) << why.c_str();
  // The child can finish only after the server has answered its hello, so waiting for it must come
  // after the authentication.
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(peer.method, vd::PeerMethod::kUnixStream);
  EXPECT_EQ(peer.uid, user.uid);
  EXPECT_EQ(peer.gid, user.gid);
  EXPECT_STREQ(peer.userName().c_str(), user.name.c_str());
  // The kernel reports the process id for a Unix peer; the TCP test below expects -1 instead.
  EXPECT_EQ(peer.pid, child);
  EXPECT_STREQ(peer.host.c_str(), "node1");
  EXPECT_TRUE(peer.local);
  EXPECT_FALSE(peer.isClusterDaemon());
  EXPECT_FALSE(peer.isVandrelAdministrator());
}

TEST_F(PeerAuthTest, UnixDatagramSenderIsSeenWithItsUid) {
  TempDir dir;
  std::string path = dir.file("dgram");
  FileDesc receiver(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa = unixAddress(path);
  ASSERT_EQ(bind(receiver.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The socket was created by root, and a test user needs write permission on its path to send to
  // it.
  chmod(path.c_str(), 0666);
  int on = 1;
  // This has to be set before the child sends, because the kernel attaches the sender's
  // credentials as the datagram is queued.
  ASSERT_EQ(setsockopt(receiver.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  const TestUser& user = testUser(0);
  pid_t child = startAs(user, [&] {
    FileDesc fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    VdDatagramStream out;
    vd::ClientHello hello;
    hello.version = 121;
    hello.host = "node1";
    vd::TransactionHeader header;
    header.command = 28;
    header.version = 121;
    // The head is only collected in the stream here; sendTo then puts the finished record on the
    // socket as one datagram.
    if (!vd::sendDatagramHead(out, hello, header) || !out.endofrecord(1)) return 1;
    return out.sendTo(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 1 ? 0 : 2;
  });
  VdDatagramStream in;
  struct ucred cred {};
  bool found = false;
  ASSERT_EQ(in.receiveFrom(receiver, nullptr, nullptr, &cred, &found), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(waitChild(child), 0);
  vd::PeerIdentity peer;
  // The identity is built from the kernel's credentials alone; the host named in the hello plays
  // no part.
  vd::identityFromCredentials(cred, &peer);
  EXPECT_EQ(peer.method, vd::PeerMethod::kUnixDatagram);
  EXPECT_EQ(peer.uid, user.uid);
  EXPECT_STREQ(peer.userName().c_str(), user.name.c_str());
  EXPECT_EQ(peer.pid, child);
}

// A UDP datagram from a test user; then the same datagram again, and one
// made for another port.
TEST_F(PeerAuthTest, UdpDatagramSenderIsSeenByItsCredential) {
  FileDesc receiver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, kNode1, &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(receiver.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int port = ntohs(sa.sin_port);
  const TestUser& user = testUser(0);
  pid_t child = startAs(user, [&] {
    FileDesc fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, kNode2, &me.sin_addr);
    // Binding to node2's address with port 0 makes the source address agree with the host named in
    // the hello, while the kernel picks the port.
    if (bind(fd.fd(), reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return 3;
    auto datagram = [&](int target) {
      VdDatagramStream out;
      // Names the client, server and port that the credential is made for, so it must be in force
      // before sendDatagramHead runs and last until that returns.
      vd::DatagramCredentialScope scope("node2", "node1", target);
      vd::ClientHello hello;
      hello.version = 121;
      hello.host = "node2";
      vd::TransactionHeader header;
      header.command = 28;
      header.version = 121;
      vd::sendDatagramHead(out, hello, header);
      out.endofrecord(1);
      return out.bytes();
    };
    std::vector<char> good = datagram(port);
    std::vector<char> other_port = datagram(port + 1);
    // The first two sends use the same bytes and therefore the same credential. The third goes to
    // the same socket as the others, but its credential names port + 1.
    for (const std::vector<char>* d : {&good, &good, &other_port}) {
      if (sendto(fd.fd(), d->data(), d->size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) return 2;
    }
    return 0;
  });
  // All three datagrams wait in the receiver's queue once the child has exited, so they can be
  // read afterwards in the order they were sent.
  EXPECT_EQ(waitChild(child), 0);
  const bool kExpected[] = {true, false, false};  // good, replayed, other port
  for (bool expected : kExpected) {
    VdDatagramStream in;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ASSERT_EQ(in.receiveFrom(receiver, &from, &from_len, nullptr, nullptr), 1);
    vd::ClientHello hello;
    vd::TransactionHeader head;
    // The replayed and misdirected datagrams are well formed and must parse; it is
    // authenticateDatagram that tells them apart.
    ASSERT_EQ(vd::receiveDatagramHead(in, hello, head), 1);
    vd::PeerIdentity peer;
    string why;
    EXPECT_EQ(vd::authenticateDatagram(hello, from, from_len, "node1", port, &peer, &why), expected) << why.c_str();
    if (expected) {
      EXPECT_EQ(peer.uid, user.uid);
      EXPECT_STREQ(peer.host.c_str(), "node2");
    }
  }
}

TEST_F(PeerAuthTest, TcpClientIsSeenWithItsUidAndHost) {
  int port = 0;
  FileDesc listener(listenTcp(kNode1, &port));
  ASSERT_GE(listener.fd(), 0);
  const TestUser& user = testUser(0);
  pid_t child = startAs(user, [&] {
    FileDesc fd(connectTcp(kNode2, kNode1, port));
    VdStream s(&fd);
    vd::PeerIdentity server;
    string why;
    if (!vd::helloAsClient(s, fd.fd(), "node2", "node1", port, true, &server, &why)) return 1;
    // The proof runs both ways: the client also learns the server's uid through munge, and it must
    // be root's.
    return server.uid == 0 && server.method == vd::PeerMethod::kMunge ? 0 : 2;
  });
  FileDesc conn(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  VdStream s(&conn);
  vd::PeerIdentity peer;
  string why;
  ASSERT_EQ(vd::authenticateTcpClient(s, conn.fd(), "node1", port, &peer, &why), vd::kHelloAccepted) << why.c_str();
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(peer.method, vd::PeerMethod::kMunge);
  EXPECT_EQ(peer.uid, user.uid);
  EXPECT_STREQ(peer.userName().c_str(), user.name.c_str());
  EXPECT_STREQ(peer.host.c_str(), "node2");
  EXPECT_TRUE(peer.in_cluster);
  ASSERT_NE(peer.machine, nullptr);
  EXPECT_EQ(peer.machine, Machine::find_machine("node2"));
  // The connection comes from node2's address while the server is node1, so the peer counts as a
  // cluster machine but not as local.
  EXPECT_FALSE(peer.local);
  EXPECT_EQ(peer.pid, -1);
  // Coming from a cluster machine is not enough to be a daemon when the uid is an ordinary user's.
  EXPECT_FALSE(peer.isClusterDaemon());
}

TEST_F(PeerAuthTest, BadCredentialsAndHostsAreRefused) {
  struct Case {
    const char* what;
    const char* from;       // source address
    const char* claim;      // host named in the hello
    const char* cred_client;
    const char* cred_server;
    int port_delta;         // added to the listener's port in the payload
    int version;
    int expected;
  };
  // The first row is the accepted baseline, and each later row departs from it in one respect. In
  // the two host rows the credential is correct, so the source address alone causes the refusal.
  const Case kCases[] = {
      {"good", kNode2, "node2", "node2", "node1", 0, 121, vd::kHelloAccepted},
      {"wrong port", kNode2, "node2", "node2", "node1", 1, 121, vd::kHelloBadCredential},
      {"other server", kNode2, "node2", "node2", "node2", 0, 121, vd::kHelloBadCredential},
      {"payload names another client", kNode2, "node2", "node1", "node1", 0, 121, vd::kHelloBadCredential},
      {"claimed host is not the source", kNode1, "node2", "node2", "node1", 0, 121, vd::kHelloHostNotVerified},
      {"source has no name", kOutsider, "node2", "node2", "node1", 0, 121, vd::kHelloHostNotVerified},
      {"version 0", kNode2, "node2", "node2", "node1", 0, 0, vd::kHelloBadVersion},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    FileDesc listener(listenTcp(kNode1, &port));
    ASSERT_GE(listener.fd(), 0);
    // A new credential for each row keeps replay out of the results. With a port_delta of 1 and a
    // listener on port 40000, the payload names 40001 while the server expects 40000.
    string cred = helloCredential(c.cred_client, c.cred_server, port + c.port_delta);
    EXPECT_EQ(helloTo(listener, port, c.from, c.claim, cred, c.version), c.expected);
  }
}

TEST_F(PeerAuthTest, ForgedReplayedAndExpiredCredentialsAreRefused) {
  int port = 0;
  FileDesc listener(listenTcp(kNode1, &port));
  ASSERT_GE(listener.fd(), 0);
  // Both hellos below carry this text to the same listener, so port, host and payload match each
  // time and only the second use is at fault.
  string good = helloCredential("node2", "node1", port);
  EXPECT_EQ(helloTo(listener, port, kNode2, "node2", good, 121), vd::kHelloAccepted);
  EXPECT_EQ(helloTo(listener, port, kNode2, "node2", good, 121), vd::kHelloBadCredential) << "replayed";

  // Starts from an unused credential, so the refusal cannot be put down to replay.
  std::string text = helloCredential("node2", "node1", port).c_str();
  // Overwrites four characters in the middle without changing the length; in a text of 200
  // characters these are positions 100 to 103. If they already read AAAA, BBBB is written, so the
  // text is certain to change.
  text.replace(text.size() / 2, 4, text.compare(text.size() / 2, 4, "AAAA") == 0 ? "BBBB" : "AAAA");
  string forged = text.c_str();
  EXPECT_EQ(helloTo(listener, port, kNode2, "node2", forged, 121), vd::kHelloBadCredential) << "forged";
  EXPECT_EQ(helloTo(listener, port, kNode2, "node2", "MUNGE:not-a-credential:", 121), vd::kHelloBadCredential);
  EXPECT_EQ(helloTo(listener, port, kNode2, "node2", "", 121), vd::kHelloBadCredential) << "none";

  string expiring = helloCredential("node2", "node1", port, 1);
  sleep(3);  // past the credential's one-second life
  EXPECT_EQ(helloTo(listener, port, kNode2, "node2", expiring, 121), vd::kHelloBadCredential) << "expired";
}

// Writes one record of raw bytes (record mark, then `body`).
void sendRecord(int fd, const std::vector<int>& words, const std::string& tail = "") {
  std::string body;
  for (int w : words) {
    // XDR carries integers as four bytes, most significant first.
    uint32_t be = htonl(static_cast<uint32_t>(w));
    body.append(reinterpret_cast<const char*>(&be), 4);
  }
  body += tail;
  // The top bit marks the last fragment of a record and the other 31 bits hold its length. Five
  // words without a tail make 20 bytes, so the mark is 0x80000014.
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  std::string record(reinterpret_cast<const char*>(&mark), 4);
  record += body;
  ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
}

TEST_F(PeerAuthTest, MalformedHellosAreRefusedUnread) {
  struct Case {
    const char* what;
    std::vector<int> words;  // magic, version, host length, "node", credential length
  };
  const int host = 0x6e6f6465;  // "node"
  const Case kCases[] = {
      {"wrong magic", {0x56444E32, 121, 4, host, 0}},
      {"a transaction header instead of a hello", {90, 121, 0x21000000}},
      // Only the head goes out: a reader that tried to take the 10 MB
      // would wait for bytes that never come.
      {"10 MB credential", {vd::kHelloMagic, 121, 4, host, 10 * 1024 * 1024}},
      {"credential one byte over the bound", {vd::kHelloMagic, 121, 4, host, 4097}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FileDesc client(pair[0]), server(pair[1]);
    // The client end stays open after this, so a reader that went on for the missing credential
    // bytes would hang instead of meeting end of file.
    sendRecord(client.fd(), c.words);
    VdStream s(&server);
    vd::PeerIdentity peer;
    EXPECT_EQ(vd::authenticateTcpClient(s, server.fd(), "node1", 1, &peer), vd::kHelloUnreadable);
    EXPECT_FALSE(peer.authenticated());
  }
}

TEST_F(PeerAuthTest, CredentialAtTheBoundIsRead) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FileDesc client(pair[0]), server(pair[1]);
  // The counterpart of the 4097 case above: the body is 20 + 4096 = 4116 bytes. As 4096 is a
  // multiple of four, XDR needs no padding after the credential.
  sendRecord(client.fd(), {vd::kHelloMagic, 121, 4, 0x6e6f6465, 4096}, std::string(4096, 'x'));
  VdStream s(&server);
  vd::ClientHello hello;
  // Only the parsing is tested, so the hello is read directly; a row of x's would not survive
  // authentication.
  ASSERT_TRUE(vd::receiveClientHello(s, hello));
  EXPECT_EQ(hello.credential.length(), 4096);
}

// A "daemon" server run by an ordinary user, on a Unix socket or on TCP;
// the client asks for a daemon and must refuse it.
TEST_F(PeerAuthTest, ClientRefusesDaemonPortHeldByOrdinaryUser) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    TempDir dir;
    std::string path = dir.file("sock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = startAs(testUser(0), [&] {
      int port = -1;
      // For the Unix socket port keeps its -1. The listener exists before the port is written to
      // the pipe, so the parent's read also tells it that connecting will work.
      FileDesc listener(tcp ? listenTcp(kNode1, &port) : listenUnix(path));
      if (::write(ready[1], &port, sizeof port) != sizeof port) return 1;
      FileDesc conn(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      VdStream s(&conn);
      vd::PeerIdentity peer;
      // The result is left aside because the child only has to play its part of the exchange; the
      // judgement under test is the client's.
      vd::authenticateStreamClient(s, conn.fd(), "node1", port, &peer);
      return 0;
    });
    int port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(ready[0]);
    close(ready[1]);
    FileDesc fd(tcp ? connectTcp(kNode2, kNode1, port) : connectUnix(path));
    ASSERT_GE(fd.fd(), 0);
    VdStream s(&fd);
    vd::PeerIdentity server;
    string why;
    // The same call with the same demand for a daemon succeeds in the tests above, where the
    // server is root; here the server's uid is what makes it fail.
    EXPECT_FALSE(vd::helloAsClient(s, fd.fd(), "node2", "node1", port, true, &server, &why));
    EXPECT_NE(why.find("not a daemon"), -1) << why.c_str();
    // Closing first gives a child that is still reading an end of file, so the wait below cannot
    // block on it.
    fd.close();
    EXPECT_EQ(waitChild(child), 0);
  }
}

}  // namespace
}  // namespace vd_test
