/*
 * Finds fields in a class's table and its bases, and decides which of them pass under a stream's
 * route word. For encoding, fieldPassage settles what the word and the requested list determine,
 * fieldTravelsNow adds the checks that vary by object or peer, and encodeSelects finally asks the
 * transaction about sub-contexts. Decoding uses the shorter test in decodeAccepts. Lookups by
 * number go through a cache private to each thread, while the list of names is shared and guarded
 * by a mutex.
 */
#include "vdapi/model/field.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/vector.h"
#include "vdapi/model/context.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/type_registry.h"
#include "vdapi/net/vd_stream.h"

namespace {

// Attribute names of the tables registered so far, for specification_name.
struct NameEntry {
  VD_Specification spec;
  const char* name;
};

std::mutex& namesLock() {
  static std::mutex lock;
  return lock;
}

// The caller must hold namesLock. The vector is never deleted, so it stays usable while other
// statics are destroyed at exit.
std::vector<NameEntry>& names() {
  static std::vector<NameEntry>* table = new std::vector<NameEntry>{
      {vd::kEndTag, "VD_EndOfContext"},
      {5001, "VD_ListElements"},
      {5002, "VD_ListUpdateMode"},
      {5003, "VD_ListOwnsElements"},
      {5004, "VD_ListLocateShared"},
  };
  return *table;
}

// Fields that go with a listed one: the queue system priority, by which
// listings order steps, with the system priority; the mark of a step being
// checkpointed, which a listing shows as a state, with the flag word.
struct Companion {
  int listed;
  int also;
};
// The pairs work one way: a request for 40052 also brings 40017, but 40017 alone does not bring
// 40052.
constexpr Companion kCompanions[] = {{40052, 40017}, {40012, 40035}};

}  // namespace

namespace {

// The fields found last on this thread, by table and number: a decode
// looks up the same few dozen fields for every object of an answer, and
// the tables of a step and its bases hold hundreds.
struct FoundField {
  const vd::FieldTable* table = nullptr;
  VD_Specification spec = 0;
  const vd::Field* field = nullptr;
};
constexpr size_t kFoundSlots = 512;
thread_local FoundField found_fields[kFoundSlots];

// The address is divided by the alignment because its low bits are always zero. Shifting by 9
// folds the bits above the 512-slot range into the index: h = 1025 gives 1025 ^ 2 = 1027, slot 3.
// Two keys may share a slot; the later one replaces the earlier.
size_t foundSlot(const vd::FieldTable* table, VD_Specification spec) {
  size_t h = reinterpret_cast<uintptr_t>(table) / alignof(vd::FieldTable);
  h = h * 31 + static_cast<unsigned>(spec);
  return (h ^ (h >> 9)) % kFoundSlots;
}

}  // namespace

const vd::Field* vd::findField(const FieldTable* table, VD_Specification spec) {
  FoundField& slot = found_fields[foundSlot(table, spec)];
  // Both parts of the key are compared since other keys can land in this slot. An unused slot
  // holds a null table, which must not count as a hit.
  if (slot.table == table && slot.spec == spec && table != nullptr) return slot.field;
  // The loop moves table on to the bases, but the answer has to be stored under the table the
  // caller asked with.
  const FieldTable* first = table;
  for (; table != nullptr; table = table->base) {
    for (int i = 0; i < table->count; i++) {
      if (table->fields[i].spec == spec) {
        slot = {first, spec, &table->fields[i]};
        return &table->fields[i];
      }
    }
  }
  // A miss is not remembered, so an unknown number walks the whole chain each time.
  return nullptr;
}

const vd::Field* vd::findField(const FieldTable* table, const char* name) {
  if (name == nullptr) return nullptr;
  for (; table != nullptr; table = table->base) {
    for (int i = 0; i < table->count; i++) {
      if (strcmp(table->fields[i].name, name) == 0) return &table->fields[i];
    }
  }
  return nullptr;
}

// Null means everything, whereas an empty list means nothing: has() is then false for each number
// and only kKey fields get past the list.
vd::RequestedFields::RequestedFields(const Vector<int>* wanted) : all_(wanted == nullptr) {
  if (all_) return;
  auto& list = const_cast<Vector<int>&>(*wanted);
  for (int i = 0; i < list.size(); i++) sorted_.push_back(list[i]);
  for (const Companion& c : kCompanions) {
    // A companion that was also listed ends up in here twice, which does not disturb the binary
    // search. Sorting has to wait until these are added.
    if (std::find(sorted_.begin(), sorted_.end(), c.listed) != sorted_.end()) sorted_.push_back(c.also);
  }
  std::sort(sorted_.begin(), sorted_.end());
}

bool vd::RequestedFields::has(VD_Specification spec) const {
  return all_ || std::binary_search(sorted_.begin(), sorted_.end(), static_cast<int>(spec));
}

vd::Passage vd::fieldPassage(const Field& field, int word, const RequestedFields* requested) {
  const bool is_private = (field.marks & kPrivate) != 0;
  // Store-only fields are settled by the exact word alone; their destination mask and test are not
  // looked at.
  if (field.marks & kStoreOnly) return word == kRouteJobQueue ? Passage::kAlways : Passage::kNever;
  if (word == 0) return is_private ? Passage::kNever : Passage::kAlways;
  const int dest = destKind(word);
  if ((field.dests & destBit(dest)) == 0) return Passage::kNever;
  if (field.when != nullptr && !field.when(word)) return Passage::kNever;
  if (is_private && dest == kDestCentralManager) return Passage::kNever;
  if (requested != nullptr && (field.marks & kKey) == 0 && !requested->has(field.spec)) return Passage::kNever;
  // A private field bound for a query client depends on who is asking, so it gets kAsk; for the
  // central manager it was already refused above. A sub-context needs asking only when there is a
  // requested list, which fieldTravels passes only with a scope.
  const bool ask = (is_private && dest == kDestQueryClient) || field.minVersion > 0 ||
                   (requested != nullptr && (field.marks & kSubContext) != 0);
  return ask ? Passage::kAsk : Passage::kAlways;
}

int vd::fieldTravelsNow(const Field& field, int word, VdStream& s, RouteScope* scope) {
  // Without a transaction nobody can vouch for the requester, so the private field is withheld.
  if ((field.marks & kPrivate) && destKind(word) == kDestQueryClient &&
      (scope == nullptr || !scope->requesterPrivileged()))
    return 0;
  if (field.minVersion > 0) {
    int version = scope ? scope->peerVersion() : s.peerVersion();
    if (!versionAtLeast(version, field.minVersion)) return 0;
  }
  if (scope == nullptr) return 1;
  return (field.marks & kSubContext) ? 2 : 1;
}

int vd::fieldTravels(const Field& field, VdStream& s, RouteScope* scope, const RequestedFields& requested) {
  const int word = s.routeWord();
  switch (fieldPassage(field, word, scope ? &requested : nullptr)) {
    case Passage::kNever:
      return 0;
    case Passage::kAlways:
      return 1;
    case Passage::kAsk:
      break;
  }
  return fieldTravelsNow(field, word, s, scope);
}

bool vd::encodeSelects(const Field& field, Element* value, VdStream& s) {
  RouteScope* scope = RouteScope::current();
  int travels = fieldTravels(field, s, scope, scope ? scope->requested() : RequestedFields(nullptr));
  // The value 2 is returned only when a scope exists, so scope is not null when enableRoute is
  // called.
  return travels == 1 || (travels == 2 && scope->enableRoute(value));
}

bool vd::decodeAccepts(const Field& field, const VdStream& s) {
  const int word = s.routeWord();
  // Tested before word 0, which accepts all other fields, because store-only fields are dropped
  // there too.
  if (field.marks & kStoreOnly) return word == kRouteJobQueue;
  if (word == 0) return true;
  if ((field.dests & destBit(destKind(word))) == 0) return false;
  return field.when == nullptr || field.when(word);
}

void vd::registerFieldNames(const FieldTable* table) {
  std::lock_guard<std::mutex> hold(namesLock());
  // Only the name pointers are kept, so the table's strings must live as long as the program.
  for (int i = 0; i < table->count; i++) names().push_back({table->fields[i].spec, table->fields[i].name});
}

const char* specification_name(VD_Specification spec) {
  vd::contextFactory(0);  // the library's tables are named on first use
  // Taken after contextFactory, not before: registering tables locks this same mutex, which is not
  // recursive.
  std::lock_guard<std::mutex> hold(namesLock());
  for (const NameEntry& e : names()) {
    if (e.spec == spec) return e.name;
  }
  return "Unknown";
}
