/*
 * Decides whether a step's adapter requirements can be met, first by network name and mode, then
 * by counting the tasks that the switch adapters could serve. The requirements are tallied into
 * user-space slots and IP flags, which are reduced to one task's request, once with striped and
 * plain requests together and once for the striped ones alone. Counters compare that request with
 * one machine's adapter records, and the third check sums them over a fabric's machines and prints
 * why they fall short. StepAnalysis must already hold the name lists, adapter records and
 * per-fabric machine lists, because nothing here builds them.
 */
#include "commands/analysis/adapter_checks.h"

#include <climits>

#include <algorithm>
#include <functional>

#include "commands/analysis/adapter_records.h"
#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/initiator_checks.h"
#include "commands/support/fatal_messages.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/adapter.h"
#include "vdapi/parse/jcf_values.h"

namespace {

constexpr int kMsg = 0x83;

// Narrows a 64-bit sum to the range 0 to INT_MAX, so an oversized total stays at the "no limit"
// value instead of wrapping to a negative count.
int held(long long v) { return static_cast<int>(std::min<long long>(std::max<long long>(v, 0), INT_MAX)); }

int instancesOf(const VDQ_ADAPTER_REQ& r) {
  return r.req_instances <= 0 || r.req_instances == vd::kInstancesMax ? 1 : r.req_instances;
}

// Any level other than 1 or 2 falls back to 0, which keeps the tally index computed from it inside
// its group of three slots.
int levelOf(int comm_level) { return comm_level == 1 || comm_level == 2 ? comm_level : 0; }

// The fabric's switch adapter records of the machine; null when none.
const std::vector<MACH_SW_ADAPTER>* onFabric(const StepAnalysis& a, const VDQ_MACH_INFO* m, int f) {
  // Null also covers an empty list, so callers that get a pointer can count on at least one
  // record. The list table may be shorter than the fabric count, hence the separate size test
  // before indexing.
  if (m == nullptr || m->data == nullptr || f < 0 || f >= a.cluster_swf_count) return nullptr;
  const auto& lists = m->data->adapters.switch_adapters;
  if (static_cast<size_t>(f) >= lists.size() || lists[static_cast<size_t>(f)].empty()) return nullptr;
  return &lists[static_cast<size_t>(f)];
}

// Kept apart from onFabric so that callers can tell a bad argument from a valid machine that
// merely has no adapter on the fabric.
bool outsideFabrics(const StepAnalysis& a, const VDQ_MACH_INFO* m, int f) {
  return m == nullptr || f < 0 || f >= a.cluster_swf_count;
}

int notSharedSum(const REQ_SW_ADAPTER* req) {
  return req->not_shared_instances[0] + req->not_shared_instances[1] + req->not_shared_instances[2];
}

// An adapter offers nothing in exclusive use, unusable, or with windows in
// use to a request that is not shared.
bool offers(const MACH_SW_ADAPTER& r, const REQ_SW_ADAPTER* req) {
  // Example: with 16 windows in total and 15 free, the adapter still serves a purely shared
  // request, but one not-shared instance in the request rules it out entirely.
  if (!r.usable || r.exclusive) return false;
  return !(r.total_windows > r.free_windows && notSharedSum(req) > 0);
}

// A per-machine count summed over the fabric's machines, held at INT_MAX.
int fabricTotal(const MachineTable& machines, const std::function<int(const VDQ_MACH_INFO*)>& count) {
  long long sum = 0;
  for (const VDQ_MACH_INFO* m : machines) {
    // Negative counts become 0 so that one machine cannot cancel what another offers. A single
    // machine reporting INT_MAX makes the whole fabric unlimited.
    sum += std::max(0, count(m));
    if (sum >= INT_MAX) return INT_MAX;
  }
  return static_cast<int>(sum);
}

// Guards the unchecked indexing in AdapterRequirementCheck3: the per-fabric table can have fewer
// entries than cluster_swf_count.
bool hasMachines(const StepAnalysis& a, int f) {
  return static_cast<size_t>(f) < a.fabricn_hostlist_machines.size() && !a.fabricn_hostlist_machines[static_cast<size_t>(f)].empty();
}

void fullBanner(const StepAnalysis& a, const VDQ_STEP* step) {
  Print_VDQDS_Banner(a, step);
  NewLine();
}

void windowsShort(const StepAnalysis& a) {
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 611,
             "The available adapter windows of machines in the specified host list are insufficient to meet the "
             "requirement(s) of this job step.\n");
  } else {
    dprintfx(kMsg, 14, 612,
             "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of "
             "this job step.\n");
  }
}

// The kind only selects the wording, rCxt blocks or adapter memory; the caller has already found
// the shortage.
void memoryShort(const StepAnalysis& a, int kind) {
  bool hosts = a.hostListGiven();
  if (kind == vd::kAdapterRcxt) {
    if (hosts) {
      dprintfx(kMsg, 14, 689,
               "The available adapter rCxt blocks of machines in the specified host list is insufficient to meet the "
               "requirement of this job step.\n");
    } else {
      dprintfx(kMsg, 14, 690,
               "The available adapter rCxt blocks of machines in the cluster is insufficient to meet the requirement "
               "of this job step.\n");
    }
  } else if (hosts) {
    dprintfx(kMsg, 14, 614,
             "The available adapter memory of machines in the specified host list is insufficient to meet the "
             "requirement of this job step.\n");
  } else {
    dprintfx(kMsg, 14, 615,
             "The available adapter memory of machines in the cluster is insufficient to meet the requirement of this "
             "job step.\n");
  }
}

}  // namespace

// Matches against the cluster's switch name list, so that list has to be built before the answer
// means anything. A null step simply has no requirement.
int StepHasSwitchRequirement(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr) return 0;
  for (const auto& r : step->adapter_reqs)
    if (IsASwitchRequirement(a, r->name)) return 1;
  return 0;
}

int StepHasMultilinkRequirement(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr) return 0;
  for (const auto& r : step->adapter_reqs)
    if (IsAMultilinkRequirement(a, r->name)) return 1;
  return 0;
}

int StepHas_css0_or_sn_single_Requirement(const VDQ_STEP* step) {
  if (step == nullptr) return 0;
  for (const auto& r : step->adapter_reqs)
    if (r->subsystem == 1 && (r->name == "css0" || r->name == "sn_single")) return 1;
  return 0;
}

// The result is exactly 0 or 1 because ComputeSwitchRequirements multiplies it by 3 to pick a
// slot.
int IsANotSharedAdapterRequirement(const VDQ_ADAPTER_REQ* req) { return req != nullptr && req->sharing == 2 ? 1 : 0; }

// Adds to whatever info already holds, so pass a freshly constructed one for a single step's
// tally. Sums run in 64-bit locals and are written back clamped at the end. The IP flags are only
// ever raised, not cleared.
int ComputeSwitchRequirements(const StepAnalysis& a, const VDQ_STEP* step, REQ_SW_ADAPTER_INFO* info) {
  if (step == nullptr || info == nullptr) return -1;
  long long us[12] = {};
  long long rcxt = 0;
  for (int i = 0; i < 12; ++i) us[i] = info->us_instances[i];
  rcxt = info->rcxt_total;
  for (const auto& r : step->adapter_reqs) {
    int not_shared = IsANotSharedAdapterRequirement(r.get());
    // Tested first, so a name on both the multilink and the switch list raises only the IP flags
    // and adds no user-space instances.
    if (IsAMultilinkRequirement(a, r->name)) {
      info->ip_required = 1;
      if (not_shared) info->ip_not_shared = 1;
    } else if (IsASwitchRequirement(a, r->name) && r->subsystem == 1) {
      // Example: a "csss" request that is not shared at level 2 lands in slot 6 + 3 + 2 = 11,
      // while a shared "css0" request at level 0 lands in slot 0.
      int at = 6 * IsAStripedRequirement(r->name) + 3 * not_shared + levelOf(r->comm_level);
      us[at] += instancesOf(*r);
      // Blocks are needed per instance: 2 instances of 3 blocks add 6. A negative block count adds
      // nothing.
      rcxt += static_cast<long long>(instancesOf(*r)) * std::max(0, r->rcxt_blocks);
    } else if (IsASwitchRequirement(a, r->name)) {
      if (IsAStripedRequirement(r->name)) {
        info->striped_ip_required = 1;
        if (not_shared) info->striped_ip_not_shared = 1;
      } else {
        info->ip_required = 1;
        if (not_shared) info->ip_not_shared = 1;
      }
    }
  }
  for (int i = 0; i < 12; ++i) info->us_instances[i] = held(us[i]);
  info->rcxt_total = held(rcxt);
  return 0;
}

// Builds the request covering all the user-space instances by folding the striped slots onto the
// plain ones, because striped instances use up windows as well. The striped part is judged again
// on its own through ComputeStripedAdapterRequirements.
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req) {
  if (info == nullptr || req == nullptr) return -1;
  long long total = 0;
  for (int k = 0; k < 3; ++k) {
    // Slot k and slot 6 + k differ only in striping: 1 plain and 2 striped shared instances at
    // level 0 give shared_instances[0] = 3.
    req->shared_instances[k] = held(static_cast<long long>(info->us_instances[k]) + info->us_instances[6 + k]);
    req->not_shared_instances[k] = held(static_cast<long long>(info->us_instances[3 + k]) + info->us_instances[9 + k]);
    total += static_cast<long long>(req->shared_instances[k]) + req->not_shared_instances[k];
  }
  req->total_instances = held(total);
  req->rcxt_total = info->rcxt_total;
  req->ip_required = info->ip_required || info->striped_ip_required ? 1 : 0;
  // The not-shared flag is kept only alongside an IP requirement, and one not-shared request makes
  // the whole IP requirement not shared.
  req->ip_not_shared = req->ip_required && (info->ip_not_shared || info->striped_ip_not_shared) ? 1 : 0;
  return 0;
}

int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req) {
  if (info == nullptr || req == nullptr) return -1;
  long long total = 0;
  for (int k = 0; k < 3; ++k) {
    req->shared_instances[k] = info->us_instances[6 + k];
    req->not_shared_instances[k] = info->us_instances[9 + k];
    total += static_cast<long long>(req->shared_instances[k]) + req->not_shared_instances[k];
  }
  req->total_instances = held(total);
  // The tally does not split blocks between striped and plain requests. With 0 here,
  // TaskCountUserSpaceMemory sets no limit on a machine that has adapter records on the fabric.
  req->rcxt_total = 0;
  req->ip_required = info->striped_ip_required ? 1 : 0;
  req->ip_not_shared = info->striped_ip_required && info->striped_ip_not_shared ? 1 : 0;
  return 0;
}

// Looks at slots 6 to 11, the striped half of the tally, and at the striped IP flag, so a step
// with only striped IP requests counts too.
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO* info) {
  if (info == nullptr) return 0;
  long long sum = 0;
  for (int i = 6; i < 12; ++i) sum += info->us_instances[i];
  return sum > 0 || info->striped_ip_required ? 1 : 0;
}

// Stops at the first name found on none of the three cluster lists, so at most one unknown name is
// reported per call.
int AdapterRequirementCheck1(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr) return -1;
  for (const auto& r : step->adapter_reqs) {
    if (IsASwitchRequirement(a, r->name) || IsAMultilinkRequirement(a, r->name) || IsANonSwitchRequirement(a, r->name))
      continue;
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 603, "The network_type name \"%1$s\" is not configured for this Vandrel cluster.\n",
             r->name.c_str());
    return 1;
  }
  return 0;
}

int AdapterRequirementCheck2(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr) return -1;
  for (const auto& r : step->adapter_reqs) {
    // Multilink names are refused here as well as non-switch ones, since only the switch list
    // exempts a user-space request.
    if (IsASwitchRequirement(a, r->name) || r->subsystem != 1) continue;
    fullBanner(a, step);
    dprintfx(kMsg, 14, 274, "This job step has requested a network type = %1$s and an adapter mode = %2$s.\n",
             r->name.c_str(), "US");
    dprintfx(kMsg, 14, 275,
             "This combination of network type and adapter mode is not supported by any machine in the cluster.\n");
    return 1;
  }
  return 0;
}

// Runs up to four passes over the fabrics: windows, then rCxt blocks for the combined request,
// then both again for the striped request. The first shortage is printed and ends the check. The
// combined request needs just one sufficient fabric, whereas the striped request must fit on every
// fabric that has machines.
int AdapterRequirementCheck3(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr || a.fabricn_hostlist_machines.empty()) return -1;
  // A step without switch requirements passes before anything is counted, so the later passes can
  // assume there is at least one.
  if (a.effective_swf_count == 0 || !StepHasSwitchRequirement(a, step)) return 0;
  int m = MinRequiredInitiators(step);
  REQ_SW_ADAPTER_INFO info;
  REQ_SW_ADAPTER req;
  if (ComputeSwitchRequirements(a, step, &info) != 0 || ComputeNonStripedAdapterRequirements(&info, &req) != 0)
    return -1;
  auto windowTotal = [&](const REQ_SW_ADAPTER* r, int f) {
    return fabricTotal(a.fabricn_hostlist_machines[static_cast<size_t>(f)],
                       [&](const VDQ_MACH_INFO* x) { return TaskCountUserSpaceWindows(a, x, r, f); });
  };
  auto memoryTotal = [&](const REQ_SW_ADAPTER* r, int f) {
    return fabricTotal(a.fabricn_hostlist_machines[static_cast<size_t>(f)],
                       [&](const VDQ_MACH_INFO* x) { return TaskCountUserSpaceMemory(a, x, r, step, f); });
  };
  // The adapter kind the memory lines speak of: the first visited machine
  // with a switch adapter.
  int kind = vd::kNoSwitchAdapter;
  // Once set, the kind stays fixed across the later passes, so the message does not depend on
  // which fabric turned out short.
  bool kind_found = false;
  auto noteKind = [&](int f) {
    for (const VDQ_MACH_INFO* x : a.fabricn_hostlist_machines[static_cast<size_t>(f)]) {
      if (kind_found) return;
      if (x->data->adapters.switch_adapters.empty()) continue;
      kind = getSwitchAdapterType(x);
      kind_found = true;
    }
  };

  int largest = 0;
  bool reached = false;
  // Fabrics are not added together. With m = 8 and two fabrics serving 5 and 6 tasks, largest ends
  // at 6, the check fails and 6 is the number printed.
  for (int f = 0; f < a.cluster_swf_count && !reached; ++f) {
    if (!hasMachines(a, f)) continue;
    int total = windowTotal(&req, f);
    largest = std::max(largest, total);
    reached = total >= m;
  }
  if (!reached) {
    fullBanner(a, step);
    dprintfx(kMsg, 14, 609, "This job step has a minimum of %1$d tasks.\n", m);
    dprintfx(kMsg, 14, 610, "The available adapter windows can support %1$d tasks of this job step.\n", largest);
    windowsShort(a);
    return 1;
  }
  // Without aggregate adapters the memory counter returns INT_MAX, so there is no block limit to
  // test. Striped requests are then judged only as part of the combined request above.
  if (a.is_cs2a_quillon == 0) return 0;

  largest = 0;
  reached = false;
  for (int f = 0; f < a.cluster_swf_count && !reached; ++f) {
    if (!hasMachines(a, f)) continue;
    // Has to precede any memory message, because the wording chosen below depends on the kind
    // found here.
    noteKind(f);
    int total = memoryTotal(&req, f);
    largest = std::max(largest, total);
    reached = total >= m;
  }
  if (!reached) {
    fullBanner(a, step);
    dprintfx(kMsg, 14, 609, "This job step has a minimum of %1$d tasks.\n", m);
    if (kind == vd::kAdapterRcxt) {
      dprintfx(kMsg, 14, 688, "The available adapter rCxt blocks can support %1$d tasks of this job step.\n", largest);
    } else {
      dprintfx(kMsg, 14, 613, "The available adapter memory can support %1$d tasks of this job step.\n", largest);
    }
    memoryShort(a, kind);
    return 1;
  }
  if (!StepHasStripedAdapterReq(&info)) return 0;

  REQ_SW_ADAPTER striped;
  if (ComputeStripedAdapterRequirements(&info, &striped) != 0) return -1;
  // The test is reversed from the passes above: the first fabric with machines that falls below m
  // fails the step, even if another fabric has plenty. Fabrics without machines are skipped rather
  // than failed.
  for (int f = 0; f < a.cluster_swf_count; ++f) {
    if (!hasMachines(a, f) || windowTotal(&striped, f) >= m) continue;
    fullBanner(a, step);
    windowsShort(a);
    return 1;
  }
  for (int f = 0; f < a.cluster_swf_count; ++f) {
    if (!hasMachines(a, f)) continue;
    noteKind(f);
    if (memoryTotal(&striped, f) >= m) continue;
    fullBanner(a, step);
    memoryShort(a, kind);
    return 1;
  }
  return 0;
}

// IP requests are not counted per task; a single suitable adapter is enough, however many tasks
// there are.
int MachineCanMeetNonUserSpaceSwitchRequirement(const StepAnalysis& a, const VDQ_MACH_INFO* m,
                                                const REQ_SW_ADAPTER* req, int f) {
  if (outsideFabrics(a, m, f)) return -1;
  if (req == nullptr) return 1;
  const std::vector<MACH_SW_ADAPTER>* on = onFabric(a, m, f);
  if (on == nullptr) return 0;
  for (const MACH_SW_ADAPTER& r : *on) {
    if (!r.usable || r.exclusive) continue;
    // Equal free and total windows mean that no window is in use, which is what a not-shared
    // request needs.
    if (!req->ip_not_shared || r.free_windows == r.total_windows) return 1;
  }
  return 0;
}

int TaskCountUserSpaceWindows(const StepAnalysis& a, const VDQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, int f) {
  if (outsideFabrics(a, m, f)) return 0;
  // Comes before the adapter lookup, so a request without user-space instances is unlimited even
  // on a machine with no adapter on this fabric. It also keeps the divisor below above zero.
  if (req == nullptr || req->total_instances <= 0) return INT_MAX;
  const std::vector<MACH_SW_ADAPTER>* on = onFabric(a, m, f);
  if (on == nullptr) return 0;
  long long sum = 0;
  long long per_adapter = 0;
  for (const MACH_SW_ADAPTER& r : *on) {
    int offer = offers(r, req) ? std::max(0, r.free_windows) : 0;
    sum += offer;
    per_adapter += offer / req->total_instances;
  }
  // Aggregate clusters pool the windows of all adapters, while otherwise a task must fit on one
  // adapter. With 5 and 3 free windows and 4 needed per task, pooling gives 8 / 4 = 2 tasks, but
  // separate adapters give 1 + 0 = 1.
  return held(a.is_cs2a_quillon ? sum / req->total_instances : per_adapter);
}

int TaskCountUserSpaceMemory(const StepAnalysis& a, const VDQ_MACH_INFO* m, const REQ_SW_ADAPTER* req,
                             const VDQ_STEP*, int f) {
  if (a.is_cs2a_quillon == 0) return INT_MAX;
  if (outsideFabrics(a, m, f)) return 0;
  if (req == nullptr) return INT_MAX;
  const std::vector<MACH_SW_ADAPTER>* on = onFabric(a, m, f);
  if (on == nullptr) return 0;
  // Unlike the window count, this follows the adapter lookup, so a machine with no adapter on the
  // fabric yields 0 even when no blocks are needed.
  if (req->rcxt_total <= 0) return INT_MAX;
  long long sum = 0;
  // Blocks are not pooled between adapters: 9 and 9 free with 6 needed per task serve 1 + 1 = 2
  // tasks, not 3. The free count is asked of the adapter itself at this point, not read from the
  // record.
  for (const MACH_SW_ADAPTER& r : *on)
    if (offers(r, req)) sum += std::max(0, r.adapter->freeRcxtBlocks()) / req->rcxt_total;
  return held(sum);
}

// Each requirement is looked up by adapter name or network type, and one adapter may satisfy
// several of them. No windows or instances are counted here.
int NetworkTypeNamesOK(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step) {
  if (m == nullptr || m->data == nullptr || step == nullptr) return -1;
  auto servedBy = [](const std::vector<MACH_ADAPTER>& list, const std::string& name) {
    for (const MACH_ADAPTER& r : list)
      if ((r.adapter_name == name || r.network_type == name) && r.adapter->up()) return true;
    return false;
  };
  for (const auto& r : step->adapter_reqs) {
    // Switch requirements are left to the window, memory and IP tests, so a step with nothing else
    // returns 1 on any machine.
    if (IsASwitchRequirement(a, r->name)) continue;
    if (servedBy(m->data->adapters.multilink_adapters, r->name)) continue;
    if (servedBy(m->data->adapters.non_switch_adapters, r->name)) continue;
    return 0;
  }
  return 1;
}
