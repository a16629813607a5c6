/*
 * Gives a reservation its id, field table, access check and one-line history form, and completes
 * and orders ids. createRid writes an id as host, number and ".r"; formFullRid builds the same
 * form from shorter text and reservation_id_compare takes it apart, so a change of form touches
 * all three. getHistory and readHistory are a pair too: the first writes 19 tab-separated fields,
 * the second accepts exactly that many and reads them by position. Nothing here takes the
 * reservation's lock; that is left to the callers.
 */
#include "vdapi/model/reservation.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_machine.h"

namespace {

// Indexed by ReservationState, so the rows must keep the order of the enum, with
// RESERVATION_COMPLETE last: both lookups use it as their upper bound.
const struct {
  const char* name;
  const char* abbreviation;
} kStateNames[] = {
    {"WAITING", "W"}, {"SETUP", "S"}, {"ACTIVE", "A"}, {"ACTIVE_SHARED", "AS"}, {"CANCEL", "CA"}, {"COMPLETE", "C"},
};

bool allDigits(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

}  // namespace

const char* reservation_state_string(int state) {
  return state >= 0 && state <= RESERVATION_COMPLETE ? kStateNames[state].name : "UNDEFINED";
}

const char* reservation_state_abbreviation(int state) {
  return state >= 0 && state <= RESERVATION_COMPLETE ? kStateNames[state].abbreviation : "U";
}

// The base is built afresh and lock_ is not listed, so it takes its default initializer. A new
// member must be added to this list, or the copy silently keeps that member's default.
Reservation::Reservation(const Reservation& other)
    : Context(),
      id_(other.id_),
      host_(other.host_),
      number_(other.number_),
      start_(other.start_),
      duration_(other.duration_),
      nodes_(other.nodes_),
      steps_(other.steps_),
      shared_(other.shared_),
      remove_on_idle_(other.remove_on_idle_),
      state_(other.state_),
      owner_(other.owner_),
      group_(other.group_),
      created_(other.created_),
      modified_by_(other.modified_by_),
      modified_(other.modified_),
      users_(other.users_),
      groups_(other.groups_),
      update_count_(other.update_count_),
      actual_end_(other.actual_end_) {}

const vd::FieldTable& Reservation::fieldTable() {
  using namespace vd;  // NOLINT: the builder and spec names of this table
  static const Field kFields[] = {
      stringField<&Reservation::id_>(kSpecReservationId, "VD_ReservationId", kEveryDest, kKey),
      int64Field<&Reservation::start_>(kSpecReservationStart, "VD_ReservationStart"),
      intField<&Reservation::duration_>(kSpecReservationDuration, "VD_ReservationDuration"),
      stringVectorField<&Reservation::nodes_>(kSpecReservationNodes, "VD_ReservationNodes"),
      stringVectorField<&Reservation::steps_>(kSpecReservationSteps, "VD_ReservationSteps"),
      intField<&Reservation::shared_>(kSpecReservationShared, "VD_ReservationShared"),
      intField<&Reservation::remove_on_idle_>(kSpecReservationRemoveOnIdle, "VD_ReservationRemoveOnIdle"),
      intField<&Reservation::state_>(kSpecReservationState, "VD_ReservationState"),
      stringField<&Reservation::owner_>(kSpecReservationOwner, "VD_ReservationOwner"),
      stringField<&Reservation::group_>(kSpecReservationGroup, "VD_ReservationGroup"),
      int64Field<&Reservation::created_>(kSpecReservationCreated, "VD_ReservationCreated"),
      stringField<&Reservation::modified_by_>(kSpecReservationModifiedBy, "VD_ReservationModifiedBy"),
      int64Field<&Reservation::modified_>(kSpecReservationModified, "VD_ReservationModified"),
      stringVectorField<&Reservation::users_>(kSpecReservationUsers, "VD_ReservationUsers"),
      stringVectorField<&Reservation::groups_>(kSpecReservationGroups, "VD_ReservationGroups"),
      intField<&Reservation::number_>(kSpecReservationNumber, "VD_ReservationNumber"),
      stringField<&Reservation::host_>(kSpecReservationHost, "VD_ReservationHost"),
      intField<&Reservation::update_count_>(kSpecReservationUpdateCount, "VD_ReservationUpdateCount"),
      int64Field<&Reservation::actual_end_>(kSpecReservationActualEnd, "VD_ReservationActualEnd"),
  };
  static const FieldTable kTable{"Reservation", kFields, countOf(kFields), nullptr};
  return kTable;
}

// Sets the three members together so that they agree: host "c1" and number 7 give "c1.7.r".
void Reservation::createRid(const string& host, int number) {
  host_ = host;
  number_ = number;
  id_ = host;
  id_.appendf(".%d.r", number);
}

bool Reservation::canUse(const string& user, const string& group) {
  if (strcmp(owner_.c_str(), user.c_str()) == 0) return true;
  if (users_.find(user, nullptr)) return true;
  // An empty group skips the list, so it cannot match an empty entry there.
  return group.length() > 0 && groups_.find(group, nullptr);
}

string Reservation::to_string() {
  string out;
  out.appendf("%s %s start=%lld duration=%d owner=%s", id_.c_str(), reservation_state_string(state_),
              static_cast<long long>(start_), duration_, owner_.c_str());
  return out;
}

namespace {

// The replacement is one way: "a,b" is read back as "a b".
void putText(string& out, const string& text) {
  for (const char* p = text.c_str(); *p; ++p) out += (*p == '\t' || *p == ',' || *p == '\n') ? ' ' : *p;
}

// An empty list and a list holding one empty text both write nothing, and getList reads both back
// as an empty list.
void putList(string& out, Vector<string>& list) {
  for (int i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    putText(out, list[i]);
  }
}

// The fields of one history line, split at tabs.
std::vector<std::string> splitLine(const char* line) {
  // Starting with one field makes the count one more than the tabs, so empty fields, even at the
  // end of the line, keep their place.
  std::vector<std::string> fields(1);
  for (const char* p = line; *p && *p != '\n'; ++p) {
    if (*p == '\t') {
      fields.emplace_back();
    } else {
      fields.back() += *p;
    }
  }
  return fields;
}

void getList(const std::string& text, Vector<string>& list) {
  list.clear();
  size_t from = 0;
  while (from < text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    list.insert(string(text.substr(from, comma - from).c_str()));
    // For the last item comma is the text's size, so this steps past the end and stops the loop.
    // "a,,b" gives three items, the middle one empty, while a trailing comma adds none.
    from = comma + 1;
  }
}

bool toNumber(const std::string& text, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Only errno tells an overflow from a genuine extreme value, and strtoll leaves it alone on
  // success, so an old error must be cleared first.
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The 18 tabs getHistory writes, plus one. Adding a field there means changing this count, the
// positions in kNumbers and the assignments in readHistory.
constexpr size_t kHistoryFields = 19;

}  // namespace

void Reservation::getHistory(string& out) const {
  Reservation& r = const_cast<Reservation&>(*this);  // the lists' readers are not const
  string line;
  putText(line, id_);
  line.appendf("\t%lld\t%d\t", static_cast<long long>(start_), duration_);
  putList(line, r.nodes_);
  line += "\t";
  putList(line, r.steps_);
  line.appendf("\t%d\t%d\t%d\t", shared_, remove_on_idle_, state_);
  putText(line, owner_);
  line += "\t";
  putText(line, group_);
  line.appendf("\t%lld\t", static_cast<long long>(created_));
  putText(line, modified_by_);
  line.appendf("\t%lld\t", static_cast<long long>(modified_));
  putList(line, r.users_);
  line += "\t";
  putList(line, r.groups_);
  line.appendf("\t%d\t", number_);
  putText(line, host_);
  line.appendf("\t%d\t%lld\n", update_count_, static_cast<long long>(actual_end_));
  out += line;
}

bool Reservation::readHistory(const char* line) {
  if (line == nullptr) return false;
  std::vector<std::string> f = splitLine(line);
  if (f.size() != kHistoryFields) return false;
  long long n[kHistoryFields] = {};
  const size_t kNumbers[] = {1, 2, 5, 6, 7, 10, 12, 15, 17, 18};
  // All numbers are parsed before the first member is assigned, which is what leaves the
  // reservation unchanged on a bad line.
  for (size_t i : kNumbers) {
    if (!toNumber(f[i], &n[i])) return false;
  }
  id_ = string(f[0].c_str());
  start_ = static_cast<time_t>(n[1]);
  duration_ = static_cast<int>(n[2]);
  getList(f[3], nodes_);
  getList(f[4], steps_);
  shared_ = static_cast<int>(n[5]);
  remove_on_idle_ = static_cast<int>(n[6]);
  state_ = static_cast<int>(n[7]);
  owner_ = string(f[8].c_str());
  group_ = string(f[9].c_str());
  created_ = static_cast<time_t>(n[10]);
  modified_by_ = string(f[11].c_str());
  modified_ = static_cast<time_t>(n[12]);
  getList(f[13], users_);
  getList(f[14], groups_);
  number_ = static_cast<int>(n[15]);
  host_ = string(f[16].c_str());
  update_count_ = static_cast<int>(n[17]);
  actual_end_ = static_cast<time_t>(n[18]);
  return true;
}

// With local host "c1", both "12" and "12.r" become "c1.12.r"; "a.b.12" becomes "a.b.12.r", since
// only the last dot separates the number.
int formFullRid(string& id, const string& localHost) {
  const char* text = id.c_str();
  size_t n = strlen(text);
  // Strip a trailing ".r".
  if (n >= 2 && strcmp(text + n - 2, ".r") == 0) n -= 2;
  // The number is the last dot-separated word; anything before it is the host.
  const char* end = text + n;
  const char* dot = nullptr;
  for (const char* p = text; p < end; ++p) {
    if (*p == '.') dot = p;
  }
  const char* number = dot ? dot + 1 : text;
  size_t numberLen = static_cast<size_t>(end - number);
  if (!allDigits(number, numberLen)) return -1;
  string host = dot ? string(text).substr(0, static_cast<int>(dot - text)) : localHost;
  if (host.length() == 0) return -1;
  string full = host;
  full += ".";
  full += string(number).substr(0, static_cast<int>(numberLen));
  full += ".r";
  // text, dot and number point into id's own characters, so id is replaced only after their last
  // use.
  id = full;
  return 0;
}

namespace {

// Splits "host.number.r" into its host and number; false when the text is
// not of that form.
bool splitRid(const char* id, std::string* host, long* number) {
  size_t n = strlen(id);
  if (n < 4 || strcmp(id + n - 2, ".r") != 0) return false;
  size_t end = n - 2;
  // Walks back over the digits before ".r": for "c1.7.r" end is 4 and at stops at 3, so the host
  // is the 2 characters before the dot.
  size_t at = end;
  while (at > 0 && isdigit(static_cast<unsigned char>(id[at - 1]))) at--;
  if (at == end || at == 0 || id[at - 1] != '.') return false;
  host->assign(id, at - 1);
  *number = strtol(std::string(id + at, end - at).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int reservation_id_compare(const string& a, const string& b) {
  std::string ha, hb;
  long na = 0, nb = 0;
  bool pa = splitRid(a.c_str(), &ha, &na);
  bool pb = splitRid(b.c_str(), &hb, &nb);
  int c = strcmp(pa ? ha.c_str() : a.c_str(), pb ? hb.c_str() : b.c_str());
  // A difference in text decides first. On a tie with an id that does not parse, the unparsed one
  // sorts first, so "c1" comes before "c1.7.r"; two unparsed ids with the same text are equal.
  if (c != 0 || !pa || !pb) return c != 0 ? c : (pa == pb ? 0 : (pa ? 1 : -1));
  // Numbers compare as values, so "c1.9.r" sorts before "c1.10.r", which strcmp would put the
  // other way round.
  return na < nb ? -1 : (na > nb ? 1 : 0);
}
