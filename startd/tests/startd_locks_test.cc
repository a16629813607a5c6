// The machine daemon's own locks, in one process: against the thread
// control (the tick may give the control up while it holds the daemon's
// lock) and against the log (a line written under the daemon's lock may
// rotate the log, whose hook then runs on that thread).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "startd/startd.h"
#include "tests/support/temp_dir.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/daemon_log_printer.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/sync/semaphore.h"
#include "vdapi/sync/thread.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using vd_test::eventually;

// Runs `fn` on a pool thread that holds the thread control, as the
// daemon's timer actions and transactions do.
void startWithControl(std::function<void()> fn) {
  int rc = vd_test::startFn(std::move(fn), 1);
  ASSERT_TRUE(rc >= 0 || rc == Thread::kQueued) << rc;
}

// The interleaving of a daemon that stopped at start-up: a connection's
// hello (which runs without the control) holds the machine table's lock;
// the tick, holding the daemon's lock, waits for the table and gives the
// control up; a 67 takes the control and builds the machine record, which
// needs the daemon's lock. Were that lock a plain mutex, the 67 would wait
// for it holding the control, and the tick would wait for the control
// forever.
TEST(StartdLocksTest, ARecordBuiltWhileTheTickWaitsForTheMachineTableStillComes) {
  string saved_host = OfficialHostname;
  OfficialHostname = "localhost";
  auto* daemon = new startd::Startd(startd::StartdOptions{});

  Machine::MachineSync->p();  // the hello's hold, on a thread without the control
  std::atomic<bool> tick_started{false}, tick_done{false}, record_started{false}, record_done{false};
  startWithControl([&] {
    tick_started = true;
    daemon->tick();
    tick_done = true;
  });
  ASSERT_TRUE(eventually([&] { return tick_started.load(); })) << "the tick never started";
  // This body gets the control only once the tick has given it up: in its
  // wait for the machine table, with the daemon's lock held.
  startWithControl([&] {
    record_started = true;
    vd::freeElement(daemon->currentRecord());
    record_done = true;
  });
  EXPECT_TRUE(eventually([&] { return record_started.load(); })) << "the tick kept the control";
  Machine::MachineSync->v();

  bool both = eventually([&] { return tick_done.load() && record_done.load(); });
  EXPECT_TRUE(both) << "the tick " << (tick_done ? "ended" : "still waits") << ", the record "
                    << (record_done ? "came" : "never came");
  // Threads that still wait use the daemon: it stays.
  if (both) delete daemon;
  OfficialHostname = saved_host;
}

// The master's 112 logs its line under the daemon's lock; with a log that
// is full, that line rotates it, and the rotation hook runs on the same
// thread. The hook takes a lock of its own, so the order is answered and
// the rotated log is noted.
TEST(StartdLocksTest, ALineThatFillsTheLogUnderTheDaemonsLockRotatesIt) {
  vd_test::TempDir dir;
  auto* log = new vd::DaemonLogPrinter(dir.file("StartdLog").c_str(), 1, -1);
  ASSERT_EQ(log->open(nullptr), 0);
  auto* printer = new Printer(log, D_ALWAYS);
  printer->get_ref();
  Printer* saved_printer = Printer::defPrinter();
  Printer::setDefPrinter(printer);
  vd::DaemonLogPrinter::setRotationHook(&startd::Startd::onLogRotated);
  auto* daemon = new startd::Startd(startd::StartdOptions{});

  std::atomic<bool> done{false};
  startWithControl([&] {
    daemon->setSavelogs(true);
    done = true;
  });
  bool answered = eventually([&] { return done.load(); });
  vd::DaemonLogPrinter::setRotationHook(nullptr);
  Printer::setDefPrinter(saved_printer);
  EXPECT_TRUE(answered) << "the order still waits for the daemon's lock";
  EXPECT_NE(vd_test::TempDir::read(dir.file("StartdLog.old")).find("Saving of logs is switched on by the master."),
            std::string::npos);
  // A thread that still waits uses the daemon and the log: both stay.
  if (!answered) return;
  delete daemon;
  printer->rel_ref();
}

}  // namespace
