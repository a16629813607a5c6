// The reservations this central manager granted: the table by id, kept in
// the state file, the views the matcher honours, the clock that moves
// them through their states, and the orders that keep the queue daemons'
// copies current (ChangeReservation 124, RemoveReservation 125, JobBind
// 126). The central manager is authoritative; each queue daemon keeps a
// copy of those made through it. Everything here is guarded by the model
// lock; orders are handed to the scheduler's outbox, never sent here.
// The rules: docs/central-manager.md ("Reservations").
#ifndef NEGOTIATOR_RESERVATIONS_H
#define NEGOTIATOR_RESERVATIONS_H

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vdapi/framework/command_table.h"

class Reservation;

namespace cm {

struct StepEntry;

// The result codes of the reservation requests.
enum ReservationRc {
  kResOk = 0,
  kResBadRequest = -1,
  kResNotAuthorised = -2,
  kResNotFound = -7,
  kResStartTooSoon = -10,
  kResNoNodes = -11,
  kResBadStep = -14,
  kResBadState = -15,
  kResConflict = -16,
  kResBadDuration = -17,
  kResBadChange = -18,
};

// What the clock does to a reservation at `now`: its next state (the same
// when nothing is due). `setup` is RESERVATION_SETUP_TIME in seconds;
// `in_use` whether a step bound to it is Idle or running (REMOVE_ON_IDLE
// ends an active one without).
int nextReservationState(int state, time_t start, time_t end, bool shared, bool remove_on_idle, bool in_use,
                         time_t now, int setup);
// Whether the reservation's state is over (CANCEL, COMPLETE).
bool reservationOver(int state);

class ReservationTable {
 public:
  ~ReservationTable();

  // By exact id; null when unknown.
  Reservation* find(const std::string& id);
  // A typed id ("[host.]rid[.r]", the host completed with `requester`),
  // its host compared as a host name; null when unknown or not an id.
  Reservation* lookup(const std::string& typed, const std::string& requester);
  std::map<std::string, Reservation*>& all() { return table_; }

  // Stores `r` (taken over) in memory and in the state file, replacing a
  // reservation of the same id; false (logged, r freed, nothing changed)
  // when the state file could not be written.
  bool put(Reservation* r);
  // Drops `id` from memory and the state file.
  void erase(const std::string& id);
  // Reads the state file (start-up). Replaces what memory holds.
  void load();
  // Rebuilds the matcher's views (the model's reservations) and their
  // index by machine from the whole table; put and erase keep them
  // current one reservation at a time.
  void refreshViews();
  void clear();

  // The answers of the make requests already decided, by id: a repeat
  // gets the first answer.
  std::map<std::string, int> decided;
  // The queue daemons whose reservations came back through a
  // ReservationSync since start-up.
  std::set<std::string> synced;

 private:
  // The view of `r` made again (or dropped when it is over).
  void putView(Reservation& r);
  void eraseView(const std::string& id);
  const std::string& canonical(const string& name);

  std::map<std::string, Reservation*> table_;
  // Where each id's view stands in the model's views.
  std::unordered_map<std::string, size_t> view_at_;
  // Nodes' canonical names: every reservation names the same few machines.
  std::unordered_map<std::string, std::string> canonical_;
};

// The process's table. Caller holds the model lock.
ReservationTable& reservations();

// Every change of a reservation: the update count raised, the modifier and
// time set, then stored and sent as 124 to the queue daemon that numbered
// it. False when the state file could not be written (`r` freed then).
// Caller holds the model lock for write.
bool commitReservation(Reservation* r, const std::string& by);

// Ends `r` (at its end, by REMOVE_ON_IDLE or by a removal): 125 with the
// actual end, every non-final bound step unbound (126 with ""), those that
// hold machines also vacated unless RESERVATION_CAN_BE_EXCEEDED; it leaves
// the table. Caller holds the model lock for write.
void endReservation(const std::string& id, const char* why);

// Binds (`rid` non-empty) or unbinds step `e` in this daemon's copy and
// sends JobBind 126 to the step's queue daemon. Caller holds the model
// lock for write.
void bindStep(StepEntry& e, const std::string& rid);

// One tick of the reservation clock (the scheduler's thread, every
// RESERVATION_CLOCK seconds scaled): true when a reservation changed.
// Caller holds nothing.
bool tickReservations();

// Why a step bound to `rid` can never run ("" when it may): the
// reservation is unknown, and its queue daemon's reservations came back
// already (or it numbers none). Caller holds the model lock.
std::string unknownReservation(const std::string& rid);

// RESERVATION_SETUP_TIME, seconds. A reservation's setup time and its
// minutes are intervals of this daemon's clock: TIMER_SCALE divides them,
// so a test cluster runs a reservation's life in seconds; its start and
// end stay wall-clock times.
int reservationSetupTime();
// A reservation's end and RESERVATION_CAN_BE_EXCEEDED are the library's
// (vdapi/config/reservation_settings.h), which vdq -s reads alike.
// The clock's period, seconds, scaled.
double reservationTick();

// The requests 123, 132, 165, 166, 167, 168 (reservation_requests.cc).
void addReservationRequests(CommandTable& table);

}  // namespace cm

#endif
