/*
 * Turns the CPUs recorded for a task instance into an affinity mask, to check them or to bind a
 * process, and describes the instance's fields for the wire. Both resource set calls build the
 * mask afresh from the CPU usage, so neither depends on the other having run. The field table
 * carries the machine by name, and the adapter usages without the adapter list or the pid.
 */
#include "vdapi/model/task_instance.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "vdapi/base/text.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/attrs_task.h"

namespace {

// The CPUs of `usage` as a mask; false when one is not on this machine.
bool cpuMask(CpuUsage& usage, cpu_set_t& mask) {
  // The mask is filled as the loop runs, so after a false return it may hold only some of the CPUs
  // and must not be used.
  CPU_ZERO(&mask);
  long online = sysconf(_SC_NPROCESSORS_CONF);
  if (usage.count() == 0) return false;
  for (int i = 0; i < usage.count(); i++) {
    int cpu = usage.cpus()[i];
    // One bad CPU refuses the whole set: with 8 CPUs configured, the list 0, 9 passes 0 and fails
    // at 9 >= 8. CPU_SETSIZE bounds what a fixed cpu_set_t can hold. Should sysconf fail with -1,
    // every CPU is refused.
    if (cpu < 0 || cpu >= CPU_SETSIZE || cpu >= online) return false;
    CPU_SET(cpu, &mask);
  }
  return true;
}

}  // namespace

int TaskInstance::setupRSet() {
  cpu_set_t mask;
  if (!cpuMask(cpu_usage_, mask)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int TaskInstance::attachRSet(pid_t pid) {
  cpu_set_t mask;
  if (!cpuMask(cpu_usage_, mask)) {
    errno = EINVAL;
    return -1;
  }
  // The kernel applies the mask to the thread that pid names, and children forked later inherit
  // it.
  return sched_setaffinity(pid, sizeof mask, &mask);
}

const char* TaskInstance::stateName(int state) {
  static const char* const kNames[] = {"PENDING", "READY",   "RUNNING", "COMPLETED",
                                       "REJECTED", "REMOVED", "VACATED", "CANCELED"};
  // The bound 8 is the length of kNames and must change with it.
  return state >= 0 && state < 8 ? kNames[state] : "UNKNOWN";
}

const char* TaskInstance::stateName() const { return stateName(state_); }

// Name and pointer are replaced together, so a new name never keeps the record of the machine
// before it.
void TaskInstance::machine(const string& name, VdMachine* machine) {
  machine_name_ = name;
  machine_ = machine;
}

// A received machine name other than the one held clears the pointer: the
// receiving daemon looks its own record up by the name.
const vd::FieldTable& TaskInstance::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&TaskInstance::number_>(vd::kSpecTiId, "VD_TaskInstanceId", vd::kEveryDest, vd::kKey),
      vd::intField<&TaskInstance::state_>(vd::kSpecTiState, "VD_TaskInstanceState"),
      vd::makeField(
          vd::kSpecTiMachine, "VD_TaskInstanceMachine",
          [](Context& c) { return Element::allocate_string(static_cast<TaskInstance&>(c).machine_name_); },
          [](Context& c, Element* v) {
            if (v == nullptr || v->type() != kTypeString) return 0;
            TaskInstance& t = static_cast<TaskInstance&>(c);
            string name;
            v->to_string(name);
            // An unchanged name keeps the pointer, so decoding the same instance again does not
            // lose a machine already looked up.
            if (strcmpx(name.c_str(), t.machine_name_.c_str()) != 0) t.machine(name, nullptr);
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
      vd::contextField<&TaskInstance::adapter_usages_>(vd::kSpecTiAdapterUsages, "VD_TaskInstanceAdapterUsages"),
      vd::contextField<&TaskInstance::cpu_usage_>(vd::kSpecTiCpus, "VD_TaskInstanceCpus"),
  };
  static const vd::FieldTable kTable{"TaskInstance", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
