// Command parameter records: what a command sends to a daemon, and what the
// queue daemon relays. CmdParms is the common head; its sub_type() is the
// kind of request it was built for (15 cancel, 28 hold, 42 priority, 43
// query, 83 checkpoint, 86 modify, ...), and the decoder creates the
// record by that code.
#ifndef VDAPI_MODEL_CMD_PARMS_H
#define VDAPI_MODEL_CMD_PARMS_H

#include "common/vector.h"
#include "vdapi/model/context.h"
#include "vdapi/model/remote_cmd_parms.h"

// The request kind of a parameter record: its sub_type().
typedef int CmdType;

class CmdParms;

namespace vd {

// Checks a received record's verifier (see CmdParms::verify_content). The
// identity code installs the check before the daemon reads requests; until
// then every record passes. Set it before threads start.
extern int (*verifyCmdParms)(CmdParms& parms);

}  // namespace vd

class CmdParms : public Context {
 public:
  explicit CmdParms(CmdType type) : type_(type) {}
  // Deletes the owned route record, frees the user name and the verifier.
  ~CmdParms() override;

  int sub_type() const override { return type_; }
  // The verifier check of vd::verifyCmdParms, then, while a request is
  // served (vd::currentPeer()), the owner rule of vd::applyRequestOwner:
  // from an ordinary user the uid must be the peer's and the user name
  // becomes the peer's; a daemon's record is believed. 0 fails the decode.
  int verify_content() override;
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // The code of the last transaction that carried the record with a verifier.
  int command() const { return command_; }
  void setCommand(int command) { command_ = command; }
  int uid() const { return uid_; }
  void setUid(int uid) { uid_ = uid; }
  int requestTime() const { return request_time_; }
  void setRequestTime(int seconds) { request_time_ = seconds; }
  Vector<unsigned int>& verifier() { return verifier_; }
  string& userName() { return user_name_; }
  // The route record of a command for another cluster; owned, may be null.
  RemoteCmdParms* remoteCmdParms() const { return remote_; }
  // Takes `parms` over (null clears); the one held before is deleted.
  void setRemoteCmdParms(RemoteCmdParms* parms);

 private:
  CmdType type_;
  int command_ = 0;
  int uid_ = 0;
  int request_time_ = 0;
  Vector<unsigned int> verifier_{0, 5};
  string user_name_;
  RemoteCmdParms* remote_ = nullptr;
};

// The request of a query: flags, nine selection lists and the requested
// attribute numbers.
class QueryParms : public CmdParms {
 public:
  explicit QueryParms(CmdType type = kTypeQueryParms) : CmdParms(type) {}
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  // Bits: 0x2 the jobs of jobList, 0x4 the steps of stepList, 0x1000 why
  // steps do not run.
  int queryFlags() const { return query_flags_; }
  void setQueryFlags(int flags) { query_flags_ = flags; }
  // The nine selection lists, 1 to 9; any other index gives list 1.
  Vector<string>& list(int which);
  Vector<string>& userList() { return users_; }
  Vector<string>& hostList() { return hosts_; }
  Vector<string>& groupList() { return groups_; }
  Vector<string>& classList() { return classes_; }
  Vector<string>& stepList() { return steps_; }
  Vector<string>& jobList() { return jobs_; }
  Vector<string>& skNameList() { return sk_names_; }
  Vector<string>& reservationList() { return reservations_; }
  Vector<string>& clusterList() { return clusters_; }
  // The four selector words, -1 when unset: data selection (147 = ids
  // only), machine filter (0 full, 1 reduced), object kind, reserved.
  int dataSelection() const { return data_selection_; }
  void setDataSelection(int value) { data_selection_ = value; }
  int machineFilter() const { return machine_filter_; }
  void setMachineFilter(int value) { machine_filter_ = value; }
  int objectKind() const { return object_kind_; }
  void setObjectKind(int value) { object_kind_ = value; }
  // The attribute numbers the requester wants; empty for all.
  Vector<int>& requestedFields() { return requested_; }
  // The request word that stands before the requested fields (0 when
  // unset). Of a job query: bit kRequestScheduleResult asks the central
  // manager to attach to each step the reason it gives that step.
  int lastWord() const { return last_word_; }
  void setLastWord(int word) { last_word_ = word; }
  static constexpr int kRequestScheduleResult = 0x1;

 private:
  // Left unset by the original construction; 0 here, so that a record
  // sent before its flags are set carries no stray bits.
  int query_flags_ = 0;
  int word_ = 0;
  Vector<string> users_{0, 5};
  Vector<string> hosts_{0, 5};
  Vector<string> groups_{0, 5};
  Vector<string> classes_{0, 5};
  Vector<string> steps_{0, 5};
  Vector<string> jobs_{0, 5};
  Vector<string> sk_names_{0, 5};
  Vector<string> reservations_{0, 5};
  Vector<string> clusters_{0, 5};
  int data_selection_ = -1;
  int machine_filter_ = -1;
  int object_kind_ = -1;
  int reserved_ = -1;
  int last_word_ = 0;
  Vector<int> requested_{0, 5};
};

// A limit: a kind, soft and hard values (-1 unlimited) and two labels.
class VdLimit : public Context {
 public:
  VdLimit() {}
  // A limit of `kind`, unlimited, its labels filled (setLabels).
  explicit VdLimit(int kind) : kind_(kind) { setLabels(); }
  int sub_type() const override { return kTypeLimit; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  int kind() const { return kind_; }
  void setKind(int kind) { kind_ = kind; }
  long long soft() const { return soft_; }
  long long hard() const { return hard_; }
  void setValues(long long soft, long long hard) {
    soft_ = soft;
    hard_ = hard;
  }
  // The name in messages ("wall clock", "cpu") and the job command file
  // keyword ("wall_clock_limit"), by kind: the process limits 0-5 of
  // ProcessLimitIndex and the step limits 11-13; "unknown" otherwise.
  string& name() { return name_; }
  string& label() { return label_; }
  const string& name() const { return name_; }
  const string& label() const { return label_; }
  void setLabels();
  // Kind, values and labels alike.
  bool sameAs(const VdLimit& other) const {
    return kind_ == other.kind_ && soft_ == other.soft_ && hard_ == other.hard_ && name_ == other.name_ &&
           label_ == other.label_;
  }

 private:
  int kind_ = 0;
  long long soft_ = -1;
  long long hard_ = -1;
  string name_;
  string label_;
};

// A checkpoint order's parameters.
class CkptParms : public CmdParms {
 public:
  // What follows the checkpoint: the step goes on (1), ends (2, the
  // canceller is recorded), is held (3), vacated (4) or flushed whatever
  // the checkpoint gave (5); 6 aborts a running checkpoint.
  enum ckpt_type {
    CKPT_AND_CONTINUE = 1,
    CKPT_AND_TERMINATE = 2,
    CKPT_AND_HOLD = 3,
    CKPT_AND_VACATE = 4,
    CKPT_AND_FLUSH = 5,
    ABORT_CKPT = 6,
  };

  CkptParms() : CmdParms(kTypeCkptParms) {}
  // The order's type as the logs show it; "UNKNOWN" outside the list.
  const char* typeName() const;
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();
  // The queue daemon's record overrides it to fail the order.
  virtual void ckptOrderFailure() {}

  string& stepId() { return step_id_; }
  string& requesterHost() { return requester_host_; }
  VdLimit& limit() { return limit_; }
  int requesterPort() const { return requester_port_; }
  void setRequesterPort(int port) { requester_port_ = port; }
  int overrideFlag() const { return override_; }
  void setOverrideFlag(int flag) { override_ = flag; }
  int ckptType() const { return ckpt_type_; }
  void setCkptType(int type) { ckpt_type_ = type; }
  int waitFlag() const { return wait_; }
  void setWaitFlag(int flag) { wait_ = flag; }

 private:
  string step_id_;
  string requester_host_;
  VdLimit limit_;
  int requester_port_ = -1;
  int override_ = 0;
  int ckpt_type_ = 1;
  int wait_ = 1;
};

#endif
