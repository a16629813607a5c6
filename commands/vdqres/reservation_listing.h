// vdqres' listings of the reservations an answer holds: the standard
// table, the long blocks and the raw lines, each row read from one object
// of the answer and kept or left out by the time window.
#ifndef COMMANDS_VDQRES_RESERVATION_LISTING_H
#define COMMANDS_VDQRES_RESERVATION_LISTING_H

#include <string>
#include <vector>

namespace vdqres {

// One reservation's fields (3800-3814) as the listings print them.
struct ReservationRecord {
  std::string id;
  long start = 0;
  int duration = 0;
  std::vector<std::string> nodes;
  std::vector<std::string> steps;
  int shared = 0;
  int remove_on_idle = 0;
  int state = 0;
  std::string owner;
  std::string group;
  long created = 0;
  std::string modified_by;
  long modified = 0;
  std::vector<std::string> users;
  std::vector<std::string> groups;

  // Start + 60 × duration, in 64 bits (60 times a large duration leaves
  // the int range).
  long long expectedEnd() const { return static_cast<long long>(start) + 60LL * duration; }
};

// Reads `object` of a reservation answer: every field with `all`, else
// those of the standard listing (3800, 3801, 3802, 3803, 3807, 3808).
// False when any read fails (the object is then skipped).
bool readRecord(void* object, bool all, ReservationRecord* r);

// The time window of -b and -e (seconds since the epoch).
struct Window {
  bool begin_set = false;
  long begin = 0;
  bool end_set = false;
  long end = 0;
  // Shown with -b only when it ends after the begin time, with -e only
  // when it starts before the end time (both strict).
  bool shows(const ReservationRecord& r) const;
};

// The standard listing's heading and ruler, and one row.
void printStandardHeading();
void printStandardRow(ReservationRecord& r);
// The long block and the raw line; `shortNames` (-s) shortens the id's,
// the nodes' and the steps' host names first.
void printLongBlock(ReservationRecord& r, bool shortNames);
void printRawLine(ReservationRecord& r, bool shortNames);

// -s: "host.domain.N.r" becomes "host.N.r" (".N.r" kept whole); an id
// without that form stays as it is.
std::string shortReservationId(const std::string& id);

}  // namespace vdqres

#endif
