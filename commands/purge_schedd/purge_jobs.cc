// The purge as a whole, on "purgeJobsThread": the two queries, the checks
// that the target has failed and is fenced off, the target's jobs into the
// trees (rebuilt from the machines when the central manager knows none),
// an order round for each step, the wait for every step's report, and the
// report on standard output.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "commands/purge_schedd/purge_queries.h"
#include "commands/purge_schedd/purge_schedd.h"
#include "vdapi/config/cm_record.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/control_slice.h"
#include "vdapi/sync/semaphore.h"
#include "vdapi/sync/thread.h"

namespace {

constexpr unsigned long long kMessage = D_ALWAYS | D_NOHEADER | D_NLS;  // 0x83
constexpr unsigned long long kPlain = D_ALWAYS | D_NOHEADER;
const char* const kFn = "void PurgeSchedd::purgeJobs()";
// The queue daemon state of a daemon the central manager has not heard
// from: Down.
constexpr int kScheddDown = 7;

// The queue daemon that holds the job: a job another cluster sent names
// its holder, any other (a rebuilt one too) its id's host.
const string& holderOf(Job& job) { return job.holderHost(); }

// Queues `t`; the query posts `done` when it ends, queued or not.
void ask(PurgeSchedd& tool, OutboundTransAction* t) {
  t->get_ref(kFn);
  if (!tool.queueNegotiator(t)) {
    dprintfx(kPlain, "%s: there is no central manager to ask.\n", dprintf_command());
  }
  t->rel_ref(kFn);
}

// The number of `text` after `at` up to the next dot or its end; -1 when
// it is no number.
int numberAt(const std::string& text, size_t at, size_t end) {
  if (at >= end) return -1;
  long n = 0;
  for (size_t i = at; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
    if (n > 0x7fffffff) return -1;
  }
  return static_cast<int>(n);
}

}  // namespace

void PurgeSchedd::purgeJobs() {
  // The central manager the commands use: the record of the one in
  // charge, else the first of the list.
  cmChange(vd::activeCentralManager());

  purge::QueryAnswer machines, jobs;
  {
    Semaphore both(0, 2);
    ask(*this, new QueryMachOutboundTx(&machines, &both));
    ask(*this, new QueryJobOutboundTx(target_, &jobs, &both));
    both.p();
    both.v();
  }
  for (const purge::QueryAnswer* a : {&machines, &jobs}) {
    if (a->complete) continue;
    dprintfx(kPlain, "%s: The central manager did not answer the %s query in full; nothing was purged.\n",
             dprintf_command(), a == &machines ? "machine" : "job");
    shutdown(purge::kQueryFailed);
  }

  // Only a queue daemon that the central manager fenced off and no longer
  // hears from: purging a live one would kill its steps behind its back.
  VdMachine* target = nullptr;
  for (Element* e : machines.objects) {
    auto* m = static_cast<VdMachine*>(e);
    if (vd::nameCompare(m->name().c_str(), target_.c_str()) == 0) {
      target = m;
      break;
    }
  }
  if (!target || !target->word(VdMachine::kScheddFenced)) {
    dprintfx(kMessage, 8, 18, "Central Manager has not fenced off the target schedd (%1$s).\n", target_.c_str());
    dprintfx(kMessage, 8, 19, "Specify schedd_fenced = true in the admin file for the target schedd (%1$s).\n",
             target_.c_str());
    dprintfx(kMessage, 8, 20, "Reconfig the central manager and then retry this command.\n");
    shutdown(purge::kRefused);
  }
  if (target->scheddState() != kScheddDown) {
    dprintfx(kPlain, "%s: The queue daemon of %s still reports to the central manager; its jobs are not purged.\n",
             dprintf_command(), target_.c_str());
    shutdown(purge::kRefused);
  }

  target_machine_ = dynamic_cast<VdMachine*>(Machine::get_machine(target_.c_str()));

  // The target's jobs only: the machine daemons obey an administrator's
  // purge for any step, so this is the one guard of the other daemons'.
  // Each holder's name is compared once.
  std::map<std::string, bool> isTargets;
  auto held = [&](Job& job) {
    auto at = isTargets.try_emplace(holderOf(job).c_str(), false);
    if (at.second) at.first->second = vd::nameCompare(holderOf(job).c_str(), target_.c_str()) == 0;
    return at.first->second;
  };
  std::vector<Job*> mine;
  for (Element*& e : jobs.objects) {
    Job* job = static_cast<Job*>(e);
    e = nullptr;
    if (held(*job)) {
      mine.push_back(job);
    } else {
      dprintfx(kPlain, "%s: Job %s belongs to the queue daemon of %s; it is left alone.\n", dprintf_command(),
               job->id().c_str(), holderOf(*job).c_str());
      vd::freeElement(job);
    }
  }
  jobs.objects.clear();
  if (mine.empty()) reconstructJobs(machines.objects, mine);
  if (mine.empty()) {
    dprintfx(kMessage, 8, 21, "No jobs were found that were scheduled from %1$s.\n", target_.c_str());
    shutdown(purge::kPurged);
  }

  // In id order, so that each tree grows at its end.
  std::sort(mine.begin(), mine.end(), [](Job* a, Job* b) { return strcmp(a->id().c_str(), b->id().c_str()) < 0; });
  for (Job* job : mine) trees_.insertJob(job);

  // Steps that ended before the purge are kept in the trees only to count
  // their jobs' ends; the others are purged.
  std::vector<PurgeStep*> candidates;
  for (PurgeStep* s : trees_.collectSteps(kFn)) {
    if (purge::isFinalState(s->state())) {
      s->rel_ref(kFn);
    } else {
      candidates.push_back(s);
    }
  }
  std::vector<PurgeStep*> purged;
  if (!candidates.empty()) {
    steps_reported_ = new Semaphore(0, static_cast<int>(candidates.size()));
    for (PurgeStep* s : candidates) {
      Step::lockStep(s);
      // A step a machine daemon reported removed meanwhile is not the
      // purge's: its own report does not count.
      bool ours = !s->removalBegun() && !purge::isFinalState(s->state());
      if (ours) {
        s->setInPurge();
        queueStepPurge(s);
      }
      Step::unlockStep(s);
      if (ours) {
        purged.push_back(s);
      } else {
        steps_reported_->v();
        s->rel_ref(kFn);
      }
      // The queue threads send the orders queued so far while the rest
      // are queued.
      if (vd::controlSliceOver() && Thread::loseControl()) Thread::gainControl();
    }
    bool late;
    {
      std::lock_guard<std::mutex> g(timeout_lock_);
      orders_queued_ = true;
      late = timed_out_;
    }
    if (late) forceAllSteps();
    steps_reported_->p();
    steps_reported_->v();
  }
  int status = purge::kPurged;
  if (!purged.empty()) {
    Printer::setDefPrinter(stdout_printer_);
    printReport(purged, &status);
  }
  for (Element* e : machines.objects) vd::freeElement(e);
  machines.objects.clear();
  shutdown(status);
}

void PurgeSchedd::printReport(std::vector<PurgeStep*>& steps, int* status) {
  if (steps.size() == 1) {
    dprintfx(kMessage, 8, 22, "\nThe following job step, which was scheduled from %1$s, was purged:\n",
             target_.c_str());
  } else {
    dprintfx(kMessage, 8, 23, "\nThe following %1$d job steps, which were scheduled from %2$s, were purged:\n",
             static_cast<int>(steps.size()), target_.c_str());
  }
  for (PurgeStep* s : steps) {
    Step::readLockStep(s);
    UiList<StepMachineList::AttributedAssociation>& list = s->machineList().list();
    if (list.count() == 0) {
      dprintfx(kPlain, "\t%s\n", s->id().c_str());
    } else {
      dprintfx(kMessage, 8, 24, "\t%1$s was running on the following nodes:\n", s->id().c_str());
      UiLink<StepMachineList::AttributedAssociation>* cursor = nullptr;
      while (StepMachineList::AttributedAssociation* a = list.next(cursor)) {
        if (a->attribute && a->attribute->purgeNotConfirmed()) {
          dprintfx(kMessage, 8, 25, "\t\t%s - PURGE NOT CONFIRMED\n", a->object->name().c_str());
          *status = purge::kNotConfirmed;
        } else {
          dprintfx(kPlain, "\t\t%s\n", a->object->name().c_str());
        }
      }
    }
    Step::unlockStep(s);
    s->rel_ref("void PurgeSchedd::printReport()");
  }
  steps.clear();
}

void PurgeSchedd::reconstructJobs(std::vector<Element*>& machines, std::vector<Job*>& jobs) {
  for (Element* e : machines) {
    auto* answered = dynamic_cast<PurgeMachine*>(e);
    if (!answered) continue;
    Vector<string> ids(0, 5);
    answered->getTargetStepIds(target_, ids);
    if (ids.size() == 0) continue;
    // The step's machine list holds the machine of the index, which the
    // orders go to; the answer's record is freed with the answer.
    auto* machine = dynamic_cast<VdMachine*>(Machine::get_machine(answered->name().c_str()));
    if (!machine) continue;
    for (int i = 0; i < ids.size(); ++i) {
      std::string text = ids[i].c_str();
      size_t dot = text.find('.');
      if (dot == std::string::npos) continue;
      int number = numberAt(text, 0, dot);
      int stepNumber = numberAt(text, dot + 1, text.size());
      if (number < 0 || stepNumber < 0) continue;
      Job* job = nullptr;
      for (Job* j : jobs) {
        if (j->number() == number) job = j;
      }
      if (!job) {
        job = new Job();
        job->setNumber(number);
        job->setScheddHost(target_);
        jobs.push_back(job);
      }
      PurgeStep* step = nullptr;
      UiLink<JobStep>* cursor = nullptr;
      for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
        if (s->number() == stepNumber) step = dynamic_cast<PurgeStep*>(s);
      }
      if (!step) {
        step = new PurgeStep();
        step->setNumber(stepNumber);
        step->setReconstructed(1);
        step->setId(job->id() + "." + string(stepNumber));
        job->stepList().addStep(step);
      }
      if (!step->statusOf(machine)) step->machineList().addMachine(machine, new Status());
    }
  }
}
