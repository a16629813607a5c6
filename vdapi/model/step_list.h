// StepList: the steps of a job in submission order, with the order kind
// (sequential, or independent when no step depends on another). Type 113.
// The steps travel as a ContextList of JobSteps under 23004; each step that
// joins the list gets the list's job as its job. Owned by its Job; not
// thread-safe (the job's holder guards it).
#ifndef VDAPI_MODEL_STEP_LIST_H
#define VDAPI_MODEL_STEP_LIST_H

#include "common/context_list.h"
#include "vdapi/model/step.h"

class StepList;

// The list of steps proper: gives each step its job as it joins.
class JobStepList : public ContextList<JobStep> {
 public:
  explicit JobStepList(StepList& owner) : owner_(owner) {}
  void actionOnInsert(JobStep* step) override;
  void actionOnDelete(JobStep* step) override;

 private:
  StepList& owner_;
};

class StepList : public Context {
 public:
  StepList() : steps_(*this) {}
  int sub_type() const override { return kTypeStepList; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The job the steps belong to; not owned.
  Job* job() const { return job_; }
  // Sets the job, for the list and every step it holds.
  void job(Job* job);

  // Appends `step` (the list takes it over) and gives it the job.
  void addStep(JobStep* step);
  // Takes `step` out of the list; the caller owns it then. 1 when it was
  // held, 0 otherwise.
  int removeStep(JobStep* step);
  // Numbers the steps 0, 1, ... in list order.
  void indexStepList();
  int count() const { return steps_.count(); }
  // The first and next step; `cursor` starts null. Null at the end.
  JobStep* first(UiLink<JobStep>*& cursor);
  JobStep* next(UiLink<JobStep>*& cursor);
  // The step whose id is `id`, null when none.
  JobStep* findStep(const string& id);

  int order() const { return order_; }  // StepOrder
  // Sequential when any step has a dependency, else independent.
  void setOrderFromDependencies();

  ContextList<JobStep>& steps() { return steps_; }

 private:
  Job* job_ = nullptr;
  int order_ = STEPS_INDEPENDENT;
  JobStepList steps_;
};

#endif
