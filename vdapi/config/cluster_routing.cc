/*
 * Answers routing questions between the clusters of a multicluster: which hosts lead in or out,
 * whether a user, group or class is admitted, and whether a machine is a gateway. Each query takes
 * its own MClusterRef, which holds the configuration and the multicluster object until the query
 * returns. Queries about another cluster pass its name through remote(), whose codes are 0 found,
 * 1 no multicluster, 2 unknown cluster and 3 the local one. Two of the list calls add 4 for an
 * empty host list, and the text functions turn codes into messages.
 */
#include "vdapi/config/cluster_routing.h"

#include "vdapi/config/configuration.h"
#include "vdapi/net/resolver.h"

// config_ keeps the configuration alive as long as m_ is in use. With onlyWhenOn set, m_ is
// fetched only if the cluster has multicluster switched on; otherwise get() yields null and
// callers treat this as no multicluster.
vd::MClusterRef::MClusterRef(bool onlyWhenOn) : config_(currentConfig()) {
  VdCluster* c = config_ ? config_->cluster() : nullptr;
  if (c && (!onlyWhenOn || c->multicluster())) m_ = c->getMCluster();
}

vd::MClusterRef::~MClusterRef() {
  if (m_) m_->rel_ref(nullptr);
}

namespace {

using vd::MClusterRef;

// The stanza of remote cluster `name`, or null (with *code set).
VdConfig* remote(VdMCluster* m, const string& name, int* code) {
  if (!m) {
    *code = 1;
    return nullptr;
  }
  // Tested before the lookup, so the local cluster's own stanza is not handed out as a remote one.
  if (name == m->name()) {
    *code = 3;
    return nullptr;
  }
  VdConfig* c = m->findCluster(name);
  *code = c ? 0 : 2;
  return c;
}

string reason(int code, const string& cluster) {
  switch (code) {
    case 1:
      return string("This cluster is not part of a multicluster.\n");
    case 2:
      return string::format("Cluster \"%s\" is not configured in the multicluster.\n", cluster.c_str());
    case 3:
      return string::format("Cluster \"%s\" is the local cluster.\n", cluster.c_str());
    default:
      return string::format("No queue daemons are configured for cluster \"%s\".\n", cluster.c_str());
  }
}

int inList(VdConfig* stanza, const char* key, const char* machine) {
  SimpleVector<string> hosts(0, 4);
  stanza->listValue(key, &hosts);
  for (int i = 0; i < hosts.size(); ++i) {
    if (vd::nameCompare(hosts[i].c_str(), machine) == 0) return 1;
  }
  return 0;
}

// Returns 1 with a message when `name` is refused, 0 when it is admitted. Exclusion is tested
// first and wins, and an empty include list admits everybody not excluded. With include "a b" and
// exclude "b", "a" gives 0, while "b" and "c" give 1.
int checkLists(const char* kind, const char* include, const char* exclude, const string& name, string& message) {
  MClusterRef m;
  // Outside a multicluster there are no lists to apply, so nobody is refused.
  if (!m.get()) return 0;
  SimpleVector<string> in(0, 4);
  SimpleVector<string> out(0, 4);
  m.get()->list(include, &in);
  m.get()->list(exclude, &out);
  if (out.find(name, nullptr)) {
    message = string::format("The %s \"%s\" is excluded from cluster \"%s\".\n", kind, name.c_str(),
                             m.get()->name().c_str());
    return 1;
  }
  if (in.size() > 0 && !in.find(name, nullptr)) {
    message = string::format("The %s \"%s\" is not included in cluster \"%s\".\n", kind, name.c_str(),
                             m.get()->name().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int isThisMyLocalCluster(const string& name) {
  MClusterRef m;
  return m.get() && m.get()->name() == name ? 1 : 0;
}

int getRemoteInboundScheddList(const string& cluster, SimpleVector<string>& hosts, string& error) {
  MClusterRef m;
  int code = 0;
  VdConfig* c = remote(m.get(), cluster, &code);
  if (!c) {
    // The local cluster's code 3 is reported as 2 here, so callers see 0, 1 or 2. An empty
    // inbound_hosts still returns 0, unlike in getRemoteScheddList.
    error = reason(code == 3 ? 2 : code, cluster);
    return code == 3 ? 2 : code;
  }
  c->listValue("inbound_hosts", &hosts);
  return 0;
}

int getLocalOutboundScheddList(const string& cluster, SimpleVector<string>& hosts) {
  MClusterRef m;
  int code = 0;
  // `cluster` is only checked for being a known remote cluster; the hosts come from this
  // multicluster object's own outbound_hosts, the same for every target.
  if (!remote(m.get(), cluster, &code)) return code;
  int before = hosts.size();
  m.get()->list("outbound_hosts", &hosts);
  // `hosts` is appended to, so growth is what counts: with 2 entries before and 2 after, the
  // answer is 4 although the list is not empty.
  return hosts.size() > before ? 0 : 4;
}

string vd::outboundListError(int code, const string& cluster) {
  switch (code) {
    case 1:
      return string("This cluster is not part of a multicluster.\n");
    case 2:
      return string::format("Cluster \"%s\" is not configured in the multicluster.\n", cluster.c_str());
    case 4:
      return string("No outbound_hosts are configured for the local cluster.\n");
    default:
      return string::format("Cluster \"%s\" cannot be reached from this cluster.\n", cluster.c_str());
  }
}

string vd::moveTargetRefusal(const string& cluster) {
  SimpleVector<string> hosts(0, 4);
  int code = getLocalOutboundScheddList(cluster, hosts);
  // An empty string means that the move is allowed.
  if (code == 0) return string();
  // Code 3 gets its own text here because outboundListError has no case for it and would answer
  // with the general one.
  if (code == 3) return string::format("Cluster \"%s\" is this cluster: a job moves only to another cluster.\n", cluster.c_str());
  return outboundListError(code, cluster);
}

int getRemoteScheddList(const string& cluster, SimpleVector<string>& hosts, string* text) {
  MClusterRef m;
  int code = 0;
  VdConfig* c = remote(m.get(), cluster, &code);
  if (c) {
    int before = hosts.size();
    c->listValue("inbound_hosts", &hosts);
    if (hosts.size() > before) return 0;
    // reason() has no case 4; its default text, that no queue daemons are configured, is the one
    // meant for it.
    code = 4;
  }
  if (text) *text = reason(code, cluster);
  return code;
}

int checkClusterUserExcludeInclude(const string& name, string& message) {
  return checkLists("user", "include_users", "exclude_users", name, message);
}

int checkClusterGroupExcludeInclude(const string& name, string& message) {
  return checkLists("group", "include_groups", "exclude_groups", name, message);
}

int checkClusterClassExcludeInclude(const string& name, string& message) {
  return checkLists("class", "include_classes", "exclude_classes", name, message);
}

namespace vd {

int amIInboundMachine(const char* machine, const string& cluster) {
  MClusterRef m;
  int code = 0;
  if (!machine || !remote(m.get(), cluster, &code)) return 0;
  // The list searched is the local cluster's, not that of `cluster`, which merely has to be a
  // configured remote one. Naming the local cluster itself gives 0.
  return inList(m.get()->localCluster(), "inbound_hosts", machine);
}

int amIOutboundMachine(const char* machine, const string& cluster) {
  MClusterRef m;
  int code = 0;
  if (!machine || !remote(m.get(), cluster, &code)) return 0;
  return inList(m.get()->localCluster(), "outbound_hosts", machine);
}

int amIGatewayMachine(const char* machine) {
  MClusterRef m;
  if (!machine || !m.get()) return 0;
  VdConfig* local = m.get()->localCluster();
  // No remote cluster is named here, so a machine in either local list counts, whichever cluster
  // it would serve.
  return inList(local, "inbound_hosts", machine) || inList(local, "outbound_hosts", machine) ? 1 : 0;
}

}  // namespace vd
