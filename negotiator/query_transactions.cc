// The queries the central manager answers: machines (32), the cluster
// (18), classes (119) and Sky Loom (150). Any authenticated peer on a
// cluster machine may ask (the framework serves no other host). Answers
// are copied out of the model under a share and written after the lock
// is released, under writer 3, destination 1 and the code.
#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <shared_mutex>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/usage.h"
#include "negotiator/cm_transactions.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/stanza_tree.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

// Reads the request's QueryParms (the caller frees it); null when the
// body is not one (logged).
QueryParms* readQueryParms(VdStream& s, const char* what) {
  // Starts as null so the check below can tell a decode that produced nothing from one that left
  // an element behind. Whatever is there is handed to freeElement before the null return.
  Element* e = nullptr;
  s.decode();
  if (!Element::route_decode(s, e) || e == nullptr) {
    vd::freeElement(e);
    dprintfx(D_ALWAYS, "%s: the request is not a query record.\n", what);
    return nullptr;
  }
  // The wire may carry some other kind of element, so the type is tested at run time. q and e
  // point at the same object: freeing the returned q frees the decoded element, and e must not be
  // freed as well.
  auto* q = dynamic_cast<QueryParms*>(e);
  if (q == nullptr) {
    dprintfx(D_ALWAYS, "%s: the request holds a %s, not a query record.\n", what, e->type_name());
    vd::freeElement(e);
    return nullptr;
  }
  // Consumes the rest of the request record before the caller turns the stream round to encode its
  // answer. The null returns above skip this, which fits callers that set status_ to 0 and write
  // no answer.
  s.skiprecord();
  return q;
}

// Takes ownership of the elements: each is freed here whether or not it could be written, and the
// vector is left empty. An empty vector is a valid answer and sends just the ending integer, which
// is how the reader learns that the list is over.
bool answerObjects(VdStream& s, int code, std::vector<Element*>& objects) {
  s.encode();
  s.setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, code));
  bool ok = true;
  for (Element* e : objects) {
    // After the first failure ok stays false and nothing more is routed, but the loop runs on so
    // that the remaining elements are still freed.
    if (ok && !s.route(e)) ok = false;
    vd::freeElement(e);
  }
  objects.clear();
  return ok && vd::sendEndingInteger(s);
}

namespace {

// Appends the blank- or tab-separated words of text to out, so runs of blanks give no empty words.
// For "cm1  cm2" the first word spans 0 to 3, the next search starts at 3 and finds 5, and end is
// then npos, so substr takes the rest. The following search from npos finds nothing and ends the
// loop.
void splitWords(const string& text, SimpleVector<string>& out) {
  std::string s = text.c_str();
  size_t at = 0;
  while ((at = s.find_first_not_of(" \t", at)) != std::string::npos) {
    size_t end = s.find_first_of(" \t", at);
    out.insert(string(s.substr(at, end - at).c_str()));
    at = end;
  }
}

constexpr int kQueryAll = 0x1;
constexpr int kQueryClass = 0x20;
constexpr int kQueryHost = 0x40;
constexpr int kQuerySkBasePartition = 0x4000;
constexpr int kQuerySkPartition = 0x8000;
constexpr int kClassStanza = 2;

class MachineQuery : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    QueryParms* q = readQueryParms(*stream_, "machine query");
    if (q == nullptr) {
      status_ = 0;
      return;
    }
    std::vector<std::string> hosts;
    // The host list counts only when its flag is set. With the flag set and an empty list, none_of
    // is true for each machine, so the answer holds no machines rather than all of them.
    bool byHost = (q->queryFlags() & kQueryHost) != 0;
    for (int i = 0; i < q->hostList().size(); ++i) hosts.push_back(q->hostList()[i].c_str());
    vd::freeElement(q);
    std::vector<Element*> answer;
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      // One time is read for the whole walk, so the machines are described as of the same instant.
      double at = now();
      for (const MachineRecord& m : model().machines()) {
        if (!Model::listed(m)) continue;
        if (byHost && std::none_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
              return vd::nameCompare(h.c_str(), m.name.c_str()) == 0;
            }))
          continue;
        answer.push_back(model().answerMachine(m, at));
      }
    }
    if (!answerObjects(*stream_, vd::kCmdQueryMachines, answer)) status_ = 0;
  }
};

// The request must be a query record, but its flags and lists select nothing: the answer is one
// cluster object built from the configuration and the model.
class ClusterQuery : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    QueryParms* q = readQueryParms(*stream_, "cluster query");
    if (q == nullptr) {
      status_ = 0;
      return;
    }
    vd::freeElement(q);
    // A fresh object each time: the configuration's own cluster never
    // changes.
    VdCluster* own = VdConfig::this_cluster.load();
    auto* c = own != nullptr ? new VdCluster(own->name(), 0) : new VdCluster();
    string type = param("SCHEDULER_TYPE");
    // This daemon runs the backfill scheduler for the default type.
    if (type.empty() || strcasecmp(type.c_str(), "VD_DEFAULT") == 0) type = "BACKFILL";
    c->setValue("SCHEDULER_TYPE", type);
    c->setValue("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", param("SYSPRIO_THRESHOLD_TO_IGNORE_STEP"));
    c->setValue("SCHEDULE_BY_RESOURCES", param("SCHEDULE_BY_RESOURCES"));
    // Has to be set before the loop below, which walks the floating resources c has by then.
    c->setValue("FLOATING_RESOURCES", param("FLOATING_RESOURCES"));
    {
      // Floating resources available: the total less what the job
      // table's steps hold.
      std::shared_lock<std::shared_mutex> g(model().lock);
      Held held = heldSlots(now(), resourceNames(), nullptr);
      for (int i = 0; i < c->floatingResourceCount(); ++i) {
        FloatingResource* f = c->floatingResource(i);
        // Adds up the held entries whose name matches without regard to case. Entries that are not
        // positive are left out, because casting a negative number to unsigned would turn it into
        // a huge one.
        unsigned long long used = 0;
        for (const auto& h : held.floating)
          if (strcasecmp(h.first.c_str(), f->name().c_str()) == 0 && h.second > 0) used += static_cast<unsigned long long>(h.second);
        // Both numbers are unsigned, so the subtraction is made only when it cannot wrap: a total
        // of 10 with 4 used leaves 6, and a total of 4 with 6 used gives 0.
        f->setAvailable(f->total() > used ? f->total() - used : 0);
      }
    }
    c->setNegotiatorInterval(atoi(param("NEGOTIATOR_INTERVAL").c_str()));
    c->setServingCentralManager(OfficialHostname);
    SimpleVector<string> cms(0, 4);
    splitWords(param("CENTRAL_MANAGER_LIST"), cms);
    for (int i = 0; i < cms.size(); ++i) c->centralManagerList().insert(cms[i]);
    c->setSkyloomEnabled(param_has_value_ic("SKYLOOM_ENABLED", "true") || param_has_value_ic("SKYLOOM_ENABLED", "yes") ||
                         param_has_value_ic("SKYLOOM_ENABLED", "1"));
    {
      // Each shared lock in this method covers only its own block, so the floating figures, this
      // flag and the machine list may come from slightly different moments.
      std::shared_lock<std::shared_mutex> g(model().lock);
      c->setSkyloomActive(model().skyloom ? 1 : 0);
    }
    c->setMachprio(param("MACHPRIO"));
    c->setSysprio(param("SYSPRIO"));
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      for (const MachineRecord& m : model().machines()) {
        // The Model::listed test that MachineQuery applies is not made here. A submit-only machine
        // appears in both lists.
        c->machineList().insert(string(m.name.c_str()));
        if (m.configured.submit_only) c->submitOnlyList().insert(string(m.name.c_str()));
      }
    }
    std::vector<Element*> answer = {c};
    if (!answerObjects(*stream_, vd::kCmdQueryCluster, answer)) status_ = 0;
  }
};

// The figures of one class over the machines (Decision: slots, starters,
// drained classes, maxjobs).
struct ClassFigures {
  // Sum over the machines that take the class, including those that are down or draining at the
  // moment.
  int max_slots = 0;
  // Sum over the machines that are available, cut down afterwards by the class's maxjobs.
  int free_slots = 0;
  // Tells which limit shaped the figures: 1 when free starters were fewer than free class slots on
  // some machine, 2 when a machine's starter limit is below its slots for the class, 4 when
  // maxjobs lowered free_slots.
  int bits = 0;
};

// What is in use comes from the job table (usage.h): the steps holding
// each machine, and the running steps its machine daemon lists that the
// table does not hold.
ClassFigures figuresOf(const std::string& cls, double at, const Held& held) {
  ClassFigures f;
  auto of_class = held.by_class.find(cls);
  // Steps of this class over the whole cluster, needed only for the maxjobs limit at the end. The
  // per-machine figures use the machine's own entry in held.
  int running = of_class != held.by_class.end() ? of_class->second.steps : 0;
  for (const MachineRecord& m : model().machines()) {
    bool all = false;
    std::vector<RunClass> offered = model().offeredClasses(m, &all);
    // Points into offered, so it must not outlive this pass of the loop.
    const RunClass* c = nullptr;
    for (const RunClass& rc : offered)
      if (rc.name == cls) c = &rc;
    int limit = model().maxStarters(m);
    if (c == nullptr && !all) continue;
    // A machine that takes every class without naming this one has no slot count for it, so its
    // starter limit stands in. If that limit is negative, meaning none is set, the machine adds 0.
    int slots = c != nullptr ? c->slots : (limit < 0 ? 0 : limit);
    auto mh = held.machines.find(m.name);
    int used = mh != held.machines.end() ? mh->second.starters : 0;
    int class_used = 0;
    if (mh != held.machines.end()) {
      auto k = mh->second.classes.find(cls);
      if (k != mh->second.classes.end()) class_used = k->second;
    }
    // With 4 slots, a limit of 6, 5 starters in use and 1 of them in this class, max_m is 4,
    // free_class is 3 and free_starters is 1. The machine then adds 1 free slot and sets bit 1.
    // With a limit of 3 instead, max_m would be 3 and bit 2 would be set too.
    int max_m = limit < 0 ? slots : std::min(slots, limit);
    if (limit >= 0 && limit < slots) f.bits |= 2;
    f.max_slots += max_m;
    int free_class = std::max(0, slots - class_used);
    int free_starters = limit < 0 ? free_class : std::max(0, limit - used);
    int free_m = std::min(free_class, free_starters);
    if (free_starters < free_class) f.bits |= 1;
    std::string state = m.startd ? m.startd->startdState().c_str() : "";
    // An unavailable machine keeps its share of max_slots, and may already have set bits, but adds
    // nothing to free_slots.
    bool unavailable = model().startdDown(m, at) || state == "Drain" || state == "Flush" || state == "Suspend" ||
                       (m.startd && m.startd->startdFlag() == 0) || (c != nullptr && (c->flags & 0x2) != 0);
    if (!unavailable) f.free_slots += free_m;
  }
  VdConfig* s = VdConfig::find_stanza(string(cls.c_str()), kClassStanza);
  // The "default" stanza supplies maxjobs only when the class has no stanza of its own. A class
  // stanza without maxjobs gives -1, no limit, and does not fall back.
  if (s == nullptr) s = VdConfig::find_stanza(string("default"), kClassStanza);
  int maxjobs = s != nullptr ? s->intValue("maxjobs", -1) : -1;
  if (s != nullptr) s->rel_ref(0);
  // With maxjobs 10, 8 steps running and 5 slots free, 10 - 8 = 2 is below 5, so 2 are reported
  // and bit 4 is set. With 12 running the difference is -2 and is raised to 0.
  if (maxjobs >= 0 && maxjobs - running < f.free_slots) {
    f.free_slots = std::max(0, maxjobs - running);
    f.bits |= 4;
  }
  return f;
}

// A name asked for is a class when a class stanza other than "default"
// carries it or a machine's class list names it; a machine that offers
// every class makes no name one. Under the model's lock.
bool isClass(const std::string& name) {
  if (name != "default") {
    if (VdConfig* s = VdConfig::find_stanza(string(name.c_str()), kClassStanza)) {
      // The stanza was wanted only as proof that it exists, so its reference is given back before
      // returning.
      s->rel_ref(0);
      return true;
    }
  }
  // Comes after the stanza test: a stanza called "allclasses" still makes it a class, but a
  // machine's list naming it does not.
  if (name == "allclasses") return false;
  for (const MachineRecord& m : model().machines()) {
    bool all = false;
    for (const RunClass& rc : model().offeredClasses(m, &all))
      if (rc.name == name) return true;
  }
  return false;
}

class ClassQuery : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    QueryParms* q = readQueryParms(*stream_, "class query");
    if (q == nullptr) {
      status_ = 0;
      return;
    }
    std::vector<std::string> names;
    if ((q->queryFlags() & kQueryClass) != 0) {
      for (int i = 0; i < q->classList().size(); ++i) names.push_back(q->classList()[i].c_str());
    }
    bool named = (q->queryFlags() & kQueryClass) != 0;
    vd::freeElement(q);
    Vector<string> out_names(0, 5);
    Vector<int> max_slots(0, 5), free_slots(0, 5), bits(0, 5);
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      if (!named) {
        // Every class stanza but "default", then every class a machine offers.
        if (StanzaTree* tree = VdConfig::select_tree(kClassStanza)) {
          SimpleVector<string> stanzas(0, 8);
          tree->names(&stanzas);
          for (int i = 0; i < stanzas.size(); ++i)
            if (strcmp(stanzas[i].c_str(), "default") != 0) names.push_back(stanzas[i].c_str());
        }
        for (const MachineRecord& m : model().machines()) {
          bool all = false;
          for (const RunClass& rc : model().offeredClasses(m, &all))
            if (rc.name != "allclasses" && std::find(names.begin(), names.end(), rc.name) == names.end())
              names.push_back(rc.name);
        }
      }
      // Names that are no class are dropped without an error, so the answer can have fewer rows
      // than the request had names. This runs under the lock because isClass walks the machines.
      if (named) names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isClass(n); }),
                             names.end());
      double at = now();
      // Computed once and shared, so the rows of one answer rest on the same picture of what is
      // held.
      Held held = heldSlots(at, resourceNames(), nullptr);
      for (const std::string& n : names) {
        ClassFigures f = figuresOf(n, at, held);
        // The four vectors run in parallel: index i in each belongs to the same class, so a row
        // must always be added to all of them together.
        out_names.insert(string(n.c_str()));
        max_slots.insert(f.max_slots);
        free_slots.insert(f.free_slots);
        bits.insert(f.bits);
      }
    }
    // This answer does not go through answerObjects: it is the four vectors and the end of the
    // record, with no ending integer. When no class matched, four empty vectors are sent.
    stream_->encode();
    stream_->setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQueryClasses));
    if (!stream_->route(out_names) || !stream_->route(max_slots) || !stream_->route(free_slots) ||
        !stream_->route(bits) || !stream_->endofrecord(1))
      status_ = 0;
  }
};

// Sky Loom: the count, then the machine in its fast path (an empty one
// while Sky Loom is off), each in its own record; 0x4000 keeps only the
// named base partitions, 0x8000 only the named partitions.
class SkyloomQuery : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    QueryParms* q = readQueryParms(*stream_, "Sky Loom query");
    if (q == nullptr) {
      status_ = 0;
      return;
    }
    std::vector<std::string> bps, partitions;
    for (int i = 0; i < q->skNameList().size(); ++i) {
      // A request with both flags puts each name in both lists; one with neither leaves both
      // empty, and its names are ignored.
      if ((q->queryFlags() & kQuerySkBasePartition) != 0) bps.push_back(q->skNameList()[i].c_str());
      if ((q->queryFlags() & kQuerySkPartition) != 0) partitions.push_back(q->skNameList()[i].c_str());
    }
    vd::freeElement(q);
    SkMachine* machine = nullptr;
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      if (model().skyloom) machine = buildSkMachine(*model().skyloom, bps, partitions);
    }
    int count = machine != nullptr ? 1 : 0;
    if (machine == nullptr) machine = new SkMachine();
    stream_->encode();
    stream_->setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, vd::kCmdQuerySkyloom));
    bool ok = xdr_int(stream_->xdrs(), &count) && stream_->endofrecord(1) && machine->routeFastPath(*stream_) &&
              stream_->endofrecord(1);
    vd::freeElement(machine);
    if (!ok) status_ = 0;
  }
};

}  // namespace

// Ties each command code to its handler. The handlers write the same codes into the route words of
// their answers, so a code changed here must change there too.
void addQueryTransactions(CommandTable& table) {
  table.set(vd::kCmdQueryMachines, "QueryMachines", CommandDriver<MachineQuery>::run);
  table.set(vd::kCmdQueryCluster, "QueryCluster", CommandDriver<ClusterQuery>::run);
  table.set(vd::kCmdQueryClasses, "QueryClasses", CommandDriver<ClassQuery>::run);
  table.set(vd::kCmdQuerySkyloom, "QuerySkyloom", CommandDriver<SkyloomQuery>::run);
}

}  // namespace cm
