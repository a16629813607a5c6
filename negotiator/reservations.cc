/*
 * Keeps granted reservations in step across three places: the table in memory, the state file, and
 * the matcher's views with their index by machine. tickReservations drives the clock: it works out
 * a state with nextReservationState, stores a changed copy through commitReservation, and hands a
 * completed reservation to endReservation, which unbinds its steps and drops it. A binding is
 * recorded twice, in the step's reservation id and in the reservation's list of bound steps, and
 * bindStep updates both. The table owns its Reservation objects, so a pointer from find is good
 * only until the next put or erase of that id.
 */
#include "negotiator/reservations.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "negotiator/cm_model.h"
#include "negotiator/job_table.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/scheduler.h"
#include "negotiator/state_file.h"
#include "negotiator/usage.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/element.h"
#include "vdapi/config/reservation_settings.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/clock.h"

namespace cm {

namespace {

// The non-final steps bound to `id`: those that hold no machines, and
// those that do. Read from the reservation's own list of bound steps, so a
// reservation's cost is its steps', not the queue's.
void boundSteps(const std::string& id, std::vector<StepEntry*>* waiting, std::vector<StepEntry*>* holding) {
  Reservation* r = reservations().find(id);
  if (r == nullptr) return;
  JobTable& jobs = model().jobs;
  Vector<string>& list = r->boundSteps();
  for (int i = 0; i < list.size(); ++i) {
    StepEntry* e = jobs.find(list[i].c_str());
    // The list alone is not proof: an entry counts only if the job table still knows the step, it
    // is not final, and the step itself names this reservation.
    if (e == nullptr || e->step == nullptr || finalState(e->state) || id != e->step->reservationId().c_str()) continue;
    bool holds = e->has_dispatch || jobs.holding().count(e->id) != 0;
    std::vector<StepEntry*>* to = holds ? holding : waiting;
    // A step id listed twice is still returned once, so endReservation does not unbind or vacate
    // it twice.
    if (std::find(to->begin(), to->end(), e) == to->end()) to->push_back(e);
  }
}

}  // namespace

// The state follows from the times alone, except that an over state never changes; a start moved
// later can therefore take SETUP back to WAITING. With start 1000, end 2000 and setup 60, the
// answer is WAITING at 939, SETUP from 940, ACTIVE from 1000 and COMPLETE from 2000. The end is
// tested first, so a reservation whose whole window has passed completes without becoming active.
int nextReservationState(int state, time_t start, time_t end, bool shared, bool remove_on_idle, bool in_use,
                         time_t now, int setup) {
  if (reservationOver(state)) return state;
  if (now >= end) return RESERVATION_COMPLETE;
  if (now >= start) {
    // Idleness counts only once the start has come; before that a reservation without steps just
    // waits.
    if (remove_on_idle && !in_use) return RESERVATION_COMPLETE;
    return shared ? RESERVATION_ACTIVE_SHARED : RESERVATION_ACTIVE;
  }
  if (now >= start - setup) return RESERVATION_SETUP;
  return RESERVATION_WAITING;
}

bool reservationOver(int state) { return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE; }

ReservationTable::~ReservationTable() { clear(); }

void ReservationTable::clear() {
  for (auto& r : table_) vd::freeElement(r.second);
  table_.clear();
  view_at_.clear();
  decided.clear();
  synced.clear();
}

Reservation* ReservationTable::find(const std::string& id) {
  auto it = table_.find(id);
  return it != table_.end() ? it->second : nullptr;
}

Reservation* ReservationTable::lookup(const std::string& typed, const std::string& requester) {
  string id(typed.c_str());
  // formFullRid completes `id` in place; a non-zero result means the typed text is no reservation
  // id.
  if (formFullRid(id, string(requester.c_str())) != 0) return nullptr;
  if (Reservation* r = find(id.c_str())) return r;
  // The host may be typed short or in full.
  std::string full = id.c_str();
  // The search starts before the closing ".r", so it finds the dot between host and number:
  // "node1.12.r" gives host "node1", and atoi reads 12 and stops at the next dot.
  size_t dot = full.rfind('.', full.size() - 3);
  if (dot == std::string::npos) return nullptr;
  std::string host = full.substr(0, dot);
  int number = atoi(full.c_str() + dot + 1);
  for (auto& r : table_)
    if (r.second->number() == number && vd::nameCompare(r.second->host().c_str(), host.c_str()) == 0) return r.second;
  return nullptr;
}

bool ReservationTable::put(Reservation* r) {
  string line;
  r->getHistory(line);
  std::string id = r->id().c_str();
  // The state file is written before memory is touched, so a failed write leaves the table and the
  // views as they were.
  if (!stateFile().storeReservation(id, line.c_str())) {
    vd::freeElement(r);
    return false;
  }
  auto it = table_.find(id);
  if (it != table_.end()) {
    // A caller may put back the very object the table holds; only a different, replaced one is
    // freed.
    if (it->second != r) vd::freeElement(it->second);
    it->second = r;
  } else {
    table_.emplace(id, r);
  }
  putView(*r);
  return true;
}

void ReservationTable::erase(const std::string& id) {
  // The file entry is removed even when memory does not know the id.
  stateFile().removeReservation(id);
  auto it = table_.find(id);
  if (it == table_.end()) return;
  vd::freeElement(it->second);
  table_.erase(it);
  // `id` is read here after the table entry is gone, so callers must not pass a reference to the
  // entry's own key.
  eraseView(id);
}

void ReservationTable::load() {
  for (auto& r : table_) vd::freeElement(r.second);
  table_.clear();
  for (const std::string& line : stateFile().reservationLines()) {
    auto* r = new Reservation();
    if (!r->readHistory(line.c_str()) || r->id().length() == 0) {
      dprintfx(D_ALWAYS, "A reservation of the state file does not read; it is left out: %s\n", line.c_str());
      vd::freeElement(r);
      continue;
    }
    table_[r->id().c_str()] = r;
  }
  refreshViews();
}

// Each name is resolved once and then remembered until refreshViews empties the cache, so a
// changed host name is noticed only then. The returned reference holds until that moment too, as
// later insertions do not move the stored strings.
const std::string& ReservationTable::canonical(const string& name) {
  std::string key = name.c_str();
  auto known = canonical_.find(key);
  if (known == canonical_.end()) known = canonical_.emplace(key, vd::canonicalHostName(name.c_str()).c_str()).first;
  return known->second;
}

void ReservationTable::refreshViews() {
  canonical_.clear();
  // The remembered slots are positions in the model's list, so both must be emptied together.
  view_at_.clear();
  model().reservations.clear();
  model().reservations_by_machine.clear();
  for (auto& it : table_) putView(*it.second);
}

void ReservationTable::putView(Reservation& r) {
  std::string id = r.id().c_str();
  if (reservationOver(r.state())) {
    eraseView(id);
    return;
  }
  ReservationView v;
  v.id = id;
  v.state = r.state();
  v.start = static_cast<double>(r.startTime());
  v.end = static_cast<double>(vd::reservationEnd(r));
  for (int i = 0; i < r.nodes().size(); ++i) v.machines.insert(canonical(r.nodes()[i]));
  std::vector<ReservationView>& views = model().reservations;
  auto& byMachine = model().reservations_by_machine;
  auto at = view_at_.find(id);
  // A known id keeps its slot, which leaves the other index entries valid; a new one goes to the
  // end.
  size_t slot = at != view_at_.end() ? at->second : views.size();
  if (at != view_at_.end()) {
    // The old machines leave the index while the old view is still in its slot; once it is
    // overwritten, the list of machines to clean up is lost.
    for (const std::string& m : views[slot].machines) {
      std::vector<size_t>& list = byMachine[m];
      list.erase(std::remove(list.begin(), list.end(), slot), list.end());
      if (list.empty()) byMachine.erase(m);
    }
    views[slot] = std::move(v);
  } else {
    views.push_back(std::move(v));
    view_at_[id] = slot;
  }
  for (const std::string& m : views[slot].machines) byMachine[m].push_back(slot);
}

// Removes a view without shifting the others, so only one other view needs renumbering. With four
// views and slot 1 freed, the view in slot 3 moves to 1, each 3 in its machines' lists becomes 1,
// and the list shrinks to three.
void ReservationTable::eraseView(const std::string& id) {
  auto at = view_at_.find(id);
  if (at == view_at_.end()) return;
  std::vector<ReservationView>& views = model().reservations;
  auto& byMachine = model().reservations_by_machine;
  size_t slot = at->second, last = views.size() - 1;
  for (const std::string& m : views[slot].machines) {
    std::vector<size_t>& list = byMachine[m];
    list.erase(std::remove(list.begin(), list.end(), slot), list.end());
    if (list.empty()) byMachine.erase(m);
  }
  // The last view takes the freed place.
  if (slot != last) {
    // The index and the slot map are corrected before the move, because the move empties the
    // machines and the id they are read from.
    for (const std::string& m : views[last].machines)
      std::replace(byMachine[m].begin(), byMachine[m].end(), last, slot);
    view_at_[views[last].id] = slot;
    views[slot] = std::move(views[last]);
  }
  views.pop_back();
  view_at_.erase(at);
}

ReservationTable& reservations() {
  static ReservationTable t;
  return t;
}

bool commitReservation(Reservation* r, const std::string& by) {
  r->incrementUpdateCount();
  r->modifiedBy() = by.c_str();
  r->setModified(vd::Clock::now());
  std::string host = r->host().c_str();
  // The queue daemon is told only after the state file holds the change. On success `r` belongs to
  // the table and can still be read below; on failure it is already freed.
  if (!reservations().put(r)) return false;
  dprintfx(D_RESERVATION | D_NEGOTIATE, "Reservation %s is now %s (update %d).\n", r->id().c_str(),
           reservation_state_string(r->state()), r->updateCount());
  // The order gets a copy of its own, since a later put or erase may free the table's object
  // before the order leaves the outbox.
  Scheduler::instance().send(host, makeChangeReservation(new Reservation(*r)));
  return true;
}

void bindStep(StepEntry& e, const std::string& rid) {
  if (e.step == nullptr) return;
  std::string old = e.step->reservationId().c_str();
  e.step->reservationId() = rid.c_str();
  e.step->requestedReservationId() = "";
  model().jobs.changed(e);
  // The reservations' lists of bound steps follow.
  for (const std::string& id : {old, rid}) {
    Reservation* r = id.empty() ? nullptr : reservations().find(id);
    if (r == nullptr) continue;
    Vector<string>& list = r->boundSteps();
    Vector<string> kept(0, 5);
    for (int i = 0; i < list.size(); ++i)
      if (e.id != list[i].c_str()) kept.insert(list[i]);
    if (id == rid) kept.insert(string(e.id.c_str()));
    list = kept;
  }
  dprintfx(D_RESERVATION | D_NEGOTIATE, "Step %s is bound to \"%s\" (was \"%s\").\n", e.id.c_str(), rid.c_str(),
           old.c_str());
  Scheduler::instance().send(e.schedd, makeJobBind(e.id, rid));
}

void endReservation(const std::string& id, const char* why) {
  Reservation* r = reservations().find(id);
  if (r == nullptr) return;
  time_t end = vd::Clock::now();
  // Copied now because the erase below frees `r`, and the removal order still needs the host.
  std::string host = r->host().c_str();
  std::vector<StepEntry*> waiting, holding;
  // Gathered before any unbinding, because bindStep rewrites the list that boundSteps walks.
  boundSteps(id, &waiting, &holding);
  dprintfx(D_ALWAYS, "Reservation %s ends: %s; %d bound steps wait, %d hold machines.\n", id.c_str(), why,
           static_cast<int>(waiting.size()), static_cast<int>(holding.size()));
  // Every bound step leaves it, a running one too: otherwise a vacated
  // step would keep the id of a reservation that no longer exists, and
  // the next cycle would end it as Not Run. The unbind goes first on the
  // queue daemon's queue, so the step comes back from its vacate unbound.
  for (StepEntry* e : waiting) bindStep(*e, "");
  bool exceed = vd::reservationCanBeExceeded();
  for (StepEntry* e : holding) {
    bindStep(*e, "");
    // When reservations may be exceeded, the step loses its binding but keeps running on its
    // machines.
    if (exceed) continue;
    dprintfx(D_NEGOTIATE, "Step %s is vacated: its reservation %s ended.\n", e->id.c_str(), id.c_str());
    Scheduler::instance().send(e->schedd, makeJobTerminate(e->id, ownerOf(e->job_id), 1));
  }
  reservations().erase(id);
  Scheduler::instance().send(host, makeRemoveReservation(id, static_cast<int>(end)));
  Scheduler::instance().trigger("a reservation ended");
}

bool tickReservations() {
  std::unique_lock<std::shared_mutex> g(model().lock);
  time_t at = vd::Clock::now();
  int setup = reservationSetupTime();
  bool changed = false;
  std::vector<std::string> ids;
  // The ids are copied first because endReservation erases from the table during the pass, which
  // would break an iteration over it.
  for (auto& it : reservations().all()) ids.push_back(it.first);
  for (const std::string& id : ids) {
    Reservation* r = reservations().find(id);
    if (r == nullptr) continue;
    std::vector<StepEntry*> waiting, holding;
    boundSteps(id, &waiting, &holding);
    bool in_use = !waiting.empty() || !holding.empty();
    int next = nextReservationState(r->state(), r->startTime(), vd::reservationEnd(*r), r->shared() != 0,
                                    r->removeOnIdle() != 0, in_use, at, setup);
    if (next == r->state()) continue;
    changed = true;
    // Completion before the end time can only come from the idle rule. This is settled before the
    // commit, which frees `r`.
    bool idle_end = next == RESERVATION_COMPLETE && at < vd::reservationEnd(*r);
    // The new state goes on a copy, so if the write fails the stored reservation keeps its old
    // state and the next tick tries again.
    auto* copy = new Reservation(*r);
    copy->setState(next);
    if (next == RESERVATION_COMPLETE) copy->setActualReservationEndTime(at);
    if (!commitReservation(copy, "root")) continue;
    if (next == RESERVATION_COMPLETE) endReservation(id, idle_end ? "REMOVE_ON_IDLE and no bound step" : "its end came");
  }
  if (changed) Scheduler::instance().trigger("a reservation changed state");
  return changed;
}

std::string unknownReservation(const std::string& rid) {
  if (rid.empty() || reservations().find(rid) != nullptr) return "";
  std::string host;
  // The length test keeps the unsigned subtraction from wrapping on a very short id.
  size_t dot = rid.size() > 3 ? rid.rfind('.', rid.size() - 3) : std::string::npos;
  if (dot != std::string::npos) host = rid.substr(0, dot);
  // Its queue daemon may still bring it back through its synchronisation.
  MachineRecord* m = host.empty() ? nullptr : model().find(host);
  // An empty answer means "wait": the host is a configured queue daemon that has not synchronised
  // yet. An unknown host, or one already synchronised, cannot bring the reservation back.
  if (m != nullptr && m->configured.schedd_host && reservations().synced.count(m->name) == 0) return "";
  return "the reservation " + rid + " is not known";
}

int reservationSetupTime() {
  string v = param("RESERVATION_SETUP_TIME");
  // Unset or negative values give 60, while text that is not a number reads as 0 and is accepted.
  // The scaled result is cut to whole seconds: 60 at a scale of 100 becomes 0, and then no
  // reservation passes through SETUP.
  int s = v.length() > 0 ? atoi(v.c_str()) : 60;
  return (s >= 0 ? s : 60) / vd::timerScale();
}

// Ten seconds before scaling, worked out in milliseconds so that a scaled period can be a fraction
// of a second.
double reservationTick() { return vd::scaleInterval(10 * 1000) / 1000.0; }

}  // namespace cm
