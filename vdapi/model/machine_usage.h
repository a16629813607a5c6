// MachineUsage (type 143): the queue daemon's record of what one machine
// of a step used, one DispatchUsage per dispatch of the step to it. A step
// makes one per machine on first use (Step::findMachineUsage) and owns it.
// It stays in the queue daemon's memory: it is neither sent nor stored
// (docs/data-model-tasks.md). Not thread-safe: the step's holder guards it.
#ifndef VDAPI_MODEL_MACHINE_USAGE_H
#define VDAPI_MODEL_MACHINE_USAGE_H

#include <vector>

#include "vdapi/model/context.h"
#include "vdapi/model/types.h"

class DispatchUsage;
class VdMachine;

class MachineUsage : public Context {
 public:
  // `machine` is borrowed (machines live as long as the program).
  explicit MachineUsage(VdMachine* machine) : machine_(machine) {}
  // Gives back the reference on each dispatch usage.
  ~MachineUsage() override;
  MachineUsage(const MachineUsage&) = delete;
  MachineUsage& operator=(const MachineUsage&) = delete;

  int sub_type() const override { return kTypeMachineUsage; }
  const char* type_name() const override { return "MachineUsage"; }

  VdMachine* machine() const { return machine_; }
  // Appends `usage` and takes a reference on it (traced at D_LOCKING as
  // "%s: DispatchUsage reference count incremented to %d").
  void addDispatchUsage(DispatchUsage* usage);
  const std::vector<DispatchUsage*>& dispatchUsages() const { return dispatch_usages_; }

 private:
  VdMachine* machine_;
  std::vector<DispatchUsage*> dispatch_usages_;  // one reference each
};

#endif
