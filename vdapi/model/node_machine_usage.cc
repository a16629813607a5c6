/*
 * Ties a usage to its machine by name: the name is the list key and the wire field, and machine()
 * sets it together with the pointer. The pointer counts only for the name it was set with.
 */
#include "vdapi/model/node_machine_usage.h"

#include "vdapi/base/text.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/attrs_task.h"

int NodeMachineUsage::matches(Element* key) {
  return vd::keyIsText(key, machine_name_);
}

void NodeMachineUsage::machine(const string& name, VdMachine* machine) {
  machine_name_ = name;
  machine_ = machine;
}

// A received name other than the one held clears the pointer.
const vd::FieldTable& NodeMachineUsage::fieldTable() {
  static const vd::Field kFields[] = {
      vd::makeField(
          vd::kSpecNmuMachine, "VD_NodeUsageMachine",
          [](Context& c) { return Element::allocate_string(static_cast<NodeMachineUsage&>(c).machine_name_); },
          [](Context& c, Element* v) {
            // A null or non-string value is refused with 0 and changes nothing.
            if (v == nullptr || v->type() != kTypeString) return 0;
            NodeMachineUsage& u = static_cast<NodeMachineUsage&>(c);
            string name;
            v->to_string(name);
            // An update that repeats the held name keeps the daemon's pointer. On a new name the
            // old pointer would belong to another machine, so it stays null until machine() is
            // called with a record.
            if (strcmpx(name.c_str(), u.machine_name_.c_str()) != 0) u.machine(name, nullptr);
            return 1;
          },
          nullptr, vd::kEveryDest, vd::kKey, 0),
      vd::contextField<&NodeMachineUsage::adapter_usages_>(vd::kSpecNmuAdapterUsages, "VD_NodeUsageAdapters"),
      vd::contextField<&NodeMachineUsage::cpu_usage_>(vd::kSpecNmuCpus, "VD_NodeUsageCpus"),
  };
  static const vd::FieldTable kTable{"NodeMachineUsage", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
