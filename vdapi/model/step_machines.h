// StepMachineList: the machines a step was given, each with its per-machine
// Status. It travels as a context whose attributes are, per machine, the
// machine's name (40101, a string element) and then its Status (40102),
// closed by the end tag, so that a receiver that drops the list reads it as
// plain unknown attributes. The running transaction's enableRoute passes or
// skips each machine (a job start sends a machine only itself).
//
// Ownership: the list holds a reference on each machine (incr_ref) and
// owns each Status. A decode replaces the whole list; a name that does not
// resolve to a machine is logged and its Status dropped, unless the process
// reads stored records (vd::setKeepUnresolvedMachines). Not thread-safe:
// the step's holder guards it.
#ifndef VDAPI_MODEL_STEP_MACHINES_H
#define VDAPI_MODEL_STEP_MACHINES_H

#include "common/attributed_list.h"
#include "vdapi/model/status.h"
#include "vdapi/model/vd_machine.h"

namespace vd {
constexpr VD_Specification kStepMachineName = 40101;
constexpr VD_Specification kStepMachineStatus = 40102;

// The process-wide rule for a step machine whose name the resolver does not
// know when a step is decoded. Off (the default, every daemon): the
// machine's Status is dropped with a D_ALWAYS line, since a daemon acts only
// on machines it can reach. On (tools that read stored records: vdsummary,
// vddbconvert): the name gets a machine record of exactly that name
// (Machine::get_recorded_machine) and keeps its Status, silently, so a
// retired or renamed machine stays in every record that names it. Switch it
// on once, before the first decode; any thread may decode meanwhile.
void setKeepUnresolvedMachines(bool on);
bool keepUnresolvedMachines();
}  // namespace vd

class StepMachineList : public AttributedList<VdMachine, Status> {
 public:
  StepMachineList() {}
  // Gives back the machines' references and deletes the statuses.
  ~StepMachineList() override { clearMachines(); }

  // Appends `machine` with `status` (taken over; null makes an empty one)
  // and takes a reference on the machine. Null `machine` does nothing and
  // deletes `status`.
  void addMachine(VdMachine* machine, Status* status);
  void clearMachines();
  // The Status of the machine named `name`, null when not listed.
  Status* statusOf(const char* name);

  // The first and next machine for the C query interface, by the list's
  // own cursor; null at the end.
  VdMachine* queryFirstMachine();
  VdMachine* queryNextMachine();

  int routeContent(VdStream& s) override;
  int encode(VdStream& s) override;
  int decode(VD_Specification spec, VdStream& s) override;

 private:
  Link* query_cursor_ = nullptr;
  // The machine whose Status comes next in a decode; null after a name
  // that did not resolve.
  VdMachine* decoding_ = nullptr;
};

#endif
