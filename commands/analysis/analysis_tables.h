// The tables of one vdq -s run, built once from the inputs before the
// first asked step and read by every check: the machines with their
// classes and active work, the active steps and their queue daemons, the
// host list, and each analysed step's own state (its message buffers,
// its nodes' machine sets). Machine names compare by vd::nameCompare;
// step ids, class, user and group names exactly. Single-threaded.
#ifndef COMMANDS_ANALYSIS_ANALYSIS_TABLES_H
#define COMMANDS_ANALYSIS_ANALYSIS_TABLES_H

#include <climits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/vdq/records.h"

class Printer;
class Reservation;
class VdAdapter;
class VdMachine;
class VdSwitchAdapter;
struct EXPR;
struct AnalysisInputs;
struct AnalysisSettings;

// A consumable resource of the cluster (floating) or of a machine, or a
// host-list maximum or sum. Amounts print truncated toward zero.
struct CONSUM_RES {
  std::string name;
  long double total = 0;
  long double available = 0;
};
using ConsumableList = std::vector<CONSUM_RES>;

// A step's requirement of a consumable resource, per task (task level) or
// per node instance (node level).
struct REQUIRED_RES {
  std::string name;
  long double amount = 0;
};
using RequiredList = std::vector<REQUIRED_RES>;

// A switch adapter of a machine on one fabric. An unusable adapter keeps
// its windows' count but shows no exclusive use and no free window.
struct MACH_SW_ADAPTER {
  std::string adapter_name;
  std::string network_type;
  int exclusive = 0;
  int free_windows = 0;
  int total_windows = 0;
  bool usable = false;
  VdSwitchAdapter* adapter = nullptr;  // the machine query's
};

// A multilink or plain adapter of a machine.
struct MACH_ADAPTER {
  std::string adapter_name;
  std::string network_type;
  VdAdapter* adapter = nullptr;  // the machine query's
};

// What the adapter checks know of one machine's adapters. An empty list
// stands for none (also per fabric).
struct VDQ_MACH_ADAPTERS {
  // Per fabric 0 .. cluster_swf_count - 1; empty when none on any.
  std::vector<std::vector<MACH_SW_ADAPTER>> switch_adapters;
  std::vector<MACH_ADAPTER> multilink_adapters;
  std::vector<MACH_ADAPTER> non_switch_adapters;
  // The machine's live connectivity: entry f is 1 when a connection to
  // fabric f is up. Nothing changes it during a run.
  std::vector<int> live_connectivity;
};

// One reservation of the cluster, an owned copy of the central manager's.
struct VDQDS_RESERVATION {
  std::string reservation_id;
  std::shared_ptr<Reservation> reservation;
};

// A queue daemon that owns active steps.
struct VDQ_SCHEDD_MACHINE {
  std::string host;
  std::vector<std::string> step_ids;  // in the order first seen, each once
};

// An active step as its queue daemon reports it (the record stays).
struct VDQ_ACTIVE_JOBSTEP {
  std::string step_id;
  VDQ_STEP* step = nullptr;
};

// A run class of a machine with its initiators (ComputeConfigAvailableInitiators).
struct VDQ_MACH_CLASS {
  std::string class_name;
  int available = 0;
  int configured = 0;
  int drained = 0;  // 2 when the class is drained on the machine
};

// Task instances on a machine under one class, owner or group name.
struct VDQ_MACH_ACTIVE_RECORD {
  std::string name;
  int count = 0;
};

// An active step's task instances on a machine.
struct VDQ_MACH_ACTIVE_JOBSTEP {
  std::string step_id;
  int count = 0;
  VDQ_STEP* step = nullptr;  // not owned
};

// Per machine, for the blocking step being analysed (CreateBlockingRecords).
struct VDQ_BLOCKING_RECORD {
  std::string class_name;
  int available = 0;
  int usable = 0;
  int reason = 0;
};

// What a machine's cluster record and its host-list copies share.
struct VDQ_MACH_DATA {
  int cluster_index = 0;
  VdMachine* machine = nullptr;  // the query's object, never released here
  // The machine's resources named in the schedule-by list, and its
  // adapters.
  ConsumableList consumables;
  VDQ_MACH_ADAPTERS adapters;
  std::vector<VDQ_MACH_CLASS> classes;
  std::vector<VDQ_MACH_ACTIVE_JOBSTEP> active_steps;
  std::vector<VDQ_MACH_ACTIVE_RECORD> class_records;
  std::vector<VDQ_MACH_ACTIVE_RECORD> user_records;
  std::vector<VDQ_MACH_ACTIVE_RECORD> group_records;
  // The machine's START, scanned once per run (null: none, or it does
  // not scan, which lets every step pass).
  std::shared_ptr<EXPR> start;
};

// A machine as a table holds it: a cluster record, or a copy in the host
// list with its own index, blocking record and exclusion.
struct VDQ_MACH_INFO {
  int index = 0;
  VDQ_MACH_DATA* data = nullptr;
  VDQ_BLOCKING_RECORD* blocking_record = nullptr;  // the cluster record's
  int excluded = 0;
  VdMachine* machine() const { return data != nullptr ? data->machine : nullptr; }
};

using MachineTable = std::vector<VDQ_MACH_INFO*>;

// One fabric's lines of one buffer.
using LineList = std::vector<std::string>;
// A message buffer: one line list per switch fabric.
using MessageBuffer = std::vector<LineList>;

// The analysis's own state of one node of the step being analysed.
struct NodeAnalysis {
  VDQ_NODE* node = nullptr;
  MessageBuffer node_fail_lines;
  MessageBuffer node_candidate_lines;
  // Bit i: the machine of index i can serve the node type.
  std::vector<bool> machine_set;
};

// The analysis's own state of the step being analysed.
struct StepAnalysisState {
  VDQ_STEP* step = nullptr;
  bool blocking = false;
  bool has_switch = false;
  bool has_multilink = false;
  int step_has_user_space_css0_or_sn_single_requirement = 0;
  int minimum = 0;  // MinRequiredInitiators
  MessageBuffer fabric_count_lines, summary_lines, basic_fail_lines, block_machine_lines, some_task_lines,
      no_task_lines;
  std::vector<NodeAnalysis> nodes;  // in the step's node order (after the sort)
  // The requirements expression, scanned once for the step; null when it
  // does not scan.
  std::shared_ptr<EXPR> requirements;
};

// The program-wide state of one run.
struct StepAnalysis {
  int scheduler_is_gang = 0;
  int scheduler_is_backfill = 0;
  int scheduler_is_api = 0;
  // The busy setting: this cluster has none, so "Busy" is an open state.
  int busy_setting = 0;
  // ENFORCE_RESOURCE_USAGE, read once for the run.
  bool enforce_resource_usage = false;
  std::vector<VDQ_SCHEDD_MACHINE> vdq_schedd_machines;
  std::vector<VDQ_ACTIVE_JOBSTEP> global_active_jobsteps;
  std::vector<std::unique_ptr<VDQ_JOB>> active_job_records;  // kept: the active steps point into them
  std::vector<std::unique_ptr<VDQ_MACH_DATA>> machine_data;
  std::vector<std::unique_ptr<VDQ_MACH_INFO>> cluster_records;
  std::vector<std::unique_ptr<VDQ_MACH_INFO>> host_list_records;
  std::vector<std::unique_ptr<VDQ_BLOCKING_RECORD>> blocking_records;  // by cluster index
  MachineTable cluster_all_machines;
  MachineTable hostlist_machines;
  std::vector<std::string> Host_List;
  int sysprio_threshold = INT_MIN;
  std::vector<std::string> schedule_by_resources_list;
  // The cluster's floating resources in the schedule-by list, and per
  // resource name over the host-list machines the largest total and
  // available, and their sums.
  ConsumableList cluster_floating_resources;
  ConsumableList hostlist_max_machine_resources;
  ConsumableList hostlist_total_machine_resources;
  // Switch fabrics: the longest live connectivity of any machine, the
  // fabrics any machine is configured on, and per fabric the host-list
  // machines connected to it (copies with their own index).
  int cluster_swf_count = 0;
  int real_swf_count = 0;
  int effective_swf_count = 0;
  std::vector<int> global_static_machine_connectivity;
  std::vector<MachineTable> fabricn_hostlist_machines;
  std::vector<std::unique_ptr<VDQ_MACH_INFO>> fabric_records;
  int is_cs2a_quillon = 0;
  // The names an adapter requirement is matched against (exactly).
  std::vector<std::string> cluster_switch_req_names;
  std::vector<std::string> cluster_multilink_req_names;
  std::vector<std::string> cluster_non_switch_req_names;
  // The cluster's reservations, in the central manager's order.
  std::vector<VDQDS_RESERVATION> global_vec_vdqds_reservation;
  int vdqds_reservation_can_be_exceeded = 0;
  Printer* quiet = nullptr;
  Printer* out = nullptr;
  // Cluster machines by canonical name, for the finders.
  std::unordered_map<std::string, int> by_canonical_name;

  bool hostListGiven() const { return !Host_List.empty(); }
};

// Makes the quiet printer the default for the life of the object (the
// library's messages while an expression is evaluated), then the output
// printer again.
class QuietPrinting {
 public:
  explicit QuietPrinting(const StepAnalysis& a);
  ~QuietPrinting();
  QuietPrinting(const QuietPrinting&) = delete;
  QuietPrinting& operator=(const QuietPrinting&) = delete;

 private:
  const StepAnalysis& a_;
};

// The step identifier "host.job.step" of a step record.
std::string procId_to_procName(const VDQ_STEP* step);

// -1 when either text is empty; else adds the step under the host (each
// id once per host) and gives 0.
int AddStepTo_VDQ_ScheddMachines(StepAnalysis& a, const std::string& step_id, const std::string& host);
// Counts every task instance of the active steps on its machine.
int AddActiveJobStepsInfoToMachines(StepAnalysis& a);
void UpdateClusterMachines(StepAnalysis& a, const std::string& machine_name, VDQ_STEP* step,
                           const std::string& step_id, const std::string& class_name, const std::string& group,
                           const std::string& owner);
void UpdateActiveRecordVector(std::vector<VDQ_MACH_ACTIVE_RECORD>& list, const std::string& name);
void UpdateActiveJobStepVector(std::vector<VDQ_MACH_ACTIVE_JOBSTEP>& list, const std::string& step_id,
                               VDQ_STEP* step);

// The finders: the first record of the name, null when none (or for an
// empty name). Machines by vd::nameCompare; a class lookup answers for a
// class a machine does not list by name from its "allclasses" record.
VDQ_SCHEDD_MACHINE* find_vdq_schedd_machine(StepAnalysis& a, const std::string& host);
VDQ_MACH_INFO* find_vdq_mach_info(const StepAnalysis& a, const std::string& name, const MachineTable& list);
VDQ_MACH_ACTIVE_RECORD* find_vdq_mach_active_record(const std::string& name,
                                                    std::vector<VDQ_MACH_ACTIVE_RECORD>& list);
VDQ_MACH_ACTIVE_JOBSTEP* find_vdq_mach_active_jobstep(const std::string& step_id,
                                                      std::vector<VDQ_MACH_ACTIVE_JOBSTEP>& list);
VDQ_MACH_CLASS* find_vdq_mach_class(const std::string& class_name, std::vector<VDQ_MACH_CLASS>& list);

// A machine is down when its state text is "Down".
bool machineIsDown(const VdMachine* m);
// The machine's state is one that takes no work: "Down", "Drain",
// "Suspend", "Flush", and "Busy" when the busy setting closes it.
bool machineStateClosed(const StepAnalysis& a, const VdMachine* m);

// Builds the tables from `in`: the active steps, the machines with their
// resources, adapters and connectivity, the host list (an empty result
// prints 3861-426 and ends the program through AbortQuery), the fabrics'
// machines, the name lists and the reservations.
void buildTables(StepAnalysis& a, const AnalysisInputs& in, const AnalysisSettings& settings);
// hostlist_machines from Host_List: the cluster's own table without one.
void resolveHostList(StepAnalysis& a);

// "3861-281 ..." and exit(1).
[[noreturn]] void AbortQuery();

// Runs the per-step sequence on one asked step.
void analyseOneStep(StepAnalysis& a, VDQ_STEP* step, VDQ_JOB* job);

#endif
