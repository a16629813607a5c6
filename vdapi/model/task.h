// Task: one kind of process of a step: its name, whether it is the master
// of a parallel step, how many copies run, its executable and arguments
// (TaskVars), the consumable resources each copy needs, and the running
// copies (TaskInstance) once the step is dispatched.
//
// Routing: to a queue daemon the central manager's job start carries only
// the instances, the user proxy's re-parsed job only the parsed fields.
// Tasks travel in a ContextList whose members the running transaction's
// enableRoute passes or skips (a job start sends the master task to the
// step's first machine only).
#ifndef VDAPI_MODEL_TASK_H
#define VDAPI_MODEL_TASK_H

#include "common/context_list.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_item.h"
#include "vdapi/model/task_vars.h"

class Task : public vd::KeyedContext {
 public:
  enum ParallelType : int { UNSPECIFIED = 0, MASTER = 1, PARALLEL = 2 };

  int sub_type() const override { return kTypeTask; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& name() { return name_; }
  int parallelType() const { return parallel_type_; }
  void parallelType(int t) { parallel_type_ = t; }
  bool isMaster() const { return parallel_type_ == MASTER; }
  int numTasks() const { return num_tasks_; }
  void numTasks(int n) { num_tasks_ = n; }
  TaskVars& taskVars() { return task_vars_; }

  // The requirements, in the order they were added; the list owns them.
  ContextList<VdResourceReq>& resourceReqs() { return resource_reqs_; }
  // The requirement named `name` (any case), or null.
  VdResourceReq* findResourceReq(const char* name);
  // Sets the amount of the requirement named `name` at the current index;
  // a missing one is created (numbered after the last) unless `create` is
  // false. Returns the requirement, or null when it is missing and not
  // created.
  VdResourceReq* addResourceReq(const string& name, unsigned long long amount, bool create = true);

  // The running copies; the list owns them.
  ContextList<TaskInstance>& instances() { return instances_; }

 private:
  string name_;
  int parallel_type_ = UNSPECIFIED;
  int num_tasks_ = 1;
  TaskVars task_vars_;
  ContextList<VdResourceReq> resource_reqs_;
  ContextList<TaskInstance> instances_;
};

#endif
