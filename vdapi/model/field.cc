#include "vdapi/model/field.h"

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

bool listedExactly(const Vector<int>& wanted, int spec) {
  for (int i = 0; i < wanted.size(); i++) {
    if (const_cast<Vector<int>&>(wanted)[i] == spec) return true;
  }
  return false;
}

// Fields that go with a listed one: the queue system priority, by which
// listings order steps, with the system priority; the mark of a step being
// checkpointed, which a listing shows as a state, with the flag word.
struct Companion {
  int listed;
  int also;
};
constexpr Companion kCompanions[] = {{40052, 40017}, {40012, 40035}};

bool listed(const Vector<int>& wanted, VD_Specification spec) {
  if (listedExactly(wanted, spec)) return true;
  for (const Companion& c : kCompanions) {
    if (c.also == spec && listedExactly(wanted, c.listed)) return true;
  }
  return false;
}

}  // namespace

const vd::Field* vd::findField(const FieldTable* table, VD_Specification spec) {
  for (; table != nullptr; table = table->base) {
    for (int i = 0; i < table->count; i++) {
      if (table->fields[i].spec == spec) return &table->fields[i];
    }
  }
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

bool vd::encodeSelects(const Field& field, Element* value, VdStream& s) {
  const int word = s.routeWord();
  if (field.marks & kStoreOnly) return word == kRouteJobQueue;
  if (word == 0) return (field.marks & kPrivate) == 0;
  const int dest = destKind(word);
  if ((field.dests & destBit(dest)) == 0) return false;
  if (field.when != nullptr && !field.when(word)) return false;
  RouteScope* scope = RouteScope::current();
  if (field.marks & kPrivate) {
    if (dest == kDestCentralManager) return false;
    if (dest == kDestQueryClient && (scope == nullptr || !scope->requesterPrivileged())) return false;
  }
  if (field.minVersion > 0) {
    int version = scope ? scope->peerVersion() : s.peerVersion();
    if (!versionAtLeast(version, field.minVersion)) return false;
  }
  if (scope != nullptr) {
    if ((field.marks & kSubContext) && !scope->enableRoute(value)) return false;
    const Vector<int>* wanted = scope->specificationVector();
    if (wanted != nullptr && (field.marks & kKey) == 0 && !listed(*wanted, field.spec)) return false;
  }
  return true;
}

bool vd::decodeAccepts(const Field& field, const VdStream& s) {
  const int word = s.routeWord();
  if (field.marks & kStoreOnly) return word == kRouteJobQueue;
  if (word == 0) return true;
  if ((field.dests & destBit(destKind(word))) == 0) return false;
  return field.when == nullptr || field.when(word);
}

void vd::registerFieldNames(const FieldTable* table) {
  std::lock_guard<std::mutex> hold(namesLock());
  for (int i = 0; i < table->count; i++) names().push_back({table->fields[i].spec, table->fields[i].name});
}

const char* specification_name(VD_Specification spec) {
  vd::contextFactory(0);  // the library's tables are named on first use
  std::lock_guard<std::mutex> hold(namesLock());
  for (const NameEntry& e : names()) {
    if (e.spec == spec) return e.name;
  }
  return "Unknown";
}
