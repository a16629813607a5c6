/*
 * Turns a placement into the dispatch data of a step and writes that data to a stream.
 * attachDispatch clears the step, checks the placement against it, then fills the machine list,
 * the nodes' machines and the task instances in that order; each failure return leaves the step
 * without dispatch data. writeJobStart sends what is attached at that moment, with a DispatchScope
 * choosing the attributes that travel.
 */
#include "negotiator/dispatch.h"

#include <strings.h>

#include <map>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/attrs_task.h"
#include "vdapi/model/node.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_machines.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

std::vector<std::string> Placement::machineList() const {
  std::vector<std::string> out;
  for (const NodePlacement& n : nodes)
    for (const auto& m : n.machines) {
      // Names that differ only in case count as one machine, and the first spelling is kept. The
      // order of first appearance puts the first node's first machine at index 0, which the master
      // task relies on.
      bool seen = false;
      for (const std::string& o : out) seen = seen || strcasecmp(o.c_str(), m.first.c_str()) == 0;
      if (!seen) out.push_back(m.first);
    }
  return out;
}

namespace {

// Null when the name is unknown and also when the machine found is not a VdMachine.
VdMachine* machineNamed(const std::string& name) {
  return dynamic_cast<VdMachine*>(Machine::get_machine(name.c_str()));
}

// What a JobStart writes of a step: its dispatch data, with the lists
// that hold it (keys travel besides).
class DispatchScope : public vd::RouteScope {
 public:
  DispatchScope() : wanted_(0, 32) {
    const int specs[] = {VD_StepDispatchTime, VD_StepMachineList, VD_StepHostCount, VD_StepNodes,
                         vd::kStepMachineName, vd::kStepMachineStatus, vd::kSpecNodeTasks,
                         vd::kSpecNodeMachineUsages, vd::kSpecTaskInstances};
    for (int s : specs) wanted_.insert(s);
    // The machine usages, the instances, their adapter usages and CPUs, and
    // the statuses in full.
    for (int s = vd::kSpecNmuMachine; s <= vd::kSpecNmuCpus; ++s) wanted_.insert(s);
    for (int s = vd::kSpecTiId; s <= vd::kSpecTiCpus; ++s) wanted_.insert(s);
    for (int s = 78900; s <= 78907; ++s) wanted_.insert(s);
    for (int s = 79001; s <= 79008; ++s) wanted_.insert(s);
    for (int s = 79101; s <= 79103; ++s) wanted_.insert(s);
    wanted_.insert(79301);
  }
  int peerVersion() const override { return vd::kVersionUnknown; }
  const Vector<int>* specificationVector() const override { return &wanted_; }

 private:
  Vector<int> wanted_;
};

}  // namespace

void clearDispatch(Step& step) { step.clearDispatchKeepingReservation(); }

std::string attachDispatch(Step& step, const Placement& p, int dispatch_time) {
  clearDispatch(step);
  int node_count = step.nodes().count();
  // This guards the p.nodes index in the node loop below. The step was cleared just above, so this
  // return needs no clearing of its own, unlike the later ones.
  if (static_cast<int>(p.nodes.size()) != node_count) {
    return "the placement has " + std::to_string(p.nodes.size()) + " nodes, the step " + std::to_string(node_count);
  }
  std::vector<std::string> machines = p.machineList();
  // Every machine is looked up before any node is touched, so an unknown name ends the work early.
  for (const std::string& name : machines) {
    VdMachine* m = machineNamed(name);
    if (m == nullptr) {
      clearDispatch(step);
      return "machine " + name + " is not known";
    }
    step.machineList().addMachine(m, new Status());
  }
  step.setDispatchTime(dispatch_time);
  // Counts distinct machines: two nodes that share one machine add one host, not two.
  step.setHostCount(static_cast<int>(machines.size()));
  UiLink<Node>* nc = nullptr;
  size_t ni = 0;
  while (Node* node = step.nodes().list().next(nc)) {
    const NodePlacement& np = p.nodes[ni++];
    for (const auto& m : np.machines) node->addMachine(string(m.first.c_str()), machineNamed(m.first));
    // The non-master tasks take the instances of each machine in order,
    // each task up to its count; a task geometry names the ids each
    // machine gets.
    std::vector<std::string> slots;
    // One entry per instance: machines A with 2 and B with 1 give A, A, B.
    for (const auto& m : np.machines)
      for (int i = 0; i < m.second; ++i) slots.push_back(m.first);
    if (!np.task_ids.empty()) {
      if (np.task_ids.size() != np.machines.size()) {
        clearDispatch(step);
        return "the task geometry has " + std::to_string(np.task_ids.size()) + " groups for " +
               std::to_string(np.machines.size()) + " machines";
      }
      // The map sorts the ids across the groups, and its order replaces the machine order. Groups
      // {0, 2} on A and {1} on B give A, B, A.
      std::map<int, std::string> by_id;
      for (size_t k = 0; k < np.task_ids.size(); ++k)
        for (int id : np.task_ids[k]) by_id[id] = np.machines[k].first;
      slots.clear();
      for (const auto& b : by_id) slots.push_back(b.second);
    }
    // Shared by the node's tasks, so each one continues where the one before stopped. With slots
    // A, A, B, a task of 1 takes the first A and a task of 2 takes A and B, numbered 0 and 1.
    size_t next = 0;
    UiLink<Task>* tc = nullptr;
    while (Task* t = node->tasks().list().next(tc)) {
      if (t->isMaster()) {
        // The master's instance takes no slot, so the counts in the placement stay whole for the
        // other tasks.
        if (machines.empty()) continue;
        auto* ti = new TaskInstance();
        ti->setNumber(0);
        ti->machine(string(machines[0].c_str()), machineNamed(machines[0]));
        t->instances().append(ti);
        continue;
      }
      // With tasks per node each machine's share is the task's count, so
      // the task takes every instance placed.
      int count = node->initiatorCount() > 0 ? static_cast<int>(slots.size()) : t->numTasks();
      for (int k = 0; k < count && next < slots.size(); ++k, ++next) {
        auto* ti = new TaskInstance();
        ti->setNumber(k);
        ti->machine(string(slots[next].c_str()), machineNamed(slots[next]));
        t->instances().append(ti);
      }
    }
  }
  // The lists are displayed before the clearing, which would otherwise remove what the log should
  // show.
  if (!step.verifyMasterMachine()) {
    step.displayMachineList();
    step.displayAssignedMachines();
    clearDispatch(step);
    return "the master task is not on the first machine of the list";
  }
  return "";
}

bool writeJobStart(VdStream& s, Step& step) {
  s.encode();
  int word = s.routeWord();
  // The stream's route word and list mode are saved here and put back on success and failure
  // alike, so later writes on it are not affected.
  int mode = s.listUpdateMode();
  s.setRouteWord(kJobStartWord);
  s.setListUpdateMode(1);
  string id = step.id();
  bool ok = s.route(id) != 0;
  if (ok) {
    // The scope covers the step alone: the id is already written, and the selection ends with this
    // block, before the stream's settings are restored.
    DispatchScope scope;
    vd::RouteScope::Enter enter(&scope);
    Element* e = &step;
    ok = s.route(e) != 0;
  }
  s.setListUpdateMode(mode);
  s.setRouteWord(word);
  return ok;
}

}  // namespace cm
