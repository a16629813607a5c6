/*
 * Decides whether a step can be placed on the host-list machines of the switch fabrics and prints
 * the outcome. AnalyseOnFabrics tries the fabrics from 0 upward and stops at the first that takes
 * the step; only a striped requirement with is_cs2a_quillon set goes on to stripedPass, which
 * wants every configured fabric to take it. Both place through pseudoAssignOn, whose -1 means the
 * diagnostic is already printed, so the callers just return.
 */
#include "commands/analysis/fabric_analysis.h"

#include "commands/analysis/adapter_checks.h"
#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/fabric_connectivity.h"
#include "commands/analysis/initiator_checks.h"
#include "commands/analysis/pseudo_assign.h"
#include "commands/analysis/step_checks.h"

namespace {

// Guards the index for pseudoAssignOn, which reads the fabric's table unchecked.
bool hasMachines(const StepAnalysis& a, int f) {
  return f >= 0 && static_cast<size_t>(f) < a.fabricn_hostlist_machines.size() &&
         !a.fabricn_hostlist_machines[static_cast<size_t>(f)].empty();
}

// 1 placed, 0 not, -1 cannot decide (ShowErrorDiag printed).
int pseudoAssignOn(StepAnalysis& a, StepAnalysisState& s, int f, const RequiredList* node_requirements,
                   const RequiredList* machine_requirements, const REQ_SW_ADAPTER* adapter) {
  if (s.blocking) {
    // Each fabric tried gets fresh blocking records, so nothing that a placement on an earlier
    // fabric changed in them carries over.
    if (CreateBlockingRecords(a, s) == -1) {
      ShowErrorDiag(s.step);
      return -1;
    }
    Update_hostlist_fabricn_hostlist_machines(a);
  }
  const MachineTable* machines = &a.fabricn_hostlist_machines[static_cast<size_t>(f)];
  int r = s.blocking ? PseudoAssignBlockingStep(a, s, f, node_requirements, machine_requirements, machines, adapter)
                     : PseudoAssignNonBlockingStep(a, s, f, node_requirements, machine_requirements, machines, adapter);
  if (r == -1) ShowErrorDiag(s.step);
  return r;
}

void failReport(const StepAnalysis& a, const StepAnalysisState& s) {
  if (s.blocking) Print_VDQDS_BlockingFailReport(a, s);
  else Print_VDQDS_NonBlockingFailReport(a, s);
}

void successReport(const StepAnalysis& a, const StepAnalysisState& s) {
  if (s.blocking) Print_VDQDS_BlockingSuccessReport(a, s);
  else Print_VDQDS_NonBlockingSuccessReport(a, s);
}

// A user-space "css0" or "sn_single" requirement is judged on fabric 0.
bool zeroRule(const StepAnalysis& a, const StepAnalysisState& s, int f) {
  // Asked only after fabric 0 had no machines or did not take the step. A true result means the
  // report is printed and the search ends, so such a step is not tried on fabric 1 and up.
  if (f != 0 || s.step_has_user_space_css0_or_sn_single_requirement != 1) return false;
  if (s.blocking) Print_VDQDS_BlockingFabricZeroFailReport(a, s);
  else Print_VDQDS_NonBlockingFabricZeroFailReport(a, s);
  return true;
}

void stripedPass(StepAnalysis& a, StepAnalysisState& s, const REQ_SW_ADAPTER_INFO& info,
                 const RequiredList* node_requirements, const RequiredList* machine_requirements) {
  REQ_SW_ADAPTER adapter;
  ComputeStripedAdapterRequirements(&info, &adapter);
  Set_VDQDS_MessageBuffers(a, s);
  int n = a.effective_swf_count;
  int configured = static_cast<int>(a.global_static_machine_connectivity.size());
  auto configuredOn = [&](int f) { return a.global_static_machine_connectivity[static_cast<size_t>(f)] != 0; };
  if (n > configured) {
    ShowErrorDiag(s.step);
    return;
  }
  // With n of 2 and three static entries, fabric 2 lies beyond the fabrics the search covers. If a
  // machine is configured on it, it is reported as having no connection; if no such extra fabric
  // is configured, only the diagnostic is printed.
  if (n < configured) {
    for (int j = n; j < configured; ++j) {
      if (!configuredOn(j)) continue;
      Show_No_Connection_To_Fabric(a, s.step, j);
      return;
    }
    ShowErrorDiag(s.step);
    return;
  }
  for (int f = 0; f < n; ++f) {
    // A fabric that no machine is configured on is passed over, while a configured one without a
    // connected host-list machine ends the pass.
    if (!hasMachines(a, f)) {
      if (configuredOn(f)) {
        Show_No_Connection_To_Fabric(a, s.step, f);
        return;
      }
      continue;
    }
    int r = pseudoAssignOn(a, s, f, node_requirements, machine_requirements, &adapter);
    if (r == -1) return;
    if (r == 0) {
      if (s.blocking) Print_VDQDS_StripedBlockingFailReport(a, s, f);
      else Print_VDQDS_StripedNonBlockingFailReport(a, s, f);
      return;
    }
  }
  Print_VDQDS_StripedAnalysisSuccessReport(a, s);
}

}  // namespace

void AnalyseOnFabrics(StepAnalysis& a, StepAnalysisState& s, const RequiredList* node_requirements,
                      const RequiredList* machine_requirements) {
  REQ_SW_ADAPTER_INFO info;
  if (ComputeSwitchRequirements(a, s.step, &info) == -1) {
    ShowErrorDiag(s.step);
    return;
  }
  REQ_SW_ADAPTER adapter;
  ComputeNonStripedAdapterRequirements(&info, &adapter);
  bool striped = StepHasStripedAdapterReq(&info) != 0;
  bool found = false;
  for (int f = 0; f < a.effective_swf_count && !found; ++f) {
    if (hasMachines(a, f)) {
      int r = pseudoAssignOn(a, s, f, node_requirements, machine_requirements, &adapter);
      if (r == -1) return;
      if (r == 1) {
        if (!striped) {
          successReport(a, s);
          return;
        }
        // One fabric does not settle a striped requirement yet, so found only ends the loop. The
        // continue also skips zeroRule, which could otherwise report a failure for a step just
        // placed on fabric 0.
        found = true;
        continue;
      }
    }
    if (zeroRule(a, s, f)) return;
  }
  if (!found) {
    failReport(a, s);
    return;
  }
  if (a.is_cs2a_quillon == 0) {
    successReport(a, s);
    return;
  }
  stripedPass(a, s, info, node_requirements, machine_requirements);
}
