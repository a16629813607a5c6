// vdq's records of one job and everything below it, copied out of the
// library's objects before any listing or analysis reads them. A
// VDQ_JOB owns its steps, a step its machines, nodes, usage and limits,
// a node its machines and tasks, a task its instances. Pointers named
// source_* and the parent links point back and are never freed here.
// Texts absent in the library are empty here; times are seconds since
// the epoch, 0 meaning not set.
#ifndef COMMANDS_VDQ_RECORDS_H
#define COMMANDS_VDQ_RECORDS_H

#include <memory>
#include <string>
#include <vector>

#include "vdapi/model/rusage.h"

class Job;
class Step;
class Node;
class Task;
class TaskInstance;
class VdMachine;
class VdAdapter;
class AdapterUsage;
class StepVars;

struct VDQ_STEP;
struct VDQ_NODE;
struct VDQ_TASK;

// A child list: the records in the library's order.
template <class T>
using VdqList = std::vector<std::unique_ptr<T>>;

struct VDQ_ADAPTER {
  VdAdapter* source_adapter = nullptr;  // not owned
  AdapterUsage* source_usage = nullptr;  // not owned; may be null
  std::string adapter_name;  // "?" without a usage
  std::string sharing;       // "Shared" or "Not Shared"
  std::string interface_address;
  std::string interface_name;
  std::string mode;  // "IP", "US" or empty
  std::string network_type;
  int window = -1;
  std::string protocol;
  long long memory = 0;
};

struct VDQ_TASK_CPU {
  std::string cpu_text;
};

struct VDQ_MACH {
  std::string name;
  std::string state;  // with a step: its status there
  VdqList<VDQ_ADAPTER> adapters;
  VdqList<VDQ_TASK_CPU> cpus;
};

struct VDQ_TASK_INST {
  int task_id = 0;
  std::string state;
  std::unique_ptr<VDQ_MACH> machine;
  VdqList<VDQ_ADAPTER> adapters;
  VdqList<VDQ_TASK_CPU> cpus;  // always one entry
  VDQ_TASK* task = nullptr;
};

struct VDQ_TASK {
  std::string task_name;
  int task_type = 0;  // 0 unspecified, 1 master, 2 parallel
  std::string executable;
  std::string exec_args;
  std::string resources;
  long long exec_size = 0;
  VdqList<VDQ_TASK_INST> instances;
  VDQ_NODE* node = nullptr;
  Task* source_task = nullptr;
};

struct VDQ_NODE {
  std::string node_name;
  int min_instances = 0;
  int max_instances = 0;
  std::string requirements;
  std::string preferences;
  VdqList<VDQ_MACH> machines;
  VdqList<VDQ_TASK> tasks;  // one per entry of the node's task list
  VDQ_STEP* step = nullptr;
  Node* source_node = nullptr;
  std::string resources;
  int initiators = 0;  // vd::nodeMachineNeed: the initiators it needs per machine
};

struct VDQ_ADAPTER_REQ {
  std::string name;
  std::string comm;
  int subsystem = 0;
  int sharing = 0;
  int comm_level = 0;
  int req_instances = 0;
  int rcxt_blocks = 0;
};

struct VDQ_LIMITS {
  long long cpu_hard = 0, cpu_soft = 0, data_hard = 0, data_soft = 0, core_hard = 0, core_soft = 0;
  long long file_hard = 0, file_soft = 0, rss_hard = 0, rss_soft = 0, stack_hard = 0, stack_soft = 0;
  long long step_cpu_hard = 0, step_cpu_soft = 0, wall_clock_hard = 0, wall_clock_soft = 0;
  int ckpt_hard = 0, ckpt_soft = 0;
};

struct VDQ_USAGE {
  std::string running_host;
  double machine_speed = 0;
  rusage64 starter_rusage{};
  rusage64 step_rusage{};
};

struct VDQ_JOB {
  int version = 10;
  int job_number = 0;
  std::string job_name;
  std::string schedd_host;
  std::string submit_host;
  long queue_date = 0;
  long completion_date = 0;
  int job_type = 1;  // 1 serial, 2 parallel, 4 PVM, 8 NQS
  std::string owner;
  int uid = 0;
  std::string unix_group;
  int gid = 0;
  std::string dce_principal;
  VdqList<VDQ_STEP> steps;
  Job* source_job = nullptr;
  std::string scheduling_cluster, submitting_cluster, sending_cluster, requested_cluster;
  std::string schedd_history, outbound_schedds, submitting_user;
  int job_queue_key = 0;
};

struct VDQ_STEP {
  int job_number = 0;
  int step_number = 0;
  std::string host;  // the job id cut at its last "."
  std::string step_name;
  int step_type = 0;  // 0 serial, 1 parallel, 2 PVM, 3 NQS, 4 Sky Loom
  long dispatch_time = 0;
  long completion_date = 0;
  int completion_code = 0;
  int flags = 0;
  int negotiator_flags = 0;
  int state = 0;
  int user_priority = 0;
  int system_priority = 0;
  int class_sysprio = 0;
  int group_sysprio = 0;
  int user_sysprio = 0;
  int q_sysprio = 0;
  int previous_q_sysprio = 0;
  VdqList<VDQ_MACH> machines;  // names only
  int node_usage = 0;
  std::string dependency;
  std::string task_geometry;
  std::unique_ptr<VDQ_USAGE> usage;  // with a first machine only
  int bulk_transfer = 0;
  VdqList<VDQ_ADAPTER_REQ> adapter_reqs;
  std::string account;
  std::string blocking;
  std::unique_ptr<VDQ_LIMITS> limits;
  int checkpoint = 0;
  std::string job_class;
  std::string comment;
  std::string environment;
  std::string error_file;
  long long image_size = 0;
  std::string initial_dir;
  std::string shell;
  std::string group;
  std::string input_file;
  std::string output_file;
  int notification = 0;
  std::string notify_user;
  int restart = 0;
  long hold_until = 0;
  int user_space_windows = 0;
  VdqList<VDQ_NODE> nodes;
  VDQ_JOB* job = nullptr;
  Step* source_step = nullptr;
  long ckpt_start_time = 0;
  long good_ckpt_time = 0;
  int ckpt_elapse_time = 0;
  long fail_ckpt_time = 0;
  int ckpt_accum_time = 0;
  int restart_same_nodes = 0;
  int restart_from_ckpt = 0;
  std::string nqs_submit_queue, nqs_query_queues;
  bool has_nqs = false;
  std::string ckpt_dir;
  std::string ckpt_file;
  std::string ckpt_execute_dir;
  std::string reservation_id;
  std::string requested_reservation_id;
  int execution_factor = 0;
  int large_page = 0;
  int preemptable = 0;
  int preempt_wait_count = 0;
  std::vector<std::string> preempt_wait_list;  // the step ids it waits to see preempted
  std::string rset;
  std::string mcm_affinity;
  std::string preempt_reason;
  // The central manager's schedule result (StepScheduleResult::getReport),
  // "" when the answer carried none.
  std::string schedule_result;
};

// How much of a job a record tree copies: everything, or only what the
// standard, extended and Sky Loom rows read (ids, state and flags, owner,
// queue date, class, priorities, machines, usage, the preemption reason),
// the other texts and child lists left empty.
enum class RecordDetail { kWhole, kRows };

// The record tree of `job`; null for a null job. Free_VDQ_JOB releases it.
VDQ_JOB* Create_VDQ_JOB(Job* job, RecordDetail detail = RecordDetail::kWhole);
void Free_VDQ_JOB(VDQ_JOB* job);
// Counts the adapters of the step's instances that hold a window.
void Update_VDQ_STEP(VDQ_STEP* step);

// The step's consumable requirements as "vdq -l" and the analysis show
// them: the first node's text, one blank, then the text of its chosen task
// (for a parallel step the first that is not the master, else the first).
// An empty node text leaves the leading blank. "" for a null step or one
// without nodes.
std::string step_consumable_resource_requirements(const VDQ_STEP* step);

// The strings of `list` joined by one blank ("" for an empty list).
std::string VectorStringToChar3(const std::vector<std::string>& list);

// A consumable memory amount of the job model (megabytes) as the listings
// write it: "512 mb", "2 gb"; "undefined" when negative.
std::string consumableMemoryText(long long megabytes);

// The sum over the step's task instances of consumable `name` as each
// instance's task asks for it (0 without instances).
long long accountingTotalConsumableUsed(Step* step, const char* name);
// The sum of the adapter usages' memory (rCxt blocks for an adapter of
// type 94) over the step's task instances.
long long accountingTotalAdapterMemoryUsed(Step* step);

// Set by "-DEBUG": the records' and listings' traces.
extern int Cmd_Debug;

#endif
