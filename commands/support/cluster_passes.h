// The passes of a command over the clusters of its -X list: one pass per
// named cluster, or one pass for the local cluster without -X. What every
// command does at the head of a pass is here; what differs between
// vdq, vdstatus and vdclass around it (the separator after a pass, the
// per-pass resets, refusing -X outside a multicluster) stays with each.
#ifndef COMMANDS_SUPPORT_CLUSTER_PASSES_H
#define COMMANDS_SUPPORT_CLUSTER_PASSES_H

#include <string>

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

namespace vd {

// The multicluster's name for the local cluster (its local cluster
// stanza), from the configuration in use; "" when the local cluster is in
// no multicluster. Any thread.
std::string localClusterName();

class ClusterPasses {
 public:
  // `clusters` is the -X list (empty: a single pass for the local
  // cluster), copied; `banner` says whether -X was given, which prints
  // the banner (catalogue set 1, number 122) at the head of each pass.
  ClusterPasses(const SimpleVector<string>& clusters, bool banner);

  // Starts the next pass: VD_CLUSTER_LIST is set empty, then to the
  // pass's cluster name for a pass of the list (setenv: the value
  // outlives the pass), and the banner is printed through the default
  // printer. False, changing nothing, once every pass ran.
  bool next();

  // The cluster of the current pass: its name from the list, else the
  // local cluster's multicluster name ("" outside a multicluster).
  const std::string& cluster() const { return cluster_; }
  // A pass of the -X list (the command then speaks of "cluster X").
  bool listed() const { return listed_; }
  // No pass follows this one.
  bool last() const;

 private:
  SimpleVector<string> clusters_;
  bool banner_;
  int next_ = 0;     // the index of the next pass
  bool listed_ = false;
  std::string cluster_;
};

}  // namespace vd

#endif
