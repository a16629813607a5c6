/*
 * Looks up and updates a task's resource requests, describes its fields for transfer and walks its
 * instances.
 */
#include "vdapi/model/task.h"

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_task.h"

VdResourceReq* Task::findResourceReq(const char* name) {
  UiLink<VdResourceReq>* cursor = nullptr;
  while (VdResourceReq* r = resource_reqs_.list().next(cursor)) {
    if (r->isNamed(name)) return r;
  }
  return nullptr;
}

// Replaces the amount of an existing request instead of adding to it: 2 and then 3 leaves 3. With
// `create` false, an unknown name gives null and the list stays as it was.
VdResourceReq* Task::addResourceReq(const string& name, unsigned long long amount, bool create) {
  VdResourceReq* r = findResourceReq(name.c_str());
  if (r == nullptr) {
    if (!create) return nullptr;
    r = new VdResourceReq(name, 0);
    // Numbered before the append, so the first request gets 0.
    r->setNumber(resource_reqs_.count());
    resource_reqs_.append(r);
  }
  r->setAmount(amount);
  return r;
}

const vd::FieldTable& Task::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&Task::number_>(vd::kSpecTaskNumber, "VD_TaskNumber", vd::kEveryDest, vd::kKey),
      vd::parsedData(vd::stringField<&Task::name_>(vd::kSpecTaskName, "VD_TaskName")),
      vd::parsedData(vd::intField<&Task::parallel_type_>(vd::kSpecTaskParallelType, "VD_TaskParallelType")),
      vd::parsedData(vd::intField<&Task::num_tasks_>(vd::kSpecTaskNumTasks, "VD_TaskNumTasks")),
      vd::parsedData(vd::contextField<&Task::task_vars_>(vd::kSpecTaskVars, "VD_TaskVars")),
      vd::parsedData(vd::contextField<&Task::resource_reqs_>(vd::kSpecTaskResources, "VD_TaskResources")),
      vd::dispatchData(vd::contextField<&Task::instances_>(vd::kSpecTaskInstances, "VD_TaskInstances")),
  };
  static const vd::FieldTable kTable{"Task", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

// Whatever the functor returns is ignored: every instance is visited and the result is 0, unlike
// Step::traverseAdapters, which can stop early.
int Task::traverseTaskInstances(TaskInstanceFunctor& f) {
  UiLink<TaskInstance>* cursor = nullptr;
  while (TaskInstance* i = instances_.list().next(cursor)) f(i);
  return 0;
}
