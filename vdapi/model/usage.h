// Usage records of one dispatch of a step on one machine: DispatchUsage
// holds the starter's and the step's resource usage and the usage at each
// event of the dispatch (EventUsage, e.g. a checkpoint). A machine's Status
// and the step's usage record for that machine share one DispatchUsage by
// reference count (get_ref / rel_ref).
#ifndef VDAPI_MODEL_USAGE_H
#define VDAPI_MODEL_USAGE_H

#include "common/context_list.h"
#include "vdapi/model/rusage.h"
#include "vdapi/model/attrs_task.h"
#include "vdapi/model/task_item.h"

class EventUsage : public vd::KeyedContext {
 public:
  int sub_type() const override { return vd::kTypeEventUsage; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& name() { return name_; }
  int time() const { return time_; }
  void setTime(int t) { time_ = t; }
  Rusage& starterUsage() { return starter_; }
  Rusage& stepUsage() { return step_; }
  // Copies every value of `other` (number included).
  void assign(EventUsage& other);

 private:
  string name_;
  int time_ = 0;
  Rusage starter_;
  Rusage step_;
};

class DispatchUsage : public Context {
 public:
  int sub_type() const override { return kTypeDispatchUsage; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  Rusage& starterUsage() { return starter_; }
  Rusage& stepUsage() { return step_; }
  // The events, in the order they happened; the list owns them.
  ContextList<EventUsage>& events() { return events_; }
  // Makes this record a copy of `other`: both usages and the events (new
  // copies; the old events are freed). The caller holds both records.
  void assign(DispatchUsage& other);

 private:
  Rusage starter_;
  Rusage step_;
  ContextList<EventUsage> events_;
};

#endif
