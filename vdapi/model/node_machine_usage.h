// NodeMachineUsage: what a node of a dispatched step uses of one machine:
// the adapters with a usage each and the CPUs. The machine is known by
// name on the wire (the key of the node's list); the pointer is the holding
// daemon's own record and never travels.
#ifndef VDAPI_MODEL_NODE_MACHINE_USAGE_H
#define VDAPI_MODEL_NODE_MACHINE_USAGE_H

#include "common/context_list.h"
#include "common/vector.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/task_item.h"
#include "vdapi/model/usage_cpu.h"

class VdMachine;

class NodeMachineUsage : public vd::KeyedContext {
 public:
  int sub_type() const override { return kTypeNodeMachineUsage; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The list key is the machine's name, so that an update finds the usage
  // of the same machine.
  Element* key() { return Element::allocate_string(machine_name_); }
  int matches(Element* key);

  const string& machineName() const { return machine_name_; }
  // Sets the machine; the pointer is not owned and may be null.
  void machine(const string& name, VdMachine* machine);
  VdMachine* machine() const { return machine_; }
  // The adapters used (not owned) and their usages (owned), side by side.
  UiList<VdAdapter>& adapters() { return adapters_; }
  ContextList<AdapterUsage>& adapterUsages() { return adapter_usages_; }
  CpuUsage& cpuUsage() { return cpu_usage_; }

 private:
  string machine_name_;
  VdMachine* machine_ = nullptr;
  UiList<VdAdapter> adapters_;
  ContextList<AdapterUsage> adapter_usages_;
  CpuUsage cpu_usage_;
};

#endif
