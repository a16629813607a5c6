// Node: one node kind of a step (the `node` and `total_tasks` keywords):
// how many machines it takes (minimum, maximum), the requirement and
// preference expressions (as text), its tasks, its consumable resources,
// and, once dispatched, one usage per machine it was given.
//
// Routing: to a queue daemon the central manager's job start carries only
// the machine usages and the tasks' instances, the user proxy's re-parsed
// job only the parsed fields. Nodes travel in a ContextList whose members
// the running transaction's enableRoute passes or skips (a job start sends
// a machine only the nodes that list it: usesMachine).
#ifndef VDAPI_MODEL_NODE_H
#define VDAPI_MODEL_NODE_H

#include "common/context_list.h"
#include "vdapi/model/node_machine_usage.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_item.h"

// Called for each resource requirement of a node; a 0 stops the walk.
struct ResourceReqFunctor {
  virtual ~ResourceReqFunctor() {}
  virtual int operator()(VdResourceReq* req) = 0;
};

class Node : public vd::KeyedContext {
 public:
  int sub_type() const override { return kTypeNode; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& name() { return name_; }
  int minInstances() const { return min_instances_; }
  void minInstances(int n) { min_instances_ = n; }
  int maxInstances() const { return max_instances_; }
  void maxInstances(int n) { max_instances_ = n; }
  string& requirements() { return requirements_; }
  string& preferences() { return preferences_; }
  // The sum of the tasks' counts, kept by addTask.
  int taskCount() const { return task_count_; }
  int initiatorCount() const { return initiator_count_; }
  void initiatorCount(int n) { initiator_count_ = n; }

  // Appends `task` (taken over), numbers it after the last and adds its
  // count to taskCount.
  void addTask(Task* task);
  ContextList<Task>& tasks() { return tasks_; }
  // `f` on every task instance of every task of the node. 0.
  int traverseTaskInstances(TaskInstanceFunctor& f);
  ContextList<VdResourceReq>& resourceReqs() { return resource_reqs_; }
  // Calls `f` for each requirement in order; 1 when the walk went to the
  // end, 0 when `f` stopped it.
  int traverse(ResourceReqFunctor& f);

  // The usages, one per machine; the list owns them.
  ContextList<NodeMachineUsage>& machineUsages() { return machine_usages_; }
  // The usage of the machine named `name` (exact text), or null.
  NodeMachineUsage* machineUsage(const char* name);
  // Whether one of the node's machines is named `name`.
  bool usesMachine(const char* name) { return machineUsage(name) != nullptr; }
  // Adds a usage for machine `name` (the pointer is not owned) and returns
  // it; the one already there when the machine is listed.
  NodeMachineUsage* addMachine(const string& name, VdMachine* machine);

 private:
  string name_;
  int min_instances_ = 1;
  int max_instances_ = 1;
  string requirements_;
  string preferences_;
  int task_count_ = 0;
  int initiator_count_ = 0;
  ContextList<VdResourceReq> resource_reqs_;
  ContextList<Task> tasks_;
  ContextList<NodeMachineUsage> machine_usages_;
};

#endif
