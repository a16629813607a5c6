// The remote command road, the command's end: VD_CLUSTER_LIST routes a
// request as RemoteCmd (135) to an outbound queue daemon (scripted), and
// the answer sent back as RemoteReturnCmd (136) to the waiting port is
// delivered only from a daemon and only with the command's own token.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>

#include "vdapi/client/cluster_list.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/client/remote_return_transaction.h"
#include "vdapi/client/return_listener.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/tests/auth/auth_test_support.h"
#include "vdapi/tests/client/client_test_support.h"

namespace vd_test {
namespace {

constexpr int kToListener = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueryClient, vd::kCmdRemoteReturn);

// Sends `record` as 136 to `host`:`port` the way the queue sends it, and
// returns the listener's answer; -2 when the connection or the exchange
// failed. The record is released here.
int send136(const char* host, int port, ReturnData* record) {
  record->get_ref("test");
  int answer = -2;
  string why;
  std::unique_ptr<vd::OutboundConnection> c = vd::OutboundConnection::open(host, port, 2, &why);
  if (c && c->beginTransaction(vd::kCmdRemoteReturn, kToListener)) {
    RemoteReturnDataOutboundTransaction t(record, nullptr, true);
    t.get_ref("test");
    t.executeCommand(&c->stream());
    if (t.status() != 0) answer = t.answer();
    t.get_ref("test");  // the stack object is never deleted by a release
  }
  record->rel_ref("test");
  return answer;
}

ReturnData* answerWith(const string& nonce, int rc, const char* text) {
  auto* r = new ReturnData(0);
  r->nonce() = nonce;
  r->setRc(rc);
  r->messages() = text;
  return r;
}

class ClientReturnPathTest : public ClientTest {
 protected:
  std::string admin() override {
    return "node1: type = machine\nnode2: type = machine\n"
           "c1: type = cluster\n  local = true\n  outbound_hosts = node2\n  inbound_hosts = node2\n"
           "c2: type = cluster\n  inbound_hosts = node2\n  outbound_hosts = node2\n";
  }
};

TEST_F(ClientReturnPathTest, AnAnswerWithTheTokenFromADaemonIsDelivered) {
  startClient();
  string why;
  std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
  ASSERT_TRUE(l) << why.c_str();
  EXPECT_EQ(l->nonce().length(), 32);
  std::thread sender([&] {
    EXPECT_EQ(send136("node1", l->port(), answerWith(string("not-the-token"), 0, "forged")), 0);
    auto* info = answerWith(l->nonce(), 0, "progress");
    info->setFlags(vd::kReturnInformation);
    EXPECT_EQ(send136("node1", l->port(), info), 1);
    EXPECT_EQ(send136("node1", l->port(), answerWith(l->nonce(), 3, "done")), 1);
  });
  ReturnData* answer = nullptr;
  std::string informed;
  int got = l->wait(20, &answer, [&](ReturnData& r) { informed += r.messages().c_str(); });
  sender.join();
  ASSERT_EQ(got, 1);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->messages().c_str(), "done");
  EXPECT_EQ(answer->rc(), 3);
  EXPECT_EQ(informed, "progress");
  EXPECT_EQ(l->refused(), 1);
  vd::freeElement(answer);
  // The wait is over: the port is closed.
  EXPECT_EQ(send136("node1", l->port(), answerWith(l->nonce(), 0, "late")), -2);
}

TEST_F(ClientReturnPathTest, AnAnswerFromAUserProcessIsRefused) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  startClient();
  string why;
  std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
  ASSERT_TRUE(l);
  string nonce = l->nonce();
  int port = l->port();
  pid_t child = startAs(testUser(0), [&] {
    int answer = send136("node1", port, answerWith(nonce, 0, "from a user"));
    return answer == -2 ? 0 : 1;  // no acknowledgement: refused
  });
  ReturnData* answer = nullptr;
  EXPECT_EQ(l->wait(3, &answer, {}), 0);
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(l->refused(), 1);
}

// An answer past vd::MAX_RECORD (a whole queue's jobs can be) reaches the
// command when the relaying daemon of its cluster sends it.
TEST_F(ClientReturnPathTest, AnAnswerPastTheOrdinaryRecordLimitFromADaemonIsDelivered) {
  stream_timeout_ = 60;
  startClient();
  string why;
  std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
  ASSERT_TRUE(l);
  auto* big = new QclassReturnData(0);
  big->nonce() = l->nonce();
  const int kTexts = 17;  // 17 texts of 16 MiB: 272 MiB in one record
  std::string piece(static_cast<size_t>(vd::MAX_WIRE_STRING) - 64, 'x');
  for (int i = 0; i < kTexts; ++i) big->texts().insert(string(piece.c_str()));
  piece.clear();
  piece.shrink_to_fit();
  std::thread sender([&] { EXPECT_EQ(send136("node1", l->port(), big), 1); });
  ReturnData* answer = nullptr;
  EXPECT_EQ(l->wait(300, &answer, {}), 1);
  sender.join();
  auto* got = dynamic_cast<QclassReturnData*>(answer);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->texts().size(), kTexts);
  EXPECT_EQ(got->texts()[kTexts - 1].length(), vd::MAX_WIRE_STRING - 64);
  vd::freeElement(answer);
}

TEST_F(ClientReturnPathTest, AnAnswerAfterTheTimeOutIsRefused) {
  startClient();
  string why;
  std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
  ASSERT_TRUE(l);
  ReturnData* answer = nullptr;
  EXPECT_EQ(l->wait(1, &answer, {}), 0);
  EXPECT_EQ(send136("node1", l->port(), answerWith(l->nonce(), 0, "late")), -2);
}

// VD_CLUSTER_LIST "c2": the query goes as 135 to this cluster's outbound
// queue daemon with a route record naming the waiting port and token, and
// the 136 sent back there is the query's answer.
TEST_F(ClientReturnPathTest, AQueryForAnotherClusterTakesTheRoad) {
  std::mutex lock;
  std::string route;
  peer_->on(vd::kCmdRemoteCmd, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* q = dynamic_cast<QueryParms*>(e);
    RemoteCmdParms* p = q ? q->remoteCmdParms() : nullptr;
    r.answerInt(p != nullptr ? 0 : -1);
    if (p != nullptr) {
      {
        std::lock_guard<std::mutex> hold(lock);
        route += std::string(p->origClusterName().c_str()) + ">" + p->remoteClusterName().c_str() + " " +
                 p->origHostName().c_str() + " " + std::to_string(p->queryOrigCmd()) + " [" +
                 p->targetHostName().c_str() + "] ";
      }
      // Another daemon's answer without the token first: refused.
      send136(p->origHostName().c_str(), p->socketPort(), answerWith(string("0123"), 0, "stray"));
      auto* a = new QmachineReturnData(0);
      a->machines().append(new VdMachine(string("west1")));
      a->setRc(0);
      vd::addressReturnData(*a, *p);
      send136(p->origHostName().c_str(), p->socketPort(), a);
    }
    vd::freeElement(e);
  });
  startClient();
  setenv("VD_CLUSTER_LIST", "c2", 1);
  VdQueryMachines q;
  ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
  int count = 0, status = -1;
  Element* m = q.getObjs(2, nullptr, &count, &status);
  ASSERT_NE(m, nullptr) << (q.lastError() ? q.lastError()->text() : "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(static_cast<VdMachine*>(m)->name().c_str(), "west1");
  // A queue daemon named there is the one the road asks.
  ASSERT_NE(q.getObjs(1, "west9", &count, &status), nullptr);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(route, "c1>c2 node1 32 [] c1>c2 node1 32 [west9] ");
  EXPECT_TRUE(peer_->waitServed(vd::kCmdRemoteCmd, 2));
}

// Every kind another cluster can be asked about takes its objects from
// its own answer record.
TEST_F(ClientReturnPathTest, EachRemoteKindTakesItsAnswer) {
  const struct {
    const char* what;
    int command;
    std::function<VdQuery*()> query;
    std::function<ReturnData*()> answer;
  } kKinds[] = {
      {"jobs", vd::kCmdQuery, [] { return static_cast<VdQuery*>(new VdQueryJobs()); },
       [] {
         auto* a = new QJobReturnData(0);
         a->jobs().append(new Job());
         return static_cast<ReturnData*>(a);
       }},
      {"cluster", vd::kCmdQueryCluster, [] { return static_cast<VdQuery*>(new VdQueryCluster()); },
       [] {
         auto* a = new QclusterReturnData(0);
         a->clusters().append(new VdCluster());
         return static_cast<ReturnData*>(a);
       }},
      {"classes", vd::kCmdQueryClasses, [] { return static_cast<VdQuery*>(new VdQueryClasses()); },
       [] {
         auto* a = new QclassReturnData(0);
         a->classes().append(new VdClass());
         return static_cast<ReturnData*>(a);
       }},
      {"class figures", vd::kCmdQueryClasses, [] { return static_cast<VdQuery*>(new VdQueryClasses()); },
       [] {
         // A stanza and the central manager's figures for it.
         auto* a = new QclassReturnData(0);
         auto* c = new VdClass();
         c->name() = "long";
         a->classes().append(c);
         a->names().insert(string("long"));
         a->maxSlots().insert(4);
         a->freeSlots().insert(3);
         a->constraints().insert(VdClass::kFreeByMaxJobs);
         return static_cast<ReturnData*>(a);
       }},
      {"multicluster", vd::kCmdQueryMCluster, [] { return static_cast<VdQuery*>(new VdQueryMClusters()); },
       [] {
         auto* a = new QMclusterReturnData(0);
         a->clusters().append(new VdMCluster());
         return static_cast<ReturnData*>(a);
       }},
      {"Sky Loom", vd::kCmdQuerySkyloom, [] { return static_cast<VdQuery*>(new VdQuerySkyloom()); },
       [] {
         auto* a = new QskReturnData(0);
         a->machines().append(new SkMachine());
         return static_cast<ReturnData*>(a);
       }},
  };
  std::atomic<int> next{0};
  peer_->on(vd::kCmdRemoteCmd, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* q = dynamic_cast<QueryParms*>(e);
    RemoteCmdParms* p = q ? q->remoteCmdParms() : nullptr;
    r.answerInt(p != nullptr ? 0 : -1);
    // The queries run one after the other: the next one is the table's.
    int mine = next++;
    for (int i = 0; i < static_cast<int>(std::size(kKinds)); ++i) {
      const auto& k = kKinds[i];
      if (p == nullptr || i != mine || p->queryOrigCmd() != k.command) continue;
      ReturnData* a = k.answer();
      a->setRc(0);
      vd::addressReturnData(*a, *p);
      send136(p->origHostName().c_str(), p->socketPort(), a);
    }
    vd::freeElement(e);
  });
  startClient();
  setenv("VD_CLUSTER_LIST", "c2", 1);
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<VdQuery> q(k.query());
    ASSERT_EQ(q->setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    int count = 0, status = -1;
    Element* first = q->getObjs(2, nullptr, &count, &status);
    ASSERT_NE(first, nullptr) << (q->lastError() ? q->lastError()->text() : "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, 1);
    if (std::string(k.what) == "class figures") {
      auto* c = static_cast<VdClass*>(first);
      EXPECT_STREQ(c->name().c_str(), "long");
      EXPECT_EQ(c->maxSlots(), 4);
      EXPECT_EQ(c->freeSlots(), 3);
      EXPECT_EQ(c->constraints(), VdClass::kFreeByMaxJobs);
    }
  }
}

// The other cluster answers an analysis (0x1000) with its text alone: no
// jobs, and the text is the last request's report.
TEST_F(ClientReturnPathTest, AnAnalysisInAnotherClusterComesBackAsText) {
  peer_->on(vd::kCmdRemoteCmd, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* q = dynamic_cast<QueryParms*>(e);
    RemoteCmdParms* p = q ? q->remoteCmdParms() : nullptr;
    r.answerInt(p != nullptr ? 0 : -1);
    if (p != nullptr) {
      send136(p->origHostName().c_str(), p->socketPort(), answerWith(p->returnNonce(), 0, "west1.4.0: no class\n"));
    }
    vd::freeElement(e);
  });
  startClient();
  setenv("VD_CLUSTER_LIST", "c2", 1);
  char step[] = "west1.4.0";
  char* steps[] = {step, nullptr};
  for (int analysis : {1, 0}) {
    SCOPED_TRACE(analysis);
    VdQueryJobs q;
    if (analysis) {
      ASSERT_EQ(q.setRequest(QUERY_ANALYSIS, nullptr, 0, 0), 0);
    }
    ASSERT_EQ(q.setRequest(QUERY_STEPID, steps, 0, 0), 0);
    int count = -1, status = 0;
    EXPECT_EQ(q.getObjs(2, nullptr, &count, &status), nullptr);
    EXPECT_EQ(count, 0);
    // Without the analysis flag a text alone is no job answer.
    EXPECT_EQ(status, analysis ? -6 : vd::kQueryBadAnswer);
    EXPECT_EQ(vd_error(nullptr, 0), 1);
  }
}

TEST_F(ClientReturnPathTest, ClusterListValues) {
  startClient();
  const struct {
    const char* value;
    bool submission;
    int rc;
    vd::ClusterTarget::Kind kind;
    const char* mentions;
  } kCases[] = {
      {"", false, 0, vd::ClusterTarget::kLocal, ""},
      {"   ", false, 0, vd::ClusterTarget::kLocal, ""},
      {"c1", false, 0, vd::ClusterTarget::kLocal, ""},  // the local cluster's own name
      {"c2", false, 0, vd::ClusterTarget::kOne, ""},
      {"c2 ", true, 0, vd::ClusterTarget::kOne, ""},
      {"c1 c2 ", true, 0, vd::ClusterTarget::kSeveral, ""},
      {"any ", true, 0, vd::ClusterTarget::kAny, ""},
      {"c1 -q ", true, -1, vd::ClusterTarget::kLocal, "\"-q\" is not a cluster name"},
      {"-q", false, -1, vd::ClusterTarget::kLocal, "\"-q\" is not a cluster name"},
      {"c1 c2", false, -1, vd::ClusterTarget::kLocal, "one cluster only"},
      {"any", false, -1, vd::ClusterTarget::kLocal, "only for a job submission"},
      {"any c2", true, -1, vd::ClusterTarget::kLocal, "cannot be combined"},
      {"c2;rm", false, -1, vd::ClusterTarget::kLocal, "is not a cluster name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    vd::ClusterTarget t;
    VdError* err = nullptr;
    EXPECT_EQ(vd::parseClusterList(c.value, c.submission, &t, &err), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(t.kind, c.kind);
      EXPECT_EQ(err, nullptr);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_NE(std::string(err->text()).find(c.mentions), std::string::npos) << err->text();
      delete err;
    }
  }
}

// A bad VD_CLUSTER_LIST stops the query before anything is sent.
TEST_F(ClientReturnPathTest, ABadClusterListFailsTheQuery) {
  startClient();
  setenv("VD_CLUSTER_LIST", "c1 -q ", 1);
  VdQueryMachines q;
  ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
  int count = 0, status = 0;
  EXPECT_EQ(q.getObjs(2, nullptr, &count, &status), nullptr);
  EXPECT_EQ(status, vd::kQueryRefused);
  ASSERT_NE(q.lastError(), nullptr);
  EXPECT_NE(std::string(q.lastError()->text()).find("-q"), std::string::npos);
  EXPECT_EQ(peer_->connections(), 0);
}

// A daemon of the command's own cluster answers through its machine queue
// straight to the listener; information first, then the final answer.
TEST_F(ClientReturnPathTest, SendCmdReturnDataReachesTheListener) {
  startClient();
  string why;
  std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
  ASSERT_TRUE(l);
  RemoteCmdParms route;
  route.origClusterName() = "c1";
  route.origHostName() = l->host();
  route.setSocketPort(l->port());
  route.returnNonce() = l->nonce();
  EXPECT_EQ(vd::sendCmdReturnData(&route, 0, vd::kReturnInfo, 135, 0, string("working\n")), 1);
  EXPECT_EQ(vd::sendCmdReturnData(&route, 0, vd::kReturnError, 135, -9, string("failed in c2\n")), 1);
  ReturnData* answer = nullptr;
  std::string informed;
  ASSERT_EQ(l->wait(20, &answer, [&](ReturnData& r) { informed += r.messages().c_str(); }), 1);
  EXPECT_EQ(informed, "working\n");
  EXPECT_EQ(answer->rc(), -9);
  EXPECT_EQ(answer->cmd(), 135);
  EXPECT_STREQ(answer->messages().c_str(), "failed in c2\n");
  EXPECT_EQ(l->refused(), 0);
  vd::freeElement(answer);
}

// A command runs as its user, so no daemon holds its waiting port: the
// daemon's queue still delivers there (the listener checks the sender).
TEST_F(ClientReturnPathTest, SendCmdReturnDataReachesAUsersListener) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  startClient();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = startAs(testUser(0), [&] {
    close(fds[0]);
    string why;
    std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
    if (!l) return 2;
    std::string address = std::string(l->host().c_str()) + " " + std::to_string(l->port()) + " " +
                          l->nonce().c_str() + "\n";
    if (::write(fds[1], address.data(), address.size()) != static_cast<ssize_t>(address.size())) return 3;
    close(fds[1]);
    ReturnData* answer = nullptr;
    int got = l->wait(20, &answer, {});
    int rc = got == 1 && answer && answer->rc() == -9 ? 0 : 4;
    if (answer) vd::freeElement(answer);
    return rc;
  });
  close(fds[1]);
  char buf[512] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  char host[256] = {}, nonce[128] = {};
  int port = 0;
  ASSERT_EQ(sscanf(buf, "%255s %d %127s", host, &port, nonce), 3);
  RemoteCmdParms route;
  route.origClusterName() = "c1";
  route.origHostName() = host;
  route.setSocketPort(port);
  route.returnNonce() = nonce;
  EXPECT_EQ(vd::sendCmdReturnData(&route, 0, vd::kReturnError, 135, -9, string("failed in c2\n")), 1);
  EXPECT_EQ(waitChild(child), 0);
}

// For a command waiting in another cluster the answer goes to that
// cluster's queue daemon that relayed it, addressed with the command's
// host, port and token.
TEST_F(ClientReturnPathTest, SendCmdReturnDataRelaysThroughTheOutboundQueueDaemon) {
  std::mutex lock;
  std::string seen;
  peer_->on(vd::kCmdRemoteReturn, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* d = dynamic_cast<ReturnData*>(e);
    {
      std::lock_guard<std::mutex> hold(lock);
      if (d != nullptr) {
        seen = std::string(d->destHostName().c_str()) + ":" + std::to_string(d->socketPort()) + " " +
               d->nonce().c_str() + " " + std::to_string(d->rc()) + " " + d->clusterName().c_str();
      }
    }
    r.answerInt(d != nullptr ? 1 : 0);
    vd::freeElement(e);
  });
  startClient();
  RemoteCmdParms route;
  route.origClusterName() = "c2";
  route.localOutboundSchedd() = "node2";
  route.origHostName() = "login9";
  route.setSocketPort(4711);
  route.returnNonce() = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(vd::sendCmdReturnData(&route, 0, vd::kReturnError, 135, 1, string("done\n")), 1);
  ASSERT_TRUE(peer_->waitServed(vd::kCmdRemoteReturn, 1));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seen, "login9:4711 00112233445566778899aabbccddeeff 1 c1");
}

// An answer about a job goes to the cluster of the command that waits for
// it, not to the job's submitting cluster: here straight to the listener,
// elsewhere through the queue daemon of that cluster that sent the job.
// The move's confirmation travels as a MoveReturnData.
TEST_F(ClientReturnPathTest, AnAnswerAboutAJobGoesToTheCommandsCluster) {
  std::mutex lock;
  std::string seen;
  peer_->on(vd::kCmdRemoteReturn, [&](ScriptedRequest& r) {
    Element* e = readRequest(r);
    auto* d = dynamic_cast<ReturnData*>(e);
    auto* m = dynamic_cast<MoveReturnData*>(e);
    {
      std::lock_guard<std::mutex> hold(lock);
      if (d != nullptr) {
        seen = std::string(d->destHostName().c_str()) + ":" + std::to_string(d->socketPort()) + " " +
               d->nonce().c_str() + " cmd " + std::to_string(d->cmd()) + " rc " + std::to_string(d->rc()) +
               " flags " + std::to_string(d->flags()) + " from " + d->clusterName().c_str();
        if (m != nullptr) seen += std::string(" move ") + m->jobId().c_str() + "@" + m->jobHost().c_str();
      }
    }
    r.answerInt(d != nullptr ? 1 : 0);
    vd::freeElement(e);
  });
  startClient();
  string why;
  std::unique_ptr<vd::ReturnListener> l = vd::ReturnListener::open(&why);
  ASSERT_TRUE(l) << why.c_str();
  // A job submitted in c2 whose move a command in this cluster (c1) asked
  // for: its submitting cluster's outbound host is never asked.
  Job here;
  here.setNumber(7);
  here.setScheddHost("node1");
  auto* info = new ClusterInfo();
  info->submittingCluster() = "c2";
  info->outboundSchedds().insert("node2");
  info->sendingSchedd() = "node2";
  info->cmdCluster() = "c1";
  info->cmdHost() = l->host();
  info->setCmdPort(l->port());
  info->cmdNonce() = l->nonce();
  here.setClusterInfo(info);
  EXPECT_EQ(vd::sendSubmitReturnData(&here, 1, vd::kReturnError, vd::kCmdMoveJob, -4, string("refused\n")), 1);
  ReturnData* answer = nullptr;
  ASSERT_EQ(l->wait(20, &answer, {}), 1);
  EXPECT_EQ(answer->rc(), -4);
  EXPECT_EQ(answer->cmd(), vd::kCmdMoveJob);
  EXPECT_STREQ(answer->messages().c_str(), "refused\n");
  vd::freeElement(answer);

  // A job of c3 moved here by a command of c2: the confirmation goes to
  // c2's queue daemon that sent it (node2), never by way of c3.
  Job there;
  there.setNumber(8);
  there.setScheddHost("node7");
  info = new ClusterInfo();
  info->submittingCluster() = "c3";
  info->sendingSchedd() = "node2";
  info->cmdCluster() = "c2";
  info->cmdHost() = "login9";
  info->setCmdPort(4711);
  info->cmdNonce() = "00112233445566778899aabbccddeeff";
  there.setClusterInfo(info);
  EXPECT_EQ(vd::sendMoveConfirmation(&there, "node7", 0, string("taken\n")), 1);
  ASSERT_TRUE(peer_->waitServed(vd::kCmdRemoteReturn, 1));
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(seen, "login9:4711 00112233445566778899aabbccddeeff cmd 143 rc 0 flags 1 from c1 move node7.8@node7");
  }
  // No cluster of the command's but a submitting cluster's outbound host
  // (a record kept before the command's cluster was): the old road.
  info->cmdCluster() = "";
  info->sendingSchedd() = "";
  info->submittingCluster() = "c2";
  info->outboundSchedds().insert("node2");
  EXPECT_EQ(vd::sendSubmitReturnData(&there, 1, vd::kReturnError, vd::kCmdJobArrived, 1, string("done\n")), 1);
  ASSERT_TRUE(peer_->waitServed(vd::kCmdRemoteReturn, 2));
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seen, "login9:4711 00112233445566778899aabbccddeeff cmd 34 rc 1 flags 0 from c1");
}

}  // namespace
}  // namespace vd_test
