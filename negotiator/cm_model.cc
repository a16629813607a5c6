/*
 * Maintains the central manager's table of machines and builds from it the machine objects used in
 * answers. rebuildConfigured() rereads the configured part of each cluster machine and keeps what
 * its daemons had reported. startdDown() and scheddState() judge a daemon by the age of its last
 * report, while offeredClasses() and maxStarters() prefer reported figures to configured ones.
 * answerMachine() joins all of this, with the list from reservationsOf(), into a new object. No
 * function here takes the model's lock, so callers that share the model must hold it.
 */
#include "negotiator/cm_model.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "vdapi/config/cluster_hosts.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/clock.h"

namespace cm {

namespace {

constexpr int kMachineStanza = 6;

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A key of machine `name` as its own param would read it: its stanza
// with "default" behind it, then Vandl_config.
bool machineKey(VdConfig* stanza, const char* key, std::string* value) {
  string v;
  if (stanza != nullptr && stanza->lookup(key, &v)) {
    *value = v.c_str();
    return true;
  }
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  if (!c) return false;
  string text = param(key);
  // An empty value counts as not set. Whenever the result is false, *value keeps what it had.
  if (text.empty()) return false;
  *value = text.c_str();
  return true;
}

ConfiguredPart readConfigured(const std::string& name) {
  ConfiguredPart p;
  // There may be no stanza for the machine. The defaults of ConfiguredPart then stand, but class,
  // max_starters and resources can still come from the general configuration through machineKey().
  VdConfig* s = VdConfig::get_stanza(string(name.c_str()), kMachineStanza);
  if (s != nullptr) {
    p.schedd_host = s->boolValue("schedd_host", false);
    p.submit_only = s->boolValue("submit_only", false);
    p.schedd_fenced = s->boolValue("schedd_fenced", false);
    p.reservation_permitted = s->boolValue("reservation_permitted", true);
    p.master_node_exclusive = s->boolValue("master_node_exclusive", false);
    string speed = s->stringValue("speed");
    // Converted only when present, since atof of an empty text would replace the default speed by
    // 0.
    if (!speed.empty()) p.speed = atof(speed.c_str());
    SimpleVector<string> w(0, 4);
    s->listValue("feature", &w);
    for (int i = 0; i < w.size(); ++i) p.features.push_back(w[i].c_str());
    SimpleVector<string> pools(0, 4);
    s->listValue("pool_list", &pools);
    for (int i = 0; i < pools.size(); ++i) p.pools.push_back(atoi(pools[i].c_str()));
  }
  std::string v;
  if (machineKey(s, "class", &v)) {
    // A malformed word is only logged; the well-formed classes of the same list stay in force.
    if (!parseClassList(v, p.classes))
      dprintfx(D_ALWAYS, "%s: the class list \"%s\" of machine %s is not \"name(slots) ...\".\n",
               "Vandl_negotiator", v.c_str(), name.c_str());
    for (const RunClass& c : p.classes)
      if (c.name == "allclasses") p.all_classes = true;
  } else {
    // A machine with no class key at all is taken to offer all classes, just as one that lists
    // "allclasses".
    p.all_classes = true;
  }
  if (machineKey(s, "max_starters", &v)) p.max_starters = atoi(v.c_str());
  if (machineKey(s, "resources", &v)) p.resources = v;
  // Gives back the reference from get_stanza(), so nothing may use s after this.
  if (s != nullptr) s->rel_ref(0);
  return p;
}

// The word a machine daemon's report travels under (StartdUpdate 170).
constexpr int kReportWord = 0x430000AA;

// A copy of `e`, a part of a machine daemon's report, made as the report
// carried it: encoded and decoded under the report's own word, so that
// every kind and every field the machine daemon sent comes across (an
// aggregate's members, a switch adapter's windows and connections). Null
// when it does not copy.
template <class T>
T* reportedCopy(T* e) {
  datum d = {nullptr, 0};
  VdBufferStream out(&d);
  out.setRouteWord(kReportWord);
  out.encode();
  Element* from = e;
  if (!out.route(from)) return nullptr;
  const std::vector<char>& bytes = out.bytes();
  VdBufferStream in(bytes.data(), static_cast<unsigned int>(bytes.size()));
  in.setRouteWord(kReportWord);
  in.decode();
  Element* got = nullptr;
  if (!Element::route_decode(in, got)) {
    // A failed decode can leave a partly built element behind, which is freed here.
    vd::freeElement(got);
    return nullptr;
  }
  T* copy = dynamic_cast<T*>(got);
  // An element of another type than T is freed and reported as null. A copy that is returned
  // belongs to the caller.
  if (copy == nullptr) vd::freeElement(got);
  return copy;
}

// "host.N.r" split into its host and number (-1 when it has none).
void splitId(const std::string& id, std::string* host, long* number) {
  // The last dot separates the number, so dots within the host survive: "node.site.12.r" loses
  // ".r" and splits into "node.site" and 12. An id with no dot is all host, with number -1.
  std::string rest = id.size() > 2 && id.compare(id.size() - 2, 2, ".r") == 0 ? id.substr(0, id.size() - 2) : id;
  size_t dot = rest.rfind('.');
  *host = dot == std::string::npos ? rest : rest.substr(0, dot);
  *number = dot == std::string::npos ? -1 : strtol(rest.c_str() + dot + 1, nullptr, 10);
}

}  // namespace

Model& model() {
  // Built on the first call and shared by every caller from then on.
  static Model m;
  return m;
}

// Seconds, the unit startdTimeout() and scheddTimeout() return, so that report ages compare with
// them directly.
double now() { return static_cast<double>(vd::Clock::monotonic()) / 1000.0; }

// Bad words are skipped, not fatal: "small(2) big" leaves small with 2 slots in `out` and returns
// false. An empty text gives an empty list and true.
bool parseClassList(const std::string& text, std::vector<RunClass>& out) {
  out.clear();
  bool ok = true;
  for (const std::string& w : wordsOf(text)) {
    size_t open = w.find('(');
    RunClass c;
    if (open == std::string::npos || w.back() != ')' || open == 0) {
      ok = false;
      continue;
    }
    c.name = w.substr(0, open);
    char* end = nullptr;
    // Takes what lies between the parentheses: for "small(2)" open is 5 and the size 8, so one
    // character is taken, "2".
    std::string n = w.substr(open + 1, w.size() - open - 2);
    c.slots = static_cast<int>(strtol(n.c_str(), &end, 10));
    // The empty test is needed for "small()", which strtol would read as 0 with nothing left over.
    if (n.empty() || *end != '\0' || c.slots < 0) {
      ok = false;
      continue;
    }
    out.push_back(c);
  }
  return ok;
}

void Model::rebuildConfigured() {
  SimpleVector<string> names(0, 8);
  getClusterMachineNames(names, nullptr, nullptr, 0);
  std::vector<MachineRecord> fresh;
  for (int i = 0; i < names.size(); ++i) {
    MachineRecord r;
    r.name = vd::canonicalHostName(names[i].c_str()).c_str();
    // The old record is copied whole so that reports survive a reconfiguration, and only its
    // configured part is then replaced. A machine no longer in the cluster list is dropped with
    // its reports.
    if (MachineRecord* old = find(r.name)) r = *old;
    r.configured = readConfigured(r.name);
    fresh.push_back(r);
  }
  // The swap waits until the end because find() searches the old table throughout the loop.
  // Pointers that find() returned earlier are invalid afterwards.
  machines_.swap(fresh);
}

// Returns a pointer into machines_, good only until the next rebuildConfigured(), or null for an
// unknown name.
MachineRecord* Model::find(const std::string& name) {
  for (MachineRecord& m : machines_)
    if (vd::nameCompare(m.name.c_str(), name.c_str()) == 0) return &m;
  return nullptr;
}

double Model::startdTimeout() const {
  long long polling = atoll(param("POLLING_FREQUENCY").c_str());
  long long polls = atoll(param("POLLS_PER_UPDATE").c_str());
  if (polling <= 0) polling = 5;
  if (polls <= 0) polls = 24;
  // Three update periods may pass without a report. With the fallbacks 5 and 24 a period is 120
  // seconds, so the limit is 360000 ms before scaling, returned in seconds.
  return vd::scaleInterval(static_cast<int>(3 * polling * polls * 1000)) / 1000.0;
}

double Model::scheddTimeout() const {
  long long interval = atoll(param("SCHEDD_INTERVAL").c_str());
  // The queue daemon reads 0, and a negative value, as 120.
  if (interval <= 0) interval = 120;
  return vd::scaleInterval(static_cast<int>(3 * interval * 1000)) / 1000.0;
}

bool Model::startdDown(const MachineRecord& m, double at) const {
  // A report exactly as old as the limit still counts as up. A machine in `flushed` is down
  // however fresh its report is.
  return m.startd == nullptr || m.startd_shutdown || at - m.startd_time > startdTimeout() || flushed.count(m.name) != 0;
}

int Model::scheddState(const MachineRecord& m, double at) const {
  // 7 covers a queue daemon that never reported, has shut down or has been silent too long; this
  // outranks any drain state it last sent.
  if (!m.schedd_reported || m.schedd_shutdown || at - m.schedd_time > scheddTimeout()) return 7;
  int drain = static_cast<size_t>(VdMachine::kDrainState) < m.schedd_figures.size()
                  ? m.schedd_figures[VdMachine::kDrainState]
                  : 0;
  // A drain figure outside 0 to 4, or one missing from a short list, is read as 0.
  return drain >= 0 && drain <= 4 ? drain : 0;
}

std::vector<RunClass> Model::offeredClasses(const MachineRecord& m, bool* all) const {
  std::vector<RunClass> out;
  *all = false;
  VdRunpolicy* policy = m.startd ? m.startd->runPolicy() : nullptr;
  // Once a run policy has been reported, it alone decides, even if its class list is empty; the
  // configured classes serve only until then.
  if (policy != nullptr) {
    UiLink<VdRunclass>* at = nullptr;
    while (VdRunclass* rc = policy->runClasses().list().next(at)) {
      RunClass c{rc->name().c_str(), rc->slots(), rc->inUse(), rc->flags()};
      if (c.name == "allclasses") *all = true;
      out.push_back(c);
    }
    return out;
  }
  *all = m.configured.all_classes;
  return m.configured.classes;
}

int Model::maxStarters(const MachineRecord& m) const {
  if (m.startd != nullptr && m.startd->runPolicy() != nullptr) return m.startd->runPolicy()->maxStarters();
  return m.configured.max_starters;
}

VdMachine* Model::answerMachine(const MachineRecord& m, double at) const {
  // The caller receives a new object built from copies, so the stored report is not handed out.
  auto* out = new VdMachine(string(m.name.c_str()));
  if (m.startd != nullptr) {
    // The startd's fields, copied through the field table; the run policy
    // and the resources by hand (sub-contexts are owned by their holder).
    for (const vd::FieldTable* table = &VdMachine::fieldTable(); table != nullptr; table = table->base) {
      for (int i = 0; i < table->count; ++i) {
        const vd::Field& f = table->fields[i];
        // Fields that cannot be both read and written, and sub-contexts, are passed over; the
        // sub-contexts needed are rebuilt below.
        if (f.get == nullptr || f.set == nullptr || f.into != nullptr || (f.marks & vd::kSubContext) != 0) continue;
        Element* v = f.get(*m.startd);
        if (v == nullptr) continue;
        // Only plain values are set and freed. A Context still belongs to the reported machine, so
        // it is neither shared with the answer nor freed.
        if (dynamic_cast<Context*>(v) == nullptr) {
          f.set(*out, v);
          vd::freeElement(v);
        }
      }
    }
    if (VdRunpolicy* p = m.startd->runPolicy()) {
      auto* copy = new VdRunpolicy();
      copy->setMaxStarters(p->maxStarters());
      copy->setPrestarted(p->prestarted());
      for (int e = 0; e < VdRunpolicy::kExpressionCount; ++e) copy->expression(e) = p->expression(e);
      copy->machineMode() = p->machineMode();
      copy->jobType() = p->jobType();
      UiLink<VdRunclass>* c = nullptr;
      while (VdRunclass* rc = p->runClasses().list().next(c)) {
        auto* r = new VdRunclass();
        r->name() = rc->name();
        r->setSlots(rc->slots());
        r->setInUse(rc->inUse());
        r->setFlags(rc->flags());
        for (int s = 0; s < rc->stepIds().size(); ++s) r->stepIds().insert(rc->stepIds()[s]);
        copy->runClasses().append(r);
      }
      out->setCurrentRunpolicy(copy);
    }
    UiLink<VdResource>* r = nullptr;
    while (VdResource* res = m.startd->resources().list().next(r)) {
      auto* copy = new VdResource(res->name(), res->total());
      copy->setInUse(res->inUse());
      copy->setFromStartd(res->fromStartd());
      copy->setGenerated(res->generated());
      out->resources().append(copy);
    }
    UiLink<VdAdapter>* a = nullptr;
    while (VdAdapter* adapter = m.startd->adapters().list().next(a)) {
      // An adapter that cannot be copied is left out and the rest of the answer still goes ahead.
      if (VdAdapter* copy = reportedCopy(adapter)) out->adapters().append(copy);
    }
    if (CpuManager* cpus = m.startd->cpuManager()) out->setCpuManager(reportedCopy(cpus));
  } else {
    // Never reported: the configured figures stand in.
    auto* policy = new VdRunpolicy();
    policy->setMaxStarters(m.configured.max_starters);
    for (const RunClass& c : m.configured.classes) {
      auto* r = new VdRunclass();
      r->name() = string(c.name.c_str());
      r->setSlots(c.slots);
      policy->runClasses().append(r);
    }
    out->setCurrentRunpolicy(policy);
    out->setMaxStarters(m.configured.max_starters);
    out->set_machine_speed(m.configured.speed);
    for (const std::string& f : m.configured.features) out->append_feature(string(f.c_str()));
    for (int p : m.configured.pools) out->append_pool(p);
  }
  // Must follow the field copy, which would otherwise put the last reported state back over
  // "Down".
  if (startdDown(m, at)) out->set_startd_state(string("Down"));
  // These words come from the configuration whether or not the daemon has reported, and are set
  // after the copy so that they replace what it brought.
  out->setWord(VdMachine::kSubmitOnly, m.configured.submit_only ? 1 : 0);
  out->setWord(VdMachine::kScheddFenced, m.configured.schedd_fenced ? 1 : 0);
  out->setWord(VdMachine::kReservationPermitted, m.configured.reservation_permitted ? 1 : 0);
  out->setWord(VdMachine::kScheddRunsHere, m.configured.schedd_host ? 1 : 0);
  out->setWord(VdMachine::kMasterPriority, m.configured.master_node_exclusive ? 1 : 0);
  out->setWord(VdMachine::kStartdTimestamp, m.startd ? static_cast<int>(m.startd_wall) : 0);
  out->setWord(VdMachine::kScheddTimestamp, m.schedd_reported ? static_cast<int>(m.schedd_wall) : 0);
  SimpleVector<string>& ids = out->get_reservation_list();
  // The field copy may have filled this list from the report; it is emptied so that only the
  // model's own reservations remain.
  ids.clear();
  for (const std::string& id : reservationsOf(m.name)) ids.insert(string(id.c_str()));
  for (size_t i = 0; i < m.schedd_figures.size(); ++i)
    out->setScheddFigure(static_cast<int>(i), m.schedd_figures[i]);
  // Set after the figures so that the state judged here, such as 7 for a silent daemon, has the
  // last word.
  out->setScheddState(scheddState(m, at));
  return out;
}

std::vector<std::string> Model::reservationsOf(const std::string& name) const {
  struct Entry {
    double start;
    std::string host;
    long number;
    std::string id;
  };
  std::vector<Entry> found;
  for (const ReservationView& v : reservations) {
    bool names = false;
    for (const std::string& machine : v.machines) names = names || vd::nameCompare(machine.c_str(), name.c_str()) == 0;
    // Only reservations in states 0 to 3 that name this machine are listed.
    if (!names || v.state < 0 || v.state > 3) continue;
    Entry e{v.start, "", -1, v.id};
    splitId(v.id, &e.host, &e.number);
    found.push_back(e);
  }
  // By start time, then host, then number. Comparing the number as a number puts "c1.9.r" before
  // "c1.10.r", which a comparison of the texts would reverse.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.host != b.host) return a.host < b.host;
    return a.number < b.number;
  });
  std::vector<std::string> out;
  for (const Entry& e : found) out.push_back(e.id);
  return out;
}

}  // namespace cm
