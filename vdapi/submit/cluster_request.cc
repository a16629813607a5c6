/*
 * Turns a submission's cluster list into a ClusterInfo, or into no record when the job stays on
 * this cluster. The parsed list passes through the check on "any", the need for a multicluster and
 * the lookup of each name, in that order. The record is allocated only after these succeed, so no
 * error return has one to free.
 */
#include "vdapi/submit/cluster_request.h"

#include <string>
#include <vector>

#include "common/simple_vector.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/cluster_info.h"

namespace vd {

namespace {

constexpr unsigned long long kErrorFlags = D_ALWAYS | D_NOHEADER;

}  // namespace

int clusterRequest(const char* list, int fromSubmitCommand, const string& user, ClusterInfo** info,
                   VdError** err) {
  *info = nullptr;
  ClusterTarget target;
  if (parseClusterList(list, true, &target, err) != 0) return -1;
  // Decided before the multicluster is consulted, so a local job can be submitted where none is
  // configured.
  if (target.kind == ClusterTarget::kLocal) return 0;
  bool any = target.kind == ClusterTarget::kAny;
  if (any && !fromSubmitCommand) {
    *err = new VdError(1, kErrorFlags, "The reserved word any in VD_CLUSTER_LIST is accepted only from vdsubmit.\n");
    return -1;
  }
  std::vector<std::string> names;
  for (int i = 0; i < target.names.size(); ++i) names.push_back(target.names[i].c_str());
  MClusterRef m(true);
  if (m.get() == nullptr) {
    *err = new VdError(1, kErrorFlags,
                       "A cluster list was given, but this cluster is not part of a multicluster.\n");
    return -1;
  }
  for (const std::string& n : names) {
    if (m.get()->findCluster(string(n.c_str())) == nullptr) {
      *err = new VdError(1, kErrorFlags, "Cluster %s is not defined in the multicluster.\n", n.c_str());
      return -1;
    }
  }
  ClusterInfo* c = new ClusterInfo();
  c->submittingCluster() = m.get()->name();
  c->submittingUser() = user;
  for (const std::string& n : names) c->requestedClusters().insert(string(n.c_str()));
  // One name is stored as the requested cluster; with two, that field is left alone and the metric
  // request is set instead.
  if (names.size() == 1) {
    c->requestedCluster() = string(names[0].c_str());
  } else {
    // Several names or "any": the cluster-metric exit chooses.
    c->setMetricRequest(1);
  }
  *info = c;
  return 0;
}

}  // namespace vd
