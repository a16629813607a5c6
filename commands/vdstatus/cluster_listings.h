// vdstatus's listings of the cluster as a whole: the floating resources
// (-F) and the scheduler line of the summary, both read from the cluster
// object the central manager answered, and the multicluster description
// (-C), which the queue daemons keep.
#ifndef COMMANDS_VDSTATUS_CLUSTER_LISTINGS_H
#define COMMANDS_VDSTATUS_CLUSTER_LISTINGS_H

class VdCluster;

namespace vdstatus {

// schedule_by_resources_list = the cluster's SCHEDULE_BY_RESOURCES names
// (none for a null cluster).
void GetScheduleByResourcesList(VdCluster* cluster);

// The -F listing. A floating resource the answer cannot give (no name,
// no figures) prints 3861-300 alone and records status 1.
void ProcessClusterResourceInfo(VdCluster* cluster);

// "The <type> scheduler is in use" (with Sky Loom support when enabled).
void ProcessClusterSchedulerTypeInfo(VdCluster* cluster);

// strcmp of two floating resource records' names; 0 when either is null.
int Comp_CLUSTER_RES(const void* a, const void* b);

// The -C listing for the cluster of this pass (VD_CLUSTER_LIST, else the
// local cluster): each queue daemon of `hosts` (null: the cluster's
// outbound queue daemons, else this machine) is asked in turn, and without
// a host list the first that answers is the last asked. A queue daemon
// that cannot answer prints 3861-302 and records status 1.
void ProcessClusterInfo(char** hosts);

}  // namespace vdstatus

#endif
