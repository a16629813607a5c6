// The reservation clock's moves, one row per state and moment.
#include <gtest/gtest.h>

#include "negotiator/reservations.h"
#include "vdapi/model/reservation.h"

namespace {

// Each row calls cm::nextReservationState once with made-up times, so the moves are checked
// without a cluster or a real clock.
TEST(ReservationClockTest, EachStateMovesAtItsMoment) {
  // With the setup below, SETUP is due at 99940, the start at 100000 and the end at 100600. Each
  // boundary belongs to the later state: 99939 still expects WAITING, 99940 already SETUP.
  const time_t start = 100000, end = start + 600;
  const int setup = 60;
  struct Row {
    const char* what;
    int state;
    bool shared;
    bool remove_on_idle;
    // Decides the outcome only together with remove_on_idle: at 100010, true keeps ACTIVE and
    // false gives COMPLETE. It does not prolong a reservation, as the shared row at 100600 shows.
    bool in_use;
    time_t now;
    int next;
  };
  // One call may skip states: WAITING at 100001 goes straight to ACTIVE, and at 100605 to
  // COMPLETE.
  const Row rows[] = {
      {"waiting before the setup time", RESERVATION_WAITING, false, false, false, start - setup - 1,
       RESERVATION_WAITING},
      {"waiting at the setup time", RESERVATION_WAITING, false, false, false, start - setup, RESERVATION_SETUP},
      {"set up before the start", RESERVATION_SETUP, false, false, false, start - 1, RESERVATION_SETUP},
      {"set up at the start", RESERVATION_SETUP, false, false, false, start, RESERVATION_ACTIVE},
      {"shared at the start", RESERVATION_SETUP, true, false, false, start, RESERVATION_ACTIVE_SHARED},
      {"a tick missed the setup", RESERVATION_WAITING, false, false, false, start + 1, RESERVATION_ACTIVE},
      {"active before the end", RESERVATION_ACTIVE, false, false, false, end - 1, RESERVATION_ACTIVE},
      {"active at the end", RESERVATION_ACTIVE, false, false, false, end, RESERVATION_COMPLETE},
      {"shared at the end", RESERVATION_ACTIVE_SHARED, true, false, true, end, RESERVATION_COMPLETE},
      {"waiting past its end", RESERVATION_WAITING, false, false, false, end + 5, RESERVATION_COMPLETE},
      {"remove on idle, a bound step in use", RESERVATION_ACTIVE, false, true, true, start + 10,
       RESERVATION_ACTIVE},
      {"remove on idle, no bound step", RESERVATION_ACTIVE, false, true, false, start + 10, RESERVATION_COMPLETE},
      {"remove on idle waits for the start", RESERVATION_SETUP, false, true, false, start - 1, RESERVATION_SETUP},
      {"cancelled stays", RESERVATION_CANCEL, false, false, false, end + 5, RESERVATION_CANCEL},
      {"complete stays", RESERVATION_COMPLETE, false, false, false, start, RESERVATION_COMPLETE},
  };
  for (const Row& r : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the row's text names the one that
    // failed.
    EXPECT_EQ(cm::nextReservationState(r.state, start, end, r.shared, r.remove_on_idle, r.in_use, r.now, setup), r.next)
        << r.what;
  }
}

TEST(ReservationClockTest, OnlyCancelAndCompleteAreOver) {
  // Walks the integers between the two constants, so a state numbered outside that range would not
  // be checked here.
  for (int s = RESERVATION_WAITING; s <= RESERVATION_COMPLETE; ++s)
    EXPECT_EQ(cm::reservationOver(s), s == RESERVATION_CANCEL || s == RESERVATION_COMPLETE) << s;
}

}  // namespace
