// Many steps on two machines changed from several threads at once:
// reports from both machines, forced updates, cancelled orders of one
// machine (as its purge cancels them) and removals. Nothing may deadlock
// (every wait is bounded) and the counters must equal a recount.
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "schedd/tests/step_test_support.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/peer.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/sync/thread.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using step_test::StepTest;

// Cancels the orders caught for machine `m`, as a purge of that machine
// cancels its queue.
void cancelOrdersOf(step_test::StepDaemon& d, const std::string& m) {
  std::vector<step_test::Order> mine;
  {
    std::lock_guard<std::mutex> g(d.mu);
    for (auto it = d.orders.begin(); it != d.orders.end();) {
      if (it->machine == m) {
        mine.push_back(*it);
        it = d.orders.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& o : mine) {
    o.t->cancel();
    o.t->rel_ref("test");
  }
}

TEST_F(StepTest, ConcurrentReportsForcedUpdatesPurgesAndRemovalsKeepTheCounters) {
  std::vector<ScheddStep*> steps;
  for (int i = 0; i < 100; i++) {
    steps.push_back(addStep(1000 + i, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING,
                            i % 2 ? MODE_PARALLEL : MODE_SERIAL, i % 3 != 0));
  }
  std::atomic<bool> stop{false};
  auto reporter = [&](const char* m, unsigned seed) {
    std::mt19937 rng(seed);
    const int kCodes[] = {Status::READY, Status::RUNNING, Status::COMPLETE, Status::REJECTED,
                          Status::REMOVED, Status::VACATED, Status::VACATING, Status::PREEMPTED};
    for (int k = 0; k < 1500 && !stop; k++) reportIfListed(steps[rng() % steps.size()], m, kCodes[rng() % 8]);
  };
  auto forcer = [&] {
    std::mt19937 rng(7);
    for (int k = 0; k < 300 && !stop; k++) {
      ScheddStep* s = steps[rng() % steps.size()];
      int i = static_cast<int>(rng() % 2);
      if (rng() % 2) {
        daemon_->forceIdle(s, i);
      } else {
        daemon_->forceRemove(s, i);
      }
    }
  };
  // m2's orders cancelled as a purge of that machine would.
  auto purger = [&] {
    for (int k = 0; k < 200 && !stop; k++) {
      cancelOrdersOf(*daemon_, "m2");
      std::this_thread::yield();
    }
  };
  auto remover = [&] {
    std::mt19937 rng(11);
    for (int k = 0; k < 200 && !stop; k++) {
      ScheddStep* s = steps[rng() % steps.size()];
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
      daemon_->doJobRemoveCommand(s);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reporter, "m1", 1u);
  threads.emplace_back(reporter, "m2", 2u);
  threads.emplace_back(forcer);
  threads.emplace_back(purger);
  threads.emplace_back(remover);
  for (auto& t : threads) t.join();
  // The forced updates end on threads of their own: wait for them.
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; })) << "the forced updates to end";
  daemon_->releaseOrders();
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

// One order of the central manager for `id`, as its transaction hands the
// stream to `op`: the id, then `more` (a second id or a value).
void order(LmDaemon& d, void (LmDaemon::*op)(VdStream&), const string& id,
           const std::function<void(VdStream&)>& more = nullptr) {
  vd_test::Encoder enc;
  string sid = id;
  enc.s.route(sid);
  if (more) more(enc.s);
  vd_test::Bytes b = enc.bytes();
  vd_test::Decoder dec(b);
  (d.*op)(dec.s);
}

// One step of two machines, everything aimed at it at once: both machines'
// reports, the central manager's starts, preempts, resumes, flags and
// priorities, forced updates, the cancelled orders of one machine and job
// queries reading the step while it changes; at the very end a remove.
TEST_F(StepTest, OrdersReportsAndQueriesRacingOnOneStepKeepItWhole) {
  ScheddStep* s = addStep(2000, STATE_RUNNING, {"m1", "m2"}, Status::RUNNING, MODE_PARALLEL);
  ASSERT_NE(s, nullptr);
  const string id = s->id();
  std::atomic<int> when{2000};
  auto reporter = [&](const char* m, unsigned seed) {
    std::mt19937 rng(seed);
    const int kCodes[] = {Status::READY,   Status::RUNNING,  Status::COMPLETE,  Status::REJECTED,
                          Status::VACATED, Status::VACATING, Status::PREEMPTED, Status::STARTING};
    for (int k = 0; k < 1500; k++) reportIfListed(s, m, kCodes[rng() % 8]);
  };
  auto manager = [&] {
    std::mt19937 rng(3);
    for (int k = 0; k < 400; k++) {
      switch (rng() % 5) {
        case 0: {
          // A start only takes an Idle step; any other is refused.
          JobStep copy;
          copy.setId(id);
          copy.setState(STATE_IDLE);
          copy.setMode(MODE_PARALLEL);
          copy.setDispatchTime(++when);
          for (const char* m : {"m1", "m2"}) copy.machineList().addMachine(step_test::machine(m), new Status());
          order(*daemon_, &LmDaemon::jobStartCommand, id, [&](VdStream& w) {
            Element* e = &copy;
            w.setRouteWord(0x32000003);
            w.route(e);
          });
          break;
        }
        case 1:
          order(*daemon_, &LmDaemon::jobPreemptCommand, id, [](VdStream& w) {
            string by("node1.1.0");
            w.route(by);
          });
          break;
        case 2:
          order(*daemon_, &LmDaemon::jobResumeCommand, id);
          break;
        case 3:
          order(*daemon_, &LmDaemon::jobFlagsCommand, id, [&](VdStream& w) {
            int flags = static_cast<int>(rng() % 2) * 0x10;
            xdr_int(w.xdrs(), &flags);
          });
          break;
        default:
          order(*daemon_, &LmDaemon::jobPrioCommand, id, [&](VdStream& w) {
            int prio = static_cast<int>(rng() % 100);
            xdr_int(w.xdrs(), &prio);
          });
      }
    }
  };
  auto forcer = [&] {
    std::mt19937 rng(5);
    for (int k = 0; k < 200; k++) {
      ScheddStep* held = daemon_->findStep(id, "test");
      if (!held) continue;
      daemon_->forceIdle(held, static_cast<int>(rng() % 2));
      held->rel_stepRef("test");
    }
  };
  auto purger = [&] {
    for (int k = 0; k < 200; k++) {
      cancelOrdersOf(*daemon_, "m2");
      std::this_thread::yield();
    }
  };
  std::atomic<int> answered{0};
  auto querier = [&] {
    vd::PeerIdentity root;
    root.method = vd::PeerMethod::kMunge;
    root.uid = 0;
    root.user = "root";
    root.in_cluster = true;
    for (int k = 0; k < 200; k++) {
      QueryParms parms;
      parms.setQueryFlags(k % 2 ? 0x1 : 0x4);
      parms.stepList().insert(id);
      vd::StepIdSet ids;
      datum unused{nullptr, 0};
      VdBufferStream out(&unused);
      vd::PeerScope as(&root);
      daemon_->queryCommand(out, parms, ids);
      if (!out.bytes().empty()) answered++;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reporter, "m1", 1u);
  threads.emplace_back(reporter, "m2", 2u);
  threads.emplace_back(manager);
  threads.emplace_back(forcer);
  threads.emplace_back(purger);
  threads.emplace_back(querier);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == 0; })) << "the forced updates to end";
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
  // The step still answers an order: a remove ends it.
  {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    daemon_->doJobRemoveCommand(s);
  }
  daemon_->releaseOrders();
  EXPECT_EQ(daemon_->counters(), daemon_->recount());
}

}  // namespace
