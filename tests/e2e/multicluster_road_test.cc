// The remote command road between whole clusters of one host: commands of
// cluster c1 addressed to cluster c2, through c1's outbound and c2's
// inbound queue daemons and back, with the user mapper, over TLS, and with
// queue daemons killed on the way.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon}; c2 {c2n1 the central manager with a machine daemon; c2n2 and
// c2n3 inbound queue daemons, in that order, c2n2 also outbound}; c3 with
// no inbound_hosts and c4 with an inbound host that runs nothing, both
// described only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_e2e {
namespace {

using vd_test::ClusterGroup;
using vd_test::CommandResult;
using vd_test::GroupMember;
using vd_test::TestCluster;

constexpr int kVdtest1 = 0;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The four members of the header; `change` may alter them before the
// group is made.
std::vector<RoadGroupMember> fourClusters() {
  RoadGroupMember c1{describedMember(2, {1}, {1}, 60), roadOf({1, 2}, {1, 2})};
  RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 60), roadOf({1}, {2, 3})};
  RoadGroupMember c3{describedMember(1, {}, {1}, 60), {}};
  c3.cluster.stanza_only = true;
  RoadGroupMember c4{describedMember(1, {1}, {1}, 60), {}};
  c4.cluster.stanza_only = true;
  return {c1, c2, c3, c4};
}

class MulticlusterRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers()); }
  void make(std::vector<RoadGroupMember> members) {
    group_ = std::make_unique<RoadGroup>(std::move(members));
    ASSERT_EQ(group_->why(), "");
  }
  void start() { ASSERT_EQ(group_->start(), ""); }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }
  // Every SCHEDD log of member k, one text.
  std::string logs(int k) {
    std::string all;
    for (int i = 1; i <= group_->group().member(k).machines; ++i) all += log(k, i);
    return all;
  }
  // vdq `args` as vdtest1 (or `user`) on c1n2.
  CommandResult vdq(const std::vector<std::string>& args, int user = kVdtest1, double seconds = 120) {
    return group_->run(1, 2, user, "vdq", args, seconds);
  }
  // remote_request_client CLUSTER `args` as vdtest1 (or `user`) on machine
  // i of c1.
  ClientAnswer client(const std::vector<std::string>& args, int i = 2, int user = kVdtest1, double seconds = 120) {
    vd_test::CommandSpec spec;
    spec.args = args;
    spec.cwd = group_->road(1).work();
    if (user >= 0) {
      spec.uid = vd_test::testUser(user).uid;
      spec.gid = vd_test::testUser(user).gid;
    }
    return parseClientAnswer(vd_test::runCommand(group_->cluster(1), i, VD_REMOTE_REQUEST_CLIENT, spec, seconds));
  }
  // Signals the queue daemons of machine i of member k to read their
  // configuration again (vdctl reconfig), and waits for it.
  void reconfig(int k, int i) {
    size_t before = vd_e2e::countOf(log(k, i), "SIGHUP occurred");
    ASSERT_EQ(group_->cluster(k).vdctl(i, {"reconfig"}), "");
    ASSERT_TRUE(vd_test::waitUntil([&] { return vd_e2e::countOf(log(k, i), "SIGHUP occurred") > before; }, 60));
  }

  std::unique_ptr<RoadGroup> group_;
};

const char k851[] = "RemoteCmd: 3867-851 An error occurred processing the remote command in this cluster.";
// vdq -X c2 of an empty c2: its answer, relayed by c2n2 from c2's central
// manager.
const char kEmptyC2[] = "=================== Cluster c2 ====================================\n\n"
                        "vdq: There is currently no job status to report.\n";

// Each member is ready, and its cluster_ready lists its own machines only.
TEST_F(MulticlusterRoadTest, EachClusterIsReadyWithItsOwnMachinesOnly) {
  make(fourClusters());
  start();
  for (int k : {1, 2}) {
    SCOPED_TRACE(ClusterGroup::name(k));
    TestCluster& c = group_->cluster(k);
    auto names = [&](const std::vector<int>& machines) {
      std::string list;
      for (int i : machines) list += (list.empty() ? "" : ",") + ClusterGroup::machine(k, i);
      return list;
    };
    const RoadSpec& spec = group_->road(k).spec();
    vd_test::ClusterProgram* p =
        c.start(1, VD_TEST_CLUSTER_READY, {"-w", "60", "-m", names(spec.startds), "-s", names(spec.schedds)});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->waitExit(90), 0);
    std::string out = TestCluster::read(p->outputFile());
    EXPECT_TRUE(has(out, "ready")) << out;
    for (int j = 1; j <= group_->group().size(); ++j) {
      for (int i = 1; i <= group_->group().member(j).machines; ++i) {
        const std::vector<int>& runs = spec.startds;
        bool listed = j == k && (std::find(runs.begin(), runs.end(), i) != runs.end() ||
                                 std::find(spec.schedds.begin(), spec.schedds.end(), i) != spec.schedds.end());
        EXPECT_EQ(has(out, ClusterGroup::machine(j, i) + " "), listed) << ClusterGroup::machine(j, i) << ":\n" << out;
      }
    }
  }
}

// With an inbound_schedd_port in their stanzas, every gateway of c1 and c2
// listens there too, and the road and its answers take it.
TEST_F(MulticlusterRoadTest, WithAnInboundPortEveryGatewayListensThereAndTheRoadTakesIt) {
  std::vector<RoadGroupMember> members = fourClusters();
  members[0].cluster.inbound_schedd_port = 9620;
  members[1].cluster.inbound_schedd_port = 9621;
  make(members);
  start();
  EXPECT_EQ(group_->cluster(1).waitForPort(1, 9620), "");
  EXPECT_EQ(group_->cluster(2).waitForPort(2, 9621), "");
  EXPECT_EQ(group_->cluster(2).waitForPort(3, 9621), "");
  CommandResult r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, kEmptyC2)) << r.out << r.err;
  // c2n1 and c1n2 are no gateways: no inbound listener there.
  EXPECT_NE(group_->cluster(2).waitForPort(1, 9621, 1), "");
  EXPECT_NE(group_->cluster(1).waitForPort(2, 9620, 1), "");
  EXPECT_TRUE(has(log(2, 2), "on c1n1 by munge")) << log(2, 2);
}

// The road's table without SSL or a mapper: what each request gets back,
// and where it went.
TEST_F(MulticlusterRoadTest, EachRequestGetsItsAnswerOverTheRoad) {
  make(fourClusters());
  start();

  // vdq -X c2: the job query's relay answers through c2n2 and c1n1.
  CommandResult r = vdq({"-X", "c2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kEmptyC2) << r.err;
  EXPECT_TRUE(has(log(2, 2), "[c1n2]->[c1:c1n1]->[c2:c2n2]:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                             "QueryRemoteJobOutboundTransaction to CM.")) << log(2, 2);

  // c3 has no inbound_hosts: nothing is sent.
  r = vdq({"-X", "c3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3861-259 No inbound_hosts are configured for the remote cluster \"c3\".\n"))
      << r.out << r.err;

  // c4's inbound host runs nothing: four attempts, then 3867-852.
  r = vdq({"-X", "c4"});
  EXPECT_TRUE(has(r.out + r.err,
                  "RemoteCmd: 3867-852 The local Schedd failed to connect to the remote inbound schedd in cluster c4."))
      << r.out << r.err;
  EXPECT_TRUE(has(log(1, 1), "Tried to send remote command to the remote inbound Schedd 4 times. Giving up."));

  // Requests no command sends yet.
  ClientAnswer a = client({"c2", "ckpt"});
  EXPECT_TRUE(has(a.messages, "RemoteCmd: 3867-846 A host name is missing from the remote checkpoint request in "
                              "cluster c2.")) << a.all;
  EXPECT_EQ(a.rc, "-9") << a.all;
  a = client({"c2", "ckpt", "target=c1n1"});
  EXPECT_TRUE(has(a.messages, "3867-846")) << a.all;
  a = client({"c2", "query", "orig=141", "target=nohost"});
  EXPECT_EQ(a.rc, "-3") << a.all;
  EXPECT_EQ(a.type, "117") << a.all;
  EXPECT_TRUE(has(a.messages, ":ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host nohost could not be found "
                              "in cluster c2.")) << a.all;
  a = client({"c2", "query", "orig=31", "target=nohost"});
  EXPECT_EQ(a.rc, "-3") << a.all;
  EXPECT_EQ(a.type, "116") << a.all;
  for (std::vector<std::string> odd : {std::vector<std::string>{"c2", "152"}, {"c2", "query", "orig=77"}}) {
    SCOPED_TRACE(odd[1]);
    auto before = std::chrono::steady_clock::now();
    a = client(odd);
    EXPECT_TRUE(has(a.messages, k851)) << a.all;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "not left to the time-out";
  }
  // A 135 to c1n2, which is no outbound queue daemon: -2, nothing kept.
  a = client({"c2", "query", "orig=31", "via=c1n2"});
  EXPECT_EQ(a.ack, "-2") << a.all;
  EXPECT_TRUE(has(log(1, 2), "c1n2 does not pass commands on to cluster c2")) << log(1, 2);
  EXPECT_FALSE(has(log(1, 2), "get remoteCluster"));

  // Root gets 3867-847 naming root, with no mapper to map it.
  r = vdq({"-X", "c2"}, -1);
  EXPECT_TRUE(has(r.out + r.err, "3867-847 The mapped user name root is not a valid user in cluster c2.")) << r.out << r.err;

  // c2n2 refusing c1 (its own stanza leaves it out of inbound_hosts):
  // 3861-258 naming it, and c2n3 is never tried.
  GroupMember refusing = group_->group().member(2);
  refusing.own_inbound = std::vector<int>{3};
  group_->group().redescribe(2, refusing);
  reconfig(2, 2);
  size_t at_c2n3 = vd_e2e::countOf(log(2, 3), "ScheddRemoteCmdInbound");
  r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3861-258 Remote Schedd c2n2 is not configured as an inbound_hosts for this "
                                 "cluster.")) << r.out << r.err;
  EXPECT_EQ(vd_e2e::countOf(log(2, 3), "ScheddRemoteCmdInbound"), at_c2n3);
  refusing.own_inbound.reset();
  group_->group().redescribe(2, refusing);
  reconfig(2, 2);

  // c2n2's queue daemon stopped: four attempts there, then c2n3 serves.
  ASSERT_EQ(group_->cluster(2).stopMachine(2), "");
  size_t gave_up = vd_e2e::countOf(log(1, 1), "Giving up.");
  r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, kEmptyC2)) << r.out << r.err;
  EXPECT_EQ(vd_e2e::countOf(log(1, 1), "Giving up."), gave_up + 1);
  EXPECT_TRUE(has(log(2, 3), "[c1n2]->[c1:c1n1]->[c2:c2n3]:ScheddRemoteCmdInbound::do_command: QueryJobsCmd")) << log(2, 3);
}

// c2's user mapper: what each answer of the exit makes of the request.
TEST_F(MulticlusterRoadTest, TheUserMapperChoosesWhoTheRequestActsAs) {
  std::vector<RoadGroupMember> members = fourClusters();
  members[1].cluster.user_mapper = true;
  make(members);
  ClusterGroup& g = group_->group();
  start();
  auto asked = [&] { return TestCluster::read(g.mapperRecord(2)); };
  const std::string user = vd_test::testUser(0).name, other = vd_test::testUser(1).name;

  // Mapped to vdtest2: the request acts as vdtest2.
  g.mapUser(2, user, other + "\\n");
  CommandResult r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, kEmptyC2)) << r.out << r.err;
  std::string l = log(2, 2);
  EXPECT_TRUE(has(l, "user name is " + user + ", mapped user name is " + other)) << l;
  EXPECT_TRUE(has(l, "Sending QueryRemoteJobOutboundTransaction to CM.")) << l;
  EXPECT_EQ(vd_e2e::countOf(asked(), "argv <" + user + "> <c1> <1>"), 1u) << "an empty user list runs the exit once";

  const struct {
    const char* what;
    std::string output, action, text;
  } kCases[] = {
      {"a name and exit 3", other + "\\n", "exit 3", kEmptyC2},
      {"exit 255", other + "\\n", "exit 255", "RemoteCmd: 3867-832 The user mapper program " + g.mapperScript(2) +
                                                  " failed with rc = -1."},
      {"no output", "", "exit 0", "RemoteCmd: 3867-832"},
      {"a name unknown here", "no-such-user\\n", "exit 0",
       "\n3867-847 The mapped user name no-such-user is not a valid user in cluster c2. The user mapping failed."},
      {"root", "root\\n", "exit 0", "3867-847 The mapped user name root is not a valid user in cluster c2."},
      {"killed by a signal", other, "signal 9", "RemoteCmd: 3867-832"},
      {"past the time bound", other + "\\n", "sleep 60", "RemoteCmd: 3867-832"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    g.mapUser(2, user, c.output, c.action);
    r = vdq({"-X", "c2"});
    EXPECT_TRUE(has("\n" + r.out + r.err, c.text)) << r.out << r.err;
  }
  g.mapUser(2, user, other + "\\n");

  // A name with blanks, quotes and shell characters reaches the exit as
  // one argument; a failing name ends the list: 3867-848, and the name
  // after it is never mapped.
  const std::string odd = "a b'c\"$;x";
  r = vdq({"-X", "c2", "-u", odd});
  EXPECT_TRUE(has(asked(), "argv <" + odd + "> <c1> <1>\n")) << asked();
  g.mapUser(2, "bad", "", "exit 255");
  r = vdq({"-X", "c2", "-u", user, "bad", other});
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3867-848 The user list mapper failed in cluster c2.")) << r.out << r.err;
  EXPECT_TRUE(has(asked(), "argv <bad> <c1> <1>\n"));
  EXPECT_FALSE(has(asked(), "argv <" + other + "> <c1> <1>\n")) << asked();
}

// "MM/DD HH:MM:SS " at a line's start becomes "<time> ".
std::string maskTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("(^|\n)[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "), "$1<time> ");
}

// A connection from `from` to `to`:`port` that sends nothing; -1 on failure.
int silentConnection(const std::string& from, const std::string& to, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The road over TLS: the same answers, keys withdrawn and put back, a
// client that never finishes its handshake, and a cluster whose keys are
// gone.
TEST_F(MulticlusterRoadTest, OverTlsTheRoadGivesTheSameAnswersAndOnlyAuthorizedKeysGetIn) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<RoadGroupMember> members = fourClusters();
  members[0].cluster.ssl = true;
  members[1].cluster.ssl = true;
  make(members);
  ClusterGroup& g = group_->group();
  start();

  CommandResult r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, kEmptyC2)) << r.out << r.err;
  EXPECT_TRUE(has(log(2, 2), "[c1n2]->[c1:c1n1]->[c2:]: a request of user " + vd_test::testUser(0).name)) << log(2, 2);
  EXPECT_TRUE(has(log(2, 2), "on c1n1 by tls")) << log(2, 2);
  r = vdq({"-X", "c3"});
  EXPECT_TRUE(has(r.out + r.err, "3861-259 No inbound_hosts are configured for the remote cluster \"c3\".")) << r.out;
  r = vdq({"-X", "c4"});
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3867-852")) << r.out << r.err;
  EXPECT_TRUE(has(log(1, 1), "cluster c4 gives no secure_schedd_port")) << "no plain connection in place of TLS";
  EXPECT_TRUE(has(client({"c2", "ckpt"}).messages, "3867-846"));
  EXPECT_EQ(client({"c2", "query", "orig=141", "target=nohost"}).rc, "-3");
  EXPECT_TRUE(has(client({"c2", "query", "orig=77"}).messages, k851));

  // c1n1's munge hello at c2n2's plain port reaches no row.
  {
    vd_test::VdPeerProcess gateway(group_->cluster(1), 1);
    ASSERT_TRUE(gateway.ok());
    ASSERT_EQ(gateway.command("send c2n2 9605 142 expect int ctxi:43:Route.OrigClusterName=c1;Route.RemoteClusterName=c2"),
              "");
    std::string line = gateway.waitLine({vd_test::jsonField("dir", "out"), vd_test::jsonField("code", 142)}, 30);
    EXPECT_TRUE(has(line, "\"outcome\":\"closed\"")) << line;
  }

  // c1's key withdrawn from c2: every handshake is refused; put back, the
  // road works again.
  ASSERT_EQ(g.withdrawKey(2, 1), "");
  reconfig(2, 2);
  reconfig(2, 3);
  r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3867-852")) << r.out << r.err;
  EXPECT_TRUE(has(log(2, 2), "TLS handshake")) << log(2, 2);
  ASSERT_EQ(g.restoreKey(2, 1), "");
  reconfig(2, 2);
  reconfig(2, 3);
  r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, kEmptyC2)) << r.out << r.err;

  // A TLS client that sends nothing is cut at STREAM_TIMEOUT (10 s), while
  // 16 requests pass meanwhile.
  int silent = silentConnection(group_->cluster(1).address(1), group_->cluster(2).address(2), 9607);
  ASSERT_GE(silent, 0);
  auto opened = std::chrono::steady_clock::now();
  std::vector<ClientAnswer> answers(16);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) clients.emplace_back([&, i] { answers[i] = client({"c2", "query", "orig=77"}); });
  for (std::thread& t : clients) t.join();
  for (const ClientAnswer& a : answers) EXPECT_TRUE(has(a.messages, k851)) << a.all;
  char byte;
  struct timeval tv = {60, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(recv(silent, &byte, 1, 0), 0) << "the silent client was answered";
  EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(45));
  close(silent);
  // Cut by the daemon's watch over unfinished hellos, before any handshake
  // thread was given to it. Its line is logged, not counted: the refusals
  // of c1n1's handshakes above are older than one refusal interval (6 s at
  // TIMER_SCALE 10).
  EXPECT_EQ(group_->cluster(2).waitForLog(2, "SCHEDD", "on ssl port 9607 refused (-4: no hello within the time-out)"),
            "");

  // c2 without its key files: each gateway says it cannot set SSL up, the
  // administrators are told, and c2 serves no multicluster code.
  ASSERT_EQ(group_->cluster(2).stopMachine(2), "");
  ASSERT_EQ(group_->cluster(2).stopMachine(3), "");
  ASSERT_EQ(g.removeKeys(2), "");
  ASSERT_EQ(group_->cluster(2).startMachine(2), "");
  ASSERT_EQ(group_->cluster(2).startMachine(3), "");
  for (int i : {2, 3}) {
    EXPECT_EQ(group_->cluster(2).waitForLog(i, "SCHEDD", "Unable to initialize the SSL security environment. "
                                                         "Multi-cluster processing will be disabled."),
              "");
  }
  ASSERT_TRUE(vd_test::waitUntil([&] { return vd_e2e::countOf(group_->road(2).mail("root"), "Subject: ") >= 2; }, 60))
      << group_->road(2).mail("root");
  std::string mail = maskTimes(group_->road(2).mail("root"));
  std::string golden =
      "To: root\n"
      "Subject: Vandrel Problem\n"
      "\n"
      "Vandrel is unable to initialize the SSL security environment on machine c2n2.\n"
      "Multicluster processing will be disabled on the machine.\n"
      "\n";
  EXPECT_TRUE(has(mail, golden)) << mail;
  EXPECT_TRUE(has(mail, "<time> virtual void LmDaemon::init_params(): Unable to initialize the SSL security environment. "
                        "Multi-cluster processing will be disabled.\n<time> Reporting SSL initialization failure to "
                        "administrators.\n")) << mail;
  r = vdq({"-X", "c2"});
  EXPECT_TRUE(has(r.out + r.err, "RemoteCmd: 3867-852 The local Schedd failed to connect to the remote inbound schedd in "
                                 "cluster c2.")) << r.out << r.err;
}

const char kNoAnswer[] = "No answer came back from cluster \"c2\" within 20 seconds.";

// A queue daemon that acknowledged a request and died: c1n1 answers 135
// with 0 and dies, so its 142 is never sent; c2n2 answers 142 with 0 and
// dies, so nothing is carried out. Both are scripted peers where the
// moment cannot be hit; the command ends after REMOTE_CMD_TIMEOUT with
// the time-out's text and status 1.
TEST_F(MulticlusterRoadTest, AnAcknowledgedRequestWhoseDaemonDiedEndsAtTheTimeOut) {
  std::vector<RoadGroupMember> members = fourClusters();
  members[0].cluster.outbound = {1, 2};  // c1n2 takes over once c1n1 is gone
  members[0].cluster.options.config_extra += "REMOTE_CMD_TIMEOUT = 20\n";
  members[0].road = roadOf({1, 2}, {2});    // c1n1 runs no queue daemon: a peer stands in
  members[1].road = roadOf({1}, {3});       // nor does c2n2
  make(members);
  start();
  vd_test::VdPeerProcess c1n1(group_->cluster(1), 1);
  vd_test::VdPeerProcess c2n2(group_->cluster(2), 2);
  ASSERT_TRUE(c1n1.ok() && c2n2.ok());
  for (vd_test::VdPeerProcess* p : {&c1n1, &c2n2}) ASSERT_EQ(p->command("listen 9605"), "");
  ASSERT_EQ(c1n1.command("rule 135 read elem,eor answer int:0"), "");
  ASSERT_EQ(c2n2.command("rule 142 read elem,eor answer int:0"), "");

  CommandResult r;
  std::thread asking([&] { r = vdq({"-X", "c2"}); });
  EXPECT_NE(c1n1.waitLine({vd_test::jsonField("dir", "in"), vd_test::jsonField("code", 135)}, 30), "");
  c1n1.program()->signal(SIGKILL);
  asking.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, kNoAnswer)) << r.out << r.err;

  // c1n1 is gone: c1n2 takes the request and hands it to c2n2.
  std::thread again([&] { r = vdq({"-X", "c2"}); });
  std::string got = c2n2.waitLine({vd_test::jsonField("dir", "in"), vd_test::jsonField("code", 142)}, 60);
  EXPECT_TRUE(has(got, "\"host\":\"c1n2\"")) << got;
  c2n2.program()->signal(SIGKILL);
  again.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out + r.err, kNoAnswer)) << r.out << r.err;
  EXPECT_FALSE(has(logs(2), "ScheddRemoteCmdInbound")) << "c2n3 never served it";
}

unsigned seedOfRun() {
  if (const char* s = getenv("VD_E2E_SEED")) return static_cast<unsigned>(strtoul(s, nullptr, 10));
  return std::random_device{}();
}

// 50 requests while c2n2's queue daemon is killed with signal 9 at a
// random moment (its master starts it again): each ends with its answer
// or the time-out, and none is carried out twice.
TEST_F(MulticlusterRoadTest, AQueueDaemonKilledUnderAStreamOfRequestsCarriesNoneOutTwice) {
  std::vector<RoadGroupMember> members = fourClusters();
  members[0].cluster.options.config_extra += "REMOTE_CMD_TIMEOUT = 20\n";
  make(members);
  start();
  const unsigned seed = seedOfRun();
  std::mt19937 random(seed);
  std::cerr << "kill -9 of c2n2's queue daemon: seed " << seed << " (VD_E2E_SEED repeats it)\n";
  const int kRequests = 50;
  const int kill_after = 5 + static_cast<int>(random() % 35);
  const int kill_delay_ms = static_cast<int>(random() % 500);

  // Five streams at once, so that the kill finds requests on the way.
  std::vector<ClientAnswer> answers(kRequests);
  std::atomic<int> next{0}, done{0};
  std::vector<std::thread> streams;
  for (int s = 0; s < 5; ++s) {
    streams.emplace_back([&] {
      for (int i = next++; i < kRequests; i = next++) {
        answers[i] = client({"c2", "query", "orig=31", "target=absent" + std::to_string(i)});
        done++;
      }
    });
  }
  bool reached = vd_test::waitUntil([&] { return done.load() >= kill_after; }, 600);
  std::this_thread::sleep_for(std::chrono::milliseconds(kill_delay_ms));
  pid_t victim = group_->cluster(2).daemonPid(2, "Vandl_schedd");
  if (victim > 0) kill(victim, SIGKILL);
  for (std::thread& t : streams) t.join();
  ASSERT_TRUE(reached);
  ASSERT_GT(victim, 0);

  std::string all = logs(2);
  int answered = 0, timed_out = 0;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const std::string line = "Host absent" + std::to_string(i) + " could not be found in cluster c2.";
    size_t dispatched = vd_e2e::countOf(all, "QueryJobsCmd: " + line);
    EXPECT_LE(dispatched, 1u) << "carried out twice";
    if (answers[i].rc == "-3") {
      EXPECT_TRUE(has(answers[i].messages, line)) << answers[i].all;
      EXPECT_EQ(dispatched, 1u);
      answered++;
    } else {
      EXPECT_TRUE(has(answers[i].error, kNoAnswer)) << answers[i].all;
      timed_out++;
    }
  }
  std::cerr << answered << " answered, " << timed_out << " timed out\n";
  EXPECT_GT(answered, kRequests / 2);
}

}  // namespace
}  // namespace vd_e2e
