/*
 * Copies usage records and describes their fields for the wire. A dispatch usage holds the
 * starter's and the step's usage plus a list of events, each event with its own pair of usages.
 * Assigning a dispatch usage replaces its whole event list with new copies in the source's order,
 * so the two records share no event objects.
 */
#include "vdapi/model/usage.h"

#include "vdapi/model/field_types.h"

// Copies the number too, so the copy answers to the same key in its own list.
void EventUsage::assign(EventUsage& other) {
  number_ = other.number_;
  name_ = other.name_;
  time_ = other.time_;
  starter_.usage() = other.starter_.usage();
  step_.usage() = other.step_.usage();
}

void DispatchUsage::assign(DispatchUsage& other) {
  // Without this check, assigning a record to itself would clear the event list before the loop
  // reads it, and the events would be lost.
  if (&other == this) return;
  starter_.usage() = other.starter_.usage();
  step_.usage() = other.step_.usage();
  events_.clearList();
  // A null cursor starts the walk at the first event, and next moves it on until it returns null;
  // an empty source leaves this list empty.
  UiLink<EventUsage>* cursor = nullptr;
  while (EventUsage* e = other.events_.list().next(cursor)) {
    EventUsage* copy = new EventUsage();
    copy->assign(*e);
    events_.append(copy);
  }
}

const vd::FieldTable& EventUsage::fieldTable() {
  // The number is marked as the key by which an event is told apart within its list.
  static const vd::Field kFields[] = {
      vd::intField<&EventUsage::number_>(vd::kSpecEvNumber, "VD_EventNumber", vd::kEveryDest, vd::kKey),
      vd::stringField<&EventUsage::name_>(vd::kSpecEvName, "VD_EventName"),
      vd::intField<&EventUsage::time_>(vd::kSpecEvTime, "VD_EventTime"),
      vd::contextField<&EventUsage::starter_>(vd::kSpecEvStarter, "VD_EventStarterUsage"),
      vd::contextField<&EventUsage::step_>(vd::kSpecEvStep, "VD_EventStepUsage"),
  };
  static const vd::FieldTable kTable{"EventUsage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}

const vd::FieldTable& DispatchUsage::fieldTable() {
  static const vd::Field kFields[] = {
      vd::contextField<&DispatchUsage::starter_>(vd::kSpecDuStarter, "VD_DispatchStarterUsage"),
      vd::contextField<&DispatchUsage::step_>(vd::kSpecDuStep, "VD_DispatchStepUsage"),
      vd::contextField<&DispatchUsage::events_>(vd::kSpecDuEvents, "VD_DispatchEvents"),
  };
  static const vd::FieldTable kTable{"DispatchUsage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
