// The reservation requests: MakeReservation 123 and ReservationSync 132
// from the queue daemons, ChangeReservation 165, RemoveReservation 166,
// BindReservation 167 and QueryReservations 168 from the library. A
// refusal is always an answer with its code, never a close: the queue
// daemon's requests wait on its one queue to this daemon, and the
// commands print why.
#include <rpc/xdr.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/matcher.h"
#include "negotiator/reservations.h"
#include "negotiator/scheduler.h"
#include "negotiator/usage.h"
#include "negotiator/user_requests.h"
#include "vdapi/config/reservation_settings.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/names.h"
#include "vdapi/base/times.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/types.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/parse/expr_eval.h"
#include "vdapi/sync/clock.h"

namespace cm {

namespace {

// The most changes one request may carry; readChanges refuses a larger count before it reads any
// of them.
constexpr int kMaxChanges = 255;

bool sameHost(const std::string& a, const std::string& b) { return vd::nameCompare(a.c_str(), b.c_str()) == 0; }

bool hasNode(Reservation& r, const std::string& machine) {
  for (int i = 0; i < r.nodes().size(); ++i)
    if (sameHost(r.nodes()[i].c_str(), machine)) return true;
  return false;
}

// No other live reservation holds `machine` (a machine's own name, as the
// views hold it) in a window overlapping [start, end).
bool machineFree(const std::string& machine, time_t start, time_t end, const std::string& except) {
  // The index maps a machine's name to positions in model().reservations, so the two have to be
  // read together under the model's lock.
  auto held = model().reservations_by_machine.find(machine);
  if (held == model().reservations_by_machine.end()) return true;
  for (size_t i : held->second) {
    const ReservationView& v = model().reservations[i];
    // Half-open windows that only touch do not overlap: one held from 10 to 12 leaves 12 to 14
    // free, since 12 < 12 is false. except is the id of the reservation being placed, which would
    // otherwise conflict with its own present window when it is changed.
    if (v.id != except && v.start < static_cast<double>(end) && static_cast<double>(start) < v.end) return false;
  }
  return true;
}

// The reservations that hold any of the machines a user typed: looked up
// by each name's canonical form; a name the index does not know is
// compared with every reservation's nodes, as typed names may be short.
class HeldBy {
 public:
  // Reads the index and the reservations, so it is built under the model's lock. With no hosts,
  // holds() is false for every reservation; callers therefore test the list or its flag before
  // asking.
  explicit HeldBy(Vector<string>& hosts) {
    for (int i = 0; i < hosts.size(); ++i) {
      auto held = model().reservations_by_machine.find(vd::canonicalHostName(hosts[i].c_str()).c_str());
      if (held == model().reservations_by_machine.end()) {
        unknown_.push_back(hosts[i].c_str());
        continue;
      }
      for (size_t k : held->second) ids_.insert(model().reservations[k].id);
    }
  }
  bool holds(Reservation& r) const {
    if (ids_.count(r.id().c_str()) != 0) return true;
    return std::any_of(unknown_.begin(), unknown_.end(), [&](const std::string& h) { return hasNode(r, h); });
  }

 private:
  std::set<std::string> ids_;
  std::vector<std::string> unknown_;
};

// Whether a reservation may take `m`: its stanza permits it, it runs work
// and no forced cancel has it flushed.
bool reservable(const MachineRecord& m) {
  return m.configured.reservation_permitted && !m.configured.submit_only && model().flushed.count(m.name) == 0;
}

// The machines a reservation may take, in machine-list order.
std::vector<MachineRecord*> permittedMachines() {
  // The pointers lead into the model's machine list and are good only while the lock is held.
  std::vector<MachineRecord*> out;
  for (MachineRecord& m : model().machines())
    if (reservable(m)) out.push_back(&m);
  return out;
}

// A step id as typed ("[host.]job.step"): the table's entry, the host
// completed with the requester's.
StepEntry* findStep(const std::string& typed, const std::string& requester) {
  // Typed "12.0" from node1 is first looked up as it stands and then as "node1.12.0". The result
  // points into the job table, so it is used only under the lock.
  if (StepEntry* e = model().jobs.find(typed)) return e;
  return model().jobs.find(requester + "." + typed);
}

// Whether step `e` could run on `m`: its class offered there and every
// node's requirements true in the machine's last report.
bool stepFits(StepEntry& e, MachineRecord& m) {
  bool all = false;
  std::vector<RunClass> offered = model().offeredClasses(m, &all);
  std::string cls = e.step->stepVars().jobClass().c_str();
  if (!all && std::none_of(offered.begin(), offered.end(), [&](const RunClass& c) { return c.name == cls; }))
    return false;
  // Without a report there is nothing to evaluate requirements against, so the machine does not
  // fit even if the step has none. The test also keeps m.startd.get() below from being null.
  if (m.startd == nullptr) return false;
  UiLink<Node>* nc = nullptr;
  while (Node* n = e.step->nodes().list().next(nc)) {
    std::string text = n->requirements().c_str();
    // Blank requirements accept the machine.
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    bool bad = false;
    std::shared_ptr<EXPR> x = scanShared(text, &bad);
    int r = 0;
    // Text that does not parse, an evaluation that fails and a result of 0 all count as not
    // fitting, so a broken expression never wins a machine.
    if (bad || !x || evaluate_bool(x.get(), &r, e.step, m.startd.get(), 0) != 0 || r == 0) return false;
  }
  return true;
}

// Adds the smallest instance count of each node, taking at least 1 per node: minimums of 0 and 3
// give 1 + 3 = 4. A step without nodes still needs 1.
int machinesOfStep(StepEntry& e) {
  int n = 0;
  UiLink<Node>* nc = nullptr;
  while (Node* node = e.step->nodes().list().next(nc)) n += std::max(node->minInstances(), 1);
  return std::max(n, 1);
}

// How the machines of a reservation are chosen.
struct NodeChoice {
  int method = 0;     // 4 a count, 6 listed hosts, 9 the machines of a step; 0 keep
  int count = 0;      // method 4
  std::vector<std::string> hosts;  // method 6 ("all": every permitted machine)
  StepEntry* step = nullptr;       // method 9
};

// Fills r's machines by `c` for its window, `keep` the machines it holds
// now (taken first for a count). A result code.
int chooseMachines(Reservation& r, const NodeChoice& c, const std::vector<std::string>& keep) {
  // The window comes from r, so the caller must have set the start and duration before calling.
  // r's nodes are written only at the very end, so each refusal leaves them as they were.
  const time_t start = r.startTime(), end = vd::reservationEnd(r);
  const std::string id = r.id().c_str();
  std::vector<std::string> chosen;
  // Machines' own names: compared as texts, with no resolver call.
  auto take = [&](const std::string& name) {
    // Ignores a name already chosen, which lets the passes below offer the same machine twice, and
    // keeps the order in which machines were first taken.
    if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) chosen.push_back(name);
  };
  if (c.method == 4 || c.method == 9) {
    int wanted = c.method == 4 ? c.count : machinesOfStep(*c.step);
    if (wanted < 1) return kResBadRequest;
    // Machines already held come first, so changing a count disturbs as little as possible.
    // Holding a, b and c, a count of 2 keeps a and b; a count of 4 keeps all three and adds the
    // first other machine that qualifies. One that has gone, is no longer reservable or is taken
    // in the new window drops out and is replaced below.
    for (const std::string& k : keep) {
      MachineRecord* m = model().find(k);
      if (static_cast<int>(chosen.size()) < wanted && m != nullptr && reservable(*m) &&
          machineFree(m->name, start, end, id) && (c.method == 4 || stepFits(*c.step, *m)))
        take(m->name);
    }
    for (MachineRecord* m : permittedMachines()) {
      if (static_cast<int>(chosen.size()) >= wanted) break;
      if (machineFree(m->name, start, end, id) && (c.method == 4 || stepFits(*c.step, *m))) take(m->name);
    }
    // All or nothing: a shorter set is never stored.
    if (static_cast<int>(chosen.size()) < wanted) return kResNoNodes;
  } else if (c.method == 6) {
    if (c.hosts.empty()) return kResBadRequest;
    // "all" has this meaning only as the single entry; next to other names it is looked up as a
    // machine. It takes each permitted machine, so one of them being held by another reservation
    // in the window refuses the whole request with a conflict.
    if (c.hosts.size() == 1 && strcasecmp(c.hosts[0].c_str(), "all") == 0) {
      for (MachineRecord* m : permittedMachines()) take(m->name);
      if (chosen.empty()) return kResNoNodes;
    } else {
      for (const std::string& h : c.hosts) {
        MachineRecord* m = model().find(h);
        // One named machine that is unknown or not reservable refuses the request; the rest are
        // not taken in its place.
        if (m == nullptr || !reservable(*m)) return kResNoNodes;
        take(m->name);
      }
    }
    for (const std::string& n : chosen)
      if (!machineFree(n, start, end, id)) return kResConflict;
  } else {
    // Nothing chose new machines, so the held ones stay, but they are tested again because the
    // window may have moved or grown onto another reservation.
    for (const std::string& n : keep) take(n);
    if (chosen.empty()) return kResNoNodes;
    for (const std::string& n : chosen)
      if (!machineFree(n, start, end, id)) return kResConflict;
  }
  Vector<string> nodes(0, 5);
  for (const std::string& n : chosen) nodes.insert(string(n.c_str()));
  r.nodes() = nodes;
  return kResOk;
}

std::vector<std::string> nodesOf(Reservation& r) {
  std::vector<std::string> out;
  for (int i = 0; i < r.nodes().size(); ++i) out.push_back(r.nodes()[i].c_str());
  return out;
}

// Gives an empty string when no admin file is configured, it cannot be read or it yields no group
// for the user. The group text returned by get_user_group belongs to the caller and is released
// with free.
std::string defaultGroup(const std::string& user) {
  VdUserLists lists;
  std::string out;
  string file = param("ADMIN_FILE");
  if (file.length() > 0 && read_all_lists(file.c_str(), &lists) == 0) {
    if (char* g = get_user_group(user.c_str(), &lists)) {
      out = g;
      free(g);
    }
  }
  // Reached on every path, so lists filled by a read that failed part way are released too.
  free_user_list(&lists);
  return out;
}

void copyList(Vector<string>& from, Vector<string>& to) {
  Vector<string> out(0, 5);
  for (int i = 0; i < from.size(); ++i) out.insert(from[i]);
  to = out;
}

// ---- MakeReservation 123 ----

int decideMake(VdMakeReservationParms& p, const std::string& sender) {
  // A throwaway object, made only so that the id is formed from host and number exactly as the
  // real reservation will form it.
  Reservation probe;
  probe.createRid(p.host(), p.number());
  const std::string id = probe.id().c_str();
  // A queue daemon may send the same request again, for instance when an answer was lost. The
  // remembered code is returned, so the repeat neither makes a second reservation nor gets a
  // different verdict.
  auto seen = reservations().decided.find(id);
  if (seen != reservations().decided.end()) {
    dprintfx(D_RESERVATION, "MakeReservation: %s was decided already: %d.\n", id.c_str(), seen->second);
    return seen->second;
  }
  // Covers a reservation that is in the table without a remembered decision, such as one adopted
  // through ReservationSync.
  if (reservations().find(id) != nullptr) return kResOk;
  // Every verdict reached below goes through this, refusals included, and is then fixed for that
  // id. The failed commit is the one exception.
  auto decided = [&](int rc) {
    reservations().decided[id] = rc;
    dprintfx(D_RESERVATION | D_NEGOTIATE, "MakeReservation: %s for %s: %d (%s).\n", id.c_str(), p.user().c_str(), rc,
             reservation_rc(rc));
    return rc;
  };
  if (p.number() < 1 || p.user().length() == 0) return decided(kResBadRequest);
  time_t at = vd::Clock::now();
  long start = vd::readStartTime(p.startTime().c_str(), at);
  if (start < 0) return decided(kResBadRequest);
  if (p.duration() < 1) return decided(kResBadDuration);
  // The start must lie at least the setup time ahead: with a setup time of 300 and a present time
  // of 1000, a start of 1299 is refused and 1300 is accepted.
  if (start < at + reservationSetupTime()) return decided(kResStartTooSoon);
  NodeChoice c;
  // chooseMachines compares this with the plain numbers 4 and 6, so the constants for nodes and
  // hosts have to keep those values. The two job cases replace it with 9.
  c.method = p.method();
  switch (p.method()) {
    case VdMakeReservationParms::kNodes:
      c.count = p.nodeCount();
      if (c.count < 1) return decided(kResBadRequest);
      break;
    case VdMakeReservationParms::kHosts:
      for (int i = 0; i < p.hostList().size(); ++i) c.hosts.push_back(p.hostList()[i].c_str());
      if (c.hosts.empty()) return decided(kResBadRequest);
      break;
    case VdMakeReservationParms::kJobStep:
    case VdMakeReservationParms::kJobCommandFile:
      c.method = 9;
      c.step = findStep(p.stepId().c_str(), sender);
      // Only a step that is idle and has no dispatch can have machines reserved for it.
      if (c.step == nullptr || c.step->state != STATE_IDLE || c.step->has_dispatch) return decided(kResBadStep);
      // Binding a job's steps is its owner's (or an administrator's) to ask.
      if (p.method() == VdMakeReservationParms::kJobCommandFile && !p.administrator() &&
          ownerOf(c.step->job_id) != p.user().c_str())
        return decided(kResNotAuthorised);
      break;
    default:
      return decided(kResBadRequest);
  }
  auto* r = new Reservation();
  r->createRid(p.host(), p.number());
  r->setStartTime(start);
  r->setDuration(p.duration());
  // Bit 1 of the mode means shared and bit 2 remove-on-idle, so a mode of 3 sets both.
  r->setShared((p.mode() & 1) != 0 ? 1 : 0);
  r->setRemoveOnIdle((p.mode() & 2) != 0 ? 1 : 0);
  r->setState(RESERVATION_WAITING);
  r->owner() = p.user();
  // A group in the request wins; otherwise the user's group from the admin file is used, which may
  // be empty.
  r->owningGroup() = p.group().length() > 0 ? p.group() : string(defaultGroup(p.user().c_str()).c_str());
  copyList(p.userList(), r->users());
  copyList(p.groupList(), r->groups());
  r->setCreated(at);
  // A new reservation holds no machines yet, so there is nothing to keep. Start and duration were
  // set above, as chooseMachines needs them for the window.
  int rc = chooseMachines(*r, c, {});
  if (rc != kResOk) {
    vd::freeElement(r);
    return decided(rc);
  }
  // Method 10 binds every step of the job: the reservation carries them
  // from its first copy on.
  std::vector<StepEntry*> bound;
  if (p.method() == VdMakeReservationParms::kJobCommandFile) {
    Job* j = model().jobs.job(c.step->job_id);
    UiLink<JobStep>* at_step = nullptr;
    for (JobStep* s = j != nullptr ? j->firstStep(at_step) : nullptr; s != nullptr; s = j->nextStep(at_step)) {
      StepEntry* e = model().jobs.find(s->id().c_str());
      // Steps the job table does not hold and steps that have finished are left unbound.
      if (e == nullptr || finalState(e->state)) continue;
      bound.push_back(e);
      r->boundSteps().insert(string(e->id.c_str()));
    }
  }
  if (!commitReservation(r, p.user().c_str())) return kResBadRequest;  // not decided: a retry may succeed
  // Done after the commit, so no step is tied to a reservation that failed to be stored. id was
  // copied from the probe earlier, so r is not needed here.
  for (StepEntry* e : bound) bindStep(*e, id);
  Scheduler::instance().trigger("a reservation was made");
  return decided(kResOk);
}

class MakeReservation : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || e == nullptr) {
      vd::freeElement(e);
      dprintfx(D_ALWAYS, "MakeReservation: the request from %s does not read.\n", peer()->describe().c_str());
      vd::sendAck(*stream_, kResBadRequest);
      return;
    }
    stream_->skiprecord();
    // Frees the request on each way out of the method. p is only another view of the same object
    // and must not be freed.
    std::unique_ptr<Element, void (*)(Element*)> owned(e, vd::freeElement);
    auto* p = dynamic_cast<VdMakeReservationParms*>(e);
    int rc = kResBadRequest;
    if (p == nullptr) {
      dprintfx(D_ALWAYS, "MakeReservation: %s sent a %s, not a reservation request.\n", peer()->describe().c_str(),
               e->type_name());
    } else if (!fromClusterDaemon() || !sameHost(peer()->host.c_str(), p->host().c_str())) {
      // Only the queue daemon that numbered it speaks for a request.
      dprintfx(D_ALWAYS, "MakeReservation: %s may not make reservation %s.%d.r; it is refused.\n",
               peer()->describe().c_str(), p->host().c_str(), p->number());
      rc = kResNotAuthorised;
    } else {
      // The lock covers the decision alone: it is released at the end of this block, before the
      // answer goes onto the network.
      std::unique_lock<std::shared_mutex> g(model().lock);
      rc = decideMake(*p, peer()->host.c_str());
    }
    vd::sendAck(*stream_, rc);
  }
};

// ---- ReservationSync 132 ----

class ReservationSync : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromClusterDaemon() ? 0 : 1; }
  void do_command() override {
    const std::string sender = peer()->host.c_str();
    std::vector<Reservation*> theirs;
    stream_->decode();
    bool ok = true;
    // The list is a run of reservations closed by an integer. The integer ends the loop normally;
    // another type or an element that does not decode ends it with ok false.
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(*stream_, e) || e == nullptr) {
        ok = false;
        break;
      }
      if (e->sub_type() == kTypeReservation) {
        theirs.push_back(static_cast<Reservation*>(e));
        continue;
      }
      if (e->sub_type() != kTypeInteger) ok = false;
      vd::freeElement(e);
      break;
    }
    // No merge has begun at this point, so a list that breaks off half way leaves the table
    // untouched. The reservations read so far still belong to this method and are freed.
    if (!ok || !stream_->skiprecord()) {
      dprintfx(D_ALWAYS, "ReservationSync: the list of %s does not read; nothing is merged.\n", sender.c_str());
      for (Reservation* r : theirs) vd::freeElement(r);
      status_ = 0;
      return;
    }
    std::vector<Reservation*> answer;
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      int adopted = 0, replaced = 0;
      for (Reservation* r : theirs) {
        if (!sameHost(r->host().c_str(), sender)) {
          dprintfx(D_ALWAYS, "ReservationSync: %s sent reservation %s of another queue daemon; it is skipped.\n",
                   sender.c_str(), r->id().c_str());
          vd::freeElement(r);
          continue;
        }
        Reservation* mine = reservations().find(r->id().c_str());
        // The copy with the higher update count wins and a tie keeps ours: with 4 here, a sent
        // copy at 3 or 4 is dropped and one at 5 replaces it. Reservations that are already over
        // are not adopted.
        if (reservationOver(r->state()) || (mine != nullptr && mine->updateCount() >= r->updateCount())) {
          vd::freeElement(r);
          continue;
        }
        (mine == nullptr ? adopted : replaced) += 1;
        // The table takes r over, so it is not freed here. By the end of the loop each pointer in
        // theirs has been freed or handed over, and only the vector's size is used after that.
        reservations().put(r);
      }
      // Noted under the machine's own name, and also when the sender had no reservations, since an
      // empty list is a completed sync too.
      if (MachineRecord* m = model().find(sender)) reservations().synced.insert(m->name);
      // Copies are made while the lock is held, so the slow writing below works on objects nobody
      // else can change. They include reservations the sender did not mention, which is how it
      // gets back what it lost.
      for (auto& it : reservations().all())
        if (sameHost(it.second->host().c_str(), sender)) answer.push_back(new Reservation(*it.second));
      dprintfx(D_RESERVATION | D_NEGOTIATE,
               "ReservationSync: %s sent %d reservations: %d adopted, %d replaced; %d sent back.\n", sender.c_str(),
               static_cast<int>(theirs.size()), adopted, replaced, static_cast<int>(answer.size()));
    }
    if (!answer.empty()) Scheduler::instance().trigger("reservations came back");
    stream_->encode();
    stream_->setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueueDaemon, vd::kCmdReservationSync));
    // Runs to the end even after a failed write, because each copy must still be freed.
    for (Reservation* r : answer) {
      Element* e = r;
      if (ok && !stream_->route(e)) ok = false;
      vd::freeElement(r);
    }
    // The integer that closes the list, matching the one that closes the sender's list above.
    Element* marker = Element::allocate_int(-1);
    ok = ok && stream_->route(marker) && stream_->endofrecord(1);
    vd::freeElement(marker);
    // The sender confirms the answer with an integer whose value is not looked at; only its
    // arrival counts. If it does not come, status_ becomes 0, but the merge made above stands.
    int zero = -1;
    stream_->decode();
    if (!ok || !xdr_int(stream_->xdrs(), &zero)) {
      dprintfx(D_ALWAYS, "ReservationSync: %s did not take the answer.\n", sender.c_str());
      status_ = 0;
      return;
    }
    stream_->skiprecord();
  }
};

// ---- ChangeReservation 165 ----

enum ChangeKind { kText, kInt, kList, kUnknown };

// Decides how a change's value is laid out on the wire, and so which field of Change is filled.
// applyChanges reads that same field for each code, so a new code has to be added to both in
// agreement.
ChangeKind kindOf(int code) {
  switch (code) {
    case 0: case 9: case 10: case 19: case 20:
      return kText;
    case 1: case 2: case 3: case 4: case 5: case 17: case 18:
      return kInt;
    case 6: case 7: case 8: case 11: case 12: case 13: case 14: case 15: case 16:
      return kList;
  }
  return kUnknown;
}

// Beside code, only the field that kindOf selects is set; the other two keep their defaults.
struct Change {
  int code = 0;
  std::string text;
  int value = 0;
  std::vector<std::string> list;
};

// Reads the change list; false (*rc set) when it does not read.
bool readChanges(VdStream& s, std::vector<Change>* out, int* rc) {
  int n = 0;
  if (!xdr_int(s.xdrs(), &n)) return false;
  // The count is checked before anything is read with it. When the stream itself fails, *rc is
  // left as the caller set it.
  if (n < 1 || n > kMaxChanges) {
    *rc = kResBadRequest;
    return false;
  }
  for (int i = 0; i < n; ++i) {
    Change c;
    if (!xdr_int(s.xdrs(), &c.code)) return false;
    switch (kindOf(c.code)) {
      case kText: {
        string t;
        if (!s.route(t)) return false;
        c.text = t.c_str();
        break;
      }
      case kInt:
        if (!xdr_int(s.xdrs(), &c.value)) return false;
        break;
      case kList: {
        int count = 0;
        // The bound is tested before the loop so that a bad count cannot drive it. An empty list
        // passes here; applyChanges refuses it for the host changes, while for users and groups it
        // is allowed.
        if (!xdr_int(s.xdrs(), &count) || count < 0 || count > vd::kMaxWireCount) return false;
        for (int k = 0; k < count; ++k) {
          string t;
          if (!s.route(t)) return false;
          c.list.push_back(t.c_str());
        }
        break;
      }
      // The length of an unknown attribute's value cannot be told, so the changes after it cannot
      // be found and the whole request is refused.
      case kUnknown:
        dprintfx(D_ALWAYS, "ChangeReservation: attribute %d does not exist.\n", c.code);
        *rc = kResBadRequest;
        return false;
    }
    out->push_back(c);
  }
  return true;
}

// how is 0 to replace, 1 to add and -1 to remove. With a list of a, b and names b, c the results
// are b, c for 0; a, b, c for 1; and a for -1. Names being added are checked against the result so
// far, so repeated ones go in once.
void setList(Vector<string>& list, const std::vector<std::string>& names, int how) {
  Vector<string> out(0, 5);
  if (how != 0)
    for (int i = 0; i < list.size(); ++i)
      if (how > 0 || std::find(names.begin(), names.end(), list[i].c_str()) == names.end()) out.insert(list[i]);
  if (how >= 0)
    for (const std::string& n : names)
      if (!out.find(string(n.c_str()), nullptr)) out.insert(string(n.c_str()));
  list = out;
}

// Applies `changes` in order to `r` (a copy); a result code.
int applyChanges(Reservation& r, const std::vector<Change>& changes, const std::string& requester, bool* start_moved) {
  // The loop only records how machines are to be chosen, and a later choice replaces an earlier
  // one. The choosing waits until the end, when the window is final. Left at method 0, the present
  // machines are kept.
  NodeChoice c;
  std::vector<std::string> hosts = nodesOf(r);
  time_t at = vd::Clock::now();
  for (const Change& ch : changes) {
    switch (ch.code) {
      case 0: {
        long start = vd::readStartTime(ch.text.c_str(), at);
        if (start < 0) return kResBadChange;
        r.setStartTime(start);
        *start_moved = true;
        break;
      }
      // Moves the start by minutes from wherever the earlier changes left it: 90 adds 5400 seconds
      // and -30 takes off 1800.
      case 1: {
        // 64 bits: 60 times a large int of minutes leaves the int range.
        long long start = static_cast<long long>(r.startTime()) + 60LL * ch.value;
        if (start < 0) return kResBadChange;
        r.setStartTime(static_cast<time_t>(start));
        *start_moved = true;
        break;
      }
      // Stored without a test, as the check after the loop judges the final duration. The relative
      // form below is tested at once: 30 minutes changed by -30 gives 0 and is refused.
      case 2: r.setDuration(ch.value); break;
      case 3: {
        long long minutes = static_cast<long long>(r.duration()) + ch.value;
        if (minutes < 1 || minutes > INT_MAX) return kResBadDuration;
        r.setDuration(static_cast<int>(minutes));
        break;
      }
      case 4:
      case 5: {
        // A count changes what the list's earlier changes chose, else what
        // the reservation holds.
        long long now_held = static_cast<long long>(c.method == 6 ? c.hosts.size() : hosts.size());
        if (c.method == 4) now_held = c.count;
        long long count = ch.code == 4 ? ch.value : now_held + ch.value;
        if (count < 1 || count > INT_MAX) return kResBadChange;
        // Starting afresh clears a host list or step left by an earlier change.
        c = NodeChoice();
        c.method = 4;
        c.count = static_cast<int>(count);
        break;
      }
      case 6:
        if (ch.list.empty()) return kResBadChange;
        c = NodeChoice();
        c.method = 6;
        c.hosts = ch.list;
        break;
      // Adding and removing both end in a full host list. A reservation holding a and b that adds
      // c and then removes a goes through a, b, c to b, c. Since this is method 6, the machines
      // that stay must also still be reservable.
      case 7:
      case 8: {
        if (ch.list.empty()) return kResBadChange;
        std::vector<std::string> now = c.method == 6 ? c.hosts : hosts;
        for (const std::string& h : ch.list) {
          auto same = [&](const std::string& n) { return sameHost(n, h); };
          if (ch.code == 7 && std::none_of(now.begin(), now.end(), same)) now.push_back(h);
          if (ch.code == 8) now.erase(std::remove_if(now.begin(), now.end(), same), now.end());
        }
        if (now.empty()) return kResBadChange;
        c = NodeChoice();
        c.method = 6;
        c.hosts = now;
        break;
      }
      case 9: {
        StepEntry* e = findStep(ch.text, requester);
        if (e == nullptr || e->state != STATE_IDLE || e->has_dispatch) return kResBadStep;
        c = NodeChoice();
        c.method = 9;
        c.step = e;
        break;
      }
      case 10:
        // The library submits a job command file and sends its first step.
        return kResBadChange;
      case 11: setList(r.users(), ch.list, 0); break;
      case 12: setList(r.users(), ch.list, 1); break;
      case 13: setList(r.users(), ch.list, -1); break;
      case 14: setList(r.groups(), ch.list, 0); break;
      case 15: setList(r.groups(), ch.list, 1); break;
      case 16: setList(r.groups(), ch.list, -1); break;
      case 17: r.setShared(ch.value != 0 ? 1 : 0); break;
      case 18: r.setRemoveOnIdle(ch.value != 0 ? 1 : 0); break;
      // An owner is required, so an empty text is refused; the owning group below may be emptied.
      case 19:
        if (ch.text.empty()) return kResBadChange;
        r.owner() = ch.text.c_str();
        break;
      case 20: r.owningGroup() = ch.text.c_str(); break;
      default: return kResBadChange;
    }
  }
  if (r.duration() < 1) return kResBadDuration;
  // Tested only when the start was changed, so a reservation that is about to begin, or has begun,
  // can still have its other attributes altered.
  if (*start_moved && r.startTime() < at + reservationSetupTime()) return kResStartTooSoon;
  return chooseMachines(r, c, hosts);
}

class ChangeReservation : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    string typed;
    std::vector<Change> changes;
    int rc = kResBadRequest;
    stream_->decode();
    // Each read depends on the one before it. When one fails, rc holds the refusal and no change
    // is tried, but the record is still skipped and an answer still written.
    bool read = stream_->route(typed) && readChanges(*stream_, &changes, &rc);
    stream_->skiprecord();
    // The answer carries the id as typed until change() finds the reservation and puts its full id
    // here.
    std::string id = typed.c_str();
    if (read) rc = change(typed.c_str(), changes, &id);
    stream_->encode();
    string answer(id.c_str());
    if (!xdr_int(stream_->xdrs(), &rc) || !stream_->route(answer) || !stream_->endofrecord(1)) status_ = 0;
  }

 private:
  int change(const std::string& typed, const std::vector<Change>& changes, std::string* id) {
    const std::string user = peer()->userName().c_str();
    const bool admin = peer()->isVandrelAdministrator();
    std::unique_lock<std::shared_mutex> g(model().lock);
    Reservation* r = reservations().lookup(typed, peer()->host.c_str());
    if (r == nullptr) return kResNotFound;
    *id = r->id().c_str();
    if (!admin && user != r->owner().c_str()) return kResNotAuthorised;
    if (reservationOver(r->state())) return kResBadState;
    // The changes are tried on a copy. A refusal part way through the list just frees the copy,
    // and the live reservation never shows half the changes.
    auto* copy = new Reservation(*r);
    bool start_moved = false;
    int rc = applyChanges(*copy, changes, peer()->host.c_str(), &start_moved);
    // The start may be moved only while the reservation is waiting. Asked after applyChanges, so
    // an error in the changes themselves is reported first.
    if (rc == kResOk && start_moved && r->state() != RESERVATION_WAITING) rc = kResBadState;
    if (rc != kResOk) {
      dprintfx(D_ALWAYS, "ChangeReservation: %s of %s is refused: %d (%s); nothing changes.\n", id->c_str(),
               user.c_str(), rc, reservation_rc(rc));
      vd::freeElement(copy);
      return rc;
    }
    if (!commitReservation(copy, user)) return kResBadChange;
    Scheduler::instance().trigger("a reservation changed");
    return kResOk;
  }
};

// ---- RemoveReservation 166 ----

class RemoveReservation : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    int rc = kResBadRequest, count = 0;
    stream_->decode();
    Element* e = nullptr;
    // Stays null both when the element does not decode and when it is of another type. e keeps the
    // element in either case, and it is freed once below, after remove() has finished with q.
    QueryParms* q = nullptr;
    if (Element::route_decode(*stream_, e) && e != nullptr) q = dynamic_cast<QueryParms*>(e);
    stream_->skiprecord();
    if (q != nullptr) {
      Actor a = actingUser(*peer(), *q);
      rc = a.valid ? remove(*q, a, &count) : kResNotAuthorised;
    } else {
      dprintfx(D_ALWAYS, "RemoveReservation: the request from %s does not read.\n", peer()->describe().c_str());
    }
    vd::freeElement(e);
    stream_->encode();
    if (!xdr_int(stream_->xdrs(), &rc) || !xdr_int(stream_->xdrs(), &count) || !stream_->endofrecord(1)) status_ = 0;
  }

 private:
  int remove(QueryParms& q, const Actor& a, int* count) {
    std::unique_lock<std::shared_mutex> g(model().lock);
    Vector<string>& ids = q.reservationList();
    // "all" counts only as the single entry. It then means the same as an empty list: whatever
    // this user may remove.
    bool all = ids.size() == 1 && strcasecmp(ids[0].c_str(), "all") == 0;
    std::vector<std::string> chosen;
    // Named reservations are all checked before any is ended, so one unknown id or one owned by
    // somebody else refuses the whole request. In the other branch reservations the user may not
    // remove are passed over without an error.
    if (ids.size() > 0 && !all) {
      for (int i = 0; i < ids.size(); ++i) {
        Reservation* r = reservations().lookup(ids[i].c_str(), peer()->host.c_str());
        if (r == nullptr) return kResNotFound;
        if (!a.admin && a.user != r->owner().c_str()) return kResNotAuthorised;
        // Ids are kept rather than pointers, and each is looked up again below, because ending a
        // reservation may change the table.
        chosen.push_back(r->id().c_str());
      }
    } else {
      for (auto& it : reservations().all())
        if (a.admin || a.user == it.second->owner().c_str()) chosen.push_back(it.first);
    }
    // Built before the loop so that the hosts are looked up once, in the index as it stood before
    // any reservation was ended.
    HeldBy onHosts(q.hostList());
    // A filter with an empty list does not narrow, and those given must all match: a user list and
    // a host list together leave only that user's reservations on those hosts.
    auto narrowed = [&](Reservation& r) {
      if (q.userList().size() > 0 && !q.userList().find(r.owner(), nullptr)) return false;
      if (q.groupList().size() > 0 && !q.groupList().find(r.owningGroup(), nullptr)) return false;
      if (q.hostList().size() > 0 && !onHosts.holds(r)) return false;
      return true;
    };
    for (const std::string& id : chosen) {
      Reservation* r = reservations().find(id);
      if (r == nullptr || !narrowed(*r)) continue;
      endReservation(id, ("removed by " + a.user).c_str());
      // Counts what passed the filters. If nothing did, the result is still kResOk with a count of
      // 0.
      ++*count;
    }
    return kResOk;
  }
};

// ---- BindReservation 167 ----

class BindReservation : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    int type = 0;
    Vector<string> steps(0, 5);
    string typed;
    stream_->decode();
    // The type number in front of the vector is checked before the vector is read, so a request of
    // another shape is turned away early.
    bool read = xdr_int(stream_->xdrs(), &type) && type == kTypeStringVector && stream_->route(steps) &&
                stream_->route(typed);
    stream_->skiprecord();
    int rc = kResBadRequest;
    if (!read) {
      dprintfx(D_ALWAYS, "BindReservation: the request from %s does not read.\n", peer()->describe().c_str());
    } else if (steps.size() == 0) {
      dprintfx(D_ALWAYS, "BindReservation: %s names no step.\n", peer()->describe().c_str());
    } else {
      rc = bind(steps, typed.c_str());
      if (rc != kResOk)
        dprintfx(D_ALWAYS, "BindReservation: %s is refused: %d (%s); nothing is bound.\n", peer()->describe().c_str(),
                 rc, reservation_rc(rc));
    }
    vd::sendAck(*stream_, rc);
  }

 private:
  int bind(Vector<string>& typed_steps, const std::string& typed) {
    const std::string user = peer()->userName().c_str();
    const bool admin = peer()->isVandrelAdministrator();
    const std::string host = peer()->host.c_str();
    std::unique_lock<std::shared_mutex> g(model().lock);
    Reservation* r = nullptr;
    // An empty name asks to unbind. r then stays null, and each later test on r separates the two
    // uses.
    if (!typed.empty()) {
      r = reservations().lookup(typed, host);
      if (r == nullptr) return kResNotFound;
      if (reservationOver(r->state())) return kResBadState;
    }
    std::vector<StepEntry*> chosen;
    for (int i = 0; i < typed_steps.size(); ++i) {
      std::string t = typed_steps[i].c_str();
      std::vector<StepEntry*> of;
      // A name may be a step or a whole job. The step is tried first; a job then stands for each
      // of its steps that the table holds, with the requester's host added if the plain name is
      // unknown.
      if (StepEntry* e = findStep(t, host)) {
        of.push_back(e);
      } else {
        Job* j = model().jobs.job(t);
        if (j == nullptr) j = model().jobs.job(host + "." + t);
        UiLink<JobStep>* at = nullptr;
        for (JobStep* s = j != nullptr ? j->firstStep(at) : nullptr; s != nullptr; s = j->nextStep(at))
          if (StepEntry* e = model().jobs.find(s->id().c_str())) of.push_back(e);
      }
      if (of.empty()) return kResBadStep;
      for (StepEntry* e : of) {
        // Binding needs an idle step without a dispatch, while unbinding only needs one that has
        // not finished.
        if (finalState(e->state) || (r != nullptr && (e->state != STATE_IDLE || e->has_dispatch))) return kResBadStep;
        std::string owner = ownerOf(e->job_id);
        if (!admin && owner != user) return kResNotAuthorised;
        // The right to use the reservation is judged by the step's owner and group, not by who is
        // asking, so an administrator cannot bind a step whose owner may not use it.
        if (r != nullptr && !r->canUse(string(owner.c_str()), e->step->stepVars().group())) return kResNotAuthorised;
        // Naming a job and also one of its steps would list that step twice.
        if (std::find(chosen.begin(), chosen.end(), e) == chosen.end()) chosen.push_back(e);
      }
    }
    const std::string rid = r != nullptr ? r->id().c_str() : "";
    // Reached only when every named step has passed, so a refusal binds none of them. An empty rid
    // removes the binding.
    for (StepEntry* e : chosen) bindStep(*e, rid);
    if (r != nullptr) {
      // The bound steps' list travels with the reservation.
      auto* copy = new Reservation(*r);
      commitReservation(copy, user);
    }
    Scheduler::instance().trigger(rid.empty() ? "steps were unbound" : "steps were bound");
    return kResOk;
  }
};

// ---- QueryReservations 168 ----

constexpr int kQueryAll = 0x1, kQueryUser = 0x8, kQueryGroup = 0x10, kQueryHost = 0x40, kQueryId = 0x800;

class QueryReservations : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    QueryParms* q = readQueryParms(*stream_, "QueryReservations");
    if (q == nullptr) {
      status_ = 0;
      return;
    }
    std::vector<Element*> answer;
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      const int f = q->queryFlags();
      HeldBy onHosts(q->hostList());
      // The ids asked for, each looked up once.
      std::set<Reservation*> named;
      // Ids that match nothing are passed over, so they shorten the answer rather than fail it.
      // The set holds addresses of live reservations, which is enough because it is used only
      // under this lock.
      for (int i = 0; (f & kQueryId) != 0 && i < q->reservationList().size(); ++i)
        if (Reservation* r = reservations().lookup(q->reservationList()[i].c_str(), peer()->host.c_str())) named.insert(r);
      // Without one of these flags the answer is empty. The "all" flag adds no condition, while
      // the others each narrow the result: user and host together return only reservations that
      // match both.
      if ((f & (kQueryAll | kQueryUser | kQueryGroup | kQueryHost | kQueryId)) != 0) {
        for (auto& it : reservations().all()) {
          Reservation& r = *it.second;
          if ((f & kQueryUser) != 0 && !q->userList().find(r.owner(), nullptr)) continue;
          if ((f & kQueryGroup) != 0 && !q->groupList().find(r.owningGroup(), nullptr)) continue;
          if ((f & kQueryHost) != 0 && !onHosts.holds(r)) continue;
          if ((f & kQueryId) != 0 && named.count(&r) == 0) continue;
          // Copied under the lock, so sorting and writing can follow after it is released;
          // answerObjects frees the copies.
          answer.push_back(new Reservation(r));
        }
      }
    }
    // The table walks its ids as texts ("node1.10.r" before "node1.2.r"):
    // the answer goes by queue daemon, then by number, as they were made.
    std::stable_sort(answer.begin(), answer.end(), [](Element* a, Element* b) {
      return reservation_id_compare(static_cast<Reservation*>(a)->id(), static_cast<Reservation*>(b)->id()) < 0;
    });
    // Its lists and flags were read throughout the walk, so it is freed only now.
    vd::freeElement(q);
    if (!answerObjects(*stream_, vd::kCmdQueryReservations, answer)) status_ = 0;
  }
};

}  // namespace

// Ties the six reservation commands to their handlers. ReservationSync and QueryReservations also
// write their code into the answer's route word, so those two must match what is set here.
void addReservationRequests(CommandTable& table) {
  table.set(vd::kCmdMakeReservation, "MakeReservation", CommandDriver<MakeReservation>::run);
  table.set(vd::kCmdReservationSync, "ReservationSync", CommandDriver<ReservationSync>::run);
  table.set(vd::kCmdChangeReservation, "ChangeReservation", CommandDriver<ChangeReservation>::run);
  table.set(vd::kCmdRemoveReservation, "RemoveReservation", CommandDriver<RemoveReservation>::run);
  table.set(vd::kCmdBindReservation, "BindReservation", CommandDriver<BindReservation>::run);
  table.set(vd::kCmdQueryReservations, "QueryReservations", CommandDriver<QueryReservations>::run);
}

}  // namespace cm
