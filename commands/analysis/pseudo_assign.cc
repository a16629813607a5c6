/*
 * Tries to place a step on the machines of one switch fabric f and collects, per fabric, the lines
 * that explain the outcome. For a non-blocking step, basic tests first mark machines as excluded,
 * the rest are then tried against each node type, and finally the node types claim machines in
 * order. For a blocking step, each machine gets a task capacity, lowered test by test from its
 * blocking record, and the tasks are then spread over those capacities. Both entry points return 1
 * when the step fits, 0 when it does not and -1 when something they need is absent. The blocking
 * path needs a blocking record on each machine before it is called.
 */
#include "commands/analysis/pseudo_assign.h"

#include <climits>

#include <algorithm>

#include "commands/analysis/adapter_records.h"
#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/fabric_connectivity.h"
#include "commands/analysis/initiator_checks.h"
#include "commands/analysis/machine_lines.h"
#include "commands/analysis/reservation_checks.h"
#include "commands/analysis/resource_requirements.h"
#include "commands/analysis/step_checks.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_fit.h"
#include "vdapi/model/vd_machine.h"

namespace {

constexpr int kBuf = 0x82;

// The machine must not be null; the callers of the non-blocking path skip such entries first.
std::string nameOf(const VDQ_MACH_INFO* m) { return m->machine()->name().c_str(); }

// A step without a source step counts as having an executable of size 0.
long long execSizeOf(const VDQ_STEP* step) {
  return step->source_step != nullptr ? step->source_step->execSize() : 0;
}

// The step limit counts only while resource usage is enforced; otherwise the machine is never
// stopped by it.
bool enforcedLimitReached(const StepAnalysis& a, const VdMachine* m) {
  return a.enforce_resource_usage && machineAtEnforcedStepLimit(m);
}

// The line of a basic test the machine fails, "" when it passes them all.
std::string basicFailure(StepAnalysis& a, StepAnalysisState& s, int f, const RequiredList* node_requirements,
                         bool windows, bool ip, const REQ_SW_ADAPTER* adapter, VDQ_MACH_INFO* m) {
  // The tests below form one chain, so a machine gets a single line, for the first test it fails.
  // Moving a test changes which reason the user sees, though not whether the machine is excluded.
  const VDQ_STEP* step = s.step;
  VdMachine* machine = m->machine();
  std::string name = nameOf(m);
  const char* cls = step->job_class.c_str();
  string line;
  std::string text;
  bool interactive = stepIsInteractive(step);
  vd::ModeVerdict mode = vd::machineModeAdmits(string(machineJobType(machine).c_str()), interactive);
  if (machineStateClosed(a, machine)) {
    dprintfToBuf(line, kBuf, 14, 520, "%1$s : The state of the Vandl_startd daemon on this machine is \"%2$s\".",
                 name.c_str(), machine->startdState().c_str());
  } else if (node_requirements != nullptr && MachineNodeResRequirementCheck(machine, node_requirements, &text) == 1) {
    dprintfToBuf(line, kBuf, 14, 633, "%1$s : Machine does not meet the consumable resource requirement: %2$s\n",
                 name.c_str(), text.c_str());
  } else if (MachinesReservationTest1(a, m, step, &text) == 0 || MachinesReservationTest2(a, m, step, &text) == 0 ||
             MachinesReservationTest3(a, m, step, &text) == 0) {
    // The chain stops at the first reservation test that returns 0, so text still holds the words
    // of that test.
    return text;
  } else if (!execDirectoryHolds(machine, step)) {
    // A negative disk value is shown as 0 KB free.
    return lineExecDirectory(name, std::max(0LL, machine->disk()), execSizeOf(step));
  } else if (ImageSizeRequirementIsOK(machine, step) == 0) {
    return lineImageSize(name, step->image_size);
  } else if (ConfiguredInitiatorsCount(step->job_class, m) == 0) {
    // Configured initiators are tested before available ones, so a class the machine does not
    // offer is reported as unsupported and not as merely busy.
    dprintfToBuf(line, kBuf, 14, 276, "%1$s : class = %2$s is not supported by this machine.", name.c_str(), cls);
  } else if (AvailableInitiatorsCount(step->job_class, m) == 0) {
    dprintfToBuf(line, kBuf, 14, 513, "%1$s : No initiator of class \"%2$s\" is currently available on this machine.",
                 name.c_str(), cls);
  } else if (enforcedLimitReached(a, machine)) {
    return lineEnforcedLimit(name);
  } else if (mode == vd::ModeVerdict::kOnlyBatch) {
    dprintfToBuf(line, kBuf, 14, 278, "%1$s : Job step is not batch. However, machine_mode of machine is batch.",
                 name.c_str());
  } else if (mode == vd::ModeVerdict::kOnlyInteractive) {
    dprintfToBuf(line, kBuf, 14, 277, "%1$s : Job step is batch. However, machine_mode of machine is interactive.",
                 name.c_str());
  } else if (requirementsHold(a, s, machine) == 0) {
    return lineRequirementsFalse(name);
  } else if (startHolds(a, step, m) == 0) {
    return lineStartFalse(name);
  } else if ((a.scheduler_is_gang || a.scheduler_is_backfill) && EvalStartClassExpr(a, step->job_class, m) == 0) {
    // START_CLASS is evaluated only under the gang or backfill scheduler; under others it cannot
    // exclude a machine.
    return lineStartClassFalse(name, step->job_class);
  } else if (NetworkTypeNamesOK(a, m, step) == 0) {
    dprintfToBuf(line, kBuf, 14, 598,
                 "%1$s : This machine does not support one of the adapter specifications requested by this job "
                 "step.\n",
                 name.c_str());
  } else if ((windows || ip) && MachineIsConnectedToFabric(m, f) != 1) {
    // Any result but 1 counts as not connected, including the -1 that makes the blocking path give
    // up altogether.
    dprintfToBuf(line, kBuf, 14, 599,
                 "%1$s : This machine is not connected to the switch using switch fabric number %2$d.\n", name.c_str(),
                 f);
  } else if (ip && MachineCanMeetNonUserSpaceSwitchRequirement(a, m, adapter, f) == 0) {
    return lineSwitchRequirement(name, f);
  } else if ((step->node_usage == 2 || step->node_usage == 3) &&
             MachineHasActiveStepsAfterPreemption(a, step->job_class, m) == 1) {
    return lineActiveAfterPreemption(a.scheduler_is_gang, name);
  } else if (MachineHasNotSharedRunningTask(a, step->job_class, m) == 1) {
    return lineNotSharedRunning(a.scheduler_is_gang, name);
  } else {
    // The empty text is the pass signal the caller tests for.
    return "";
  }
  return line.c_str();
}

// Why a node type cannot have the machine, "" when it can (then the
// machine's consumables decide).
std::string nodeFailure(const StepAnalysis& a, int f, int j, int need, int max, int configured, int available,
                        bool windows, const REQ_SW_ADAPTER* adapter, const VDQ_STEP* step, VDQ_MACH_INFO* m,
                        bool* memory_line) {
  // The needs are compared in order, so the first shortage is the one reported. With need 4, max
  // 8, configured 4 and available 2, the first two tests pass and the line says that 2 initiators
  // are available where 4 are needed.
  std::string name = nameOf(m);
  string line;
  *memory_line = false;
  if (max < need) {
    dprintfToBuf(line, kBuf, 14, 517,
                 "%1$s : Machine max_starters = %2$d. Node Type %3$d needs %4$d initiator(s) to support %5$d task(s).",
                 name.c_str(), max, j, need, need);
  } else if (configured < need) {
    dprintfToBuf(line, kBuf, 14, 518,
                 "%1$s : Machine has %2$d configured initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d "
                 "initiator(s) of this class.",
                 name.c_str(), configured, step->job_class.c_str(), j, need);
  } else if (available < need) {
    dprintfToBuf(line, kBuf, 14, 519,
                 "%1$s : Machine has %2$d available initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d "
                 "initiator(s) of this class.",
                 name.c_str(), available, step->job_class.c_str(), j, need);
  } else if (windows && std::max(0, TaskCountUserSpaceWindows(a, m, adapter, f)) < need) {
    // A negative window count is raised to 0 before the comparison, so it fails for any need of 1
    // or more.
    dprintfToBuf(line, kBuf, 14, 606,
                 "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$d for Node "
                 "type %3$d. Insufficient adapter windows.\n",
                 name.c_str(), f, j);
  } else if (windows && std::max(0, TaskCountUserSpaceMemory(a, m, adapter, step, f)) < need) {
    *memory_line = true;
    // Empty text with the flag set means too little adapter memory, not success. The caller must
    // look at the flag before it looks at the text.
    return "";
  } else {
    return "";
  }
  return line.c_str();
}

// The line of a blocking record's reason.
std::string reasonLine(const StepAnalysis& a, const VDQ_STEP* step, int f, VDQ_MACH_INFO* m, int reason) {
  // Translates the reason number kept in a blocking record. PseudoAssignBlockingStep sets some of
  // these numbers itself; the others must already be in the record when it arrives. A new number
  // needs a case here, or it falls to the default line about initiators.
  std::string name = nameOf(m);
  VdMachine* machine = m->machine();
  string line;
  std::string text;
  static const char* const kStates[] = {"Down", "Drain", "Busy", "Suspend", "Flush"};
  switch (reason) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      // Reasons 1 to 5 index the table from 0, so reason 3 prints "Busy". The order of kStates
      // must match the numbers.
      dprintfToBuf(line, kBuf, 14, 381, "%1$s : The state of Vandl_startd daemon is \"%2$s\".\n", name.c_str(),
                   kStates[reason - 1]);
      break;
    case 7:
      dprintfToBuf(line, kBuf, 14, 383, "%1$s : The number of available user space adapter windows is insufficient.\n",
                   name.c_str());
      break;
    case 8:
      dprintfToBuf(line, kBuf, 14, 384, "%1$s : The amount of available consumable resources is insufficient.\n",
                   name.c_str());
      break;
    case 9:
      return lineRequirementsFalse(name);
    case 10:
      return lineStartFalse(name);
    case 11:
      dprintfToBuf(line, kBuf, 14, 387,
                   "%1$s : Machine is configured to run only interactive jobs and can not run a batch job step.\n",
                   name.c_str());
      break;
    case 12:
      dprintfToBuf(line, kBuf, 14, 388,
                   "%1$s : Machine is configured to run only batch jobs and can not run a non-batch job step.\n",
                   name.c_str());
      break;
    case 13:
      return lineEnforcedLimit(name);
    case 14:
      return lineStartClassFalse(name, step->job_class);
    case 15:
      return lineNotSharedRunning(a.scheduler_is_gang, name);
    case 21:
      return lineActiveAfterPreemption(a.scheduler_is_gang, name);
    case 16:
      dprintfToBuf(line, kBuf, 14, 558,
                   "%1$s : Machine has no adapter connected to the switch. Job step has switch adapter requirements.\n",
                   name.c_str());
      break;
    case 17:
      return lineExecDirectory(name, std::max(0LL, machine->disk()), execSizeOf(step));
    case 18:
      return lineImageSize(name, step->image_size);
    case 19:
      dprintfToBuf(line, kBuf, 14, 602,
                   "%1$s : This machine can not meet one or more adapter requirement(s) of this job step.\n",
                   name.c_str());
      break;
    case 20:
      return lineSwitchRequirement(name, f);
    case 22:
      dprintfToBuf(line, kBuf, 14, 608, "%1$s : The amount of available user space adapter memory is insufficient.\n",
                   name.c_str());
      break;
    case 23:
    case 24:
      // The record holds only the number, so the reservation test is run again to get its detailed
      // text. If the test passes this time, the general line below is used instead.
      if ((reason == 23 ? MachinesReservationTest1(a, m, step, &text) : MachinesReservationTest2(a, m, step, &text)) == 0)
        return text;
      dprintfToBuf(line, kBuf, 14, 638,
                   "%1$s : Machine has an active reservation that is not compatible with this job step.\n",
                   name.c_str());
      break;
    case 25:
      if (MachinesReservationTest3(a, m, step, &text) == 0) return text;
      dprintfToBuf(line, kBuf, 14, 639,
                   "%1$s : Machine has a waiting reservation that is not compatible with this job step.\n",
                   name.c_str());
      break;
    case 26:
      dprintfToBuf(line, kBuf, 14, 687,
                   "%1$s : The number of available user space adapter rCxt blocks is insufficient.\n", name.c_str());
      break;
    default:
      // Takes every number without a case of its own, such as 6. The class comes from the record,
      // with an empty name when there is none.
      dprintfToBuf(line, kBuf, 14, 382, "%1$s : No initiator of job class \"%2$s\" is available.\n", name.c_str(),
                   m->blocking_record != nullptr ? m->blocking_record->class_name.c_str() : "");
      break;
  }
  return line.c_str();
}

// The line that a fabric without machines leaves.
void fabricLine(const StepAnalysis& a, StepAnalysisState& s, int f) {
  string line;
  if (a.hostListGiven()) {
    dprintfToBuf(line, kBuf, 14, 567,
                 "The number of machines in the specified host list connected to switch fabric number %1$d is zero.\n",
                 f);
  } else {
    dprintfToBuf(line, kBuf, 14, 402, "The number of machines connected to switch fabric number %1$d is zero.\n", f);
  }
  addLine(s.fabric_count_lines, f, line.c_str());
}

// Limits a 64-bit count to the int range before the cast. 3000000000 becomes 2147483647; a plain
// cast would typically wrap it to -1294967296, and the machine would be refused for lack of
// resources it has.
int clampToInt(long long v) { return static_cast<int>(std::min<long long>(std::max<long long>(v, INT_MIN), INT_MAX)); }

}  // namespace

// Machines still open to this node type; the count drops as earlier node types claim theirs.
int count_available_machine(const NodeAnalysis& node) {
  return static_cast<int>(std::count(node.machine_set.begin(), node.machine_set.end(), true));
}

// Clears in b the first n machines set in a, lowest index first, which are the ones the assignment
// loop takes. With a set at 0, 2 and 3 and n = 2, b loses 0 and 2. A machine counts towards n even
// if b did not have it.
void remove_assigned_machines(const NodeAnalysis& a, NodeAnalysis& b, int n) {
  int cleared = 0;
  for (size_t i = 0; i < a.machine_set.size() && cleared < n; ++i) {
    if (!a.machine_set[i]) continue;
    if (i < b.machine_set.size()) b.machine_set[i] = false;
    ++cleared;
  }
}

// Puts the node with more initiators first. The comparison is strict, so equal nodes compare false
// both ways, as std::sort requires.
bool Comp_VDQ_NODE(const std::unique_ptr<VDQ_NODE>& a, const std::unique_ptr<VDQ_NODE>& b) {
  return a->initiators > b->initiators;
}

// Works in three passes: exclude machines, fill each node type's machine_set, then let the node
// types claim min_instances machines each. A claim is not revisited, so the order of s.nodes can
// decide the result: if type 0 can use A or B and type 1 only A, type 0 takes A and type 1 is left
// short.
int PseudoAssignNonBlockingStep(StepAnalysis& a, StepAnalysisState& s, int f, const RequiredList* node_requirements,
                                const RequiredList* machine_requirements, const MachineTable* machines,
                                const REQ_SW_ADAPTER* adapter) {
  const VDQ_STEP* step = s.step;
  if (step == nullptr) return -1;
  if (machines == nullptr || machines->empty()) {
    fabricLine(a, s, f);
    return 0;
  }
  // Both flags are false for a null adapter, which keeps the adapter tests further on from running
  // without one.
  bool windows = adapter != nullptr && adapter->total_instances > 0;
  bool ip = adapter != nullptr && adapter->ip_required == 1;
  // The sets are rebuilt on each call, so machines found on another fabric do not carry over.
  for (NodeAnalysis& n : s.nodes) n.machine_set.assign(machines->size(), false);

  for (VDQ_MACH_INFO* m : *machines) {
    // The mark is cleared first because an earlier call, for another fabric, may have set it.
    m->excluded = 0;
    if (m->machine() == nullptr) continue;
    std::string line = basicFailure(a, s, f, node_requirements, windows, ip, adapter, m);
    if (line.empty()) continue;
    addLine(s.basic_fail_lines, f, line);
    m->excluded = 1;
  }

  for (VDQ_MACH_INFO* m : *machines) {
    VdMachine* machine = m->machine();
    // A null machine was not marked by the first pass, so it has to be tested again here. A
    // machine without a run policy joins no node type and gets no line in this pass.
    if (machine == nullptr || m->excluded || machine->runPolicy() == nullptr) continue;
    // A negative maximum means no limit, so INT_MAX lets the max_starters comparison pass for any
    // need.
    int max = machine->runPolicy()->maxStarters() < 0 ? INT_MAX : machine->runPolicy()->maxStarters();
    int configured = ConfiguredInitiatorsCount(step->job_class, m);
    int available = AvailableInitiatorsCount(step->job_class, m);
    for (size_t j = 0; j < s.nodes.size(); ++j) {
      NodeAnalysis& node = s.nodes[j];
      int need = node.node->initiators;
      bool memory = false;
      std::string line = nodeFailure(a, f, static_cast<int>(j), need, max, configured, available, windows, adapter,
                                     step, m, &memory);
      if (memory) {
        string text;
        if (getSwitchAdapterType(m) != 94) {
          dprintfToBuf(text, kBuf, 14, 607,
                       "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$d for "
                       "Node type %3$d. Insufficient adapter memory.\n",
                       nameOf(m).c_str(), f, static_cast<int>(j));
          addLine(node.node_fail_lines, f, text.c_str());
        }
        dprintfToBuf(text, kBuf, 14, 686,
                     "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$d for Node "
                     "type %3$d. Insufficient adapter rCxt blocks.\n",
                     nameOf(m).c_str(), f, static_cast<int>(j));
        addLine(node.node_fail_lines, f, text.c_str());
        continue;
      }
      if (!line.empty()) {
        addLine(node.node_fail_lines, f, line);
        continue;
      }
      // The consumables are checked last, with this fabric's line list handed over for the
      // reasons, so node_fail_lines must already have an entry f. The bit is set at m->index but
      // read back as a position in the table, so the two must agree.
      if (MachineResRequirementCheck(step, node.node, machine, machine_requirements, &m->data->consumables,
                                     node.node_fail_lines[static_cast<size_t>(f)]) != 0)
        node.machine_set[static_cast<size_t>(m->index)] = true;
    }
  }

  // Counts machines over all node types; it only selects the wording when a later type falls
  // short.
  int assigned = 0;
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    NodeAnalysis& node = s.nodes[i];
    // Counted after the earlier node types have removed their machines, so a machine is never
    // assigned twice.
    int have = count_available_machine(node);
    int want = node.node->min_instances;
    if (have < want) {
      string line;
      if (assigned > 0) {
        dprintfToBuf(line, kBuf, 14, 522, "The unassigned machine(s) can not meet the requirements of Node Type %1$d.\n",
                     static_cast<int>(i));
      } else {
        dprintfToBuf(line, kBuf, 14, 523,
                     "The machine(s) available for assignment can not meet the requirements of Node Type %1$d.\n",
                     static_cast<int>(i));
      }
      addLine(s.summary_lines, f, line.c_str());
      dprintfToBuf(line, kBuf, 14, 409,
                   "Minimum machine instance(s) required: %1$d; Number of machine(s) meeting requirements: %2$d.\n",
                   want, have);
      addLine(s.summary_lines, f, line.c_str());
      // The first node type that falls short ends the analysis; the types after it get neither
      // candidates nor a summary for this fabric.
      return 0;
    }
    int taken = 0;
    // Takes the lowest positions first. As have is at least want here, exactly want machines are
    // taken.
    for (size_t bit = 0; bit < node.machine_set.size() && taken < want; ++bit) {
      if (!node.machine_set[bit]) continue;
      addLine(node.node_candidate_lines, f, nameOf((*machines)[bit]) + "\n");
      ++taken;
      ++assigned;
    }
    // Must use the same count and order as the loop above, or later node types would keep a
    // machine already taken or lose a free one. Earlier types need no update, since they are done.
    for (size_t k = i + 1; k < s.nodes.size(); ++k) remove_assigned_machines(node, s.nodes[k], want);
  }
  return 1;
}

// Computes how many tasks each machine can take, then tests whether the total fits: as a plain sum
// for unlimited blocking, or as whole blocks plus one remainder for a blocking factor. It writes
// to the blocking records as well as to the report lines.
int PseudoAssignBlockingStep(StepAnalysis& a, StepAnalysisState& s, int f, const RequiredList* node_requirements,
                             const RequiredList* machine_requirements, const MachineTable* machines,
                             const REQ_SW_ADAPTER* adapter) {
  const VDQ_STEP* step = s.step;
  if (step == nullptr || machines == nullptr) return -1;
  // The cast also gives null for a null source step, so both cases end in -1.
  auto* js = dynamic_cast<JobStep*>(step->source_step);
  if (js == nullptr) return -1;
  int kind = js->stepVars().blocking();
  if (kind == BLOCKING_UNSPECIFIED) return -1;
  bool unlimited = kind == BLOCKING_UNLIMITED;
  int factor = js->stepVars().blockingFactor();
  // A factor of 0 would divide by zero further down; unlimited blocking does not use the factor.
  if (!unlimited && factor < 1) return -1;
  // The task total comes from the first node alone.
  int total = !step->nodes.empty() ? step->nodes[0]->max_instances : 0;
  if (total < 1) return -1;
  if (machines->empty()) {
    fabricLine(a, s, f);
    return 0;
  }
  bool windows = adapter != nullptr && adapter->total_instances > 0;
  bool ip = adapter != nullptr && adapter->ip_required == 1;

  // Indexed by table position; 0 means the machine takes no tasks and gets a reason line.
  std::vector<int> capacity(machines->size(), 0);
  for (size_t i = 0; i < machines->size(); ++i) {
    VDQ_MACH_INFO* m = (*machines)[i];
    VDQ_BLOCKING_RECORD* br = m->blocking_record;
    if (br == nullptr) return -1;
    // A record that arrives unusable keeps its own reason, which reasonLine prints later.
    if (!br->usable || br->available < 1) continue;
    int c = br->available;
    // Setting c to 0 makes the c > 0 conditions skip the remaining tests, so the first refusal is
    // the one reported. The record itself is changed too: a later call skips this machine unless
    // its record is made anew.
    auto refuse = [&](int reason) {
      br->reason = reason;
      br->usable = 0;
      c = 0;
    };
    std::string text;
    if (enforcedLimitReached(a, m->machine())) {
      refuse(13);
    } else {
      if (windows || ip) {
        int connected = MachineIsConnectedToFabric(m, f);
        // Here -1 ends the whole analysis, while 0 refuses just this machine.
        if (connected == -1) return -1;
        if (connected == 0) refuse(16);
        if (c > 0 && ip) {
          int meets = MachineCanMeetNonUserSpaceSwitchRequirement(a, m, adapter, f);
          if (meets == -1) return -1;
          if (meets == 0) refuse(20);
        }
      }
      if (c > 0 && windows) {
        // From here on each test can only lower c. With 8 initiators available, 5 windows and
        // memory for 3 tasks, the capacity ends at 3.
        int w = TaskCountUserSpaceWindows(a, m, adapter, f);
        if (w < 0) return -1;
        if (w < 1) refuse(7);
        else c = std::min(c, w);
      }
      if (c > 0 && windows) {
        int mem = TaskCountUserSpaceMemory(a, m, adapter, step, f);
        if (mem < 0) return -1;
        if (mem < 1) refuse(getSwitchAdapterType(m) == 94 ? 26 : 22);
        else c = std::min(c, mem);
      }
      if (c > 0 && node_requirements != nullptr &&
          MachineNodeResRequirementCheck(m->machine(), node_requirements, &text) == 1)
        refuse(8);
      if (c > 0 && machine_requirements != nullptr) {
        // A count above the int range is no limit, not a wrapped one.
        int t = clampToInt(TaskCountMachineConsumRes(machine_requirements, &m->data->consumables));
        // Zero tasks is a refusal, so a capacity left above 0 has passed every test that applied.
        if (t < 1) refuse(8);
        else c = std::min(c, t);
      }
    }
    capacity[i] = c;
  }

  // Must run after all capacities are final. The record is used without a null test because the
  // loop above returned on any missing one.
  auto noTaskLines = [&] {
    for (size_t i = 0; i < machines->size(); ++i)
      if (capacity[i] < 1) {
        VDQ_MACH_INFO* m = (*machines)[i];
        addLine(s.no_task_lines, f, reasonLine(a, step, f, m, m->blocking_record->reason));
      }
  };
  if (unlimited) {
    // The sum is 64-bit because several capacities near INT_MAX would overflow an int.
    long long sum = 0;
    for (int c : capacity) sum += c;
    for (size_t i = 0; i < machines->size(); ++i) {
      if (capacity[i] < 1) continue;
      string line;
      dprintfToBuf(line, kBuf, 14, 379, "%1$s : Number of task(s) = %2$d\n", nameOf((*machines)[i]).c_str(), capacity[i]);
      addLine(s.some_task_lines, f, line.c_str());
    }
    noTaskLines();
    // Unlimited blocking has no block size to respect, so only the sum counts: capacities 6, 0 and
    // 5 hold 10 tasks.
    return sum >= total ? 1 : 0;
  }

  // With 14 tasks and a factor of 4, the remainder is 2 and whole is 12, that is 3 blocks.
  int remainder = total % factor;
  int whole = total - remainder;
  // Fewer tasks than one block gives -1, before any line is written for the machines.
  if (whole == 0) return -1;
  // Whole blocks one per machine per pass, in list order, so that they
  // spread over the machines.
  std::vector<int> remaining = capacity;
  // With 14 tasks, factor 4 and capacities 9 and 6, the first pass places 8 tasks and leaves 5 and
  // 2. The second places 4 more on the first machine, leaving 1 and 2, and stops at 12.
  long long sum = 0;
  bool stop = false;
  for (;;) {
    long long placed_in_pass = 0;
    for (size_t i = 0; i < remaining.size() && !stop; ++i) {
      if (remaining[i] < factor) continue;
      remaining[i] -= factor;
      placed_in_pass += factor;
      sum += factor;
      if (sum >= whole) stop = true;
    }
    // A pass that places nothing means no machine has room for a block; without this test the loop
    // would never end.
    if (stop || sum >= whole || placed_in_pass == 0) break;
  }
  // The sum grows by factor and whole is a multiple of it, so the sum meets whole exactly and
  // cannot step over it.
  bool full = sum == whole;
  bool placed = full;
  // The remainder must fit on one machine and is not split. A remainder of 2 fits where 1 and 2
  // are left, but not where 1 and 1 are left.
  if (placed && remainder > 0)
    placed = std::any_of(remaining.begin(), remaining.end(), [&](int r) { return r >= remainder; });

  // Written only when the remainder is the sole obstacle. If the whole blocks fall short, just the
  // machine lines below explain it.
  if (full && !placed) {
    string line;
    // For the example this reads 14 = 4*3 + 2.
    dprintfToBuf(line, kBuf, 14, 389, "This job step has (%1$d = %2$d*%3$d + %4$d) task(s).\n", total, factor,
                 total / factor, remainder);
    addLine(s.summary_lines, f, line.c_str());
    // The switch fabric is named only when the step needs one and there is more than one to choose
    // from.
    if ((windows || ip) && a.effective_swf_count > 1) {
      if (a.hostListGiven()) {
        dprintfToBuf(line, kBuf, 14, 526,
                     "The %1$d \"remainder\" task(s) can not be assigned to the machines in host list connected to "
                     "switch fabric %2$d.\n",
                     remainder, f);
      } else {
        dprintfToBuf(line, kBuf, 14, 527,
                     "The %1$d \"remainder\" task(s) can not be assigned to the machines connected to switch fabric "
                     "%2$d.\n",
                     remainder, f);
      }
    } else if (a.hostListGiven()) {
      dprintfToBuf(line, kBuf, 14, 528,
                   "The %1$d \"remainder\" task(s) can not be assigned to the machines in the specified host list.\n",
                   remainder);
    } else {
      dprintfToBuf(line, kBuf, 14, 529,
                   "The %1$d \"remainder\" task(s) can not be assigned to the machines in the Vandrel cluster.\n",
                   remainder);
    }
    addLine(s.summary_lines, f, line.c_str());
  }
  for (size_t i = 0; i < machines->size(); ++i) {
    int c = capacity[i];
    if (c < 1) continue;
    string line;
    // Shows what the machine could take, from capacity, not what the passes placed on it. With
    // factor 4, capacity 9 reads 4*2 + 1, and capacity 3 reads 4*0 + 3.
    dprintfToBuf(line, kBuf, 14, 392, "%1$s : Number of tasks = %2$d*%3$d + %4$d\n", nameOf((*machines)[i]).c_str(),
                 factor, c >= factor ? c / factor : 0, c >= factor ? c % factor : c);
    // Machines that cannot hold one whole block are listed apart, as they can serve only for the
    // remainder.
    addLine(c >= factor ? s.block_machine_lines : s.some_task_lines, f, line.c_str());
  }
  noTaskLines();
  // The machine lines are written for success and failure alike, so the result is returned only
  // after them.
  return placed ? 1 : 0;
}
