// The summary after the standard and -f listings of a whole cluster:
// machines, steps in queue and running per architecture and operating
// system, the totals, the serving central manager, the scheduler, the
// cluster name, Sky Loom, and the machines that are submit-only, absent,
// or present but not on the machine list. One per pass.
#ifndef COMMANDS_VDSTATUS_SUMMARY_H
#define COMMANDS_VDSTATUS_SUMMARY_H

#include <string>
#include <unordered_map>
#include <vector>

#include "commands/vdstatus/status_records.h"

class VdCluster;
class VdMachine;

namespace vdstatus {

// One name of the cluster's machine list.
struct MACH_STATUS_SUMMARY {
  std::string name;
  int schedd_avail = 0;
  int startd_avail = 0;
  int submit_only = 0;
  int in_queue = 0;
  int running = 0;
  int present = 0;  // the machine query answered it
};

// One architecture and operating system pair ("arch/opsys"), or
// "Unknown Arch" for machines that name neither.
struct ARCH_OPSYS_SUMMARY {
  std::string name;
  int machines = 0;
  int jobs = 0;
  int running = 0;
};

class MachineSummary {
 public:
  // The machine-list table of `cluster` (may be null: an empty table).
  // For a cluster of the -X list the names and the SUBMIT_ONLY marks come
  // from the cluster object; for the local cluster each name is looked up
  // in the configuration (a name it lacks is left out, said under
  // -DEBUG) and its stanza says whether it is submit-only.
  explicit MachineSummary(VdCluster* cluster);

  // Marks the record's machine present (names compared as host names) or,
  // when the machine list lacks it, notes it as not listed.
  void update(const MACH_STATUS_SHORT& record);
  // Counts the machine under its architecture and operating system.
  // 0 (the only answer).
  int append(VdMachine* machine);

  // Prints the summary.
  void display(const std::string& clusterName, VdCluster* cluster) const;

  const std::vector<MACH_STATUS_SUMMARY>& machines() const { return machines_; }
  const std::vector<ARCH_OPSYS_SUMMARY>& archs() const { return archs_; }

 private:
  // The entry of `name` (a host name), null when the list lacks it.
  MACH_STATUS_SUMMARY* entryOf(const std::string& name);

  std::vector<MACH_STATUS_SUMMARY> machines_;
  // The entries by their canonical name, lower-cased: a record of a
  // thousand-machine answer finds its entry without comparing it to each.
  std::unordered_map<std::string, size_t> by_name_;
  std::vector<ARCH_OPSYS_SUMMARY> archs_;  // "Unknown Arch" first once made
  std::vector<std::string> not_listed_;
};

}  // namespace vdstatus

#endif
