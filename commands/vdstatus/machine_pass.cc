/*
 * Runs one machine query and prints its answer in the mode the options chose. The long and adapter
 * listings print each machine as it arrives and keep no list. The other modes first turn the whole
 * answer into short records, feed the summary if one is wanted, sort, and then print, because
 * column widths and order depend on all records. Filters and the resource list are set up before
 * the request, and the summary is printed last.
 */
#include "commands/vdstatus/machine_pass.h"

#include <memory>
#include <vector>

#include "commands/support/exit_status.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdstatus/cluster_listings.h"
#include "commands/vdstatus/custom_listing.h"
#include "commands/vdstatus/fixed_listings.h"
#include "commands/vdstatus/status_records.h"
#include "commands/vdstatus/summary.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/vd_machine.h"

namespace vdstatus {

namespace {

constexpr int kNls = 0x83;

// An empty answer is reported without setting an exit status here, unlike a failed fetch.
void noStatus() { dprintfx(kNls, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName); }

// Reports the failure and sets exit status 1, but leaves the flow to the caller, which must not go
// on to list machines.
void fetchFailed() {
  dprintfx(kNls, 15, 112, "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Vandl_negotiator", activeCM.c_str());
  set_rc(1);
  vd_error(nullptr, 1);
}

// -l and -a print each machine as the answer brings it.
void listAsRead(VdQueryMachines& query, const VdstatusOptions& o, VdCluster* cluster, const std::string& clusterName) {
  // One record of each kind is reused for every machine, so the function that fills it must leave
  // nothing of the previous machine behind.
  MACH_STATUS_LONG longRecord;
  ADAPTER_STATUS_LONG adapterRecord;
  int count = 0;
  int status = query.getObjsEach(2, nullptr, [&](Element* e) {
    auto* m = dynamic_cast<VdMachine*>(e);
    if (m == nullptr) return;
    if (o.mode == kModeLong) {
      DisplayLongFormat(nullptr);
      CreateMachStatusLong(m, &longRecord, clusterName, cluster);
      DisplayLongFormat(&longRecord);
    } else {
      DisplayAdapterLongFormat(nullptr);
      CreateAdapterStatusLong(m, &adapterRecord);
      DisplayAdapterLongFormat(&adapterRecord);
    }
  }, &count);
  // A status of -6 is not treated as a failed fetch; it falls through to the test for an empty
  // answer. Machines printed before a failure stay on the screen, with the error after them.
  if (status < 0 && status != -6) {
    fetchFailed();
  } else if (count == 0) {
    noStatus();
  }
}

}  // namespace

void ListMachines(VdQueryMachines& query, const VdstatusOptions& o, VdCluster* cluster, const std::string& clusterName) {
  // The list is shared state that outlives a pass, so entries of an earlier one must go before
  // this pass fills it.
  schedule_by_resources_list.clear();
  // The summary describes the whole cluster, so naming hosts turns it off.
  const bool wantSummary = (o.mode == kModeStandard || o.mode == kModeCustom) && o.hosts == nullptr;
  std::unique_ptr<MachineSummary> summary;
  if (wantSummary) summary = std::make_unique<MachineSummary>(cluster);
  // The -l, -a and -R listings need the scheduling resource list and run with filter 0; the others
  // use filter 1.
  if (o.l || o.a || o.R) {
    GetScheduleByResourcesList(cluster);
    query.setMachineFilter(0);
  } else {
    query.setMachineFilter(1);
  }
  int rc = o.hosts != nullptr ? query.setRequest(0x40, o.hosts, 0, 0) : query.setRequest(1, nullptr, 0, 0);
  if (rc < 0) {
    if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, "VdQueryMachines::setRequest() failed. error code = %d\n", rc);
    InternalErrors();
  }
  // These modes leave before anything is collected or sorted.
  if (o.mode == kModeLong || o.mode == kModeAdapter) {
    listAsRead(query, o, cluster, clusterName);
    return;
  }
  int count = 0, status = 0;
  Element* e = query.getObjs(2, nullptr, &count, &status);
  // A null first object has two meanings: a negative status other than -6 is a failure, anything
  // else an empty answer, handled below.
  if (e == nullptr && status < 0 && status != -6) {
    fetchFailed();
    return;
  }
  if (e == nullptr || count == 0) {
    noStatus();
    return;
  }
  // `owned` keeps the records alive until the end of the function, and `records` holds plain
  // pointers that can be sorted. Each record is its own allocation, so the pointers stay valid
  // when either vector grows.
  std::vector<std::unique_ptr<MACH_STATUS_SHORT>> owned;
  std::vector<MACH_STATUS_SHORT*> records;
  for (int i = 0; i < count && e != nullptr; ++i, e = query.nextObj()) {
    auto* m = dynamic_cast<VdMachine*>(e);
    if (m == nullptr) continue;
    owned.push_back(std::make_unique<MACH_STATUS_SHORT>());
    CreateMachStatusShort(m, owned.back().get(), clusterName);
    records.push_back(owned.back().get());
    if (summary) {
      // The summary takes both forms of each machine, the short record and the model object, while
      // the loop still has the two at hand.
      summary->update(*owned.back());
      if (summary->append(m) != 0) {
        if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, "Error encountered in creating vdstatus summary table. Exiting\n");
        InternalErrors();
      }
    }
  }
  SortRecords(records);
  switch (o.mode) {
    case kModeStandard:
      // The flags must see all records before the header goes out, or header and rows could differ
      // in width. The same order holds for the custom listing below.
      Set_ShortFormat_Flags(records.data(), static_cast<int>(records.size()));
      DisplayShortFormat(nullptr);
      for (MACH_STATUS_SHORT* r : records) DisplayShortFormat(r);
      break;
    case kModeCustom:
      Set_F_FORMAT_Flags(records.data(), static_cast<int>(records.size()));
      DisplayUser_F_Format(const_cast<int*>(o.codes), o.code_count, nullptr);
      for (MACH_STATUS_SHORT* r : records) DisplayUser_F_Format(const_cast<int*>(o.codes), o.code_count, r);
      break;
    case kModeRaw:
      // Raw output has no header, so each line is a machine.
      for (MACH_STATUS_SHORT* r : records) DisplayUser_R_Format(const_cast<int*>(o.codes), o.code_count, r);
      break;
    case kModeResource:
      DisplayResourceTable(records);
      break;
    case kModeMcm:
      DisplayMcmTable(records);
      break;
    default:
      InternalErrors();
  }
  if (summary) {
    NewLine();
    summary->display(clusterName, cluster);
  }
}

}  // namespace vdstatus
