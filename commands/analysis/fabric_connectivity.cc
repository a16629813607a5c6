/*
 * Turns a machine's switch adapters into vectors indexed by fabric, and the live vectors into one
 * table of host-list machines per fabric. GetHostListConnectivityInfo reads the live vectors
 * stored with the machines, so these, cluster_swf_count and hostlist_machines must be set before
 * it runs. The static vectors are merged into one for the cluster. Both kinds come from the same
 * function and differ only in whether a connection must be up.
 */
#include "commands/analysis/fabric_connectivity.h"

#include <algorithm>

#include "commands/analysis/analysis_reports.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/vd_machine.h"

namespace {

constexpr int kMsg = 0x83;

// The switch adapters that count for connectivity: with aggregate
// adapters in the cluster their switch members, else the machine's
// switch adapters.
std::vector<VdSwitchAdapter*> countedAdapters(const StepAnalysis& a, VdMachine* m) {
  std::vector<VdSwitchAdapter*> out;
  if (m == nullptr) return out;
  UiLink<VdAdapter>* at = nullptr;
  for (VdAdapter* adapter = m->adapters().list().next(at); adapter != nullptr; adapter = m->adapters().list().next(at)) {
    if (a.is_cs2a_quillon == 0) {
      if (adapter->isType(vd::kAdapterSwitch))
        if (auto* sw = dynamic_cast<VdSwitchAdapter*>(adapter)) out.push_back(sw);
      continue;
    }
    if (!adapter->isType(vd::kAdapterAggregate)) continue;
    // The member walk needs its own cursor, as the outer one still marks the place among the
    // machine's adapters.
    UiLink<VdAdapter>* mat = nullptr;
    for (VdAdapter* member = adapter->members().list().next(mat); member != nullptr;
         member = adapter->members().list().next(mat))
      if (member->isType(vd::kAdapterSwitch))
        if (auto* sw = dynamic_cast<VdSwitchAdapter*>(member)) out.push_back(sw);
  }
  return out;
}

std::vector<int> connectivity(const StepAnalysis& a, VdMachine* m, bool live) {
  std::vector<VdSwitchAdapter*> adapters = countedAdapters(a, m);
  // The length is settled first, so that the write at v[f] below stays inside the vector. For two
  // adapters on fabrics 0 and 2, with at most three states each and only the first one up, the
  // live vector is {1, 0, 0} and the static one {1, 0, 1}.
  size_t length = 0;
  for (VdSwitchAdapter* sw : adapters) {
    length = std::max(length, static_cast<size_t>(sw->connectionStates().size()));
    if (!sw->isType(vd::kAdapterSwitchNoFabric)) length = std::max(length, static_cast<size_t>(sw->fabricNumber() + 1));
  }
  std::vector<int> v(length, 0);
  for (VdSwitchAdapter* sw : adapters) {
    int f = sw->fabricNumber();
    if (sw->isType(vd::kAdapterSwitchNoFabric) || f < 0) continue;
    // A static query starts as up and so skips the states; a live one needs at least one state
    // equal to 1.
    bool up = !live;
    Vector<int>& states = sw->connectionStates();
    for (int i = 0; !up && i < states.size(); ++i) up = states[i] == 1;
    if (up) v[static_cast<size_t>(f)] = 1;
  }
  return v;
}

}  // namespace

std::vector<int> VDQDS_MachineConnectivity(const StepAnalysis& a, VdMachine* m) { return connectivity(a, m, true); }

std::vector<int> VDQDS_MachineStaticConnectivity(const StepAnalysis& a, VdMachine* m) {
  return connectivity(a, m, false);
}

void Update_global_static_machine_connectivity(StepAnalysis& a, const std::vector<int>& v) {
  std::vector<int>& global = a.global_static_machine_connectivity;
  // Entries are only raised to 1, and the vector grows to the longest one seen: {1, 0} merged with
  // {0, 0, 1} gives {1, 0, 1}.
  for (size_t i = 0; i < v.size(); ++i) {
    if (i < global.size()) {
      if (v[i] == 1) global[i] = 1;
    } else {
      global.push_back(v[i] == 1 ? 1 : 0);
    }
  }
}

void GetHostListConnectivityInfo(StepAnalysis& a) {
  a.real_swf_count = a.effective_swf_count = a.cluster_swf_count;
  // The tables point at copies that fabric_records owns, so both are emptied together; clearing
  // the records alone would leave the tables dangling.
  a.fabricn_hostlist_machines.clear();
  a.fabric_records.clear();
  if (a.cluster_swf_count == 0) return;
  a.fabricn_hostlist_machines.resize(static_cast<size_t>(a.cluster_swf_count));
  for (int f = 0; f < a.cluster_swf_count; ++f) {
    MachineTable& list = a.fabricn_hostlist_machines[static_cast<size_t>(f)];
    for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
      if (MachineIsConnectedToFabric(m, f) != 1) continue;
      // A machine on two fabrics needs a different index in each table, counted from 0, hence the
      // copy. The machine data behind it stays shared.
      auto copy = std::make_unique<VDQ_MACH_INFO>(*m);
      copy->index = static_cast<int>(list.size());
      list.push_back(copy.get());
      a.fabric_records.push_back(std::move(copy));
    }
  }
}

int MachineIsConnectedToFabric(const VDQ_MACH_INFO* m, int f) {
  if (m == nullptr || m->data == nullptr || f < 0) return -1;
  const std::vector<int>& live = m->data->adapters.live_connectivity;
  // A fabric past the end of the machine's vector counts as not connected.
  return static_cast<size_t>(f) < live.size() && live[static_cast<size_t>(f)] == 1 ? 1 : 0;
}

void Show_No_Connection_To_Fabric(const StepAnalysis& a, const VDQ_STEP* step, int f) {
  if (step == nullptr) return;
  Print_VDQDS_SimpleBanner(step);
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 680,
             "Job step has \"striped\" switch adapter requirements. However, the machines in host list are not "
             "connected to switch fabric number %1$d.\n",
             f);
  } else {
    dprintfx(kMsg, 14, 681,
             "Job step has \"striped\" switch adapter requirements. However, the machines in the Vandrel cluster are "
             "not connected to switch fabric number %1$d.\n",
             f);
  }
}
