// ScheddPerfData: the queue daemon's performance answer, sixteen ints in
// a fixed order (the Value enumeration).
#ifndef VDAPI_MODEL_SCHEDD_PERF_DATA_H
#define VDAPI_MODEL_SCHEDD_PERF_DATA_H

#include "common/vector.h"
#include "vdapi/model/context.h"

class ScheddPerfData : public Context {
 public:
  enum Value {
    kIdle,         // steps in states 0 and 15
    kPending,      // state 1
    kStarting,     // state 2
    kRunning,      // state 3
    kTotalSteps,   // steps in the step tree
    kSubmitted,    // the performance counters
    kCompleted,
    kRemoved,
    kVacated,
    kRejected,
    kTransactions0,  // the machines' transaction counts of types 0, 1, 4, 5, 2, 3
    kTransactions1,
    kTransactions4,
    kTransactions5,
    kTransactions2,
    kTransactions3,
    kValueCount
  };

  ScheddPerfData();
  int sub_type() const override { return kTypeScheddPerfData; }
  const char* type_name() const override { return "ScheddPerfData"; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // 0 for a value outside the enumeration (or one an older peer did not send).
  int value(int which) const;
  void setValue(int which, int v);

 private:
  Vector<int> values_{kValueCount, 5};
};

#endif
