/*
 * Keeps a job's steps in order and each step's job pointer in line with the list's own. The hooks
 * of the inner list set the job when a step joins and clear it when one is deleted, while job()
 * rewrites the pointer in the steps already held.
 */
#include "vdapi/model/step_list.h"

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_job.h"

void JobStepList::actionOnInsert(JobStep* step) { step->setJob(owner_.job()); }

void JobStepList::actionOnDelete(JobStep* step) { step->setJob(nullptr); }

void StepList::job(Job* job) {
  job_ = job;
  UiLink<JobStep>* cursor = nullptr;
  while (JobStep* s = steps_.list().next(cursor)) s->setJob(job);
}

void StepList::addStep(JobStep* step) {
  if (step != nullptr) steps_.append(step);
}

int StepList::removeStep(JobStep* step) {
  if (step == nullptr || steps_.list().delete_elem(step) == nullptr) return 0;
  // The job is cleared before the reference is dropped, because the release may free the step.
  step->setJob(nullptr);
  step->decr_ref();
  return 1;
}

// Removing a step does not renumber the rest: without step 1 of 0, 1, 2 the others stay 0 and 2
// until this runs.
void StepList::indexStepList() {
  int n = 0;
  UiLink<JobStep>* cursor = nullptr;
  while (JobStep* s = steps_.list().next(cursor)) s->setNumber(n++);
}

JobStep* StepList::first(UiLink<JobStep>*& cursor) {
  cursor = nullptr;
  return steps_.list().next(cursor);
}

JobStep* StepList::next(UiLink<JobStep>*& cursor) { return steps_.list().next(cursor); }

JobStep* StepList::findStep(const string& id) {
  UiLink<JobStep>* cursor = nullptr;
  while (JobStep* s = steps_.list().next(cursor)) {
    if (s->id() == id) return s;
  }
  return nullptr;
}

void StepList::setOrderFromDependencies() {
  // Starting from independent lets the order fall back once the last dependency is gone.
  order_ = STEPS_INDEPENDENT;
  UiLink<JobStep>* cursor = nullptr;
  while (JobStep* s = steps_.list().next(cursor)) {
    if (s->dependency().length() > 0) order_ = STEPS_SEQUENTIAL;
  }
}

const vd::FieldTable& StepList::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&StepList::order_>(VD_StepListOrder, "VD_StepListOrder"),
      vd::contextField<&StepList::steps_>(VD_StepListElements, "VD_StepListElements"),
  };
  static const vd::FieldTable kTable{"StepList", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
