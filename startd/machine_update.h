// The machine daemon's report to the central manager (StartdUpdate 170):
// a VdMachine record of this machine built from the poll's readings, the
// state text, the offer and the steps that hold a slot. Only live steps
// are listed: an ended step waiting for its files' removal holds no slot.
// With CLASS unset the machine offers every class, reported as one run
// class "allclasses" with MAX_STARTERS slots. The resource-set type is
// RSET_NONE (3): no step is bound to CPUs here, so no CPU is in use.
#ifndef STARTD_MACHINE_UPDATE_H
#define STARTD_MACHINE_UPDATE_H

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "startd/adapters.h"
#include "startd/cpu_layout.h"
#include "startd/machine_offer.h"
#include "startd/machine_readings.h"
#include "startd/step_manager.h"
#include "vdapi/model/machine_resources.h"

class VdMachine;

namespace startd {

struct UpdateInputs {
  std::string name;             // this machine's canonical name
  MachineReadings readings;
  std::string state;            // the state text
  int enteredState = 0;         // when the machine entered it
  int keyboardIdle = 0;
  std::vector<LiveStep> live;
  MachineOffer offer;
  std::string expressions[VdRunpolicy::kExpressionCount];
  std::string machineMode;      // MACHINE_MODE
  int prestarted = 0;
  std::set<std::string> drainedClasses;  // lower-cased; "allclasses" drains all
  int enforcedSteps = 0;        // steps whose resources are enforced (in a group)
  int configTime = 0;
  int startTime = 0;
  int customMetric = 0;
  double speed = 1;
  int masterNodeExclusive = 0;
  std::string subnet;
  std::vector<std::string> features;
  std::vector<int> pools;
  // The adapter stanzas and what the last poll read of each (by index).
  std::vector<AdapterStanza> adapterStanzas;
  std::vector<AdapterReading> adapterReadings;
  CpuLayout cpus;
};

// A new record (the caller frees it with vd::freeElement).
VdMachine* buildMachineRecord(const UpdateInputs& in);

// The network of `address` (dotted IPv4) under its interface's netmask,
// "" when no interface holds it.
std::string subnetOf(const std::string& address);

}  // namespace startd

#endif
