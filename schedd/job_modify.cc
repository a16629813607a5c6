/*
 * Decodes one change request and applies it step by step. The words and values are parallel lists:
 * each word carries a kind of change plus flag bits, and the value at the same index is its
 * operand. The flag bits are gathered in flags_, which both the change itself and a later order to
 * the primary machine consult. Each step is changed and stored under one hold of its lock.
 */
#include "schedd/job_modify.h"

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

namespace {

const char* const kLockLabel = "LmDaemon::jobModifyCommand";

}  // namespace

void JobModifyInboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "MODIFY: Received Modify request from CM.\n");
  VdModifyParms* parms = new VdModifyParms();
  Element* e = parms;
  stream_->decode();
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
    vd::freeElement(parms);
    status_ = 0;
    return;
  }
  flags_ = 0;
  LmDaemon* d = LmDaemon::theLmDaemon;
  Vector<string>& steps = parms->stepList();
  Vector<int>& words = parms->words();
  Vector<Element*>& values = parms->values();
  for (int k = 0; k < steps.size(); k++) {
    string id = steps[k];
    // Without a daemon s is null too, so the check below also protects the later uses of d. A
    // missing step skips only itself.
    ScheddStep* s = d ? d->findLiveStep(id, "jobModifyCommand->findStep") : nullptr;
    if (!s) {
      dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.c_str());
      continue;
    }
    {
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kLockLabel, "ScheddStep lock");
      for (int i = 0; i < words.size(); i++) {
        int w = words[i];
        if (w & kModifyGangApi) dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
        if (w & kModifyHard) dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
        if (w & kModifySoft) dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
        flags_ |= w & (kModifyGangApi | kModifyHard | kModifySoft);
        w &= ~(kModifyGangApi | kModifyHard | kModifySoft);
        // The bare kind is written back, so later steps find no flag bits here and rely on flags_.
        // If word 0 is kModifyHard with MODIFY_WALL_CLOCK_LIMIT, the second step reads only the
        // kind, yet still gets the hard flag.
        words[i] = w;
        // With two words and one value, the second word is applied with a null value.
        apply(s, w, i < values.size() ? values[i] : nullptr);
      }
      if (d->storeStep(s->step(), "virtual void JobModifyInboundTransaction::do_command()") < 0) {
        dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.c_str());
      } else {
        dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n", id.c_str());
      }
    }
    // The lock lives inside the step, so the guard's scope must end before the reference that
    // keeps the step alive is given up.
    s->rel_stepRef("virtual void JobModifyInboundTransaction::do_command()");
  }
  // steps, words and values refer into parms, so it is freed only after the loop.
  vd::freeElement(parms);
}

void JobModifyInboundTransaction::apply(ScheddStep* s, int kind, Element* value) {
  JobStep* js = dynamic_cast<JobStep*>(s->step());
  if (!js) return;
  // The request's flags stay in force for every later word and step.
  bool applied = js->applyModification(kind | (flags_ & (kModifyHard | kModifySoft)), value);
  if (kind == MODIFY_WALL_CLOCK_LIMIT && applied) orderExtension(s, value);
}

void JobModifyInboundTransaction::orderExtension(ScheddStep* s, Element* minutesValue) {
  if (!(flags_ & kModifyGangApi)) return;
  long long minutes = 0;
  int narrow = 0;
  // The plain integer is read only when the 64-bit conversion fails.
  if (!minutesValue->to_int64(minutes) && minutesValue->to_int(narrow)) minutes = narrow;
  long long seconds = vd::minutesToSeconds(minutes);
  VdMachine* primary = s->getPrimaryMachine();
  if (!primary) {
    dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", s->step()->id().c_str());
    return;
  }
  dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
           primary->name().c_str());
  auto* t = new ExtendWallClockLimitsOutboundTransaction(s, seconds, (flags_ & kModifyHard) ? 1 : 0,
                                                         (flags_ & kModifySoft) ? 1 : 0, primary->name());
  // This reference keeps t alive across the queueing and is given back whether or not there was a
  // daemon to queue it.
  t->get_ref("JobModifyInboundTransaction");
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->queueStepOrder(t, primary);
  t->rel_ref("JobModifyInboundTransaction");
}
