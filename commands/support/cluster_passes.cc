/*
 * Drives a command's passes over its cluster list: each call of next() selects a cluster, exports
 * it in the environment and prints the banner if wanted, until the passes run out.
 */
#include "commands/support/cluster_passes.h"

#include <stdlib.h>

#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"

namespace vd {

std::string localClusterName() {
  std::shared_ptr<Configuration> config = currentConfig();
  VdCluster* cluster = config ? config->cluster() : nullptr;
  if (cluster == nullptr || !cluster->multicluster()) return "";
  VdMCluster* mc = cluster->getMCluster();
  if (mc == nullptr) return "";
  // The name is copied before rel_ref, since the stanza may not outlive the reference.
  std::string name = mc->localCluster() ? mc->localCluster()->name().c_str() : "";
  mc->rel_ref(0);
  return name;
}

ClusterPasses::ClusterPasses(const SimpleVector<string>& clusters, bool banner)
    : clusters_(clusters), banner_(banner), cluster_(localClusterName()) {}

bool ClusterPasses::next() {
  int passes = clusters_.size() > 0 ? clusters_.size() : 1;
  if (next_ >= passes) return false;
  setenv("VD_CLUSTER_LIST", "", 1);
  listed_ = clusters_.size() > 0;
  if (listed_) {
    cluster_ = clusters_[next_].c_str();
    setenv("VD_CLUSTER_LIST", cluster_.c_str(), 1);
  }
  ++next_;
  if (banner_) {
    dprintfx(0x83, 1, 122, "=================== Cluster %1$s ====================================\n\n",
             cluster_.c_str());
  }
  return true;
}

// Compares with the same bound as next(), which has already moved next_ on: with two clusters it
// is 2 during the second pass, so this is true there.
bool ClusterPasses::last() const { return next_ >= (clusters_.size() > 0 ? clusters_.size() : 1); }

}  // namespace vd
