// The master's daemon table: which daemons run here, bringing the table
// in line with that, and stopping them. Waits for stopping daemons hold
// no lock and are bounded: a daemon that ignores SIGTERM gets SIGKILL.
#include <signal.h>

#include "master/master.h"
#include "master/master_util.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"

namespace {

constexpr char kListLock[] = "daemon_list_lock";

// The combination rule of validation results: 1 takes each result, 0 only
// a negative one, a negative one stays.
int combine(int rc, int next) {
  // Results 1, 0, 1 in turn give 0; a following -1 makes it -1, and after that no result changes
  // it.
  if (rc == 1) return next;
  if (rc == 0 && next < 0) return next;
  return rc;
}

const char* tf(int v) { return v == 1 ? "true" : "false"; }

}  // namespace

// In milliseconds, 60000 before scaling. awaitStopped grants it to each daemon in turn, so several
// that ignore SIGTERM can take several times as long.
int Master::stopBoundMs() { return vd::scaleInterval(60000); }

void Master::runnableDaemons(std::vector<int>& runnable) {
  static const char* const kFn = "void Master::runnableDaemons(SimpleVector<int>&)";
  // Old content is dropped and a slot that gets no value below stays 0.
  runnable.assign(kSlots, 0);
  std::vector<string> cms = splitWords(param("CENTRAL_MANAGER_LIST"));
  string self = localHost();
  // Only the first host of the list counts; with an empty list the slot stays 0 and cms[0] is not
  // read.
  runnable[kCentralManager] = (!cms.empty() && vd::nameCompare(self.c_str(), cms[0].c_str()) == 0) ? 1 : 0;
  if (runnable[kCentralManager]) dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", kFn);
  runnable[kStartd] = boolParam("STARTD_RUNS_HERE", 1);
  runnable[kSchedd] = boolParam("schedd_host", 0);
  runnable[kKbdd] = boolParam("KBDD_RUNS_HERE", 0);
  dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", kFn, tf(runnable[kStartd]));
  dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", kFn, tf(runnable[kSchedd]));
  dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", kFn, tf(runnable[kKbdd]));
}

// A trial run on throwaway objects: the table is neither read nor changed, so running daemons are
// not affected.
int Master::validateRunnableDaemons(std::vector<int>& runnable) {
  runnableDaemons(runnable);
  int result = 1;
  for (int i = 0; i < kSlots; ++i) {
    if (runnable[i] != 1) continue;
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
    // A new object has count 0; without this reference the release below would have nothing to
    // give back. That release deletes the object.
    d->get_ref(nullptr);
    int rc = d->validate();
    d->rel_ref(nullptr);
    result = combine(result, rc);
  }
  return result;
}

// Stopped daemons are handed to the caller in `removed` together with the table's reference. The
// caller must pass them to awaitStopped after this lock is released, since waiting here would
// block every user of the table.
int Master::startStopReconfig(std::vector<int>& runnable, std::vector<DaemonProcess*>& removed) {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kWrite, "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)",
                       kListLock);
  int result = 1;
  for (int i = 0; i < kSlots; ++i) {
    DaemonProcess*& slot = daemonList[i];
    // A slot that is empty and not wanted keeps this 1, which leaves the combined result as it is.
    int rc = 1;
    if (slot && runnable[i]) {
      rc = slot->validate();
      // A daemon whose new settings do not validate keeps its slot and is not reconfigured; its
      // result still reaches the caller.
      if (rc > 0) slot->reconfigDaemon();
    } else if (slot && !runnable[i]) {
      slot->terminateDaemon();
      removed.push_back(slot);
      slot = nullptr;
    } else if (!slot && runnable[i]) {
      DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
      d->get_ref(nullptr);
      rc = d->validate();
      if (rc < 1) {
        d->rel_ref(nullptr);
      } else {
        slot = d;
        d->startDaemonThread();
      }
    }
    result = combine(result, rc);
  }
  return result;
}

// Uses up one reference per entry. Call it with no lock held, as it can block for a long time.
void Master::awaitStopped(std::vector<DaemonProcess*>& stopped) {
  for (DaemonProcess* d : stopped) {
    if (!d->exitEvent().waitFor(stopBoundMs())) {
      d->killDaemon();
      // No bound is needed after SIGKILL, which a process can neither catch nor ignore.
      d->exitEvent().wait();
    }
    // This was the table's reference; the object lives on while the supervision thread still holds
    // its own.
    d->rel_ref(nullptr);
  }
  stopped.clear();
}

void Master::moveDaemons() {
  static const char* const kFn = "void Master::moveDaemons()";
  std::vector<DaemonProcess*> removed;
  int rc = 1;
  {
    // Held across both the test and the table change, so a shutdown that takes this lock for
    // writing cannot begin between them and find daemons started behind it.
    vd::NamedLockGuard g(shuttingDownLock, vd::LockMode::kRead, kFn, "shutting_down_lock");
    if (shutdownFlag == 0) {
      std::vector<int> runnable;
      runnableDaemons(runnable);
      rc = startStopReconfig(runnable, removed);
    }
  }
  // Both locks are released by now. During a shutdown the list is empty and rc is still 1, so
  // nothing further happens.
  awaitStopped(removed);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Vandrel will be terminated.\n");
    sigShutdown(1);
  } else if (rc == 0) {
    dprintfx(D_ALWAYS, "Vandrel will be not be terminated.\n");
  }
}

// Every daemon is told to stop before the first wait, so their stopping times overlap instead of
// adding up.
void Master::terminateDaemons() {
  std::vector<DaemonProcess*> stopped;
  {
    vd::NamedLockGuard g(daemonListLock, vd::LockMode::kWrite, "void Master::terminateDaemons()", kListLock);
    for (DaemonProcess*& slot : daemonList) {
      if (!slot) continue;
      slot->terminateDaemon();
      stopped.push_back(slot);
      // Emptied under the lock, so that no second caller can find the daemon and release the same
      // reference again.
      slot = nullptr;
    }
  }
  awaitStopped(stopped);
}

void Master::startCentralManager() {
  static const char* const kFn = "void Master::startCentralManager()";
  vd::NamedLockGuard s(shuttingDownLock, vd::LockMode::kRead, kFn, "shutting_down_lock");
  if (shutdownFlag) return;
  // Taken after shuttingDownLock, the same order as in moveDaemons; the reverse order could
  // deadlock.
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kWrite, kFn, kListLock);
  DaemonProcess*& slot = daemonList[kCentralManager];
  if (!slot) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(kCentralManager);
    d->get_ref(nullptr);
    if (d->validate() < 1) {
      d->rel_ref(nullptr);
      return;
    }
    slot = d;
    d->startDaemonThread();
  } else if (slot->validate() > 0) {
    slot->reconfigDaemon();
  }
}

void Master::stopCentralManager() {
  std::vector<DaemonProcess*> stopped;
  {
    vd::NamedLockGuard g(daemonListLock, vd::LockMode::kWrite, "void Master::stopCentralManager()", kListLock);
    DaemonProcess*& slot = daemonList[kCentralManager];
    if (slot) {
      slot->terminateDaemon();
      stopped.push_back(slot);
      slot = nullptr;
    }
  }
  awaitStopped(stopped);
}

void Master::decrementRestartCounts() {
  // Reading is enough: the slots do not change, and each count is guarded by its daemon's own
  // daemon_lock_.
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::decrementRestartCounts()", kListLock);
  for (DaemonProcess* d : daemonList) {
    if (d) d->decrementRestartCount();
  }
}

// The caller owns the returned reference and must give it back with rel_ref. It is taken under the
// lock, because a stop could otherwise delete the object first. Null for an empty slot or an index
// out of range.
DaemonProcess* Master::daemonAt(int slot) {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "DaemonProcess* Master::daemonAt(int)", kListLock);
  DaemonProcess* d = (slot >= 0 && slot < kSlots) ? daemonList[slot] : nullptr;
  if (d) d->get_ref(nullptr);
  return d;
}

// The answer may be outdated as soon as the lock is released; use daemonAt to work with the
// daemon.
bool Master::slotFilled(int slot) {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "bool Master::slotFilled(int)", kListLock);
  return slot >= 0 && slot < kSlots && daemonList[slot] != nullptr;
}
