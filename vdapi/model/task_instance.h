// TaskInstance: one running copy of a task on one machine: its task id,
// its state, the machine (by name on the wire; the pointer is the holding
// daemon's), the adapters it uses with a usage each, and its CPUs.
#ifndef VDAPI_MODEL_TASK_INSTANCE_H
#define VDAPI_MODEL_TASK_INSTANCE_H

#include <sys/types.h>

#include "common/context_list.h"
#include "common/vector.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/task_item.h"
#include "vdapi/model/usage_cpu.h"

class VdMachine;

class TaskInstance : public vd::KeyedContext {
 public:
  // States 0-7 (the starter's view of the instance).
  enum state_code : int {
    INITIAL = 0,
    READY = 1,
    RUNNING = 2,
    ENDED = 3,
    NOT_STARTED = 4,
    NOT_STARTED_OTHERS_RUNNING = 5,
    ENDED_15 = 6,
    ENDED_16 = 7,
  };

  int sub_type() const override { return kTypeTaskInstance; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  int taskId() const { return number_; }
  void taskId(int id) { number_ = id; }
  int state() const { return state_; }
  void state(int s) { state_ = s; }
  // "PENDING", "READY", "RUNNING", "COMPLETED", "REJECTED", "REMOVED",
  // "VACATED", "CANCELED" for 0-7; "UNKNOWN" otherwise. Static text.
  const char* stateName() const;
  static const char* stateName(int state);

  const string& machineName() const { return machine_name_; }
  // Sets the machine by name; the pointer (not owned, may be null) is for
  // the daemon that holds the machine records and never travels.
  void machine(const string& name, VdMachine* machine);
  VdMachine* machine() const { return machine_; }

  // The adapters in use (not owned, this daemon's records) and, walked
  // side by side with them, one usage each (owned).
  UiList<VdAdapter>& adapters() { return adapters_; }
  ContextList<AdapterUsage>& adapterUsages() { return adapter_usages_; }
  // The CPUs given to this instance.
  CpuUsage& cpuUsage() { return cpu_usage_; }

  // The resource set of this instance: its CPUs as an affinity mask.
  // setupRSet checks that every CPU exists here (0; -1 with errno EINVAL
  // for a CPU beyond this machine, or no CPU); attachRSet binds process
  // `pid` (0: the caller) to them (0, or -1 with errno from the system).
  int setupRSet();
  int attachRSet(pid_t pid);

  // The starter's process of this instance (0: none). Never travels.
  void setPid(pid_t pid) { pid_ = pid; }
  pid_t pid() const { return pid_; }

 private:
  int state_ = INITIAL;
  string machine_name_;
  VdMachine* machine_ = nullptr;
  UiList<VdAdapter> adapters_;
  ContextList<AdapterUsage> adapter_usages_;
  CpuUsage cpu_usage_;
  pid_t pid_ = 0;
};

#endif
