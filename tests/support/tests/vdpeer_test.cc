// vdpeer against vdpeer: rules, the sending side, roles, the JSON lines,
// --user and several machines in one process.
#include "tests/support/vdpeer_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include <fstream>

#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"

namespace vd_test {
namespace {

// Gives each test a cluster of three machines with a listening vdpeer on node1 and a sending one
// on node2, leaving node3 for tests that need another machine. Tests set the server's rules first
// and then have the client send, reading the outcome from the JSON lines of both sides.
class VdPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<TestCluster>(ClusterOptions::of(3));
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    server_ = std::make_unique<VdPeerProcess>(*cluster_, 1);
    client_ = std::make_unique<VdPeerProcess>(*cluster_, 2);
    ASSERT_TRUE(server_->ok() && client_->ok());
    ASSERT_EQ(server_->command("listen 9700"), "");
  }
  // The line the server logged for the `nth` request of `code`.
  std::string served(int code, int nth = 1) {
    // A missing line fails the test with the reason but does not stop it; the caller then gets an
    // empty string, in which its own checks fail as well.
    std::string why;
    std::string line = server_->waitLine({jsonField("dir", "in"), jsonField("code", code)}, 20, nth, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  // The client's line for its `nth` send of `code`.
  std::string sent(int code, int nth = 1) {
    std::string why;
    std::string line = client_->waitLine({jsonField("dir", "out"), jsonField("code", code)}, 20, nth, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  static bool has(const std::string& line, const std::string& fragment) {
    return line.find(fragment) != std::string::npos;
  }

  // Members are destroyed in reverse order, so both processes go before the cluster whose
  // addresses and directories they use.
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<VdPeerProcess> server_;
  std::unique_ptr<VdPeerProcess> client_;
};

TEST_F(VdPeerTest, RuleAnswersAndBothSidesLogTheExchange) {
  ASSERT_EQ(server_->command("rule 111 read elem,eor answer int:1"), "");
  // The low byte of the word, 0x6F, is the code 111. The element and the end of record match what
  // the server's rule reads.
  ASSERT_EQ(client_->command("send node1 9700 111 word 0x3000006F ielem:0"), "");
  std::string out = sent(111);
  EXPECT_TRUE(has(out, jsonField("outcome", "ok"))) << out;
  EXPECT_TRUE(has(out, jsonField("local", "node2"))) << out;
  EXPECT_TRUE(has(out, jsonField("host", "node1"))) << out;
  // The client logs the end of record it read after the answer, while the server's line below
  // lists just the value its rule gave.
  EXPECT_TRUE(has(out, "\"answer\":[1,\"eor\"]")) << out;
  std::string in = served(111);
  EXPECT_TRUE(has(in, jsonField("host", "node2"))) << in;
  // The client was started without --user, so it keeps the uid of the test process; this check
  // therefore needs the tests to run as root.
  EXPECT_TRUE(has(in, jsonField("uid", 0))) << in;
  EXPECT_TRUE(has(in, "\"items\":[{\"type\":29,\"value\":0},\"eor\"]")) << in;
  EXPECT_TRUE(has(in, "\"answer\":[1]")) << in;
  for (const char* key : {"time", "dir", "code", "name", "word", "answer_word", "outcome"}) {
    EXPECT_TRUE(has(in, "\"" + std::string(key) + "\":")) << key << " in " << in;
    EXPECT_TRUE(has(out, "\"" + std::string(key) + "\":")) << key << " in " << out;
  }
}

TEST_F(VdPeerTest, MachineFixtureTravelsAndIsLoggedByItsKey) {
  std::string file = cluster_->machineDir(2) + "/node2.machine";
  std::string why;
  // Nothing may be at this path yet, so the machine sent below can come from no other file than
  // the one written here.
  ASSERT_TRUE(TestCluster::read(file).empty());
  {
    std::ofstream(file) << "Name = node2\nStartdState = Idle\nCpus = 4\nmax_starters = 2\n"
                           "run_class = short 2\n";
  }
  // No rule is given for code 170: the role of a central manager brings the reading of it.
  ASSERT_EQ(server_->command("role cm quiet"), "");
  ASSERT_EQ(client_->command("send node1 9700 170 word 0x430000AA machine:" + file), "");
  std::string in = served(170);
  // Without --verbose the element is logged by type, name and key, and the key is the Name from
  // the file.
  EXPECT_TRUE(has(in, "\"items\":[{\"type\":6,\"name\":\"VdMachine\",\"key\":\"node2\"},\"eor\"]")) << in;
  EXPECT_TRUE(has(in, jsonField("name", "StartdUpdate"))) << in;
  EXPECT_TRUE(has(in, "\"word\":\"0x430000AA\"")) << in;
}

TEST_F(VdPeerTest, VerboseLogsTheWholeElement) {
  // The fixture's server does not run verbose, so a third process does it on node3. It can use
  // port 9700 as well because it has its own address.
  VdPeerProcess verbose(*cluster_, 3, {"--verbose"});
  ASSERT_TRUE(verbose.ok());
  ASSERT_EQ(verbose.command("listen 9700"), "");
  ASSERT_EQ(verbose.command("role cm quiet"), "");
  // The comma in Hosts splits the value, so it must be logged as a list of two names.
  ASSERT_EQ(client_->command("send node3 9700 170 word 0x430000AA query:QueryFlags=64;Hosts=node3,x"), "");
  std::string why;
  std::string in = verbose.waitLine({jsonField("dir", "in"), jsonField("code", 170)}, 20, 1, &why);
  ASSERT_NE(in, "") << why;
  EXPECT_TRUE(has(in, "\"fields\":{")) << in;
  EXPECT_TRUE(has(in, "[\"node3\",\"x\"]")) << in;
}

TEST_F(VdPeerTest, DelayedAnswerMissesAShortTimeout) {
  // The delay is far longer than the client's timeout of 1, so the client gives up before the
  // answer can come.
  ASSERT_EQ(server_->command("rule 111 read eor answer int:1 delay 3000"), "");
  ASSERT_EQ(client_->command("send node1 9700 111 timeout 1 expect int,eor"), "");
  EXPECT_TRUE(has(sent(111), jsonField("outcome", "timeout"))) << sent(111);
}

TEST_F(VdPeerTest, DropBeforeAnsweringClosesTheConnection) {
  // The client must see a closed connection and not a timeout: the server hangs up at once, where
  // a silent one would keep the client waiting.
  ASSERT_EQ(server_->command("rule 111 answer int:1 drop before"), "");
  ASSERT_EQ(client_->command("send node1 9700 111 expect int,eor"), "");
  EXPECT_TRUE(has(sent(111), jsonField("outcome", "closed"))) << sent(111);
  EXPECT_TRUE(has(served(111), jsonField("drop", "before"))) << served(111);
}

TEST_F(VdPeerTest, DropAfterAnsweringDeliversTheAnswerThenCloses) {
  // The client still gets the full answer with its end of record and counts the exchange as ok, so
  // the drop shows on the server's side alone.
  ASSERT_EQ(server_->command("rule 111 answer int:7 drop after"), "");
  ASSERT_EQ(client_->command("send node1 9700 111 expect int,eor"), "");
  std::string out = sent(111);
  EXPECT_TRUE(has(out, jsonField("outcome", "ok")) && has(out, "\"answer\":[7,\"eor\"]")) << out;
  EXPECT_TRUE(has(served(111), jsonField("drop", "after"))) << served(111);
}

TEST_F(VdPeerTest, NeverAnsweringLeavesTheSenderToItsTimeout) {
  // The connection stays open without an answer, so the client ends by its own timeout while the
  // server still logs the request, with an error in place of an answer.
  ASSERT_EQ(server_->command("rule 111 answer int:1 never"), "");
  ASSERT_EQ(client_->command("send node1 9700 111 timeout 1 expect int,eor"), "");
  EXPECT_TRUE(has(sent(111), jsonField("outcome", "timeout"))) << sent(111);
  EXPECT_TRUE(has(served(111), jsonField("error", "never answered"))) << served(111);
}

TEST_F(VdPeerTest, HelloWithoutCredentialIsRefused) {
  ASSERT_EQ(client_->command("send node1 9700 111 nocred"), "");
  EXPECT_TRUE(has(sent(111), jsonField("outcome", "refused"))) << sent(111);
  std::string why;
  // The refusal must show on both sides. The server's line is found by its outcome rather than by
  // the code.
  EXPECT_NE(server_->waitLine({jsonField("dir", "in"), jsonField("outcome", "refused")}, 20, 1, &why), "")
      << why;
}

TEST_F(VdPeerTest, OneProcessServesTwoMachines) {
  // The same port can be listened on twice because node1 and node3 have different addresses. The
  // one rule given afterwards answers for both listeners.
  ASSERT_EQ(server_->command("listen 9700 as node3"), "");
  ASSERT_EQ(server_->command("rule 111 answer int:1"), "");
  ASSERT_EQ(client_->command("send node1 9700 111 expect int,eor"), "");
  ASSERT_EQ(client_->command("send node3 9700 111 expect int,eor"), "");
  EXPECT_TRUE(has(sent(111, 1), jsonField("outcome", "ok"))) << sent(111, 1);
  EXPECT_TRUE(has(sent(111, 2), jsonField("outcome", "ok"))) << sent(111, 2);
  std::string why;
  // Both requests carry the same code, so the local field is what tells which machine was
  // addressed.
  EXPECT_NE(server_->waitLine({jsonField("local", "node1"), jsonField("code", 111)}, 20, 1, &why), "") << why;
  EXPECT_NE(server_->waitLine({jsonField("local", "node3"), jsonField("code", 111)}, 20, 1, &why), "") << why;
}

TEST_F(VdPeerTest, WaitCountsExchangesAndBadCommandsSayWhy) {
  ASSERT_EQ(server_->command("rule 111 answer int:1"), "");
  ASSERT_EQ(client_->command("send node1 9700 111 expect int,eor"), "");
  // This wait makes sure the first exchange has been counted. The next one asks for two with a
  // bound of 0, so it fails at once and must say it saw 1.
  EXPECT_EQ(server_->command("wait 111 1 20"), "");
  EXPECT_NE(server_->command("wait 111 2 0").find("saw 1"), std::string::npos);
  EXPECT_NE(server_->command("frobnicate").find("unknown command"), std::string::npos);
  EXPECT_NE(client_->command("send node1 9700 111 bogus:1").find("unknown item"), std::string::npos);
}

class VdPeerUserTest : public TestUsersTest {};

TEST_F(VdPeerUserTest, UserOptionDropsToThatUserBeforeConnecting) {
  TestCluster cluster(ClusterOptions::of(2));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  VdPeerProcess server(cluster, 1);
  VdPeerProcess client(cluster, 2, {"--user", testUser(0).name});
  ASSERT_TRUE(server.ok() && client.ok());
  // No command has been given yet, so this line shows the client already runs under the user's uid
  // before it makes a connection.
  EXPECT_NE(client.waitLine({jsonField("uid", static_cast<long long>(testUser(0).uid))}), "");
  ASSERT_EQ(server.command("listen 9700"), "");
  ASSERT_EQ(server.command("rule 111 answer int:1"), "");
  ASSERT_EQ(client.command("send node1 9700 111 expect int,eor"), "");
  std::string why;
  std::string in = server.waitLine({jsonField("dir", "in"), jsonField("code", 111)}, 20, 1, &why);
  ASSERT_NE(in, "") << why;
  // The server logs the user's uid for the peer, where the client of a test without --user shows
  // 0.
  EXPECT_NE(in.find(jsonField("uid", static_cast<long long>(testUser(0).uid))), std::string::npos) << in;
}

// As a starter: the daemon's command line and the pid go to the record, the
// role listens at <COMM>/.<pid>_startd_sun, and ${STEP}, ${COMM} and ${PID}
// stand for the step, the directory and the pid in its commands.
TEST_F(VdPeerTest, AStarterRecordsItsArgumentsAndListensAtItsPidSocket) {
  std::string comm = cluster_->commDir(2);
  std::string rec = cluster_->dir() + "/starter.record";
  // --record and its path are meant for vdpeer itself; what follows is the daemon's command line,
  // and the recorded argv line must hold that part alone.
  VdPeerProcess starter(*cluster_, 2, {"--record", rec, "-p", "122", "-c", comm, "-s", "node1.5.0"});
  ASSERT_TRUE(starter.ok());
  std::string text = TestCluster::read(rec);
  EXPECT_TRUE(has(text, "argv -p 122 -c " + comm + " -s node1.5.0\n")) << text;
  ASSERT_TRUE(has(text, "pid ")) << text;
  // Skips the four characters of "pid " and cuts at the newline, so a line "pid 123" leaves "123".
  std::string pid = text.substr(text.find("pid ") + 4);
  pid = pid.substr(0, pid.find('\n'));
  ASSERT_EQ(starter.command("role starter"), "");
  VdPeerProcess daemon(*cluster_, 2);
  ASSERT_TRUE(daemon.ok());
  // The path is put together here from the recorded pid, so the request arrives only if the role
  // chose the same name for its socket. With "expect none" the sender waits for no answer.
  ASSERT_EQ(daemon.command("send unix:" + comm + "/." + pid + "_startd_sun 64 word 0x45000040 expect none"), "");
  std::string why;
  EXPECT_NE(starter.waitLine({jsonField("dir", "in"), jsonField("code", 64)}, 20, 1, &why), "") << why;
  // The listener and its rule come before the starter's send, which needs the socket to exist.
  ASSERT_EQ(daemon.command("listen unix " + comm + "/.vandl_startd_sun"), "");
  ASSERT_EQ(daemon.command("rule 116 read str,int,eor"), "");
  // These are plain characters to C++; the starter's vdpeer replaces them from its own -s and -c
  // arguments and its pid.
  ASSERT_EQ(starter.command("send unix:${COMM}/.vandl_startd_sun 116 word 0x54000074 expect none str:${STEP} "
                            "int:${PID}"),
            "");
  std::string in = daemon.waitLine({jsonField("dir", "in"), jsonField("code", 116)}, 20, 1, &why);
  // The step was sent as a string and is logged in quotes; the pid was sent as an int and has
  // none.
  EXPECT_TRUE(has(in, "\"node1.5.0\"," + pid)) << in << why;
}

}  // namespace
}  // namespace vd_test

namespace vd_test {
namespace {

// vdpeer as a master starts a daemon: the daemon's arguments, its script
// from VDPEER_SCRIPT_DIR, and the ends a supervised daemon can have.
class VdPeerDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<TestCluster>(ClusterOptions::of(1));
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
  }
  // Writes the script into machine 1's log directory and starts a vdpeer that looks for it there.
  // A second call overwrites the script, so the earlier daemon should have ended, or at least have
  // read its script, before that.
  ClusterProgram* startWith(const std::string& script) {
    std::ofstream(cluster_->logDir(1) + "/vdpeer.script") << script;
    return cluster_->start(1, VD_TEST_VDPEER, {"-f", "-c", cluster_->machineDir(1) + "/comm"},
                           {"VDPEER_SCRIPT_DIR=" + cluster_->logDir(1)});
  }
  std::unique_ptr<TestCluster> cluster_;
};

TEST_F(VdPeerDaemonTest, EndsWithAStatusOrBySignalAsItsScriptSays) {
  ClusterProgram* p = startWith("exit 3\n");
  ASSERT_NE(p, nullptr);
  int status = p->waitExit(20);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  // The first daemon has been waited for, so its script can be replaced. This one must end by
  // signal 11 and not by an exit status, as a crashed daemon would.
  p = startWith("die 11\n");
  ASSERT_NE(p, nullptr);
  status = p->waitExit(20);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == 11) << status;
}

TEST_F(VdPeerDaemonTest, IgnoringSigtermItStaysUntilKilled) {
  ClusterProgram* p = startWith("ignore TERM\nstay\n");
  ASSERT_NE(p, nullptr);
  std::string json = cluster_->logDir(1) + "/vdpeer.json";
  // The script runs in order, so once "stay" is logged the ignoring of SIGTERM is in force. A
  // signal sent earlier could end the daemon.
  ASSERT_EQ(TestCluster::waitForText(json, "\"command\":\"stay\"", 20), "");
  p->signal(SIGTERM);
  // 15 is SIGTERM. Waiting for this line proves the signal arrived and was ignored, so the check
  // that the daemon still runs is not made too early.
  ASSERT_EQ(TestCluster::waitForText(json, "{\"ignored\":15}", 20), "");
  EXPECT_TRUE(p->running());
  // stop() tries SIGTERM again, which is ignored too, and turns to SIGKILL when its bound of 1 has
  // passed.
  int status = p->stop(1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(VdPeerDaemonTest, WithoutAnEndItServesUntilSigterm) {
  ClusterProgram* p = startWith("role schedd\n");
  ASSERT_NE(p, nullptr);
  // The open port shows that the script has been carried out and the role is serving, so SIGTERM
  // meets a working daemon.
  ASSERT_EQ(cluster_->waitForPort(1, 9605, 20), "");
  int status = p->stop(60);
  // A normal exit with 0 means the daemon took the signal and ended by itself; dying from SIGTERM
  // would give a signaled status instead.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vd_test

namespace vd_test {
namespace {

// A Unix datagram listener: each datagram is one request, its sender known
// by the kernel's credentials, its body read by the code's rule; a
// datagram whose head does not read is logged as refused.
TEST(VdPeerDatagramTest, EachDatagramIsLoggedWithItsSendersUidAndItsBody) {
  TestCluster cluster(ClusterOptions::of(2));
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  VdPeerProcess peer(cluster, 2);
  ASSERT_TRUE(peer.ok());
  std::string path = cluster.commDir(2) + "/.kbd_dgram";
  ASSERT_EQ(peer.command("listen dgram " + path), "");
  ASSERT_EQ(peer.command("rule 28 read int,eor"), "");

  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // The path must leave room for its closing zero. As sa starts zeroed and strncpy copies at most
  // one byte less than the array, the zero is there.
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  FileDesc fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  VdDatagramStream out;
  // The test writes the datagram by hand instead of using a second vdpeer: the hello and header
  // form the head, then comes the body that the rule reads, an int and the end of record.
  vd::ClientHello hello;
  hello.version = 121;
  hello.host = "node2";
  vd::TransactionHeader header;
  header.command = 28;
  header.version = 121;
  // The low part of the word repeats the command, as in the words given to vdpeer's send.
  header.route_word = 0x70000000 | 28;
  int idle = 42;
  ASSERT_TRUE(vd::sendDatagramHead(out, hello, header) && xdr_int(out.xdrs(), &idle) && out.endofrecord(1));
  ASSERT_EQ(out.sendTo(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 1);
  std::string why;
  std::string line = peer.waitLine({jsonField("dir", "in"), jsonField("code", 28)}, 20, 1, &why);
  ASSERT_NE(line, "") << why;
  // The datagram carries no uid written by this test; 0 is that of the test process itself, which
  // must be root here.
  EXPECT_NE(line.find(jsonField("uid", 0)), std::string::npos) << line;
  EXPECT_NE(line.find("\"items\":[42,\"eor\"]"), std::string::npos) << line;
  EXPECT_NE(line.find("\"outcome\":\"ok\""), std::string::npos) << line;

  // Three bytes are no head.
  ASSERT_EQ(sendto(fd.fd(), "abc", 3, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 3);
  // A head that cannot be read yields no code to look for, so the line is found by its outcome.
  line = peer.waitLine({jsonField("dir", "in"), "\"outcome\":\"refused\""}, 20, 1, &why);
  EXPECT_NE(line.find("does not read"), std::string::npos) << line << why;
}

}  // namespace
}  // namespace vd_test
