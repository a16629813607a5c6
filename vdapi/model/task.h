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

#include <tuple>
#include <utility>

#include "common/context_list.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_item.h"
#include "vdapi/model/task_vars.h"

// Asked for every task instance of a task or a node
// (traverseTaskInstances).
class TaskInstanceFunctor {
 public:
  virtual ~TaskInstanceFunctor() = default;
  virtual void operator()(TaskInstance* instance) = 0;
};

// Calls one member function of TaskInstance, with the arguments stored at
// construction (a reference parameter stores the reference), on each
// instance. vd::instanceCall makes one.
template <class R, class... P>
class TaskInstanceMemberFunctor : public TaskInstanceFunctor {
 public:
  using Member = R (TaskInstance::*)(P...);
  template <class... A>
  explicit TaskInstanceMemberFunctor(Member member, A&&... args) : member_(member), args_(std::forward<A>(args)...) {}
  void operator()(TaskInstance* instance) override {
    std::apply([&](auto&&... a) { (instance->*member_)(a...); }, args_);
  }

 private:
  Member member_;
  std::tuple<P...> args_;
};

namespace vd {
template <class R, class... P, class... A>
TaskInstanceMemberFunctor<R, P...> instanceCall(R (TaskInstance::*member)(P...), A&&... args) {
  return TaskInstanceMemberFunctor<R, P...>(member, std::forward<A>(args)...);
}
}  // namespace vd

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
  // `f` on every instance of the task, in order. 0.
  int traverseTaskInstances(TaskInstanceFunctor& f);

 private:
  string name_;
  int parallel_type_ = UNSPECIFIED;
  int num_tasks_ = 1;
  TaskVars task_vars_;
  ContextList<VdResourceReq> resource_reqs_;
  ContextList<TaskInstance> instances_;
};

#endif
