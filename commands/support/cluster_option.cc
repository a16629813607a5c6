/*
 * Collects the words of a -X list into a vector without duplicates; plain names go in as given,
 * while "all" is expanded from the multicluster configuration.
 */
#include "commands/support/cluster_option.h"

#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <string>

#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"

namespace {

// The casts matter: isspace is undefined for negative values, which a plain char above 127 can be.
std::string stripped(const char* word) {
  std::string s(word);
  size_t begin = 0, end = s.size();
  while (begin < end && isspace(static_cast<unsigned char>(s[begin]))) begin++;
  while (end > begin && isspace(static_cast<unsigned char>(s[end - 1]))) end--;
  return s.substr(begin, end - begin);
}

void addOnce(SimpleVector<string>& names, const string& name) {
  if (!names.find(name, nullptr)) names.insert(name);
}

bool listsHosts(VdConfig* stanza, const char* key) {
  SimpleVector<string> hosts;
  stanza->listValue(key, &hosts);
  return hosts.size() > 0;
}

void addAll(VdCluster* cluster, SimpleVector<string>& names) {
  if (cluster == nullptr) return;
  VdMCluster* mc = cluster->getMCluster();
  if (mc == nullptr) return;
  if (mc->localCluster()) addOnce(names, mc->localCluster()->name());
  for (int i = 0; i < mc->clusterCount(); i++) {
    VdConfig* c = mc->cluster(i);
    if (c && listsHosts(c, "inbound_hosts") && listsHosts(c, "outbound_hosts")) addOnce(names, c->name());
  }
  // Gives back the reference taken by getMCluster, so it must come after the last use of mc and
  // its stanzas.
  mc->rel_ref(0);
}

}  // namespace

void GetClusters(char*** argv, VdCluster* cluster, SimpleVector<string>& names) {
  // The dash is looked for before stripping. The loop's own increment moves the caller's pointer,
  // so the continue after "all" still steps past that word.
  for (; **argv != nullptr && (**argv)[0] != '-'; (*argv)++) {
    std::string word = stripped(**argv);
    if (word == "any") {
      // Plain text, no header: the line the user sees is the message alone.
      dprintfx(D_ALWAYS | D_NOHEADER, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
               "any");
      exit(1);
    }
    if (word == "all") {
      addAll(cluster, names);
      continue;
    }
    addOnce(names, string(word.c_str()));
  }
}
