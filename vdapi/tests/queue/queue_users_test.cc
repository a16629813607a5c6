// The callers' side of the queues: a machine's queue set, the central
// manager and local machine daemon queues of the framework, datagram
// queues, and the library's own outbound classes (checkpoint, remote
// mail, protocol reset) against scripted peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "vdapi/framework/vd_net_process.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/queue/ckpt_transactions.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/queue/protocol_reset.h"
#include "vdapi/queue/remote_return_transaction.h"
#include "vdapi/tests/queue/queue_test_support.h"
#include "vdapi/tests/queue/queue_test_tx.h"

namespace {

using vd_test::kTestCommand;
using vd_test::Misbehaviour;
using vd_test::ScriptedPeer;
using vd_test::ScriptedRequest;
using vd_test::TestTx;
using vd_test::TxCounters;
using vd_test::waitUntil;

// Answers 1, the only value TestTx::do_command counts as success. A request whose number cannot be
// read gets no answer, so the sender's receiveAck decides how that attempt ends.
void ackTestCommand(ScriptedPeer& peer) {
  peer.on(kTestCommand, [](ScriptedRequest& r) {
    int id;
    if (r.readInt(id)) r.answerInt(1);
  });
}

class QueueUsersTest : public vd_test::QueueTest {
 protected:
  // A skip in the base SetUp returns only from that function, so it is checked again here before
  // the timings are changed. With these timings a failed attempt is retried after 10 ms, doubling
  // to 40 ms, and an idle connection closes after 100 ms.
  void SetUp() override {
    QueueTest::SetUp();
    if (IsSkipped()) return;
    useFastTimings(100);
  }
  // Reads the configuration again with `extra` lines.
  void reconfig(const std::string& extra) {
    // The base lines are repeated along with the new ones, so the two-second time-outs stay in
    // force after the second reading.
    ASSERT_EQ(config(configFor("node1: type = machine\nnode2: type = machine\n",
                               extraConfig() + extra).c_str(), 0),
              0);
  }
  // Each TestTx keeps a reference to these counters, so a test waits for its transactions to be
  // destroyed before it ends.
  TxCounters c;
};

TEST_F(QueueUsersTest, MachineKeepsOneQueuePerServiceAndPort) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  ackTestCommand(peer);
  ASSERT_EQ(peer.start(), "");
  {
    // The inner block sets the machine's end, so that the counters can be checked after it.
    VdMachine m("node2");
    EXPECT_EQ(m.queueTransaction("test", peer.port(), new TestTx(c, 1, -1), SOCK_TYPE_STREAM, 0), 1);
    // Same service, port and socket type as the line before, so it joins the existing queue and
    // the set stays at one.
    EXPECT_EQ(m.queueTransaction("test", peer.port(), new TestTx(c, 2, -1), SOCK_TYPE_STREAM, 0), 1);
    EXPECT_EQ(m.queueSet().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return c.destroyed == 2; }));
    // Port 0 is refused with 0 and the caller still owns the transaction. Deleting it here raises
    // destroyed to 3 but leaves dequeued alone.
    TestTx* refused = new TestTx(c, 3, -1);
    EXPECT_EQ(m.queueTransaction("test", 0, refused, SOCK_TYPE_STREAM, 0), 0);
    delete refused;
    EXPECT_EQ(m.attemptConnection("test", peer.port(), SOCK_TYPE_STREAM, 0), 1);
    EXPECT_EQ(m.attemptConnection("test", 0, SOCK_TYPE_STREAM, 0), 0);
    ScriptedPeer quiet(vd_test::kPeerAddress);
    quiet.misbehave(Misbehaviour::kSilentAfterHeader);
    ASSERT_EQ(quiet.start(), "");
    m.queueTransaction("quiet", quiet.port(), new TestTx(c, 4, -1), SOCK_TYPE_STREAM, 0);
    EXPECT_EQ(m.queueSet().size(), 2);
    // Once the header has arrived, transaction 4 is under way and waiting for an acknowledgement
    // that never comes, so the deletion below meets a transaction in progress and not merely a
    // waiting one.
    ASSERT_TRUE(quiet.waitFor([&] { return quiet.headers(kTestCommand) == 1; }));
    // Deleting the queue settles what it holds.
    m.deleteQueue("quiet", quiet.port(), SOCK_TYPE_STREAM);
    EXPECT_EQ(m.queueSet().size(), 1);
    // The four are 1 and 2, which were served, the refused 3 and the interrupted 4.
    ASSERT_TRUE(waitUntil([&] { return c.destroyed == 4; }));
    // Left for the end of the block. Locals go in reverse order, so the quiet peer is gone before
    // the machine settles this transaction.
    m.queueTransaction("quiet", quiet.port(), new TestTx(c, 5, -1), SOCK_TYPE_STREAM, 0);
  }
  // The machine's end settles its queues; the refused one was never
  // queued.
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 5; }));
  // Transactions 1, 2, 4 and 5 went through a queue. Of these only 1 and 2 were acknowledged,
  // which is why the first peer has served two; the bare connection attempt adds no request.
  EXPECT_EQ(c.dequeued, 4);
  EXPECT_TRUE(peer.waitServed(kTestCommand, 2));
  EXPECT_TRUE(peer.waitServed(kTestCommand, 2));
  EXPECT_EQ(peer.served(kTestCommand), 2);
}

TEST_F(QueueUsersTest, StreamMasterAndCentralManagerQueuesUseTheConfiguredPorts) {
  ScriptedPeer master(vd_test::kPeerAddress);
  ackTestCommand(master);
  ASSERT_EQ(master.start(), "");
  ScriptedPeer cm(vd_test::kPeerAddress);
  ackTestCommand(cm);
  ASSERT_EQ(cm.start(), "");
  // The peers have to be started first, since their port numbers are known only then and are
  // written into the configuration here.
  reconfig("MASTER_STREAM_PORT = " + std::to_string(master.port()) + "\nNEGOTIATOR_STREAM_PORT = " +
           std::to_string(cm.port()) + "\nCENTRAL_MANAGER_LIST = node2\n");
  VdNetProcess daemon;
  VdMachine* node2 = dynamic_cast<VdMachine*>(Machine::get_machine("node2"));
  ASSERT_NE(node2, nullptr);
  EXPECT_EQ(node2->queueStreamMaster(new TestTx(c, 1, -1)), 1);
  // The negotiator and the collector transaction both end at the central manager's peer, hence its
  // count of 2 below, against 1 for the master.
  EXPECT_EQ(daemon.queueNegotiator(new TestTx(c, 2, -1)), 1);
  EXPECT_EQ(daemon.queueCollector(new TestTx(c, 3, -1)), 1);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 3; }));
  EXPECT_TRUE(master.waitServed(kTestCommand, 1));
  EXPECT_TRUE(master.waitServed(kTestCommand, 1));
  EXPECT_EQ(master.served(kTestCommand), 1);
  EXPECT_TRUE(cm.waitServed(kTestCommand, 2));
  EXPECT_TRUE(cm.waitServed(kTestCommand, 2));
  EXPECT_EQ(cm.served(kTestCommand), 2);
  node2->cancelTransactions();
  // The machine comes from the machine table and not from this test, so its queues are removed
  // explicitly, each under the service and port it was made with.
  for (const char* s : {kMasterService, kNegotiatorService, kCollectorService}) {
    node2->deleteQueue(s, s == kMasterService ? master.port() : cm.port(), SOCK_TYPE_STREAM);
  }
}

// The starter's send: the Unix queue first; given up there, the queue is
// switched off and the transaction goes once more over TCP.
TEST_F(QueueUsersTest, LocalStartdFallsBackToTcpWithOutcomeTwo) {
  vd_test::TempDir comm;
  ScriptedPeer unixPeer;
  ackTestCommand(unixPeer);
  // The socket has to lie in the directory that COMM names below, under this file name, for the
  // local queue to reach it.
  ASSERT_EQ(unixPeer.startUnix(comm.file(".vandl_startd_sun")), "");
  ScriptedPeer tcpPeer("127.0.0.11");
  ackTestCommand(tcpPeer);
  ASSERT_EQ(tcpPeer.start(), "");
  reconfig("COMM = " + comm.path() + "\nSTARTD_STREAM_PORT = " + std::to_string(tcpPeer.port()) + "\n");
  VdNetProcess starter;
  // With a limit of 0 the first failure already makes reInit return 0, so the transaction is given
  // up without a retry.
  EXPECT_EQ(starter.queueLocalStartd(new TestTx(c, 1, 0)), 1);
  // Checked without waiting: the call returns only after the transaction has been settled and
  // destroyed.
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(starter.transmitOutcome(), 0);
  EXPECT_TRUE(unixPeer.waitServed(kTestCommand, 1));
  EXPECT_TRUE(unixPeer.waitServed(kTestCommand, 1));
  EXPECT_EQ(unixPeer.served(kTestCommand), 1);
  unixPeer.stop();
  EXPECT_EQ(starter.queueLocalStartd(new TestTx(c, 2, 0)), 1);
  EXPECT_EQ(c.destroyed, 2);
  // Outcome 2 tells a delivery by the TCP fallback from a plain one, which gives 0.
  EXPECT_EQ(starter.transmitOutcome(), 2);
  EXPECT_TRUE(starter.localStartdQueueDisabled());
  EXPECT_TRUE(tcpPeer.waitServed(kTestCommand, 1));
  EXPECT_TRUE(tcpPeer.waitServed(kTestCommand, 1));
  EXPECT_EQ(tcpPeer.served(kTestCommand), 1);
  // The Unix queue is already off, so this one goes straight to TCP and counts as a plain
  // delivery: outcome 0, and the TCP peer's count rises from 1 to 2.
  EXPECT_EQ(starter.queueLocalStartd(new TestTx(c, 3, 0)), 1);
  EXPECT_EQ(starter.transmitOutcome(), 0);
  EXPECT_TRUE(tcpPeer.waitServed(kTestCommand, 2));
  EXPECT_TRUE(tcpPeer.waitServed(kTestCommand, 2));
  EXPECT_EQ(tcpPeer.served(kTestCommand), 2);
}

TEST_F(QueueUsersTest, DatagramQueueSendsOneDatagramPerTransaction) {
  vd_test::TempDir dir;
  std::string path = dir.file("dgram");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // Bound before the transaction is queued, so the datagram has somewhere to arrive and waits in
  // the socket until it is read below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  FileDesc server(fd);
  MachineDgramQueue* q = new MachineDgramQueue(path.c_str());
  // For a datagram, do_command returns right after sending and reads no acknowledgement, so
  // nothing has to answer here.
  q->enQueue(new TestTx(c, 7, -1, SOCK_TYPE_DGRAM), nullptr);
  VdDatagramStream s;
  ASSERT_TRUE(s.receiveFrom(server, nullptr, nullptr, nullptr, nullptr));
  vd::ClientHello hello;
  vd::TransactionHeader h;
  // The hello and the header come first in the datagram and must be taken off before the
  // transaction's own number can be read.
  ASSERT_TRUE(vd::receiveDatagramHead(s, hello, h));
  EXPECT_EQ(h.command, kTestCommand);
  // The top byte 0x24 matches the kinds 2 and 4 that TestTx sets; the low part is the command, 77.
  EXPECT_EQ(h.route_word, 0x24000000 | kTestCommand);
  int id = 0;
  ASSERT_TRUE(xdr_int(s.xdrs(), &id));
  EXPECT_EQ(id, 7);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 1; }));
  q->rel_ref();
}

// Counts the failure reports in a counter owned by the test. It is atomic because the report can
// arrive while the test is polling it.
class RecordingOrder : public CkptParms {
 public:
  explicit RecordingOrder(std::atomic<int>* failures) : failures_(failures) {}
  void ckptOrderFailure() override { ++*failures_; }

 private:
  std::atomic<int>* failures_;
};

TEST_F(QueueUsersTest, CheckpointOrderIsDeliveredOrFailsAfterFourAttempts) {
  std::string seen;
  ScriptedPeer peer(vd_test::kPeerAddress);
  peer.on(vd::kCmdCkptOrder, [&](ScriptedRequest& r) {
    CkptParms got;
    if (receiveRecord(r.stream, &got) == 0) seen = got.stepId().c_str();
  });
  ASSERT_EQ(peer.start(), "");
  std::atomic<int> failures{0};
  RecordingOrder* order = new RecordingOrder(&failures);
  // The test's own reference keeps the order alive across both transactions. A count back at 1
  // then shows that the transaction has let go of it.
  order->get_ref("test");
  order->stepId() = "node1.4.0";
  MachineQueue* q = new MachineQueue("startd", "node2", peer.port(), SOCK_TYPE_STREAM);
  CkptOrderOutboundTransaction* t = new CkptOrderOutboundTransaction(order);
  EXPECT_EQ(t->routeFlag(), 0x2400005E);
  q->enQueue(t, nullptr);
  ASSERT_TRUE(peer.waitServed(vd::kCmdCkptOrder, 1));
  EXPECT_EQ(seen, "node1.4.0");
  ASSERT_TRUE(waitUntil([&] { return order->display_ref() == 1; }));
  // Misbehaviour starts with the next connection: the idle one closes first.
  ASSERT_TRUE(peer.waitFor([&] { return peer.endOfConnections() == 1; }));
  peer.misbehave(Misbehaviour::kCloseAfterHeader);
  q->enQueue(new CkptOrderOutboundTransaction(order), nullptr);
  ASSERT_TRUE(waitUntil([&] { return failures == 1 && order->display_ref() == 1; }));
  // One header from the delivered order and four from the failed one, whose attempts together lead
  // to a single failure report.
  EXPECT_EQ(peer.headers(vd::kCmdCkptOrder), 1 + 4);
  q->rel_ref();
  order->rel_ref("test");
}

TEST_F(QueueUsersTest, CheckpointUpdateCarriesItsRecord) {
  int event = -1;
  ScriptedPeer peer(vd_test::kPeerAddress);
  peer.on(vd::kCmdCkptUpdate, [&](ScriptedRequest& r) {
    CkptUpdateData got;
    if (receiveRecord(r.stream, &got) == 0) event = got.event();
  });
  ASSERT_EQ(peer.start(), "");
  CkptUpdateData* record = new CkptUpdateData();
  record->get_ref("test");
  record->setEvent(CkptUpdateData::kEndCompleted);
  MachineQueue* q = new MachineQueue("negotiator", "node2", peer.port(), SOCK_TYPE_STREAM);
  // The arguments 2 and 3 show up as the top byte 0x23 of the route flag.
  CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(record, 2, 3);
  EXPECT_EQ(t->routeFlag(), 0x2300005D);
  EXPECT_EQ(RemoteCkptUpdateOutboundTransaction(record).routeFlag(), 0x22000092);
  q->enQueue(t, nullptr);
  ASSERT_TRUE(peer.waitServed(vd::kCmdCkptUpdate, 1));
  ASSERT_TRUE(waitUntil([&] { return record->display_ref() == 1; }));
  EXPECT_EQ(event, CkptUpdateData::kEndCompleted);
  q->rel_ref();
  record->rel_ref("test");
}

// A receiver that judges a request answers its own word, and the sender
// keeps that word as the request's accepted word; other events keep theirs.
TEST_F(QueueUsersTest, CheckpointRequestKeepsTheReceiversVerdict) {
  // In each row, accepted is what word 3 of the sender's record must hold afterwards, having
  // started at 7. A request answered 0 ends at 0, while a start event answered 0 stays at 7.
  struct Case {
    int event;
    int answer;
    int accepted;
  } const kCases[] = {
      {CkptUpdateData::kRequest, 0, 0},
      {CkptUpdateData::kRequest, 1, 1},
      {CkptUpdateData::kStart, 0, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.event * 10 + c.answer);
    int decoded = -1;
    ScriptedPeer peer(vd_test::kPeerAddress);
    peer.on(vd::kCmdCkptUpdate, [&](ScriptedRequest& r) {
      CkptUpdateData got;
      // Only decodes the record, which leaves the answer to the handler, so that it can send the
      // verdict of the case.
      decoded = decodeRecord(r.stream, &got);
      vd::sendAck(r.stream, c.answer);
    });
    ASSERT_EQ(peer.start(), "");
    CkptUpdateData* record = new CkptUpdateData();
    record->get_ref("test");
    record->setEvent(c.event);
    // 7 differs from both answers, so an overwritten word can be told from an untouched one.
    record->setWord(3, 7);
    MachineQueue* q = new MachineQueue("schedd", "node2", peer.port(), SOCK_TYPE_STREAM);
    q->enQueue(new CkptUpdateOutboundTransaction(record, 5, 4), nullptr);
    ASSERT_TRUE(peer.waitServed(vd::kCmdCkptUpdate, 1));
    // The word is read only after the transaction has dropped its reference and is done with the
    // record.
    ASSERT_TRUE(waitUntil([&] { return record->display_ref() == 1; }));
    EXPECT_EQ(decoded, 0);
    EXPECT_EQ(record->word(3), c.accepted);
    q->rel_ref();
    record->rel_ref("test");
  }
}

// Remote mail tries the first queue daemon of the other cluster four
// times, then moves to the next one, which gets the five texts.
TEST_F(QueueUsersTest, RemoteMailMovesToTheNextQueueDaemon) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  std::vector<std::string> got;
  peer.on(vd::kCmdRemoteMail, [&](ScriptedRequest& r) {
    for (int i = 0; i < 5; ++i) {
      std::string s;
      r.readString(s);
      got.push_back(s);
    }
    r.answerInt(1);
  });
  ASSERT_EQ(peer.start(), "");
  // The port applies to both machines, but the peer listens only on node2's address, so attempts
  // at node1 find nobody there.
  reconfig("SCHEDD_STREAM_PORT = " + std::to_string(peer.port()) + "\n");
  VdMachine* node1 = dynamic_cast<VdMachine*>(Machine::get_machine("node1"));
  VdMachine* node2 = dynamic_cast<VdMachine*>(Machine::get_machine("node2"));
  ASSERT_TRUE(node1 && node2);
  SimpleVector<VdMachine*> schedds(0, 5);
  // The order of insertion is the order of trial: node1 has to come first for the move to node2 to
  // be seen.
  schedds.insert(node1);
  schedds.insert(node2);
  RemoteMailOutboundTransaction* t =
      new RemoteMailOutboundTransaction("c2", "alice", "node9", "subject", "body", schedds);
  EXPECT_EQ(t->queueToTarget(), 1);
  ASSERT_TRUE(peer.waitServed(vd::kCmdRemoteMail, 1));
  EXPECT_EQ(got, std::vector<std::string>({"c2", "alice", "node9", "subject", "body"}));
  // The peer may have served the request before the sender has finished with it, so the queue must
  // be empty before it is deleted. Each poll obtains a reference to the queue and has to release
  // it.
  ASSERT_TRUE(waitUntil([&] {
    MachineQueue* q = node2->queueSet().multiclusterQueue("node2");
    int n = q->pendingCount();
    q->rel_ref();
    return n == 0;
  }));
  // The transaction passed through a queue on each machine, so both are removed.
  node1->deleteQueue(kMulticlusterService, peer.port(), SOCK_TYPE_STREAM);
  node2->deleteQueue(kMulticlusterService, peer.port(), SOCK_TYPE_STREAM);
}

TEST_F(QueueUsersTest, ProtocolResetSetsTheMachinesVersion) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  std::string name;
  int version = 0;
  // Reads the name before the version, in the order they are sent, and answers nothing.
  peer.on(vd::kCmdProtocolReset, [&](ScriptedRequest& r) {
    r.readString(name);
    r.readInt(version);
  });
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("startd", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->enQueue(new OutProtocolResetCommand(0, 3, 117, "node1"), nullptr);
  // The handler fills in name and version, so they are compared only once the request has been
  // served.
  ASSERT_TRUE(peer.waitServed(vd::kCmdProtocolReset, 1));
  EXPECT_EQ(name, "node1");
  EXPECT_EQ(version, 117);
  q->rel_ref();
}

}  // namespace
