// MachineOffer: what this machine offers to steps, from its configuration:
// the classes and their slots (CLASS = name(slots) ...), the consumable
// resources (RESOURCES = name(total) ...) and the most starters that may
// run at once (MAX_STARTERS, default the number of online CPUs). The
// admission test of a JobStart (admissionRefusal) weighs one step against
// what the running steps already hold.
#ifndef STARTD_MACHINE_OFFER_H
#define STARTD_MACHINE_OFFER_H

#include <map>
#include <set>
#include <string>

namespace startd {

// Names compare without case; the maps hold lower-cased names.
using CountMap = std::map<std::string, long long>;

// Reads "name(n) name(n) ..." into `out`. False with `error` naming the
// bad word for anything else (a missing or negative count, a repeat).
// `written`, when given, gets each lower-cased name's text as written.
bool parseCountList(const std::string& text, CountMap& out, std::string* error,
                    std::map<std::string, std::string>* written = nullptr);

// Lower case, for the maps' keys.
std::string lowerName(const std::string& name);

struct MachineOffer {
  bool everyClass = true;  // CLASS unset
  CountMap classSlots;
  std::map<std::string, std::string> classNames;  // lower-cased -> as CLASS writes it
  CountMap resources;
  std::map<std::string, std::string> resourceNames;  // lower-cased -> as RESOURCES writes it
  // The cluster's floating resources (FLOATING_RESOURCES, lower-cased):
  // the central manager counts them for the whole cluster, so a step's
  // demand of one is no demand on this machine.
  std::set<std::string> floating;
  int maxStarters = 1;

  // From the configuration in use; false with `error` for a malformed
  // CLASS, RESOURCES or MAX_STARTERS.
  static bool fromConfig(MachineOffer& out, std::string* error);
};

// What the running (non-ended) steps hold.
struct MachineLoad {
  int starters = 0;
  CountMap classUsed;
  CountMap resourcesUsed;
};

// What one step asks of this machine.
struct StepDemand {
  std::string jobClass;
  CountMap consumables;  // per task times the instances here
};

// Null when the step fits; else why not, for the log.
const char* admissionRefusal(const MachineOffer& offer, const MachineLoad& load, const StepDemand& demand);

// "name=amount ..." and back, for the step store.
std::string formatCounts(const CountMap& counts);
CountMap parseCounts(const std::string& text);

}  // namespace startd

#endif
