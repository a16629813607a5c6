/*
 * Checks the exact text that the lock guards write to the log under D_LOCKING, and that without
 * the flag they write nothing and compute no state. takeEveryFamily() drives both cases by taking
 * and releasing locks through each guard type in a fixed order, so one ordered list of lines
 * describes the whole run. install() has to come before the locks are taken, since it sets the
 * flags in force. bodies() then strips the time stamps so that the captured lines can be compared.
 */
#include "vdapi/sync/lock_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "vdapi/tests/log/log_test_support.h"

namespace {

// A lock that counts how often its state text is asked for.
class CountingInternal : public SemInternal {
 public:
  // Starts like the plain Semaphore(1, 0) used elsewhere in these tests, so only the counting
  // differs.
  CountingInternal(std::atomic<int>* asked, bool config) : SemInternal(1, 0, config), asked_(asked) {}
  // Counts the call, then returns the base class's text. The counter is reached through a pointer,
  // so this const method can change it and the test can read it from outside.
  const char* state() const override {
    (*asked_)++;
    return SemInternal::state();
  }

 private:
  std::atomic<int>* asked_;
};

class CountingSemaphore : public Semaphore {
 public:
  // Plugs the counting internal into an ordinary Semaphore, so the guards use it with no knowledge
  // of the test.
  explicit CountingSemaphore(std::atomic<int>* asked) : Semaphore(new CountingInternal(asked, false)) {}
};

// The log's lines without their time stamps.
std::vector<std::string> bodies(const std::string& text) {
  // The stamp takes the first 15 characters of a line. A line of 15 characters or fewer is kept
  // whole, so unexpected output still shows up in a failed comparison.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 15 ? line.substr(15) : line);
  return out;
}

class LockTraceTest : public vd_test::PrinterTest {};

// Each guard has a block of its own, so it releases its lock before the next one asks. Without the
// blocks the second write request on `valued` would wait for a lock this same thread holds.
void takeEveryFamily(Semaphore& named, Semaphore& valued, SemaphoreConfig& config) {
  { vd::NamedLockGuard g(named, vd::LockMode::kRead, "int Machine::getLastKnownVersion()", "protocol lock"); }
  { vd::NamedLockGuard g(named, vd::LockMode::kWrite, "static Machine* Machine::find_machine(char*)", "MachineSync"); }
  { vd::ValueLockGuard g(valued, vd::LockMode::kWrite, "int LmDaemon::getJobid()", "jobid lock"); }
  { vd::ValueLockGuard g(valued, vd::LockMode::kRead, "void f()", "ScheddStep lock"); }
  { vd::ValueLockGuard g(valued, vd::LockMode::kWrite, "void g()", "globalScheddReservationTreeLock", "RES: "); }
  { vd::TreeLockGuard g(valued, vd::LockMode::kRead, "void t()", "globalScheddTreeLock"); }
  { vd::TreeLockGuard g(valued, vd::LockMode::kWrite, "void u()", "globalScheddTreeLock"); }
  { vd::ConfigLockGuard g(config, vd::LockMode::kRead, "void h()"); }
  { vd::ConfigLockGuard g(config, vd::LockMode::kWrite, "void k()"); }
}

TEST_F(LockTraceTest, EachFamilyWritesItsLinesUnderDLocking) {
  install(D_LOCKING);
  Semaphore named(1, 0), valued(1, 0);
  SemaphoreConfig config;
  takeEveryFamily(named, valued, config);
  // Three lines for each guard: attempt, got, release. The value is 1 when free and 0 while held,
  // for a read as well as a write. Named and value guards write the release line while still
  // holding the lock, but the configuration guard writes it afterwards, hence "Unlocked" there.
  // Tree guards differ from value guards only in the word "lock" that ends the name in the "Got"
  // line.
  const std::vector<std::string> want = {
      "LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for read.  Current state is "
      "Unlocked, 0 shared locks",
      "int Machine::getLastKnownVersion() : Got protocol lock read lock.  state = Shared, 1 shared locks",
      "LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock.  state = Shared, 1 shared locks",
      "LOCK: (static Machine* Machine::find_machine(char*)) Attempting to lock MachineSync for write.  Current "
      "state is Unlocked, 0 shared locks",
      "static Machine* Machine::find_machine(char*) : Got MachineSync write lock.  state = Exclusive, 0 shared "
      "locks",
      "LOCK: (static Machine* Machine::find_machine(char*)) Releasing lock on MachineSync.  state = Exclusive, 0 "
      "shared locks",
      "int LmDaemon::getJobid(): Attempting to get jobid lock, value = 1",
      "int LmDaemon::getJobid(): Got jobid lock, value = 0",
      "int LmDaemon::getJobid(): Releasing jobid lock, value = 0",
      "void f(): Attempting to get share of ScheddStep lock, value = 1",
      "void f(): Got share of ScheddStep lock, value = 0",
      "void f(): Releasing ScheddStep lock, value = 0",
      "RES: void g(): Attempting to get globalScheddReservationTreeLock, value = 1",
      "RES: void g(): Got globalScheddReservationTreeLock, value = 0",
      "RES: void g(): Releasing globalScheddReservationTreeLock, value = 0",
      "void t(): Attempting to get share of globalScheddTreeLock, value = 1",
      "void t(): Got share of globalScheddTreeLock lock, value = 0",
      "void t(): Releasing globalScheddTreeLock, value = 0",
      "void u(): Attempting to get globalScheddTreeLock, value = 1",
      "void u(): Got globalScheddTreeLock lock, value = 0",
      "void u(): Releasing globalScheddTreeLock, value = 0",
      "LOCK: void h(): Attempting to lock Configuration for read, (Current state is Unlocked)",
      "void h(): Got Configuration read lock, (Current state is Shared, shared locks = 1)",
      "LOCK: void h(): Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)",
      "LOCK: void k(): Attempting to lock Configuration for write, (Current state is Unlocked)",
      "void k(): Got Configuration write lock, (Current state is Exclusive)",
      "LOCK: void k(): Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)",
  };
  EXPECT_EQ(bodies(printed()), want);
}

TEST_F(LockTraceTest, WithoutDLockingNothingIsWrittenAndNoStateIsComputed) {
  // Other flags are on, so the silence is due to the missing D_LOCKING and not to a log that is
  // switched off.
  install(D_ALWAYS | D_FULLDEBUG);
  std::atomic<int> asked{0};
  CountingSemaphore named(&asked);
  Semaphore valued(1, 0);
  SemaphoreConfig config;
  takeEveryFamily(named, valued, config);
  EXPECT_EQ(printed(), "");
  // Building the state text costs work on every lock, so it must not be asked for when no line
  // will be written.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_STREQ(named.state(), "Unlocked");  // the counter does count
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(LockTraceTest, FreeFormValueLinesNameTheModeThemselves) {
  install(D_LOCKING);
  Semaphore lock(1, 0);
  vd::valueTrace(lock, "int JobQueue::store(Job*, int)", "Attempting to lock Job Queue Database for write");
  // valueTrace() only writes a line and takes no lock, so the value stays 1 even in a line about
  // releasing. The blank at the end of this text is kept, which is why one stands before the comma
  // in the expected line.
  vd::valueTrace(lock, "void r()", "Releasing lock on Reservation node1.4.r ", "RES: ");
  EXPECT_EQ(bodies(printed()), (std::vector<std::string>{
                                   "int JobQueue::store(Job*, int): Attempting to lock Job Queue Database for "
                                   "write, value = 1",
                                   "RES: void r(): Releasing lock on Reservation node1.4.r , value = 1",
                               }));
}

}  // namespace
