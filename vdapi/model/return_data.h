// Answer records sent back to a command waiting in another cluster.
// ReturnData is their head; the subclasses carry the answer of one kind of
// request.
#ifndef VDAPI_MODEL_RETURN_DATA_H
#define VDAPI_MODEL_RETURN_DATA_H

#include "common/context_list.h"
#include "common/vector.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/context.h"
#include "vdapi/model/vd_class.h"

// What kind of answer a record is (0, 1, ...; the senders' values).
typedef int ReturnCmdType;

class ReturnData : public Context {
 public:
  // Result 1, port and command -1, the creation time now.
  explicit ReturnData(ReturnCmdType type);
  int sub_type() const override { return kTypeReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  int rc() const { return rc_; }
  void setRc(int rc) { rc_ = rc; }
  string& destHostName() { return dest_host_; }
  // The answering cluster's name.
  string& clusterName() { return cluster_name_; }
  int socketPort() const { return socket_port_; }
  void setSocketPort(int port) { socket_port_ = port; }
  // The command the answer is about (143 for a moved job); -1.
  int cmd() const { return cmd_; }
  void setCmd(int cmd) { cmd_ = cmd; }
  ReturnCmdType returnType() const { return type_; }
  int flags() const { return flags_; }
  void setFlags(int flags) { flags_ = flags; }
  // Seconds since the epoch at creation (32 bits on the wire).
  int timestamp() const { return timestamp_; }
  string& messages() { return messages_; }
  // The waiting command's token, copied from its route record
  // (RemoteCmdParms::returnNonce).
  string& nonce() { return nonce_; }

 private:
  int rc_ = 1;
  string dest_host_;
  string cluster_name_;
  int socket_port_ = -1;
  int cmd_ = -1;
  ReturnCmdType type_;
  int flags_ = 0;
  int timestamp_;
  string messages_;
  string nonce_;
};

// The answer to a class query for another cluster: per class its name, its
// maximum and free slots and constraint bits, a further list of texts, and
// the classes themselves (owned by the answer).
class QclassReturnData : public ReturnData {
 public:
  explicit QclassReturnData(ReturnCmdType type) : ReturnData(type) {}
  int sub_type() const override { return kTypeQclassReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  Vector<string>& names() { return names_; }
  Vector<int>& maxSlots() { return max_slots_; }
  Vector<int>& freeSlots() { return free_slots_; }
  Vector<int>& constraints() { return constraints_; }
  Vector<string>& texts() { return texts_; }
  // The classes; the list owns them.
  ContextList<VdClass>& classes() { return classes_; }

 private:
  Vector<string> names_{0, 5};
  Vector<int> max_slots_{0, 5};
  Vector<int> free_slots_{0, 5};
  Vector<int> constraints_{0, 5};
  Vector<string> texts_{0, 5};
  ContextList<VdClass> classes_;
};

// The answer that carries a checkpoint record back to the cluster whose
// command waits for it. Owns the record.
class CkptReturnData : public ReturnData {
 public:
  // Takes `record` (may be null).
  explicit CkptReturnData(CkptUpdateData* record = nullptr, ReturnCmdType type = 0)
      : ReturnData(type), record_(record) {}
  ~CkptReturnData() override { delete record_; }
  CkptReturnData(const CkptReturnData&) = delete;
  CkptReturnData& operator=(const CkptReturnData&) = delete;
  int sub_type() const override { return kTypeCkptReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  CkptUpdateData* record() const { return record_; }

 private:
  CkptUpdateData* record_;
};

// The answer to a modification: per refused modification its text and its
// code.
class ModifyReturnData : public ReturnData {
 public:
  explicit ModifyReturnData(ReturnCmdType type = 0) : ReturnData(type) {}
  int sub_type() const override { return kTypeModifyReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  Vector<string>& errorStrings() { return error_strings_; }
  Vector<int>& errorCodes() { return error_codes_; }

 private:
  Vector<string> error_strings_{0, 5};
  Vector<int> error_codes_{0, 5};
};

// The answer to a move of a job to another cluster (cmd 143): the moved
// job's identifier and the host of the queue daemon that holds the job,
// whose job the relaying queue daemon removes or releases (144).
class MoveReturnData : public ReturnData {
 public:
  explicit MoveReturnData(ReturnCmdType type = 0) : ReturnData(type) {}
  int sub_type() const override { return kTypeMoveReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  string& jobId() { return job_id_; }
  string& jobHost() { return job_host_; }

 private:
  string job_id_;
  string job_host_;
};

#endif
