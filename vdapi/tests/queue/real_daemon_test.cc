// A queue against a real daemon of the framework (TCP listener, munge
// hello, command table): transactions in order on one connection, the
// end-of-transmission command read as the end of the connection, a
// refused transaction retried on a new connection; a checkpoint order
// received and checked as a user's request.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/command_driver.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/net_process.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/ckpt_transactions.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/sync/timer.h"
#include "vdapi/tests/framework/daemon_run.h"
#include "vdapi/tests/queue/queue_test_support.h"
#include "vdapi/tests/queue/queue_test_tx.h"

namespace {

using vd_test::kTestCommand;
using vd_test::TestTx;
using vd_test::TxCounters;

std::mutex g_lock;
std::vector<int> g_ids;
std::atomic<int> g_refuse{0};

// Reads the number and acknowledges it, except when told to refuse:
// then it answers 0, which fails the sender's attempt.
class Receive : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    int id = 0;
    stream_->decode();
    if (!xdr_int(stream_->xdrs(), &id)) {
      status_ = 0;
      return;
    }
    stream_->skiprecord();
    int answer = 1;
    if (g_refuse > 0) {
      --g_refuse;
      answer = 0;
    } else {
      std::lock_guard<std::mutex> g(g_lock);
      g_ids.push_back(id);
    }
    if (!vd::sendAck(*stream_, answer)) status_ = 0;
  }
};

// What the order's receiver saw: receiveData's result, the step, and the
// user the request acts for.
std::mutex g_order_lock;
int g_order_received = -2;
std::string g_order_step;
int g_order_user_ok = -1;
std::string g_order_user;

// A receiver of checkpoint orders as the queue daemon's is: the order,
// then who asks, on one object.
class ReceiveOrder : public CkptOrderInboundTransaction {
 public:
  using CkptOrderInboundTransaction::CkptOrderInboundTransaction;
  void do_command() override {
    CkptParms* order = new CkptParms();
    order->get_ref("test");
    int rc = receiveData(order);
    int ok = rc == 0 ? initialize_for_usercommand(order) : -1;
    {
      std::lock_guard<std::mutex> g(g_order_lock);
      g_order_received = rc;
      g_order_step = order->stepId().c_str();
      g_order_user_ok = ok;
      g_order_user = userName().c_str();
    }
    order->rel_ref("test");
  }
};

class Receiver : public VdNetProcess {
 public:
  ~Receiver() override { delete inet_; }
  void initCommandTable() override {
    VdNetProcess::initCommandTable();
    table_.set(kTestCommand, "Receive", CommandDriver<Receive>::run);
    table_.set(vd::kCmdCkptOrder, "CkptOrder", CommandDriver<ReceiveOrder>::run);
  }
  void startThreads() override {
    inet_ = new InetListenInfo(-1);
    started_ = startStreamConnectionThread(*inet_);
    ready_ = true;
  }
  const char* myName() override { return "receiver"; }
  std::atomic<bool> ready_{false};
  int started_ = -1;
  InetListenInfo* inet_ = nullptr;
};

class RealDaemonTest : public vd_test::QueueTest {};

TEST_F(RealDaemonTest, QueueTalksToAFrameworkDaemon) {
  vd::blockAsyncSignals();
  QueueTimings t;
  t.backoff_first_ms = 10;
  t.backoff_limit_ms = 40;
  t.idle_close_ms = 100;
  MachineQueue::setTimings(t);
  std::string cfg = configFor("node1: type = machine\nnode2: type = machine\n", extraConfig());
  setenv("VANDL_CONFIG", cfg.c_str(), 1);
  Receiver d;
  TxCounters c;
  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    ASSERT_TRUE(vd_test::waitUntil([&] { return d.ready_.load(); }, 60)) << "the daemon's listener did not open";
    ASSERT_EQ(d.started_, 0);
    MachineQueue* q = new MachineQueue("receiver", "node1", d.inet_->port(), SOCK_TYPE_STREAM);
    g_refuse = 1;
    for (int i = 1; i <= 5; ++i) q->enQueue(new TestTx(c, i, -1), nullptr);
    for (int i = 0; i < 2000 && c.destroyed < 5; ++i) vd::sleepMs(10);
    EXPECT_EQ(c.destroyed, 5);
    EXPECT_EQ(c.reinits, 1);
    // The idle close reaches the daemon as the end of the connection.
    for (int i = 0; i < 2000 && d.connectionCount() > 0; ++i) vd::sleepMs(10);
    EXPECT_EQ(d.connectionCount(), 0);
    q->rel_ref();
    run.stop(0);
  }, "receiver");
  EXPECT_EQ(rc, 0);
  MachineQueue::resetTimings();
  std::lock_guard<std::mutex> g(g_lock);
  EXPECT_EQ(g_ids, std::vector<int>({1, 2, 3, 4, 5}));
}

// The checkpoint order crosses a queue to a daemon whose receiver reads
// it with receiveData and then takes the asking user from the verified
// peer, as a user's request does.
TEST_F(RealDaemonTest, CheckpointOrderIsReceivedAsAUsersRequest) {
  vd::blockAsyncSignals();
  std::string cfg = configFor("node1: type = machine\nnode2: type = machine\n", extraConfig());
  setenv("VANDL_CONFIG", cfg.c_str(), 1);
  Receiver d;
  CkptParms* order = new CkptParms();
  order->get_ref("test");
  order->stepId() = "node1.7.0";
  int rc = vd_test::runDaemon(d, [&](vd_test::DaemonRun& run) {
    ASSERT_TRUE(vd_test::waitUntil([&] { return d.ready_.load(); }, 60)) << "the daemon's listener did not open";
    ASSERT_EQ(d.started_, 0);
    MachineQueue* q = new MachineQueue("startd", "node1", d.inet_->port(), SOCK_TYPE_STREAM);
    q->enQueue(new CkptOrderOutboundTransaction(order), nullptr);
    // Delivered once the queue has let go of the transaction.
    for (int i = 0; i < 2000 && order->display_ref() > 1; ++i) vd::sleepMs(10);
    EXPECT_EQ(order->display_ref(), 1);
    q->rel_ref();
    run.stop(0);
  }, "receiver");
  EXPECT_EQ(rc, 0);
  order->rel_ref("test");
  std::lock_guard<std::mutex> g(g_order_lock);
  EXPECT_EQ(g_order_received, 0);
  EXPECT_EQ(g_order_step, "node1.7.0");
  // This test runs as root: a daemon's identity, acting for itself.
  EXPECT_EQ(g_order_user_ok, 1);
  EXPECT_EQ(g_order_user, "root");
}

}  // namespace
