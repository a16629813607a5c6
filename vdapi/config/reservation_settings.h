// How long a reservation lasts and whether a bound step may outlast it,
// read one way by the central manager (its clock and its matcher) and by
// the step analysis of vdq -s, so that both judge a reservation alike.
#ifndef VDAPI_CONFIG_RESERVATION_SETTINGS_H
#define VDAPI_CONFIG_RESERVATION_SETTINGS_H

#include <ctime>

class Reservation;

namespace vd {

// The end of `r`: its start plus its duration in minutes, the minutes
// divided by TIMER_SCALE (a test cluster runs a reservation's life in
// seconds; the start stays a wall-clock time). Any thread.
time_t reservationEnd(const Reservation& r);

// RESERVATION_CAN_BE_EXCEEDED: true when a step bound to a reservation may
// run past the reservation's end (true, yes, 1 in any case). Any thread.
bool reservationCanBeExceeded();

}  // namespace vd

#endif
