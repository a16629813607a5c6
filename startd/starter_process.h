// StarterProcess: one starter this daemon started, for a step (-s) or as a
// prestarted one. The daemon stays its parent, so an idle starter can watch
// it. Its end is handed to the step manager on the reaping thread, after
// which the object deletes itself.
#ifndef STARTD_STARTER_PROCESS_H
#define STARTD_STARTER_PROCESS_H

#include <string>
#include <vector>

#include "vdapi/proc/process.h"

namespace startd {

class StepManager;

// The starter's command line: <starter> -p 122 -c <comm> [-r] -s <stepId>
// [-C <coreDir>]; without a step id (a prestarted starter) no -r or -s.
std::vector<std::string> starterArguments(const std::string& starter, const std::string& comm,
                                          const std::string& stepId, bool recovery, const std::string& coreDir);

// The starter's environment: PATH=/usr/sbin:/usr/bin:/sbin:/bin, and
// VANDL_CONFIG, VANDL_HOSTNAME, TZ, LANG and MUNGE_SOCKET when this daemon
// has them (the library takes the munge socket from the environment only).
std::vector<std::string> starterEnvironment();

// Whether `pid` runs (and is no zombie) and started at `startTime`.
bool sameLiveProcess(pid_t pid, long long startTime);

class StarterProcess : public Process {
 public:
  StarterProcess(StepManager& manager, const std::string& stepId) : manager_(manager), step_id_(stepId) {}

  // Starts the program with descriptors 0-2 on /dev/null. The pid, or -1
  // with errno.
  int launch(const std::vector<std::string>& argv, const std::vector<std::string>& env);

  // The child's pid, or the adopted starter's (Process knows only its
  // own children).
  pid_t pid() const { return adopted_pid_ > 0 ? adopted_pid_ : Process::pid(); }

  const std::string& stepId() const { return step_id_; }
  void setStepId(const std::string& id) { step_id_ = id; }
  long long startTime() const { return start_time_; }
  void setStartTime(long long t) { start_time_ = t; }

  void terminated() override;

  // Watches `pid`, a starter an earlier run of this daemon started (no
  // child of this one): when it ends, the manager is told as for a child,
  // with wait status -1 (its outcome is what it reported), and the object
  // deletes itself. False when the process is gone, is not the one that
  // started at `startTime`, or cannot be watched.
  bool adopt(pid_t pid, long long startTime);

  // The control group the starter joins between fork and exec ("" none).
  const std::string& cgroup() const { return cgroup_; }
  void setCgroup(const std::string& group) {
    cgroup_ = group;
    procs_ = group.empty() ? std::string() : group + "/cgroup.procs";
  }

 protected:
  // The child side: joins the control group, if any (only async-signal-
  // safe calls: the daemon has threads).
  int initialize() override;

 private:
  StepManager& manager_;
  std::string cgroup_;
  std::string procs_;  // made before the fork
  std::string step_id_;  // "" for an idle prestarted starter
  long long start_time_ = 0;
  int pidfd_ = -1;  // an adopted starter's
  pid_t adopted_pid_ = -1;

  static void watchAdopted(void* self);
};

}  // namespace startd

#endif
