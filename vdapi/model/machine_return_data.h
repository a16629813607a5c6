// The answer to a machine query: the machines the central manager knows
// that match the query, in its name order.
#ifndef VDAPI_MODEL_MACHINE_RETURN_DATA_H
#define VDAPI_MODEL_MACHINE_RETURN_DATA_H

#include "common/context_list.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/vd_machine.h"

class QmachineReturnData : public ReturnData {
 public:
  // Machines are shared by reference: the list counts its references
  // (incr_ref/decr_ref) instead of deleting them, so a decoded machine
  // goes with the answer's last reference and an indexed one stays.
  explicit QmachineReturnData(ReturnCmdType type = 0) : ReturnData(type) { machines_.setOwnsElements(0); }
  int sub_type() const override { return kTypeQmachineReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  ContextList<VdMachine>& machines() { return machines_; }

 private:
  ContextList<VdMachine> machines_;
};

// The answer to a cluster query: the cluster's scheduling settings and
// floating resources. The answer owns what it decoded.
class QclusterReturnData : public ReturnData {
 public:
  explicit QclusterReturnData(ReturnCmdType type = 0) : ReturnData(type) {}
  int sub_type() const override { return kTypeQclusterReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  ContextList<VdCluster>& clusters() { return clusters_; }

 private:
  ContextList<VdCluster> clusters_;
};

// The answer to a multicluster query: one description per cluster, the
// answering cluster's marked local. The answer owns them.
class QMclusterReturnData : public ReturnData {
 public:
  explicit QMclusterReturnData(ReturnCmdType type = 0) : ReturnData(type) {}
  int sub_type() const override { return kTypeQMclusterReturnData; }
  const vd::FieldTable* fields() const override { return &fieldTable(); }
  static const vd::FieldTable& fieldTable();

  ContextList<VdMCluster>& clusters() { return clusters_; }

 private:
  ContextList<VdMCluster> clusters_;
};

#endif
