// Field tables: each context class declares its attributes once, in one
// table: number, name, accessors, where the attribute travels (a mask of
// destination kinds, optionally narrowed by a test of the route word), the
// oldest peer version that knows it, and its marks. Context::encode,
// decode, fetch and insert work from the table, so what travels where is
// written in one place per class (docs/wire.md, "Field selection").
#ifndef VDAPI_MODEL_FIELD_H
#define VDAPI_MODEL_FIELD_H

#include <vector>

#include "vdapi/model/element.h"
#include "vdapi/model/route_word.h"

class VdStream;

namespace vd {

class RouteScope;

enum FieldMark : unsigned {
  // Only in the job queue record: written and read under exactly
  // 0x26000000, dropped under every other word (0 included).
  kStoreOnly = 0x1u,
  // To a query client only when the requester is the owner or an
  // administrator; never to the central manager; not under word 0.
  kPrivate = 0x2u,
  // An identifying key: travels even when the requester listed attributes.
  kKey = 0x4u,
  // The value is a context of its own, asked about with enableRoute.
  kSubContext = 0x8u,
};

constexpr unsigned destBit(int dest) { return 1u << dest; }
// Every destination kind 1-8.
constexpr unsigned kEveryDest = 0x1FEu;

struct Field {
  VD_Specification spec;
  const char* name;
  // The value as a new element (the caller frees it with freeElement), or
  // for a sub-context the object itself; null when the field is absent.
  Element* (*get)(Context& self);
  // Stores `value` into the field. Plain values are copied and `value`
  // stays the caller's; a sub-context field takes `value` over. 1, or 0
  // when the value is of the wrong kind (nothing changed, nothing taken).
  int (*set)(Context& self, Element* value);
  // For a sub-context: the object already held, into which a decode goes
  // in place; null when a new one must be created. Null for plain fields.
  Context* (*into)(Context& self);
  unsigned dests = kEveryDest;
  unsigned marks = 0;
  // Peers older than this do not get it; 0 for every peer.
  int minVersion = 0;
  // Narrows dests by writer kind or command code: false leaves the field
  // out under `word`. Null: no narrowing.
  bool (*when)(int word) = nullptr;
  // For a sub-context: a new, empty object of the field's own type (the
  // caller owns it), into which a value that the route word drops is read
  // before it is freed. A list or a class without a factory could not be
  // read otherwise. Null for plain fields, and where the type cannot be
  // made empty (the value is then read by its type code's factory).
  Context* (*scratch)() = nullptr;
};

struct FieldTable {
  const char* className;
  const Field* fields;
  int count;
  // The table of the base class, whose fields come first; null at the root.
  const FieldTable* base;
};

// The number of entries of a table's array.
template <class T, int N>
constexpr int countOf(const T (&)[N]) {
  return N;
}

// The field of `spec` (or of that name) in `table` or its bases; null when
// none. Tables live as long as the program (function-level statics): the
// lookup by number remembers recent answers by the table's address.
const Field* findField(const FieldTable* table, VD_Specification spec);
const Field* findField(const FieldTable* table, const char* name);

// The attributes a transaction asked for, read once for the encoding of
// one object: `wanted` (null: all) with the fields that go with a listed
// one, looked up by binary search.
class RequestedFields {
 public:
  explicit RequestedFields(const Vector<int>* wanted);
  bool has(VD_Specification spec) const;

 private:
  bool all_;
  std::vector<int> sorted_;
};

// Whether `field` is written to `s` under the stream's route word, decided
// before its value is fetched: 0 no; 1 yes; 2 yes when the running
// transaction's enableRoute lets its value (a sub-context) go. The checks:
// the destination mask, the marks, the peer's version (the transaction's
// peer, else the stream's) and `requested`.
int fieldTravels(const Field& field, VdStream& s, RouteScope* scope, const RequestedFields& requested);

// fieldTravels in two parts, for an encoder that decides the first once
// per class and answer. What hangs only on the route word and the
// requested list (null: no list, no scope): never, always (1), or ask
// fieldTravelsNow, whose checks can change from one object to the next
// (the requester's right to private fields, the peer's version, a
// sub-context's enableRoute).
enum class Passage { kNever, kAlways, kAsk };
Passage fieldPassage(const Field& field, int word, const RequestedFields* requested);
int fieldTravelsNow(const Field& field, int word, VdStream& s, RouteScope* scope);

// Whether `field`, holding `value` (its get() result), is written to `s`:
// fieldTravels with the current scope's requested list, and its
// enableRoute for a sub-context.
bool encodeSelects(const Field& field, Element* value, VdStream& s);

// Whether a received `field` is taken under the stream's route word; a
// dropped field is read and freed, so a peer cannot set a field that does
// not travel to this destination (store-only ones above all).
bool decodeAccepts(const Field& field, const VdStream& s);

// Makes the names of `table` known to specification_name. Called once per
// table, before threads start (the type registry does it for the library's
// classes).
void registerFieldNames(const FieldTable* table);

}  // namespace vd

#endif
