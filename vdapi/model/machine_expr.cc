// The names a requirement, a preference or a machine policy expression
// reads from a machine (VdMachine::exprLookup).
#include <strings.h>

#include <cstring>
#include <set>
#include <vector>

#include "vdapi/base/text.h"
#include "vdapi/model/vd_machine.h"

namespace {

using vd::ExprValue;

// "node7" names "node7.example.com" (its first label) and itself; no
// resolver is asked, as a lookup must not block.
bool namesMachine(const char* given, const string& machine) {
  // A bare "machine." with nothing after it names no machine.
  if (given[0] == '\0') return false;
  if (stricmp(given, machine.c_str()) == 0) return true;
  const char* dot = strchr(machine.c_str(), '.');
  // Only an undotted name may match by first label. "node7.other.com" therefore does not match
  // "node7.example.com", though the first labels agree.
  if (dot == nullptr || strchr(given, '.') != nullptr) return false;
  size_t n = static_cast<size_t>(dot - machine.c_str());
  // The length test rejects mere prefixes: for "node7.example.com" n is 5, so "node" with its 4
  // characters fails before the comparison.
  return strlen(given) == n && strncasecmp(given, machine.c_str(), n) == 0;
}

// The set only filters repeats, while the vector keeps the order of first appearance. Empty texts
// are dropped, and texts that differ in case count as different.
void addText(std::vector<ExprValue>& out, std::set<string>& seen, const string& text) {
  if (text.length() == 0 || !seen.insert(text).second) return;
  out.push_back(ExprValue::text(text));
}

// Gives an adapter's name, then its network type, then the same for its members at any depth. All
// levels share `seen`, so a network type common to several adapters is listed once.
void addAdapterNames(VdAdapter* a, std::vector<ExprValue>& out, std::set<string>& seen) {
  addText(out, seen, a->adapterName());
  addText(out, seen, a->networkType());
  // A cursor of this call's own, so the recursion does not disturb the walk one level up.
  UiLink<VdAdapter>* c = nullptr;
  while (VdAdapter* m = a->members().list().next(c)) addAdapterNames(m, out, seen);
}

}  // namespace

// Counts distinct networks, not adapters: usable adapters on networks 1, 1 and 2 give 2. With no
// usable switch adapter the result is 0.
int VdMachine::connectedNetworks() {
  SimpleVector<VdSwitchAdapter*> switches(0, 5);
  getSwitchAdapters(switches);
  std::set<long long> up;
  for (int i = 0; i < switches.size(); i++) {
    VdSwitchAdapter* a = switches[i];
    if (a->isType(vd::kAdapterSwitchNoFabric) || !a->usable()) continue;
    up.insert(a->networkId());
  }
  return static_cast<int>(up.size());
}

// Names match without regard to case, and the fixed names are tried before the "machine." prefix.
vd::ExprValue VdMachine::exprLookup(const char* attr) const {
  // Needed because connectedNetworks and the element access used below are not const; the lookup
  // itself changes no member.
  VdMachine& self = const_cast<VdMachine&>(*this);
  auto is = [attr](const char* n) { return stricmp(attr, n) == 0; };
  if (is("Arch")) return ExprValue::text(architecture_);
  if (is("OpSys")) return ExprValue::text(opsys_);
  if (is("Machine")) return ExprValue::text(name());
  if (is("Disk")) return ExprValue::integer(disk_);
  if (is("Memory")) return ExprValue::integer(real_memory_);
  if (is("TotalMemory")) return ExprValue::integer(total_real_memory_);
  if (is("LargePageMemory")) return ExprValue::integer(large_page_count_);
  if (is("FreeRealMemory")) return ExprValue::integer(free_real_memory_);
  if (is("VirtualMemory")) return ExprValue::integer(swap_space_);
  if (is("Tmp")) return ExprValue::integer(tmp_);
  if (is("Cpus")) return ExprValue::integer(cpus_);
  if (is("CustomMetric")) return ExprValue::integer(custom_metric_);
  if (is("KeyboardIdle")) return ExprValue::integer(keyboard_idle_);
  // A negative load reads as 0.0, so an expression such as LoadAvg < 1 holds for it.
  if (is("LoadAvg")) return ExprValue::real(load_average_ < 0 ? 0.0 : load_average_);
  if (is("Speed")) return ExprValue::real(machine_speed_);
  if (is("State")) return ExprValue::text(startd_state_);
  if (is("Subnet")) return ExprValue::text(subnet_);
  if (is("VD_Version")) return ExprValue::text(startd_vdversion_);
  if (is("Connectivity")) return ExprValue::integer(self.connectedNetworks());
  // A machine without features yields an empty list, which is a value, unlike the empty ExprValue
  // an unknown name gets.
  if (is("Feature")) {
    std::vector<ExprValue> list;
    for (int i = 0; i < features_.size(); i++) list.push_back(ExprValue::text(self.features_[i]));
    return ExprValue::list(std::move(list));
  }
  if (is("Pool")) {
    std::vector<ExprValue> list;
    for (int i = 0; i < pools_.size(); i++) list.push_back(ExprValue::integer(self.pools_[i]));
    return ExprValue::list(std::move(list));
  }
  if (is("Adapter")) {
    std::vector<ExprValue> list;
    std::set<string> seen;
    UiLink<VdAdapter>* c = nullptr;
    while (VdAdapter* a = self.adapters_.list().next(c)) addAdapterNames(a, list, seen);
    return ExprValue::list(std::move(list));
  }
  // "machine.NAME": the machine's own name when NAME names it, else NAME,
  // so that Machine == machine.node7 holds on node7 alone.
  if (strncasecmp(attr, "machine.", 8) == 0) {
    // Skips the 8 characters of "machine.". On node7.example.com, "machine.node7" becomes the full
    // name and equals Machine; on another host it stays "node7" and does not.
    const char* given = attr + 8;
    return ExprValue::text(namesMachine(given, name()) ? name() : string(given));
  }
  // An unknown name gives a default-constructed value instead of failing, so the caller has to
  // check for it.
  return ExprValue();
}
