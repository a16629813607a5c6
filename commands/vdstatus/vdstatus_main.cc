// vdstatus: the state of the cluster's machines, adapters, resources,
// clusters and Sky Loom hardware, from the central manager (and, for -C,
// from the queue daemons). Start-up, the option loop and one pass per -X
// cluster.
#include <string.h>

#include <memory>
#include <string>

#include "commands/support/cluster_passes.h"
#include "commands/support/command_frame.h"
#include "commands/support/exit_status.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdstatus/cluster_listings.h"
#include "commands/vdstatus/machine_pass.h"
#include "commands/vdstatus/skyloom_listings.h"
#include "commands/vdstatus/vdstatus_options.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_api.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/vd_machine.h"

namespace vdstatus {

namespace {

constexpr int kNls = 0x83;

vd::CommandFrame* frame = nullptr;

// The query object the run asks with: Sky Loom's when any word asks for
// Sky Loom, else the machines'.
bool asksForSkyloom(char** argv) {
  for (char** w = argv + 1; *w != nullptr; ++w)
    if (strncmp(*w, "-b", 2) == 0 || strncmp(*w, "-B", 2) == 0 || strncmp(*w, "-P", 2) == 0) return true;
  return false;
}

VdQuery* makeQuery(bool skyloom) {
  if (skyloom) return new VdQuerySkyloom();
  return new VdQueryMachines();
}

// The central manager the cluster names first (CENTRAL_MANAGER_LIST).
std::string firstCentralManager() {
  VdCluster* cluster = VdConfig::this_cluster.load();
  if (cluster == nullptr) return "";
  SimpleVector<string> list(0, 4);
  cluster->listValue("CENTRAL_MANAGER_LIST", &list);
  return list.size() > 0 ? list[0].c_str() : "";
}

// The cluster object of this pass, from the central manager; null after
// the pass's failure was reported. `query` keeps the answer.
VdCluster* fetchCluster(VD_element* query, const vd::ClusterPasses& passes, const std::string& localName,
                        bool* stop) {
  if (vd_set_request(query, 1, nullptr, 0) < 0) InternalErrors();
  int count = 0, status = 0;
  auto* cluster = static_cast<VdCluster*>(vd_get_objs(query, 2, nullptr, &count, &status));
  if (cluster == nullptr) {
    if (passes.listed() && passes.cluster() != localName) {
      dprintfx(kNls, 15, 154,
               "%1$s: 3861-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n", MyName,
               "Vandl_negotiator", passes.cluster().c_str());
    } else {
      std::string host = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->lastCentralManager().c_str() : "";
      if (host.empty()) host = activeCM;
      dprintfx(kNls, 15, 112,
               "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
               "Vandl_negotiator", host.c_str());
    }
    set_rc(1);
    vd_error(nullptr, 1);
    return nullptr;
  }
  if (count != 1) {
    dprintfx(kNls, 15, 109,
             "%1$s: 3861-300 Program encountered an error while processing data received from the central manager.\n",
             MyName);
    set_rc(1);
    vd_error(nullptr, 1);
    *stop = true;
    return nullptr;
  }
  return cluster;
}

// What the cluster object says of the central managers and the interval.
void takeClusterFacts(VdCluster* cluster) {
  negotiatorIntervalDisabled = cluster->negotiatorInterval() < 1 ? 1 : 0;
  if (cluster->servingCentralManager().length() > 0) {
    activeCM = cluster->servingCentralManager().c_str();
    if (cluster->centralManagerList().size() > 0) CentralManager = cluster->centralManagerList()[0].c_str();
  } else if (ApiProcess::theApiProcess && ApiProcess::theApiProcess->lastCentralManager().length() > 0) {
    activeCM = ApiProcess::theApiProcess->lastCentralManager().c_str();
  }
}

void skyloomPass(VdQuerySkyloom& query, const VdstatusOptions& o, VdCluster* cluster) {
  if (!cluster->skyloomEnabled()) {
    dprintfx(kNls, 15, 155, "%1$s: 3861-305 Support for Sky Loom is not enabled.\n", MyName);
  } else if (!cluster->skyloomActive()) {
    dprintfx(kNls, 15, 156, "%1$s: 3861-306 The Sky Loom system is not active.\n", MyName);
  } else {
    ProcessSkyloomResourceInfo(&query, o.sk_list, o.sk_flags, o.l);
  }
}

}  // namespace

void vdstatus_exit(int status) {
  if (frame) frame->finish(status);
  exit(status);
}

void vdstatus_version() { frame->version(); }

}  // namespace vdstatus

int main(int argc, char** argv) {
  using namespace vdstatus;  // NOLINT: the command's own names
  static vd::CommandFrame theFrame("vdstatus", vd::kWithStderr);
  frame = &theFrame;
  if (Printer* p = frame->printers().out()) catd = p->catalogHandle();
  if (Printer* p = frame->printers().err()) catd = p->catalogHandle();
  frame->checkAscii(argc, argv);
  if (argc > 1 && argv[1][0] == '-') {
    switch (argv[1][1]) {
      case '?':
        usage(0);
      case 'H':
        extended_usage();
      case 'v':
        vdstatus_version();
      default:
        break;
    }
  }
  const bool skyloom = asksForSkyloom(argv);
  // The library reads the configuration while the first query object is
  // made; what it says then goes to standard error.
  std::unique_ptr<VdQuery> query(frame->build(frame->printers().err(), [skyloom] { return makeQuery(skyloom); }));
  if (!query) InternalErrors();
  if (!frame->configurationCheck()) vdstatus_exit(1);
  frame->readinessCheck();
  frame->takeHostName();
  MyMachine = dynamic_cast<VdMachine*>(Machine::get_machine(OfficialHostname.c_str()));
  CentralManager = firstCentralManager();
  activeCM = CentralManager;
  if (CentralManager.empty()) {
    dprintfx(kNls, 15, 86, "%1$s: 3861-294 The central manager is not defined in the Vandrel administration file.\n",
             MyName);
    vdstatus_exit(1);
  }

  VdstatusOptions o;
  ReadOptions(argc, argv, o);
  const std::string localName = vd::localClusterName();

  vd::ClusterPasses passes(o.clusters, o.X != 0);
  VD_element* clusterQuery = nullptr;
  bool firstPass = true;
  bool stop = false;
  while (!stop && passes.next()) {
    cluster_is_remote = passes.listed() ? 1 : 0;
    resetNotes();
    // A query's selections add up: each pass asks with a fresh one.
    if (!firstPass) query.reset(makeQuery(skyloom));
    firstPass = false;
    if (o.C) {
      ProcessClusterInfo(o.hosts);
      continue;
    }
    if (clusterQuery != nullptr) vd_deallocate(clusterQuery);
    clusterQuery = vd_query(3);
    if (clusterQuery == nullptr) InternalErrors();
    VdCluster* cluster = fetchCluster(clusterQuery, passes, localName, &stop);
    if (cluster == nullptr) continue;
    takeClusterFacts(cluster);
    if (o.mode == kModeFloating) {
      if (o.hosts != nullptr) {
        dprintfx(kNls, 15, 108, "%1$s: 3861-299 If -F option is specified then a host list can not be specified.\n",
                 MyName);
        usage(1);
      }
      ProcessClusterResourceInfo(cluster);
      continue;
    }
    if (o.b || o.B || o.P) {
      skyloomPass(static_cast<VdQuerySkyloom&>(*query), o, cluster);
      continue;
    }
    ListMachines(static_cast<VdQueryMachines&>(*query), o, cluster, passes.cluster());
  }
  if (clusterQuery != nullptr) vd_deallocate(clusterQuery);
  query.reset();
  vdstatus_exit(get_rc());
}
