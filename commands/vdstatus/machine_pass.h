// The machine listing of one vdstatus pass: the machine query, the
// records, the listing of the chosen mode and, for a whole cluster in the
// standard or -f mode, the summary.
#ifndef COMMANDS_VDSTATUS_MACHINE_PASS_H
#define COMMANDS_VDSTATUS_MACHINE_PASS_H

#include <string>

#include "commands/vdstatus/vdstatus_options.h"

class VdCluster;
class VdQueryMachines;

namespace vdstatus {

// Lists the machines with `query` (fresh for this pass) as the options
// say; `cluster` is the central manager's cluster object of this pass and
// `clusterName` the cluster listed.
void ListMachines(VdQueryMachines& query, const VdstatusOptions& o, VdCluster* cluster, const std::string& clusterName);

}  // namespace vdstatus

#endif
