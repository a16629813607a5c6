/*
 * Turns one object of a reservation answer into a ReservationRecord and prints it as a table row,
 * a long block or a raw line. readRecord copies the fields out of the object, Window::shows then
 * decides on the copy, and one of the print functions formats it. The long and raw forms need a
 * record read with `all`, since they print fields the short read leaves at their defaults. They
 * gather their text in a Block and write it once, while the standard row is a single message
 * already.
 */
#include "commands/vdqres/reservation_listing.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "commands/support/ruler_texts.h"
#include "vdapi/api/data_codes.h"
#include "vdapi/base/hosts.h"
#include "vdapi/base/ids.h"
#include "vdapi/base/times.h"
#include "vdapi/client/query_api.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/reservation.h"

namespace vdqres {

namespace {

constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// The text arrives as an allocated string that this function must free. A null value is read as
// empty text and still counts as success; only a nonzero return code is a failure.
bool readText(void* o, VdDataCode code, std::string* out) {
  char* value = nullptr;
  if (vd_get_data(o, code, &value) != 0) return false;
  *out = value != nullptr ? value : "";
  free(value);
  return true;
}

bool readInt(void* o, VdDataCode code, int* out) { return vd_get_data(o, code, out) == 0; }

// The value is fetched into a real time_t and then converted, so the call never writes through a
// pointer to a different type.
bool readTime(void* o, VdDataCode code, long* out) {
  time_t value = 0;
  if (vd_get_data(o, code, &value) != 0) return false;
  *out = static_cast<long>(value);
  return true;
}

// Lists are always delivered, an empty one as a list with no entries.
bool readList(void* o, VdDataCode code, std::vector<std::string>* out) {
  char** list = nullptr;
  if (vd_get_data(o, code, &list) != 0) return false;
  out->clear();
  // The array ends at its null entry. Each string is copied before it is freed, and the array
  // itself goes last.
  for (char** p = list; p != nullptr && *p != nullptr; ++p) {
    out->push_back(*p);
    free(*p);
  }
  free(list);
  return true;
}

std::string timeText(long t) {
  char buffer[kNlsTimeSize];
  return NLS_Time_r(buffer, t);
}

const char* yesNo(int flag) { return flag != 0 ? "yes" : "no"; }

// Rewrites the record in place. The domain helpers take a char pointer, so each name is first
// copied into a writable, null-terminated buffer; the result is assigned back while that buffer
// still exists.
void shorten(ReservationRecord& r) {
  r.id = shortReservationId(r.id);
  for (std::string& n : r.nodes) {
    std::vector<char> text(n.begin(), n.end());
    text.push_back('\0');
    n = trim_domain(text.data(), 1);
  }
  for (std::string& s : r.steps) {
    std::vector<char> text(s.begin(), s.end());
    text.push_back('\0');
    s = chop_domain(text.data());
  }
}

// A reservation's lines, each formatted through the catalogue as dprintfx
// formats it, go out in one write: a listing of 10^4 reservations is
// 170,000 lines, and the printer writes each message at once.
class Block {
 public:
  string& piece() { return piece_; }
  // Appends the last formatted piece but does not clear it, so every piece must be written afresh
  // before the next take(), or the old text would be added twice.
  void take() { text_ += piece_; }
  void flush() {
    // The text is passed as an argument to "%s", not as the format, so a percent sign inside a
    // name is printed as it stands.
    dprintfx(kPlain, "%s", text_.c_str());
    text_ = string();
  }

 private:
  string piece_;
  string text_;
};

void printEntries(Block& b, const std::vector<std::string>& list) {
  for (const std::string& e : list) {
    dprintfToBuf(b.piece(), 0x83, 52, 28, "                   %1$s\n", e.c_str());
    b.take();
  }
}

// A raw field and its separator.
void rawText(Block& b, const std::string& text) {
  dprintfToBuf(b.piece(), 0x83, 14, 403, "%1$s", text.c_str());
  b.take();
  dprintfToBuf(b.piece(), 0x83, 14, 629, "!");
  b.take();
}
void rawNumber(Block& b, long value) {
  dprintfToBuf(b.piece(), 0x83, 14, 628, "%1$ld", value);
  b.take();
  dprintfToBuf(b.piece(), 0x83, 14, 629, "!");
  b.take();
}
// Entries are joined by commas and the field is closed by "!" unless it is the last one. With the
// count written before it, the users ann and bob give "2!ann,bob!", and an empty list gives "0!!",
// so the number of fields stays the same.
void rawList(Block& b, const std::vector<std::string>& list, bool last = false) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      dprintfToBuf(b.piece(), 0x83, 1, 102, ",");
      b.take();
    }
    dprintfToBuf(b.piece(), 0x83, 14, 403, "%1$s", list[i].c_str());
    b.take();
  }
  if (!last) {
    dprintfToBuf(b.piece(), 0x83, 14, 629, "!");
    b.take();
  }
}

}  // namespace

// The reads are chained with &&, so the first failure stops the rest and leaves the record partly
// filled. A caller must drop the record when this returns false.
bool readRecord(void* o, bool all, ReservationRecord* r) {
  bool ok = readText(o, VD_GetReservationID, &r->id) && readTime(o, VD_GetReservationStartTime, &r->start) &&
            readInt(o, VD_GetReservationDuration, &r->duration) && readList(o, VD_GetReservationMachines, &r->nodes) &&
            readInt(o, VD_GetReservationStatus, &r->state) && readText(o, VD_GetReservationOwner, &r->owner);
  if (!ok || !all) return ok;
  return readList(o, VD_GetReservationJobs, &r->steps) && readInt(o, VD_GetReservationModeShared, &r->shared) &&
         readInt(o, VD_GetReservationModeRemoveOnIdle, &r->remove_on_idle) &&
         readText(o, VD_GetReservationGroup, &r->group) && readTime(o, VD_GetReservationCreateTime, &r->created) &&
         readText(o, VD_GetReservationModifiedBy, &r->modified_by) &&
         readTime(o, VD_GetReservationModifyTime, &r->modified) && readList(o, VD_GetReservationUsers, &r->users) &&
         readList(o, VD_GetReservationGroups, &r->groups);
}

// A reservation starting at 400 for 10 minutes is expected to end at 1000: a begin time of 999
// shows it, one of 1000 does not. An unset bound excludes nothing.
bool Window::shows(const ReservationRecord& r) const {
  if (begin_set && !(r.expectedEnd() > begin)) return false;
  if (end_set && !(r.start < end)) return false;
  return true;
}

// Splits at the second dot from the right, then cuts the host part at its first dot. For
// "node1.example.com.12.r" the host is "node1.example.com" and the result "node1.12.r"; that
// result, given again, has no dot in its host and comes back unchanged. The test for r == 0 keeps
// r - 1 from wrapping around.
std::string shortReservationId(const std::string& id) {
  if (id.size() < 5) return id;
  size_t r = id.rfind('.');
  size_t n = r == std::string::npos || r == 0 ? std::string::npos : id.rfind('.', r - 1);
  if (n == std::string::npos || n == 0) return id;
  std::string host = id.substr(0, n);
  size_t dot = host.find('.');
  if (dot == std::string::npos) return id;
  return host.substr(0, dot) + id.substr(n);
}

void printStandardHeading() {
  dprintfx(0x83, 52, 10, "ID                       Owner      ST  Start Time Duration #Nodes\n");
  // The precisions cut the dashes to the column widths. The two last groups of three stand
  // together without a space and make the six columns under "#Nodes"; the whole ruler is 66 wide,
  // as are the heading and an ordinary row.
  std::string ruler =
      string::format("%-24.24s %-10.10s %-2.2s %-11.11s %-8.8s %-3.3s%-3.3s", vd::rulerDashes(167, ""),
                     vd::rulerDashes(173, ""), vd::rulerDashes(169, ""), vd::rulerDashes(168, ""),
                     vd::rulerDashes(174, ""), vd::rulerDashes(170, ""), vd::rulerDashes(170, ""))
          .c_str();
  dprintfx(0x83, 15, 6, "%1$s\n", ruler.c_str());
}

void printStandardRow(ReservationRecord& r) {
  std::vector<char> id(r.id.begin(), r.id.end());
  id.push_back('\0');
  // Works on a writable copy, so the record keeps its full id; 24 is the width of the id column.
  trunc_reservation_id(id.data(), 24);
  time_t start = static_cast<time_t>(r.start);
  struct tm at;
  memset(&at, 0, sizeof at);
  localtime_r(&start, &at);
  // tm_mon counts from 0, hence the + 1. The day is left-aligned and the time zero-padded: 5
  // March, 09:07 prints as " 3/5  09:07", which fills the 11 columns of the start time.
  std::string row = string::format("%-24.24s %-10.10s %2s %2d/%-2d %02d:%02d %8d %6d", id.data(), r.owner.c_str(),
                                   reservation_state_abbreviation(r.state), at.tm_mon + 1, at.tm_mday, at.tm_hour,
                                   at.tm_min, r.duration, static_cast<int>(r.nodes.size()))
                        .c_str();
  dprintfx(0x83, 15, 6, "%1$s\n", row.c_str());
}

// With shortNames the caller's record itself is changed, not a copy. Each statement below formats
// a piece and then calls line() after a comma, which guarantees that order.
void printLongBlock(ReservationRecord& r, bool shortNames) {
  if (shortNames) shorten(r);
  Block b;
  auto line = [&] { b.take(); };
  dprintfToBuf(b.piece(), 0x83, 52, 11, "=============== Reservation %1$s ===============\n", r.id.c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 12, "               ID: %1$s\n", r.id.c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 13, "    Creation Time: %1$s\n", timeText(r.created).c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 14, "            Owner: %1$s\n", r.owner.c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 15, "            Group: %1$s\n", r.group.c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 16, "       Start Time: %1$s\n", timeText(r.start).c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(r.duration)), line();
  dprintfToBuf(b.piece(), 0x83, 52, 18, "Expected End Time: %1$s\n", timeText(static_cast<long>(r.expectedEnd())).c_str()),
      line();
  dprintfToBuf(b.piece(), 0x83, 52, 19, "           SHARED: %1$s\n", yesNo(r.shared)), line();
  dprintfToBuf(b.piece(), 0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yesNo(r.remove_on_idle)), line();
  dprintfToBuf(b.piece(), 0x83, 52, 21, "           Status: %1$s\n", reservation_state_string(r.state)), line();
  dprintfToBuf(b.piece(), 0x83, 52, 22, "      Modified By: %1$s\n", r.modified_by.c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 23, "Modification Time: %1$s\n", timeText(r.modified).c_str()), line();
  dprintfToBuf(b.piece(), 0x83, 52, 24, "            Users: %1$ld\n", static_cast<long>(r.users.size())), line();
  printEntries(b, r.users);
  dprintfToBuf(b.piece(), 0x83, 52, 25, "           Groups: %1$ld\n", static_cast<long>(r.groups.size())), line();
  printEntries(b, r.groups);
  dprintfToBuf(b.piece(), 0x83, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(r.nodes.size())), line();
  printEntries(b, r.nodes);
  dprintfToBuf(b.piece(), 0x83, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(r.steps.size())), line();
  printEntries(b, r.steps);
  b.flush();
}

// Fields follow each other by position without labels, so adding or moving one changes the format
// for whatever reads these lines. The lists carry their count in front, and the last list has no
// closing separator.
void printRawLine(ReservationRecord& r, bool shortNames) {
  if (shortNames) shorten(r);
  Block b;
  rawText(b, r.id);
  rawText(b, timeText(r.created));
  rawText(b, r.owner);
  rawText(b, r.group);
  rawText(b, timeText(r.start));
  rawNumber(b, r.duration);
  rawText(b, timeText(static_cast<long>(r.expectedEnd())));
  // The remove-when-idle flag comes before the shared flag here, the
  // other way round from the long listing.
  rawText(b, yesNo(r.remove_on_idle));
  rawText(b, yesNo(r.shared));
  rawText(b, reservation_state_string(r.state));
  rawText(b, r.modified_by);
  rawText(b, timeText(r.modified));
  rawNumber(b, static_cast<long>(r.users.size()));
  rawList(b, r.users);
  rawNumber(b, static_cast<long>(r.groups.size()));
  rawList(b, r.groups);
  rawNumber(b, static_cast<long>(r.nodes.size()));
  rawList(b, r.nodes);
  rawNumber(b, static_cast<long>(r.steps.size()));
  rawList(b, r.steps, true);
  // The newline is assigned straight to the piece, with no catalogue lookup, and so replaces the
  // last text formatted there.
  b.piece() = "\n";
  b.take();
  b.flush();
}

}  // namespace vdqres
