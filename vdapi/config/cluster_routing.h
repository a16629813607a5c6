// Multicluster routing from the cluster stanzas of the administration file.
// Each cluster stanza names that cluster's inbound queue daemons
// (inbound_hosts: they accept jobs and commands from other clusters) and
// its outbound queue daemons (outbound_hosts: they send to other clusters);
// the local stanza (local = true) is this cluster's, and its include and
// exclude lists say which users, groups and classes it accepts.
//
// The lists are filled with host names (the machine objects are made from
// them by their callers). Every call reads the configuration in use; "no
// multicluster" means that no cluster stanza says local = true.
#ifndef VDAPI_CONFIG_CLUSTER_ROUTING_H
#define VDAPI_CONFIG_CLUSTER_ROUTING_H

#include <memory>

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

class VdMCluster;

namespace vd {

class Configuration;

// The multicluster description of the configuration in use, held (with
// that configuration) for the life of the object; null without one. With
// `onlyWhenOn` also null while multicluster processing is switched off.
class MClusterRef {
 public:
  explicit MClusterRef(bool onlyWhenOn = false);
  ~MClusterRef();
  MClusterRef(const MClusterRef&) = delete;
  MClusterRef& operator=(const MClusterRef&) = delete;
  VdMCluster* get() const { return m_; }

 private:
  std::shared_ptr<Configuration> config_;
  VdMCluster* m_ = nullptr;
};

}  // namespace vd

// Non-zero when `name` is the local cluster's name; 0 without multicluster.
int isThisMyLocalCluster(const string& name);

// The inbound queue daemons of remote cluster `cluster`, appended to
// `hosts`. Returns 0 (the list may stay empty when the cluster names none);
// non-zero with a text in `error` when there is no multicluster (1) or the
// cluster is not one of its remote clusters (2).
int getRemoteInboundScheddList(const string& cluster, SimpleVector<string>& hosts, string& error);

// This cluster's outbound queue daemons towards remote cluster `cluster`,
// appended to `hosts`. 0 with at least one host; 1 no multicluster, 2 an
// unknown cluster, 3 the cluster is the local one, 4 no outbound hosts.
int getLocalOutboundScheddList(const string& cluster, SimpleVector<string>& hosts);

namespace vd {

// The text of a non-zero answer `code` of getLocalOutboundScheddList for
// `cluster`: the reason a request for that cluster cannot leave.
string outboundListError(int code, const string& cluster);

// Why no job can be moved to `cluster` from here: "" when
// getLocalOutboundScheddList answers 0, else its reason (for 3, this
// cluster itself, a text of the move's own). The library refuses such a
// move before sending it, and the central manager before it holds the job.
string moveTargetRefusal(const string& cluster);

}  // namespace vd

// The queue daemons of `cluster` that this cluster may send to (its inbound
// queue daemons), appended to `hosts`. 0 when there is at least one; else
// non-zero, with the reason in *text when `text` is given.
int getRemoteScheddList(const string& cluster, SimpleVector<string>& hosts, string* text);

// 0 when the local cluster accepts the user (group, class) `name`: it is
// not in the exclude list and the include list is empty or names it.
// Otherwise 1 with the reason written into `message`. 0 without
// multicluster.
int checkClusterUserExcludeInclude(const string& name, string& message);
int checkClusterGroupExcludeInclude(const string& name, string& message);
int checkClusterClassExcludeInclude(const string& name, string& message);

namespace vd {

// Whether host `machine` is one of the local cluster's inbound (outbound)
// queue daemons for remote cluster `cluster`; whether it is either of them.
// 1 or 0; 0 without multicluster.
int amIInboundMachine(const char* machine, const string& cluster);
int amIOutboundMachine(const char* machine, const string& cluster);
int amIGatewayMachine(const char* machine);

}  // namespace vd

#endif
