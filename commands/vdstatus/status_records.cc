/*
 * Copies what the listings need out of a VdMachine into plain records, so that printing code reads
 * fields and ready-made texts instead of the library object. The short, long and adapter builders
 * share the helpers of the unnamed namespace, which format expressions, drop repeated texts and
 * join lists. Class limits and switch networks are worked out by functions of their own, which the
 * long builder calls. Building the resource text also sets the note variables declared outside
 * this file, so filling a record has an effect beyond the record. The machine and record pointers
 * given to the three builders must not be null.
 */
#include "commands/vdstatus/status_records.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <vector>

#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/base/text_vector.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_format.h"

namespace vdstatus {

namespace {

constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// The machine daemon's state text as the records show it: "Drain" says
// whether steps still run.
std::string shownStartdState(VdMachine* m) {
  std::string state = m->startdState().c_str();
  // With 2 steps running "Drain" becomes "Draining", with 0 "Drained"; any other text passes
  // unchanged.
  if (state == "Drain") return m->startdRunning() != 0 ? "Draining" : "Drained";
  return state;
}

int notNegative(int v) { return v < 0 ? 0 : v; }

// The display text of an expression as configured: "" when there is none
// or it does not scan.
std::string formatted(const string& text) {
  if (text.length() == 0) return "";
  string error;
  // The scan's error text is dropped, so a malformed expression looks the same as one never
  // configured. The tree is freed on return, after its text has been copied.
  std::unique_ptr<EXPR> e(vd::scanExpr(text.c_str(), error));
  if (!e) return "";
  return FormatExpression2(e.get()).c_str();
}

// Each text of `list` once, in order, joined with one blank and cut at
// 2048 characters, as the library joins them.
std::string joined(Vector<string>& list) {
  // The joined text is released with free, so it is copied first; a null result becomes an empty
  // text.
  char* text = VectorStringToChar4(&list, " ", 2048);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// Compares with case and keeps the first occurrence in its place: a, b, a leaves a, b.
void addOnce(Vector<string>& list, const string& text) {
  for (int i = 0; i < list.size(); ++i)
    if (strcmp(list[i].c_str(), text.c_str()) == 0) return;
  list.insert(text);
}

// The consumable resource text of the machine; the note flags follow what
// the resources answer.
std::string resourceText(VdMachine* m) {
  Vector<string> texts(0, 5);
  int rset = m->word(VdMachine::kRsetSupport);
  // The walk's position is kept by the machine, not here, so nothing inside the loop may start
  // another resource walk on the same machine.
  for (VdResource* r = m->getFirstResource(); r != nullptr; r = m->getNextResource()) {
    string text;
    if ((rset == 0 || rset == 1) && strcasecmp(r->name().c_str(), "ConsumableCpus") == 0 && m->cpuManager()) {
      // The CPUs are counted by the CPU manager on such a machine.
      text = r->name();
      text += string(*m->cpuManager());
    } else {
      // The returned bits only ever set the note variables. Nothing here clears them, so a note
      // raised for one machine still stands when the next is read.
      int flags = r->display(text, &schedule_by_resources_list);
      if (flags & VdResource::kNotScheduledBy) schedule_by_resources_flag1 = 1;
      if (flags & VdResource::kFromStartd) resources_from_startd = 1;
      if (flags & VdResource::kGenerated) resource_generated = 1;
    }
    addOnce(texts, text);
  }
  return joined(texts);
}

// The MCMs of the CPU manager, each as VdMcm writes it; "" without a
// CPU manager.
string mcmText(VdMachine* m) {
  string text;
  CpuManager* cpus = m->cpuManager();
  if (cpus == nullptr) return text;
  UiLink<VdMcm>* at = nullptr;
  while (VdMcm* mcm = cpus->mcms().list().next(at)) mcm->to_string(text);
  return text;
}

// Puts a blank after every entry, the last included, and keeps repeats: a, b gives "a b ". Entries
// need only convert to the library's string.
template <class T>
std::string joinedWords(Vector<T>& list) {
  std::string out;
  for (int i = 0; i < list.size(); ++i) {
    string one(list[i]);
    out += one.c_str();
    out += " ";
  }
  return out;
}

// The adapter texts: each adapter's own text, and in the -a form an
// aggregate's members after it, each ending in a newline. Equal texts once.
void adapterTexts(ContextList<VdAdapter>& adapters, bool withMembers, Vector<string>& out) {
  UiLink<VdAdapter>* at = nullptr;
  while (VdAdapter* a = adapters.list().next(at)) {
    string text = a->displayText();
    if (withMembers) text += "\n";
    addOnce(out, text);
    // The recursion fills the same `out`, so a member follows its aggregate, and a text already
    // listed at any level is not added again.
    if (withMembers && a->isType(vd::kAdapterAggregate)) adapterTexts(a->members(), true, out);
  }
}

}  // namespace

void CreateMachStatusShort(VdMachine* m, MACH_STATUS_SHORT* r, std::string clusterName) {
  r->name = m->name().c_str();
  r->schedd_avail = m->scheddState() != 7 ? 1 : 0;
  r->startd_avail = strcmp(m->startdState().c_str(), "Down") != 0 ? 1 : 0;
  r->schedd_state = VdMachine::scheddStateName(m->scheddState());
  r->in_queue = m->scheddFigure(VdMachine::kTotalSteps);
  // Each figure is raised to 0 on its own, so a negative one cannot eat into the others: -1, 0, 3
  // and 1 give 4, not 3.
  r->active = notNegative(m->scheddFigure(VdMachine::kPending)) +
              notNegative(m->scheddFigure(VdMachine::kRemovePending)) +
              notNegative(m->scheddFigure(VdMachine::kRunning)) + notNegative(m->scheddFigure(VdMachine::kStarting));
  r->startd_state = shownStartdState(m);
  r->running = m->startdRunning();
  r->load_avg = m->loadAverage() < 0 ? 0 : m->loadAverage();
  r->keyboard_idle = std::min(m->keyboardIdle(), 9999);
  r->arch = m->architecture().c_str();
  r->opsys = m->opsys().c_str();
  r->virtual_memory = m->swapSpace();
  r->memory = m->realMemory();
  r->disk = m->disk();
  // A negative limit from a policy is stored as it stands, so -1 here does not prove that the
  // policy is missing.
  r->max_starters = m->runPolicy() ? m->runPolicy()->maxStarters() : -1;
  r->cpus = m->cpus();
  r->custom_metric = m->customMetric();
  r->resources = resourceText(m);
  r->cluster_name = clusterName;
  r->mcms.clear();
  if (m->word(VdMachine::kRsetSupport) == 0) {
    string text = mcmText(m);
    text.margin(13);
    r->mcms = text.c_str();
  }
}

// Works in two passes, because the starter limit is shared by all classes: the first sums the
// starters in use, the second writes the texts. With a limit of 4, class A with 3 slots and 2 in
// use, and B with 5 slots and 1 in use, one starter is free. Configured reads "A(3) B(4) " and
// available "A(1) B(1) ": each class shows what it could take alone, so the available counts must
// not be added up. Without a run policy all five texts are empty.
ClassTexts MachineClassTexts(VdMachine* m) {
  ClassTexts t;
  VdRunpolicy* p = m->runPolicy();
  if (p == nullptr) return t;
  // When the flag is 0, both the limit and the free count are 0, so nothing is available; draining
  // classes and running steps are still gathered.
  const bool offers = m->startdFlag() != 0;
  // INT_MAX stands for "no limit" throughout.
  int limit = !offers ? 0 : (p->maxStarters() < 0 ? INT_MAX : p->maxStarters());
  // The raw state is needed here: shownStartdState would turn "Drain" into another word and the
  // test below would miss it.
  std::string state = m->startdState().c_str();
  int inUse = 0;
  UiLink<VdRunclass>* at = nullptr;
  while (VdRunclass* c = p->runClasses().list().next(at)) inUse += c->inUse();
  // Stays 0 in the four states that take no new work. Otherwise it is the limit less the starters
  // in use, never below 0: 4 with 6 in use gives 0.
  int free = 0;
  if (offers && state != "Down" && state != "Suspend" && state != "Drain" && state != "Flush")
    free = p->maxStarters() < 0 ? INT_MAX : std::max(0, p->maxStarters() - inUse);
  Vector<string> steps(0, 5);
  at = nullptr;
  while (VdRunclass* c = p->runClasses().list().next(at)) {
    std::string name = c->name().c_str();
    int configured = std::min(c->slots(), limit);
    if (configured != 0) t.configured += name + "(" + std::to_string(configured) + ") ";
    // A class with this flag is never listed as available. It goes under draining while it has
    // starters in use and under drained after that, or under neither when the machine is "Down".
    bool draining = (c->flags() & VdRunclass::kDraining) != 0;
    if (!draining) {
      int n = std::min(free, std::max(0, c->slots() - c->inUse()));
      if (n != 0) t.available += name + "(" + std::to_string(n) + ") ";
    } else if (state != "Down") {
      (c->inUse() > 0 ? t.draining : t.drained) += name + " ";
    }
    // Steps are collected from every class, draining or not; an id met under two classes is kept
    // once.
    for (int i = 0; i < c->stepIds().size(); ++i) addOnce(steps, c->stepIds()[i]);
  }
  for (int i = 0; i < steps.size(); ++i) {
    if (i > 0) t.running_steps += " ";
    t.running_steps += steps[i].c_str();
  }
  return t;
}

// The reset comes first because the record is reused: fields filled only under a condition, and
// the reservations, which are appended to, would otherwise keep the previous machine's values.
void CreateMachStatusLong(VdMachine* m, MACH_STATUS_LONG* r, std::string clusterName, VdCluster* cluster) {
  *r = MACH_STATUS_LONG();
  r->name = m->name().c_str();
  r->running = m->startdRunning();
  r->schedd_avail = m->scheddState() != 7 ? 1 : 0;
  r->startd_avail = strcmp(m->startdState().c_str(), "Down") != 0 ? 1 : 0;
  r->state = shownStartdState(m);
  r->opsys = m->opsys().c_str();
  r->arch = m->architecture().c_str();
  r->machine = r->name;
  // Without a run policy the expressions and mode stay empty, max_starters stays -1 and
  // prestarted_starters 0.
  if (VdRunpolicy* p = m->runPolicy()) {
    r->start = formatted(p->expression(VdRunpolicy::kStart));
    r->suspend = formatted(p->expression(VdRunpolicy::kSuspend));
    r->continue_expr = formatted(p->expression(VdRunpolicy::kContinue));
    r->vacate = formatted(p->expression(VdRunpolicy::kVacate));
    r->kill = formatted(p->expression(VdRunpolicy::kKill));
    r->machine_mode = p->machineMode().c_str();
    r->max_starters = p->maxStarters();
    r->prestarted_starters = p->prestarted();
  }
  if (cluster != nullptr) {
    r->machprio = formatted(cluster->machprio());
    r->sysprio = formatted(cluster->sysprio());
  }
  r->virtual_memory = m->swapSpace();
  r->entered_current_state = m->startdEnteredState();
  r->disk = m->disk();
  r->keyboard_idle = std::min(m->keyboardIdle(), 9999);
  r->tmp = m->tmp();
  r->load_avg = m->loadAverage() < 0 ? 0 : m->loadAverage();
  r->free_real_memory = m->freeRealMemory();
  r->pages_freed = m->pagesFreed();
  r->pages_scanned = m->pagesScanned();
  r->pages_paged_in = m->pagesPagedIn();
  r->pages_paged_out = m->pagesPagedOut();
  r->large_page_size = m->largePageSize();
  r->large_page_memory = m->largePageCount();
  r->free_large_page_memory = m->largePageFree();
  r->total_memory = m->totalRealMemory();
  ClassTexts classes = MachineClassTexts(m);
  r->configured_classes = classes.configured;
  r->available_classes = classes.available;
  r->draining_classes = classes.draining;
  r->drained_classes = classes.drained;
  r->running_steps = classes.running_steps;
  r->pool = joinedWords(m->pools());
  string connectivity;
  MachineConnectivityInfo(m, connectivity);
  r->fabric_connectivity = connectivity.c_str();
  Vector<string> adapters(0, 5);
  adapterTexts(m->adapters(), false, adapters);
  // These texts carry no newline of their own, so a blank is asked for between them.
  r->adapter = VectorStringToChar3(&adapters, 1);
  r->feature = joinedWords(m->features());
  r->consumable_resources = resourceText(m);
  int rset = m->word(VdMachine::kRsetSupport);
  if (rset == 0) {
    string text = mcmText(m);
    // Newlines and tabs are turned into blanks first, so that the blanks they leave can count
    // towards the runs of four that the last call shortens.
    text.replace("\n", " ");
    text.replace("\t", " ");
    text.replace("    ", " ");
    r->mcms = text.c_str();
  }
  r->rset_support_type = vd::rsetTypeName(rset);
  r->memory = m->realMemory();
  // Reads startd_avail from the record, so it must come after that field is set above.
  r->config_time_stamp = r->startd_avail == 1 ? m->startdConfigTime() : 0;
  r->cpus = m->cpus();
  r->speed = m->machineSpeed();
  r->subnet = m->subnet().c_str();
  // Any nonzero word becomes 1.0, so a size of priority is not kept.
  r->master_mach_priority = m->word(VdMachine::kMasterPriority) != 0 ? 1.0 : 0.0;
  r->custom_metric = m->customMetric();
  // This is the queue daemon's count of running steps, whereas `running` above comes from the
  // machine daemon. The figures from here on are copied without the raise to 0 that the short
  // record's `active` uses.
  r->schedd_running = m->scheddFigure(VdMachine::kRunning);
  r->pending = m->scheddFigure(VdMachine::kPending);
  r->starting = m->scheddFigure(VdMachine::kStarting);
  r->idle = m->scheddFigure(VdMachine::kIdle);
  r->unexpanded = m->scheddFigure(VdMachine::kState15);
  r->held = m->scheddFigure(VdMachine::kHeld);
  r->removed = m->scheddFigure(VdMachine::kRemoved);
  r->removed_pending = m->scheddFigure(VdMachine::kRemovePending);
  r->completed = m->scheddFigure(VdMachine::kCompleted);
  r->total_jobs = m->scheddFigure(VdMachine::kTotalSteps);
  r->schedd_state = VdMachine::scheddStateName(m->scheddState());
  // The later of the two daemons' stamps: 100 and 250 give 250.
  r->time_stamp = std::max(m->word(VdMachine::kStartdTimestamp), m->word(VdMachine::kScheddTimestamp));
  SimpleVector<string>& ids = m->get_reservation_list();
  for (int i = 0; i < ids.size(); ++i) {
    if (i > 0) r->reservations += " ";
    r->reservations += ids[i].c_str();
  }
  r->reservation_permitted = m->word(VdMachine::kReservationPermitted);
  r->cluster_name = clusterName;
}

void CreateAdapterStatusLong(VdMachine* m, ADAPTER_STATUS_LONG* r) {
  r->name = m->name().c_str();
  Vector<string> texts(0, 5);
  adapterTexts(m->adapters(), true, texts);
  // Each text already ends in a newline, so no blank is put between them; one would indent every
  // line after the first.
  r->adapters = VectorStringToChar3(&texts, 0);
}

int MachineHasAggregateAdapter(VdMachine* m) {
  if (m == nullptr) return 0;
  UiLink<VdAdapter>* at = nullptr;
  // Looks at the machine's own adapters only, not at members, and stops at the first aggregate.
  while (VdAdapter* a = m->adapters().list().next(at))
    if (a->isType(vd::kAdapterAggregate)) return 1;
  return 0;
}

void MachineConnectivityInfo(VdMachine* m, string& text) {
  text = "";
  if (m == nullptr) return;
  std::vector<VdAdapter*> candidates;
  UiLink<VdAdapter>* at = nullptr;
  // Decided once for the whole machine: if there is any aggregate, only the aggregates' direct
  // members are candidates, and plain adapters beside them are passed over.
  bool aggregates = MachineHasAggregateAdapter(m) != 0;
  while (VdAdapter* a = m->adapters().list().next(at)) {
    if (!aggregates) {
      candidates.push_back(a);
    } else if (a->isType(vd::kAdapterAggregate)) {
      UiLink<VdAdapter>* in = nullptr;
      while (VdAdapter* member = a->members().list().next(in)) candidates.push_back(member);
    }
  }
  std::vector<VDSTATUS_MACH_CONN> networks;
  for (VdAdapter* a : candidates) {
    auto* sw = dynamic_cast<VdSwitchAdapter*>(a);
    // Both tests must hold: the object has to be a switch adapter, for networkId and usable, and
    // its type must be a switch one but not the kind without fabric.
    if (sw == nullptr || !a->isType(vd::kAdapterSwitch) || a->isType(vd::kAdapterSwitchNoFabric)) continue;
    VDSTATUS_MACH_CONN c;
    c.network_id = static_cast<int>(sw->networkId());
    c.connected = sw->usable() ? 1 : 0;
    // Several adapters may share a network, which is listed once at its first place. One usable
    // adapter is enough: network 3 met as unusable, then usable, ends as "3:1", and a later
    // unusable one does not undo it.
    auto same = std::find_if(networks.begin(), networks.end(),
                             [&](const VDSTATUS_MACH_CONN& n) { return n.network_id == c.network_id; });
    if (same == networks.end()) {
      networks.push_back(c);
    } else if (c.connected) {
      same->connected = 1;
    }
  }
  for (size_t i = 0; i < networks.size(); ++i) {
    if (i > 0) text += ",";
    text.appendf("%d:%d", networks[i].network_id, networks[i].connected);
  }
}

std::string VectorStringToChar3(Vector<string>* list, int separated) {
  std::string out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->size(); ++i) {
    const string& item = (*list)[i];
    // Entries are kept whole or not at all. With 8000 characters held, an entry of 200 ends the
    // loop, even if a shorter one follows. The debug output shows the text kept so far, not the
    // entry left out.
    if (out.size() + static_cast<size_t>(item.length()) > 8190) {
      if (Cmd_Debug) {
        dprintfx(kPlain, "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
        dprintfx(kPlain, "%s\n", out.c_str());
      }
      break;
    }
    if (i > 0 && separated) out += " ";
    out += item.c_str();
  }
  return out;
}

// Gives the smaller value in spite of its name: 5 with limit 3 gives 3. The sign is tested first,
// so -7 gives -1.
long long z_imax64(long long value, long long limit) {
  if (value < 0) return -1;
  return value < limit ? value : limit;
}

// Each call overwrites the same buffer, so a result must be used or copied before the next call;
// two calls in one print would show one value twice.
char* DoubleToChar(double value) {
  static char buffer[32];
  // The clamp keeps the text within the buffer: -1e25 takes a sign, 26 digits, a point and two
  // decimals, 30 characters and the end mark.
  if (value > 1e25) value = 1e25;
  if (value < -1e25) value = -1e25;
  snprintf(buffer, sizeof buffer, "%-27.2f", value);
  // Short numbers are padded on the right to 27 places, and the cut removes that padding. A text
  // that fills the width has no blank and stays whole.
  if (char* blank = strchr(buffer, ' ')) *blank = '\0';
  return buffer;
}

// `buffer` must hold length + 1 characters, as the end mark may be written at buffer[length]:
// "abcdef" with length 4 gives "abcd" and needs 5.
char* truncate_string(char* buffer, const char* text, int length) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  if (text == nullptr || length <= 0) return nullptr;
  strncpy(buffer, text, static_cast<size_t>(length));
  // strncpy writes no end mark when the text has `length` characters or more, so it is set here.
  buffer[length] = '\0';
  return buffer;
}

}  // namespace vdstatus
