/*
 * Prints the listings that describe a cluster rather than single machines or jobs. The resource
 * table and the scheduler line read a cluster object supplied by the caller, item by item through
 * vd_get_data, whereas the multicluster listing builds its own query and puts it to one queue
 * daemon after another. The resource table first refills the shared schedule_by_resources_list,
 * which then decides which names are starred. Texts obtained from vd_get_data belong to this code
 * and are freed after use. Failures in reading resources or reaching a queue daemon print a
 * message and set the exit status through set_rc.
 */
#include "commands/vdstatus/cluster_listings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/support/exit_status.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/client/query_api.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/vd_machine.h"

namespace vdstatus {

namespace {

constexpr int kNls = 0x83;

// One row of the resource table. The name is stored as it will be shown, already shortened or
// starred to fit 30 columns.
struct FloatingRecord {
  std::string name;
  unsigned long long total = 0;
  unsigned long long available = 0;
};

// Ignores case, so a resource matches its list entry however either is capitalised.
bool inList(Vector<string>& list, const char* name) {
  for (int i = 0; i < list.size(); ++i)
    if (strcasecmp(list[i].c_str(), name) == 0) return true;
  return false;
}

// A text the query interface delivered (malloc'd), taken over.
std::string taken(char* text) {
  std::string out = text ? text : "";
  free(text);
  return out;
}

// The local cluster's multicluster description with a reference, or null.
VdMCluster* localDescription() {
  std::shared_ptr<vd::Configuration> config = vd::currentConfig();
  VdCluster* local = config ? config->cluster() : nullptr;
  if (local == nullptr || !local->multicluster()) return nullptr;
  // The configuration pointer is dropped on return, so the caller depends on the reference taken
  // here and must give it back with rel_ref.
  return local->getMCluster();
}

// The lines of one multicluster object; each only when its value could be
// read, and the texts only when there are some.
void printDescription(VD_element* mc) {
  char* text = nullptr;
  int n = 0;
  if (vd_get_data(mc, VD_GetMClusterName, &text) == 0 && text != nullptr)
    dprintfx(kNls, 15, 138, "%1$s: type = cluster\n", text);
  free(text);
  if (vd_get_data(mc, VD_GetMClusterLocal, &n) == 0) dprintfx(kNls, 15, 148, "\tLocal = %1$s\n", n ? "True" : "False");
  if (vd_get_data(mc, VD_GetMClusterInboundScheddPort, &n) == 0)
    dprintfx(kNls, 15, 139, "\tinbound_schedd_port = %1$d\n", n);
  if (vd_get_data(mc, VD_GetMClusterSecureScheddPort, &n) == 0)
    dprintfx(kNls, 15, 158, "\tsecure_schedd_port = %1$d\n", n);
  // The old pointer has just been freed. If the next read failed without setting it, the free that
  // follows would release the same memory twice.
  text = nullptr;
  if (vd_get_data(mc, VD_GetMClusterSecurity, &text) == 0)
    dprintfx(kNls, 15, 159, "\tmulticluster_security = %1$s\n", text ? text : "");
  free(text);
  text = nullptr;
  if (vd_get_data(mc, VD_GetMClusterSslCipherList, &text) == 0)
    dprintfx(kNls, 15, 160, "\tssl_cipher_list = %1$s\n", text ? text : "");
  free(text);
  // Each list under its own number, so that the build collects its text.
  auto list = [mc](VdDataCode code, auto print) {
    // Starts at null for each list, so the free below is harmless when the read delivers nothing.
    char* words = nullptr;
    if (vd_get_data(mc, code, &words) == 0 && words != nullptr) print(words);
    free(words);
  };
  list(VD_GetMClusterInboundHosts, [](char* t) { dprintfx(kNls, 15, 140, "\tinbound_hosts = %1$s\n", t); });
  list(VD_GetMClusterOutboundHosts, [](char* t) { dprintfx(kNls, 15, 141, "\toutbound_hosts = %1$s\n", t); });
  list(VD_GetMClusterIncludeUsers, [](char* t) { dprintfx(kNls, 15, 142, "\tinclude_users = %1$s\n", t); });
  list(VD_GetMClusterExcludeUsers, [](char* t) { dprintfx(kNls, 15, 143, "\texclude_users = %1$s\n", t); });
  list(VD_GetMClusterIncludeGroups, [](char* t) { dprintfx(kNls, 15, 144, "\tinclude_groups = %1$s\n", t); });
  list(VD_GetMClusterExcludeGroups, [](char* t) { dprintfx(kNls, 15, 145, "\texclude_groups = %1$s\n", t); });
  list(VD_GetMClusterIncludeClasses, [](char* t) { dprintfx(kNls, 15, 146, "\tinclude_classes = %1$s\n", t); });
  list(VD_GetMClusterExcludeClasses, [](char* t) { dprintfx(kNls, 15, 147, "\texclude_classes = %1$s\n", t); });
  dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}

}  // namespace

void GetScheduleByResourcesList(VdCluster* cluster) {
  // Cleared first so that names from an earlier cluster do not remain, and so that a null cluster
  // leaves the list empty.
  schedule_by_resources_list.clear();
  if (cluster != nullptr) cluster->scheduleByResources(&schedule_by_resources_list);
}

// Takes its arguments in the style of qsort over an array of record pointers: each one points to a
// pointer, not to a record.
int Comp_CLUSTER_RES(const void* a, const void* b) {
  auto* x = *static_cast<FloatingRecord* const*>(a);
  auto* y = *static_cast<FloatingRecord* const*>(b);
  if (x == nullptr || y == nullptr) return 0;
  return strcmp(x->name.c_str(), y->name.c_str());
}

// Collects every row before printing any, so a resource that cannot be read yields the error
// message alone and no partial table. A null cluster sets rc to -1, skips the loop and ends in the
// "No floating consumable resource" message.
void ProcessClusterResourceInfo(VdCluster* cluster) {
  GetScheduleByResourcesList(cluster);
  std::vector<FloatingRecord> records;
  bool failed = false, starNote = false;
  void* resource = nullptr;
  int rc = cluster ? vd_get_data(cluster, VD_GetClusterFirstResource, &resource) : -1;
  while (rc == 0 && resource != nullptr) {
    char* text = nullptr;
    if (vd_get_data(resource, VD_GetResourceName, &text) != 0 || text == nullptr) {
      free(text);
      failed = true;
      break;
    }
    std::string name = taken(text);
    FloatingRecord r;
    if (inList(schedule_by_resources_list, name.c_str())) {
      // Up to 30 characters are kept whole. A 35-character name becomes its first 29 characters
      // plus "-", which is 30 again.
      r.name = name.size() <= 30 ? name : name.substr(0, 29) + "-";
    } else {
      starNote = true;
      // The star needs a column of its own: 29 characters plus "*" make 30, while a name of 30 or
      // more is cut to 28 plus "-*". The mark therefore survives the 30-column limit of the row
      // format.
      r.name = name.size() < 30 ? name + "*" : name.substr(0, 28) + "-*";
    }
    long long total = 0, available = 0;
    if (vd_get_data(resource, VD_GetResourceInitialValue, &total) != 0 ||
        vd_get_data(resource, VD_GetResourceAvailableValue, &available) != 0) {
      failed = true;
      break;
    }
    r.total = static_cast<unsigned long long>(total);
    r.available = static_cast<unsigned long long>(available);
    records.push_back(r);
    // Reset so that a step which delivers no further resource leaves null and ends the loop,
    // instead of repeating the last one.
    resource = nullptr;
    rc = vd_get_data(cluster, VD_GetClusterNextResource, &resource);
  }
  if (failed) {
    dprintfx(kNls, 15, 109,
             "%1$s: 3861-300 Program encountered an error while processing data received from the central manager.\n",
             MyName);
    set_rc(1);
    return;
  }
  if (records.empty()) {
    dprintfx(kNls, 15, 106, "%1$s: No floating consumable resource is defined in this Vandrel cluster.\n", MyName);
    return;
  }
  // One large total switches the whole table to the wide layout, keeping headings and rows in
  // step. A total of exactly 10000000000000 still uses the narrow one.
  bool wide = std::any_of(records.begin(), records.end(),
                          [](const FloatingRecord& r) { return r.total > 10000000000000ULL; });
  std::vector<FloatingRecord*> sorted;
  // These pointers refer into records, which must not grow or be reordered from here on.
  for (FloatingRecord& r : records) sorted.push_back(&r);
  // Passing the addresses of a and b gives Comp_CLUSTER_RES the pointer-to-pointer form it
  // expects. Names are compared as shown, star included, and equal names keep the order in which
  // the cluster delivered them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](FloatingRecord* a, FloatingRecord* b) { return Comp_CLUSTER_RES(&a, &b) < 0; });
  if (wide) {
    dprintfx(kNls, 15, 114, "Floating Resource              Available            Total                \n");
    dprintfx(kNls, 15, 115, "------------------------------ -------------------- ---------------------\n");
  } else {
    dprintfx(kNls, 15, 101, "Floating Resource              Available     Total          \n");
    dprintfx(kNls, 15, 102, "------------------------------ ------------- ---------------\n");
  }
  for (FloatingRecord* r : sorted) {
    char line[256];
    snprintf(line, sizeof line, wide ? "%-30.30s %-20llu %-20llu" : "%-30.30s %-13llu %-13llu", r->name.c_str(),
             r->available, r->total);
    dprintfx(kNls, 15, 6, "%1$s\n", line);
  }
  if (starNote) {
    NewLine();
    dprintfx(kNls, 15, 110,
             "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
  }
}

void ProcessClusterSchedulerTypeInfo(VdCluster* cluster) {
  char* type = nullptr;
  // A failed read counts as no type: the line is still printed, with an empty name, and the free
  // at the end gets null.
  if (cluster == nullptr || vd_get_data(cluster, VD_GetClusterSchedulerType, &type) != 0) type = nullptr;
  if (cluster != nullptr && cluster->skyloomEnabled()) {
    dprintfx(kNls, 15, 182, "The %1$s scheduler with Sky Loom support is in use\n\n", type ? type : "");
  } else {
    dprintfx(kNls, 15, 126, "The %1$s scheduler is in use\n\n", type ? type : "");
  }
  free(type);
}

// Works in three steps: settle the cluster name, gather the queue daemons to ask, then query them
// in order. Without a local multicluster description it stops before any request, even if
// VD_CLUSTER_LIST names another cluster.
void ProcessClusterInfo(char** hosts) {
  VdMCluster* local = localDescription();
  if (local == nullptr) {
    dprintfx(kNls, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
    return;
  }
  const char* asked = getenv("VD_CLUSTER_LIST");
  // A variable that is set but empty counts as not set.
  bool otherCluster = asked != nullptr && *asked != '\0';
  std::string cluster = otherCluster ? asked : (local->localCluster() ? local->localCluster()->name().c_str() : "");
  // The name has been copied into cluster by now, so the description can be let go.
  local->rel_ref(0);
  VD_element* query = vd_query(8);
  if (query == nullptr) InternalErrors();
  std::vector<std::string> daemons;
  if (hosts != nullptr) {
    for (char** h = hosts; *h != nullptr; ++h) daemons.push_back(*h);
  } else {
    SimpleVector<string> list(0, 5);
    if (!otherCluster) {
      // This machine is the fallback only when the lookup itself reports failure; a lookup that
      // succeeds with no entries leads to the "No Schedd host" message.
      if (getLocalOutboundScheddList(string(cluster.c_str()), list) != 0 && MyMachine != nullptr)
        list.insert(MyMachine->name());
    } else {
      string why;
      getRemoteInboundScheddList(string(cluster.c_str()), list, why);
    }
    for (int i = 0; i < list.size(); ++i) daemons.push_back(list[i].c_str());
  }
  if (daemons.empty()) {
    dprintfx(kNls, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName, cluster.c_str());
    vd_deallocate(query);
    return;
  }
  for (const std::string& host : daemons) {
    dprintfx(kNls, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName, host.c_str(),
             cluster.c_str());
    // One query object serves all hosts. The failure path below continues without freeing, so
    // leftovers of the previous host are dropped here.
    vd_free_objs(query);
    if (vd_set_request(query, 1, nullptr, 0) < 0) InternalErrors();
    int count = 0, status = 0;
    // vd_get_objs is given a writable, null-terminated buffer, which the const host string cannot
    // provide.
    std::vector<char> name(host.begin(), host.end());
    name.push_back('\0');
    VD_element* first = vd_get_objs(query, 1, name.data(), &count, &status);
    // Only a null answer with a negative status other than -6 counts as a failure. A null answer
    // with -6, or with zero or more, takes the next branch and is reported as no multicluster
    // environment, without touching the exit status.
    if (first == nullptr && status < 0 && status != -6) {
      dprintfx(kNls, 15, 135,
               "%1$s: 3861-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster \"%3$s\".\n",
               MyName, host.c_str(), cluster.c_str());
      set_rc(1);
      vd_error(nullptr, 1);
      // Skips the break at the end of the loop, so without a host list the next queue daemon is
      // tried.
      continue;
    }
    if (first == nullptr || count == 0) {
      dprintfx(kNls, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
      vd_error(nullptr, 1);
    } else {
      int isLocal = 0;
      char* text = nullptr;
      bool elsewhere = false;
      // When another cluster was asked for, the first description is checked: if it is marked
      // local but carries a different name, the daemon belongs elsewhere and none of its
      // descriptions are printed. The name is fetched only after the earlier conditions hold, so
      // text may still be null at the free.
      if (otherCluster && vd_get_data(first, VD_GetMClusterLocal, &isLocal) == 0 && isLocal != 0 &&
          vd_get_data(first, VD_GetMClusterName, &text) == 0 && text != nullptr && cluster != text) {
        dprintfx(kNls, 15, 157, "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
                 MyName, host.c_str(), text, cluster.c_str());
        elsewhere = true;
      }
      free(text);
      for (VD_element* mc = first; !elsewhere && mc != nullptr; mc = vd_next_obj(query)) printDescription(mc);
      vd_free_objs(query);
    }
    // Without a host list the first queue daemon that answers speaks for
    // the cluster.
    if (hosts == nullptr) break;
  }
  vd_deallocate(query);
}

}  // namespace vdstatus
