/*
 * Works out how many initiators of each class the cluster machines can still give, and tests a
 * step against them, the maxjobs limits, the execute directory space and the image size.
 * ComputeConfigAvailableInitiators must run first, with the active tasks already counted in
 * class_records, since the later counts read the class lists it fills. The step checks give 0
 * without printing for a pass, 1 after a report and -1 when they cannot decide. For a blocking
 * step, CreateBlockingRecords boils such tests down to one reason code per machine.
 */
#include "commands/analysis/initiator_checks.h"

#include <strings.h>

#include <climits>

#include <algorithm>

#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/adapter_checks.h"
#include "commands/analysis/reservation_checks.h"
#include "commands/analysis/step_checks.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdq/row_text.h"
#include "commands/vdq/step_texts.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/stanza_limit.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_fit.h"
#include "vdapi/model/vd_machine.h"

namespace {

constexpr int kMsg = 0x83;

std::string kilobytes(long long kb) { return rowf("%lld KB", kb); }

// A machine's state as the availability report names it: "Drain" is
// "Drained" without running jobs, else "Draining".
std::string shownState(const VdMachine* m) {
  std::string state = m->startdState().c_str();
  if (state == "Drain") return m->startdRunning() < 1 ? "Drained" : "Draining";
  return state;
}

// The reason code of a closed state, 0 for an open one.
int closedReason(const StepAnalysis& a, const VdMachine* m) {
  if (!machineStateClosed(a, m)) return 0;
  const string& st = m->startdState();
  if (st == "Down") return 1;
  if (st == "Drain") return 2;
  if (st == "Busy") return 3;
  if (st == "Suspend") return 4;
  // Takes the closed states not named above, such as "Flush".
  return 5;
}

long long execSizeOf(const VDQ_STEP* step) {
  return step->source_step != nullptr ? step->source_step->execSize() : 0;
}

}  // namespace

// Gives at least 1, also for a null step or one whose source is not a JobStep, so callers can
// compare and multiply without a test for zero.
int MinRequiredInitiators(const VDQ_STEP* step) {
  auto* js = step != nullptr ? dynamic_cast<JobStep*>(step->source_step) : nullptr;
  // A serial step's one task is its master task: it needs one initiator,
  // as the central manager counts it.
  return js != nullptr ? std::max(1, vd::stepMinimumTasks(*js)) : 1;
}

bool stepIsInteractive(const VDQ_STEP* step) {
  Step* s = step != nullptr ? step->source_step : nullptr;
  return s != nullptr && s->job() != nullptr && s->job()->kind() == JOB_INTERACTIVE;
}

std::string machineJobType(const VdMachine* m) {
  VdRunpolicy* p = m != nullptr ? m->runPolicy() : nullptr;
  return p != nullptr ? p->machineMode().c_str() : "unknown";
}

// Rebuilds the class list of each cluster machine, which makes pointers found in the old list
// invalid. A machine without a run policy ends up with no classes and so offers no initiators.
int ComputeConfigAvailableInitiators(StepAnalysis& a) {
  for (VDQ_MACH_INFO* rec : a.cluster_all_machines) {
    VdMachine* m = rec->machine();
    VDQ_MACH_DATA& d = *rec->data;
    d.classes.clear();
    VdRunpolicy* policy = m != nullptr ? m->runPolicy() : nullptr;
    if (policy == nullptr) continue;
    bool open = m->startdFlag() != 0 && !machineStateClosed(a, m);
    long long in_use = 0;
    for (const VDQ_MACH_ACTIVE_RECORD& r : d.class_records) in_use += r.count;
    // A negative maxStarters means no limit. With 8 starters and active counts of 3 and 2, free is
    // 3; the floor of 0 covers a machine running more tasks than its limit.
    long long limit = policy->maxStarters() < 0 ? INT_MAX : policy->maxStarters();
    int free = static_cast<int>(std::max(0LL, limit - in_use));
    UiLink<VdRunclass>* cursor = nullptr;
    while (VdRunclass* rc = policy->runClasses().list().next(cursor)) {
      VDQ_MACH_CLASS c;
      c.class_name = rc->name().c_str();
      c.configured = rc->slots();
      c.drained = rc->flags() & VdRunclass::kDraining;
      int of_class;
      if (strcasecmp(c.class_name.c_str(), "allclasses") == 0) {
        // Every class the machine does not list: its starters are its slots.
        of_class = free;
      } else {
        // The class's own slots are a second bound: 4 configured with 3 in use leave 1, so with
        // free at 3 the class offers 1.
        VDQ_MACH_ACTIVE_RECORD* used = find_vdq_mach_active_record(c.class_name, d.class_records);
        of_class = std::max(0, c.configured - (used != nullptr ? used->count : 0));
      }
      // A closed machine or a drained class offers nothing but keeps its configured count. Each
      // class is measured against the whole of free, so the available counts of one machine's
      // classes must not be added up as its capacity.
      c.available = !open || c.drained ? 0 : std::min(free, of_class);
      d.classes.push_back(c);
    }
  }
  return 0;
}

int ConfiguredInitiatorsCount(const std::string& class_name, VDQ_MACH_INFO* m) {
  if (m == nullptr || m->data == nullptr) return 0;
  VDQ_MACH_CLASS* c = find_vdq_mach_class(class_name, m->data->classes);
  return c != nullptr && c->configured > 0 ? c->configured : 0;
}

int AvailableInitiatorsCount(const std::string& class_name, VDQ_MACH_INFO* m) {
  if (m == nullptr || m->data == nullptr) return 0;
  VDQ_MACH_CLASS* c = find_vdq_mach_class(class_name, m->data->classes);
  return c != nullptr && c->available > 0 ? c->available : 0;
}

// This and the two counters below count active steps, not their tasks, and over the whole cluster
// even when a host list is given. ClassGroupUserCheck compares the results with the maxjobs
// limits.
int ActiveJobStepsOfClass(const StepAnalysis& a, const std::string& name) {
  return static_cast<int>(std::count_if(a.global_active_jobsteps.begin(), a.global_active_jobsteps.end(),
                                        [&](const VDQ_ACTIVE_JOBSTEP& s) { return s.step->job_class == name; }));
}

int ActiveJobStepsOfUser(const StepAnalysis& a, const std::string& name) {
  return static_cast<int>(
      std::count_if(a.global_active_jobsteps.begin(), a.global_active_jobsteps.end(),
                    [&](const VDQ_ACTIVE_JOBSTEP& s) { return s.step->job != nullptr && s.step->job->owner == name; }));
}

int ActiveJobStepsOfGroup(const StepAnalysis& a, const std::string& name) {
  return static_cast<int>(std::count_if(a.global_active_jobsteps.begin(), a.global_active_jobsteps.end(),
                                        [&](const VDQ_ACTIVE_JOBSTEP& s) { return s.step->group == name; }));
}

// Collects one line per machine on why it cannot start the class, and prints them only when every
// machine fails. A single available initiator is enough to pass here; whether there are enough for
// the step is left to ClassGroupUserCheck.
int MachineAvailabilityCheck(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr || a.hostlist_machines.empty()) return -1;
  std::vector<std::string> lines;
  for (VDQ_MACH_INFO* m : a.hostlist_machines) {
    VdMachine* machine = m->machine();
    if (machine == nullptr) return -1;
    std::string name = machine->name().c_str();
    std::string state = shownState(machine);
    string line;
    VDQ_MACH_CLASS* c = find_vdq_mach_class(step->job_class, m->data->classes);
    // The order of these tests picks the reason shown. A closed machine or a drained class also
    // has available at 0, so testing that first would hide the real cause behind message 312.
    if (state == "Down" || state == "Suspend" || state == "Flush" || state == "Drained" || state == "Draining" ||
        (state == "Busy" && machineStateClosed(a, machine))) {
      dprintfToBuf(line, 0x82, 14, 309, "%1$s : The state of the startd daemon on this machine is %2$s.", name.c_str(),
                   state.c_str());
    } else if (c == nullptr || c->configured < 1) {
      dprintfToBuf(line, 0x82, 14, 310, "%1$s : This machine does not support job class = %2$s.", name.c_str(),
                   step->job_class.c_str());
    } else if (c->drained) {
      dprintfToBuf(line, 0x82, 14, 311, "%1$s : Job class = %2$s on this machine is in %3$s state.", name.c_str(),
                   step->job_class.c_str(), "Drained/Draining");
    } else if (c->available < 1) {
      dprintfToBuf(line, 0x82, 14, 312,
                   "%1$s : No initiator of job class = %2$s is available on this machine at the present time.",
                   name.c_str(), step->job_class.c_str());
    } else {
      return 0;  // this machine can start a step of the class now
    }
    lines.push_back(line.c_str());
  }
  Print_VDQDS_SimpleBanner(step);
  dprintfx(kMsg, 14, 285, "SUMMARY\n");
  NewLine();
  dprintfx(kMsg, 14, 579, "The class of this job step is \"%1$s\".\n", step->job_class.c_str());
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 550,
             "No machine in the specified host list can start a job step of this class at the present time.\n");
  } else {
    dprintfx(kMsg, 14, 551, "No machine in the Vandrel cluster can start a job step of this class at the present time.\n");
  }
  printAnalysisLines(lines);
  return 1;
}

// Compares the host-list sums of configured and available initiators with the step's minimum, then
// the active steps with the maxjobs limits. Too few configured initiators are reported alone, even
// if the available ones fall short as well.
int ClassGroupUserCheck(StepAnalysis& a, StepAnalysisState& s) {
  const VDQ_STEP* step = s.step;
  if (step == nullptr || step->job_class.empty()) return -1;
  int minimum = MinRequiredInitiators(step);
  long long configured = 0, available = 0;
  for (VDQ_MACH_INFO* m : a.hostlist_machines) {
    configured += ConfiguredInitiatorsCount(step->job_class, m);
    available += AvailableInitiatorsCount(step->job_class, m);
  }
  // The sums are long long because an "allclasses" record on an idle machine without a starter
  // limit has INT_MAX available, and two of those overflow an int. The messages print an int,
  // hence the cut.
  auto clamp = [](long long v) { return static_cast<int>(std::min<long long>(v, INT_MAX)); };
  if (configured < minimum || available < minimum) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 579, "The class of this job step is \"%1$s\".\n", step->job_class.c_str());
  }
  if (configured < minimum) {
    if (a.hostListGiven()) {
      dprintfx(kMsg, 14, 552, "Total number of configured initiators of this class on machines in specified host list: %1$d\n",
               clamp(configured));
    } else {
      dprintfx(kMsg, 14, 553, "Total number of configured initiators of this class on all machines in the cluster: %1$d\n",
               clamp(configured));
    }
    dprintfx(kMsg, 14, 554, "Minimum number of initiators of this class required by job step: %1$d\n", minimum);
    dprintfx(kMsg, 14, 555, "The number of configured initiators of this class is not sufficient for this job step.\n");
    return 1;
  }
  if (available < minimum) {
    if (a.hostListGiven()) {
      dprintfx(kMsg, 14, 556, "Total number of available initiators of this class on machines in specified host list: %1$d\n",
               clamp(available));
    } else {
      dprintfx(kMsg, 14, 557, "Total number of available initiators of this class on all machines in the cluster: %1$d\n",
               clamp(available));
    }
    dprintfx(kMsg, 14, 554, "Minimum number of initiators of this class required by job step: %1$d\n", minimum);
    dprintfx(kMsg, 14, 559, "The number of available initiators of this class is not sufficient for this job step.\n");
    return 1;
  }
  std::string owner = step->job != nullptr ? step->job->owner : "";
  // Without an owner there is no user stanza to look up, so the result is undecided although the
  // initiator tests have passed.
  if (owner.empty()) return -1;
  struct Limit {
    const char* word;
    int type;
    const std::string* name;
    int active;
  };
  // A step without a group counts under the "default" group stanza, as in
  // the central manager.
  const Limit limits[] = {
      {"class", vd::kClassStanza, &step->job_class, ActiveJobStepsOfClass(a, step->job_class)},
      {"group", vd::kGroupStanza, &step->group, ActiveJobStepsOfGroup(a, step->group)},
      {"user", vd::kUserStanza, &owner, ActiveJobStepsOfUser(a, owner)},
  };
  for (const Limit& l : limits) {
    int maxjobs = vd::stanzaLimit(l.type, *l.name, "maxjobs");
    if (maxjobs < 0) maxjobs = INT_MAX;
    // With a limit of 5, 4 active steps pass and 5 are reported. A limit of 0 stops the step even
    // with none active, and a negative one, turned into INT_MAX above, sets no practical bound.
    // Only the first limit reached is reported, in the order class, group, user.
    if (maxjobs != 0 && l.active < maxjobs) continue;
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 588, "This job step is associated with the Vandrel %1$s \"%2$s\".\n", l.word, l.name->c_str());
    dprintfx(kMsg, 14, 589, "The \"maxjobs\" limit of this %1$s: %2$d\n", l.word, maxjobs);
    dprintfx(kMsg, 14, 586, "The number of \"running\" job steps of this %1$s is at the \"maxjobs\" limit.\n", l.word);
    return 1;
  }
  return 0;
}

bool execDirectoryHolds(const VdMachine* m, const VDQ_STEP* step) {
  return m != nullptr && vd::execSpaceFits(*m, execSizeOf(step));
}

int ExecDirectoryCheck(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr || a.hostlist_machines.empty()) return -1;
  long long size = execSizeOf(step);
  // One machine with room is enough. A record without a machine is passed over here, whereas
  // ImageSizeCheck gives -1 for it.
  for (const VDQ_MACH_INFO* m : a.hostlist_machines)
    if (m->machine() != nullptr && vd::execSpaceFits(*m->machine(), size)) return 0;
  Print_VDQDS_SimpleBanner(step);
  dprintfx(kMsg, 14, 582, "The size of the executable of this job step: %1$s.\n", kilobytes(size).c_str());
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 583,
             "No machine in the specified host list has enough disk space in the Vandrel \"execute\" directory to "
             "support this job step.\n");
  } else {
    dprintfx(kMsg, 14, 584,
             "No machine in the Vandrel cluster has enough disk space in the \"execute\" directory to support this job "
             "step.\n");
  }
  return 1;
}

int ImageSizeRequirementIsOK(const VdMachine* m, const VDQ_STEP* step) {
  if (m == nullptr || step == nullptr) return -1;
  return vd::imageSizeFits(*m, step->image_size, step->large_page) ? 1 : 0;
}

// Machines are tried in list order, so a record without a machine makes the result -1 only when it
// comes before the first machine that fits.
int ImageSizeCheck(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr || a.hostlist_machines.empty()) return -1;
  for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
    int ok = ImageSizeRequirementIsOK(m->machine(), step);
    if (ok == -1) return -1;
    if (ok == 1) return 0;
  }
  Print_VDQDS_SimpleBanner(step);
  dprintfx(kMsg, 14, 593, "The effective value of \"image_size\" of this job step: %1$s.\n",
           kilobytes(step->image_size).c_str());
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 594, "No machine in the specified host list can meet the image_size requirement of this job step.\n");
  } else {
    dprintfx(kMsg, 14, 595, "No machine in the Vandrel cluster can meet the image_size requirement of this job step.\n");
  }
  return 1;
}

// Gives each cluster machine one record: the reason of the first test it fails, or usable 1 with
// its available initiators. It covers the cluster rather than the host list, and the copies are
// linked to the records afterwards. A null step, an empty cluster table or an empty class gives -1
// before any old record is touched.
int CreateBlockingRecords(StepAnalysis& a, StepAnalysisState& s) {
  const VDQ_STEP* step = s.step;
  if (step == nullptr || a.cluster_all_machines.empty() || step->job_class.empty()) return -1;
  // The pointers are dropped before the records behind them are freed. The vector keeps its slots,
  // because the new records are stored by cluster_index and it must already be long enough for
  // that.
  for (VDQ_MACH_INFO* m : a.cluster_all_machines) m->blocking_record = nullptr;
  for (auto& r : a.blocking_records) r.reset();
  const std::string& cls = step->job_class;
  bool interactive = stepIsInteractive(step);
  for (VDQ_MACH_INFO* m : a.cluster_all_machines) {
    auto rec = std::make_unique<VDQ_BLOCKING_RECORD>();
    rec->class_name = cls;
    VdMachine* machine = m->machine();
    std::string unused;
    vd::ModeVerdict mode = vd::machineModeAdmits(string(machineJobType(machine).c_str()), interactive);
    int available = AvailableInitiatorsCount(cls, m);
    // The order of the chain decides which reason is kept when several apply: a "Down" machine
    // that also lacks execute space gets 1, not 17. Tests compared with 0 or 1 let other results
    // through, so one that cannot decide does not rule the machine out.
    if (int closed = closedReason(a, machine)) {
      rec->reason = closed;
    } else if (MachinesReservationTest1(a, m, step, &unused) == 0) {
      rec->reason = 23;
    } else if (MachinesReservationTest2(a, m, step, &unused) == 0) {
      rec->reason = 24;
    } else if (MachinesReservationTest3(a, m, step, &unused) == 0) {
      rec->reason = 25;
    } else if (NetworkTypeNamesOK(a, m, step) == 0) {
      rec->reason = 19;
    } else if (!execDirectoryHolds(machine, step)) {
      rec->reason = 17;
    } else if (ImageSizeRequirementIsOK(machine, step) == 0) {
      rec->reason = 18;
    } else if (requirementsHold(a, s, machine) == 0) {
      rec->reason = 9;
    } else if (startHolds(a, step, m) == 0) {
      rec->reason = 10;
    } else if ((a.scheduler_is_gang || a.scheduler_is_backfill) && EvalStartClassExpr(a, cls, m) == 0) {
      rec->reason = 14;
    } else if (MachineHasNotSharedRunningTask(a, cls, m) == 1) {
      rec->reason = 15;
    } else if ((step->node_usage == 2 || step->node_usage == 3) && MachineHasActiveStepsAfterPreemption(a, cls, m) == 1) {
      rec->reason = 21;
    } else if (mode == vd::ModeVerdict::kOnlyBatch) {
      rec->reason = 12;
    } else if (mode == vd::ModeVerdict::kOnlyInteractive) {
      rec->reason = 11;
    } else if (available == 0) {
      // Tested last, so 6 marks a machine that came through all the tests above and lacks only a
      // free initiator.
      rec->reason = 6;
    } else {
      // The reason stays 0 here. In the other branches available stays 0, even if the machine has
      // free initiators of the class.
      rec->usable = 1;
      rec->available = available;
    }
    // The plain pointer has to be taken before the move, which leaves rec null.
    m->blocking_record = rec.get();
    a.blocking_records[static_cast<size_t>(m->data->cluster_index)] = std::move(rec);
  }
  // Until this call the host-list and fabric copies still hold pointers to the records freed
  // above.
  Update_hostlist_fabricn_hostlist_machines(a);
  return 0;
}

// Looks up each copy's record by the cluster index it shares with its cluster record. Without a
// host list, hostlist_machines is the cluster's own table, whose pointers are set directly, so it
// is skipped. A copy without data stops the work with -1 and leaves the copies after it with their
// old pointers.
int Update_hostlist_fabricn_hostlist_machines(StepAnalysis& a) {
  auto update = [&](const MachineTable& copies) {
    for (VDQ_MACH_INFO* copy : copies) {
      if (copy->data == nullptr) return false;
      copy->blocking_record = a.blocking_records[static_cast<size_t>(copy->data->cluster_index)].get();
    }
    return true;
  };
  if (a.hostListGiven() && !update(a.hostlist_machines)) return -1;
  for (const MachineTable& fabric : a.fabricn_hostlist_machines)
    if (!update(fabric)) return -1;
  return 0;
}
