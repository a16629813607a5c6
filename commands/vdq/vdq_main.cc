// vdq: lists the job steps the cluster knows, from the central manager or,
// with -x, from the queue daemons that own them.
#include "commands/vdq/vdq_main.h"

#include <ctype.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/analysis/analysis.h"
#include "commands/support/cluster_passes.h"
#include "commands/support/cm_record_reader.h"
#include "commands/support/command_frame.h"
#include "commands/support/exit_status.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdq/owner_lookup.h"
#include "commands/vdq/records.h"
#include "commands/vdq/standard_listing.h"
#include "commands/vdq/vdq_options.h"
#include "commands/vdq/vdq_state.h"
#include "commands/vdq/workload_stats.h"
#include "vdapi/auth/security_compat.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/resource_enforcement.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"

int first_trip = 1;
int query_all_jobs = 1;
int TotalJobSteps_vdqx = 0, WaitingJobSteps_vdqx = 0, PendingJobSteps_vdqx = 0, RunningJobSteps_vdqx = 0,
    HeldJobSteps_vdqx = 0, PreemptedJobSteps_vdqx = 0;
std::vector<VDQ_STATUS_LINE> query_status_lines;

namespace {

constexpr int kPlain = D_ALWAYS | D_NOHEADER;

vd::CommandFrame* frame = nullptr;
std::string activeCM;
std::string LogDir;
std::string UserName;
std::string cluster_name, local_cluster_name;

// The 29 attributes the standard and Sky Loom rows read.
const int kStandardFields[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004,
                               42003, 40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086,
                               40087, 40088, 40089, 40090, 42061, 42062, 42063, 42064, 42065};

// The active central manager: the record up to its first white space, or
// the first of the configured list.
std::string findActiveCM() {
  std::string name;
  if (char* rec = ReadCmRec(LogDir.empty() ? nullptr : LogDir.c_str())) {
    const char* p = rec;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) name += *p++;
    free(rec);
  }
  if (name.empty() && ApiProcess::theApiProcess) name = ApiProcess::theApiProcess->centralManager().c_str();
  return name;
}

void noStatus() { dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

// The selections of the central manager path, one setRequest each.
void requestCentralManager(VdQueryJobs& q, const VdqOptions& o) {
  if (o.job_list) {
    // The analysis of listed steps, asked of another cluster.
    if (o.s && o.X) q.setRequest(0x1000, nullptr, 0, 0);
    if (o.job_ids) q.setRequest(2, o.job_ids, 0, 0);
    if (o.step_ids) q.setRequest(4, o.step_ids, 0, 0);
    return;
  }
  bool any = false;
  if (o.hosts) q.setRequest(0x40, o.hosts, 0, 0), any = true;
  if (o.users) q.setRequest(8, o.users, 0, 0), any = true;
  if (o.classes) q.setRequest(0x20, o.classes, 0, 0), any = true;
  if (o.reservations) q.setRequest(0x800, o.reservations, 0, 0), any = true;
  if (!any) q.setRequest(1, nullptr, 0, 0);
}

// A null-terminated array over `list` (valid while `list` lives).
std::vector<char*> cList(std::vector<std::string>& list) {
  std::vector<char*> out;
  for (std::string& s : list) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Returns false when the fetch failed (the next pass then prints no
// separator).
bool centralManagerPass(VdQueryJobs& q, const VdqOptions& o) {
  requestCentralManager(q, o);
  if (o.display_type == kDisplayStandard) {
    for (int field : kStandardFields) q.addField(static_cast<VD_Specification>(field));
  }
  const char* host = activeCM.empty() ? nullptr : activeCM.c_str();
  int count = 0, status = 0;
  Element* first = nullptr;
  std::unique_ptr<StepDisplay> rows;
  if (o.display_type == kDisplayStandard) {
    // The standard rows are made as the jobs are read, so that vdq holds
    // one job of the answer at a time besides the rows.
    rows = std::make_unique<StepDisplay>(o.formats, o.format_count, o.display_type, o.query_source);
    status = q.getObjsEach(2, host, [&](Element* e) { rows->show(dynamic_cast<Job*>(e)); }, &count);
    if (status < 0 && status != -6) rows->drop();
  } else {
    first = q.getObjs(2, host, &count, &status);
  }
  if (first == nullptr && status < 0 && status != -6) {
    if (o.X && cluster_name != local_cluster_name) {
      vd_error(nullptr, 1);
      dprintfx(0x83, 15, 154,
               "%1$s: 3861-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n", MyName,
               "Vandl_negotiator", cluster_name.c_str());
    } else {
      if (o.X) vd_error(nullptr, 1);
      std::string host = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->lastCentralManager().c_str() : "";
      if (host.empty()) host = activeCM;
      dprintfx(0x83, 15, 112,
               "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
               "Vandl_negotiator", host.c_str());
    }
    set_rc(1);
    return false;
  }
  if (o.s && o.X) {
    // The other cluster's analysis comes back as the library's report.
    vd_error(nullptr, 1);
    return false;
  }
  if (count == 0) {
    noStatus();
    return true;
  }
  if (rows) {
    rows->finish();
    return true;
  }
  DisplayJobInfo(&q, dynamic_cast<Job*>(first), count, o.formats, o.format_count, o.display_type, o.query_source);
  return true;
}

void queueDaemonPath(const VdqOptions& o) {
  std::vector<SCHEDD_RECORD> records;
  if (o.job_list) {
    records = CreateScheddRecords(o.job_ids, o.step_ids, {});
  } else {
    std::vector<std::string> hosts;
    if (o.h) {
      for (int i = 0; i < o.host_count; ++i) hosts.push_back(o.hosts[i]);
    } else if (getActiveScheddList(hosts) <= 0) {
      noStatus();
      vdq_exit(0);
    }
    records = CreateScheddRecords(nullptr, nullptr, hosts);
  }
  for (SCHEDD_RECORD& r : records) {
    VdQueryJobs q;
    std::vector<char*> jobs = cList(r.job_ids), steps = cList(r.step_ids);
    if (!r.job_ids.empty()) q.setRequest(2, jobs.data(), 0, 0);
    if (!r.step_ids.empty()) q.setRequest(4, steps.data(), 0, 0);
    if (r.job_ids.empty() && r.step_ids.empty()) {
      bool any = false;
      if (o.users) q.setRequest(8, o.users, 0, 0), any = true;
      if (o.classes) q.setRequest(0x20, o.classes, 0, 0), any = true;
      if (o.reservations) q.setRequest(0x800, o.reservations, 0, 0), any = true;
      if (!any) q.setRequest(1, nullptr, 0, 0);
    }
    vd::CommandPrinters::use(frame->printers().quiet());
    int count = 0, status = 0;
    Element* first = q.getObjs(1, r.schedd_host.c_str(), &count, &status);
    vd::CommandPrinters::use(frame->printers().out());
    if (first != nullptr && count != 0) {
      DisplayJobInfo(&q, dynamic_cast<Job*>(first), count, nullptr, 0, o.display_type, kSourceQueueDaemons);
    } else if (status < 0 && status != -6) {
      // Said on standard error, so a listing of the other queue daemons
      // stays whole on standard output and the run ends with 1.
      vd::CommandPrinters::use(frame->printers().err());
      dprintfx(0x83, 15, 112,
               "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
               "Vandl_schedd", r.schedd_host.c_str());
      vd::CommandPrinters::use(frame->printers().out());
      set_rc(1);
    }
    q.freeObjs();
  }
  if (TotalJobSteps_vdqx > 0 && o.display_type != kDisplayCommandFile) {
    NewLine();
    PrintStepSummary(TotalJobSteps_vdqx, WaitingJobSteps_vdqx, PendingJobSteps_vdqx, RunningJobSteps_vdqx,
                     HeldJobSteps_vdqx, PreemptedJobSteps_vdqx);
  } else if (TotalJobSteps_vdqx == 0) {
    noStatus();
  }
}

[[noreturn]] void workloadPath(const VdqOptions& o, VdQueryJobs* q) {
  if (!vd::enforceResourceUsage()) {
    dprintfx(kPlain, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
    delete q;
    vdq_exit(0);
  }
  if (o.h) {
    if (o.step_ids) ProcessZrmStat(o.hosts, o.step_ids);
  } else {
    if (o.job_list) {
      if (o.step_ids) q->setRequest(4, o.step_ids, 0, 0);
      if (o.job_ids) q->setRequest(2, o.job_ids, 0, 0);
    } else {
      q->setRequest(1, nullptr, 0, 0);
    }
    ProcessJobsForZrmStat(q);
  }
  delete q;
  vdq_exit(get_rc());
}

// The analysis of the listed steps (-s) on this cluster.
void analyse(const VdqOptions& o) {
  AnalysisPeers peers;
  peers.central_manager = activeCM;
  peers.quiet = frame->printers().quiet();
  peers.out = frame->printers().out();
  Process_VDQDS_Query(o.job_ids, o.job_id_count, o.step_ids, o.step_id_count, peers, o.h ? o.hosts : nullptr,
                      o.h ? o.host_count : 0);
}

}  // namespace

void vdq_exit(int status) {
  if (frame) frame->finish(status);
  exit(status);
}

void vdq_version() { frame->version(); }

int main(int argc, char** argv) {
  static vd::CommandFrame theFrame("vdq", vd::kWithQuiet | vd::kWithStderr);
  frame = &theFrame;
  if (Printer* p = frame->printers().out()) catd = p->catalogHandle();
  if (Printer* p = frame->printers().err()) catd = p->catalogHandle();
  frame->checkAscii(argc, argv);
  if (argc > 1 && argv[1][0] == '-') {
    switch (argv[1][1]) {
      case '?':
        usage(0);
        vdq_exit(0);
      case 'H':
        extended_usage();
      case 'v':
        vdq_version();
      default:
        break;
    }
  }
  VdQueryJobs* query = frame->build(frame->printers().err(), [] { return new VdQueryJobs(); });
  if (query == nullptr) InternalErrors();
  // Without a configuration vdq goes on: the fetch then fails like any
  // other.
  frame->configurationCheck();
  frame->readinessCheck();
  frame->takeHostName();
  LogDir = param("LOG").c_str();
  activeCM = findActiveCM();
  UserName = getUserID().c_str();

  VdqOptions o;
  ReadOptions(argc, argv, o);
  CheckOptions(o);
  vd::CommandPrinters::use(frame->printers().out());
  CheckListOptions(o);
  if (o.s && !o.X) {
    delete query;
    analyse(o);
    vdq_exit(get_rc());
  }
  if (o.x) schedd_query = 1;
  local_cluster_name = vd::localClusterName();
  cluster_name = local_cluster_name;
  if (o.query_source == kSourceWorkload) workloadPath(o, query);

  // One pass per cluster named with -X, else one.
  vd::ClusterPasses passes(o.clusters, o.X);
  while (passes.next()) {
    first_trip = 1;
    cluster_name = passes.cluster();
    bool fetched = true;
    if (o.query_source == kSourceQueueDaemons) {
      queueDaemonPath(o);
    } else if (o.s && cluster_name == local_cluster_name) {
      // The local central manager does not serve the analysis flag: the
      // pass for this cluster runs the analysis here.
      analyse(o);
      fetched = false;
    } else {
      fetched = centralManagerPass(*query, o);
    }
    delete query;
    query = nullptr;
    if (!passes.last()) {
      // Each pass asks with a fresh query, so a failed pass's requests are
      // never sent twice.
      query = new VdQueryJobs();
      query_status_lines.clear();
      if (fetched) dprintfx(kPlain, "\n\n");
    }
  }
  vdq_exit(get_rc());
}
