/*
 * Builds the waiting jobs for the vdq -s benchmarks, varying their shape by the job number's
 * remainder after division by three. listedJob supplies an Idle job, whose first step is then
 * widened in place, and a final pass loads the tasks the step holds by then.
 */
#include "bench/analysis_jobs.h"

#include "bench/vdq_launcher.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"

namespace vd_bench {

const char kAnalysisScheduleBy[] = "ConsumableCpus ConsumableMemory scratch";

Job* analysisWaitingJob(int number, bool loaded) {
  Job* job = listedJob(number, STATE_IDLE);
  UiLink<JobStep>* at = nullptr;
  JobStep* s = job->firstStep(at);
  if (loaded) {
    s->stepVars().wallClockLimit().setValues(1800, 1800);
    if (number % 3 == 1) {
      auto* r = new AdapterReq();
      r->name() = "switch";
      r->subsystem(1);
      r->instances(1);
      s->adapterReqs().append(r);
    }
  }
  switch (number % 3) {
    case 1: {
      s->setMode(MODE_PARALLEL);
      // The remainder is 1 in this case, so types is 3 and the loop adds two nodes: t = 1 with 2
      // parallel tasks, t = 2 with 3.
      int types = 2 + number % 3;
      for (int t = 1; t < types; ++t) {
        Node* n = new Node();
        n->minInstances(1);
        n->maxInstances(1);
        n->initiatorCount(1 + t % 3);
        Task* master = new Task();
        master->parallelType(Task::MASTER);
        master->numTasks(1);
        n->addTask(master);
        Task* work = new Task();
        work->parallelType(Task::PARALLEL);
        work->numTasks(1 + t % 3);
        n->addTask(work);
        s->nodes().append(n);
      }
      break;
    }
    case 2: {
      s->setMode(MODE_PARALLEL);
      s->stepVars().setBlocking(BLOCKING_FACTOR, 4);
      UiLink<Node>* nc = nullptr;
      // The step must already hold a node from listedJob, because this case enlarges the first one
      // instead of adding another.
      Node* n = s->nodes().list().next(nc);
      n->maxInstances(10);
      Task* work = new Task();
      work->parallelType(Task::PARALLEL);
      work->numTasks(10);
      n->addTask(work);
      break;
    }
    default:
      break;
  }
  // Runs after the switch so that tasks added there get the requirement too.
  if (loaded) {
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes().list().next(nc); n != nullptr; n = s->nodes().list().next(nc)) {
      UiLink<Task>* tc = nullptr;
      for (Task* t = n->tasks().list().next(tc); t != nullptr; t = n->tasks().list().next(tc))
        t->addResourceReq(string("ConsumableCpus"), 1);
    }
  }
  return job;
}

}  // namespace vd_bench
