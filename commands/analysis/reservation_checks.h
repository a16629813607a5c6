// The advance reservations of the analysis: the lookup in the cluster's
// table, the three tests of one machine against a step, and the two
// checks of the driver (1 failed and reported, 0 passes, -1 cannot
// decide). A reservation's end and whether a bound step may outlast it
// are the central manager's (vdapi/config/reservation_settings.h), and a
// step's hard wall-clock limit is its current one; an unlimited limit
// never ends.
#ifndef COMMANDS_ANALYSIS_RESERVATION_CHECKS_H
#define COMMANDS_ANALYSIS_RESERVATION_CHECKS_H

#include <string>

#include "commands/analysis/analysis_tables.h"

// Fills the table from the inputs' reservations (copies, each with its id).
void BuildReservationTable(StepAnalysis& a, const AnalysisInputs& in);

const VDQDS_RESERVATION* Find_VDQDS_RESERVATION(const StepAnalysis& a, const std::string& id);
// 1 when the reservation is known and the owner, or a member of the
// step's group, may use it.
int IsAllowedToUseReservationID(const StepAnalysis& a, const std::string& id, const std::string& user,
                                const std::string& group);
// The first reservation of the machine's list in the table that holds it
// now (SETUP, ACTIVE or ACTIVE_SHARED), or that waits (WAITING); null when
// none.
const VDQDS_RESERVATION* MachineHasActiveReservation(const StepAnalysis& a, VdMachine* m);
const VDQDS_RESERVATION* MachineHasWaitingReservation(const StepAnalysis& a, VdMachine* m);

// 1 the machine's reservations leave the step on it, 0 they keep it off
// (*line names the machine and the reservation), -1 null argument or no
// clock.
int MachinesReservationTest1(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step,
                             std::string* line);
int MachinesReservationTest2(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step,
                             std::string* line);
int MachinesReservationTest3(const StepAnalysis& a, const VDQ_MACH_INFO* m, const VDQ_STEP* step,
                             std::string* line);

int BasicReservationCheck(const StepAnalysis& a, const VDQ_STEP* step);
int BasicReservationCheck2(const StepAnalysis& a, const VDQ_STEP* step);

#endif
