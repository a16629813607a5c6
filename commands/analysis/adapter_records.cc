/*
 * Builds the adapter records and requirement name lists that the adapter checks read from
 * StepAnalysis. BuildMachineRecords settles the aggregate flag and the fabric count, then sorts
 * each machine's adapters into switch, multilink and non-switch records. BuildClusterLists must
 * run after it, because it collects the names from those records. The IsA... tests then classify a
 * step's network name by looking it up in the finished lists.
 */
#include "commands/analysis/adapter_records.h"

#include <algorithm>

#include "commands/analysis/cluster_resources.h"
#include "commands/analysis/fabric_connectivity.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/vd_machine.h"

namespace {

// The cursor is local to each call, so walking an aggregate's members inside a walk over the
// machine's adapters does not disturb the outer position.
template <class T, class F>
void eachOf(ContextList<T>& list, F f) {
  UiLink<T>* at = nullptr;
  for (T* x = list.list().next(at); x != nullptr; x = list.list().next(at)) f(x);
}

// Keeps first-seen order and lets an empty name in; listed is what stops an empty requirement name
// from matching it.
void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

// The record keeps the adapter pointer, so the adapter must outlive it. Whether the adapter is up
// is asked through that pointer later, not stored here.
MACH_ADAPTER plainRecord(VdAdapter* adapter) {
  return {adapter->adapterName().c_str(), adapter->networkType().c_str(), adapter};
}

}  // namespace

void AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(const StepAnalysis& a, VdSwitchAdapter* adapter,
                                                 std::vector<std::vector<MACH_SW_ADAPTER>>& lists) {
  // Also catches a dynamic_cast that failed in GetSwitchAdapterInfo, which arrives here as null.
  if (adapter == nullptr) return;
  int f = adapter->fabricNumber();
  // Adapters that do not fit the cluster's fabric count are dropped silently. The count must
  // therefore be final before any record is made.
  if (adapter->connectionStates().size() > a.cluster_swf_count || f < 0 || f >= a.cluster_swf_count) return;
  if (lists.size() < static_cast<size_t>(a.cluster_swf_count)) lists.resize(static_cast<size_t>(a.cluster_swf_count));
  MACH_SW_ADAPTER r;
  r.adapter = adapter;
  r.usable = adapter->usable();
  // An unusable adapter is recorded with no free windows but with its real total, so readers must
  // test usable before comparing the two.
  r.exclusive = r.usable ? adapter->exclusive(0, 0, 1) : 0;
  r.free_windows = r.usable ? adapter->freeWindows(-1, 1) : 0;
  r.total_windows = adapter->windows(0);
  r.adapter_name = adapter->adapterName().c_str();
  r.network_type = adapter->networkType().c_str();
  std::vector<MACH_SW_ADAPTER>& on = lists[static_cast<size_t>(f)];
  // An adapter name is recorded once per fabric, and the first record wins, so an adapter reached
  // twice does not have its windows counted double.
  for (const MACH_SW_ADAPTER& held : on)
    if (held.adapter_name == r.adapter_name) return;
  on.push_back(r);
}

// Members of aggregate adapters are always taken, but a switch adapter standing by itself counts
// only when no machine in the cluster has an aggregate.
std::vector<std::vector<MACH_SW_ADAPTER>> GetSwitchAdapterInfo(const StepAnalysis& a, VdMachine* m) {
  std::vector<std::vector<MACH_SW_ADAPTER>> lists;
  if (m == nullptr || a.cluster_swf_count <= 0) return lists;
  eachOf(m->adapters(), [&](VdAdapter* adapter) {
    if (adapter->isType(vd::kAdapterAggregate)) {
      eachOf(adapter->members(), [&](VdAdapter* member) {
        if (member->isType(vd::kAdapterSwitch))
          AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(a, dynamic_cast<VdSwitchAdapter*>(member), lists);
      });
    }
    if (a.is_cs2a_quillon == 0 && adapter->isType(vd::kAdapterSwitch) && !adapter->isType(vd::kAdapterSwitchNoFabric))
      AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(a, dynamic_cast<VdSwitchAdapter*>(adapter), lists);
  });
  // An empty result means the machine has no switch adapter at all. AdapterRequirementCheck3
  // relies on this when it tests only the outer table for emptiness.
  bool any = std::any_of(lists.begin(), lists.end(), [](const std::vector<MACH_SW_ADAPTER>& l) { return !l.empty(); });
  if (!any) lists.clear();
  return lists;
}

std::vector<MACH_ADAPTER> GetMultilinkAdapterInfo(VdMachine* m) {
  std::vector<MACH_ADAPTER> out;
  if (m == nullptr) return out;
  eachOf(m->adapters(), [&](VdAdapter* adapter) {
    if (adapter->multilinkList().size() > 0) out.push_back(plainRecord(adapter));
  });
  return out;
}

// Takes only adapters with an empty multilink list, the opposite of GetMultilinkAdapterInfo, so no
// adapter appears in both results.
std::vector<MACH_ADAPTER> GetNonSwitchAdapterInfo(VdMachine* m) {
  std::vector<MACH_ADAPTER> out;
  if (m == nullptr) return out;
  eachOf(m->adapters(), [&](VdAdapter* adapter) {
    if (adapter->isType(vd::kAdapterAny) && adapter->multilinkList().size() == 0) out.push_back(plainRecord(adapter));
  });
  return out;
}

int MachineHasAggegateAdapter(VdMachine* m) {
  if (m == nullptr) return 0;
  int found = 0;
  eachOf(m->adapters(), [&](VdAdapter* adapter) { found = found || adapter->isType(vd::kAdapterAggregate); });
  return found;
}

int getSwitchAdapterType(const VDQ_MACH_INFO* m) {
  VdMachine* machine = m != nullptr ? m->machine() : nullptr;
  return machine != nullptr ? machine->switchAdapterType() : vd::kNoSwitchAdapter;
}

// The four fixed names are known even in a cluster without fabrics. Names come from all the
// cluster's machines, not just those in a host list.
std::vector<std::string> GetClusterSwitchReqNames(const StepAnalysis& a) {
  std::vector<std::string> names = {"css0", "csss", "sn_single", "sn_all"};
  if (a.cluster_swf_count <= 0) return names;
  for (const VDQ_MACH_INFO* m : a.cluster_all_machines) {
    for (const auto& fabric : m->data->adapters.switch_adapters) {
      for (const MACH_SW_ADAPTER& r : fabric) {
        addOnce(names, r.network_type);
        // With aggregates present, individual switch adapter names are left out, so a step has to
        // ask by network type or by one of the fixed names.
        if (a.is_cs2a_quillon == 0) addOnce(names, r.adapter_name);
      }
    }
  }
  return names;
}

std::vector<std::string> GetClusterMultilinkReqNames(const StepAnalysis& a) {
  std::vector<std::string> names;
  if (a.cluster_swf_count <= 0) return names;
  for (const VDQ_MACH_INFO* m : a.cluster_all_machines) {
    for (const MACH_ADAPTER& r : m->data->adapters.multilink_adapters) {
      addOnce(names, r.network_type);
      addOnce(names, r.adapter_name);
    }
  }
  return names;
}

// Does not look at the fabric count, since these adapters can exist in a cluster that has no
// switch fabric.
std::vector<std::string> GetClusterNonSwitchReqNames(const StepAnalysis& a) {
  std::vector<std::string> names;
  for (const VDQ_MACH_INFO* m : a.cluster_all_machines) {
    for (const MACH_ADAPTER& r : m->data->adapters.non_switch_adapters) {
      addOnce(names, r.network_type);
      addOnce(names, r.adapter_name);
    }
  }
  return names;
}

int IsASwitchRequirement(const StepAnalysis& a, const std::string& name) {
  return listed(a.cluster_switch_req_names, name) ? 1 : 0;
}
int IsAMultilinkRequirement(const StepAnalysis& a, const std::string& name) {
  return listed(a.cluster_multilink_req_names, name) ? 1 : 0;
}
int IsANonSwitchRequirement(const StepAnalysis& a, const std::string& name) {
  return listed(a.cluster_non_switch_req_names, name) ? 1 : 0;
}
// Returns exactly 0 or 1, as the tally multiplies it by 6 to reach the striped slots.
int IsAStripedRequirement(const std::string& name) { return name == "csss" || name == "sn_all" ? 1 : 0; }

// The order matters: GetSwitchAdapterInfo reads both the aggregate flag and the fabric count, so
// both must be settled for the whole cluster before the last loop makes records.
void BuildMachineRecords(StepAnalysis& a) {
  a.is_cs2a_quillon = 0;
  for (const VDQ_MACH_INFO* m : a.cluster_all_machines) {
    if (MachineHasAggegateAdapter(m->machine()) == 1) {
      a.is_cs2a_quillon = 1;
      break;
    }
  }
  a.cluster_swf_count = 0;
  // Takes the largest fabric count of any machine. If one machine shows 1 fabric and the next
  // shows 2, the count is 2; building records in this same loop would drop adapters on fabrics not
  // yet counted.
  for (VDQ_MACH_INFO* m : a.cluster_all_machines) {
    Update_global_static_machine_connectivity(a, VDQDS_MachineStaticConnectivity(a, m->machine()));
    m->data->adapters.live_connectivity = VDQDS_MachineConnectivity(a, m->machine());
    a.cluster_swf_count = std::max(a.cluster_swf_count, static_cast<int>(m->data->adapters.live_connectivity.size()));
  }
  for (VDQ_MACH_INFO* m : a.cluster_all_machines) {
    VDQ_MACH_DATA& d = *m->data;
    d.consumables = GetMachineConsumableResources(a, d.machine);
    d.adapters.switch_adapters = GetSwitchAdapterInfo(a, d.machine);
    d.adapters.multilink_adapters = GetMultilinkAdapterInfo(d.machine);
    d.adapters.non_switch_adapters = GetNonSwitchAdapterInfo(d.machine);
  }
}

// The name lists come from the records of BuildMachineRecords; called before it, they would lack
// every name that comes from an adapter.
void BuildClusterLists(StepAnalysis& a) {
  a.cluster_switch_req_names = GetClusterSwitchReqNames(a);
  a.cluster_multilink_req_names = GetClusterMultilinkReqNames(a);
  a.cluster_non_switch_req_names = GetClusterNonSwitchReqNames(a);
  GetHostListConnectivityInfo(a);
  TotalHostListConsumableResources(a);
}
