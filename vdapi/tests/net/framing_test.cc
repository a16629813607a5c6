/*
 * Sends each framing message from one end of a local socket pair and checks what the other end
 * reads. On stream sockets the order is client hello, server hello, then a transaction header
 * followed by its body; a wrong magic number or an overlong host must make the receiver return 0.
 * The datagram tests pack the hello, header and body into one message, and check the kernel's
 * sender credentials and the receive time-out.
 */
#include "vdapi/net/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace {

// Both ends of a connected Unix stream socket, a record stream on each.
struct Connection {
  Connection() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_fd.reset(new FileDesc(fds[0]));
    server_fd.reset(new FileDesc(fds[1]));
    client = std::make_unique<VdStream>(client_fd.get());
    server = std::make_unique<VdStream>(server_fd.get());
  }
  // Declared before the streams, which hold pointers to them: members are destroyed in reverse
  // order, so the streams go first.
  std::unique_ptr<FileDesc> client_fd, server_fd;
  std::unique_ptr<VdStream> client, server;
};

string testCredential(const VdStream&) { return string("cred-text"); }

TEST(Framing, HelloAndHeader) {
  // The hook is global, so the old value is kept and put back at the end for the other tests.
  string (*before)(const VdStream&) = vd::helloCredential;
  vd::helloCredential = testCredential;
  Connection c;
  vd::ClientHello hello;
  hello.version = 121;
  hello.host = "node1.example.com";
  // hello.credential is left unset; the "cred-text" the server sees comes from the hook.
  ASSERT_EQ(vd::sendClientHello(*c.client, hello), 1);
  vd::ClientHello got;
  ASSERT_EQ(vd::receiveClientHello(*c.server, got), 1);
  EXPECT_EQ(got.version, 121);
  EXPECT_EQ(got.host, "node1.example.com");
  EXPECT_EQ(got.credential, "cred-text");

  vd::ServerHello answer;
  answer.result = vd::kHelloHostNotVerified;
  answer.credential = "server-cred";
  ASSERT_EQ(vd::sendServerHello(*c.server, answer), 1);
  vd::ServerHello heard;
  ASSERT_EQ(vd::receiveServerHello(*c.client, heard), 1);
  // The literal pins the value that travels, so renumbering kHelloHostNotVerified fails here.
  EXPECT_EQ(heard.result, -2);
  EXPECT_EQ(heard.credential, "server-cred");

  vd::TransactionHeader header;
  header.command = 31;
  header.version = 121;
  header.route_word = 0x2100001F;
  ASSERT_EQ(vd::sendTransactionHeader(*c.client, header), 1);
  string body("body");
  ASSERT_EQ(c.client->route(body), 1);
  // Pushes the record out; the same thread reads it next, so nothing else could complete it later.
  ASSERT_TRUE(c.client->endofrecord(1));
  vd::TransactionHeader in;
  ASSERT_EQ(vd::receiveTransactionHeader(*c.server, in), 1);
  EXPECT_EQ(in.command, 31);
  // Read from the stream, not from in: receiving the header also sets the word that later routing
  // on this stream uses.
  EXPECT_EQ(c.server->routeWord(), 0x2100001F);
  EXPECT_EQ(c.server->peerVersion(), 121);
  string back;
  ASSERT_EQ(c.server->route(back), 1);
  EXPECT_EQ(back, "body");
  vd::helloCredential = before;
}

TEST(Framing, WrongMagicIsRefused) {
  Connection c;
  c.client->encode();
  int not_magic = 0x12345678;
  ASSERT_TRUE(xdr_int(c.client->xdrs(), &not_magic));
  ASSERT_TRUE(c.client->endofrecord(1));
  vd::ClientHello got;
  EXPECT_EQ(vd::receiveClientHello(*c.server, got), 0);
}

TEST(Framing, HelloHostIsBoundedLikeItsCredential) {
  signal(SIGPIPE, SIG_IGN);  // the server stops reading while the client writes
  struct Case {
    const char* what;
    size_t length;
    bool read;
  };
  const Case kCases[] = {
      {"a host at the bound", vd::kMaxHelloHost, true},
      {"a host one byte longer", vd::kMaxHelloHost + 1, false},
      {"a host of 16 MiB", 16u << 20, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    std::string host(c.length, 'h');
    vd::ClientHello hello;
    hello.version = 121;
    hello.host = host.c_str();
    // A thread of its own, because 16 MiB is more than the socket holds and the write would block
    // with nobody reading. The send's result is ignored, as it may fail once the server refuses.
    std::thread sender([&] { vd::sendClientHello(*conn.client, hello); });
    vd::ClientHello got;
    EXPECT_EQ(vd::receiveClientHello(*conn.server, got), c.read ? 1 : 0);
    if (c.read) {
      EXPECT_EQ(got.host.length(), static_cast<int>(c.length));
    }
    // Refused from its length: the rest is never read.
    conn.server_fd->close();
    // Joined only after the close, which makes a blocked write fail; the other way round, the 16
    // MiB case could wait forever.
    sender.join();
  }
}

// A datagram: the hello's client fields, the header and the body in one
// record; on a Unix socket with SO_PASSCRED the kernel adds who sent it.
TEST(Framing, DatagramCarriesHeadAndCredentials) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  FileDesc sender(fds[0]);
  FileDesc receiver(fds[1]);
  int on = 1;
  // Set before the send, since the kernel attaches the credentials when the datagram is sent.
  ASSERT_EQ(setsockopt(receiver.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);

  VdDatagramStream out;
  vd::ClientHello hello;
  hello.version = 121;
  hello.host = "kbdd-host";
  vd::TransactionHeader header;
  header.command = 28;
  header.version = 121;
  header.route_word = 0;
  ASSERT_EQ(vd::sendDatagramHead(out, hello, header), 1);
  ASSERT_TRUE(out.endofrecord(1));
  // No address is needed because the pair is already connected.
  ASSERT_EQ(out.sendTo(sender, nullptr, 0), 1);
  EXPECT_TRUE(out.bytes().empty());

  VdDatagramStream in;
  struct ucred cred {};
  bool found = false;
  ASSERT_EQ(in.receiveFrom(receiver, nullptr, nullptr, &cred, &found), 1);
  EXPECT_TRUE(found);
  // Both sockets belong to this process, so the sender's ids must be our own.
  EXPECT_EQ(cred.pid, getpid());
  EXPECT_EQ(cred.uid, getuid());
  vd::ClientHello got;
  vd::TransactionHeader head;
  ASSERT_EQ(vd::receiveDatagramHead(in, got, head), 1);
  EXPECT_EQ(got.host, "kbdd-host");
  EXPECT_EQ(head.command, 28);
  int extra = 0;
  EXPECT_FALSE(xdr_int(in.xdrs(), &extra));  // an empty body
}

TEST(Framing, DatagramWaitIsBounded) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  FileDesc a(fds[0]);
  FileDesc b(fds[1]);
  VdDatagramStream in;
  in.setTimeout(1);
  // Nothing is ever sent on a, so only the time-out can end this call.
  EXPECT_EQ(in.receiveFrom(b, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
