/*
 * Prints the long listing of a job step, one labelled line per attribute, through numbered
 * catalogue messages with a default text. DisplayStepLong drives it: it reads the plain VDQ_STEP
 * and VDQ_JOB records for most lines and the library's Step behind them for adapter, resource and
 * Sky Loom figures. Step types 1 and 2 end with a section per node, built from the Format
 * functions, which turn adapters, CPUs and task instances into bounded or comma-joined texts. The
 * global schedd_query and the query_source argument decide which values are filled in; many labels
 * are printed even when their value is empty.
 */
#include "commands/vdq/long_listing.h"

#include <stdlib.h>

#include <string>

#include "commands/support/fatal_messages.h"
#include "commands/vdq/records.h"
#include "commands/vdq/row_text.h"
#include "commands/vdq/step_texts.h"
#include "commands/vdq/vdq_state.h"
#include "vdapi/base/formats.h"
#include "vdapi/base/text.h"
#include "vdapi/base/times.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/client/cluster_files_display.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_vars.h"

namespace {

// A time of 0 is "not set" and shows as the empty text.
std::string when(long t) {
  if (t == 0) return "";
  // The text is copied into the returned string, so nothing refers to this local buffer after the
  // call.
  char buffer[kNlsTimeSize];
  return NLS_Time_r(buffer, t);
}

const char* yesNo(int v) { return v ? "yes" : "no"; }

// The same state lists stand in custom_listing.cc; a change to one has to be made in the other, or
// the two listings disagree about the same step.
bool completionShown(int state) {
  return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool codeShown(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

// The step's first switch adapter.
class DetermineSwitchAdapterType : public StepAdapterFunctor {
 public:
  DetermineSwitchAdapterType() : StepAdapterFunctor("void DisplayStepLong(int, VDQ_STEP*, int, Job*)") {}
  // Answers 0 for a switch adapter and 1 for any other kind. DisplayStepLong takes what
  // traverseAdapters returns with this functor as the step's switch adapter, and null as having
  // none.
  int operator()(VdAdapter* adapter) override { return adapter->isType(vd::kAdapterSwitch) ? 0 : 1; }
};

// Zero and negative values count as not given and show as an empty text.
std::string positive(int v) { return v > 0 ? std::to_string(v) : ""; }
// The first dimension alone decides whether a shape is set: 4, 2, 1 gives "4x2x1", while 0 in
// front gives an empty text whatever follows.
std::string shape(int x, int y, int z) { return x > 0 ? rowf("%dx%dx%d", x, y, z) : ""; }
// A value without a name, such as 2, reads "Unknown" on the requested line but stays empty on the
// allocated one.
std::string wiring(int c, bool requested) {
  switch (c) {
    case 0: return "MESH";
    case 1: return "TORUS";
    case 3: return "PREFER TORUS";
    default: return requested ? "Unknown" : "";
  }
}

void skyLoomBlock(Step* step) {
  // Only a JobStep carries the step variables that hold the requested values; for another kind of
  // step the whole block is left out. The requested lines read from those variables, most
  // allocated ones from the step itself.
  auto* js = dynamic_cast<JobStep*>(step);
  if (js == nullptr) return;
  StepVars& v = js->stepVars();
  dprintfx(0x83, 14, 692, "     Size Requested: %1$s\n", positive(v.skSize()).c_str());
  dprintfx(0x83, 14, 693, "     Size Allocated: %1$s\n", positive(step->skSize()).c_str());
  dprintfx(0x83, 14, 694, "    Shape Requested: %1$s\n", shape(v.skShape()[0], v.skShape()[1], v.skShape()[2]).c_str());
  dprintfx(0x83, 14, 695, "    Shape Allocated: %1$s\n",
           shape(step->skShape(0), step->skShape(1), step->skShape(2)).c_str());
  dprintfx(0x83, 14, 696, "   Wiring Requested: %1$s\n", wiring(v.skConnection(), true).c_str());
  // Connection 0 is a real value, MESH, so it cannot mean "nothing allocated". The separate
  // skAllocated() test keeps an unallocated step from showing MESH.
  dprintfx(0x83, 14, 697, "   Wiring Allocated: %1$s\n",
           step->skAllocated() > 0 ? wiring(step->skConnection(), false).c_str() : "");
  dprintfx(0x83, 14, 699, "             Rotate: %1$s\n", (v.flags() & VARS_SK_ROTATE) ? "True" : "False");
  dprintfx(0x83, 14, 704, "    Sky Loom Status: %1$s\n", vd::skJobStateName(step->skJobState()));
  // The library keeps no Sky Loom job id nor error text: both show empty.
  dprintfx(0x83, 14, 700, "    Sky Loom Job Id: %1$s\n", "");
  dprintfx(0x83, 14, 703, "Partition Requested: %1$s\n", v.skPartition().c_str());
  dprintfx(0x83, 14, 701, "Partition Allocated: %1$s\n", step->skPartition().c_str());
  dprintfx(0x83, 14, 702, "         Error Text: %1$s\n", "");
}

void usageLines(const rusage64& u, bool starter) {
  // Seconds and microseconds are summed apart and the carry is made by hand. User 1.700000 plus
  // system 0.600000 gives 1 second and 1300000 microseconds, which becomes 2 and 300000. One carry
  // is enough, since two parts below a million add up to less than two million.
  long long totalSec = static_cast<long long>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec;
  long long totalUsec = static_cast<long long>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec;
  if (totalUsec >= 1000000) totalUsec -= 1000000, totalSec += 1;
  // Whole seconds go through format_time; the microseconds are printed after the point by the
  // message itself, padded to six digits, so 5 microseconds show as .000005.
  std::string user = format_time(static_cast<double>(u.ru_utime.tv_sec)).c_str();
  std::string sys = format_time(static_cast<double>(u.ru_stime.tv_sec)).c_str();
  std::string total = format_time(static_cast<double>(totalSec)).c_str();
  int uu = static_cast<int>(u.ru_utime.tv_usec), su = static_cast<int>(u.ru_stime.tv_usec),
      tu = static_cast<int>(totalUsec);
  // The two branches print the same fields in the same order and differ in label and message
  // number, so a field added to one belongs in the other too.
  if (starter) {
    dprintfx(0x83, 14, 499, "  Starter User Time: %1$s.%2$6.6d\n", user.c_str(), uu);
    dprintfx(0x83, 14, 500, "Starter System Time: %1$s.%2$6.6d\n", sys.c_str(), su);
    dprintfx(0x83, 14, 501, " Starter Total Time: %1$s.%2$6.6d\n", total.c_str(), tu);
    dprintfx(0x83, 14, 450, "     Starter maxrss: %1$lld\n", static_cast<long long>(u.ru_maxrss));
    dprintfx(0x83, 14, 451, "      Starter ixrss: %1$lld\n", static_cast<long long>(u.ru_ixrss));
    dprintfx(0x83, 14, 452, "      Starter idrss: %1$lld\n", static_cast<long long>(u.ru_idrss));
    dprintfx(0x83, 14, 453, "      Starter isrss: %1$lld\n", static_cast<long long>(u.ru_isrss));
    dprintfx(0x83, 14, 454, "     Starter minflt: %1$lld\n", static_cast<long long>(u.ru_minflt));
    dprintfx(0x83, 14, 455, "     Starter majflt: %1$lld\n", static_cast<long long>(u.ru_majflt));
    dprintfx(0x83, 14, 456, "      Starter nswap: %1$lld\n", static_cast<long long>(u.ru_nswap));
    dprintfx(0x83, 14, 457, "    Starter inblock: %1$lld\n", static_cast<long long>(u.ru_inblock));
    dprintfx(0x83, 14, 458, "    Starter oublock: %1$lld\n", static_cast<long long>(u.ru_oublock));
    dprintfx(0x83, 14, 459, "     Starter msgsnd: %1$lld\n", static_cast<long long>(u.ru_msgsnd));
    dprintfx(0x83, 14, 460, "     Starter msgrcv: %1$lld\n", static_cast<long long>(u.ru_msgrcv));
    dprintfx(0x83, 14, 461, "   Starter nsignals: %1$lld\n", static_cast<long long>(u.ru_nsignals));
    dprintfx(0x83, 14, 462, "      Starter nvcsw: %1$lld\n", static_cast<long long>(u.ru_nvcsw));
    dprintfx(0x83, 14, 463, "     Starter nivcsw: %1$lld\n", static_cast<long long>(u.ru_nivcsw));
  } else {
    dprintfx(0x83, 14, 502, "     Step User Time: %1$s.%2$6.6d\n", user.c_str(), uu);
    dprintfx(0x83, 14, 503, "   Step System Time: %1$s.%2$6.6d\n", sys.c_str(), su);
    dprintfx(0x83, 14, 504, "    Step Total Time: %1$s.%2$6.6d\n", total.c_str(), tu);
    dprintfx(0x83, 14, 464, "        Step maxrss: %1$lld\n", static_cast<long long>(u.ru_maxrss));
    dprintfx(0x83, 14, 465, "         Step ixrss: %1$lld\n", static_cast<long long>(u.ru_ixrss));
    dprintfx(0x83, 14, 466, "         Step idrss: %1$lld\n", static_cast<long long>(u.ru_idrss));
    dprintfx(0x83, 14, 467, "         Step isrss: %1$lld\n", static_cast<long long>(u.ru_isrss));
    dprintfx(0x83, 14, 468, "        Step minflt: %1$lld\n", static_cast<long long>(u.ru_minflt));
    dprintfx(0x83, 14, 469, "        Step majflt: %1$lld\n", static_cast<long long>(u.ru_majflt));
    dprintfx(0x83, 14, 470, "         Step nswap: %1$lld\n", static_cast<long long>(u.ru_nswap));
    dprintfx(0x83, 14, 471, "       Step inblock: %1$lld\n", static_cast<long long>(u.ru_inblock));
    dprintfx(0x83, 14, 472, "       Step oublock: %1$lld\n", static_cast<long long>(u.ru_oublock));
    dprintfx(0x83, 14, 473, "        Step msgsnd: %1$lld\n", static_cast<long long>(u.ru_msgsnd));
    dprintfx(0x83, 14, 474, "        Step msgrcv: %1$lld\n", static_cast<long long>(u.ru_msgrcv));
    dprintfx(0x83, 14, 475, "      Step nsignals: %1$lld\n", static_cast<long long>(u.ru_nsignals));
    dprintfx(0x83, 14, 476, "         Step nvcsw: %1$lld\n", static_cast<long long>(u.ru_nvcsw));
    dprintfx(0x83, 14, 477, "        Step nivcsw: %1$lld\n", static_cast<long long>(u.ru_nivcsw));
  }
}

}  // namespace

// A null record prints nothing, not a block of zeros.
void display_rusage_starter(const rusage64* u) {
  if (u) usageLines(*u, true);
}
void display_rusage_step(const rusage64* u) {
  if (u) usageLines(*u, false);
}

// Prefers the live usage record and falls back to the texts stored in `a`. A usage in user space
// mode with window 3 and 2097152 bytes gives "name(protocol,US,3,Shared,2M)"; without a usage
// record the same adapter reads "name(protocol,IP,-1,Shared,0M)".
std::string FormatAdapterRecord(const VDQ_ADAPTER* a) {
  if (a == nullptr) return "";
  AdapterUsage* u = a->source_usage;
  VdAdapter* ad = a->source_adapter;
  // A missing usage record counts as IP. The window() call further down depends on this: it is
  // reached only when `ip` is false, and then `u` is not null.
  bool ip = u == nullptr || u->mode() == AdapterUsage::IP;
  std::string memory;
  // Adapters of this type are measured in rCxt blocks, others in whole megabytes.
  if (ad != nullptr && ad->isType(vd::kAdapterRcxt)) {
    memory = std::to_string(u ? u->rcxtBlocks() : 0) + " rCxt Blks";
  } else {
    // The division drops the remainder, so 1572864 bytes show as 1M and anything below 1048576 as
    // 0M.
    memory = std::to_string(static_cast<unsigned long long>(u ? u->memory() : 0) / 1048576ULL) + "M";
  }
  bool exclusive = u != nullptr && u->exclusive() != 0;
  std::string text = (u ? std::string(u->adapterName().c_str()) : a->adapter_name) + "(" +
                     (u ? std::string(u->protocol().c_str()) : a->protocol) + "," + (ip ? "IP" : "US") + "," +
                     (ip ? std::string("-1") : std::to_string(u->window())) + "," +
                     (exclusive ? "Not Shared" : "Shared") + "," + memory + ")";
  // A text of up to 128 characters is kept whole. A longer one becomes its first 123 characters
  // plus four more, 127 in all, and still ends in a closing parenthesis.
  if (text.size() > 128) text = text.substr(0, 123) + "...)";
  return text;
}

void FormatAdapterList(const VdqList<VDQ_ADAPTER>& adapters, std::string& out) {
  // This function replaces what `out` held, while FormatCpuList adds to it, so a caller that wants
  // both must call this one first.
  out.clear();
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (i) out += ",";
    out += FormatAdapterRecord(adapters[i].get());
  }
}

void FormatCpuList(const VdqList<VDQ_TASK_CPU>& cpus, std::string& out) {
  for (const auto& c : cpus) {
    // The comma goes before the first CPU text as well, because the list is meant to follow
    // something already in `out`. Null entries are skipped without a comma.
    if (c) out += "," + c->cpu_text;
  }
}

// Joins machine, task id, adapters and CPUs, as in "node1:0:" followed by the adapter records and
// then ",cpu" for each CPU. The result is held to about 511 characters by the limits below.
std::string FormatTaskInstance(const VDQ_TASK_INST* inst) {
  if (inst == nullptr) return "";
  std::string text;
  // An instance with no machine, or with an unnamed one, still needs a first field, so the word
  // "null" takes its place.
  if (inst->machine == nullptr || inst->machine->name.empty()) {
    text = "null";
  } else {
    // Keeps the short host name: "node1.example" becomes "node1". A name without a dot stays
    // whole, because find() then returns npos and substr() takes everything.
    std::string name = inst->machine->name.substr(0, inst->machine->name.find('.'));
    // A name over 48 characters is cut to 47 and marked with "-", which makes exactly 48.
    if (name.size() > 48) name = name.substr(0, 47) + "-";
    text = name;
  }
  text += ":" + std::to_string(inst->task_id);
  for (size_t i = 0; i < inst->adapters.size(); ++i) {
    text += i == 0 ? ":" : ",";
    std::string a = FormatAdapterRecord(inst->adapters[i].get());
    // An adapter record goes in whole or not at all: the first one that would bring the text to
    // 512 characters ends the list, and later ones are not tried even if they are shorter.
    if (text.size() + a.size() >= 512) break;
    text += a;
  }
  if (!inst->cpus.empty()) {
    std::string cpus;
    FormatCpuList(inst->cpus, cpus);
    text += cpus;
    // Unlike the adapter records, the CPU list may be cut in the middle of an entry.
    if (text.size() > 511) text.resize(511);
  }
  return text;
}

std::string FormatAdapterReqList(const VdqList<VDQ_ADAPTER_REQ>& reqs, Step* step) {
  // `reqs` only decides whether there is anything to show; the text itself comes from the adapter
  // requirements of the library's step, so both are needed.
  if (reqs.empty() || step == nullptr) return "";
  std::string text;
  // The list cursor: it starts null to get the first entry and holds the position between the
  // calls to next().
  UiLink<AdapterReq>* c = nullptr;
  bool first = true;
  for (AdapterReq* r = step->adapterReqs().list().next(c); r != nullptr; r = step->adapterReqs().list().next(c)) {
    string out;
    r->format(out);
    if (!first) text += ",";
    text += out.c_str();
    first = false;
  }
  if (text.size() > 1018) text = text.substr(0, 1019) + "...)";
  return text;
}

namespace {

// `text` with %1$s and %2$s replaced by `a` and `b` (a catalogue text is
// never used as a format).
std::string fill(const char* text, const std::string& a, const std::string& b = "") {
  std::string out = text;
  for (auto [mark, value] : {std::pair<const char*, const std::string*>{"%1$s", &a}, {"%2$s", &b}}) {
    // Replaces the first occurrence of each mark, 4 being the length of a mark. Marks are found by
    // their text, so a translation may put them in another order, and a mark that is absent is
    // simply passed over.
    size_t at = out.find(mark);
    if (at != std::string::npos) out.replace(at, 4, *value);
  }
  return out;
}

}  // namespace

// Gives one message at most, chosen by the step's state and then by the first matching flag. With
// nothing to say it returns a bare newline, because the line that prints it in DisplayStepLong has
// no newline of its own.
std::string GetNegotiatorMessage(const VDQ_STEP* step) {
  if (step == nullptr || step->negotiator_flags == 0) return "\n";
  int f = step->negotiator_flags;
  // A step without a job still gets its message, with an empty user name.
  std::string owner = step->job ? step->job->owner : "";
  if (step->state == 19) {
    // The order of the tests is the priority, and here it is not the order of the bits: flags 0x6
    // report the unresolved dependency, not the queue limit.
    if (f & 0x1)
      return vd::catalogText(catd, 14, 181, "The Vandl_schedd daemon of the machine that schedules this job step is down.\n");
    if (f & 0x4) return vd::catalogText(catd, 14, 183, "This job step has a dependency which is not yet resolved.\n");
    if (f & 0x2) {
      return fill(vd::catalogText(catd, 14, 185,
                                  "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n"),
                  owner, step->group);
    }
  } else if (step->state == 0) {
    // In this state the lowest bit wins: flags 0x60 name the user's limit, not the group's. The
    // flags of the other state are not looked at, so 0x1 alone ends in the bare newline.
    if (f & 0x8)
      return fill(vd::catalogText(catd, 14, 187, "Class = %1$s has reached the maximum number jobs allowed running.\n"),
                  step->job_class);
    if (f & 0x10)
      return vd::catalogText(catd, 14, 188,
                             "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n");
    if (f & 0x20)
      return fill(vd::catalogText(catd, 14, 189, "User = %1$s has reached the maximum number jobs allowed running.\n"),
                  owner);
    if (f & 0x40)
      return fill(vd::catalogText(catd, 14, 190, "Group = %1$s has reached the maximum number jobs allowed running.\n"),
                  step->group);
  }
  return "\n";
}

namespace {

void nodeSection(VDQ_STEP* step) {
  // The word UNSPECIFIED means the same as no blocking at all.
  bool blocking = !step->blocking.empty() && step->blocking != "UNSPECIFIED";
  dprintfx(0x83, 14, 361, "--------------------------------------------------------------------------------\n");
  for (auto& node : step->nodes) {
    dprintfx(0x83, 14, 128, "Node\n");
    dprintfx(0x83, 14, 129, "----\n");
    dprintfx(0x83, 15, 6, "%1$s\n", "");
    dprintfx(0x83, 14, 130, "   Name            : %1$s\n", node->node_name.c_str());
    dprintfx(0x83, 14, 131, "   Requirements    : %1$s\n", node->requirements.c_str());
    dprintfx(0x83, 14, 132, "   Preferences     : %1$s\n", node->preferences.c_str());
    // With blocking, max_instances is shown as the total number of tasks; otherwise the same field
    // is the node maximum and appears next to the minimum.
    if (blocking) {
      dprintfx(0x83, 14, 358, "   Blocking        : %1$s\n", step->blocking.c_str());
      dprintfx(0x83, 14, 359, "   Total Tasks     : %1$d\n", node->max_instances);
    } else {
      dprintfx(0x83, 14, 133, "   Node minimum    : %1$d\n", node->min_instances);
      dprintfx(0x83, 14, 134, "   Node maximum    : %1$d\n", node->max_instances);
    }
    dprintfx(0x83, 14, 135, "   Node actual     : %1$d\n", static_cast<int>(node->machines.size()));
    // Without machines the loop below prints nothing, so the heading is written here on its own.
    if (node->machines.empty()) {
      dprintfx(0x83, 14, 138, "   Allocated Hosts :\n");
    }
    for (size_t i = 0; i < node->machines.size(); ++i) {
      VDQ_MACH* m = node->machines[i].get();
      std::string state;
      // The machine state is filled in only when the queue daemons were asked; otherwise the field
      // stays empty and the line shows two colons in a row. SOME_RUNNING is shown as plain
      // RUNNING.
      if (schedd_query) state = m->state == "SOME_RUNNING" ? "RUNNING" : m->state;
      std::string resources;
      // Type 2 steps show the placeholder "-1" and no CPUs.
      if (step->step_type == 2) {
        resources = "-1";
      } else {
        if (m->adapters.empty()) {
          // Stands for "no adapters" and also gives the CPU list something to follow: one CPU then
          // reads "-1,cpu".
          resources = "-1";
        } else {
          // Must come before FormatCpuList, since it clears `resources` first.
          FormatAdapterList(m->adapters, resources);
        }
        FormatCpuList(m->cpus, resources);
      }
      // The first machine shares the line of the heading; the others follow as "+" continuation
      // lines beneath it.
      if (i == 0) {
        dprintfx(0x83, 14, 136, "   Allocated Hosts : %1$s:%2$s:%3$s\n", m->name.c_str(), state.c_str(),
                 resources.c_str());
      } else {
        dprintfx(0x83, 14, 137, "                   + %1$s:%2$s:%3$s\n", m->name.c_str(), state.c_str(),
                 resources.c_str());
      }
    }
    // The task details belong to type 1 steps; a type 2 step ends its node here.
    if (step->step_type != 1) continue;
    for (auto& task : node->tasks) {
      NewLine();
      // The executable and its arguments are printed for the master task alone; other tasks show
      // their instances only.
      if (task->task_type == 1) {
        dprintfx(0x83, 14, 307, "   Master Task\n");
        dprintfx(0x83, 14, 308, "   -----------\n");
        dprintfx(0x83, 15, 6, "%1$s\n", "");
        dprintfx(0x83, 14, 142, "      Executable   : %1$s\n", task->executable.c_str());
        dprintfx(0x83, 14, 143, "      Exec Args    : %1$s\n", task->exec_args.c_str());
      } else {
        dprintfx(0x83, 14, 139, "   Task\n");
        dprintfx(0x83, 14, 140, "   ----\n");
        dprintfx(0x83, 15, 6, "%1$s\n", "");
      }
      // The message takes a string, so the count is converted first; passing the number itself
      // would not match %1$s.
      dprintfx(0x83, 14, 144, "      Num Task Inst: %1$s\n", std::to_string(task->instances.size()).c_str());
      // A task without instances still gets its label, with an empty value.
      if (task->instances.empty()) dprintfx(0x83, 14, 145, "      Task Instance: %1$s\n", "");
      for (auto& inst : task->instances) {
        dprintfx(0x83, 14, 145, "      Task Instance: %1$s\n", FormatTaskInstance(inst.get()).c_str());
      }
    }
  }
}

}  // namespace

void DisplayStepLong(int kind, VDQ_STEP* step, int query_source, VDQ_JOB* job) {
  (void)kind;
  // step->job has to be set even when the caller passes a job of its own, which then supplies the
  // job-level lines in its place.
  if (step == nullptr || step->job == nullptr) return;
  if (job == nullptr) job = step->job;
  // Selects the variant of the listing: when true, the system priorities lose their values, while
  // the environment, the user space windows and the usage detail are added.
  bool x = query_source == 2;
  const char* host = step->host.c_str();
  int jn = step->job_number, sn = step->step_number;
  int state = step->state;
  // May be null, so the code below tests it before following it.
  Step* source = step->source_step;
  dprintfx(0x83, 14, 9, "=============== Job Step %1$s.%2$d.%3$d ===============\n", host, jn, sn);
  dprintfx(0x83, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", host, jn, sn);
  dprintfx(0x83, 14, 11, "           Job Name: %1$s\n", job->job_name.c_str());
  dprintfx(0x83, 14, 12, "          Step Name: %1$s\n", step->step_name.c_str());
  dprintfx(0x83, 14, 13, "  Structure Version: %1$d\n", job->version);
  dprintfx(0x83, 14, 14, "              Owner: %1$s\n", job->owner.c_str());
  dprintfx(0x83, 14, 15, "         Queue Date: %1$s\n", when(job->queue_date).c_str());
  std::string status = GetStepStatus(state, step->flags, 1, nullptr, nullptr, step->preempt_reason);
  dprintfx(0x83, 14, 16, "             Status: %1$s\n", status.c_str());
  dprintfx(0x83, 14, 620, "     Reservation ID: %1$s\n", step->reservation_id.c_str());
  dprintfx(0x83, 14, 621, "  Requested Res. ID: %1$s\n", step->requested_reservation_id.c_str());
  dprintfx(0x83, 14, 659, " Scheduling Cluster: %1$s\n", job->scheduling_cluster.c_str());
  dprintfx(0x83, 14, 660, " Submitting Cluster: %1$s\n", job->submitting_cluster.c_str());
  dprintfx(0x83, 14, 675, "    Sending Cluster: %1$s\n", job->sending_cluster.c_str());
  dprintfx(0x83, 14, 661, "  Requested Cluster: %1$s\n", job->requested_cluster.c_str());
  dprintfx(0x83, 14, 662, "     Schedd History: %1$s\n", job->schedd_history.c_str());
  dprintfx(0x83, 14, 663, "   Outbound Schedds: %1$s\n", job->outbound_schedds.c_str());
  dprintfx(0x83, 14, 664, "    Submitting User: %1$s\n", job->submitting_user.c_str());
  dprintfx(0x83, 14, 505, "   Execution Factor: %1$d\n", step->execution_factor);
  dprintfx(0x83, 14, 17, "      Dispatch Time: %1$s\n", when(step->dispatch_time).c_str());
  dprintfx(0x83, 14, 19, "    Completion Date: %1$s\n",
           completionShown(state) ? when(step->completion_date).c_str() : "");
  dprintfx(0x83, 14, 20, "    Completion Code: %1$s\n",
           codeShown(state) ? std::to_string(step->completion_code).c_str() : "");
  dprintfx(0x83, 14, 691, "        Favored Job: %1$s\n", (step->flags & 0x10000000) ? "Yes" : "No");
  dprintfx(0x83, 14, 21, "      User Priority: %1$d\n", step->user_priority);
  dprintfx(0x83, 14, 22, "       user_sysprio: %1$d\n", step->user_sysprio);
  dprintfx(0x83, 14, 23, "      class_sysprio: %1$d\n", step->class_sysprio);
  dprintfx(0x83, 14, 24, "      group_sysprio: %1$d\n", step->group_sysprio);
  // The priority labels stay in this variant, but their values are left out and the messages have
  // other numbers.
  if (x) {
    dprintfx(0x83, 14, 591, "    System Priority:\n");
    dprintfx(0x83, 14, 592, "          q_sysprio: \n");
    dprintfx(0x83, 14, 634, " Previous q_sysprio: \n");
  } else {
    dprintfx(0x83, 14, 25, "    System Priority: %1$d\n", step->system_priority);
    dprintfx(0x83, 14, 306, "          q_sysprio: %1$d\n", step->q_sysprio);
    dprintfx(0x83, 14, 635, " Previous q_sysprio: %1$d\n", step->previous_q_sysprio);
  }
  static const char* const kNotify[] = {"Always", "Error", "Start", "Never", "Complete"};
  // Values outside 0 to 4 have no name; the range test keeps them from indexing past the table and
  // shows an empty text.
  dprintfx(0x83, 14, 26, "      Notifications: %1$s\n",
           step->notification >= 0 && step->notification <= 4 ? kNotify[step->notification] : "");
  // The stored size is scaled by 1024 before formatting, so 2048 is passed on as 2097152.
  dprintfx(0x83, 14, 28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(step->image_size * 1024).c_str());
  dprintfx(0x83, 14, 597, "         Large Page: %1$s\n",
           step->large_page == 1 ? "Y" : step->large_page == 2 ? "M" : "N");
  dprintfx(0x83, 14, 427, "     Checkpointable: %1$s\n",
           step->checkpoint == 3 ? "yes" : step->checkpoint == 5 ? "interval" : "no");
  dprintfx(0x83, 14, 416, "    Ckpt Start Time: %1$s\n", when(step->ckpt_start_time).c_str());
  dprintfx(0x83, 14, 417, "Good Ckpt Time/Date: %1$s\n", when(step->good_ckpt_time).c_str());
  dprintfx(0x83, 14, 418, "   Ckpt Elapse Time: %1$d seconds\n", step->ckpt_elapse_time);
  dprintfx(0x83, 14, 419, "Fail Ckpt Time/Date: %1$s\n", when(step->fail_ckpt_time).c_str());
  dprintfx(0x83, 14, 420, "    Ckpt Accum Time: %1$d seconds\n", step->ckpt_accum_time);
  std::string prefix;
  // The directory is put in front only of a relative or empty file name. "/ckpt" with "a.1" gives
  // "/ckpt/a.1", while "/tmp/a.1" is printed as it stands. The directory is known to be non-empty
  // here, which back() needs.
  if (!step->ckpt_dir.empty() && (step->ckpt_file.empty() || step->ckpt_file[0] != '/')) {
    prefix = step->ckpt_dir;
    if (prefix.back() != '/') prefix += "/";
  }
  dprintfx(0x83, 14, 421, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), step->ckpt_file.c_str());
  dprintfx(0x83, 14, 677, "   Ckpt Execute Dir: %1$s\n", step->ckpt_execute_dir.c_str());
  dprintfx(0x83, 14, 512, "  Restart From Ckpt: %1$s\n", yesNo(step->restart_from_ckpt));
  dprintfx(0x83, 14, 422, " Restart Same Nodes: %1$s\n", yesNo(step->restart_same_nodes));
  dprintfx(0x83, 14, 30, "            Restart: %1$s\n", yesNo(step->restart));
  dprintfx(0x83, 14, 622, "        Preemptable: %1$s\n", yesNo(step->preemptable));
  dprintfx(0x83, 14, 623, " Preempt Wait Count: %1$d\n", step->preempt_wait_count);
  dprintfx(0x83, 14, 31, "     Hold Job Until: %1$s\n", when(step->hold_until).c_str());
  dprintfx(0x83, 14, 706, "               RSet: %1$s\n", step->rset.c_str());
  dprintfx(0x83, 14, 707, "Mcm Affinity Options: %1$s\n", step->mcm_affinity.c_str());
  int type = step->step_type;
  // Steps of these types show command, requirements and preferences of their first node directly
  // in the listing. Types 1 and 2 leave them to nodeSection at the end.
  bool serialLike = type == 0 || type == 3 || type == 4;
  VDQ_NODE* firstNode = step->nodes.empty() ? nullptr : step->nodes[0].get();
  // Either level may be empty; a null pointer here makes the lines below show empty values.
  VDQ_TASK* firstTask = firstNode && !firstNode->tasks.empty() ? firstNode->tasks[0].get() : nullptr;
  if (serialLike) {
    dprintfx(0x83, 14, 32, "                Cmd: %1$s\n", firstTask ? firstTask->executable.c_str() : "");
    dprintfx(0x83, 14, 33, "               Args: %1$s\n", firstTask ? firstTask->exec_args.c_str() : "");
  }
  // The label is printed in both variants, the environment itself only for query source 2.
  dprintfx(0x83, 14, 34, "                Env: %1$s\n", x ? step->environment.c_str() : "");
  dprintfx(0x83, 14, 35, "                 In: %1$s\n", step->input_file.c_str());
  dprintfx(0x83, 14, 36, "                Out: %1$s\n", step->output_file.c_str());
  dprintfx(0x83, 14, 37, "                Err: %1$s\n", step->error_file.c_str());
  dprintfx(0x83, 14, 38, "Initial Working Dir: %1$s\n", step->initial_dir.c_str());
  dprintfx(0x83, 14, 39, "         Dependency: %1$s\n", step->dependency.c_str());
  // Left out altogether when empty, unlike most lines, which keep their label.
  if (!step->task_geometry.empty()) {
    dprintfx(0x83, 14, 356, "      Task_geometry: %1$s\n", step->task_geometry.c_str());
  }
  dprintfx(0x83, 14, 357, "          Resources: %1$s\n", step_consumable_resource_requirements(step).c_str());
  if (serialLike) {
    dprintfx(0x83, 14, 40, "       Requirements: %1$s\n", firstNode ? firstNode->requirements.c_str() : "");
    dprintfx(0x83, 14, 41, "        Preferences: %1$s\n", firstNode ? firstNode->preferences.c_str() : "");
  }
  std::string stepType = type == 1 ? "General Parallel" : type == 2 ? "PVM3" : type == 4 ? "Sky Loom"
                         : (type == 0 || type == 3) ? "Serial" : "";
  // Interactive steps carry this flag whatever their type, so the word is added after the type's
  // name.
  if (step->flags & 0x10000) stepType += " (Interactive)";
  dprintfx(0x83, 14, 42, "          Step Type: %1$s\n", stepType.c_str());
  if (type == 0 || type == 3) {
    dprintfx(0x83, 14, 43, "     Min Processors: %1$s\n", "");
    dprintfx(0x83, 14, 44, "     Max Processors: %1$s\n", "");
  }
  if (type == 4 && source) skyLoomBlock(source);
  if (type == 0 || type == 3) {
    dprintfx(0x83, 14, 45, "     Allocated Host: %1$s\n", step->machines.empty() ? "" : step->machines[0]->name.c_str());
  }
  // The first flag takes precedence: a step with both set reads slice_not_shared.
  const char* usage = (step->flags & 0x4000000) ? "slice_not_shared" : (step->flags & 0x100000) ? "not_shared" : "shared";
  dprintfx(0x83, 14, 337, "         Node Usage: %1$s\n", usage);
  dprintfx(0x83, 14, 46, "    Submitting Host: %1$s\n", job->submit_host.c_str());
  dprintfx(0x83, 14, 651, "        Schedd Host: %1$s\n", job->schedd_host.c_str());
  // The key is shown only when the queue daemons were asked, padded with zeros to six digits: 42
  // becomes 000042.
  dprintfx(0x83, 14, 665, "      Job Queue Key: %1$s\n", schedd_query ? rowf("%06d", job->job_queue_key).c_str() : "");
  dprintfx(0x83, 14, 47, "        Notify User: %1$s\n", step->notify_user.c_str());
  dprintfx(0x83, 14, 48, "              Shell: %1$s\n", step->shell.c_str());
  dprintfx(0x83, 14, 49, "      Vandrel Group: %1$s\n", step->group.c_str());
  dprintfx(0x83, 14, 50, "              Class: %1$s\n", step->job_class.c_str());
  VDQ_LIMITS* l = step->limits.get();
  // Without a limits record these helpers return an empty text instead of formatting a 0. The
  // calls below still test `l` themselves, because the argument is evaluated before the helper
  // runs. tl is for times and bl for byte sizes.
  auto tl = [&](long long v) { return l ? std::string(FormatTimeLimit(v).c_str()) : std::string(); };
  auto bl = [&](long long v) { return l ? std::string(FormatByteLimit(v).c_str()) : std::string(); };
  dprintfx(0x83, 14, 424, "    Ckpt Hard Limit: %1$s\n", tl(l ? l->ckpt_hard : 0).c_str());
  dprintfx(0x83, 14, 426, "    Ckpt Soft Limit: %1$s\n", tl(l ? l->ckpt_soft : 0).c_str());
  dprintfx(0x83, 14, 52, "     Cpu Hard Limit: %1$s\n", tl(l ? l->cpu_hard : 0).c_str());
  dprintfx(0x83, 14, 54, "     Cpu Soft Limit: %1$s\n", tl(l ? l->cpu_soft : 0).c_str());
  dprintfx(0x83, 14, 56, "    Data Hard Limit: %1$s\n", bl(l ? l->data_hard : 0).c_str());
  dprintfx(0x83, 14, 58, "    Data Soft Limit: %1$s\n", bl(l ? l->data_soft : 0).c_str());
  dprintfx(0x83, 14, 60, "    Core Hard Limit: %1$s\n", bl(l ? l->core_hard : 0).c_str());
  dprintfx(0x83, 14, 62, "    Core Soft Limit: %1$s\n", bl(l ? l->core_soft : 0).c_str());
  dprintfx(0x83, 14, 64, "    File Hard Limit: %1$s\n", bl(l ? l->file_hard : 0).c_str());
  dprintfx(0x83, 14, 66, "    File Soft Limit: %1$s\n", bl(l ? l->file_soft : 0).c_str());
  dprintfx(0x83, 14, 68, "   Stack Hard Limit: %1$s\n", bl(l ? l->stack_hard : 0).c_str());
  dprintfx(0x83, 14, 70, "   Stack Soft Limit: %1$s\n", bl(l ? l->stack_soft : 0).c_str());
  dprintfx(0x83, 14, 72, "     Rss Hard Limit: %1$s\n", bl(l ? l->rss_hard : 0).c_str());
  dprintfx(0x83, 14, 74, "     Rss Soft Limit: %1$s\n", bl(l ? l->rss_soft : 0).c_str());
  dprintfx(0x83, 14, 76, "Step Cpu Hard Limit: %1$s\n", tl(l ? l->step_cpu_hard : 0).c_str());
  dprintfx(0x83, 14, 78, "Step Cpu Soft Limit: %1$s\n", tl(l ? l->step_cpu_soft : 0).c_str());
  dprintfx(0x83, 14, 80, "Wall Clk Hard Limit: %1$s\n", tl(l ? l->wall_clock_hard : 0).c_str());
  dprintfx(0x83, 14, 82, "Wall Clk Soft Limit: %1$s\n", tl(l ? l->wall_clock_soft : 0).c_str());
  dprintfx(0x83, 14, 83, "            Comment: %1$s\n", step->comment.c_str());
  dprintfx(0x83, 14, 84, "            Account: %1$s\n", step->account.c_str());
  dprintfx(0x83, 14, 85, "         Unix Group: %1$s\n", job->unix_group.c_str());
  if (vd::dceSecurity()) dprintfx(0x83, 14, 411, "      DCE Principal: %1$s\n", job->dce_principal.c_str());
  if (type == 1 && x) dprintfx(0x83, 14, 86, " User Space Windows: %1$d\n", step->user_space_windows);
  // The queue names are shown only for a type 3 step that really has NQS data.
  bool nqs = type == 3 && step->has_nqs;
  dprintfx(0x83, 14, 87, "   NQS Submit Queue: %1$s\n", nqs ? step->nqs_submit_queue.c_str() : "");
  dprintfx(0x83, 14, 88, "   NQS Query Queues: %1$s\n", nqs ? step->nqs_query_queues.c_str() : "");
  // No newline here: GetNegotiatorMessage supplies it, even when it has nothing to report.
  dprintfx(0x83, 14, 89, "Negotiator Messages: %1$s", GetNegotiatorMessage(step).c_str());
  dprintfx(0x83, 14, 616, "      Bulk Transfer: %1$s\n", step->bulk_transfer >= 1 ? "Yes" : "No");
  // One total serves two lines: it is printed as a block count when the switch adapter is of the
  // rCxt type and as a byte size otherwise, including when there is no switch adapter.
  long long memory = accountingTotalAdapterMemoryUsed(source);
  VdAdapter* switchAdapter = nullptr;
  if (source != nullptr) {
    DetermineSwitchAdapterType find;
    switchAdapter = source->traverseAdapters(find);
  }
  if (switchAdapter != nullptr && switchAdapter->isType(vd::kAdapterRcxt)) {
    dprintfx(0x83, 14, 498, "   Step rCxt Blocks: %1$lld\n", memory);
  } else {
    dprintfx(0x83, 14, 497, "Step Adapter Memory: %1$s\n", FormatByteLimit(memory).c_str());
  }
  dprintfx(0x83, 14, 208, "Adapter Requirement: %1$s\n", FormatAdapterReqList(step->adapter_reqs, source).c_str());
  // The total is a 64-bit number and the message takes an int, hence the narrowing.
  dprintfx(0x83, 14, 412, "          Step Cpus: %1$d\n", i64toi32(accountingTotalConsumableUsed(source, "ConsumableCpus")));
  dprintfx(0x83, 14, 495, "Step Virtual Memory: %1$s\n",
           consumableMemoryText(accountingTotalConsumableUsed(source, "ConsumableVirtualMemory")).c_str());
  dprintfx(0x83, 14, 496, "   Step Real Memory: %1$s\n",
           consumableMemoryText(accountingTotalConsumableUsed(source, "ConsumableMemory")).c_str());
  DisplayClusterFiles(job->source_job);
  // The usage detail needs both the right query source and a usage record; without either, the
  // listing goes straight on to the nodes.
  if (x && step->usage) {
    dprintfx(0x83, 14, 90, "--------------- Detail for %s.%d.%d ---------------\n", host, jn, sn);
    dprintfx(0x83, 14, 91, "       Running Host: %1$s\n", step->usage->running_host.c_str());
    dprintfx(0x83, 14, 92, "      Machine Speed: %1$f\n", step->usage->machine_speed);
    display_rusage_starter(&step->usage->starter_rusage);
    display_rusage_step(&step->usage->step_rusage);
  }
  // These two types spread their work over nodes, so their hosts are listed here, after everything
  // that concerns the step as a whole.
  if (type == 1 || type == 2) nodeSection(step);
}
