// JobStep::applyModification: the one place a vdmodify change is made to a
// step, so the queue daemon's stored step and the central manager's copy,
// which matching and listings read, change alike.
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

namespace {

// The low 12 bits of the word choose the change; the full word still goes to extendWallClock,
// which tests it for the hard and soft bits.
constexpr int kKindMask = 0xFFF;

// A string element is refused before any conversion is tried, so text is not taken for a number.
bool readInt(Element* e, int* v) { return e && e->sub_type() != kTypeString && e->to_int(*v); }

bool readInt64(Element* e, long long* v) {
  if (!e || e->sub_type() == kTypeString) return false;
  // The 64-bit reading is tried first, and an element that gives only an int is widened.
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

// Sets the consumable `name` of every task to `amount`, adding it where a
// task has none; the master task of a parallel step holds no resources.
void setConsumable(JobStep& step, const char* name, long long amount) {
  // The master of a parallel step is passed over only for adding: if it already has the
  // consumable, its amount is updated like that of any other task.
  UiLink<Node>* nc = nullptr;
  while (Node* n = step.nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      VdResourceReq* r = t->findResourceReq(name);
      if (r) {
        r->set_mpl_id(0);
        r->setAmount(static_cast<unsigned long long>(amount));
        dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name, amount, step.id().c_str());
      } else if (!(t->isMaster() && step.mode() == MODE_PARALLEL)) {
        t->addResourceReq(string(name), static_cast<unsigned long long>(amount));
        dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name, amount, step.id().c_str());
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
  // The priority is read before this release, as the stanza may not outlive it.
  s->rel_ref(nullptr);
  *priority = v < 0 ? 0 : v;
  return true;
}

// Adds the minutes to the current and the original limit separately, since the two may differ: 30
// minutes turn a current 3000 and an original 3600 into 4800 and 5400. Unlimited values stay as
// they are. A word with neither the hard nor the soft bit changes nothing.
void extendWallClock(StepVars& vars, int word, long long minutes) {
  long long seconds = vd::minutesToSeconds(minutes);
  VdLimit& cur = vars.wallClockLimit();
  VdLimit& orig = vars.wallClockOriginal();
  if (word & kModifyHard) {
    long long c = vd::extendedLimit(cur.hard(), seconds), o = vd::extendedLimit(orig.hard(), seconds);
    dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", cur.hard(), c);
    dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", orig.hard(), o);
    // setValues takes both halves, so the soft value is handed back as it was. When both bits are
    // set, the soft block below reads the hard value stored here and keeps it.
    cur.setValues(cur.soft(), c);
    orig.setValues(orig.soft(), o);
  }
  if (word & kModifySoft) {
    long long c = vd::extendedLimit(cur.soft(), seconds), o = vd::extendedLimit(orig.soft(), seconds);
    dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", cur.soft(), c);
    dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", orig.soft(), o);
    cur.setValues(c, cur.hard());
    orig.setValues(o, orig.hard());
  }
}

void clearShape(StepVars& v) {
  for (int k = 0; k < 3; k++) v.skShape()[k] = 0;
}

}  // namespace

// Each case reads and checks its value before it changes anything, so false means the step is as
// it was: the element was missing or of the wrong kind, the shape was not three numbers, or the
// kind is unknown. A new case should keep that order.
bool JobStep::applyModification(int word, Element* value) {
  const string& stepId = id();
  StepVars& v = stepVars();
  int iv = 0;
  long long lv = 0;
  string text;
  switch (word & kKindMask) {
    case MODIFY_EXECUTION_FACTOR:
      if (!readInt(value, &iv)) return false;
      setExecFactor(iv);
      dprintfx(D_FULLDEBUG, "MODIFY: Updated Execution Factor to %d for step %s.\n", iv, stepId.c_str());
      return true;
    case MODIFY_CONSUMABLE_CPUS:
      if (!readInt64(value, &lv)) return false;
      setConsumable(*this, "ConsumableCpus", lv);
      return true;
    case MODIFY_CONSUMABLE_MEMORY:
      if (!readInt64(value, &lv)) return false;
      setConsumable(*this, "ConsumableMemory", lv);
      return true;
    case MODIFY_WALL_CLOCK_LIMIT:
      if (!readInt64(value, &lv)) return false;
      extendWallClock(v, word, lv);
      return true;
    case MODIFY_CLASS: {
      if (!readText(value, &text)) return false;
      v.jobClass() = text;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", text.c_str(), stepId.c_str());
      int priority = 0;
      // The class itself is changed even when no stanza gives a priority; only the priority then
      // stays.
      if (classPriority(text, &priority)) setClassSysprio(priority);
      return true;
    }
    case MODIFY_ACCOUNT:
      if (!readText(value, &text)) return false;
      v.account() = text;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.c_str(), stepId.c_str());
      return true;
    case MODIFY_PREEMPTABLE:
      if (!readInt(value, &iv)) return false;
      // Any value other than 0 is stored as 1, while the log line shows the value as received.
      setPreemptable(iv != 0 ? 1 : 0);
      dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", iv, stepId.c_str());
      return true;
    case MODIFY_SYSPRIO:
      if (!readInt(value, &iv)) return false;
      // An equal value keeps the previous one, which the order compares.
      if (iv != qSysprio()) setQSysprio(iv);
      // The flag is set even when the priority was already equal, so the request marks the step in
      // either case.
      setFlags(flags() | SYSPRIO_FIXED);
      return true;
    case MODIFY_SK_SIZE:
      if (!readInt(value, &iv)) return false;
      // Size, shape and partition are three ways to make one request, and setting one clears the
      // other two. A new size therefore zeroes the shape and empties the partition, while the
      // connection and node mode are passed back unchanged.
      v.setSkRequest(iv, v.skConnection(), v.skNodeMode());
      clearShape(v);
      v.skPartition() = "";
      return true;
    case MODIFY_SK_SHAPE: {
      if (!readText(value, &text)) return false;
      int* dims = nullptr;
      // The array comes from parseDimension and is freed here on both paths; starting from null
      // keeps delete[] harmless if none was allocated.
      int n = parseDimension(text.c_str(), &dims);
      if (n != 3) {
        dprintfx(D_ALWAYS, "MODIFY: Shape %s of step %s is not three numbers; nothing changed.\n", text.c_str(),
                 stepId.c_str());
        delete[] dims;
        return false;
      }
      for (int k = 0; k < 3; k++) v.skShape()[k] = dims[k];
      delete[] dims;
      // Size 0 leaves the shape as the only statement of how much is asked for.
      v.setSkRequest(0, v.skConnection(), v.skNodeMode());
      v.skPartition() = "";
      return true;
    }
    case MODIFY_SK_CONNECTION:
      if (!readInt(value, &iv)) return false;
      // Changes the connection alone, so a size, shape or partition chosen earlier stays in force.
      v.setSkRequest(v.skSize(), iv, v.skNodeMode());
      return true;
    case MODIFY_SK_PARTITION:
      if (!readText(value, &text)) return false;
      v.skPartition() = text;
      // The named partition replaces any size or shape, so both go to 0.
      v.setSkRequest(0, v.skConnection(), v.skNodeMode());
      clearShape(v);
      return true;
    case MODIFY_SK_ROTATE:
      if (!readInt(value, &iv)) return false;
      // Only the rotate bit is set or cleared; the other flags of the variables are kept.
      v.setFlags(iv != 0 ? (v.flags() | VARS_SK_ROTATE) : (v.flags() & ~VARS_SK_ROTATE));
      return true;
    default:
      return false;
  }
}
