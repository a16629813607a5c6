/*
 * Fills, searches and walks a node's lists of tasks, resource requirements and machine usages, and
 * describes the node's fields for routing. Tasks and usages get the length of their list as number
 * when they are appended, so numbers start at 0 and follow list order.
 */
#include "vdapi/model/node.h"

#include "vdapi/base/text.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_task.h"

void Node::addTask(Task* task) {
  // Must come before the append: with two tasks present the new one gets number 2, not 3.
  task->setNumber(tasks_.count());
  task_count_ += task->numTasks();
  tasks_.append(task);
}

int Node::traverse(ResourceReqFunctor& f) {
  UiLink<VdResourceReq>* cursor = nullptr;
  while (VdResourceReq* r = resource_reqs_.list().next(cursor)) {
    if (!f(r)) return 0;
  }
  return 1;
}

// A linear search in which the first match wins. A null name finds nothing, so
// usesMachine(nullptr) is false.
NodeMachineUsage* Node::machineUsage(const char* name) {
  if (name == nullptr) return nullptr;
  UiLink<NodeMachineUsage>* cursor = nullptr;
  while (NodeMachineUsage* u = machine_usages_.list().next(cursor)) {
    if (strcmpx(u->machineName().c_str(), name) == 0) return u;
  }
  return nullptr;
}

// Looking the name up first keeps one usage per machine. For a listed machine only the name and
// pointer are set again; its number, adapter usages and CPUs stay. A usage that was decoded
// without a pointer can get one this way.
NodeMachineUsage* Node::addMachine(const string& name, VdMachine* machine) {
  NodeMachineUsage* u = machineUsage(name.c_str());
  if (u == nullptr) {
    u = new NodeMachineUsage();
    u->setNumber(machine_usages_.count());
    machine_usages_.append(u);
  }
  u->machine(name, machine);
  return u;
}

const vd::FieldTable& Node::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&Node::number_>(vd::kSpecNodeNumber, "VD_NodeNumber", vd::kEveryDest, vd::kKey),
      vd::parsedData(vd::stringField<&Node::name_>(vd::kSpecNodeName, "VD_NodeName")),
      vd::parsedData(vd::intField<&Node::min_instances_>(vd::kSpecNodeMinInstances, "VD_NodeMinInstances")),
      vd::parsedData(vd::intField<&Node::max_instances_>(vd::kSpecNodeMaxInstances, "VD_NodeMaxInstances")),
      vd::parsedData(vd::stringField<&Node::requirements_>(vd::kSpecNodeRequirements, "VD_NodeRequirements")),
      vd::parsedData(vd::stringField<&Node::preferences_>(vd::kSpecNodePreferences, "VD_NodePreferences")),
      vd::parsedData(vd::intField<&Node::task_count_>(vd::kSpecNodeTaskCount, "VD_NodeTaskCount")),
      vd::parsedData(vd::intField<&Node::initiator_count_>(vd::kSpecNodeInitiatorCount, "VD_NodeInitiatorCount")),
      vd::parsedData(vd::contextField<&Node::resource_reqs_>(vd::kSpecNodeResources, "VD_NodeResources")),
      vd::contextField<&Node::tasks_>(vd::kSpecNodeTasks, "VD_NodeTasks"),
      vd::dispatchData(vd::contextField<&Node::machine_usages_>(vd::kSpecNodeMachineUsages, "VD_NodeMachineUsages")),
  };
  static const vd::FieldTable kTable{"Node", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// The answers of the tasks' own walks are dropped, so unlike traverse() a functor can't keep this
// loop from going on to the next task.
int Node::traverseTaskInstances(TaskInstanceFunctor& f) {
  UiLink<Task>* cursor = nullptr;
  while (Task* t = tasks_.list().next(cursor)) t->traverseTaskInstances(f);
  return 0;
}
