// MachineQueue against the scripted peer and misbehaving loopback peers:
// the retry rule, reInit 2, order across failures and restarts, settling
// at destruction and cancel, the block, the synchronous form.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "vdapi/framework/single_net_process.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"
#include "vdapi/tests/log/log_test_support.h"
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

// A peer that acknowledges every test transaction and remembers the
// numbers it acknowledged, in order.
class AckingPeer : public ScriptedPeer {
 public:
  AckingPeer() : ScriptedPeer(vd_test::kPeerAddress) {
    on(kTestCommand, [this](ScriptedRequest& r) {
      int id = 0;
      if (!r.readInt(id)) return;
      if (dropFirstOf == id) {
        dropFirstOf = -1;
        // The answer is lost with the connection: the sender's attempt
        // fails at once, whatever its time limit.
        ::shutdown(r.stream.get_fd(), SHUT_RDWR);
        return;
      }
      {
        std::lock_guard<std::mutex> g(m);
        acked.push_back(id);
      }
      r.answerInt(1);
    });
  }
  std::vector<int> ackedIds() {
    std::lock_guard<std::mutex> g(m);
    return acked;
  }
  std::atomic<int> dropFirstOf{-1};

 private:
  std::mutex m;
  std::vector<int> acked;
};

class MachineQueueTest : public vd_test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (IsSkipped()) return;
    useFastTimings(200, 400);
  }
  TxCounters c;
};

// A transaction with limit n is sent n + 1 times, then given up once and
// destroyed once; without a limit it goes on until the peer answers.
TEST_F(MachineQueueTest, RetryLimitsBoundTheAttempts) {
  struct Case {
    int limit;
    int attempts;
  };
  for (Case k : {Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{5, 6}}) {
    TxCounters cc;
    ScriptedPeer peer(vd_test::kPeerAddress);
    peer.misbehave(Misbehaviour::kCloseAfterHeader);
    ASSERT_EQ(peer.start(), "");
    MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
    ASSERT_EQ(q->enQueue(new TestTx(cc, 1, k.limit), nullptr), 1);
    ASSERT_TRUE(waitUntil([&] { return cc.destroyed == 1; })) << "limit " << k.limit;
    EXPECT_EQ(peer.headers(kTestCommand), k.attempts) << "limit " << k.limit;
    EXPECT_EQ(cc.gave_up, 1);
    EXPECT_EQ(cc.dequeued, 1);
    EXPECT_EQ(q->pendingCount(), 0);
    q->rel_ref();
    EXPECT_EQ(cc.destroyed, 1);
  }
}

TEST_F(MachineQueueTest, UnlimitedTransactionGoesOnUntilAnswered) {
  AckingPeer peer;
  peer.misbehave(Misbehaviour::kCloseAfterHeader, 7);
  ASSERT_EQ(peer.start(), "");
  VdMachine m("node2");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->enQueue(new TestTx(c, 1, -1), &m);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 1; }));
  EXPECT_EQ(peer.headers(kTestCommand), 8);
  EXPECT_EQ(c.reinits, 7);
  EXPECT_EQ(c.succeeded, 1);
  EXPECT_EQ(m.transactionCounter().getData(TransActionCounter::kOutboundStarted), 8);
  EXPECT_EQ(m.transactionCounter().getData(TransActionCounter::kOutboundRetried), 7);
  EXPECT_EQ(m.transactionCounter().getData(TransActionCounter::kOutboundSucceeded), 1);
  // Every call into the transaction held the thread control.
  EXPECT_EQ(c.uncontrolled, 0);
  q->rel_ref();
}

// The back-off after each failed attempt doubles from 1 s and stops
// growing at 60 s: on a manual clock, the next attempt comes exactly when
// its back-off has passed and not a millisecond before.
TEST_F(MachineQueueTest, BackoffDoublesUpToItsLimit) {
  MachineQueue::resetTimings();
  vd::ManualClock clock;
  ScriptedPeer peer(vd_test::kPeerAddress);
  peer.misbehave(Misbehaviour::kCloseAfterHeader);
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  int attempts = 1;
  ASSERT_TRUE(peer.waitFor([&] { return peer.headers(kTestCommand) == attempts; }));
  for (int wait : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
    ASSERT_TRUE(waitUntil([&] { return c.reinits == attempts && q->backingOff(); }));
    clock.advance(wait - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(peer.headers(kTestCommand), attempts) << "back-off " << wait << " cut short";
    clock.advance(1);
    ++attempts;
    ASSERT_TRUE(peer.waitFor([&] { return peer.headers(kTestCommand) == attempts; })) << "after " << wait;
  }
  q->rel_ref();
  EXPECT_TRUE(waitUntil([&] { return c.destroyed == 1; }));
}

// In a single-threaded daemon every queue is synchronous; the starter's
// three retries back off 1, 2, 4 s on a Unix path and 4, 8, 16 s towards
// a port, and enQueue returns with the outcome once they are spent.
TEST_F(MachineQueueTest, SingleThreadedDaemonQueuesAreSynchronous) {
  MachineQueue::resetTimings();
  vd::ManualClock clock;
  VdSingleNetProcess starter;
  vd_test::TempDir dir;
  struct Case {
    MachineQueue* q;
    std::vector<int> waits;
    int outcome;
  };
  ScriptedPeer gone(vd_test::kPeerAddress);
  ASSERT_EQ(gone.start(), "");
  int port = gone.port();
  gone.stop();
  std::string path = dir.file("nobody_sun");
  for (Case k : {Case{new MachineQueue(path.c_str(), SOCK_TYPE_STREAM), {1000, 2000, 4000}, 2},
                 Case{new MachineQueue("startd", "node2", port, SOCK_TYPE_STREAM), {4000, 8000, 16000}, 1}}) {
    TxCounters cc;
    EXPECT_TRUE(k.q->synchronous());
    std::thread sender([&] { k.q->enQueue(new TestTx(cc, 1, 3), nullptr); });
    int failures = 1;
    for (int wait : k.waits) {
      ASSERT_TRUE(waitUntil([&] { return cc.reinits == failures && k.q->backingOff(); })) << wait;
      clock.advance(wait - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(cc.reinits, failures) << "back-off " << wait << " cut short";
      clock.advance(1);
      ++failures;
    }
    sender.join();
    EXPECT_EQ(cc.reinits, 4);
    EXPECT_EQ(cc.gave_up, 1);
    EXPECT_EQ(cc.destroyed, 1);
    EXPECT_EQ(k.q->outcome(), k.outcome);
    k.q->rel_ref();
  }
}

// When nobody answers, every pending transaction has had an attempt: a
// limited one behind an unlimited one is given up, the unlimited one is
// delivered once the peer is back.
TEST_F(MachineQueueTest, FailedConnectionCountsForEveryPendingTransaction) {
  AckingPeer peer;
  ASSERT_EQ(peer.start(), "");
  int port = peer.port();
  peer.stop();
  MachineQueue* q = new MachineQueue("test", "node2", port, SOCK_TYPE_STREAM);
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  q->enQueue(new TestTx(c, 2, 2), nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.gave_up == 1 && c.destroyed == 1; }));
  EXPECT_EQ(q->pendingCount(), 1);
  ASSERT_EQ(peer.start(port), "");
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 2; }));
  EXPECT_EQ(peer.ackedIds(), std::vector<int>({1}));
  q->rel_ref();
}

// reInit 2: the transaction put itself on another queue, which delivers
// it; the first queue forgets it without a second release.
TEST_F(MachineQueueTest, ReInitTwoMovesToAnotherQueue) {
  ScriptedPeer dead(vd_test::kPeerAddress);
  dead.misbehave(Misbehaviour::kCloseAfterHeader);
  ASSERT_EQ(dead.start(), "");
  AckingPeer other;
  ASSERT_EQ(other.start(), "");
  MachineQueue* first = new MachineQueue("test", "node2", dead.port(), SOCK_TYPE_STREAM);
  MachineQueue* second = new MachineQueue("test", "node2", other.port(), SOCK_TYPE_STREAM);
  TestTx* t = new TestTx(c, 5, -1);
  t->onReInit = [second](TestTx* self) {
    self->onReInit = nullptr;
    return second->enQueue(self, nullptr) ? 2 : 0;
  };
  first->enQueue(t, nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 1; }));
  EXPECT_EQ(other.ackedIds(), std::vector<int>({5}));
  EXPECT_EQ(dead.headers(kTestCommand), 1);
  EXPECT_EQ(first->pendingCount(), 0);
  first->rel_ref();
  second->rel_ref();
  EXPECT_EQ(c.destroyed, 1);
}

// A time limit no answer reaches on a loaded machine: an answer that came
// late would be a failed attempt, and its transaction acknowledged twice.
class MachineQueueOrderTest : public MachineQueueTest {
 protected:
  std::string extraConfig() override { return "STREAM_TIMEOUT = 120\nCONNECT_TIMEOUT = 120\n"; }
};

// Reports keep their order through a lost answer and a restart of the
// peer: nothing is acknowledged out of turn.
TEST_F(MachineQueueOrderTest, OrderHoldsAcrossFailureAndRestart) {
  AckingPeer peer;
  peer.dropFirstOf = 2;
  ASSERT_EQ(peer.start(), "");
  int port = peer.port();
  MachineQueue* q = new MachineQueue("test", "node2", port, SOCK_TYPE_STREAM);
  for (int i = 1; i <= 3; ++i) q->enQueue(new TestTx(c, i, -1), nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 3; }));
  peer.stop();
  for (int i = 4; i <= 6; ++i) q->enQueue(new TestTx(c, i, -1), nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.reinits >= 6; }));
  ASSERT_EQ(peer.start(port), "");
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 6; }));
  EXPECT_EQ(peer.ackedIds(), std::vector<int>({1, 2, 3, 4, 5, 6}));
  q->rel_ref();
}

// The destructor settles every pending transaction with dequeued and the
// release, and cancels nothing.
TEST_F(MachineQueueTest, DestructorSettlesEveryPendingTransaction) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  peer.misbehave(Misbehaviour::kSilentAfterHeader);
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  for (int i = 1; i <= 3; ++i) q->enQueue(new TestTx(c, i, -1), nullptr);
  ASSERT_TRUE(peer.waitFor([&] { return peer.headers(kTestCommand) == 1; }));
  // The release does not wait for the queue's thread; the thread ends the
  // queue once its exchange is cut short.
  q->rel_ref();
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 3; }));
  EXPECT_EQ(c.dequeued, 3);
  EXPECT_EQ(c.cancelled, 0);
}

// The last release may come from a transaction holding the
// configuration read lock while a reconfiguration waits for it and the
// queue's thread waits behind that: the release must not wait for the
// queue's thread.
TEST_F(MachineQueueTest, ReleaseUnderTheConfigurationLockDoesNotWait) {
  const char* fn = "test";
  AckingPeer peer;
  ASSERT_EQ(peer.start(), "");
  vd::configLock(vd::frameworkConfigLock(), vd::LockMode::kRead, fn);
  std::thread writer([&] {
    vd::ConfigLockGuard g(vd::frameworkConfigLock(), vd::LockMode::kWrite, fn);
  });
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  // The queue's thread has connected and now waits for the lock.
  ASSERT_TRUE(peer.waitFor([&] { return peer.authenticated() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  q->rel_ref();
  vd::configUnlock(vd::frameworkConfigLock(), fn);
  writer.join();
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 1; }));
  EXPECT_EQ(c.dequeued, 1);
}

TEST_F(MachineQueueTest, CancelTransactionsCancelsAndSettles) {
  MachineQueue* q = new MachineQueue("test", "node2", 1, SOCK_TYPE_STREAM);
  q->blockQueue();
  for (int i = 1; i <= 3; ++i) q->enQueue(new TestTx(c, i, -1), nullptr);
  q->cancelTransactions();
  EXPECT_EQ(c.cancelled, 3);
  EXPECT_EQ(c.dequeued, 3);
  EXPECT_EQ(c.destroyed, 3);
  q->rel_ref();
  EXPECT_EQ(c.destroyed, 3);
}

// A step's purge takes its own transaction out of the queue: cancelled,
// dequeued and released by the queue once; the others still go, in
// order. A transaction not queued is left alone.
TEST_F(MachineQueueTest, PurgeTakesOneTransactionOut) {
  AckingPeer peer;
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->blockQueue();
  TestTx* mine = new TestTx(c, 2, -1);
  mine->get_ref("step");
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  q->enQueue(mine, nullptr);
  q->enQueue(new TestTx(c, 3, -1), nullptr);
  Thread::gainControl();
  mine->purge();
  EXPECT_EQ(c.cancelled, 1);
  EXPECT_EQ(c.dequeued, 1);
  EXPECT_EQ(c.destroyed, 0);
  EXPECT_EQ(mine->display_ref(), 1);
  EXPECT_EQ(q->pendingCount(), 2);
  mine->purge();
  Thread::loseControl();
  EXPECT_EQ(c.cancelled, 1);
  q->unBlockQueue();
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 2; }));
  EXPECT_EQ(peer.ackedIds(), std::vector<int>({1, 3}));
  mine->rel_ref("step");
  EXPECT_EQ(c.destroyed, 3);
  q->rel_ref();
}

// A purge while an exchange is in progress settles that transaction too,
// without waiting; the attempt's outcome is dropped and nothing is
// settled twice.
TEST_F(MachineQueueTest, CancelDuringAnExchangeSettlesOnce) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  peer.misbehave(Misbehaviour::kSilentAfterHeader);
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  q->enQueue(new TestTx(c, 2, -1), nullptr);
  ASSERT_TRUE(peer.waitFor([&] { return peer.headers(kTestCommand) == 1; }));
  q->cancelTransactions();
  EXPECT_EQ(c.cancelled, 2);
  EXPECT_EQ(c.dequeued, 2);
  EXPECT_EQ(q->pendingCount(), 0);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 2; }));
  EXPECT_EQ(c.reinits, 0);
  q->rel_ref();
  EXPECT_EQ(c.dequeued, 2);
}

TEST_F(MachineQueueTest, BlockedQueueResumesOnUnblock) {
  QueueTimings t = MachineQueue::timings();
  t.block_limit_ms = 600000;
  MachineQueue::setTimings(t);
  AckingPeer peer;
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->blockQueue();
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer.headers(kTestCommand), 0);
  EXPECT_TRUE(q->isBlocked());
  q->unBlockQueue();
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 1; }));
  EXPECT_EQ(peer.ackedIds(), std::vector<int>({1}));
  q->rel_ref();
}

TEST_F(MachineQueueTest, BlockLiftsAfterItsLimit) {
  AckingPeer peer;
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->blockQueue();
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 1; }));
  EXPECT_FALSE(q->isBlocked());
  q->rel_ref();
}

// An idle connection is closed with the end-of-transmission command; the
// next transaction opens a new one.
TEST_F(MachineQueueTest, IdleConnectionEndsWithEot) {
  AckingPeer peer;
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->enQueue(new TestTx(c, 1, -1), nullptr);
  q->enQueue(new TestTx(c, 2, -1), nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 2; }));
  ASSERT_TRUE(peer.waitFor([&] { return peer.endOfConnections() == 1; }));
  EXPECT_EQ(peer.authenticated(), 1);
  q->enQueue(new TestTx(c, 3, -1), nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.destroyed == 3; }));
  EXPECT_EQ(peer.authenticated(), 2);
  q->rel_ref();
}

// Misbehaving peers fail one attempt each, within the stream time-out:
// silence at the hello, silence after the header, a close after the
// header, an answer of the wrong type.
TEST_F(MachineQueueTest, MisbehavingPeersFailTheAttempt) {
  for (Misbehaviour m : {Misbehaviour::kNeverAnswer, Misbehaviour::kSilentAfterHeader,
                         Misbehaviour::kCloseAfterHeader, Misbehaviour::kNone}) {
    TxCounters cc;
    ScriptedPeer peer(vd_test::kPeerAddress);
    peer.misbehave(m);
    // kNone: the peer answers a text where an acknowledgement belongs.
    peer.on(kTestCommand, [](ScriptedRequest& r) {
      int id;
      r.readInt(id);
      r.stream.encode();
      string text("seven");
      r.stream.route(text);
      r.stream.endofrecord(1);
    });
    ASSERT_EQ(peer.start(), "");
    MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
    q->enQueue(new TestTx(cc, 1, 0), nullptr);
    ASSERT_TRUE(waitUntil([&] { return cc.destroyed == 1; })) << static_cast<int>(m);
    EXPECT_EQ(cc.gave_up, 1);
    EXPECT_EQ(cc.succeeded, 0);
    q->rel_ref();
  }
}

// The synchronous form runs on the caller's thread and returns when the
// transaction has ended, with the outcome word.
TEST_F(MachineQueueTest, SynchronousQueueReturnsWithOutcome) {
  AckingPeer peer;
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->setSynchronous(10);
  ASSERT_EQ(q->enQueue(new TestTx(c, 1, 3), nullptr), 1);
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.succeeded, 1);
  EXPECT_EQ(q->outcome(), 0);
  peer.misbehave(Misbehaviour::kCloseAfterHeader);
  ASSERT_EQ(q->enQueue(new TestTx(c, 2, 2), nullptr), 1);
  EXPECT_EQ(c.destroyed, 2);
  EXPECT_EQ(c.gave_up, 1);
  EXPECT_EQ(peer.headers(kTestCommand), 4);
  EXPECT_EQ(q->outcome(), 1);
  q->rel_ref();
}

// The last reference of a synchronous queue may go from inside its own
// run (a transaction's reInit here): the run stops, the queue settles
// what is pending and goes, and enQueue returns.
TEST_F(MachineQueueTest, SynchronousQueueReleasedFromInsideItsRun) {
  ScriptedPeer peer(vd_test::kPeerAddress);
  peer.misbehave(Misbehaviour::kCloseAfterHeader);
  ASSERT_EQ(peer.start(), "");
  MachineQueue* q = new MachineQueue("test", "node2", peer.port(), SOCK_TYPE_STREAM);
  q->setSynchronous(10);
  TestTx* t = new TestTx(c, 1, -1);
  t->onReInit = [q](TestTx* self) {
    self->onReInit = nullptr;
    q->rel_ref();
    return 1;
  };
  EXPECT_EQ(q->enQueue(t, nullptr), 1);
  EXPECT_EQ(c.reinits, 1);
  EXPECT_EQ(c.dequeued, 1);
  EXPECT_EQ(c.cancelled, 0);
  EXPECT_EQ(c.destroyed, 1);
}

// A kind-1 queue on a Unix path, synchronous as the starter's is.
TEST_F(MachineQueueTest, UnixPathQueueDeliversAndGivesUpWithOutcomeTwo) {
  vd_test::TempDir dir;
  AckingPeer peer;
  std::string path = dir.file("startd_sun");
  ASSERT_EQ(peer.startUnix(path), "");
  MachineQueue* q = new MachineQueue(path.c_str(), SOCK_TYPE_STREAM);
  EXPECT_STREQ(q->identity().c_str(), ("path " + path).c_str());
  q->setSynchronous(10);
  q->enQueue(new TestTx(c, 1, 3), nullptr);
  EXPECT_EQ(peer.ackedIds(), std::vector<int>({1}));
  EXPECT_EQ(q->outcome(), 0);
  peer.stop();
  q->enQueue(new TestTx(c, 2, 1), nullptr);
  EXPECT_EQ(q->outcome(), 2);
  EXPECT_EQ(c.destroyed, 2);
  q->rel_ref();
}

// A queue's birth and end as the locking trace shows them: the
// end-of-transmission command's reference, the queue's own named by path
// or port, and the command's release.
class MachineQueueTraceTest : public vd_test::PrinterTest {};

TEST_F(MachineQueueTraceTest, ConstructorAndDestructorTraceTheirReferences) {
  install(D_ALWAYS | D_LOCKING);
  const char* ctor = "MachineQueue::MachineQueue(const char*, SocketType)";
  struct Case {
    MachineQueue* q;
    std::string identity;
  };
  const char* path = "/tmp/none/.vandl_startd_sun";
  for (Case k : {Case{new MachineQueue(path, SOCK_TYPE_STREAM), std::string("path ") + path},
                 Case{new MachineQueue("startd", "node2", 9611, SOCK_TYPE_STREAM), "port 9611"}}) {
    k.q->rel_ref();
    std::string log = printed();
    EXPECT_NE(log.find(std::string(ctor) + ": Transaction reference count incremented to 1\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string(ctor) + ": Machine Queue " + k.identity + " reference count incremented to 1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("MachineQueue::~MachineQueue(): Transaction reference count decremented to 0\n"),
              std::string::npos)
        << log;
  }
}

}  // namespace
