// The reader of a command's -X cluster list.
#ifndef COMMANDS_SUPPORT_CLUSTER_OPTION_H
#define COMMANDS_SUPPORT_CLUSTER_OPTION_H

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

class VdCluster;

// Reads cluster names up to the end of the arguments or a word beginning
// with '-' into `names`, each stripped of white space and added once
// (exact text). "all" adds the local cluster's name and every cluster of
// the multicluster whose stanza lists both inbound_hosts and
// outbound_hosts (nothing when `cluster` is null or in no multicluster).
// "any" is refused: a plain message and exit(1). Advances *argv.
void GetClusters(char*** argv, VdCluster* cluster, SimpleVector<string>& names);

#endif
