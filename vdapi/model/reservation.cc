#include "vdapi/model/reservation.h"

#include <cctype>
#include <cstring>

#include "vdapi/model/field_types.h"
#include "vdapi/model/spec_machine.h"
#include "vdapi/net/buffer_stream.h"

namespace {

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

void Reservation::createRid(const string& host, int number) {
  host_ = host;
  number_ = number;
  id_ = host;
  id_.appendf(".%d.r", number);
}

bool Reservation::canUse(const string& user, const string& group) {
  if (strcmp(owner_.c_str(), user.c_str()) == 0) return true;
  if (users_.find(user, nullptr)) return true;
  return group.length() > 0 && groups_.find(group, nullptr);
}

string Reservation::to_string() {
  string out;
  out.appendf("%s %s start=%lld duration=%d owner=%s", id_.c_str(), reservation_state_string(state_),
              static_cast<long long>(start_), duration_, owner_.c_str());
  return out;
}

int Reservation::getHistory(string& out) {
  datum none{nullptr, 0};
  VdBufferStream s(&none);
  s.setRouteWord(vd::kRouteHistory);
  Element* self = this;
  if (s.route(self) != 1) return 0;
  for (char c : s.bytes()) out += c;
  return 1;
}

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
  id = full;
  return 0;
}
