/*
 * Lists the cluster's machines from the configuration in use, tests a host against that list, and
 * builds one-entry host arrays. isClusterMachine asks getClusterMachineNames for the unfiltered
 * list on each call, so it follows the current configuration. set_ptp_hostlist is independent of
 * both.
 */
#include "vdapi/config/cluster_hosts.h"

#include <cstdlib>
#include <cstring>

#include "vdapi/config/configuration.h"
#include "vdapi/net/resolver.h"

int getClusterMachineNames(SimpleVector<string>& names, int* count, string* error, int flag) {
  if (count) *count = 0;
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  if (!c) {
    if (error) *error = "No configuration is in use.\n";
    return -1;
  }
  SimpleVector<string> all(0, 8);
  c->cluster()->listValue("MACHINE_LIST", &all);
  if (all.size() == 0) {
    if (StanzaTree* t = c->tree(vd::kMachineStanza)) {
      SimpleVector<string> labels(0, 8);
      t->names(&labels);
      for (int i = 0; i < labels.size(); ++i) {
        if (labels[i] != "default") all.insert(labels[i]);
      }
    }
  }
  StanzaTree* machines = c->tree(vd::kMachineStanza);
  int added = 0;
  for (int i = 0; i < all.size(); ++i) {
    if (flag == 1) {
      VdConfig* s = machines ? machines->find(all[i]) : nullptr;
      // The "default" stanza is looked up only for a machine that has no stanza of its own.
      if (!s && machines) s = machines->find(string("default"));
      bool schedd = s && s->boolValue("schedd_host", false);
      // The reference from find is given back before the filter can skip to the next machine.
      if (s) s->rel_ref(nullptr);
      if (!schedd) continue;
    }
    names.insert(all[i]);
    ++added;
  }
  if (count) *count = added;
  return added;
}

int set_ptp_hostlist(char*** list, const char* host, int* count) {
  if (*list) {
    // The old list must end with a null entry, or this loop runs past the array.
    for (char** p = *list; *p; ++p) free(*p);
    free(*list);
    *list = nullptr;
  }
  if (count) *count = 0;
  if (!host) return 0;
  // calloc zeroes both entries, so the second is already the null end.
  char** made = static_cast<char**>(calloc(2, sizeof(char*)));
  char* copy = strdup(host);
  if (!made || !copy) {
    free(made);
    free(copy);
    return -1;
  }
  made[0] = copy;
  *list = made;
  if (count) *count = 1;
  return 0;
}

bool vd::isClusterMachine(const char* host) {
  if (host == nullptr || *host == '\0') return false;
  SimpleVector<string> names(0, 16);
  // Covers both -1 (no configuration) and 0 (no machines).
  if (getClusterMachineNames(names, nullptr, nullptr, 0) <= 0) return false;
  for (int i = 0; i < names.size(); ++i) {
    if (vd::nameCompare(names[i].c_str(), host) == 0) return true;
  }
  return false;
}
