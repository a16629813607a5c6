// MachineControl: what decides whether this machine takes work and what
// its running steps are told, besides the queue daemons' orders: the
// master's orders (drain, flush, suspend, resume, class drains), the run
// policy (START, SUSPEND, CONTINUE, VACATE, KILL, evaluated at every poll
// in the machine's context) and the keyboard's last activity.
//
// The master's orders are kept in the step store, so a restarted daemon
// keeps a drain or a suspension the master will not repeat; only 46 and
// 86 clear them. Each policy signal goes once per change: a step
// suspended by SUSPEND is continued only when CONTINUE is true and
// SUSPEND false, VACATE's SIGTERM and KILL's SIGQUIT go once per step.
//
// Thread-safe: its own mutex (a Mutex, as every lock of the daemon's
// state), never held while the step manager is called (the manager may
// call admission() under its own lock).
#ifndef STARTD_MACHINE_CONTROL_H
#define STARTD_MACHINE_CONTROL_H

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "startd/run_policy.h"
#include "vdapi/sync/mutex.h"

class JobStep;
class VdMachine;

namespace startd {

class StepManager;

class MachineControl {
 public:
  explicit MachineControl(StepManager& steps);
  MachineControl(const MachineControl&) = delete;
  MachineControl& operator=(const MachineControl&) = delete;

  // Reads the stored orders (after the store is open); `drainedOption`
  // (-d) adds a drain to them. Reads the policy.
  void load(bool drainedOption);
  // The policy of the configuration in use (start-up and SIGHUP).
  void configure();

  // The master's orders.
  void drain();                                              // 45
  void resume();                                             // 46
  void flush();                                              // 47
  void suspend();                                            // 48
  // 85 (drain true) and 86: the named classes; "allclasses" is every one.
  void drainClasses(const std::vector<std::string>& names, bool drain);

  // The keyboard daemon's datagram 28: activity now.
  void keyboardActivity();
  // Seconds since the last activity (since start-up when none came).
  int keyboardIdle();

  // One poll: the policy evaluated against `machine` (this machine's
  // record with the readings of the poll), and the signals it calls for
  // sent to the starters.
  void poll(const std::shared_ptr<VdMachine>& machine);

  // The JobStart test: "" admits `step`, else why not. START is evaluated
  // with the step and the last polled record.
  std::string admission(JobStep& step);

  // What the state text is made of, for the step count given.
  MachineStateInputs stateInputs(int running, bool startersFull);
  // Whether `jobClass` is drained by 85 (names compare without case).
  bool classDrained(const std::string& jobClass);
  // The expression texts, for the record.
  std::string policyText(int which);

 private:
  struct Marks {
    bool policySuspended = false;  // SIGUSR1 for SUSPEND
    bool masterSuspended = false;  // SIGUSR1 for 48
    bool vacated = false;          // SIGTERM for VACATE
    bool killed = false;           // SIGQUIT for KILL
  };
  using Signals = std::vector<std::pair<std::string, int>>;

  void storeOrdersLocked();
  bool classDrainedLocked(const std::string& lowerClass) const;
  // Marks of steps that no longer hold a slot go. REQUIRES: mu_.
  void pruneLocked(const std::set<std::string>& live);
  void send(const Signals& signals);

  StepManager& steps_;
  Mutex mu_;
  bool drained_ = false;     // guarded by mu_
  bool flushing_ = false;    // guarded by mu_
  bool suspended_ = false;   // guarded by mu_
  bool allClassesDrained_ = false;  // guarded by mu_
  std::set<std::string> drainedClasses_;  // lower-cased; guarded by mu_
  PolicyExpressions policy_;              // guarded by mu_
  std::map<std::string, Marks> marks_;    // by step id; guarded by mu_
  std::shared_ptr<VdMachine> machine_;    // the last polled record; guarded by mu_
  bool startFalse_ = false;               // START of the last poll; guarded by mu_
  long long lastActivity_;                // monotonic seconds; guarded by mu_
};

}  // namespace startd

#endif
