// A queue against a real daemon of the framework (TCP listener, munge
// hello, command table): transactions in order on one connection, the
// end-of-transmission command read as the end of the connection, a
// refused transaction retried on a new connection.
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
#include "vdapi/queue/machine_queue.h"
#include "vdapi/sync/timer.h"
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

class Receiver : public VdNetProcess {
 public:
  ~Receiver() override { delete inet_; }
  void initCommandTable() override {
    VdNetProcess::initCommandTable();
    table_.set(kTestCommand, "Receive", CommandDriver<Receive>::run);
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
  std::thread client([&] {
    while (!d.ready_) vd::sleepMs(10);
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
    d.shutdown(0);
  });
  char arg0[] = "receiver";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(d.main(1, argv), 0);
  client.join();
  MachineQueue::resetTimings();
  std::lock_guard<std::mutex> g(g_lock);
  EXPECT_EQ(g_ids, std::vector<int>({1, 2, 3, 4, 5}));
}

}  // namespace
