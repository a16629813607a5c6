// The command records of the CmdParms family that the control commands
// send: cancel, hold, priority, favour, modify, control and the making of
// a reservation. Each carries the CmdParms header (user, uid, verifier,
// route record) and then its own fields.
//
// Security: uid and userName are the sender's claim. A receiving daemon
// replaces them by the identity it authenticated (or, across clusters, by
// the mapped user) before it acts; fields the queue daemon fills itself
// (the reservation number, host, administrator flag, user) are overwritten
// there too.
#ifndef VDAPI_MODEL_COMMAND_PARMS_H
#define VDAPI_MODEL_COMMAND_PARMS_H

#include "vdapi/model/cmd_parms.h"

// Selections shared by cancel, hold, priority and favour records.
class VdSelectParms : public CmdParms {
 public:
  explicit VdSelectParms(CmdType type) : CmdParms(type) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  Vector<string>& userList() { return users_; }
  Vector<string>& hostList() { return hosts_; }
  Vector<string>& stepList() { return steps_; }
  Vector<string>& jobList() { return jobs_; }

 protected:
  // Which lists may make a selection, for replaceLists.
  enum : unsigned { kByUsers = 0x1, kByHosts = 0x2, kBySteps = 0x4, kByJobs = 0x8 };
  // Replaces the four lists by copies of the NULL-terminated lists given
  // (a null list is an empty one). Returns 0; non-zero, with the record
  // unchanged, when a word is empty or every list that `selecting` names
  // is empty.
  int replaceLists(char** users, char** hosts, char** steps, char** jobs, unsigned selecting);

  Vector<string> users_{0, 5};
  Vector<string> hosts_{0, 5};
  Vector<string> steps_{0, 5};
  Vector<string> jobs_{0, 5};
};

class VdCancelParms : public VdSelectParms {
 public:
  VdCancelParms() : VdSelectParms(kTypeCancelParms) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // The canceller's text for the job's log and mail.
  string& text() { return text_; }
  // Fills the selection from NULL-terminated lists (null: empty); the
  // caller keeps them. 0; non-zero, the record unchanged, when all four are
  // empty or a word is empty.
  int setVdCancelParms(char** users, char** hosts, char** steps, char** jobs);

 private:
  string text_;
};

// VdHoldType: what a hold request does.
enum VdHoldType { HOLD_TYPE_USER = 0, HOLD_TYPE_SYSTEM = 1, HOLD_TYPE_RELEASE = 2, HOLD_TYPE_MOVE = 3 };

class VdHoldParms : public VdSelectParms {
 public:
  VdHoldParms() : VdSelectParms(kTypeHoldParms) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int holdType() const { return hold_type_; }
  void setHoldType(int t) { hold_type_ = t; }
  // As setVdCancelParms, with the hold type: HOLD_TYPE_USER, _SYSTEM or
  // _RELEASE (the move hold is the queue daemon's alone). Non-zero, the
  // record unchanged, for another type.
  int setVdHoldParms(int type, char** users, char** hosts, char** steps, char** jobs);

 private:
  int hold_type_ = HOLD_TYPE_USER;
};

class VdPrioParms : public VdSelectParms {
 public:
  enum { kAbsolute = 0, kAdjust = 1 };
  VdPrioParms() : VdSelectParms(kTypePrioParms) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int prioType() const { return prio_type_; }
  void setPrioType(int t) { prio_type_ = t; }
  int value() const { return value_; }
  void setValue(int v) { value_ = v; }
  // Sets the request type (kAbsolute, kAdjust), the value and the steps
  // and jobs it is for (NULL-terminated, null: empty; the caller keeps
  // them); the user and host lists become empty. The value is not
  // checked: the central manager decides its range. 0; non-zero, the
  // record unchanged, for another type, no step and no job, or an empty
  // word.
  int setVdPrioParms(int type, int value, char** steps, char** jobs);

 private:
  int prio_type_ = kAbsolute;
  int value_ = 0;
};

// Favour (0) or unfavour (1) users' or steps' jobs.
class VdFavorParms : public VdSelectParms {
 public:
  enum { kFavor = 0, kUnfavor = 1 };
  explicit VdFavorParms(CmdType type) : VdSelectParms(type) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int favorType() const { return favor_type_; }
  void setFavorType(int t) { favor_type_ = t; }

 private:
  int favor_type_ = kFavor;
};

class VdFavoruserParms : public VdFavorParms {
 public:
  VdFavoruserParms() : VdFavorParms(kTypeFavoruserParms) {}
  // Sets kFavor or kUnfavor and the users (NULL-terminated; the caller
  // keeps them). 0; non-zero, the record unchanged, for another type, no
  // user or an empty name.
  int setVdFavoruserParms(int type, char** users);
};

class VdFavorjobParms : public VdFavorParms {
 public:
  VdFavorjobParms() : VdFavorParms(kTypeFavorjobParms) {}
  // Sets kFavor or kUnfavor and the steps and jobs (NULL-terminated, null:
  // empty; the caller keeps them). 0; non-zero, the record unchanged, for
  // another type, no step and no job, or an empty word.
  int setVdFavorjobParms(int type, char** steps, char** jobs);
};

// Modification kinds (OR-ed with the flags below in each word).
enum VdModifyKind {
  MODIFY_EXECUTION_FACTOR = 0, MODIFY_CONSUMABLE_CPUS, MODIFY_CONSUMABLE_MEMORY, MODIFY_WALL_CLOCK_LIMIT,
  MODIFY_CLASS, MODIFY_ACCOUNT, MODIFY_PREEMPTABLE, MODIFY_SYSPRIO, MODIFY_SK_SIZE, MODIFY_SK_SHAPE,
  MODIFY_SK_CONNECTION, MODIFY_SK_PARTITION, MODIFY_SK_ROTATE,
};
constexpr int kModifyGangApi = 0x1000;
constexpr int kModifyHard = 0x10000;
constexpr int kModifySoft = 0x100000;

class VdModifyParms : public CmdParms {
 public:
  VdModifyParms() : CmdParms(kTypeModifyParms) {}
  ~VdModifyParms() override;
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // One word per modification, its value (an integer, int64 or string
  // element owned by the record) at the same index, and the value as text.
  Vector<int>& words() { return words_; }
  Vector<Element*>& values() { return values_; }
  Vector<string>& texts() { return texts_; }
  Vector<string>& stepList() { return steps_; }
  // The requesting cluster, for requests from another cluster.
  string& cluster() { return cluster_; }
  // Appends one modification; `value` is consumed.
  void add(int word, Element* value, const string& text);

 private:
  Vector<int> words_{0, 5};
  Vector<Element*> values_{0, 5};
  Vector<string> texts_{0, 5};
  Vector<string> steps_{0, 5};
  string cluster_;
};

class CtlParms : public CmdParms {
 public:
  enum Op {
    START = 0, SHUTDOWN, RECYCLE, RECONFIG, DRAIN, DRAINSTARTD, DRAINSCHEDD, DRAINCLASS, FLUSH, PURGE,
    SUSPEND, RESUME, RESUMESTARTD, RESUMESCHEDD, RESUMECLASS, CAPTURE, VERSION, PURGESCHEDD, START_DRAINED
  };
  CtlParms() : CmdParms(kTypeCtlParms) {}

  // Reads the control keyword at argv[first] and the words after it
  // ("start [drained]", "stop", "recycle", "reconfig", "drain [startd
  // [classes | allclasses] | schedd]", "flush", "purge machines...",
  // "suspend", "resume [startd [classes | allclasses] | schedd]",
  // "capture event", "version", "purgeschedd"): sets op, the class list,
  // the machine list or the event name, and returns the operation (0-18).
  // -2 for a keyword that is not valid (also extra words where none
  // belong), -1 for purge without machines, -3 for capture without an
  // event name; the record is then unchanged.
  int setCtlParms(int argc, char** argv, int first);
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int op() const { return op_; }
  void setOp(int op) { op_ = op; }
  string& user() { return user_; }
  int ctlUid() const { return ctl_uid_; }
  void setCtlUid(int uid) { ctl_uid_ = uid; }
  Vector<string>& classList() { return classes_; }
  // The machines to purge, and the event to capture.
  Vector<string>& machineList() { return machines_; }
  string& eventName() { return event_; }

 private:
  int op_ = 0;
  string user_;
  int ctl_uid_ = -1;
  Vector<string> classes_{0, 5};
  Vector<string> machines_{0, 5};
  string event_;
};

class VdMakeReservationParms : public CmdParms {
 public:
  enum Method { kNodes = 4, kHosts = 6, kJobStep = 9, kJobCommandFile = 10 };
  VdMakeReservationParms() : CmdParms(kTypeMakeReservationParms) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  int method() const { return method_; }
  void setMethod(int m) { method_ = m; }
  string& stepId() { return step_id_; }
  // Set by the queue daemon that numbers the reservation.
  int number() const { return number_; }
  void setNumber(int n) { number_ = n; }
  string& host() { return host_; }
  int administrator() const { return admin_; }
  void setAdministrator(int on) { admin_ = on; }
  string& user() { return user_; }
  // The reservation asked for; the queue daemon passes them on as they
  // came. The start time is "@" and the seconds since the epoch as the
  // library read the user's text (another sender's plain text is read in
  // the central manager's zone); the duration in minutes;
  // the nodes as a count (method 4) or hosts (6); mode bit 1 SHARED, bit
  // 2 REMOVE_ON_IDLE; the users and groups who may use it, its owning
  // group ("" for the owner's).
  string& startTime() { return start_time_; }
  int duration() const { return duration_; }
  void setDuration(int minutes) { duration_ = minutes; }
  int nodeCount() const { return node_count_; }
  void setNodeCount(int n) { node_count_ = n; }
  Vector<string>& hostList() { return hosts_; }
  int mode() const { return mode_; }
  void setMode(int m) { mode_ = m; }
  Vector<string>& userList() { return users_; }
  Vector<string>& groupList() { return groups_; }
  string& group() { return group_; }

 private:
  int method_ = kNodes;
  string step_id_;
  int number_ = 0;
  string host_;
  int admin_ = 0;
  string user_;
  string start_time_;
  int duration_ = 0;
  int node_count_ = 0;
  Vector<string> hosts_{0, 5};
  int mode_ = 0;
  Vector<string> users_{0, 5};
  Vector<string> groups_{0, 5};
  string group_;
};

// Binds steps to a reservation, or unbinds them (unbind 1).
class VdBindParms : public CmdParms {
 public:
  VdBindParms() : CmdParms(kTypeBindParms) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  Vector<string>& stepList() { return steps_; }
  string& reservationId() { return id_; }
  int unbind() const { return unbind_; }
  void setUnbind(int on) { unbind_ = on; }

 private:
  Vector<string> steps_{0, 5};
  string id_;
  int unbind_ = 0;
};

// The central manager's move order to a job's home queue daemon
// (MoveJobCmd 143): the command's route record (remoteCmdParms, its
// return token included, as the command sent it), the job and the
// cluster it goes to.
class VdMoveJobParms : public CmdParms {
 public:
  VdMoveJobParms() : CmdParms(kTypeMoveJobParms) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  string& jobId() { return job_id_; }
  string& clusterName() { return cluster_; }

 private:
  string job_id_;
  string cluster_;
};

#endif
