// AdapterReq: one network requirement of a step (the `network.*` keywords):
// the adapter or network type, the protocol, how the adapter is shared,
// IP or user space, the communication level, the instances and rCxt
// blocks asked for.
#ifndef VDAPI_MODEL_ADAPTER_REQ_H
#define VDAPI_MODEL_ADAPTER_REQ_H

#include "vdapi/model/task_item.h"

class AdapterReq : public vd::KeyedContext {
 public:
  enum Sharing : int { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
  enum Subsystem : int { IP = 0, US = 1 };
  enum CommLevel : int { LOW = 0, AVERAGE = 1, HIGH = 2 };

  int sub_type() const override { return kTypeAdapterReq; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& name() { return name_; }
  const string& name() const { return name_; }
  // "MPI", "TOVA" or "MPI_TOVA".
  string& comm() { return comm_; }
  const string& comm() const { return comm_; }
  int sharing() const { return sharing_; }
  void sharing(int s) { sharing_ = s; }
  int subsystem() const { return subsystem_; }
  void subsystem(int s) { subsystem_ = s; }
  int commLevel() const { return comm_level_; }
  void commLevel(int l) { comm_level_ = l; }
  int instances() const { return instances_; }
  void instances(int n) { instances_ = n; }
  int rcxtBlocks() const { return rcxt_blocks_; }
  void rcxtBlocks(int n) { rcxt_blocks_ = n; }

  // Appends the requirement as listings print it:
  // "(name,comm,sharing,subsystem,instances=n,rcxtblocks=m)" with the
  // names of the enumerations. Returns `out`.
  string& format(string& out) const;
  // Names of the enumerations; "UNKNOWN" outside them.
  static const char* sharingName(int s);
  static const char* subsystemName(int s);
  static const char* commLevelName(int l);

 private:
  string name_;
  string comm_;
  int sharing_ = SHARED;
  int subsystem_ = IP;
  int comm_level_ = AVERAGE;
  int instances_ = 1;
  int rcxt_blocks_ = 0;
};

#endif
