// Reservation: machines set aside from a start time for a duration, for
// the users and groups it names. The central manager keeps them in a tree
// by id ("host.N.r"); the queue daemon numbers new ones; the query
// interface reads them by the 3800 codes.
//
// Shared by reference count (the tree holds one); readers of a reservation
// the central manager may change take its lock (rwLock) for read.
#ifndef VDAPI_MODEL_RESERVATION_H
#define VDAPI_MODEL_RESERVATION_H

#include <ctime>

#include "common/vector.h"
#include "vdapi/model/context.h"
#include "vdapi/sync/semaphore.h"

enum ReservationState {
  RESERVATION_WAITING = 0,
  RESERVATION_SETUP = 1,
  RESERVATION_ACTIVE = 2,
  RESERVATION_ACTIVE_SHARED = 3,
  RESERVATION_CANCEL = 4,
  RESERVATION_COMPLETE = 5,
};

// The long name ("WAITING", ... "UNDEFINED" for any other value) and the
// abbreviation ("W", ... "U") the listings print. Static text.
const char* reservation_state_string(int state);
const char* reservation_state_abbreviation(int state);

class Reservation : public Context {
 public:
  Reservation() {}
  // A copy of every field but the lock and the reference count.
  Reservation(const Reservation& other);
  Reservation& operator=(const Reservation&) = delete;

  int sub_type() const override { return kTypeReservation; }
  const char* type_name() const override { return "Reservation"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The id "host.N.r" from the queue daemon's host and number.
  void createRid(const string& host, int number);
  string& id() { return id_; }
  const string& host() const { return host_; }
  int number() const { return number_; }

  time_t startTime() const { return start_; }
  void setStartTime(time_t t) { start_ = t; }
  // Minutes.
  int duration() const { return duration_; }
  void setDuration(int minutes) { duration_ = minutes; }
  // The expected end: start + 60 × duration.
  time_t endTime() const { return start_ + 60 * static_cast<time_t>(duration_); }
  time_t actualEndTime() const { return actual_end_; }
  void setActualReservationEndTime(time_t t) { actual_end_ = t; }

  Vector<string>& nodes() { return nodes_; }
  Vector<string>& boundSteps() { return steps_; }
  Vector<string>& users() { return users_; }
  Vector<string>& groups() { return groups_; }
  int shared() const { return shared_; }
  void setShared(int on) { shared_ = on; }
  int removeOnIdle() const { return remove_on_idle_; }
  void setRemoveOnIdle(int on) { remove_on_idle_ = on; }
  int state() const { return state_; }
  void setState(int state) { state_ = state; }
  string& owner() { return owner_; }
  string& owningGroup() { return group_; }
  time_t created() const { return created_; }
  void setCreated(time_t t) { created_ = t; }
  string& modifiedBy() { return modified_by_; }
  time_t modified() const { return modified_; }
  void setModified(time_t t) { modified_ = t; }
  int updateCount() const { return update_count_; }
  void incrementUpdateCount() { ++update_count_; }

  // Whether `user` may run in it: the owner, or a listed user, or (when
  // `group` is given) a member of a listed group.
  bool canUse(const string& user, const string& group = string());

  // One line for traces: id, state, start, duration, owner.
  string to_string();
  // The record as the history file keeps it, appended to `out`: one line,
  // the fields in table order separated by tabs, lists joined by commas,
  // ended by a newline. A tab, comma or newline inside a text is written
  // as a blank, so the line always splits back into its fields.
  void getHistory(string& out) const;
  // Fills this reservation from one line getHistory wrote (the newline may
  // be missing). False, with the reservation unchanged, when the line does
  // not have the fields.
  bool readHistory(const char* line);

  Semaphore& rwLock() { return lock_; }

 private:
  string id_;
  string host_;
  int number_ = 0;
  time_t start_ = 0;
  int duration_ = 0;
  Vector<string> nodes_{0, 5};
  Vector<string> steps_{0, 5};
  int shared_ = 0;
  int remove_on_idle_ = 0;
  int state_ = RESERVATION_WAITING;
  string owner_;
  string group_;
  time_t created_ = 0;
  string modified_by_;
  time_t modified_ = 0;
  Vector<string> users_{0, 5};
  Vector<string> groups_{0, 5};
  int update_count_ = 0;
  time_t actual_end_ = 0;
  Semaphore lock_{1, 0};
};

// Completes a reservation id typed as "[host.]rid[.r]" into "host.rid.r",
// with `localHost` when no host is given. 0 on success, -1 when the text is
// not of that form (id left unchanged).
int formFullRid(string& id, const string& localHost);

// The order of reservation ids ("host.number.r"): by host text (strcmp),
// then by number. Below, at or above 0 as `a` sorts before, with or after
// `b`. An id that does not parse sorts by its whole text against the host.
int reservation_id_compare(const string& a, const string& b);

#endif
