/*
 * Decides whether advance reservations keep a job step from running. BuildReservationTable must
 * run first: it copies the reservations into the analysis, and the lookups and tests here read
 * that table. BasicReservationCheck then looks at the step's own requested and bound reservations,
 * while BasicReservationCheck2 puts the host list's machines through three tests against the
 * reservations they carry. The tests only write a line of text for a failure; the two checks
 * print, and they do so just before returning 1. A -1 travels up unprinted when a null argument,
 * missing data or a failed clock leaves the question open.
 */
#include "commands/analysis/reservation_checks.h"

#include <time.h>

#include "commands/analysis/analysis.h"
#include "commands/analysis/analysis_reports.h"
#include "vdapi/config/reservation_settings.h"
#include "commands/support/fatal_messages.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/element.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"

namespace {

constexpr int kMsg = 0x83;
constexpr int kBuf = 0x82;

// Walks the machine's own list of reservation ids and resolves each in the analysis table, so the
// first match in list order wins. Ids the table does not know, and entries without a reservation
// object, are passed over; callers may therefore use r->reservation of a non-null result without
// testing it. The low to high test relies on the numeric order of the state constants.
const VDQDS_RESERVATION* firstInStates(const StepAnalysis& a, VdMachine* m, int low, int high) {
  if (m == nullptr) return nullptr;
  SimpleVector<string>& ids = m->get_reservation_list();
  for (int i = 0; i < ids.size(); ++i) {
    const VDQDS_RESERVATION* r = Find_VDQDS_RESERVATION(a, ids[i].c_str());
    if (r == nullptr || !r->reservation) continue;
    int state = r->reservation->state();
    if (state >= low && state <= high) return r;
  }
  return nullptr;
}

// The step's current hard wall-clock limit in seconds; negative: none.
long long hardWallClock(const VDQ_STEP* step) {
  // A step that still has its JobStep behind it answers with the limit held there; the limits
  // copied into the VDQ_STEP are used only when the cast fails.
  if (auto* js = dynamic_cast<JobStep*>(step->source_step)) return js->stepVars().wallClockLimit().hard();
  return step->limits ? step->limits->wall_clock_hard : -1;
}

// Needs m->machine() to be non-null, which the three tests check before they build a message.
std::string machineName(const VDQ_MACH_INFO* m) { return m->machine()->name().c_str(); }

// True when a step started now with its hard limit ends by `deadline`.
bool endsBy(const VDQ_STEP* step, time_t now, long long deadline) {
  // A negative limit means the step has no end, so it meets no deadline. Ending exactly on the
  // deadline counts as in time: with now 1000 and a limit of 3600, a deadline of 4600 passes and
  // 4599 does not. The sum is done in long long, so a large limit is not cut to a narrower type.
  long long hard = hardWallClock(step);
  return hard >= 0 && static_cast<long long>(now) + hard <= deadline;
}


}  // namespace

// Appends to the table without clearing it, so a second call on the same analysis would leave
// duplicates, of which the lookup finds the first.
void BuildReservationTable(StepAnalysis& a, const AnalysisInputs& in) {
  a.vdqds_reservation_can_be_exceeded = in.reservation_can_be_exceeded ? 1 : 0;
  for (Reservation* r : in.reservations) {
    if (r == nullptr || r->id().length() == 0) continue;
    // The copy is released through vd::freeElement instead of a plain delete, and the shared
    // pointer lets copies of the table entry share one Reservation.
    std::shared_ptr<Reservation> copy(new Reservation(*r), [](Reservation* x) { vd::freeElement(x); });
    a.global_vec_vdqds_reservation.push_back({r->id().c_str(), copy});
  }
}

// Compares ids exactly, case included. The result points into the analysis's table, so it is good
// only as long as that entry stays in place.
const VDQDS_RESERVATION* Find_VDQDS_RESERVATION(const StepAnalysis& a, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const VDQDS_RESERVATION& r : a.global_vec_vdqds_reservation)
    if (r.reservation_id == id) return &r;
  return nullptr;
}

// An unknown reservation and a refused user both give 0, so a caller that wants to tell them apart
// has to look the id up first, as BasicReservationCheck does. An empty group is allowed and goes
// on to canUse as it is.
int IsAllowedToUseReservationID(const StepAnalysis& a, const std::string& id, const std::string& user,
                                const std::string& group) {
  if (id.empty() || user.empty()) return 0;
  const VDQDS_RESERVATION* r = Find_VDQDS_RESERVATION(a, id);
  if (r == nullptr || !r->reservation) return 0;
  return r->reservation->canUse(string(user.c_str()), string(group.c_str())) ? 1 : 0;
}

const VDQDS_RESERVATION* MachineHasActiveReservation(const StepAnalysis& a, VdMachine* m) {
  return firstInStates(a, m, RESERVATION_SETUP, RESERVATION_ACTIVE_SHARED);
}

const VDQDS_RESERVATION* MachineHasWaitingReservation(const StepAnalysis& a, VdMachine* m) {
  return firstInStates(a, m, RESERVATION_WAITING, RESERVATION_WAITING);
}

// Asks whether another job's hold on the machine shuts the step out. It passes with no active
// reservation, with a shared one, or when the step is bound to the very reservation found; how
// long a bound step may run is left to MachinesReservationTest2.
int MachinesReservationTest1(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step, std::string* line) {
  if (m == nullptr || m->machine() == nullptr || step == nullptr || line == nullptr) return -1;
  const VDQDS_RESERVATION* r = MachineHasActiveReservation(a, m->machine());
  if (r == nullptr) return 1;
  // A shared reservation lets other steps in; one setting up holds its
  // machines as an active one does.
  if (r->reservation->state() == RESERVATION_ACTIVE_SHARED) return 1;
  if (step->reservation_id == r->reservation_id) return 1;
  string text;
  // The two messages differ only in whether the step is bound to some other reservation or to
  // none.
  if (!step->reservation_id.empty()) {
    dprintfToBuf(text, kBuf, 14, 641,
                 "%1$s : Machine has an active not shared reservation (%2$s). Job step has a different reservation "
                 "(%3$s).\n",
                 machineName(m).c_str(), r->reservation_id.c_str(), step->reservation_id.c_str());
  } else {
    dprintfToBuf(text, kBuf, 14, 640,
                 "%1$s : Machine has an active not shared reservation (%2$s). Job step has no reservation.\n",
                 machineName(m).c_str(), r->reservation_id.c_str());
  }
  *line = text.c_str();
  return 0;
}

// Covers only a step bound to the machine's active reservation: its hard limit has to run out by
// the reservation's end. The test is waived when the cluster lets reservations be exceeded, and
// other steps pass here because MachinesReservationTest1 judges them.
int MachinesReservationTest2(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step, std::string* line) {
  if (m == nullptr || m->machine() == nullptr || step == nullptr || line == nullptr) return -1;
  if (a.vdqds_reservation_can_be_exceeded) return 1;
  const VDQDS_RESERVATION* r = MachineHasActiveReservation(a, m->machine());
  if (r == nullptr || step->reservation_id.empty() || step->reservation_id != r->reservation_id) return 1;
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return -1;
  if (endsBy(step, now, static_cast<long long>(vd::reservationEnd(*r->reservation)))) return 1;
  string text;
  dprintfToBuf(text, kBuf, 14, 649,
               "%1$s : Machine has an active reservation (%2$s) that is incompatible with this job step.\n",
               machineName(m).c_str(), r->reservation_id.c_str());
  *line = text.c_str();
  return 0;
}

// A step started now must be over when the waiting reservation begins, whichever reservation the
// step itself has. A step without a hard limit therefore fails on a machine with a waiting
// reservation.
int MachinesReservationTest3(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step, std::string* line) {
  if (m == nullptr || m->machine() == nullptr || step == nullptr || line == nullptr) return -1;
  const VDQDS_RESERVATION* r = MachineHasWaitingReservation(a, m->machine());
  if (r == nullptr) return 1;
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return -1;
  if (endsBy(step, now, static_cast<long long>(r->reservation->startTime()))) return 1;
  string text;
  dprintfToBuf(text, kBuf, 14, 650,
               "%1$s : Machine has a waiting reservation (%2$s) that is incompatible with this job step.\n",
               machineName(m).c_str(), r->reservation_id.c_str());
  *line = text.c_str();
  return 0;
}

// Works in order, and the first failure is the one reported: the requested id, the owner's right
// to use it, then the id the step is bound to. The requested and the bound id are separate fields,
// and either may be empty.
int BasicReservationCheck(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr || a.hostlist_machines.empty()) return -1;
  const std::string& requested = step->requested_reservation_id;
  if (!requested.empty()) {
    // MAKERES is a keyword in place of an id, so it has to be caught before the table lookup,
    // which would otherwise report it as an unknown reservation.
    if (requested == "MAKERES") {
      Print_VDQDS_SimpleBanner(step);
      dprintfx(kMsg, 14, 643,
               "The requested reservation ID of this job step is %1$s. This reservation can not be made at the present "
               "time.\n",
               "MAKERES");
      return 1;
    }
    if (Find_VDQDS_RESERVATION(a, requested) == nullptr) {
      Print_VDQDS_SimpleBanner(step);
      dprintfx(kMsg, 14, 644,
               "The requested reservation ID of this job step is %1$s. This reservation is not known to the Central "
               "Manager at the present time.\n",
               requested.c_str());
      return 1;
    }
  }
  if (step->job == nullptr || step->job->owner.empty()) return -1;
  const std::string& owner = step->job->owner;
  // The requested id is known to be in the table by now, so a 0 here is reported as a refusal of
  // the owner.
  if (!requested.empty() && IsAllowedToUseReservationID(a, requested, owner, step->group) == 0) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 645,
             "The requested reservation ID of this job step is %1$s. However, the owner of this job step (%2$s) is not "
             "allowed to use this reservation.\n",
             requested.c_str(), owner.c_str());
    return 1;
  }
  if (step->reservation_id.empty()) return 0;
  const VDQDS_RESERVATION* bound = Find_VDQDS_RESERVATION(a, step->reservation_id);
  if (bound == nullptr) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 646,
             "The reservation ID of this job step is %1$s. This reservation is not known to the Central Manager at the "
             "present time.\n",
             step->reservation_id.c_str());
    return 1;
  }
  if (!bound->reservation) return -1;
  int state = bound->reservation->state();
  // These two states mean the reservation is not yet open to its steps. In other states the step
  // passes here, and the machines are left to BasicReservationCheck2.
  if (state == RESERVATION_WAITING || state == RESERVATION_SETUP) {
    Print_VDQDS_SimpleBanner(step);
    dprintfx(kMsg, 14, 642,
             "The reservation ID of this job step is %1$s. The job step can not start since the state of this "
             "reservation is: %2$s.\n",
             step->reservation_id.c_str(), state == RESERVATION_WAITING ? "WAITING" : "SETUP");
    return 1;
  }
  return 0;
}

// One machine that passes all three tests is enough, and the search stops there with nothing
// printed. The failure lines are held back until the whole host list has failed, since they matter
// only then.
int BasicReservationCheck2(const StepAnalysis& a, const VDQ_STEP* step) {
  if (step == nullptr) return 0;
  std::vector<std::string> lines;
  for (const VDQ_MACH_INFO* m : a.hostlist_machines) {
    int passed = 0;
    int (*const tests[])(const StepAnalysis&, const VDQ_MACH_INFO*, const VDQ_STEP*, std::string*) = {
        MachinesReservationTest1, MachinesReservationTest2, MachinesReservationTest3};
    // The tests go on after a failure, so one machine can add up to three lines and the report
    // gives each reason that applies.
    for (auto test : tests) {
      std::string line;
      int r = test(a, m, step, &line);
      if (r == -1) return -1;
      if (r == 1) ++passed;
      else lines.push_back(line);
    }
    // The 3 has to match the number of entries in tests; adding a test without changing it would
    // break the pass condition.
    if (passed == 3) return 0;
  }
  Print_VDQDS_SimpleBanner(step);
  if (a.hostListGiven()) {
    dprintfx(kMsg, 14, 647,
             "All machines in the specified host list have one or more job reservations that are incompatible with "
             "this job step.\n");
  } else {
    dprintfx(kMsg, 14, 648,
             "All machines in the Vandrel cluster have one or more job reservations that are incompatible with this "
             "job step.\n");
  }
  NewLine();
  // The line goes in as an argument, not as the format, so a percent sign in a machine name is
  // printed as it stands.
  for (const std::string& line : lines) dprintfx(kMsg, 15, 6, "%1$s\n", line.c_str());
  return 1;
}
