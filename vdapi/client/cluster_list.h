// VD_CLUSTER_LIST: the clusters the next request goes to, set by the
// commands with putenv. Empty (or unset): the local cluster. One name:
// that cluster (the local cluster's own name counts as local). Several
// names: the cluster-metric exit chooses among them, and "any" leaves it
// every cluster; both only for a submission.
//
// Words are separated by blanks; the value may end with one (vdsubmit
// writes one after each name). A word that begins with "-" is an option
// that slipped into the list, never a cluster.
#ifndef VDAPI_CLIENT_CLUSTER_LIST_H
#define VDAPI_CLIENT_CLUSTER_LIST_H

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"

namespace vd {

struct ClusterTarget {
  enum Kind { kLocal, kOne, kSeveral, kAny };
  Kind kind = kLocal;
  // The names as given (kOne: one; kSeveral: two or more; else none).
  SimpleVector<string> names{0, 4};
};

// Reads `value` (null or empty: local). `submission` allows several names
// and "any". 0 with *target filled; -1 with a new VdError in *err (may be
// null) saying what is wrong with the value.
int parseClusterList(const char* value, bool submission, ClusterTarget* target, VdError** err);

// parseClusterList on the environment's VD_CLUSTER_LIST.
int readClusterList(bool submission, ClusterTarget* target, VdError** err);

// The local cluster's name in the multicluster; "" without one.
string localClusterName();

}  // namespace vd

#endif
