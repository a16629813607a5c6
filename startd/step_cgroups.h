// Control groups for steps. When STARTD_CGROUP_ROOT names a folder on a
// cgroup v2 mount (its parent is one) and the folder can be made, every
// step's starter runs in <root>/step-<step id>: it joins that group between
// fork and exec, the group's memory.max carries the step's consumable
// memory when ENFORCE_RESOURCE_USAGE is true, and at the starter's end
// cgroup.kill ends whatever the step left, then the group goes. Elsewhere
// (no v2 mount there, or the folder cannot be made) the leftovers are
// found by the starter's session instead (leftovers.h).
#ifndef STARTD_STEP_CGROUPS_H
#define STARTD_STEP_CGROUPS_H

#include <string>

namespace startd {

class StepCgroups {
 public:
  // Takes `root` into use when it can be, logging why not otherwise; with
  // `enforceMemory` the memory controller is enabled for the steps' groups
  // (a failure is logged, the groups are made without limits). True when
  // the groups are in use.
  bool configure(const std::string& root, bool enforceMemory);
  bool inUse() const { return !root_.empty(); }
  const std::string& root() const { return root_; }

  // The group of `stepId` ("<root>/step-<stepId>"), made when missing, with
  // memory.max set to `memoryBytes` when above 0 and memory is enforced.
  // "" when the groups are not in use or the group cannot be made (logged).
  std::string create(const std::string& stepId, long long memoryBytes) const;
  // Moves process `pid` into `group`. False (logged) when it cannot.
  static bool join(const std::string& group, long pid);
  // Kills every process of `group` (cgroup.kill), waits a bounded time
  // until it is empty, and removes it. The number of processes it held.
  static int killAndRemove(const std::string& group);

 private:
  std::string root_;
  bool memory_ = false;
};

// True when `dir` is on a cgroup v2 file system.
bool onCgroup2(const std::string& dir);

}  // namespace startd

#endif
