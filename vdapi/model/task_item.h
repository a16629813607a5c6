// KeyedContext: the base of the objects that a node, task or usage record
// holds in a ContextList: a number that is the object's key within its
// holder (its position, given by whoever appends it), and the list's
// enableRoute question passed on to the running transaction, so that a
// transaction's filter (per-machine nodes and tasks of a job start) sees
// every listed object before it is written.
#ifndef VDAPI_MODEL_TASK_ITEM_H
#define VDAPI_MODEL_TASK_ITEM_H

#include "vdapi/model/context.h"
#include "vdapi/model/field.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/route_word.h"

namespace vd {

// Security: a queue daemon takes the dispatch data of a step tree (machine
// usages, task instances) only from the central manager's job start
// (0x32000003) or from another queue daemon (a moved job), never from a
// user proxy or a starter; it takes the parsed data from anyone but the
// central manager, whose job start carries the dispatch data only. Every
// other destination gets both.
inline bool dispatchDataTravels(int word) {
  if (destKind(word) != kDestQueueDaemon) return true;
  int writer = writerKind(word);
  return writer == kWriterCentralManager || writer == kWriterQueueDaemon;
}
inline bool parsedDataTravels(int word) {
  return destKind(word) != kDestQueueDaemon || writerKind(word) != kWriterCentralManager;
}
// `field` narrowed to one of the two.
inline Field parsedData(Field field) {
  field.when = parsedDataTravels;
  return field;
}
inline Field dispatchData(Field field) {
  field.when = dispatchDataTravels;
  return field;
}

class KeyedContext : public Context {
 public:
  int number() const { return number_; }
  void setNumber(int number) { number_ = number; }

  // For ContextList: the key as a new integer element (the list frees it),
  // and whether `key` is this object's.
  Element* key() { return Element::allocate_int(number_); }
  int matches(Element* key) {
    int n = 0;
    return key != nullptr && key->to_int(n) && n == number_;
  }
  // Non-zero when the running transaction (if any) lets this object go.
  int enableRoute() {
    RouteScope* scope = RouteScope::current();
    return scope == nullptr ? 1 : scope->enableRoute(this);
  }

 protected:
  int number_ = 0;
};

}  // namespace vd

#endif
