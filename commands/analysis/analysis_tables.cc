/*
 * Builds the tables of machines, queue daemons and active steps once per run, then takes each
 * asked step through a chain of checks to its report. analyseSteps owns the StepAnalysis that the
 * steps share; analyseOneStep makes a new StepAnalysisState for each step it analyses. A machine's
 * data exists once and is reached by pointer from the cluster records and the host list records,
 * so counts added through one are seen through the other. buildTables must finish first, because
 * the checks and the pseudo-assignment work on its tables.
 */
#include "commands/analysis/analysis_tables.h"

#include <stdlib.h>
#include <strings.h>

#include <algorithm>

#include "commands/analysis/analysis.h"
#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/adapter_checks.h"
#include "commands/analysis/adapter_records.h"
#include "commands/analysis/cluster_resources.h"
#include "commands/analysis/fabric_analysis.h"
#include "commands/analysis/reservation_checks.h"
#include "commands/analysis/resource_requirements.h"
#include "commands/analysis/initiator_checks.h"
#include "commands/analysis/pseudo_assign.h"
#include "commands/analysis/step_checks.h"
#include "commands/support/command_printers.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdq/long_listing.h"
#include "commands/vdq/step_texts.h"
#include "commands/vdq/vdq_state.h"
#include "vdapi/config/resource_enforcement.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/parse/expr.h"

namespace {

constexpr int kMsg = 0x83;

// The key a machine name is found by: its canonical name, lower case.
std::string machineKey(const std::string& name) {
  // Storing and looking up both go through this key, so two spellings that resolve to one
  // canonical name meet in the same entry.
  std::string key = vd::canonicalHostName(name.c_str()).c_str();
  // The cast to unsigned char matters: tolower is undefined for a negative char.
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// A START text scanned for the whole run; null for none or one that does
// not scan (the machine daemon then starts every step).
std::shared_ptr<EXPR> scanStart(VdMachine* m) {
  // No run policy, a text of blanks and tabs, and a text that does not scan all end in the same
  // null, so a reader of the result cannot tell them apart.
  VdRunpolicy* p = m != nullptr ? m->runPolicy() : nullptr;
  if (p == nullptr) return nullptr;
  std::string text = p->expression(VdRunpolicy::kStart).c_str();
  if (text.find_first_not_of(" \t") == std::string::npos) return nullptr;
  EXPR* e = scan(text.c_str());
  if (e == nullptr) return nullptr;
  // The expression is shared, so it lives as long as the last machine data holding it and is not
  // scanned again for each step.
  return std::shared_ptr<EXPR>(e, [](EXPR* x) { delete x; });
}

}  // namespace

// Output goes to the quiet printers for as long as this object lives. It keeps a reference, so the
// StepAnalysis must outlive it; with no quiet printers set, neither end changes anything.
QuietPrinting::QuietPrinting(const StepAnalysis& a) : a_(a) {
  if (a_.quiet != nullptr) vd::CommandPrinters::use(a_.quiet);
}

// Goes back to a.out, not to whatever was in use before, so when two of these are nested the end
// of the inner one already restores normal output.
QuietPrinting::~QuietPrinting() {
  if (a_.quiet != nullptr) vd::CommandPrinters::use(a_.out);
}

// Job 12, step 0 of host "node1" gives "node1.12.0". buildTables compares this text with the ids
// sent by the queue daemons, so its form must stay equal to theirs.
std::string procId_to_procName(const VDQ_STEP* step) {
  if (step == nullptr || step->host.empty()) return "";
  return step->host + "." + std::to_string(step->job_number) + "." + std::to_string(step->step_number);
}

// The pointer leads into a vector and holds only until AddStepTo_VDQ_ScheddMachines appends
// another daemon.
VDQ_SCHEDD_MACHINE* find_vdq_schedd_machine(StepAnalysis& a, const std::string& host) {
  if (host.empty()) return nullptr;
  for (VDQ_SCHEDD_MACHINE& m : a.vdq_schedd_machines)
    if (m.host == host || vd::nameCompare(m.host.c_str(), host.c_str()) == 0) return &m;
  return nullptr;
}

// Repeats are harmless: a known daemon is extended, not added again, and a known step id is left
// alone, still with result 0. Only an empty id or host gives -1.
int AddStepTo_VDQ_ScheddMachines(StepAnalysis& a, const std::string& step_id, const std::string& host) {
  if (step_id.empty() || host.empty()) return -1;
  if (VDQ_SCHEDD_MACHINE* m = find_vdq_schedd_machine(a, host)) {
    if (std::find(m->step_ids.begin(), m->step_ids.end(), step_id) == m->step_ids.end())
      m->step_ids.push_back(step_id);
    return 0;
  }
  a.vdq_schedd_machines.push_back({host, {step_id}});
  return 0;
}

VDQ_MACH_INFO* find_vdq_mach_info(const StepAnalysis& a, const std::string& name, const MachineTable& list) {
  if (name.empty()) return nullptr;
  // The test is on the address of the list, because the map holds positions in
  // cluster_all_machines, which would pick wrong entries in a host list.
  if (&list == &a.cluster_all_machines) {
    auto hit = a.by_canonical_name.find(machineKey(name));
    if (hit != a.by_canonical_name.end()) return list[static_cast<size_t>(hit->second)];
    // A short name of a machine named in full in the local domain, or the
    // other way round: the walk below.
  }
  for (VDQ_MACH_INFO* m : list)
    if (m->machine() != nullptr && vd::nameCompare(m->machine()->name().c_str(), name.c_str()) == 0) return m;
  return nullptr;
}

VDQ_MACH_ACTIVE_RECORD* find_vdq_mach_active_record(const std::string& name,
                                                    std::vector<VDQ_MACH_ACTIVE_RECORD>& list) {
  for (VDQ_MACH_ACTIVE_RECORD& r : list)
    if (r.name == name) return &r;
  return nullptr;
}

VDQ_MACH_ACTIVE_JOBSTEP* find_vdq_mach_active_jobstep(const std::string& step_id,
                                                      std::vector<VDQ_MACH_ACTIVE_JOBSTEP>& list) {
  if (step_id.empty()) return nullptr;
  for (VDQ_MACH_ACTIVE_JOBSTEP& r : list)
    if (r.step_id == step_id) return &r;
  return nullptr;
}

// A name match wins wherever it stands. With "allclasses" first and "batch" second, asking for
// "batch" gives the second entry and "night" the first. Null means the machine does not offer the
// class.
VDQ_MACH_CLASS* find_vdq_mach_class(const std::string& class_name, std::vector<VDQ_MACH_CLASS>& list) {
  if (class_name.empty()) return nullptr;
  VDQ_MACH_CLASS* every = nullptr;
  for (VDQ_MACH_CLASS& c : list) {
    if (c.class_name == class_name) return &c;
    if (every == nullptr && c.class_name.size() == 10 && strcasecmp(c.class_name.c_str(), "allclasses") == 0)
      every = &c;
  }
  // A machine offering every class (CLASS unset) offers any class it does
  // not list by name.
  return every;
}

// Counts occurrences by name: a, b, a leaves a with 2 and b with 1. An empty name is counted too,
// under an entry of its own, unlike the step ids below.
void UpdateActiveRecordVector(std::vector<VDQ_MACH_ACTIVE_RECORD>& list, const std::string& name) {
  if (VDQ_MACH_ACTIVE_RECORD* r = find_vdq_mach_active_record(name, list)) {
    r->count += 1;
    return;
  }
  list.push_back({name, 1});
}

// The step pointer is borrowed; the job records kept in active_job_records must outlive these
// entries.
void UpdateActiveJobStepVector(std::vector<VDQ_MACH_ACTIVE_JOBSTEP>& list, const std::string& step_id,
                               VDQ_STEP* step) {
  if (step_id.empty() || step == nullptr) return;
  if (VDQ_MACH_ACTIVE_JOBSTEP* r = find_vdq_mach_active_jobstep(step_id, list)) {
    r->count += 1;
    return;
  }
  list.push_back({step_id, 1, step});
}

// Called once per task instance, so a step with four counted instances on a machine adds 4 to its
// step, class, group and owner counts there. A machine not in the cluster table is passed over
// silently.
void UpdateClusterMachines(StepAnalysis& a, const std::string& machine_name, VDQ_STEP* step,
                           const std::string& step_id, const std::string& class_name, const std::string& group,
                           const std::string& owner) {
  VDQ_MACH_INFO* m = find_vdq_mach_info(a, machine_name, a.cluster_all_machines);
  if (m == nullptr) return;
  UpdateActiveJobStepVector(m->data->active_steps, step_id, step);
  UpdateActiveRecordVector(m->data->class_records, class_name);
  UpdateActiveRecordVector(m->data->group_records, group);
  UpdateActiveRecordVector(m->data->user_records, owner);
}

int AddActiveJobStepsInfoToMachines(StepAnalysis& a) {
  for (const VDQ_ACTIVE_JOBSTEP& active : a.global_active_jobsteps) {
    VDQ_STEP* step = active.step;
    std::string owner = step->job != nullptr ? step->job->owner : "";
    for (const auto& node : step->nodes) {
      for (const auto& task : node->tasks) {
        // In a parallel step, tasks of type 1 are left out, so they add nothing to the machine's
        // counts.
        if (step->step_type == 1 && task->task_type == 1) continue;
        for (const auto& inst : task->instances) {
          std::string name = inst->machine ? inst->machine->name : "unknown";
          UpdateClusterMachines(a, name, step, active.step_id, step->job_class, step->group, owner);
        }
      }
    }
  }
  return 0;
}

bool machineIsDown(const VdMachine* m) { return m != nullptr && m->startdState() == "Down"; }

// An unknown machine counts as closed. "Busy" closes a machine only when the scheduler is not gang
// and busy_setting is 1; with either condition unmet the machine stays open.
bool machineStateClosed(const StepAnalysis& a, const VdMachine* m) {
  if (m == nullptr) return true;
  const string& st = m->startdState();
  if (st == "Drain" || st == "Down" || st == "Suspend" || st == "Flush") return true;
  return st == "Busy" && !a.scheduler_is_gang && a.busy_setting == 1;
}

// Does not return, and exit skips the destructors of the callers' local objects.
void AbortQuery() {
  dprintfx(kMsg, 14, 575,
           "%1$s: 3861-281 This operation did not terminate normally since a severe error had been detected.\n",
           MyName);
  exit(1);
}

// The order counts: the active steps and the machines are gathered first, then the active steps
// are counted on the machines, and the host list is resolved against the full cluster table.
void buildTables(StepAnalysis& a, const AnalysisInputs& in, const AnalysisSettings& settings) {
  a.scheduler_is_gang = settings.scheduler_type == 0;
  // The central manager runs VD_DEFAULT as backfill.
  a.scheduler_is_backfill = settings.scheduler_type == 1 || settings.scheduler_type == 3;
  a.scheduler_is_api = settings.scheduler_type == 2;
  a.enforce_resource_usage = vd::enforceResourceUsage();
  a.quiet = settings.quiet;
  a.out = settings.out;
  a.sysprio_threshold = in.sysprio_threshold;
  a.schedule_by_resources_list = in.schedule_by;
  // A floating resource takes part only when the schedule-by list names it; others get no entry.
  for (const AnalysisInputs::Floating& r : in.floating)
    if (resourceNameIn(a.schedule_by_resources_list, r.name))
      a.cluster_floating_resources.push_back(
          {r.name, static_cast<long double>(r.total), static_cast<long double>(r.available)});
  a.Host_List = settings.host_list;

  // The queue daemons' records of the active steps.
  for (const AnalysisInputs::ScheddActive& owner : in.active) {
    // All ids are entered before any job is looked at, so a daemon that appears in several entries
    // has its full id list when its jobs are matched below.
    for (const std::string& id : owner.step_ids) AddStepTo_VDQ_ScheddMachines(a, id, owner.host);
  }
  for (const AnalysisInputs::ScheddActive& owner : in.active) {
    VDQ_SCHEDD_MACHINE* table = find_vdq_schedd_machine(a, owner.host);
    if (table == nullptr) continue;
    for (Job* job : owner.jobs) {
      std::unique_ptr<VDQ_JOB> rec(Create_VDQ_JOB(job));
      if (!rec) continue;
      bool kept = false;
      for (const auto& step : rec->steps) {
        std::string id = procId_to_procName(step.get());
        // A job can have steps that the daemon did not name as active; those are skipped while
        // their siblings are kept.
        if (std::find(table->step_ids.begin(), table->step_ids.end(), id) == table->step_ids.end()) continue;
        // This is a raw pointer into the job record, which is why the record has to be kept below.
        // Moving the unique_ptr leaves the steps where they are; a record with no active step is
        // freed at once.
        a.global_active_jobsteps.push_back({id, step.get()});
        kept = true;
      }
      if (kept) a.active_job_records.push_back(std::move(rec));
    }
  }

  // The machines.
  for (VdMachine* m : in.machines) {
    // A null entry ends the list; it is not skipped.
    if (m == nullptr) break;
    auto data = std::make_unique<VDQ_MACH_DATA>();
    // The index is taken before the tables grow. The pushes below go in step, one per machine, so
    // that the same index fits machine_data, cluster_all_machines, blocking_records and
    // cluster_records.
    data->cluster_index = static_cast<int>(a.machine_data.size());
    data->machine = m;
    data->start = scanStart(m);
    auto rec = std::make_unique<VDQ_MACH_INFO>();
    rec->index = data->cluster_index;
    rec->data = data.get();
    // emplace keeps the first entry, so of two machines with the same key the lookup finds the
    // earlier one.
    a.by_canonical_name.emplace(machineKey(m->name().c_str()), data->cluster_index);
    a.cluster_all_machines.push_back(rec.get());
    a.blocking_records.push_back(nullptr);
    a.machine_data.push_back(std::move(data));
    a.cluster_records.push_back(std::move(rec));
  }
  BuildMachineRecords(a);
  AddActiveJobStepsInfoToMachines(a);
  ComputeConfigAvailableInitiators(a);
  resolveHostList(a);
  BuildClusterLists(a);
  BuildReservationTable(a, in);
}

// Without a host list the cluster's own records are used. With one, each machine gets a new record
// numbered by its place in the list: naming cluster machines 5 and 2 gives index 0 and 1, while
// the shared data keeps cluster_index 5 and 2.
void resolveHostList(StepAnalysis& a) {
  if (!a.hostListGiven()) {
    a.hostlist_machines = a.cluster_all_machines;
    return;
  }
  for (const std::string& name : a.Host_List) {
    VDQ_MACH_INFO* known = find_vdq_mach_info(a, name, a.cluster_all_machines);
    if (known == nullptr) {
      dprintfx(kMsg, 14, 577,
               "%1$s: 3861-425 Machine \"%2$s\" specified in the host list is not known to the Central Manager. "
               "Ignored.\n",
               MyName, name.c_str());
      continue;
    }
    // Compared by data, since the copies have addresses of their own. This also catches one
    // machine named in two spellings.
    bool twice = std::any_of(a.hostlist_machines.begin(), a.hostlist_machines.end(),
                             [&](const VDQ_MACH_INFO* m) { return m->data == known->data; });
    if (twice) continue;
    auto copy = std::make_unique<VDQ_MACH_INFO>();
    copy->index = static_cast<int>(a.hostlist_machines.size());
    copy->data = known->data;
    a.hostlist_machines.push_back(copy.get());
    a.host_list_records.push_back(std::move(copy));
  }
  // Single unknown names are only reported, but with no machine left there is nothing to analyse
  // and the program ends here.
  if (a.hostlist_machines.empty()) {
    dprintfx(kMsg, 14, 578,
             "%1$s: 3861-426 None of the machines in the specified host list is known to the Central Manager.\n",
             MyName);
    AbortQuery();
  }
}

namespace {

// A check's result: true when the step's analysis ends here.
bool ends(int result, const VDQ_STEP* step) {
  // With 1 the check has already printed its report, so nothing is added; -1 still needs the error
  // diagnosis. Other values let the analysis go on.
  if (result == 1) return true;
  if (result == -1) {
    ShowErrorDiag(step);
    return true;
  }
  return false;
}

}  // namespace

// Runs the checks in order and stops at the first that fails, so a step gets the report of one
// reason even if several apply.
void analyseOneStep(StepAnalysis& a, VDQ_STEP* step, VDQ_JOB* job) {
  // A held step is Idle with hold bits: it does not wait for machines.
  bool held = (step->flags & (kVdqUserHold | kVdqSystemHold | kVdqMoveJobHold)) != 0;
  bool waiting = !held && (step->state == 0 || step->state == 18 || step->state == 19);
  // The listing comes before the tests on the state, so steps that are not waiting are listed too,
  // and it shows the nodes in the order they had before the sort below.
  DisplayStepLong(4, step, kSourceAnalysis, job);
  if (!waiting) {
    ShowNonWaitingDiag(step);
    return;
  }
  if (step->state == 18) {
    ShowDeferredDiag(step);
    return;
  }
  // This is only a notice; the analysis goes on after it.
  if (a.scheduler_is_api) {
    NewLine();
    dprintfx(kMsg, 14, 683,
             "The configuration keyword SCHEDULER_TYPE is set to API. vdq -s analysis may not be able to provide "
             "valid diagnostic information when an External Scheduler is used.\n");
    NewLine();
  }
  StepAnalysisState s;
  s.step = step;
  // Only a value strictly below the threshold stops the step: with a threshold of 10, a q_sysprio
  // of 9 ends here and 10 goes on.
  if (step->q_sysprio < a.sysprio_threshold) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 636,
             "The job step can not be run because its q_sysprio value is below %1$d, the threshold specified by "
             "the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
             a.sysprio_threshold);
    return;
  }
  s.has_switch = StepHasSwitchRequirement(a, step) != 0;
  s.has_multilink = StepHasMultilinkRequirement(a, step) != 0;
  if (a.is_cs2a_quillon == 0)
    s.step_has_user_space_css0_or_sn_single_requirement = StepHas_css0_or_sn_single_Requirement(step);
  if ((s.has_switch || s.has_multilink) && a.effective_swf_count == 0) {
    Print_VDQDS_Banner(a, step);
    NewLine();
    dprintfx(kMsg, 14, 400,
             "Job step has switch adapter requirements. However, switch adapters are not defined on any target "
             "machines.\n");
    return;
  }
  // Any text other than empty or "UNSPECIFIED" counts, so "UNLIMITED" makes a blocking step as a
  // number does.
  s.blocking = !step->blocking.empty() && step->blocking != "UNSPECIFIED";
  // Node types needing more initiators per machine first; equal ones keep
  // their order.
  if (step->nodes.size() > 1) std::stable_sort(step->nodes.begin(), step->nodes.end(), Comp_VDQ_NODE);
  Set_VDQDS_MessageBuffers(a, s);
  s.requirements = CreateStepRequirementExpr(step);
  // The requirement lists belong to this call; the checks get plain pointers, which are null when
  // there is no requirement.
  std::unique_ptr<RequiredList> node_reqs = CreateNodeConsResRequirements(a, step);
  std::unique_ptr<RequiredList> floating_reqs, machine_reqs;
  CreateTaskConsResRequirements(a, step, node_reqs.get(), &floating_reqs, &machine_reqs);

  if (ends(GlobalNodeResRequirementCheck(a, step, node_reqs.get()), step)) return;
  // Must be set before the floating and machine resource checks, which take it as an argument.
  s.minimum = MinRequiredInitiators(step);
  if (ends(FloatingResRequirementCheck(a, step, floating_reqs.get(), s.minimum), step)) return;
  if (ends(ExecDirectoryCheck(a, step), step)) return;
  if (ends(ImageSizeCheck(a, step), step)) return;
  if (ends(BasicReservationCheck(a, step), step)) return;
  if (ends(BasicReservationCheck2(a, step), step)) return;
  if (ends(BasicMachineResRequirementCheck(a, step, machine_reqs.get(), s.minimum), step)) return;
  if (ends(AdapterRequirementCheck1(a, step), step)) return;
  if (ends(AdapterRequirementCheck2(a, step), step)) return;
  if (s.has_switch && ends(AdapterRequirementCheck3(a, step), step)) return;
  if (ends(ClassGroupUserCheck(a, s), step)) return;
  if (ends(NegotiatorFlagCheck(a, step), step)) return;
  if (ends(StartExprCheck(a, step), step)) return;
  if (a.scheduler_is_gang || a.scheduler_is_backfill) {
    if (ends(MaxTotalTasksChecks(a, s), step)) return;
    if (ends(StartClassCheck(a, step), step)) return;
  }
  // Type 1 is parallel and 2 is PVM3; any other type is treated as serial.
  int requirement = step->step_type == 1   ? ParallelStepRequirementCheck(a, s)
                    : step->step_type == 2 ? PVM3StepRequirementCheck(a, s)
                                           : SerialStepRequirementCheck(a, s);
  if (ends(requirement, step)) return;
  if (ends(MachineAvailabilityCheck(a, step), step)) return;
  if (ends(CheckMachineForZRMLimit(a, step), step)) return;

  // The fabric analysis takes over the rest, its reports included, so the single placement below
  // is for steps without switch or multilink requirement.
  if (s.has_switch || s.has_multilink) {
    AnalyseOnFabrics(a, s, node_reqs.get(), machine_reqs.get());
    return;
  }
  if (s.blocking) {
    // The records are made for this step and must be in place before the host list machines are
    // updated from them and the blocking assignment runs.
    if (CreateBlockingRecords(a, s) == -1) {
      ShowErrorDiag(step);
      return;
    }
    Update_hostlist_fabricn_hostlist_machines(a);
  }
  // Fabric 0 is passed because no switch is involved; the message buffers hold at least that one
  // line list.
  int placed = s.blocking ? PseudoAssignBlockingStep(a, s, 0, node_reqs.get(), machine_reqs.get(),
                                                     &a.hostlist_machines, nullptr)
                          : PseudoAssignNonBlockingStep(a, s, 0, node_reqs.get(), machine_reqs.get(),
                                                        &a.hostlist_machines, nullptr);
  // 1 means the step could be placed and -1 that no answer was reached. Anything else is a
  // failure, whose report prints the lines gathered in the buffers.
  if (placed == 1) {
    if (s.blocking) Print_VDQDS_BlockingSuccessReport(a, s);
    else Print_VDQDS_NonBlockingSuccessReport(a, s);
  } else if (placed == -1) {
    ShowErrorDiag(step);
  } else if (s.blocking) {
    Print_VDQDS_BlockingFailReport(a, s);
  } else {
    Print_VDQDS_NonBlockingFailReport(a, s);
  }
}

void analyseSteps(const AnalysisInputs& in, const AnalysisSettings& settings) {
  StepAnalysis a;
  buildTables(a, in, settings);
  // Each step's listing and report leave in a few large writes.
  vd::FlushBatch batch;
  // The tables serve all the jobs, while each job's record is made here and freed before the next.
  // A null job ends the loop, but a job that yields no record is merely skipped.
  for (Job* job : in.asked_jobs) {
    if (job == nullptr) break;
    std::unique_ptr<VDQ_JOB> rec(Create_VDQ_JOB(job));
    if (!rec) continue;
    for (const auto& step : rec->steps) {
      if (!step) break;
      analyseOneStep(a, step.get(), rec.get());
    }
  }
}
