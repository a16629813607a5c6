#include "schedd/job_modify.h"

#include <climits>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/base/text.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/node.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

namespace {

const char* const kLockLabel = "LmDaemon::jobModifyCommand";


void setConsumable(Step* step, const char* name, long long v, const string& id) {
  UiLink<Node>* nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      VdResourceReq* r = t->findResourceReq(name);
      if (r) {
        r->set_mpl_id(0);
        r->setAmount(static_cast<unsigned long long>(v));
        dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name, v, id.c_str());
      } else if (!(t->isMaster() && step->mode() == MODE_PARALLEL)) {
        t->addResourceReq(string(name), static_cast<unsigned long long>(v));
        dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name, v, id.c_str());
      }
    }
  }
}

// The class's system priority; false when neither the class nor "default"
// has a stanza (the step keeps its own then).
bool classPriority(const string& cls, int* priority) {
  VdConfig* s = VdConfig::find_stanza(cls, vd::kClassStanza);
  if (!s) s = VdConfig::find_stanza(string("default"), vd::kClassStanza);
  if (!s) return false;
  int v = s->intValue("priority", 0);
  s->rel_ref(nullptr);
  *priority = v < 0 ? 0 : v;
  return true;
}

bool readInt(Element* e, int* v) { return e && e->to_int(*v); }

bool readInt64(Element* e, long long* v) {
  if (!e) return false;
  if (e->to_int64(*v)) return true;
  int i = 0;
  if (!e->to_int(i)) return false;
  *v = i;
  return true;
}

bool readText(Element* e, string* out) {
  if (!e || e->sub_type() != kTypeString) return false;
  e->to_string(*out);
  return true;
}

}  // namespace

long long extendedLimit(long long value, long long seconds) {
  if (value < 0 || value >= INT_MAX) return value;
  long long sum;
  if (__builtin_add_overflow(value, seconds, &sum)) sum = seconds > 0 ? LLONG_MAX : LLONG_MIN;
  return static_cast<long long>(i64toi32(sum));
}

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
        words[i] = w;
        apply(s, w, i < values.size() ? values[i] : nullptr, id);
      }
      if (d->storeStep(s->step(), "virtual void JobModifyInboundTransaction::do_command()") < 0) {
        dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.c_str());
      } else {
        dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n", id.c_str());
      }
    }
    s->rel_stepRef("virtual void JobModifyInboundTransaction::do_command()");
  }
  vd::freeElement(parms);
}

void JobModifyInboundTransaction::apply(ScheddStep* s, int kind, Element* value, const string& id) {
  Step* step = s->step();
  JobStep* js = dynamic_cast<JobStep*>(step);
  int iv = 0;
  long long lv = 0;
  string text;
  switch (kind) {
    case MODIFY_EXECUTION_FACTOR:
      if (!readInt(value, &iv)) break;
      step->setExecFactor(iv);
      dprintfx(D_FULLDEBUG, "MODIFY: Updated Execution Factor to %d for step %s.\n", iv, id.c_str());
      break;
    case MODIFY_CONSUMABLE_CPUS:
      if (readInt64(value, &lv)) setConsumable(step, "ConsumableCpus", lv, id);
      break;
    case MODIFY_CONSUMABLE_MEMORY:
      if (readInt64(value, &lv)) setConsumable(step, "ConsumableMemory", lv, id);
      break;
    case MODIFY_WALL_CLOCK_LIMIT:
      if (readInt64(value, &lv)) extendWallClock(s, lv);
      break;
    case MODIFY_CLASS: {
      if (!js || !readText(value, &text)) break;
      js->stepVars().jobClass() = text;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", text.c_str(), id.c_str());
      int priority = 0;
      if (classPriority(text, &priority)) step->setClassSysprio(priority);
      break;
    }
    case MODIFY_ACCOUNT:
      if (!js || !readText(value, &text)) break;
      js->stepVars().account() = text;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.c_str(), id.c_str());
      break;
    case MODIFY_PREEMPTABLE:
      if (!readInt(value, &iv)) break;
      step->setPreemptable(iv != 0 ? 1 : 0);
      dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", iv, id.c_str());
      break;
    case MODIFY_SYSPRIO:
      if (!readInt(value, &iv)) break;
      if (iv != step->qSysprio()) step->setQSysprio(iv);
      step->setFlags(step->flags() | SYSPRIO_FIXED);
      break;
    case MODIFY_SK_SIZE:
      if (!js || !readInt(value, &iv)) break;
      js->stepVars().setSkRequest(iv, js->stepVars().skConnection(), js->stepVars().skNodeMode());
      for (int k = 0; k < 3; k++) js->stepVars().skShape()[k] = 0;
      js->stepVars().skPartition() = "";
      break;
    case MODIFY_SK_SHAPE: {
      if (!js || !readText(value, &text)) break;
      int* dims = nullptr;
      int n = parseDimension(text.c_str(), &dims);
      if (n != 3) {
        // Only a shape of three numbers is one; anything else changes nothing.
        dprintfx(D_ALWAYS, "MODIFY: Shape %s of step %s is not three numbers; nothing changed.\n", text.c_str(),
                 id.c_str());
      } else {
        for (int k = 0; k < 3; k++) js->stepVars().skShape()[k] = dims[k];
        js->stepVars().setSkRequest(0, js->stepVars().skConnection(), js->stepVars().skNodeMode());
        js->stepVars().skPartition() = "";
      }
      delete[] dims;
      break;
    }
    case MODIFY_SK_CONNECTION:
      if (!js || !readInt(value, &iv)) break;
      js->stepVars().setSkRequest(js->stepVars().skSize(), iv, js->stepVars().skNodeMode());
      break;
    case MODIFY_SK_PARTITION:
      if (!js || !readText(value, &text)) break;
      js->stepVars().skPartition() = text;
      js->stepVars().setSkRequest(0, js->stepVars().skConnection(), js->stepVars().skNodeMode());
      for (int k = 0; k < 3; k++) js->stepVars().skShape()[k] = 0;
      break;
    case MODIFY_SK_ROTATE:
      if (!js || !readInt(value, &iv)) break;
      js->stepVars().setFlags(iv != 0 ? (js->stepVars().flags() | VARS_SK_ROTATE)
                                      : (js->stepVars().flags() & ~VARS_SK_ROTATE));
      break;
    default:
      break;
  }
}

void JobModifyInboundTransaction::extendWallClock(ScheddStep* s, long long minutes) {
  long long seconds;
  if (__builtin_mul_overflow(minutes, 60LL, &seconds)) seconds = minutes > 0 ? LLONG_MAX : LLONG_MIN;
  JobStep* js = dynamic_cast<JobStep*>(s->step());
  if (js) {
    VdLimit& cur = js->stepVars().wallClockLimit();
    VdLimit& orig = js->stepVars().wallClockOriginal();
    if (flags_ & kModifyHard) {
      long long c = extendedLimit(cur.hard(), seconds), o = extendedLimit(orig.hard(), seconds);
      dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", cur.hard(), c);
      dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", orig.hard(), o);
      cur.setValues(cur.soft(), c);
      orig.setValues(orig.soft(), o);
    }
    if (flags_ & kModifySoft) {
      long long c = extendedLimit(cur.soft(), seconds), o = extendedLimit(orig.soft(), seconds);
      dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", cur.soft(), c);
      dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", orig.soft(), o);
      cur.setValues(c, cur.hard());
      orig.setValues(o, orig.hard());
    }
  }
  if (!(flags_ & kModifyGangApi)) return;
  VdMachine* primary = s->getPrimaryMachine();
  if (!primary) {
    dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", s->step()->id().c_str());
    return;
  }
  dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
           primary->name().c_str());
  auto* t = new ExtendWallClockLimitsOutboundTransaction(s, seconds, (flags_ & kModifyHard) ? 1 : 0,
                                                         (flags_ & kModifySoft) ? 1 : 0, primary->name());
  t->get_ref("JobModifyInboundTransaction");
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->queueStepOrder(t, primary);
  t->rel_ref("JobModifyInboundTransaction");
}
