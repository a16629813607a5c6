/*
 * Re-evaluates for one step the conditions that can keep it from starting, and prints a report
 * only when a condition is found to block it. The checks over hostlist_machines return 0 at the
 * first machine that does not block the step, so getting past the loop is itself the finding.
 * START and requirements expressions go through startHolds and requirementsHold, which answer 1
 * when evaluation fails, so a failed evaluation is not reported as a reason. START_CLASS and
 * preemption rules are read from VdConfig::this_cluster on each call and not kept. The functions
 * that judge a single machine print nothing and leave the conclusion to their caller.
 */
#include "commands/analysis/step_checks.h"

#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/initiator_checks.h"
#include "commands/analysis/machine_lines.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdq/step_texts.h"
#include "commands/vdq/vdq_state.h"
#include "vdapi/base/times.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/stanza_limit.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_eval.h"

namespace {

// Calls with kMsg pass a catalog set and message number before the default text, whose arguments
// are positional (%1$s). Calls with kPlain pass the format string directly, so the two flags are
// not interchangeable.
constexpr int kMsg = 0x83;
constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// The banner and the step's status line.
void bannerAndStatus(const VDQ_STEP* step) {
  Print_VDQDS_SimpleBanner(step);
  dprintfx(kMsg, 14, 176, "The status of job step is : %1$s\n",
           GetStepStatus(step->state, step->flags, 1, nullptr, nullptr, step->preempt_reason));
}

// A step without a job gives an empty owner: MaxTotalTasksChecks answers -1 for it, while
// NegotiatorFlagCheck prints the empty name.
std::string ownerOf(const VDQ_STEP* step) { return step->job != nullptr ? step->job->owner : ""; }

// The class's rules: (class or "allclasses", limit) pairs; false for none.
bool startClassRules(const std::string& class_name, std::vector<std::pair<std::string, int>>* rules) {
  // No cluster configuration counts the same as a class without a rule, so callers treat both as
  // no restriction.
  VdCluster* cluster = VdConfig::this_cluster.load();
  if (cluster == nullptr) return false;
  const VdStartClass* found = cluster->getStartclass(string(class_name.c_str()));
  if (found == nullptr) return false;
  VdStartClass rule = *found;  // its vectors read through non-const calls
  // Classes and limits are parallel vectors paired by index; entries beyond the shorter one are
  // dropped. With three classes and two limits, only the first two pairs become rules. The result
  // is true even if no pair is added, since a rule was found.
  for (int i = 0; i < rule.classes.size() && i < rule.limits.size(); ++i)
    rules->push_back({rule.classes[i].c_str(), rule.limits[i]});
  return true;
}

// The classes the class may preempt; false when it has no rule.
bool preemptClassRule(const std::string& class_name, std::vector<std::string>* classes) {
  VdCluster* cluster = VdConfig::this_cluster.load();
  if (cluster == nullptr) return false;
  // A rule that exists but lists no classes still returns true, with `classes` left empty; callers
  // then find no class preemptable, which has the same effect as having no rule.
  const SimpleVector<string>* found = cluster->getPreemptclass(string(class_name.c_str()));
  if (found == nullptr) return false;
  SimpleVector<string> rule = *found;
  for (int i = 0; i < rule.size(); ++i) classes->push_back(rule[i].c_str());
  return true;
}

// An exact, case-sensitive match, unlike the "allclasses" test in EvalStartClassExpr.
bool inList(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The not-shared settings of an active step (node_usage 2 or 3).
bool notShared(const VDQ_STEP* step) { return step != nullptr && (step->flags & (0x80000 | 0x100000)) != 0; }

}  // namespace

void ShowNonWaitingDiag(const VDQ_STEP* step) {
  if (step == nullptr) return;
  bannerAndStatus(step);
  dprintfx(kMsg, 14, 177,
           "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
           "this job step has not been started.\n");
}

void ShowErrorDiag(const VDQ_STEP* step) {
  if (step == nullptr) return;
  bannerAndStatus(step);
  dprintfx(kMsg, 14, 178, "The vdq command is unable to determine the reason why this job step is in this state.\n");
}

void ShowDeferredDiag(const VDQ_STEP* step) {
  if (step == nullptr) return;
  bannerAndStatus(step);
  // A hold_until of 0 or less means no hold time. One that has already passed no longer explains
  // the state, so it falls through to the general message.
  if (step->hold_until > 0 && time(nullptr) < step->hold_until) {
    char buffer[kNlsTimeSize];
    dprintfx(kMsg, 14, 180, "The job is being held until %1$s\n", NLS_Time_r(buffer, step->hold_until));
    return;
  }
  dprintfx(kMsg, 14, 178, "The vdq command is unable to determine the reason why this job step is in this state.\n");
}

int NegotiatorFlagCheck(const StepAnalysis&, const VDQ_STEP* step) {
  if (step == nullptr) return -1;
  int f = step->negotiator_flags;
  // Only the bits handled below pass this test. A value of 0x80 alone returns 0 with nothing
  // printed, and the final else can therefore be reached only through 0x100. A new flag needs both
  // a bit here and a branch of its own before that else.
  if ((f & (0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x100)) == 0) return 0;
  bannerAndStatus(step);
  std::string owner = ownerOf(step);
  // One reason is reported even when several bits are set, and the lowest handled bit wins: 0x12
  // holds 0x10 and 0x2 and prints only the 0x2 message about the queue limit.
  if (f & 0x1) {
    dprintfx(kMsg, 14, 181, "The Vandl_schedd daemon of the machine that schedules this job step is down.\n");
    dprintfx(kMsg, 14, 182, "Check the status of the Vandl_schedd daemon running on the machine %1$s.\n",
             step->host.c_str());
  } else if (f & 0x2) {
    dprintfx(kMsg, 14, 185, "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
             owner.c_str(), step->group.c_str());
  } else if (f & 0x4) {
    dprintfx(kMsg, 14, 183, "This job step has a dependency which is not yet resolved.\n");
    if (!step->dependency.empty())
      dprintfx(kMsg, 14, 184, "The following dependency expression is associated with this job step: %1$s\n",
               step->dependency.c_str());
  } else if (f & 0x8) {
    dprintfx(kMsg, 14, 187, "Class = %1$s has reached the maximum number jobs allowed running.\n",
             step->job_class.c_str());
  } else if (f & 0x10) {
    dprintfx(kMsg, 14, 188, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n");
  } else if (f & 0x20) {
    dprintfx(kMsg, 14, 189, "User = %1$s has reached the maximum number jobs allowed running.\n", owner.c_str());
  } else if (f & 0x40) {
    dprintfx(kMsg, 14, 190, "Group = %1$s has reached the maximum number jobs allowed running.\n",
             step->group.c_str());
  } else {
    dprintfx(kMsg, 14, 624,
             "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
    for (const std::string& id : step->preempt_wait_list) dprintfx(kPlain, "\t%s\n", id.c_str());
  }
  return 1;
}

// A machine without data or without a START expression does not block the step. `step` is
// dereferenced for its source_step, so callers must pass a non-null one.
int startHolds(const StepAnalysis& a, const VDQ_STEP* step, const VDQ_MACH_INFO* m) {
  if (m == nullptr || m->data == nullptr || !m->data->start) return 1;
  // Starts as true, so only an evaluation that succeeds and yields 0 can make the answer false.
  int result = 1;
  int rc;
  {
    // The quiet printer lives only for this block, so it is gone before the caller prints its
    // report.
    QuietPrinting quiet(a);
    rc = evaluate_bool(m->data->start.get(), &result, step->source_step, m->machine(), 0);
  }
  return rc != 0 || result != 0 ? 1 : 0;
}

// Without a requirements expression every machine qualifies. When there is one, s.step must be
// set, since the expression is evaluated against its source_step as well as the machine.
int requirementsHold(const StepAnalysis& a, const StepAnalysisState& s, const VdMachine* m) {
  if (!s.requirements) return 1;
  int result = 1;
  int rc;
  {
    QuietPrinting quiet(a);
    rc = evaluate_bool(s.requirements.get(), &result, s.step->source_step, m, 0);
  }
  return rc != 0 || result != 0 ? 1 : 0;
}

int StartExprCheck(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr || a.hostlist_machines.empty()) return -1;
  for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
    // A down machine ends the check undecided as to START, with 0, whereas
    // SerialStepRequirementCheck passes over down machines. The report below thus needs every
    // listed machine to be up and its START to evaluate to false.
    if (machineIsDown(m->machine())) return 0;
    if (startHolds(a, step, m) != 0) return 0;
  }
  Print_VDQDS_Banner(a, step);
  NewLine();
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 563,
             "This job step can not be started since the START expression(s) of all the machine(s) in the host list "
             "evaluate(s) to FALSE.\n");
  } else {
    dprintfx(kMsg, 14, 564,
             "This job step can not be started since the START expressions of all the machines in the cluster "
             "evaluate to FALSE.\n");
  }
  return 1;
}

int EvalStartClassExpr(const StepAnalysis& a, const std::string& class_name, const VDQ_MACH_INFO* m) {
  if (!a.scheduler_is_gang && !a.scheduler_is_backfill) return -1;
  if (class_name.empty() || m == nullptr || m->data == nullptr) return -1;
  std::vector<std::pair<std::string, int>> rules;
  if (!startClassRules(class_name, &rules)) return 1;
  // Every rule must hold, so the first one at its limit decides. With the rule (allclasses, 5) and
  // records counting 2 and 3, usage is 5 and the answer is 0; with counts 2 and 2 the next rule is
  // tried.
  for (const auto& rule : rules) {
    int usage = 0;
    if (strcasecmp(rule.first.c_str(), "allclasses") == 0) {
      for (const VDQ_MACH_ACTIVE_RECORD& r : m->data->class_records) usage += r.count;
    } else {
      bool found = false;
      for (const VDQ_MACH_ACTIVE_RECORD& r : m->data->class_records) {
        if (r.name != rule.first) continue;
        usage = r.count;
        found = true;
        break;
      }
      // A rule for a class that has no record on this machine is passed over without looking at
      // its limit.
      if (!found) continue;
    }
    // The limit is compared with the current use, before this step is added, so reaching it is
    // enough to refuse: there must be room for at least one more.
    if (usage >= rule.second) return 0;
  }
  return 1;
}

int StartClassCheck(const StepAnalysis& a, const VDQ_STEP* step) {
  if (!a.scheduler_is_gang && !a.scheduler_is_backfill) return 0;
  if (step == nullptr) return -1;
  std::vector<std::pair<std::string, int>> rules;
  // Only the presence of a rule matters here; EvalStartClassExpr reads the pairs again for each
  // machine.
  if (!startClassRules(step->job_class, &rules)) return 0;
  for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
    // Both 1 (rules hold) and -1 (cannot decide) end the check, so the report needs a definite 0
    // from every machine.
    if (EvalStartClassExpr(a, step->job_class, m) != 0) return 0;
  }
  Print_VDQDS_SimpleBanner(step);
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 548,
             "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to "
             "FALSE for all machines in the specified host list.\n",
             step->job_class.c_str());
  } else {
    dprintfx(kMsg, 14, 549,
             "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to "
             "FALSE for all machines in the cluster.\n",
             step->job_class.c_str());
  }
  return 1;
}

// The class, group and user limits are tested in that order and only the first one exceeded is
// reported. Use is summed over all machines of the cluster, not just the host list, because these
// limits apply cluster-wide.
int MaxTotalTasksChecks(StepAnalysis& a, StepAnalysisState& s) {
  if (!a.scheduler_is_gang && !a.scheduler_is_backfill) return 0;
  const VDQ_STEP* step = s.step;
  if (step == nullptr) return -1;
  std::string owner = ownerOf(step);
  if (step->job_class.empty() || owner.empty()) return -1;
  // No stanza of the name and no "default" one: no limit, as in the
  // central manager; a step without a group (the usual case) has the
  // "default" group stanza's limits there too.
  int class_limit = vd::stanzaLimit(vd::kClassStanza, step->job_class, "max_total_tasks");
  int group_limit = vd::stanzaLimit(vd::kGroupStanza, step->group, "max_total_tasks");
  int user_limit = vd::stanzaLimit(vd::kUserStanza, owner, "max_total_tasks");
  // A negative limit means none; with no limit at all, the count over the machines is skipped.
  if (class_limit < 0 && group_limit < 0 && user_limit < 0) return 0;
  int minimum = MinRequiredInitiators(step);
  long long class_used = 0, group_used = 0, user_used = 0;
  for (VDQ_MACH_INFO* m : a.cluster_all_machines) {
    if (VDQ_MACH_ACTIVE_RECORD* r = find_vdq_mach_active_record(step->job_class, m->data->class_records))
      class_used += r->count;
    if (VDQ_MACH_ACTIVE_RECORD* r = find_vdq_mach_active_record(step->group, m->data->group_records))
      group_used += r->count;
    if (VDQ_MACH_ACTIVE_RECORD* r = find_vdq_mach_active_record(owner, m->data->user_records)) user_used += r->count;
  }
  // The step's minimum is added to the current use, and landing exactly on the limit is allowed.
  // For a limit of 10 and a minimum of 4, a use of 6 passes (10 < 10 is false) and a use of 7
  // fails (10 < 11). The sum is done in long long.
  auto exceeded = [&](int limit, long long used) { return limit >= 0 && limit < used + minimum; };
  if (exceeded(class_limit, class_used)) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 542,
             "This job step can not be started since the max_total_tasks limit of class \"%1$s\" will be exceeded.\n",
             step->job_class.c_str());
    dprintfx(kMsg, 14, 543,
             "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this class in "
             "use: %4$d.\n",
             step->job_class.c_str(), class_limit, minimum, static_cast<int>(class_used));
    return 1;
  }
  if (exceeded(group_limit, group_used)) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 544,
             "This job step can not be started since the max_total_tasks limit of group \"%1$s\" will be exceeded.\n",
             step->group.c_str());
    dprintfx(kMsg, 14, 545,
             "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this group in "
             "use: %4$d.\n",
             step->group.c_str(), group_limit, minimum, static_cast<int>(group_used));
    return 1;
  }
  if (exceeded(user_limit, user_used)) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 546,
             "This job step can not be started since the max_total_tasks limit of user \"%1$s\" will be exceeded.\n",
             owner.c_str());
    dprintfx(kMsg, 14, 547,
             "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this user in "
             "use: %4$d.\n",
             owner.c_str(), user_limit, minimum, static_cast<int>(user_used));
    return 1;
  }
  return 0;
}

std::shared_ptr<EXPR> CreateStepRequirementExpr(const VDQ_STEP* step) {
  if (step == nullptr) return nullptr;
  std::string r = !step->nodes.empty() ? step->nodes[0]->requirements : "";
  // An empty or blank requirement becomes an expression that is always true, so there is still
  // something to scan and such a step accepts any machine.
  if (r.find_first_not_of(" \t") == std::string::npos) r = "( 1 == 1 )";
  // A non-null result is a separate C string that replaces the text and must be released with
  // free; null keeps the text as it is.
  if (char* modified = ModifyMachineRequirement(r.c_str())) {
    r = modified;
    free(modified);
  }
  // The scanner is given an assignment, so the requirement becomes the right-hand side of
  // STEP_REQUIREMENTS, as in "STEP_REQUIREMENTS = ( 1 == 1 )".
  EXPR* e = scan(("STEP_REQUIREMENTS = " + r).c_str());
  if (e == nullptr) return nullptr;
  // The deleter is bound here, where EXPR is a complete type; holders of the pointer that see only
  // the forward declaration in the header can still release it.
  return std::shared_ptr<EXPR>(e, [](EXPR* x) { delete x; });
}

int SerialStepRequirementCheck(const StepAnalysis& a, StepAnalysisState& s) {
  if (!s.requirements) return -1;
  if (a.hostlist_machines.empty()) return -1;
  // All machines are checked for null before any is evaluated, so one missing record gives -1 even
  // if an earlier machine would meet the requirements.
  for (const VDQ_MACH_INFO* m : a.hostlist_machines)
    if (m->machine() == nullptr) return -1;
  for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
    // A down machine cannot count as meeting the requirements, so a list holding only down
    // machines also reaches the report.
    if (machineIsDown(m->machine())) continue;
    if (requirementsHold(a, s, m->machine()) != 0) return 0;
  }
  Print_VDQDS_SimpleBanner(s.step);
  dprintfx(kMsg, 14, 193,
           "The requirements specified in the job command file can not be met by any host in the specified (or "
           "defaulted to) list of Vandrel hosts.\n");
  return 1;
}

// Uses the serial test unchanged: each machine is judged by itself against the one expression in
// `s`, with no regard to how many machines the step needs.
int ParallelStepRequirementCheck(const StepAnalysis& a, StepAnalysisState& s) {
  return SerialStepRequirementCheck(a, s);
}

int PVM3StepRequirementCheck(const StepAnalysis& a, StepAnalysisState& s) { return SerialStepRequirementCheck(a, s); }

bool machineAtEnforcedStepLimit(const VdMachine* m) {
  // Enforcement by control groups sets no per-machine limit of steps, so
  // the machine mark this limit needs is never set here.
  (void)m;
  return false;
}

int CheckMachineForZRMLimit(const StepAnalysis& a, const VDQ_STEP* step) {
  if (!a.enforce_resource_usage) return 0;
  if (step == nullptr || a.hostlist_machines.empty()) return -1;
  std::vector<std::string> lines;
  for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
    if (m->machine() == nullptr) return -1;
    // One machine below the limit is enough to return 0; the lines collected so far are then
    // dropped unprinted.
    if (!machineAtEnforcedStepLimit(m->machine())) return 0;
    lines.push_back(lineEnforcedLimit(m->machine()->name().c_str()));
  }
  NewLine();
  Print_VDQDS_SimpleBanner(step);
  dprintfx(kMsg, 14, 285, "SUMMARY\n");
  NewLine();
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 565,
             "All machines in the specified host list have exceeded the maximum number of steps running when "
             "consumable resources are enforced.\n");
  } else {
    dprintfx(kMsg, 14, 566,
             "All machines in the Vandrel cluster have exceeded the maximum number of steps running when consumable "
             "resources are enforced.\n");
  }
  printAnalysisLines(lines);
  return 1;
}

// Under the gang scheduler, a not-shared step is disregarded if the class may preempt it; under
// any other scheduler a single not-shared step gives 1. Entries with a null step are ignored.
int MachineHasNotSharedRunningTask(const StepAnalysis& a, const std::string& class_name, const VDQ_MACH_INFO* m) {
  if (m == nullptr || m->data == nullptr) return -1;
  if (m->data->active_steps.empty()) return 0;
  if (!a.scheduler_is_gang) {
    for (const VDQ_MACH_ACTIVE_JOBSTEP& active : m->data->active_steps)
      if (notShared(active.step)) return 1;
    return 0;
  }
  std::vector<std::string> preemptable;
  bool rule = preemptClassRule(class_name, &preemptable);
  for (const VDQ_MACH_ACTIVE_JOBSTEP& active : m->data->active_steps) {
    if (!notShared(active.step)) continue;
    // Without a preempt rule nothing can be moved aside, so the first not-shared step decides.
    if (!rule || !inList(preemptable, active.step->job_class)) return 1;
  }
  return 0;
}

// Unlike MachineHasNotSharedRunningTask, this counts shared steps too, and an entry with a null
// step counts as remaining. If the class may preempt only "low" and the machine runs a not-shared
// "low" step and a shared "high" one, that function gives 0 and this one 1.
int MachineHasActiveStepsAfterPreemption(const StepAnalysis& a, const std::string& class_name,
                                         const VDQ_MACH_INFO* m) {
  if (m == nullptr || m->data == nullptr) return -1;
  if (m->data->active_steps.empty()) return 0;
  // Preemption is considered only under the gang scheduler; otherwise any active step stays.
  if (!a.scheduler_is_gang) return 1;
  std::vector<std::string> preemptable;
  if (!preemptClassRule(class_name, &preemptable)) return 1;
  for (const VDQ_MACH_ACTIVE_JOBSTEP& active : m->data->active_steps)
    if (active.step == nullptr || !inList(preemptable, active.step->job_class)) return 1;
  return 0;
}
