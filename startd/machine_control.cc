/*
 * Combines persisted orders, policy expressions and per-step marks to decide what new steps and
 * running starters are told. The methods that signal starters share one path: they change flags
 * and marks under mu_, collect signals in a local list, and deliver it through send() once mu_ is
 * released. Orders and poll() share the marks, so a step held for two reasons is stopped once and
 * continued when neither reason holds it. load() must run before stored orders count, and poll()
 * supplies the record that admission() evaluates START against.
 */
#include "startd/machine_control.h"

#include <signal.h>

#include <chrono>
#include <sstream>

#include "startd/machine_offer.h"
#include "startd/step_manager.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"

namespace startd {

namespace {

// The steady clock does not jump when the wall clock is set, so idle times stay right across time
// changes.
long long monotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Must stay lower case: it is compared with names that went through lowerName(), and it is also
// the word written to the store.
const char kAllClasses[] = "allclasses";

}  // namespace

MachineControl::MachineControl(StepManager& steps) : steps_(steps), lastActivity_(monotonicSeconds()) {}

// A key the store lacks yields an empty string from operator[], so a missing order reads as not
// given.
void MachineControl::load(bool drainedOption) {
  std::string err;
  std::map<std::string, std::string> stored = steps_.store().loadSettings(&err);
  if (!err.empty()) dprintfx(D_ALWAYS, "the step store: %s\n", err.c_str());
  // Taken before mu_, as in flush(), suspend() and poll(): the manager may call admission() under
  // its own lock, and the opposite lock order could deadlock.
  std::vector<LiveStep> live = steps_.liveSteps();
  std::lock_guard<Mutex> g(mu_);
  drained_ = stored["drain"] == "1" || drainedOption;
  flushing_ = stored["flush"] == "1";
  suspended_ = stored["suspend"] == "1";
  allClassesDrained_ = false;
  drainedClasses_.clear();
  std::istringstream in(stored["class_drains"]);
  std::string word;
  while (in >> word) {
    if (word == kAllClasses) {
      allClassesDrained_ = true;
    } else {
      drainedClasses_.insert(lowerName(word));
    }
  }
  // The steps of a suspension ordered before a restart are still stopped:
  // the master's resume continues them.
  if (suspended_) {
    for (const LiveStep& l : live) marks_[l.id].masterSuspended = true;
  }
  if (drained_ || flushing_ || suspended_ || allClassesDrained_ || !drainedClasses_.empty())
    dprintfx(D_ALWAYS, "The machine starts%s%s%s%s.\n", drained_ ? " drained" : "", flushing_ ? " flushing" : "",
             suspended_ ? " suspended" : "",
             allClassesDrained_ || !drainedClasses_.empty() ? " with drained classes" : "");
  // Writes the merged orders back, so a drain that came from the option also survives the next
  // start without it.
  storeOrdersLocked();
  policy_.configure();
}

void MachineControl::configure() {
  std::lock_guard<Mutex> g(mu_);
  policy_.configure();
}

// REQUIRES: mu_. Rewrites the four settings together; a failed write does not stop the others, and
// the first error is the one logged. The orders stay in force in memory either way. With all
// classes drained and "small" also drained by name, class_drains becomes "allclasses small", which
// load() splits on white space.
void MachineControl::storeOrdersLocked() {
  std::string classes = allClassesDrained_ ? kAllClasses : "";
  for (const std::string& c : drainedClasses_) classes += (classes.empty() ? "" : " ") + c;
  std::string err;
  auto put = [&](const char* key, const std::string& v) {
    std::string e = steps_.store().putSetting(key, v);
    if (!e.empty() && err.empty()) err = e;
  };
  put("drain", drained_ ? "1" : "0");
  put("flush", flushing_ ? "1" : "0");
  put("suspend", suspended_ ? "1" : "0");
  put("class_drains", classes);
  if (!err.empty()) dprintfx(D_ALWAYS, "the step store: the master's orders: %s\n", err.c_str());
}

void MachineControl::drain() {
  std::lock_guard<Mutex> g(mu_);
  drained_ = true;
  storeOrdersLocked();
  dprintfx(D_ALWAYS, "The machine is drained: it takes no new step.\n");
}

// Sets the drain as well, so no new step replaces those that leave. No mark is kept for SIGUSR2,
// so a second flush signals the starters again.
void MachineControl::flush() {
  Signals out;
  std::vector<LiveStep> live = steps_.liveSteps();
  {
    std::lock_guard<Mutex> g(mu_);
    drained_ = true;
    flushing_ = true;
    storeOrdersLocked();
    for (const LiveStep& l : live) {
      if (l.starterPid > 0) out.push_back({l.id, SIGUSR2});
    }
  }
  dprintfx(D_ALWAYS, "The machine is flushed: its %d running steps are told to leave.\n", static_cast<int>(out.size()));
  send(out);
}

void MachineControl::suspend() {
  Signals out;
  std::vector<LiveStep> live = steps_.liveSteps();
  {
    std::lock_guard<Mutex> g(mu_);
    suspended_ = true;
    storeOrdersLocked();
    for (const LiveStep& l : live) {
      Marks& m = marks_[l.id];
      // Skips a step without a starter, which has no process to stop, and one already marked, so a
      // repeated order sends nothing twice.
      if (l.starterPid <= 0 || m.masterSuspended) continue;
      m.masterSuspended = true;
      // A step SUSPEND stopped already is not stopped twice.
      if (!m.policySuspended) out.push_back({l.id, SIGUSR1});
    }
  }
  dprintfx(D_ALWAYS, "The machine is suspended by the master.\n");
  send(out);
}

// Walks the marks instead of the live list, which also reaches steps that load() marked after a
// restart. Class drains are left as they are.
void MachineControl::resume() {
  Signals out;
  {
    std::lock_guard<Mutex> g(mu_);
    drained_ = false;
    flushing_ = false;
    suspended_ = false;
    storeOrdersLocked();
    for (auto& [id, m] : marks_) {
      if (!m.masterSuspended) continue;
      m.masterSuspended = false;
      // A step the policy still holds stays stopped.
      if (!m.policySuspended) out.push_back({id, SIGCONT});
    }
  }
  dprintfx(D_ALWAYS, "The machine is resumed by the master.\n");
  send(out);
}

void MachineControl::drainClasses(const std::vector<std::string>& names, bool drain) {
  std::lock_guard<Mutex> g(mu_);
  for (const std::string& n : names) {
    std::string c = lowerName(n);
    if (c == kAllClasses) {
      allClassesDrained_ = drain;
      // Lifting the drain of all classes also forgets the classes drained by name: after draining
      // "small" and then "allclasses", resuming "allclasses" leaves neither drained.
      if (!drain) drainedClasses_.clear();
    } else if (drain) {
      drainedClasses_.insert(c);
    } else if (allClassesDrained_) {
      dprintfx(D_ALWAYS, "Class %s stays drained: every class is drained.\n", n.c_str());
    } else {
      drainedClasses_.erase(c);
    }
    dprintfx(D_ALWAYS, "Class %s is %s.\n", n.c_str(), drain ? "drained" : "resumed");
  }
  storeOrdersLocked();
}

void MachineControl::keyboardActivity() {
  std::lock_guard<Mutex> g(mu_);
  lastActivity_ = monotonicSeconds();
}

int MachineControl::keyboardIdle() {
  std::lock_guard<Mutex> g(mu_);
  long long idle = monotonicSeconds() - lastActivity_;
  return idle < 0 ? 0 : static_cast<int>(idle);
}

void MachineControl::pruneLocked(const std::set<std::string>& live) {
  // erase() returns the next valid iterator, which is why the loop header does not advance.
  // Without this pruning a step that came back under the same id would inherit old marks and miss
  // its signals.
  for (auto it = marks_.begin(); it != marks_.end();) {
    it = live.count(it->first) ? std::next(it) : marks_.erase(it);
  }
}

// Turns expression values into signals on change. If SUSPEND is true for two polls, the first
// sends SIGUSR1 and the second nothing; once SUSPEND is false the step still stays stopped until
// CONTINUE is true.
void MachineControl::poll(const std::shared_ptr<VdMachine>& machine) {
  std::vector<LiveStep> live = steps_.liveSteps();
  Signals out;
  {
    std::lock_guard<Mutex> g(mu_);
    // Shared ownership keeps the record alive for admission() after the caller has dropped it.
    machine_ = machine;
    const vd::ExprContext* ctx = machine.get();
    startFalse_ = !policy_.value(VdRunpolicy::kStart, ctx, nullptr);
    bool suspend = policy_.value(VdRunpolicy::kSuspend, ctx, nullptr);
    bool cont = !suspend && policy_.value(VdRunpolicy::kContinue, ctx, nullptr);
    bool vacate = policy_.value(VdRunpolicy::kVacate, ctx, nullptr);
    bool kill = policy_.value(VdRunpolicy::kKill, ctx, nullptr);
    std::set<std::string> ids;
    for (const LiveStep& l : live) {
      // Recorded before the skip below, so a live step that is not running yet keeps its marks
      // through pruneLocked().
      ids.insert(l.id);
      // Only a starter that has its job is told: one still being spawned
      // has nothing to stop yet.
      if (l.starterPid <= 0 || l.state != RowState::kRunning) continue;
      Marks& m = marks_[l.id];
      if (suspend && !m.policySuspended) {
        // The mark is set even when the master already holds the step and no signal goes out;
        // resume() reads it to leave the step stopped.
        m.policySuspended = true;
        if (!m.masterSuspended) out.push_back({l.id, SIGUSR1});
      } else if (cont && m.policySuspended) {
        m.policySuspended = false;
        if (!m.masterSuspended) out.push_back({l.id, SIGCONT});
      }
      if (vacate && !m.vacated) {
        m.vacated = true;
        out.push_back({l.id, SIGTERM});
      } else if (kill && m.vacated && !m.killed) {
        m.killed = true;
        out.push_back({l.id, SIGQUIT});
      }
    }
    pruneLocked(ids);
  }
  send(out);
}

// May run under the step manager's lock, so it must not call back into the manager. Flushing is
// tested before draining because flush() sets both flags, and the drain would otherwise hide the
// real reason.
std::string MachineControl::admission(JobStep& step) {
  std::lock_guard<Mutex> g(mu_);
  if (flushing_) return "the machine is flushed";
  if (suspended_) return "the machine is suspended";
  if (drained_) return "the machine is drained";
  std::string cls = lowerName(step.jobClass().c_str());
  if (classDrainedLocked(cls)) return "the class is drained here";
  // START with the step: it may name the step's attributes.
  if (!policy_.value(VdRunpolicy::kStart, &step, machine_.get())) return "START is false";
  return "";
}

bool MachineControl::classDrainedLocked(const std::string& lowerClass) const {
  return allClassesDrained_ || drainedClasses_.count(lowerClass) != 0;
}

bool MachineControl::classDrained(const std::string& jobClass) {
  std::lock_guard<Mutex> g(mu_);
  return classDrainedLocked(lowerName(jobClass));
}

MachineStateInputs MachineControl::stateInputs(int running, bool startersFull) {
  std::lock_guard<Mutex> g(mu_);
  MachineStateInputs in;
  in.flushing = flushing_;
  in.suspended = suspended_;
  in.drained = drained_;
  // The value of the last poll, evaluated without a step, so it can differ from what admission()
  // finds for a particular step.
  in.startFalse = startFalse_;
  in.startersFull = startersFull;
  in.running = running;
  return in;
}

std::string MachineControl::policyText(int which) {
  std::lock_guard<Mutex> g(mu_);
  return policy_.text(which);
}

// Call without mu_. List order is kept: when SUSPEND and VACATE turn true in one poll, a step gets
// SIGUSR1 before SIGTERM.
void MachineControl::send(const Signals& signals) {
  for (const auto& [id, sig] : signals) steps_.signalStarter(id, sig);
}

}  // namespace startd
