/*
 * Works out a reservation's end and overrun rule from the current settings at each call.
 */
#include "vdapi/config/reservation_settings.h"

#include "vdapi/config/configuration.h"
#include "vdapi/config/defaults.h"
#include "vdapi/model/reservation.h"
#include "vdapi/sync/clock.h"

namespace vd {

time_t reservationEnd(const Reservation& r) {
  // Multiplying before dividing keeps the seconds: 30 minutes at scale 60 add 1800 / 60 = 30.
  return r.startTime() + 60 * static_cast<time_t>(r.duration()) / timerScale();
}

// An unrecognised value reads as false.
bool reservationCanBeExceeded() { return parseBool(param("RESERVATION_CAN_BE_EXCEEDED").c_str()) == 1; }

}  // namespace vd
