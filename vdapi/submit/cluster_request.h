// The cluster a submission asks for, from the VD_CLUSTER_LIST environment
// entry that vdsubmit sets: empty for this cluster, one name for that
// cluster, several names for the one the CLUSTER_METRIC exit chooses among
// them, "any" (from vdsubmit only) for the one it chooses among all.
#ifndef VDAPI_SUBMIT_CLUSTER_REQUEST_H
#define VDAPI_SUBMIT_CLUSTER_REQUEST_H

#include "vdapi/base/vd_string.h"

class ClusterInfo;
class VdError;

namespace vd {

// Reads `list` (the words as vd::parseClusterList takes them for a
// submission; null or blank: this cluster) for a submission by `user`.
// `fromSubmitCommand` non-zero allows "any". 0 with *info null for a job
// of this cluster (also when the one name given is this cluster's), or a
// new record (the caller owns it) naming the request; -1 with *err set
// when the list cannot be honoured: not a list of cluster names, "any"
// from another caller, no multicluster, a cluster it does not define.
int clusterRequest(const char* list, int fromSubmitCommand, const string& user, ClusterInfo** info,
                   VdError** err);

}  // namespace vd

#endif
