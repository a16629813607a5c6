// The central manager's reservation transactions (124, 125, 126) and the
// synchronisation 131 → 132, on real record streams with the test as the
// central manager, against the real reservation queue file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "schedd/reservation_requests.h"
#include "schedd/reservation_transactions.h"
#include "schedd/simple_requests.h"
#include "schedd/tests/peer_exchange.h"
#include "schedd/tests/step_test_support.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/history/history_file.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/reservation.h"
#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using namespace step_test;
using peer_test::Exchange;

// Drives the reservation handlers through an Exchange: the test serves one transaction, writes a
// request, reads the integer answer and joins. It then compares two places that must agree: the
// tree, read under globalScheddReservationTreeLock, and the queue file, read through queueDoor.
// Single changes and removals go through the fixture's helpers. In the synchronisation tests the
// daemon is the one that opens the talk, so executeCommand runs on a second thread while the test
// plays the other end of the stream.
class ReservationTest : public StepTest {
 protected:
  // The base set-up goes first because daemon_ must exist before it can be given a queue. Tests on
  // plain StepTest skip this step, and the -9 case depends on that.
  void SetUp() override {
    StepTest::SetUp();
    ASSERT_EQ(daemon_->createReservationQueue(), nullptr);
  }
  // Must name the same path that the accounting test stats, or its size checks look at the wrong
  // file.
  std::string extraConfig() override { return "RESERVATION_HISTORY = " + dir_ + "/reservation_history\n"; }

  // Number 5 gives the id "node1.5.r". The caller owns the result: change() deletes what it is
  // passed, while the synchronisation tests delete theirs after routing.
  static Reservation* reservation(int number, int duration) {
    Reservation* r = new Reservation();
    r->createRid(string("node1"), number);
    r->setDuration(duration);
    return r;
  }
  // The ids the tree holds.
  std::set<std::string> treeIds() {
    std::vector<Reservation*> all;
    // The lock covers only the collecting. The ids are read after it is released, so each
    // reservation's reference is given back only once its id has been copied into the set.
    daemon_->globalScheddReservationTreeLock.pr();
    daemon_->collectReservations(all, "test");
    daemon_->globalScheddReservationTreeLock.v();
    std::set<std::string> ids;
    for (Reservation* r : all) {
      ids.insert(r->id().c_str());
      r->rel_ref("test");
    }
    return ids;
  }
  // Gives -1 for an id the tree does not hold. The duration is copied out before the lock is
  // released, because no reference is held on the located reservation.
  int durationOf(const char* id) {
    daemon_->globalScheddReservationTreeLock.pr();
    Reservation* r = daemon_->locateReservation(string(id));
    int d = r ? r->duration() : -1;
    daemon_->globalScheddReservationTreeLock.v();
    return d;
  }
  // The stored reservations' ids, read back from the file.
  std::set<std::string> storedIds() {
    // The callbacks below capture nothing, so they reach the local set through this static
    // pointer. It is set anew on each call, and two calls must not overlap.
    static std::set<std::string>* seen;
    std::set<std::string> ids;
    seen = &ids;
    daemon_->queueDoor().withReservationQueue("test", [](ReservationQueue& q) {
      // The scan hands over a reservation object that the callback must delete. Returning 0 lets
      // the scan go on to the next one.
      return q.scan([](Reservation* r) {
        seen->insert(r->id().c_str());
        delete r;
        return 0;
      });
    });
    return ids;
  }
  // Deleting r after the request is harmless to the result: the handler builds its own object from
  // the stream, and that one ends up in the tree.
  int change(Reservation* r) {
    Exchange x;
    x.serve<ChangeReservationInboundTransaction>(machine("node1"));
    x.request([&](VdStream& w) {
      Element* e = r;
      w.route(e);
    });
    delete r;
    int a = x.answer();
    x.join();
    return a;
  }
  // The record is the id followed by the end time, in that order. A known and an unknown id are
  // both answered 0, so callers check the tree and the file for the effect.
  int remove(const char* id, int end) {
    Exchange x;
    x.serve<RemoveReservationInboundTransaction>(machine("node1"));
    x.request([&](VdStream& w) {
      string rid(id);
      w.route(rid);
      xdr_int(w.xdrs(), &end);
    });
    int a = x.answer();
    x.join();
    return a;
  }
  // Empties the tree before the base tear-down, while the daemon is still there. The reference
  // from collecting is given back after the drop, so r stays valid throughout. The lock is taken
  // with p() here because the tree is altered, where the readers above use pr().
  void TearDown() override {
    if (daemon_) {
      daemon_->globalScheddReservationTreeLock.p();
      std::vector<Reservation*> all;
      daemon_->collectReservations(all, "test");
      for (Reservation* r : all) {
        daemon_->dropReservation(r, "tree");
        r->rel_ref("test");
      }
      daemon_->globalScheddReservationTreeLock.v();
    }
    StepTest::TearDown();
  }
};

// Without a reservation queue no number can be given: the request is
// answered -9 at once and nothing goes to the central manager.
TEST_F(StepTest, WithoutAReservationQueueARequestIsAnsweredNoNumber) {
  Exchange x;
  x.serve<MakeReservationInboundTransaction>(machine("node1"));
  x.request([&](VdStream& w) {
    VdMakeReservationParms p;
    p.setMethod(VdMakeReservationParms::kNodes);
    p.setNodeCount(1);
    p.setDuration(30);
    Element* e = &p;
    w.route(e);
  });
  EXPECT_EQ(x.answer(), -9);
  x.join();
  EXPECT_TRUE(daemon_->reportCommands().empty());
}

TEST_F(ReservationTest, AChangeStoresANewReservationOrReplacesAKnownOne) {
  EXPECT_EQ(change(reservation(5, 60)), 0);
  EXPECT_EQ(treeIds(), std::set<std::string>{"node1.5.r"});
  EXPECT_EQ(storedIds(), std::set<std::string>{"node1.5.r"});
  // The ids are the same before and after this second change, so only the duration, 60 turned 90,
  // tells a replacement from a change that was ignored.
  EXPECT_EQ(change(reservation(5, 90)), 0);
  EXPECT_EQ(treeIds(), std::set<std::string>{"node1.5.r"});
  EXPECT_EQ(durationOf("node1.5.r"), 90);
  EXPECT_EQ(storedIds(), std::set<std::string>{"node1.5.r"});
}

TEST_F(ReservationTest, ARemoveRecordsTheEndOnlyWithReservationAccountingOn) {
  std::string history = dir_ + "/reservation_history";
  daemon_->initHistoryFiles();
  std::atomic<int>& word = daemon_->historySettings().accounting;
  // Clears the reservation bit alone and keeps the other accounting bits. It follows
  // initHistoryFiles so that the removal of 6 runs with the bit off.
  word.fetch_and(~kAcctReservation);
  ASSERT_EQ(change(reservation(6, 60)), 0);
  ASSERT_EQ(change(reservation(7, 60)), 0);
  EXPECT_EQ(remove("node1.6.r", 1000), 0);
  struct stat st {};
  // A missing file and an empty one both count as nothing recorded. The size is looked at only
  // when stat succeeded.
  EXPECT_TRUE(stat(history.c_str(), &st) != 0 || st.st_size == 0);
  // The master's switch makes the history object the last reading left out.
  daemon_->switchAccounting(kAcctReservation, true);
  EXPECT_EQ(remove("node1.7.r", 2000), 0);
  ASSERT_EQ(stat(history.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_TRUE(treeIds().empty());
  EXPECT_TRUE(storedIds().empty());
  // Unknown: still 0.
  EXPECT_EQ(remove("node1.99.r", 1), 0);
}

TEST_F(ReservationTest, ARemoveWithoutItsEndTimeIsRefusedAndKeepsTheReservation) {
  ASSERT_EQ(change(reservation(8, 60)), 0);
  Exchange x;
  x.serve<RemoveReservationInboundTransaction>(machine("node1"));
  // The record ends after the id, so reading the end time fails. The -1 must come before anything
  // is removed, hence the checks on both the tree and the file.
  x.request([&](VdStream& w) {
    string rid("node1.8.r");
    w.route(rid);
  });
  EXPECT_EQ(x.answer(), -1);
  x.join();
  EXPECT_EQ(treeIds(), std::set<std::string>{"node1.8.r"});
  EXPECT_EQ(storedIds(), std::set<std::string>{"node1.8.r"});
}

TEST_F(ReservationTest, AJobBindRebindsAndStoresTheStep) {
  ScheddStep* s = addStep(30, STATE_IDLE);
  // The requested id, 3, differs from the bound one, 4, so the checks show that the binding comes
  // from the record and that the request is cleared.
  s->step()->requestedReservationId() = "node1.3.r";
  auto bind = [&](const std::string& step, const char* res) {
    Exchange x;
    x.serve<JobBindInboundTransaction>(machine("node1"));
    x.request([&](VdStream& w) {
      string sid(step.c_str()), rid(res);
      w.route(sid);
      w.route(rid);
    });
    int a = x.answer();
    x.join();
    return a;
  };
  EXPECT_EQ(bind(s->id().c_str(), "node1.4.r"), 0);
  EXPECT_EQ(std::string(s->step()->reservationId().c_str()), "node1.4.r");
  EXPECT_TRUE(s->step()->requestedReservationId().length() == 0);
  // A step the daemon does not know is answered 0 as well.
  EXPECT_EQ(bind("node1.99.0", "node1.4.r"), 0);
}

TEST_F(ReservationTest, TheSynchronisationSendsOursAndAppliesTheirs) {
  ASSERT_EQ(change(reservation(10, 60)), 0);
  ASSERT_EQ(change(reservation(11, 60)), 0);
  // 131 answers 1 and queues the synchronisation.
  {
    Exchange x;
    x.serve<SendAllReservationsInboundTransaction>(machine("node1"));
    x.request([](VdStream&) {});
    EXPECT_EQ(x.answer(), 1);
    x.join();
  }
  ASSERT_EQ(daemon_->reportCommands(), std::vector<int>({132}));

  // The test runs a transaction of its own and holds a reference, so that status and counts can
  // still be read after executeCommand has returned.
  ReservationSyncOutboundTransaction* t = new ReservationSyncOutboundTransaction();
  t->get_ref("test");
  // The low byte, 0x84, is 132, the code queued above.
  EXPECT_EQ(t->routeFlag(), 0x23000084);
  Exchange x;
  std::thread runner([&] { t->executeCommand(x.daemonStream()); });
  struct {
    int marker = 0;
  } r;
  {
    VdStream& s = x.peer();
    s.decode();
    std::set<std::string> sent;
    // The list has no count in front: the first element that is not a reservation ends it.
    // Collecting into a set keeps the check independent of the order sent.
    for (;;) {
      Element* e = nullptr;
      ASSERT_TRUE(Element::route_decode(s, e));
      if (e->sub_type() != kTypeReservation) {
        EXPECT_TRUE(e->to_int(r.marker));
        vd::freeElement(e);
        break;
      }
      sent.insert(static_cast<Reservation*>(e)->id().c_str());
      vd::freeElement(e);
    }
    EXPECT_EQ(sent, (std::set<std::string>{"node1.10.r", "node1.11.r"}));
    EXPECT_EQ(r.marker, -1);
    // The rest of the daemon's record is consumed before the stream is turned round to write the
    // reply.
    s.skiprecord();
    s.encode();
    // A replacement for 11 and a new one with a number of the central
    // manager's, then an integer element of any value.
    Reservation* repl = reservation(11, 45);
    Reservation* fresh = reservation(40, 30);
    for (Reservation* q : {repl, fresh}) {
      Element* e = q;
      s.route(e);
      delete q;
    }
    Element* end = Element::allocate_int(7);
    s.route(end);
    vd::freeElement(end);
    ASSERT_TRUE(s.endofrecord(1));
    EXPECT_EQ(x.answer(), 0);
  }
  // Joining first means the transaction has finished with its status and counts before they are
  // read. Both counts are 2: 10 and 11 went out, 11 and 40 came in, and the closing elements are
  // not counted.
  runner.join();
  EXPECT_EQ(t->status(), 1);
  EXPECT_EQ(t->sent(), 2);
  EXPECT_EQ(t->received(), 2);
  t->rel_ref("test");
  EXPECT_EQ(treeIds(), (std::set<std::string>{"node1.10.r", "node1.11.r", "node1.40.r"}));
  EXPECT_EQ(durationOf("node1.11.r"), 45);
  EXPECT_EQ(storedIds(), (std::set<std::string>{"node1.10.r", "node1.11.r", "node1.40.r"}));
  // The numbering never hands out 40 again.
  int next = daemon_->queueDoor().withReservationQueue("test", [](ReservationQueue& q) { return q.getCluster(); });
  EXPECT_GT(next, 40);
}

TEST_F(ReservationTest, AnUnexpectedElementEndsTheListAndWhatCameBeforeIsApplied) {
  ReservationSyncOutboundTransaction* t = new ReservationSyncOutboundTransaction();
  t->get_ref("test");
  Exchange x;
  std::thread runner([&] { t->executeCommand(x.daemonStream()); });
  VdStream& s = x.peer();
  s.decode();
  Element* e = nullptr;
  // With an empty tree the very first element is already the closing marker.
  ASSERT_TRUE(Element::route_decode(s, e));
  int marker = 0;
  EXPECT_TRUE(e->to_int(marker));
  EXPECT_EQ(marker, -1);
  vd::freeElement(e);
  s.skiprecord();
  s.encode();
  Reservation* fresh = reservation(41, 30);
  e = fresh;
  s.route(e);
  delete fresh;
  // Neither a reservation nor an integer: it closes the list just as the integer does, and the
  // acknowledgement is still 0.
  e = Element::allocate_string(string("not a reservation"));
  s.route(e);
  vd::freeElement(e);
  ASSERT_TRUE(s.endofrecord(1));
  EXPECT_EQ(x.answer(), 0);
  runner.join();
  t->rel_ref("test");
  EXPECT_EQ(treeIds(), std::set<std::string>{"node1.41.r"});
}

TEST_F(ReservationTest, AReceiveFailureAppliesWhatArrivedWithoutAnAcknowledgement) {
  ReservationSyncOutboundTransaction* t = new ReservationSyncOutboundTransaction();
  t->get_ref("test");
  Exchange x;
  std::thread runner([&] { t->executeCommand(x.daemonStream()); });
  VdStream& s = x.peer();
  s.decode();
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(s, e));
  vd::freeElement(e);
  s.skiprecord();
  s.encode();
  Reservation* fresh = reservation(42, 30);
  e = fresh;
  s.route(e);
  delete fresh;
  // The record ends with no closing element, so the daemon's next read fails. Reservation 42 is
  // kept, but the status is 0 instead of 1.
  ASSERT_TRUE(s.endofrecord(1));
  runner.join();
  EXPECT_EQ(t->status(), 0);
  t->rel_ref("test");
  EXPECT_EQ(treeIds(), std::set<std::string>{"node1.42.r"});
  EXPECT_TRUE(x.nothingMoreSent());
}

// A reservation for a step (method 9) whose lock another thread holds goes
// to the central manager only once the lock is released; with nobody to
// take it, the command then gets -8.
TEST_F(ReservationTest, AReservationForALockedStepGoesOutOnlyAfterTheLockIsReleased) {
  ScheddStep* s = addStep(70, STATE_IDLE);
  ASSERT_NE(s, nullptr);
  // Uid and name match those put in the request below.
  vd::PeerIdentity user = peer_test::provedUser(1001, "vdtest1");
  vd_test::ScopedLogCapture log(~0ULL);
  s->stepLock.p();  // held as a status update would hold it
  Exchange x;
  x.provePeer(&user);
  x.serve<MakeReservationInboundTransaction>(machine("node1"));
  x.request([&](VdStream& w) {
    VdMakeReservationParms p;
    p.setMethod(VdMakeReservationParms::kJobStep);
    p.stepId() = "node1.70.0";
    p.setUid(1001);  // the requester names itself, as the library's call does
    p.userName() = "vdtest1";
    Element* e = &p;
    w.route(e);
  });
  // Gives the handler time to reach the locked step. Without the pause, the count of 0 could
  // merely mean that it had not got that far.
  vd_test::settle();
  auto forwarded = [&] {
    std::vector<int> c = daemon_->reportCommands();
    return std::count(c.begin(), c.end(), 123);
  };
  EXPECT_EQ(forwarded(), 0) << "forwarded while the step was locked";
  s->stepLock.v();
  // Reading the answer first makes the count below final, since forwarding comes before the -8.
  // The join must stay after the unlock: the handler cannot finish while the step is held.
  EXPECT_EQ(x.answer(), -8) << log.text();
  EXPECT_EQ(forwarded(), 1);
  x.join();
}

}  // namespace
