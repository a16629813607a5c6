// The step's operations over its dispatch: usage totals, the master
// machine check, the machine listings of the log, the switch table, the
// adapter walk and the executables' size; and the names expressions read
// of a step.
#include <string.h>

#include <set>

#include "vdapi/base/text.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_usage.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/schedule_records.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"

namespace {

// Every task instance of the step, nodes and tasks in order; `f` returns
// false to stop.
template <class F>
void forEachInstance(ContextList<Node>& nodes, F f) {
  // Each inner cursor is declared afresh, so every task list and instance list is walked from its
  // head. A false from `f` returns out of all three loops at once.
  UiLink<Node>* nc = nullptr;
  while (Node* n = nodes.list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      UiLink<TaskInstance>* ic = nullptr;
      while (TaskInstance* ti = t->instances().list().next(ic)) {
        if (!f(*t, *ti)) return;
      }
    }
  }
}

// Depth first: an adapter is compared before its members, so with duplicate names the first in
// that order wins. The match is case-sensitive, unlike the machine name comparisons here, which
// use stricmp.
VdAdapter* adapterNamed(ContextList<VdAdapter>& list, const string& name) {
  UiLink<VdAdapter>* c = nullptr;
  while (VdAdapter* a = list.list().next(c)) {
    if (a->adapterName() == name) return a;
    if (VdAdapter* m = adapterNamed(a->members(), name)) return m;
  }
  return nullptr;
}

}  // namespace

Step::~Step() {
  delete ckpt_remote_route_;
  delete schedule_result_;
  for (MachineUsage* u : machine_usages_) delete u;
}

// Finds or creates the usage record. The key is the machine's address, so two objects of the same
// name get separate records. A null machine gives null and adds nothing; a new record belongs to
// the step and is deleted by its destructor.
MachineUsage* Step::findMachineUsage(VdMachine* m) {
  if (!m) return nullptr;
  for (MachineUsage* u : machine_usages_) {
    if (u->machine() == m) return u;
  }
  machine_usages_.push_back(new MachineUsage(m));
  return machine_usages_.back();
}

// Takes ownership of `route` and deletes the one held before. Setting the held pointer again must
// return early, or the delete would free the object about to be kept. Null just drops the old
// route.
void Step::setCkptRemoteRoute(RemoteCmdParms* route) {
  if (route == ckpt_remote_route_) return;
  delete ckpt_remote_route_;
  ckpt_remote_route_ = route;
}

void Step::setScheduleResult(StepScheduleResult* result) {
  if (result == schedule_result_) return;
  delete schedule_result_;
  schedule_result_ = result;
}

// Turns machine names into machine objects, for the nodes' usages and then the task instances.
// Entries that already have a machine are left alone, so a later call tries only those still
// unresolved.
void Step::bindMachines() {
  auto lookup = [this](const string& name) -> VdMachine* {
    if (name.length() == 0) return nullptr;
    StepMachineList::Link* c = nullptr;
    for (VdMachine* m = getFirstMachine(c); m != nullptr; m = getNextMachine(c)) {
      if (stricmp(m->name().c_str(), name.c_str()) == 0) return m;
    }
    // The step's own machines win; the general index is asked only after they fail. The cast gives
    // null for an indexed entry that is not a VdMachine.
    return dynamic_cast<VdMachine*>(Machine::find_indexed(name.c_str()));
  };
  UiLink<Node>* nc = nullptr;
  while (Node* n = nodes_.list().next(nc)) {
    UiLink<NodeMachineUsage>* uc = nullptr;
    while (NodeMachineUsage* u = n->machineUsages().list().next(uc)) {
      if (u->machine() == nullptr) u->machine(u->machineName(), lookup(u->machineName()));
    }
  }
  forEachInstance(nodes_, [&](Task&, TaskInstance& ti) {
    if (ti.machine() == nullptr) ti.machine(ti.machineName(), lookup(ti.machineName()));
    return true;
  });
}

// Sums afresh from zero over the step's machines and then overwrites the totals, so calling it
// again does not count a machine twice. Machines without a status or a dispatch usage add nothing.
void Step::recalcUsageTotal() {
  rusage64 step{};
  rusage64 starter{};
  StepMachineList::Link* c = nullptr;
  while (StepMachineList::AttributedAssociation* a = machines_.list().next(c)) {
    DispatchUsage* u = a->attribute ? a->attribute->dispatchUsage() : nullptr;
    if (u == nullptr) continue;
    vd::addRusage(step, u->stepUsage().usage());
    vd::addRusage(starter, u->starterUsage().usage());
  }
  // A step whose machines report no usage holds none.
  static const rusage64 kNone{};
  bool none = memcmp(&step, &kNone, sizeof kNone) == 0 && memcmp(&starter, &kNone, sizeof kNone) == 0;
  // Zero totals must not make a group that is not there yet. If one is already held, the zeros are
  // written, so that old totals do not linger.
  if (none && !usage_.held()) return;
  usage_.write().step.usage() = step;
  usage_.write().starter.usage() = starter;
}

// Returns 1 when the master task's placement agrees with the first listed machine, or when there
// is no master task, and 0 after logging the reason. With machines n1, n2 a master on "N1" passes,
// since case is ignored, while one on "n2" fails.
int Step::verifyMasterMachine() {
  Task* master = masterTask();
  if (master == nullptr) return 1;
  StepMachineList::Link* c = nullptr;
  VdMachine* first = getFirstMachine(c);
  int instances = 0;
  const char* wrong = nullptr;
  string named;
  UiLink<TaskInstance>* ic = nullptr;
  while (TaskInstance* ti = master->instances().list().next(ic)) {
    instances++;
    if (first == nullptr) {
      wrong = "the step has no machines";
    } else if (stricmp(ti->machineName().c_str(), first->name().c_str()) != 0) {
      wrong = "the master task runs on another machine than the first of the list";
      named = ti->machineName();
    }
    if (wrong != nullptr) break;
  }
  // No instance is wrong only once the step has machines; a step with neither passes.
  if (wrong == nullptr && instances == 0 && first != nullptr) wrong = "the master task has no instance";
  if (wrong == nullptr) return 1;
  dprintfx(D_ALWAYS, "%s: step %s: %s (master on \"%s\", first machine \"%s\").\n", dprintf_command(), id_.c_str(),
           wrong, named.c_str(), first ? first->name().c_str() : "");
  return 0;
}

void Step::displayMachineList() {
  dprintfx(D_ALWAYS, "Step %s machine list (%d):\n", id_.c_str(), machines_.count());
  int i = 0;
  StepMachineList::Link* c = nullptr;
  while (StepMachineList::AttributedAssociation* a = machines_.list().next(c)) {
    dprintfx(D_ALWAYS, "  [%d] %s %s\n", i++, a->object->name().c_str(),
             a->attribute ? a->attribute->stateName() : "(no status)");
  }
}

void Step::displayAssignedMachines() {
  dprintfx(D_ALWAYS, "Step %s assigned machines:\n", id_.c_str());
  forEachInstance(nodes_, [](Task& t, TaskInstance& ti) {
    dprintfx(D_ALWAYS, "  task %s instance %d%s on %s\n", t.name().c_str(), ti.taskId(),
             t.isMaster() ? " (master)" : "", ti.machineName().c_str());
    return true;
  });
}

// Rebuilds the table from nothing and returns its number of entries. An adapter usage becomes an
// entry only in US mode with a window of 0 or more.
int Step::buildSwitchTable() {
  VdSwitchTable& table = switchTable();
  table.clear();
  forEachInstance(nodes_, [this, &table](Task&, TaskInstance& ti) {
    UiLink<AdapterUsage>* uc = nullptr;
    UiLink<VdAdapter>* ac = nullptr;
    while (AdapterUsage* u = ti.adapterUsages().list().next(uc)) {
      // The adapter list is walked in step with the usages, so this must come before the
      // `continue`: a skipped usage still uses up its adapter. With usages (other mode, US) and
      // adapters (a, b), the US usage gets b.
      VdAdapter* held = ti.adapters().next(ac);
      if (u->mode() != AdapterUsage::US || u->window() < 0) continue;
      VdSwitchTable::protocol p;
      p.protocolName = u->protocol();
      p.taskId = ti.taskId();
      p.machine = ti.machineName();
      p.adapter = u->adapterName();
      // With no paired adapter, the name is looked up on the instance's machine, which works only
      // once that machine is bound (see bindMachines).
      if (held == nullptr && ti.machine() != nullptr) held = adapterNamed(ti.machine()->adapters(), u->adapterName());
      VdSwitchAdapter* sw = dynamic_cast<VdSwitchAdapter*>(held);
      p.adapterKey = sw ? sw->lid() : -1;
      p.window = u->window();
      p.rcxtBlocks = u->rcxtBlocks();
      table.append(p);
    }
    return true;
  });
  // The count is read before shrink(), which can drop a group holding only defaults and the table
  // with it.
  int entries = table.size();
  switch_.shrink();
  return entries;
}

void Step::displaySwitchTable() {
  string text;
  int entries = 0;
  // Testing held() first keeps a mere log call from creating the group through write().
  if (switch_.held()) {
    switch_.write().table.text(text);
    entries = switch_.read().table.size();
  }
  dprintfx(D_FULLDEBUG, "Step %s switch table (%d windows):\n%s", id_.c_str(), entries, text.c_str());
}

// Calls `f` once per adapter usage, so an adapter shared by several usages is visited several
// times. A 0 from `f` ends the whole walk and that adapter is returned; null means nothing stopped
// it. Usages whose adapter cannot be found are passed over.
VdAdapter* Step::traverseAdapters(StepAdapterFunctor& f) {
  VdAdapter* stopped = nullptr;
  forEachInstance(nodes_, [&](Task&, TaskInstance& ti) {
    UiLink<VdAdapter>* ac = nullptr;
    UiLink<AdapterUsage>* uc = nullptr;
    while (AdapterUsage* u = ti.adapterUsages().list().next(uc)) {
      VdAdapter* a = ti.adapters().next(ac);
      if (a == nullptr && ti.machine() != nullptr) a = adapterNamed(ti.machine()->adapters(), u->adapterName());
      if (a != nullptr && f(a) == 0) {
        stopped = a;
        return false;
      }
    }
    return true;
  });
  return stopped;
}

// Adds up the distinct executables and rounds up to units of 1024: a sum of 2048 gives 2, 2049
// gives 3, and 0 stays 0.
long long Step::execSize() {
  std::set<string> seen;
  long long bytes = 0;
  UiLink<Node>* nc = nullptr;
  while (Node* n = nodes_.list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      TaskVars& v = t->taskVars();
      // The size is tested before the insert, so a task without a size does not mark its
      // executable as seen, and a later task that has the size still counts.
      if (v.execSize() <= 0 || !seen.insert(v.executable()).second) continue;
      bytes += v.execSize();
    }
  }
  return (bytes + 1023) / 1024;
}

// Names match in any case. An unknown name, or a job or credential that is not there, gives an
// empty ExprValue rather than an error.
vd::ExprValue Step::exprLookup(const char* attr) const {
  auto is = [attr](const char* n) { return stricmp(attr, n) == 0; };
  if (is("StepId")) return vd::ExprValue::text(id_);
  if (is("StepName")) return vd::ExprValue::text(name_);
  if (is("UserPrio")) return vd::ExprValue::integer(prio_);
  if (is("Mode")) return vd::ExprValue::integer(mode_);
  if (is("JobName")) return job_ ? vd::ExprValue::text(job_->name()) : vd::ExprValue();
  if (is("Owner")) {
    Credential* c = job_ ? job_->credential() : nullptr;
    return c ? vd::ExprValue::text(c->userName()) : vd::ExprValue();
  }
  return vd::ExprValue();
}

vd::ExprValue JobStep::exprLookup(const char* attr) const {
  // StepVars has only non-const accessors for these strings. The ones used below return plain
  // members, so reading them through the cast creates no lazy group.
  StepVars& v = const_cast<StepVars&>(step_vars_);
  auto is = [attr](const char* n) { return stricmp(attr, n) == 0; };
  if (is("Class")) return vd::ExprValue::text(v.jobClass());
  if (is("Group")) return vd::ExprValue::text(v.group());
  if (is("Account")) return vd::ExprValue::text(v.account());
  if (is("ImageSize")) return vd::ExprValue::integer(v.imageSize());
  return Step::exprLookup(attr);
}

void Step::printMe(string& out) {
  out.appendf("Step id: %s\n", id_.c_str());
  out.appendf("State: %s (%d)\n", stateName(), state_);
  out.appendf("Flags: 0x%x\n", flags_);
  out.appendf("Dispatch time: %d\n", dispatch_time_);
  StepMachineList::Link* cursor = nullptr;
  for (StepMachineList::AttributedAssociation* a = machines_.list().next(cursor); a;
       a = machines_.list().next(cursor)) {
    out.appendf("Machine: %s status %s\n", a->object ? a->object->name().c_str() : "",
                a->attribute ? a->attribute->stateName() : "none");
  }
  out += "\n";
}
