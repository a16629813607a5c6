// The gathering of vdq -s: what the central manager and the queue daemons
// hold, fetched once before the first asked step. Every fetch is one
// query; the objects stay with their queries until the program ends.
#include <stdlib.h>

#include <climits>

#include <algorithm>

#include "commands/analysis/analysis.h"
#include "commands/analysis/analysis_tables.h"
#include "commands/support/command_printers.h"
#include "commands/support/exit_status.h"
#include "commands/support/fatal_messages.h"
#include "vdapi/api/data_table.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_api.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/reservation_settings.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/vd_machine.h"

namespace {

constexpr int kMsg = 0x83;

// The fields of the first fetch: what says which steps are active and
// where their queue daemons are.
const int kActiveFields[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006,
                             40012, 23004, 42003, 40051, 40052, 40010, 40048};

// kQueryNothing is kept apart from the other negative statuses, so an empty answer is not reported
// as a broken fetch: with it machines() ends with 3861-177, with another negative status with
// 3861-301.
bool failed(int status) { return status < 0 && status != vd::kQueryNothing; }

// Does not return, and exit() does not unwind the stack, so a caller releases its own query handle
// first, as clusterSettings() does.
[[noreturn]] void receiveError(const char* daemon, const std::string& host) {
  dprintfx(kMsg, 15, 112, "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, daemon, host.c_str());
  exit(1);
}

[[noreturn]] void noJobStatus() {
  dprintfx(kMsg, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
  // The status is the one recorded so far, not a fixed 0: reservations() runs before askedSteps()
  // and may already have set it to 1.
  exit(get_rc());
}

// The host the messages name for the central manager.
std::string centralManagerName(const AnalysisPeers& peers) {
  // Only message texts use this name; the queries take their host from cmHost(). Without a
  // configured name it is the one the API process used last, or empty when there is no API
  // process.
  if (!peers.central_manager.empty()) return peers.central_manager;
  return ApiProcess::theApiProcess ? ApiProcess::theApiProcess->lastCentralManager().c_str() : "";
}

// Null, not an empty string, is what leaves the choice to the library. The pointer borrows from
// peers, so it holds only while that string is unchanged.
const char* cmHost(const AnalysisPeers& peers) {
  return peers.central_manager.empty() ? nullptr : peers.central_manager.c_str();
}

// The query goes into fetch at once and the returned pointer only borrows it, so the jobs it
// answers can be kept in the inputs for as long as fetch lives.
VdQueryJobs* newJobQuery(AnalysisFetch& fetch) {
  auto* q = new VdQueryJobs();
  fetch.queries.emplace_back(q);
  return q;
}

// The queue daemons with active steps, and their ids (each once per daemon).
void activeSteps(const AnalysisPeers& peers, AnalysisInputs& in) {
  // This query stays local and out of fetch.queries, because only copied host names and step ids
  // leave this function, no objects.
  VdQueryJobs q;
  q.setRequest(1, nullptr, 0, 0);
  for (int field : kActiveFields) q.addField(static_cast<VD_Specification>(field));
  int count = 0;
  int status = q.getObjsEach(
      2, cmHost(peers),
      [&](Element* e) {
        // The record is built for one job and released when the callback returns, so whatever is
        // kept from it has to be copied.
        std::unique_ptr<VDQ_JOB> rec(Create_VDQ_JOB(dynamic_cast<Job*>(e), RecordDetail::kRows));
        if (!rec) return;
        for (const auto& step : rec->steps) {
          // A null entry ends the list; steps after it are not looked at.
          if (!step) break;
          if (step->state != 1 && step->state != 2 && step->state != 3 && step->state != 22) continue;
          std::string id = procId_to_procName(step.get());
          // Host and id together form the later request in activeInstances(), so a step lacking
          // either cannot be asked for.
          if (id.empty() || rec->schedd_host.empty()) continue;
          auto owner = std::find_if(in.active.begin(), in.active.end(),
                                    [&](const AnalysisInputs::ScheddActive& a) { return a.host == rec->schedd_host; });
          // Appending keeps the daemons in the order first seen, and insert() returns an iterator
          // that is valid even if the vector moved. Jobs from hosts A, B, A give two entries, A
          // then B, with the third job's ids added to A.
          if (owner == in.active.end()) owner = in.active.insert(in.active.end(), {rec->schedd_host, {}, {}});
          if (std::find(owner->step_ids.begin(), owner->step_ids.end(), id) == owner->step_ids.end())
            owner->step_ids.push_back(id);
        }
      },
      &count);
  // The status is tested before the count, so a failed fetch that counted nothing is reported as
  // an error and not as an empty queue.
  if (failed(status)) receiveError("Vandl_negotiator", centralManagerName(peers));
  // The count comes from the query, not from the state filter above: jobs without an active step
  // leave in.active empty and the gathering goes on.
  if (count == 0) noJobStatus();
}

// Each owning queue daemon's active steps, with their task instances.
void activeInstances(const AnalysisPeers& peers, AnalysisInputs& in, AnalysisFetch& fetch) {
  for (AnalysisInputs::ScheddActive& owner : in.active) {
    VdQueryJobs* q = newJobQuery(fetch);
    std::vector<char*> ids;
    // The pointers refer to the strings in owner.step_ids, which this loop does not change, and
    // the closing null ends the list for setRequest().
    for (std::string& id : owner.step_ids) ids.push_back(&id[0]);
    ids.push_back(nullptr);
    q->setRequest(4, ids.data(), 0, 0);
    int count = 0, status = 0;
    // The library's own messages during the fetch go to the quiet printer. The normal one must be
    // back before receiveError() runs, or its message would go to the quiet printer as well.
    if (peers.quiet != nullptr) vd::CommandPrinters::use(peers.quiet);
    Element* first = q->getObjs(1, owner.host.c_str(), &count, &status);
    if (peers.quiet != nullptr) vd::CommandPrinters::use(peers.out);
    if (first == nullptr) {
      if (failed(status)) receiveError("Vandl_schedd", owner.host);
      // A daemon that answers nothing without failing keeps its entry with an empty job list, and
      // the next one is asked.
      continue;
    }
    // Ends at count jobs or at the first null, whichever comes first; an object that is not a Job
    // is passed over and does not count.
    for (Element* e = first; e != nullptr && static_cast<int>(owner.jobs.size()) < count; e = q->nextObj())
      if (Job* job = dynamic_cast<Job*>(e)) owner.jobs.push_back(job);
  }
}

// The floating resources of the cluster object, each with its name, total
// and available amount; one that does not read whole is left out.
void floatingResources(VD_element* cluster, AnalysisInputs& in) {
  VD_element* r = nullptr;
  // A failed read is turned into null, here and at the end of the loop, so the walk stops instead
  // of handling the same resource again.
  if (vd_get_data(cluster, VD_GetClusterFirstResource, &r) != 0) r = nullptr;
  while (r != nullptr) {
    char* name = nullptr;
    long long total = 0, available = 0;
    // The reads stop at the first failure, so name may be set although an amount is missing; that
    // is why it is freed below whether or not the entry was kept.
    bool whole = vd_get_data(r, VD_GetResourceName, &name) == 0 && name != nullptr &&
                 vd_get_data(r, VD_GetResourceInitialValue, &total) == 0 &&
                 vd_get_data(r, VD_GetResourceAvailableValue, &available) == 0;
    // The name is copied into a std::string here, which has to happen before the free().
    if (whole) in.floating.push_back({name, total, available});
    free(name);
    if (vd_get_data(cluster, VD_GetClusterNextResource, &r) != 0) r = nullptr;
  }
}

// The cluster's threshold, schedule-by names and floating resources (the
// cluster query 18).
void clusterSettings(const AnalysisPeers& peers, AnalysisInputs& in) {
  // Each return without an error message leaves the defaults of AnalysisInputs in place: threshold
  // INT_MIN, no schedule-by names and no floating resources.
  VD_element* q = vd_query(3);
  if (q == nullptr) return;
  if (vd_set_request(q, 1, nullptr, 0) != 0) {
    vd_deallocate(q);
    return;
  }
  int count = 0, status = 0;
  VD_element* cluster = vd_get_objs(q, 2, nullptr, &count, &status);
  if (cluster == nullptr) {
    vd_deallocate(q);
    if (failed(status)) receiveError("Vandl_negotiator", centralManagerName(peers));
    return;
  }
  // Settings are taken only from an answer of exactly one cluster; with any other count the
  // defaults stay.
  if (count == 1) {
    char** names = nullptr;
    if (vd_get_data(cluster, VD_GetClusterSchedulingResources, &names) == 0 && names != nullptr)
      for (char** n = names; *n != nullptr; ++n) in.schedule_by.push_back(*n);
    vd::freeStringList(names);
    floatingResources(cluster, in);
    int threshold = INT_MIN;
    // Copied only after a successful read, so INT_MIN goes on meaning that no threshold is set.
    if (vd_get_data(cluster, VD_GetClusterSysPrioThreshold, &threshold) == 0) in.sysprio_threshold = threshold;
  }
  // Nothing in the inputs points into these objects, since names and amounts were copied, so they
  // can go now, the objects before their query.
  vd_free_objs(q);
  vd_deallocate(q);
}

// The reservations of the cluster, copied out of their query. A failed
// fetch leaves none and makes the exit status 1; the analysis goes on.
void reservations(const AnalysisPeers& peers, AnalysisInputs& in, AnalysisFetch& fetch) {
  // Set before anything can fail, so the early returns below still deliver it.
  in.reservation_can_be_exceeded = vd::reservationCanBeExceeded();
  auto* q = new VdQueryReservations();
  fetch.queries.emplace_back(q);
  if (q->setRequest(1, nullptr, 0, 0) != 0) return;
  int count = 0, status = 0;
  Element* first = q->getObjs(2, cmHost(peers), &count, &status);
  if (first == nullptr) {
    if (failed(status)) {
      // The text of receiveError() is repeated here because that function would end the program,
      // while this failure only changes the final status.
      dprintfx(kMsg, 15, 112,
               "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
               "Vandl_negotiator", centralManagerName(peers).c_str());
      set_rc(1);
    }
    return;
  }
  // The list holds pointers to objects of q, which stays alive in fetch.
  for (Element* e = first; e != nullptr; e = q->nextObj())
    if (auto* r = dynamic_cast<Reservation*>(e)) in.reservations.push_back(r);
}

// Unlike the reservations, the machines are indispensable: a failed fetch and an empty answer both
// end the program with status 1, each with its own message.
void machines(const AnalysisPeers& peers, AnalysisInputs& in, AnalysisFetch& fetch) {
  auto* q = new VdQueryMachines();
  fetch.queries.emplace_back(q);
  if (q->setRequest(1, nullptr, 0, 0) < 0) InternalErrors();
  int count = 0, status = 0;
  Element* first = q->getObjs(2, cmHost(peers), &count, &status);
  if (first == nullptr && failed(status)) receiveError("Vandl_negotiator", centralManagerName(peers));
  if (first == nullptr || count == 0) {
    dprintfx(kMsg, 7, 33, "%1$s: 3861-177 Unable to obtain machine status information from the central manager.\n",
             MyName);
    exit(1);
  }
  for (Element* e = first; e != nullptr && static_cast<int>(in.machines.size()) < count; e = q->nextObj()) {
    auto* m = dynamic_cast<VdMachine*>(e);
    // An object of another type ends the list here, whereas reservations() passes over it.
    if (m == nullptr) break;
    in.machines.push_back(m);
  }
}

// The asked steps, whole, each with the central manager's reason.
void askedSteps(char** job_ids, int job_count, char** step_ids, int step_count, const AnalysisPeers& peers,
                AnalysisInputs& in, AnalysisFetch& fetch) {
  VdQueryJobs* q = newJobQuery(fetch);
  if (job_count > 0) q->setRequest(2, job_ids, 0, 0);
  if (step_count > 0) q->setRequest(4, step_ids, 0, 0);
  // Asks for the schedule result as well, the text the reports print under SUMMARY.
  q->setRequestWord(QueryParms::kRequestScheduleResult);
  int count = 0, status = 0;
  Element* first = q->getObjs(2, cmHost(peers), &count, &status);
  if (first == nullptr && failed(status)) receiveError("Vandl_negotiator", centralManagerName(peers));
  if (first == nullptr || count == 0) noJobStatus();
  for (Element* e = first; e != nullptr && static_cast<int>(in.asked_jobs.size()) < count; e = q->nextObj()) {
    auto* job = dynamic_cast<Job*>(e);
    if (job == nullptr) break;
    in.asked_jobs.push_back(job);
  }
}

}  // namespace

// Constructor and destructor are defined here because the header only declares VdQuery, and
// destroying the unique_ptr members needs the complete type.
AnalysisFetch::AnalysisFetch() = default;
AnalysisFetch::~AnalysisFetch() = default;

// activeSteps() must come first, as activeInstances() walks the daemons it found. Several of these
// calls can end the program, so a return means that there are machines and at least one answered
// object for the asked jobs or steps.
void gatherInputs(char** job_ids, int job_count, char** step_ids, int step_count, const AnalysisPeers& peers,
                  AnalysisInputs& in, AnalysisFetch& fetch) {
  activeSteps(peers, in);
  activeInstances(peers, in, fetch);
  clusterSettings(peers, in);
  machines(peers, in, fetch);
  reservations(peers, in, fetch);
  askedSteps(job_ids, job_count, step_ids, step_count, peers, in, fetch);
}

void Process_VDQDS_Query(char** job_ids, int job_count, char** step_ids, int step_count, const AnalysisPeers& peers,
                         char** host_list, int host_count) {
  AnalysisInputs in;
  // Owns the objects that `in` points to, so it has to live until analyseSteps() returns.
  AnalysisFetch fetch;
  gatherInputs(job_ids, job_count, step_ids, step_count, peers, in, fetch);
  AnalysisSettings settings;
  auto config = vd::currentConfig();
  // Without a current configuration the static cluster is used, and without any cluster type 3,
  // the default of AnalysisSettings.
  VdCluster* cluster = config ? config->cluster() : VdConfig::this_cluster.load();
  settings.scheduler_type = cluster != nullptr ? cluster->schedulerType() : 3;
  // Stops at host_count or at the first null entry, whichever comes first.
  for (int i = 0; i < host_count && host_list != nullptr && host_list[i] != nullptr; ++i)
    settings.host_list.push_back(host_list[i]);
  settings.quiet = peers.quiet;
  settings.out = peers.out;
  analyseSteps(in, settings);
}
